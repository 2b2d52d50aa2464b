// Comparison of an Atmel unit's bootloader, read back into the head, with the
// released bootloaders kept as HEX files in the folder TESTBL beside the program.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zazedura {

class CVRKchan;
struct DEVICE_HEAD;

// -1 pass (a file matches, or none could be compared), 0 fail (only mismatches).
int ReferenceCheck(CVRKchan& ch, uint16_t hwKey);

// 1 the file holds exactly the unit's bootloader, 0 it differs, -1 unreadable.
int CompareReference(const DEVICE_HEAD& head, const std::filesystem::path& file);

}  // namespace zazedura
