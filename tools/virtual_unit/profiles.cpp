/*
 * Builds the fixed table of simulated units and the rules that derive and check their layout. Each
 * seed becomes a UnitProfile with a 48-byte info block; AVR profiles also get their hardware
 * record copied into that block. Profiles builds the table once, and FindProfile hands out copies
 * that callers may change. LayoutOf turns a profile and its family traits into flash addresses and
 * a capability level. CheckProfile runs the same derivation to reject profiles whose sizes or
 * records cannot fit.
 */
#include <algorithm>
#include <cstring>

#include "tools/virtual_unit/families.h"
#include "tools/virtual_unit/virtual_unit.h"

namespace zazedura::unit {

namespace {

// One realistic unit per line. The info block is valid (booting flag 0xA5, a released
// version mark, a serial number of its first programming).
struct ProfileSeed {
  // The name FindProfile matches; the first seed with a given name wins.
  const char* Name;
  const char* Title;
  int Family;
  uint8_t Code;
  uint8_t Variant = 0;
  uint16_t DeviceId = 0;
  uint32_t FlashBytes;
  int PageSize;
  int HwReplyBytes = 0;  // AVR only
  uint16_t HwKey;
  uint8_t Customer;
  uint8_t BootVersion;
  uint8_t BootLength;
  std::array<uint8_t, 16> Fuses;
  std::size_t FuseCount;
  std::array<uint8_t, 4> VersionMark;  // letter, day, month, year - 2000
  uint32_t ProgrammedAt;               // seconds since 1970
  std::array<uint8_t, 8> Serial;       // random, workstation, s, min, h, day, month, year
  uint32_t EepromBytes;
  uint32_t FirmwareBytes;
  const char* Note;
  // The name of another seed reached through the tunnel; empty means none.
  const char* Inner = "";
};

constexpr ProfileSeed kSeeds[] = {
    {.Name = "atmega128",
     .Title = "ATmega128 ignition, TWI EEPROM, high-speed bootloader",
     .Family = 0,
     .Code = 7,
     .FlashBytes = 0x20000,
     .PageSize = 256,
     .HwReplyBytes = 2,
     .HwKey = 261,
     .Customer = 0,
     .BootVersion = 0x0A,
     .BootLength = 8,
     .Fuses = {0x2E, 0xFC, 0xFF, 0xCA, 0x1E, 0x97, 0x02, 0xFF},
     .FuseCount = 8,
     .VersionMark = {0xC2, 17, 3, 24},
     .ProgrammedAt = 1710670000,
     .Serial = {0x3C, 7, 30, 20, 10, 17, 3, 24},
     .EepromBytes = 16384,
     .FirmwareBytes = 6144,
     .Note = "Bench unit 1: ATmega128, customer 0"},
    {.Name = "atmega328",
     .Title = "ATmega328 ignition, TWI EEPROM, advanced bootloader",
     .Family = 0,
     .Code = 21,
     .FlashBytes = 0x8000,
     .PageSize = 128,
     .HwReplyBytes = 1,
     .HwKey = 4232,
     .Customer = 1,
     .BootVersion = 0x02,
     .BootLength = 8,
     .Fuses = {0xE6, 0xFC, 0xFC, 0xDA, 0x1E, 0x95, 0x0F, 0xFF},
     .FuseCount = 8,
     .VersionMark = {0x41, 5, 11, 23},
     .ProgrammedAt = 1699180000,
     .Serial = {0x11, 3, 5, 4, 9, 5, 11, 23},
     .EepromBytes = 16384,
     .FirmwareBytes = 4096,
     .Note = "Bench unit 2: ATmega328"},
    {.Name = "atmega8",
     .Title = "ATmega8 ignition, basic bootloader, programmed in 2012",
     .Family = 0,
     .Code = 3,
     .FlashBytes = 0x2000,
     .PageSize = 64,
     .HwReplyBytes = 1,
     .HwKey = 17,
     .Customer = 0,
     .BootVersion = 0x01,
     .BootLength = 4,
     .Fuses = {0x2E, 0xFC, 0xFF, 0xC9, 0x1E, 0x93, 0x07, 0xFF},
     .FuseCount = 8,
     .VersionMark = {0x43, 20, 6, 12},
     .ProgrammedAt = 1340180000,
     .Serial = {0x5A, 2, 0, 15, 8, 20, 6, 12},
     .EepromBytes = 0,
     .FirmwareBytes = 2048,
     .Note = "Old ATmega8 unit"},
    {.Name = "dspic30f4011",
     .Title = "dsPIC30F4011 engine unit, word-form info block, no note",
     .Family = 1,
     .Code = 0x72,
     .Variant = 36,
     .DeviceId = 0x0101,
     .FlashBytes = 0xC000,
     .PageSize = 128,
     .HwKey = 16523,
     .Customer = 0,
     .BootVersion = 0x06,
     .BootLength = 8,
     .Fuses = {0x07, 0xC3, 0x3F, 0x80, 0xA7, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF,
               0xFF, 0xFF},
     .FuseCount = 16,
     .VersionMark = {0x44, 2, 2, 24},
     .ProgrammedAt = 1706860000,
     .Serial = {0x07, 9, 12, 0, 8, 2, 2, 24},
     .EepromBytes = 0,
     .FirmwareBytes = 4096,
     .Note = ""},
    {.Name = "sh7047",
     .Title = "SH-2 sh7047 engine unit, direct EEPROM, revised high-speed bootloader",
     .Family = 2,
     .Code = 0x82,
     .Variant = 0x47,
     .DeviceId = 0x7047,
     .FlashBytes = 0x40000,
     .PageSize = 128,
     .HwKey = 21255,
     .Customer = 0,
     .BootVersion = 0x1A,
     .BootLength = 0x30,
     .Fuses = {0x80},
     .FuseCount = 1,
     .VersionMark = {0xC1, 28, 2, 24},
     .ProgrammedAt = 1709100000,
     .Serial = {0x99, 4, 1, 2, 6, 28, 2, 24},
     .EepromBytes = 32768,
     .FirmwareBytes = 0xF00,  // below the note and info block in the first 4 KiB
     .Note = "Bench unit 5: SH-2 sh7047"},
    {.Name = "atsamc21g18",
     .Title = "ATSAMC21G18 unit, direct EEPROM, tunnel to an ATmega328 behind it",
     .Family = 3,
     .Code = 0xA0,
     .Variant = 0x17,
     .DeviceId = 0x0501,
     .FlashBytes = 0x40000,
     .PageSize = 256,
     .HwKey = 28672,
     .Customer = 0,
     .BootVersion = 0x3A,
     .BootLength = 0x80,
     .Fuses = {0xF8, 0xA7, 0x06, 0xF3, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
     .FuseCount = 9,
     .VersionMark = {0x42, 1, 4, 24},
     .ProgrammedAt = 1711960000,
     .Serial = {0x21, 5, 40, 30, 12, 1, 4, 24},
     .EepromBytes = 32768,
     .FirmwareBytes = 8192,
     .Note = "Bench unit 6: ATSAMC21G18 with tunnel",
     .Inner = "atmega328"},
};

// Little-endian: 1710670000 is 0x65F6C7B0, stored as B0 C7 F6 65.
void PutU32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Unused bytes stay 0xFF; the version mark lands at 30..33, the programming time at 34..37, the
// serial at 38..45, and bytes 46 and 47 close the block with 0x00 and 0xA5.
std::array<uint8_t, 48> InfoBlockOf(const ProfileSeed& s) {
  std::array<uint8_t, 48> b;
  b.fill(0xFF);
  std::copy(s.VersionMark.begin(), s.VersionMark.end(), b.begin() + 30);
  PutU32(b.data() + 34, s.ProgrammedAt);
  std::copy(s.Serial.begin(), s.Serial.end(), b.begin() + 38);
  b[46] = 0x00;
  b[47] = 0xA5;
  return b;
}

UnitProfile ProfileOf(const ProfileSeed& s) {
  UnitProfile p;
  p.Name = s.Name;
  p.Title = s.Title;
  p.Family = s.Family;
  p.ProcessorCode = s.Code;
  p.ProcessorVariant = s.Variant;
  p.DeviceId = s.DeviceId;
  p.FlashBytes = s.FlashBytes;
  p.PageSize = s.PageSize;
  p.HwReplyBytes = s.HwReplyBytes;
  p.HwKey = s.HwKey;
  p.CustomerVersion = s.Customer;
  p.BootVersion = s.BootVersion;
  p.BootLength = s.BootLength;
  // Only the first FuseCount bytes are kept, so sh7047 ends up with the single fuse 0x80 rather
  // than 16 bytes.
  p.Fuses.assign(s.Fuses.begin(), s.Fuses.begin() + static_cast<std::ptrdiff_t>(s.FuseCount));
  p.InfoBlock = InfoBlockOf(s);
  // Must follow the InfoBlock assignment; done earlier, the 0xFF fill would wipe the copied
  // record.
  CopyRecordIntoInfoBlock(p);
  // strncpy pads a shorter note with zero bytes up to the array size; a note as long as the array
  // or longer is cut and gets no terminating zero.
  std::strncpy(reinterpret_cast<char*>(p.Note.data()), s.Note, p.Note.size());
  p.EepromBytes = s.EepromBytes;
  p.FirmwareBytes = s.FirmwareBytes;
  p.Inner = s.Inner;
  return p;
}

// v & (v - 1) clears the lowest set bit, so only a single set bit leaves zero: 256 & 255 is 0, 384
// & 383 is 256. Zero is excluded first because 0 & 0xFFFFFFFF is also 0.
bool IsPowerOfTwo(uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

const std::vector<UnitProfile>& Profiles() {
  // A function-local static is built once, on first use, and lives for the whole program, so the
  // returned reference never dangles.
  static const std::vector<UnitProfile> profiles = [] {
    std::vector<UnitProfile> all;
    for (const auto& seed : kSeeds) all.push_back(ProfileOf(seed));
    return all;
  }();
  return profiles;
}

// Returns a copy, so a caller may change fields, as a test does with the info block, without
// touching the shared table.
std::optional<UnitProfile> FindProfile(std::string_view name) {
  for (const auto& p : Profiles()) {
    if (p.Name == name) return p;
  }
  return std::nullopt;
}

// For atmega128 the key 261 is 0x0105, so the record is 0x0A, 8, 0x05, 0x01, 0, 7.
std::array<uint8_t, 6> HwRecordOf(const UnitProfile& p) {
  return {p.BootVersion,
          p.BootLength,
          static_cast<uint8_t>(p.HwKey),
          static_cast<uint8_t>(p.HwKey >> 8),
          p.CustomerVersion,
          p.ProcessorCode};
}

// Only family 0 keeps the hardware record in bytes 0..5 of the info block, with the customer
// version repeated at byte 28; other families are left unchanged. A caller who edits those fields
// calls this again to keep the block in step.
void CopyRecordIntoInfoBlock(UnitProfile& p) {
  if (p.Family != 0) return;
  const auto record = HwRecordOf(p);
  std::copy(record.begin(), record.end(), p.InfoBlock.begin());
  p.InfoBlock[28] = p.CustomerVersion;
}

// Worked levels: atmega128 0x0A has low bits 2, so 1, then bit 8 gives 5; sh7047 0x1A is 26 > 18
// on an extended family, so 2, then bit 8 gives 6; atsamc21g18 0x3A is 58, which gives 6 and then
// 14 since 58 >= 48. A non-extended family never gets 2 or 8.
int CapabilityLevel(int family, uint8_t bootVersion) {
  const bool extended = TraitsOf(family).ExtendedLevels;
  int level = (bootVersion & 3) == 2 ? 1 : 0;
  if (extended && bootVersion > 18) level = 2;
  if ((bootVersion & 8) != 0) level |= 4;
  if (extended && bootVersion >= 48) level |= 8;
  return level;
}

// For atmega128: boot bytes 256 * 8 = 0x800, FlashTop 0x20000 - 256 = 0x1FF00, BootStart 0x1F800,
// InfoAddress 0x1F800 - 48 = 0x1F7D0, note 128 lower at 0x1F750, hardware record at 0x1FF00 + 250
// = 0x1FFFA. Families with the long record use the whole flash as FlashTop.
UnitLayout LayoutOf(const UnitProfile& p) {
  const FamilyTraits& t = TraitsOf(p.Family);
  UnitLayout l;
  const uint32_t bootBytes = 256u * p.BootLength;
  l.FlashBytes = p.FlashBytes;
  l.FlashTop = t.LongHwRecord ? p.FlashBytes : p.FlashBytes - 256;
  l.BootStart =
      t.FixedBootStart >= 0 ? static_cast<uint32_t>(t.FixedBootStart) : p.FlashBytes - bootBytes;
  l.BootEnd = l.BootStart + bootBytes;
  l.InfoBytes = t.WordInfo ? 44 : 48;
  l.InfoAddress = t.FixedInfo >= 0 ? static_cast<uint32_t>(t.FixedInfo)
                                   : l.BootStart - static_cast<uint32_t>(l.InfoBytes);
  if (t.FixedNote >= 0) {
    l.NoteAddress = static_cast<uint32_t>(t.FixedNote);
  } else if (t.HasNote) {
    // For atmega328 (code 21), 0x8000 flash with 0x800 boot bytes puts BootStart at 0x7800 and the
    // note at 0x7700.
    l.NoteAddress =
        NoteBelowBoot(p.Family, p.ProcessorCode) ? l.BootStart - 256 : l.InfoAddress - 128;
  }
  // Only families without the long record keep their hardware record in flash, just below the top.
  if (!t.LongHwRecord) l.HwRecordAddress = l.FlashTop + 250;
  l.AppStart = t.AppStart;
  l.Level = CapabilityLevel(p.Family, p.BootVersion);
  return l;
}

// Returns an empty string for a valid profile, otherwise the message of the first rule that fails,
// in the order written.
std::string CheckProfile(const UnitProfile& p) {
  if (p.Family < 0 || p.Family > 3) return "family must be 0 to 3";
  if (p.FlashBytes < 0x1000 || p.FlashBytes > 0x1000000 || p.FlashBytes % 256 != 0) {
    return "flash size must be a multiple of 256 from 4 KiB to 16 MiB";
  }
  if (p.PageSize < 8 || p.PageSize > 256 || !IsPowerOfTwo(static_cast<uint32_t>(p.PageSize))) {
    return "page size must be a power of two from 8 to 256";
  }
  // The layout is derived before the boot length is checked, so a boot area at least as large as
  // the flash gives a wrapped unsigned BootStart; the first condition below rejects that case
  // before anything uses the layout.
  const UnitLayout l = LayoutOf(p);
  // The lowest record address: the note when it lies below the info block.
  const uint32_t records = l.NoteAddress ? std::min(*l.NoteAddress, l.InfoAddress) : l.InfoAddress;
  if (256u * p.BootLength >= p.FlashBytes || l.BootEnd > p.FlashBytes || records > p.FlashBytes ||
      l.InfoAddress + static_cast<uint32_t>(l.InfoBytes) > p.FlashBytes || records < 256) {
    return "boot length does not fit the flash";
  }
  // A one-byte reply fits only when the top lies 256 bytes past a 512-byte boundary, up to
  // 0x1FF00: atmega328's top 0x7F00 is 63 * 512 + 256 and passes.
  if (p.Family == 0 && p.HwReplyBytes == 1 && (l.FlashTop % 512 != 256 || l.FlashTop > 0x1FF00)) {
    return "a one-byte hardware reply cannot express this flash size";
  }
  if (p.Family == 0 && p.HwReplyBytes != 1 && p.HwReplyBytes != 2) {
    return "an AVR hardware reply has 1 or 2 bytes";
  }
  if (p.EepromBytes != 0 && (!IsPowerOfTwo(p.EepromBytes) || p.EepromBytes > 0x10000)) {
    return "EEPROM size must be 0 or a power of two up to 64 KiB";
  }
  // Between 1 and 256 fuse bytes are accepted.
  if (p.Fuses.empty() || p.Fuses.size() > 256) return "1 to 256 fuse bytes";
  return {};
}

}  // namespace zazedura::unit
