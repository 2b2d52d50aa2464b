// SHA-256 of a file, for the upload record: enough to tell later which image a unit got.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zazedura::cli {

// 64 lower-case hex digits; none when the file cannot be read.
std::optional<std::string> FileSha256(const std::filesystem::path& path);
std::optional<std::string> BytesSha256(const std::vector<uint8_t>& bytes);

}  // namespace zazedura::cli
