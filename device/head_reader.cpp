/*
 * Interprets what the head read brings back from a unit. It validates the hardware record and
 * derives the command-set level bits from a version byte. It places the boot section, info block,
 * note and image per family; callers run ComputeMemoryMap before MemoryMapUsable, which checks the
 * fields it sets. The info block is checked into finding bits, and fuse bytes are assessed into
 * Locked and FuseErrors. The file also converts the info block between its plain and word forms
 * and formats serial, version and programming time as text.
 */
#include "device/head_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "device/device_head.h"
#include "device/family_table.h"
#include "device/processor_tables.h"
#include "device/reference_check.h"
#include "firmware/naming.h"
#include "firmware/platform.h"
#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"

namespace zazedura {

// ---- record rules ----

void ShortRecord(const DEVICE_HEAD& head, uint8_t* record) {
  record[0] = head.BootVersion;
  record[1] = head.BootLength;
  record[2] = static_cast<uint8_t>(head.HwKey & 0xFF);
  record[3] = static_cast<uint8_t>(head.HwKey >> 8);
  record[4] = head.CustomerVersion;
  record[5] = head.ProcessorCode;
}

// Returns 255 for an empty record and 8 for a corrupted one. On an AVR the record is empty when
// all six short-record bytes are 0xFF. Elsewhere the default BootLength 0xFF is above 128 and so
// gives 8.
int CheckHwRecord(const DEVICE_HEAD& head) {
  if (head.Family == kFamilyAvr) {
    uint8_t record[kShortRecordSize];
    ShortRecord(head, record);
    if (std::all_of(record, record + kShortRecordSize, [](uint8_t b) { return b == 0xFF; })) {
      return 255;
    }
    return head.BootLength > 32 ? 8 : 0;
  }
  if (head.BootLength > 128) return 8;
  if (head.FlashUnits < 2 * head.BootLength) return 8;
  return 0;
}

// Level 2 replaces level 1 rather than adding to it. For SH-2 or SAMC, v=26 gives 1, then 2, then
// +4, for 6. v=50 gives 2+8 = 10. On an AVR, v=10 gives 1+4 = 5.
int CommandSetLevelOf(int family, uint8_t v) {
  const bool extended = family == kFamilySh2 || family == kFamilySamc;
  int level = 0;
  if ((v & 3) == 2) level = 1;
  if (extended && v > 18) level = 2;
  if (v & 8) level += 4;
  if (extended && v >= 48) level += 8;
  return level;
}

void ComputeMemoryMap(DEVICE_HEAD& h) {
  switch (h.Family) {
    case kFamilyAvr:
      // With FlashTop 130816 and BootLength 4, BootStart = 130816 + 256 - 1024 = 130048. Processor
      // codes 21 and 25 put the note 256 bytes below the boot start instead of below the info
      // block.
      h.BootStart = h.FlashTop + 256 - 256 * h.BootLength;
      h.InfoAddress = h.BootStart - kInfoBlockSize;
      h.NoteAddress = h.ProcessorCode == 21 || h.ProcessorCode == 25 ? h.BootStart - 256
                                                                     : h.InfoAddress - kNoteSize;
      h.ImageSize = h.NoteAddress;
      h.ProtectHigh = h.FlashTop + 255;  // the hardware record block belongs to the bootloader
      break;
    case kFamilyDspic:
      h.BootStart = h.FlashTop - 256 * h.BootLength;
      h.InfoAddress = h.BootStart - kWordInfoBlockSize;
      h.NoteAddress = 0;  // no note on this family
      h.ImageSize = h.InfoAddress - 256;
      h.ProtectHigh = h.FlashTop;
      break;
    case kFamilySh2:
      h.BootStart = 0x3D000;
      h.InfoAddress = 0xFD4;
      h.NoteAddress = 0xF54;
      h.ImageSize = 256 * h.FlashUnits;
      h.ProtectHigh = h.FlashTop;
      break;
    default:
      h.BootStart = 0;
      h.InfoAddress = 0x8000;
      h.NoteAddress = 0x8030;
      h.ImageSize = h.FlashTop;
      h.ProtectHigh = 0x8000;
      break;
  }
  h.ProtectLow = h.BootStart;
}

// A large BootLength can drive these addresses negative. Of the listed families only SAMC has a
// nonzero AppStart (0xC000), so its image must reach past that.
bool MemoryMapUsable(const DEVICE_HEAD& h) {
  const bool hasNote = FactsOf(h.Family).HasNote;
  if (h.BootStart < 0 || h.InfoAddress < 0 || (hasNote && h.NoteAddress < 0) || h.ImageSize < 0) {
    return false;
  }
  const auto appStart = static_cast<int64_t>(FactsOf(h.Family).AppStart);
  if (appStart != 0 && h.ImageSize <= appStart) return false;      // no application area
  if (h.Family == kFamilySh2 && h.ImageSize < 4096) return false;  // records lie below 4096
  return true;
}

namespace {

bool Set(uint8_t b) {
  return b != 0xFF;
}
bool Outside(uint8_t b, int low, int high) {
  return b < low || b > high;
}

// A byte left at 0xFF counts as unset and is not range-checked. Any out-of-range byte among
// offsets 40..45 gives finding 4.
int CheckSerialDate(const uint8_t* b) {
  const struct {
    int offset, low, high;
  } fields[] = {{45, 10, 100}, {44, 1, 12}, {43, 1, 31}, {42, 0, 23}, {41, 0, 59}, {40, 0, 59}};
  for (const auto& f : fields) {
    if (Set(b[f.offset]) && Outside(b[f.offset], f.low, f.high)) return 4;
  }
  return 0;
}

int CheckVersionMark(const uint8_t* b) {
  int r = 0;
  if (Set(b[33]) && Outside(b[33], 6, 100)) r = 16;
  if (Set(b[32]) && Outside(b[32], 1, 12)) r = 16;
  if (Set(b[31]) && Outside(b[31], 1, 31)) r = 16;
  // Only the low seven bits of the letter are checked, because the top bit is the flag that
  // FormatHexVersion shows as '+'.
  if (Set(b[30]) && (b[30] & 0x7F) < 0x40) r = 16;
  return r;
}

}  // namespace

// Returns 255 when all bytes are 0xFF, and otherwise an OR of findings, where 0 means valid. The
// findings are 1 boot flag, 2 status, 4 serial date, 8 programming time, and 16 version mark. A
// time below 1000000000 counts as a finding unless it is the unset 0xFFFFFFFF.
int CheckInfoBlock(const uint8_t* b) {
  if (std::all_of(b, b + kInfoBlockSize, [](uint8_t x) { return x == 0xFF; })) return 255;
  int r = 0;
  if (Set(b[kInfoBootFlag]) && b[kInfoBootFlag] != kBootsFirmware) r |= 1;
  if (Set(b[kInfoStatus]) && b[kInfoStatus] != 0x00 && b[kInfoStatus] != 0x01) r |= 2;
  r |= CheckSerialDate(b);
  uint32_t time = 0;
  std::memcpy(&time, b + kInfoProgTime, 4);  // little-endian hosts only, as the units are
  if (time != 0xFFFFFFFFu && time < 1000000000u) r |= 8;
  r |= CheckVersionMark(b);
  return r;
}

// ---- fuses ----

namespace {

struct AvrFuseRule {
  uint8_t codes[7];
  int (*assess)(uint8_t fl, uint8_t fe, uint8_t fh);
};

int AssessMega(uint8_t fl, uint8_t, uint8_t fh) {
  return ((fl & 0xC0) != 0 ? 2 : 0) | ((fh & 0x10) != 0 ? 4 : 0) | ((fl & 0x3F) != 0x2E ? 8 : 0);
}
int AssessMega328(uint8_t fl, uint8_t fe, uint8_t fh) {
  return ((fe & 0x07) != 4 ? 2 : 0) | ((fh & 0xF0) != 0xD0 ? 4 : 0) | (fl != 0xE6 ? 8 : 0);
}
int AssessMega328Pb(uint8_t, uint8_t fe, uint8_t fh) {
  return ((fe & 0x07) != 4 ? 2 : 0) | ((fh & 0xF0) != 0xD0 ? 4 : 0);
}
int AssessCan(uint8_t fl, uint8_t fe, uint8_t) {
  return ((fe & 0x0E) != 0x0C ? 2 : 0) | ((fl & 0x3F) != 0x2E ? 4 | 8 : 0);
}
int AssessMega1284(uint8_t fl, uint8_t fe, uint8_t) {
  const uint8_t clock = fl & 0x3F;
  return ((fe & 0x07) != 4 ? 2 : 0) | (clock != 0x26 && clock != 0x17 ? 4 | 8 : 0);
}

constexpr AvrFuseRule kAvrFuseRules[] = {
    {{3, 4, 5, 6, 7, 14, 15}, AssessMega},
    {{21}, AssessMega328},
    {{25}, AssessMega328Pb},
    {{22, 23}, AssessCan},
    {{39, 47}, AssessMega1284},
};

void AssessAvrFuses(DEVICE_HEAD& h) {
  // FuseBytes holds the low, lock, extended and high fuse bytes in that order. Locked is set when
  // both low lock bits are 0. FuseErrors is only ORed here, never cleared.
  const uint8_t fl = h.FuseBytes[0], lk = h.FuseBytes[1], fe = h.FuseBytes[2], fh = h.FuseBytes[3];
  h.Locked = (lk & 3) == 0 ? 1 : 0;
  if ((fh & 0x40) == 0) h.FuseErrors |= 1;
  for (const auto& rule : kAvrFuseRules) {
    // Unused entries of `codes` are zero-filled by aggregate initialisation, so code 0 is skipped.
    for (uint8_t code : rule.codes) {
      if (code != 0 && code == h.ProcessorCode) h.FuseErrors |= rule.assess(fl, fe, fh);
    }
  }
}

// A field of 7 means size 0. Otherwise base is halved per step: 32768 >> 3 = 4096, which matches a
// BootLength of 16.
int SizeField(int base, int field) {
  return field == 7 ? 0 : base >> field;
}

int SamcFuseErrors(const DEVICE_HEAD& h) {
  const uint8_t* u = h.FuseBytes;
  int e = 0;
  if (SizeField(32768, u[0] & 7) != 256 * h.BootLength) e |= 4;
  if (SizeField(16384, (u[0] >> 4) & 7) != 0) e |= 8;
  const int level = u[1] & 0x3F;
  if (level < 18) e |= 2;
  if (level < 24 || level > 48) e |= 0x80;
  if (u[1] & 0x40) e |= 2;
  if ((((u[1] >> 7) & 1) | ((u[2] & 1) << 1)) != 1) e |= 2;
  if ((u[5] & 0x02) == 0) e |= 0x80;
  if (u[3] & 0x04) e |= 0x10;
  if (u[3] & 0x08) e |= 0x10;
  if (u[6] + 256 * u[7] != 0xFFFF) e |= 0x20;
  return e;
}

}  // namespace

void AssessFuses(DEVICE_HEAD& h) {
  switch (h.Family) {
    case kFamilyAvr:
      AssessAvrFuses(h);
      break;
    case kFamilyDspic:
      h.Locked = (h.FuseBytes[10] & 0x02) == 0 ? 1 : 0;
      break;
    case kFamilySh2:
      break;  // only shown
    default:
      h.Locked = h.FuseBytes[8] & 1;
      // Only processor code 0xA0 gets the SAMC fuse checks. The SH-2 case above leaves both Locked
      // and FuseErrors untouched.
      if (h.ProcessorCode == 0xA0) h.FuseErrors |= static_cast<uint8_t>(SamcFuseErrors(h));
      break;
  }
}

// ---- info block forms ----

void WordFormToPlain(const uint8_t* word, uint8_t* plain) {
  // Only plain bytes 30..47 come from the word form; the rest stay 0xFF. Each 4-byte word gives
  // its first two bytes, so word bytes 8,9 map to plain 30,31 and word bytes 40,41 map to plain
  // 46,47.
  std::memset(plain, 0xFF, kInfoBlockSize);
  for (int k = 0; k < 9; ++k) {
    plain[30 + 2 * k] = word[8 + 4 * k];
    plain[31 + 2 * k] = word[9 + 4 * k];
  }
}

// The inverse mapping. The first eight word bytes come from `firstEight`, and each word is padded
// with 0xFF then 0x00, filling 8 + 9*4 = 44 bytes.
void PlainToWordForm(const uint8_t* plain, const uint8_t* firstEight, uint8_t* word) {
  std::memcpy(word, firstEight, 8);
  for (int k = 0; k < 9; ++k) {
    word[8 + 4 * k] = plain[30 + 2 * k];
    word[9 + 4 * k] = plain[31 + 2 * k];
    word[10 + 4 * k] = 0xFF;
    word[11 + 4 * k] = 0x00;
  }
}

// ---- text forms ----

std::string FormatSerial(const uint8_t* s) {
  // Prints s[7] first down to s[2] as two-digit decimals, then s[1] as three digits and s[0] in
  // hex.
  if (s[7] == 0xFF) return "none";
  char text[64];
  std::snprintf(text, sizeof text, "%02i%02i%02i-%02i%02i%02i-%03i%02x", s[7], s[6], s[5], s[4],
                s[3], s[2], s[1], s[0]);
  return text;
}

std::string FormatHexVersion(const uint8_t* m) {
  if (m[3] == 0xFF) return "none";
  char text[64];
  std::snprintf(text, sizeof text, "%02i%02i%02i%c%c", m[3], m[2], m[1], m[0] & 0x7F,
                (m[0] & 0x80) != 0 ? '+' : '_');
  return text;
}

// Returns "error" when LocalTime fails, and otherwise formats day.month.year-hour:minute:second in
// local time.
std::string FormatProgTime(uint32_t seconds) {
  if (seconds == 0xFFFFFFFFu) return "none";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!LocalTime(t, local)) return "error";
  char text[64];
  std::snprintf(text, sizeof text, "%02i.%02i.%02i-%02i:%02i:%02i", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace zazedura
