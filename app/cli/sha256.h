// SHA-256 of a file, for the upload record: enough to tell later which image a unit got.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zazedura::cli {

// Looked at between chunks; true stops the hash (Ctrl-C).
using HashStop = bool (*)();

// 64 lower-case hex digits; none when the file cannot be read or `stop` said so.
std::optional<std::string> FileSha256(const std::filesystem::path& path, HashStop stop = nullptr);
std::optional<std::string> BytesSha256(const std::vector<uint8_t>& bytes, HashStop stop = nullptr);

}  // namespace zazedura::cli
