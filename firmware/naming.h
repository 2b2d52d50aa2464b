// Firmware file names carry their identity: a version mark `yymmddx[+]` at the start,
// a hardware stem somewhere inside and an optional customer subversion `_c` before the
// extension. These rules decide whether a file fits a unit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zazedura {

// [letter, day, month, year - 2000]; bit 7 of the letter marks a "+" build and a byte
// of 0xFF is unset. The same layout as bytes 30..33 of the unit's info block.
using HexVersionMark = std::array<uint8_t, 4>;
inline constexpr HexVersionMark kUnknownVersion = {0xFF, 0xFF, 0xFF, 0xFF};

// The product name of a unit no lookup has named yet.
inline constexpr char kUnknownHardware[] = "unknown hardware";

// Bits of a file check.
enum HexCheckBits : int {
  kHexOlder = 1,            // the unit already holds a newer version
  kHexCustomerDiffers = 2,  // the file's customer subversion is not the unit's
  kHexWrongHardware = 4,    // no accepted stem in an accepted position
  kHexBootloader = 8,
};

// The version of a firmware file: the mark of `name` (when it has 7 characters or
// more) or of the file name part of `path`; failing that, in a normal run, the
// file's UTC date as ['@', day, month, year - 2000]. Unknown when neither is found.
// Returned by value: the worker and the window both ask.
HexVersionMark HexVersion(const std::filesystem::path& path, const char* name = nullptr);

// -1 none, 0..9 for a digit, 200..225 for a letter A..Z of either case.
int HexSubversion(std::string_view name);

// 0, kHexCustomerDiffers, kHexWrongHardware or kHexBootloader; 0 when stems are absent.
// `stems` is ';'-separated; `name` may be a bare file name or a path.
int MatchHexName(std::string_view name, std::optional<std::string_view> stems, int unitSubversion);
int MatchHexName(std::string_view name, std::nullptr_t, int) = delete;  // use std::nullopt

// -1 when a is older than b, 0 when equal, 1 when newer; unset bytes count as oldest.
int CompareVersions(const uint8_t* a, const uint8_t* b);
inline int CompareVersions(const HexVersionMark& a, const HexVersionMark& b) {
  return CompareVersions(a.data(), b.data());
}

// What the hardware table says of a unit, and of a firmware file against it.
struct HardwareMatch {
  std::string ProductName;  // the display name, or "unknown ignition" / "unknown device"
  std::string Stems;        // accepted stems, ';'-separated; the display name when none
  int Customer = 0;         // the customer byte looked up with
  int Bits = 0;             // HexCheckBits of the file; 0 without a path
};

// Looks the unit up in the hardware table. With a file path, also checks that file
// against the unit; `unitVersion` (4 bytes) may be null.
HardwareMatch LookupHardware(uint16_t key, uint8_t customer, const uint8_t* unitVersion = nullptr,
                             const char* path = nullptr);

}  // namespace zazedura
