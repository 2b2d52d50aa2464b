// The texts of the device information display: the hardware fields, the firmware
// group, the unit note in its display form and the EEPROM label, derived from the head
// alone so that any front end can show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zazedura {

struct DEVICE_HEAD;

inline constexpr int kNoteBytes = 128;

struct DeviceInfoTexts {
  // Hardware fields; empty while the hardware record is not valid.
  std::string Processor;
  std::string Customer;
  std::string HwKey;
  std::string BootLength;
  std::string BootVersion;
  bool ViaTunnelMark = false;  // the bootloader-length field is highlighted
  bool HighSpeed = false;      // the bootloader-version field is highlighted
  bool TunnelButton = false;
  std::string TunnelCaption;  // "TUNNEL" or "END TUNNEL" when the button shows

  // Firmware group.
  std::string FirmwareState;  // "---CORRECT---", "---EMPTY---", ...
  bool FirmwareFieldsShown = false;
  std::string Booting;
  std::string Serial;
  std::string LastProgrammed;
  std::string HexVersion;

  std::string Note;  // display form of the note
};

DeviceInfoTexts DescribeDevice(const DEVICE_HEAD& head);

// The letter of a customer version: '0'..'9', 'A'.. from 200 on; '?' where none is defined.
char CustomerLetter(int customer);

// The eight bits from bit 7 down as "%i%i%i%i_%i%i%i%i  ".
std::string FormatFuseBits(uint8_t bits);

// "BASIC", "ADVANCED", ... or "unknown".
const char* CommandSetName(int level, int family);

// Non-empty bytes of the note; each run of 0x00/0xFF cells before more text shows as "~".
std::string NoteDisplay(const uint8_t* note);

// The note to write from typed text: "~" becomes an empty cell (0xFF), the rest 0xFF.
void NoteFromText(std::string_view text, uint8_t* note);

// "EE:%ikB (TWI)" and its kin.
std::string EepromLabel(int eepromType, int eepromSize);

}  // namespace zazedura
