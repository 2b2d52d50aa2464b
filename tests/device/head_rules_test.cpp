/*
 * Checks the rules applied to a unit's head record: whether the hardware record and info block are
 * empty or faulty, which command set a boot version allows, where flash regions lie for each
 * family, how fuses are judged, and how serial, HEX version and programming time are printed.
 * ShortForm and LongForm build a DEVICE_HEAD with only a few fields set. Each test feeds such
 * heads, or raw byte arrays, through one free function and compares the number or text it returns.
 * TextForms sets TZ to UTC, and the test-level test points ZAZEDURA_SYSTEM_ROOT at a temporary
 * folder; both environment changes stay in force for the rest of the process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "device/device_head.h"
#include "device/head_reader.h"
#include "device/workstation.h"

namespace zazedura {
namespace {

// Builds an AVR head with only the boot version, boot length, key, customer and processor fields
// set.
DEVICE_HEAD ShortForm(uint8_t bootVersion, uint8_t bootLength, uint16_t key, uint8_t customer,
                      uint8_t code) {
  DEVICE_HEAD h;
  h.Family = kFamilyAvr;
  h.BootVersion = bootVersion;
  h.BootLength = bootLength;
  h.HwKey = key;
  h.CustomerVersion = customer;
  h.ProcessorCode = code;
  return h;
}

// Sets only the family, flash units and boot length.
DEVICE_HEAD LongForm(int family, uint16_t flashUnits, uint8_t bootLength) {
  DEVICE_HEAD h;
  h.Family = family;
  h.FlashUnits = flashUnits;
  h.BootLength = bootLength;
  return h;
}

TEST(HwRecord, Verdicts) {
  // All fields 0xFF give 255, the empty verdict; in the next two rows, with everything else equal,
  // boot length 33 gives verdict 8 where 32 gives 0.
  EXPECT_EQ(CheckHwRecord(ShortForm(0xFF, 0xFF, 0xFFFF, 0xFF, 0xFF)), 255);
  EXPECT_EQ(CheckHwRecord(ShortForm(0x0A, 33, 0x1088, 1, 21)), 8);
  EXPECT_EQ(CheckHwRecord(ShortForm(0x0A, 32, 0x1088, 1, 21)), 0);
  EXPECT_EQ(CheckHwRecord(ShortForm(0xFF, 0xFF, 0xFFFF, 0xFF, 0x15)), 8);  // not empty: judged
  EXPECT_EQ(CheckHwRecord(LongForm(kFamilyDspic, 0x400, 0x81)), 8);
  EXPECT_EQ(CheckHwRecord(LongForm(kFamilySh2, 0xFF, 0x80)), 8);
  EXPECT_EQ(CheckHwRecord(LongForm(kFamilySamc, 0x400, 0x80)), 0);
  EXPECT_EQ(CheckHwRecord(LongForm(kFamilySamc, 0xFFFF, 0xFF)), 8);  // never "empty"
}

TEST(CommandSetLevel, FromBootVersion) {
  struct {
    int family;
    uint8_t version;
    int level;
  } cases[] = {
      {kFamilyAvr, 0x0A, 5},   {kFamilySamc, 0x3A, 14}, {kFamilySh2, 0x14, 2},
      {kFamilyAvr, 0x14, 0},   {kFamilyAvr, 0x02, 1},   {kFamilyAvr, 0x3A, 5},
      {kFamilyDspic, 0x3A, 5}, {kFamilySh2, 0x12, 1},   {kFamilySamc, 0x30, 10},
  };
  // The level depends on the family as well as the version: 0x3A maps to 5 for AVR and dsPIC but
  // to 14 for SAMC.
  for (const auto& c : cases) {
    EXPECT_EQ(CommandSetLevelOf(c.family, c.version), c.level) << c.family << " " << int(c.version);
  }
}

TEST(MemoryMap, PerFamily) {
  DEVICE_HEAD avr = ShortForm(0x0A, 8, 0x1088, 1, 7);
  avr.FlashTop = 0x1FF00;
  // In the expected values InfoAddress lies 0x30 below BootStart and the note 0x80 below that,
  // ImageSize ends where the note starts, and ProtectHigh 0x1FFFF is one below 0x20000.
  ComputeMemoryMap(avr);
  EXPECT_EQ(avr.BootStart, 0x1F800);
  EXPECT_EQ(avr.InfoAddress, 0x1F7D0);
  EXPECT_EQ(avr.NoteAddress, 0x1F750);
  EXPECT_EQ(avr.ImageSize, 0x1F750);
  EXPECT_EQ(avr.ProtectLow, 0x1F800);
  EXPECT_EQ(avr.ProtectHigh, 0x1FFFF);

  // Processor code 21 puts the note 0x50 lower than code 7 does, and ImageSize follows it.
  avr.ProcessorCode = 21;
  ComputeMemoryMap(avr);
  EXPECT_EQ(avr.NoteAddress, 0x1F700);
  EXPECT_EQ(avr.ImageSize, 0x1F700);

  DEVICE_HEAD dspic = LongForm(kFamilyDspic, 0x80, 4);
  dspic.FlashTop = 0x8000;
  ComputeMemoryMap(dspic);
  EXPECT_EQ(dspic.BootStart, 0x7C00);
  EXPECT_EQ(dspic.InfoAddress, 0x7C00 - 44);
  EXPECT_EQ(dspic.ImageSize, 0x7C00 - 44 - 256);

  DEVICE_HEAD sh2 = LongForm(kFamilySh2, 0x400, 12);
  sh2.FlashTop = 0x40000;
  ComputeMemoryMap(sh2);
  EXPECT_EQ(sh2.BootStart, 0x3D000);
  // For SH-2 the info and note addresses lie low in flash, 0x80 apart, and ImageSize covers the
  // whole flash.
  EXPECT_EQ(sh2.InfoAddress, 0xFD4);
  EXPECT_EQ(sh2.NoteAddress, 0xF54);
  EXPECT_EQ(sh2.ImageSize, 0x40000);

  DEVICE_HEAD samc = LongForm(kFamilySamc, 0x400, 32);
  samc.FlashTop = 0x40000;
  // For SAMC the boot area starts at 0 and the note sits 0x30 above the info block, the reverse of
  // the AVR order.
  ComputeMemoryMap(samc);
  EXPECT_EQ(samc.BootStart, 0);
  EXPECT_EQ(samc.InfoAddress, 0x8000);
  EXPECT_EQ(samc.NoteAddress, 0x8030);
  EXPECT_EQ(samc.ImageSize, 0x40000);
  EXPECT_EQ(samc.ProtectHigh, 0x8000);
}

struct InfoCase {
  const char* name;
  std::vector<std::pair<int, uint8_t>> bytes;
  int state;
};

TEST(InfoBlock, Verdicts) {
  const InfoCase cases[] = {
      {"empty", {}, 255},
      {"only the booting flag", {{47, 0xA5}}, 0},
      {"flag not set", {{47, 0x00}}, 1},
      {"status byte", {{47, 0xA5}, {46, 0x02}}, 2},
      {"serial month", {{47, 0xA5}, {44, 13}}, 4},
      {"serial year", {{47, 0xA5}, {45, 9}}, 4},
      {"time too early", {{47, 0xA5}, {34, 0xFF}, {35, 0xC9}, {36, 0x9A}, {37, 0x3B}}, 8},
      {"letter below @", {{47, 0xA5}, {30, 0x3F}}, 16},
      {"plus-marked A is valid", {{47, 0xA5}, {30, 0xC1}}, 0},
      {"several findings", {{47, 0x00}, {33, 5}, {42, 24}}, 1 | 4 | 16},
  };
  for (const auto& c : cases) {
    // Each case starts from a 48-byte block of 0xFF and overrides only the listed offsets; the
    // expected state ORs finding bits, e.g. 1|4|16 = 21 for several findings.
    uint8_t block[48];
    std::memset(block, 0xFF, sizeof block);
    for (auto [offset, value] : c.bytes) block[offset] = value;
    EXPECT_EQ(CheckInfoBlock(block), c.state) << c.name;
  }
}

TEST(InfoBlock, WordFormRoundTrip) {
  uint8_t plain[48];
  // Plain bytes 30..47 hold their own offset as value, so each one can be traced into the word
  // form.
  for (int i = 0; i < 48; ++i) plain[i] = static_cast<uint8_t>(i < 30 ? 0xFF : i);
  const uint8_t vector[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t word[44];
  PlainToWordForm(plain, vector, word);
  // The expectations put the 8 vector bytes first, then each pair of plain bytes from offset 30 as
  // four bytes, the pair followed by 0xFF 0x00: 9 pairs fill the 36 bytes after the vector, and
  // the pair 46,47 lands at 40.
  EXPECT_EQ(std::memcmp(word, vector, 8), 0);
  EXPECT_EQ(word[8], 30);
  EXPECT_EQ(word[9], 31);
  EXPECT_EQ(word[10], 0xFF);
  EXPECT_EQ(word[11], 0x00);
  EXPECT_EQ(word[40], 46);
  EXPECT_EQ(word[41], 47);
  uint8_t back[48];
  // Converting back must restore all 48 plain bytes, including the 0xFF run below offset 30, which
  // the word form does not hold.
  WordFormToPlain(word, back);
  EXPECT_EQ(std::memcmp(back, plain, 48), 0);
}

struct FuseCase {
  const char* name;
  int family;
  uint8_t code;
  uint8_t bootLength;
  std::vector<uint8_t> fuses;
  int locked;
  int errors;
};

TEST(Fuses, Verdicts) {
  const FuseCase cases[] = {
      {"mega128 locked, right fuses", 0, 7, 8, {0x2E, 0xCC, 0xFF, 0x4F}, 1, 0},
      {"mega128 unlocked, JTAG on", 0, 7, 8, {0x2E, 0xFF, 0xFF, 0x0F}, 0, 1},
      {"mega128 wrong clock and fuses", 0, 7, 8, {0xE1, 0xCC, 0xFF, 0x5F}, 1, 2 | 4 | 8},
      {"mega328 right", 0, 21, 4, {0xE6, 0xCC, 0xFC, 0xD8}, 1, 0},
      {"mega328 all wrong", 0, 21, 4, {0xE2, 0xCC, 0xFF, 0x99}, 1, 1 | 2 | 4 | 8},
      {"mega328PB ignores FL", 0, 25, 4, {0x00, 0xCC, 0xFC, 0xD8}, 1, 0},
      {"CAN clock", 0, 22, 8, {0x2F, 0xCC, 0x0D, 0x40}, 1, 4 | 8},
      {"1284 either clock", 0, 39, 8, {0x17, 0xCC, 0xFC, 0x40}, 1, 0},
      {"unknown AVR: JTAG only", 0, 8, 8, {0x00, 0xCC, 0x00, 0x00}, 1, 1},
      {"dsPIC protected", 1, 0x72, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 1, 0},
      {"dsPIC open", 1, 0x72, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}, 0, 0},
      {"SH-2 shown only", 2, 0x82, 12, {0x00}, 1, 0},
      {"SAMC21 right", 3, 0xA0, 32, {0x72, 0xA7, 0x00, 0x00, 0, 0x02, 0xFF, 0xFF, 0x01}, 1, 0},
      {"SAMC21 boot field 7 needs length 0",
       3,
       0xA0,
       0,
       {0x77, 0xA7, 0x00, 0x00, 0, 0x02, 0xFF, 0xFF, 0x00},
       0,
       0},
      {"SAMC21 all wrong",
       3,
       0xA0,
       32,
       {0x00, 0x4F, 0x00, 0x0C, 0, 0x00, 0xFE, 0xFF, 0x00},
       0,
       4 | 8 | 2 | 0x80 | 0x10 | 0x20},
  };
  for (const auto& c : cases) {
    DEVICE_HEAD h;
    h.Family = c.family;
    h.ProcessorCode = c.code;
    h.BootLength = c.bootLength;
    // Locked starts at 1 and FuseErrors at 0, so each case shows whether AssessFuses clears the
    // lock and which error bits it sets.
    h.Locked = 1;
    h.FuseErrors = 0;
    std::copy(c.fuses.begin(), c.fuses.end(), h.FuseBytes);
    AssessFuses(h);
    EXPECT_EQ(h.Locked, c.locked) << c.name;
    EXPECT_EQ(h.FuseErrors, c.errors) << c.name;
  }
}

TEST(TextForms, SerialVersionAndTime) {
  const uint8_t serial[8] = {0x3C, 7, 5, 4, 3, 2, 1, 25};
  // Traced: bytes 7, 6 and 5 (25, 1, 2) give 250102, bytes 4, 3 and 2 give 030405, and byte 1 then
  // byte 0 in hex give 0073c.
  EXPECT_EQ(FormatSerial(serial), "250102-030405-0073c");
  const uint8_t noSerial[8] = {1, 2, 3, 4, 5, 6, 7, 0xFF};
  // 0xFF in byte 7 gives "none" whatever the other bytes hold.
  EXPECT_EQ(FormatSerial(noSerial), "none");
  const uint8_t mark[4] = {0xC2, 17, 3, 24};
  // Bytes 3, 2 and 1 give 240317; 0xC2 with its top bit cleared is 'B' and the set bit becomes
  // '+', while a plain letter gets '_'.
  EXPECT_EQ(FormatHexVersion(mark), "240317B+");
  const uint8_t plain[4] = {'C', 1, 12, 23};
  EXPECT_EQ(FormatHexVersion(plain), "231201C_");
  const uint8_t none[4] = {'C', 1, 12, 0xFF};
  EXPECT_EQ(FormatHexVersion(none), "none");
  // TZ=UTC makes the time text the same on every host; 0xFFFFFFFF prints as none.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatProgTime(1700000000u), "14.11.2023-22:13:20");
  EXPECT_EQ(FormatProgTime(0xFFFFFFFFu), "none");
}

struct LevelCase {
  const char* name;
  const char* text;
  int level;
};

TEST(TestLevel, MarkerFileLines) {
  // PC<n> anywhere in a line sets n, hex included, and a later line wins; DIAG_SWITCH alone gives
  // 250, an out-of-range number 251, and a line with nothing usable 0.
  const LevelCase cases[] = {
      {"number", "PC7\n", 7},
      {"keyword then number", "DIAG_SWITCH\nPC12\n", 12},
      {"number then keyword", "PC12\nDIAG_SWITCH\n", 12},
      {"keyword alone", "DIAG_SWITCH\n", 250},
      {"keyword with trailing space", "DIAG_SWITCH \n", 0},
      {"windows line ends", "DIAG_SWITCH\r\n", 250},
      {"zero", "PC0\n", 251},
      {"too big", "PC300\n", 251},
      {"hexadecimal", "PC0x10\n", 16},
      {"inside a line", "xxPC5yy\n", 5},
      {"no number", "PC\n", 0},
      {"later line wins", "PC3\nPC9\n", 9},
      {"last line without line feed", "PC44", 44},
  };
  const auto dir = std::filesystem::temp_directory_path() / "zazedura-level-test";
  std::filesystem::create_directories(dir);
  // ReadTestLevel reads test_zedrik.txt under ZAZEDURA_SYSTEM_ROOT, so each case rewrites that
  // file before reading.
  setenv("ZAZEDURA_SYSTEM_ROOT", dir.string().c_str(), 1);
  for (const auto& c : cases) {
    std::ofstream(dir / "test_zedrik.txt", std::ios::binary) << c.text;
    EXPECT_EQ(ReadTestLevel(), c.level) << c.name;
  }
  // With the file removed, the level falls back to 0.
  std::filesystem::remove(dir / "test_zedrik.txt");
  EXPECT_EQ(ReadTestLevel(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zazedura
