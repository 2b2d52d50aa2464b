// The workstation's own configuration: the marker files that stand on drive C of a
// Windows service PC, and the test level one of them carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zazedura {

// Where a marker file of the system root lives: drive C on Windows; here the folder
// named by ZAZEDURA_SYSTEM_ROOT, else "/".
std::filesystem::path SystemRootPath(std::string_view name);

// The folder of released bootloaders: ZAZEDURA_TESTBL, else TESTBL beside the program.
std::filesystem::path ReferenceFolder();

// The workstation asks for uploads without read-back verification.
bool NonVerifyMarkerPresent();

// The folder that holds the program's executable (reference files live beside it).
// Tests and front ends may point it elsewhere.
std::filesystem::path ProgramFolder();
void SetProgramFolder(const std::filesystem::path& folder);

// 0 none, 1..249 the workstation number, 250 diagnostics only, 251 a number out of range.
uint8_t ReadTestLevel();
uint8_t ParseTestLevel(const std::filesystem::path& markerFile);

}  // namespace zazedura
