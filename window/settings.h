// The window's settings file: an INI file with one section "BOOTLOADER", read once at
// creation and written once at an orderly close. Read as the Windows profile service reads
// it (names without regard to case, blanks around names and values dropped, enclosing
// quotes dropped, CR, LF or CRLF line ends, the first section and the first key of a name
// win). Written so that everything that is not ours stays as it was, byte for byte.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zazedura {

struct ScreenRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Moves a window rectangle onto the monitor it overshoots least (the first of equal ones),
// then shrinks it where it is larger than that monitor. Unchanged when it already lies
// fully on one monitor or when there are no monitors.
ScreenRect FitToMonitor(ScreenRect window, std::span<const ScreenRect> monitors);

struct SettingsValues {
  std::optional<int> Left, Top;  // none: keep the current position (and the file's value)
  int Height = 0, Width = 0;     // written only, never read back into the window
  int ComPort = 1;
  std::string Port;  // the serial device path, e.g. /dev/ttyUSB0
  int ReadBack = 0;  // 1: uploads read every written page back
  int Auto = 0, AutoDisconnect = 0, AutoUpload = 0;
  int EEfromAdr = 0, EEtoAdr = 0x3FFF;
  std::string Dir;
  bool operator==(const SettingsValues&) const = default;
};

// The values as the file gives them back: Left and Top within +-1,000,000, Auto 0..2
// (else 0), AutoDisconnect, AutoUpload and ReadBack 0 or 1. Dir and Port are left alone.
SettingsValues NormalizeSettings(SettingsValues values);

// "Diridivu ZAZEDURA_v2.2.ini", or "..._included.ini" for the updater run modes.
std::string SettingsFileName(int runMode);

// $ZAZEDURA_CONFIG_DIR, else $XDG_CONFIG_HOME/zazedura, else $HOME/.config/zazedura.
std::filesystem::path SettingsFolder();

// The defaults for whatever is missing or unusable; never throws. Integers are read as
// GetPrivateProfileInt reads them: an optional sign and the leading decimal digits, so
// "12abc" is 12 and "0x10" is 0; no digit, or a number beyond int, gives the default.
// Dir and Port longer than 4096 bytes or holding a NUL read as empty. Only the first
// MiB of the file is looked at.
SettingsValues LoadSettingsFile(const std::filesystem::path& file);

// The file's text forms, for the fuzzer: what a text reads as, and the text a save would
// write over `old`.
SettingsValues ParseSettingsText(std::string_view content);
std::string MergeSettingsText(std::string_view old, const SettingsValues& values);

// Writes NormalizeSettings(values) into the BOOTLOADER section in the fixed key order,
// keeping all other lines; through a temporary file renamed over the old one. A text (or
// Left/Top) that cannot be written so that it reads back the same keeps the file's old
// value. False, with the old file untouched, when it could not be written, or when the old
// file is too large or not readable to carry its foreign lines over.
bool SaveSettingsFile(const std::filesystem::path& file, const SettingsValues& values);

}  // namespace zazedura
