/*
 * Turns a unit snapshot into the two forms the command line reports. DeviceJson builds a JSON
 * object of raw head fields plus values derived from them, and nests the DescribeDevice texts
 * under "display"; DeviceText lays the same texts out as aligned label lines. Both use
 * StartsFirmware for the unit's state, and both test bit value 2 of ServiceFlags to decide whether
 * an EEPROM label is shown. Hex, Le32 and Line are helpers for byte dumps, little-endian fields
 * and column alignment.
 */
#include "app/cli/device_report.h"

#include <cstdio>

#include "device/head_reader.h"
#include "window/device_info.h"
#include "window/unit_session.h"

namespace zazedura::cli {

namespace {

// Gives two lowercase digits per byte, high nibble first; for example {0x1A, 0xF0} becomes "1af0",
// and a count of 0 gives "".
std::string Hex(const uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Note bytes are whatever a unit holds; control characters would upset the terminal.
std::string Printable(std::string text) {
  // Each control byte or DEL is replaced one for one, so the length does not change. Bytes of 0x80
  // and above are left as they are.
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '?';
  }
  return text;
}

// Reads exactly four bytes, with p[0] as the least significant; bytes 78 56 34 12 give 0x12345678.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Line(std::string& text, const char* label, const std::string& value) {
  char head[32];
  // The label is padded to 17 columns. The longest labels, such as "Bootloader ver.:", are 16
  // characters, so every value starts in the same column.
  std::snprintf(head, sizeof head, "%-17s", label);
  text += head + value + "\n";
}

// Only a valid info block with the booting flag makes the bootloader start the firmware.
bool StartsFirmware(const DEVICE_HEAD& h) {
  // InfoState must be exactly 0; a flag byte read under any other state does not count.
  return h.InfoState == 0 && h.InfoBlock[kInfoBootFlag] == kBootsFirmware;
}

}  // namespace

Json DeviceJson(const UnitSnapshot& unit) {
  const DEVICE_HEAD& h = unit.Head;
  Json j;
  j["family"] = h.Family;
  j["flash_top"] = h.FlashTop;
  j["hw_state"] = h.HwState;
  j["info_state"] = h.InfoState;
  j["fuse_state"] = h.FuseState;
  j["command_set_level"] = h.CommandSetLevel;
  j["command_set"] = CommandSetName(h.CommandSetLevel, h.Family);
  j["hw_key"] = h.HwKey;
  j["product_name"] = h.ProductName;
  j["customer_version"] = h.CustomerVersion;
  j["processor_code"] = h.ProcessorCode;
  j["processor_variant"] = h.ProcessorVariant;
  j["device_id"] = h.DeviceId;
  j["processor_name"] = h.ProcessorName;
  j["page_size"] = h.PageSize;
  j["boot_version"] = h.BootVersion;
  j["boot_length"] = h.BootLength;
  j["boot_start"] = h.BootStart;
  j["info_address"] = h.InfoAddress;
  // For the dsPIC family the note address is written as null instead of a number.
  j["note_address"] = h.Family == kFamilyDspic ? Json(nullptr) : Json(h.NoteAddress);
  j["image_size"] = h.ImageSize;
  j["protect_low"] = h.ProtectLow;
  j["protect_high"] = h.ProtectHigh;
  j["info_block"] = Hex(h.InfoBlock, sizeof h.InfoBlock);
  j["note"] = Hex(h.Note, sizeof h.Note);
  j["fuse_bytes"] = Hex(h.FuseBytes, sizeof h.FuseBytes);
  j["locked"] = h.Locked != 0;
  j["fuse_errors"] = h.FuseErrors;
  j["via_tunnel"] = h.ViaTunnel != 0;
  // The serial, HEX version and programming time are decoded only when InfoState is 0 or more;
  // otherwise they are null. A positive state still decodes them, yet StartsFirmware reports
  // stays_in_bootloader.
  const bool infoRead = h.InfoState >= 0;
  j["serial"] = infoRead ? Json(FormatSerial(h.InfoBlock + kInfoSerial)) : Json(nullptr);
  j["hex_version"] =
      infoRead ? Json(FormatHexVersion(h.InfoBlock + kInfoHexVersion)) : Json(nullptr);
  j["prog_time"] =
      infoRead ? Json(FormatProgTime(Le32(h.InfoBlock + kInfoProgTime))) : Json(nullptr);
  j["unit_state"] = StartsFirmware(h) ? "starts_firmware" : "stays_in_bootloader";
  j["eeprom_type"] = unit.Eeprom.EepromType;
  j["eeprom_size"] = unit.Eeprom.EepromSize;
  j["service_flags"] = unit.Eeprom.ServiceFlags;

  const DeviceInfoTexts t = DescribeDevice(h);
  Json display;
  display["processor"] = t.Processor;
  display["customer"] = t.Customer;
  display["hw_key"] = t.HwKey;
  display["boot_length"] = t.BootLength;
  display["boot_version"] = t.BootVersion;
  display["firmware"] = t.FirmwareState;
  // These keys exist only when DescribeDevice marks the firmware fields as shown, which keeps the
  // JSON in step with DeviceText.
  if (t.FirmwareFieldsShown) {
    display["booting"] = t.Booting;
    display["serial"] = t.Serial;
    display["last_programmed"] = t.LastProgrammed;
    display["hex_version"] = t.HexVersion;
  }
  display["note"] = t.Note;
  // When bit value 2 is clear, the key is left out entirely, whereas the text form prints "no
  // transfers".
  if ((unit.Eeprom.ServiceFlags & 2) != 0) {
    display["eeprom"] = EepromLabel(unit.Eeprom.EepromType, unit.Eeprom.EepromSize);
  }
  j["display"] = display;
  return j;
}

std::string DeviceText(const UnitSnapshot& unit) {
  const DeviceInfoTexts t = DescribeDevice(unit.Head);
  std::string text;
  Line(text, "Processor:", t.Processor);
  Line(text, "Customer:", t.Customer);
  Line(text, "HW key:", t.HwKey);
  Line(text, "Bootloader:", t.BootLength);
  Line(text, "Bootloader ver.:", t.BootVersion);
  Line(text, "Firmware:", t.FirmwareState);
  if (t.FirmwareFieldsShown) {
    Line(text, "Booting:", t.Booting);
    Line(text, "Serial number:", t.Serial);
    Line(text, "Last programmed:", t.LastProgrammed);
    Line(text, "HEX version:", t.HexVersion);
  }
  // Only the text form is filtered; in JSON the serializer escapes control characters instead.
  Line(text, "Note:", Printable(t.Note));
  if (!StartsFirmware(unit.Head)) {
    Line(text,
         "State:", "stays in its bootloader: will not start any firmware until a complete upload");
  }
  const bool transfers = (unit.Eeprom.ServiceFlags & 2) != 0;
  Line(text, "EEPROM:",
       transfers ? EepromLabel(unit.Eeprom.EepromType, unit.Eeprom.EepromSize) : "no transfers");
  // Removes the newline left by the last Line call. Several lines are always appended first, so
  // the text is never empty here.
  text.pop_back();
  return text;
}

}  // namespace zazedura::cli
