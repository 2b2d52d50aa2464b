/*
 * Turns a device head into the texts of the device information display. DescribeDevice is the
 * single entry. It fills the hardware fields only when the hardware record is valid, and it always
 * sets the firmware state line. It fills the firmware fields only when that state is correct, and
 * it always renders the note. The helpers in the unnamed namespace each format one field from the
 * head, while the exported helpers also serve the note editor and the EEPROM label.
 */
#include "window/device_info.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "device/device_head.h"
#include "device/head_reader.h"
#include "device/processor_tables.h"

namespace zazedura {

namespace {

constexpr uint16_t kCalibratedKey = 0x1088;
constexpr int kLevelHighSpeed = 4;

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte buffer; a longer result is cut to 511 characters, because vsnprintf
// stops there and still ends the text with a NUL.
std::string Printf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string AvrProcessor(const DEVICE_HEAD& h) {
  const uint8_t lock = h.FuseBytes[1];
  std::string text =
      Printf("0x%02x - %s /pagesize: %i/", h.ProcessorCode, h.ProcessorName, h.PageSize);
  // The lock byte goes to the helpers shifted right by 4 and by 2, so the BLB1 and BLB0 fields
  // start at bit 0, and unshifted for LB.
  text += Printf("  (Lock fuse:BLB1=%i  BLB0=%i   LB=%i)",
                 BootLockBitMode(static_cast<uint8_t>(lock >> 4)),
                 BootLockBitMode(static_cast<uint8_t>(lock >> 2)), LockBitMode(lock));
  text += "[0-FL]" + FormatFuseBits(h.FuseBytes[0]) + "[1-Lock]" + FormatFuseBits(lock) + "[2-FE]" +
          FormatFuseBits(h.FuseBytes[2]) + "[3-FH]" + FormatFuseBits(h.FuseBytes[3]);
  return text;
}

std::string LongProcessor(const DEVICE_HEAD& h) {
  std::string text = Printf("0x%02x(0x%02x) - %s /pagesize: %i/", h.ProcessorCode,
                            h.ProcessorVariant, h.ProcessorName, h.PageSize);
  switch (h.Family) {
    case kFamilyDspic:
      text +=
          Printf("  (Lock fuse:GCP=%i  GWRP=%i)", (h.FuseBytes[10] >> 1) & 1, h.FuseBytes[10] & 1);
      break;
    case kFamilySh2:
      text +=
          (h.FuseBytes[0] & 0x80) != 0 ? "  (Flash write enabled)" : "  (Flash write DISABLED !)";
      break;
    default:
      text += "  (TODO fuses info)";
      break;
  }
  return text;
}

std::string HwKeyText(const DEVICE_HEAD& h) {
  // Only AVR heads with kCalibratedKey show a calibration; every other head gets key and product
  // name only.
  if (h.Family != kFamilyAvr || h.HwKey != kCalibratedKey) {
    return Printf("0x%04x - %s", h.HwKey, h.ProductName);
  }
  const uint8_t c = h.InfoBlock[kInfoCalibration];
  const uint8_t k = h.InfoBlock[kInfoCalibrationCheck];
  // A calibration byte counts when its check byte is its complement and it is neither 0 nor 0xFF:
  // c=0x5A with k=0xA5 prints calib=90.
  if (c == (k ^ 0xFF) && c != 0xFF && c != 0) {
    return Printf("0x%04x - %s (calib=%i)", h.HwKey, h.ProductName, c);
  }
  return Printf("0x%04x - %s (not valid calib)", h.HwKey, h.ProductName);
}

std::string BootLengthText(const DEVICE_HEAD& h) {
  // AVR lengths are in 256-byte units with no percentage; SH2 uses the same unit and other
  // families 128-word units, both with a truncated percentage.
  if (h.Family == kFamilyAvr) return Printf("%i bytes", h.BootLength * 256);
  // No flash size known: a percentage would divide by zero.
  const std::string percent =
      h.FlashUnits == 0 ? std::string("?") : std::to_string(h.BootLength * 100 / h.FlashUnits);
  if (h.Family == kFamilySh2) return Printf("%i bytes (%s%%)", h.BootLength * 256, percent.c_str());
  // BootLength 8 of FlashUnits 64 gives 12%, shown as 1024 words here or 2048 bytes for SH2.
  return Printf("%i words (%s%%)", h.BootLength * 128, percent.c_str());
}

const char* FirmwareStateText(int infoState) {
  if (infoState == 0) return "---CORRECT---";
  if (infoState == -1) return "---unknown---";
  if (infoState == 255) return "---EMPTY---";
  return "---CORRUPTED---";
}

uint32_t Le32(const uint8_t* p) {
  // Little-endian: the bytes 78 56 34 12 give 0x12345678.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

char CustomerLetter(int c) {
  if (c >= 0 && c <= 9) return static_cast<char>('0' + c);
  // 200 maps to 'A' (65) and 225 to 'Z'; 226 to 255 continue past 'Z' in ASCII, up to 'x' for 255.
  if (c >= 200 && c <= 255) return static_cast<char>(c - 135);
  return '?';
}

std::string FormatFuseBits(uint8_t b) {
  std::string text;
  for (int bit = 7; bit >= 0; --bit) {
    text += static_cast<char>('0' + ((b >> bit) & 1));
    // A separator follows the high nibble: 0xA5 gives "1010_0101  ".
    if (bit == 4) text += '_';
  }
  return text + "  ";
}

const char* CommandSetName(int level, int family) {
  switch (level) {
    case 0:
      return "BASIC";
    case 1:
      return "ADVANCED";
    case 2:
      return "ADVANCED REV";
    // Levels 5, 6 and 14 all have the bit kLevelHighSpeed set, which DescribeDevice reads as high
    // speed.
    case 5:
      return "ADVANCED HS";
    case 6:
      return "ADVANCED REV HS";
    case 14:
      // Level 14 has a name only for non-AVR families.
      return family == kFamilyAvr ? "unknown" : "ADVANCED REV HS+TUNNEL";
    default:
      return "unknown";
  }
}

std::string NoteDisplay(const uint8_t* note) {
  std::string text;
  bool gap = false;
  for (int i = 0; i < kNoteBytes; ++i) {
    const uint8_t b = note[i];
    // Both 0x00 and 0xFF are empty cells. A run of them becomes one "~" only once more text
    // follows, so trailing runs vanish and "AB", 0xFF, 0xFF, "C" reads "AB~C"; a leading run also
    // gives "~".
    if (b == 0x00 || b == 0xFF) {
      gap = true;
      continue;
    }
    if (gap) text += '~';
    gap = false;
    text += static_cast<char>(b);
  }
  return text;
}

void NoteFromText(std::string_view text, uint8_t* note) {
  // Cells past the text stay 0xFF and text beyond kNoteBytes is dropped. One "~" fills one cell,
  // so a displayed "AB~C" comes back as four cells even where the gap was longer.
  std::memset(note, 0xFF, kNoteBytes);
  for (std::size_t i = 0; i < text.size() && i < kNoteBytes; ++i) {
    note[i] = text[i] == '~' ? 0xFF : static_cast<uint8_t>(text[i]);
  }
}

std::string EepromLabel(int type, int size) {
  const char* kind = "unkn.";
  if (type == 1 || type == 2) kind = "TWI";
  if (type == 3) kind = "SPI";
  if (type == 255) kind = "direct";
  // Whole kB, truncated: 1536 bytes give 1.
  return Printf("EE:%ikB (%s)", size / 1024, kind);
}

DeviceInfoTexts DescribeDevice(const DEVICE_HEAD& h) {
  DeviceInfoTexts t;
  // With an invalid hardware record every hardware field and flag keeps its empty default.
  if (h.HwState == 0) {
    const bool avr = h.Family == kFamilyAvr;
    t.Processor = avr ? AvrProcessor(h) : LongProcessor(h);
    t.Customer = Printf("0x%02x - '%c'", h.CustomerVersion, CustomerLetter(h.CustomerVersion));
    t.HwKey = HwKeyText(h);
    t.BootLength = BootLengthText(h);
    t.BootVersion = Printf("0x%02x (%s command set)", h.BootVersion,
                           CommandSetName(h.CommandSetLevel, h.Family));
    t.ViaTunnelMark = h.ViaTunnel != 0;
    if (t.ViaTunnelMark) t.BootLength += "\t\t\t\t(CONNECTED VIA TUNNEL)";
    // A negative level counts as 0, so its sign bits are not read as feature bits.
    const int level = h.CommandSetLevel < 0 ? 0 : h.CommandSetLevel;
    t.HighSpeed = (level & kLevelHighSpeed) != 0;
    t.TunnelButton = (level & kLevelTunnel) != 0 || h.ViaTunnel != 0;
    // While connected through a tunnel the button offers to end it.
    if (t.TunnelButton) t.TunnelCaption = h.ViaTunnel != 0 ? "END TUNNEL" : "TUNNEL";
  }
  // Set even when the firmware fields stay hidden.
  t.FirmwareState = FirmwareStateText(h.InfoState);
  if (h.InfoState == 0) {
    t.FirmwareFieldsShown = true;
    t.Booting = h.InfoBlock[kInfoBootFlag] == kBootsFirmware ? "Go to run (stable HEX loaded)"
                                                             : "Stay in boot (no stable HEX)";
    t.Serial = FormatSerial(h.InfoBlock + kInfoSerial);
    t.LastProgrammed = FormatProgTime(Le32(h.InfoBlock + kInfoProgTime));
    t.HexVersion = FormatHexVersion(h.InfoBlock + kInfoHexVersion);
  }
  t.Note = NoteDisplay(h.Note);
  return t;
}

}  // namespace zazedura
