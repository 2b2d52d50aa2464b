// The workstation's own configuration: the marker files that stand on drive C of a
// Windows service PC, and the test level one of them carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zazedura {

// Where a "c:\name" marker file lives on this machine: the folder named by the
// environment variable ZAZEDURA_DRIVE_C, else ~/.zazedura/c.
std::filesystem::path DriveCPath(std::string_view name);

// The folder that holds the program's executable (reference files live beside it).
// Tests and front ends may point it elsewhere.
std::filesystem::path ProgramFolder();
void SetProgramFolder(const std::filesystem::path& folder);

// 0 none, 1..249 the workstation number, 250 diagnostics only, 251 a number out of range.
uint8_t ReadTestLevel();
uint8_t ParseTestLevel(const std::filesystem::path& markerFile);

}  // namespace zazedura
