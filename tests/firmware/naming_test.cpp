/*
 * Tests the firmware naming rules: reading a subversion character and a date-and-letter version
 * mark from file names, falling back to a file's UTC write date, ordering marks, matching names
 * against a hardware row's stems, and the hardware table that `LookupHardware` uses to flag a file
 * against a unit. The `FirmwareFolder` fixture gives each test its own temporary folder of files
 * with chosen write times. `RunModeGuard` changes the global `RunMode` only for one scope.
 * `HexVersion` results feed `CompareVersions` and `LookupHardware`, so the later tests rely on the
 * rules the earlier ones pin down.
 */
#include "firmware/naming.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "device/device_head.h"
#include "firmware/hardware_table.h"
#include "firmware/run_state.h"

namespace zazedura {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bit OR'd into the letter byte for a "+" after the letter, so "230524c+" reads as `'c' | 0x80`.
constexpr uint8_t kPlus = 0x80;
// The path never exists, so `HexVersion` cannot take a write date from it and must read the mark
// from the short name alone.
const char* const kMissingPath = "/nonexistent-zazedura/none.hex";

// Bytes are in the order letter, day, month, two-digit year. The name itself runs year, month,
// day, so "230524c" reads as `Mark('c', 24, 5, 23)`.
HexVersionMark Mark(char letter, int day, int month, int year) {
  return {static_cast<uint8_t>(letter), static_cast<uint8_t>(day), static_cast<uint8_t>(month),
          static_cast<uint8_t>(year)};
}

// Sets `RunMode` for the guard's lifetime and restores the earlier value on destruction, so a
// failing expectation inside the scope cannot leave later tests in a special run mode.
class RunModeGuard {
 public:
  explicit RunModeGuard(int mode) : saved_(RunMode.exchange(mode)) {}
  ~RunModeGuard() { RunMode.store(saved_); }

 private:
  int saved_;
};

// A private folder of firmware files with chosen write times.
class FirmwareFolder : public ::testing::Test {
 protected:
  // The folder name carries the process id and test name, so concurrent test processes and
  // separate tests never share files. `remove_all` first clears leftovers from an aborted run.
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("zazedura-naming-" + std::to_string(::getpid()) + "-" + test->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a one-line hex end record, then sets the modification time. `file_clock::from_sys`
  // converts the UTC time point, so the tests' dates stay UTC whatever the local zone.
  fs::path FileWritten(const std::string& name, std::chrono::sys_seconds when) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << ":00000001FF\n";
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
    return path;
  }

  fs::path dir_;
};

// Midnight UTC of the day plus h hours. For example, 24 May 2023 plus 23h is 23:00 UTC, still on
// 24 May.
constexpr std::chrono::sys_seconds Utc(std::chrono::year_month_day day, std::chrono::hours h) {
  return std::chrono::sys_days{day} + h;
}

// As the cases show, a letter maps to 200 plus its place after 'A' in either case ('Z' gives 225,
// 'b' gives 201), and a digit maps to its value. A missing or non-alphanumeric single character
// after the last '_' gives -1.
TEST(HexSubversion, CharacterAfterUnderscoreBeforeExtension) {
  const std::pair<const char*, int> cases[] = {
      {"x_fw_A.hex", 200},
      {"x_fw_b.mot", 201},
      {"x_fw_Z.hex", 225},
      {"x_fw_7.hex", 7},
      {"x_fw.hex", -1},
      {"_A", 200},  // no extension: the end of the name
      {"A.hex", -1},
      {"x_fw_%.hex", -1},
      {"x_fw_A.v2.hex", -1},      // only the last '.' starts the extension
      {"C:\\rel.2023\\fw_3", 3},  // a dot in a folder is no extension
      {"/srv/rel.2023/fw", -1},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(HexSubversion(name), expected) << name;
}

// The name must start with six decimal digits and a letter byte. Years 06 to 99 are accepted, as
// are months 1 to 12 and days 1 to 31. '@' is refused as a letter, and so is any byte with bit 7
// set.
TEST(HexVersion, ReadsTheMarkAtTheStartOfTheName) {
  const std::pair<const char*, HexVersionMark> cases[] = {
      {"230524c_x.hex", Mark('c', 24, 5, 23)},
      {"230524c+_x.hex", Mark(static_cast<char>('c' | kPlus), 24, 5, 23)},
      {"230809A", Mark('A', 9, 8, 23)},  // 08 and 09 are decimal
      {"060101A", Mark('A', 1, 1, 6)},
      {"991231~", Mark('~', 31, 12, 99)},
      {"050101A_x.hex", kUnknownVersion},  // before 2006
      {"230001A_x.hex", kUnknownVersion},
      {"231301A_x.hex", kUnknownVersion},
      {"230500A_x.hex", kUnknownVersion},
      {"230532A_x.hex", kUnknownVersion},
      {"230524@_x.hex", kUnknownVersion},  // '@' is kept for file dates
      {"2305 4A_x.hex", kUnknownVersion},
      {"23052xA_x.hex", kUnknownVersion},
      {"+30524A_x.hex", kUnknownVersion},
      {"230524\xC3\xA9_x.hex", kUnknownVersion},  // bit 7 belongs to the "+"
      {"230524", kUnknownVersion},
  };
  // Each name is tried twice: as a short name beside a missing path, and as the last part of a
  // backslash path. This shows '\' is taken as a separator.
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(HexVersion(kMissingPath, name), expected) << name;
    EXPECT_EQ(HexVersion(std::string("C:\\rel\\") + name), expected) << name;
  }
}

// A short name that gives no mark ("240202" lacks the letter, or nullptr) falls back to the path's
// file name. A marked short name wins over the path. Folder names are never read.
TEST(HexVersion, ShortNameFallsBackToTheFileNameOfThePath) {
  EXPECT_EQ(HexVersion("C:\\rel\\230101b_x.hex", "240202"), Mark('b', 1, 1, 23));
  EXPECT_EQ(HexVersion("/srv/rel/230101b_x.hex", nullptr), Mark('b', 1, 1, 23));
  EXPECT_EQ(HexVersion("/srv/rel/230101b_x.hex", "240202c_y.hex"), Mark('c', 2, 2, 24));
  EXPECT_EQ(HexVersion("/srv/230101b_rel/x.hex"), kUnknownVersion);
}

// The result comes back by value, not through a shared buffer. Each thread checks its own answer
// 2000 times, which gives the threads many chances to interleave.
TEST(HexVersion, ValueBelongsToTheCaller) {
  static_assert(std::is_same_v<decltype(HexVersion(fs::path{}, nullptr)), HexVersionMark>);
  // The worker and the window ask at the same time; neither may see the other's answer.
  auto ask = [](const char* name, HexVersionMark expected, int* wrong) {
    for (int i = 0; i < 2000; ++i) *wrong += HexVersion(kMissingPath, name) != expected;
  };
  int wrongA = 0;
  int wrongB = 0;
  std::thread worker(ask, "230524c_x.hex", Mark('c', 24, 5, 23), &wrongA);
  ask("991231Z+_y.hex", Mark(static_cast<char>('Z' | kPlus), 31, 12, 99), &wrongB);
  worker.join();
  EXPECT_EQ(wrongA, 0);
  EXPECT_EQ(wrongB, 0);
}

using std::chrono::May;
using std::chrono::year;

// A file with no mark gets the letter '@' and its UTC write date. Both 00:00 and 23:00 UTC on 24
// May give day 24, and year 2254 stores as 254.
TEST_F(FirmwareFolder, UnmarkedFileIsDatedByItsUtcWriteTime) {
  const auto may24 = year(2023) / May / 24;
  EXPECT_EQ(HexVersion(FileWritten("fw_x.hex", Utc(may24, 0h))), Mark('@', 24, 5, 23));
  EXPECT_EQ(HexVersion(FileWritten("fw_y.hex", Utc(may24, 23h))), Mark('@', 24, 5, 23));
#ifndef _WIN32  // MinGW's runtime sets no file time past 2038
  EXPECT_EQ(HexVersion(FileWritten("fw_z.hex", Utc(year(2254) / 12 / 31, 12h))),
            Mark('@', 31, 12, 254));
#endif
  // The mark of the name wins over the date.
  EXPECT_EQ(HexVersion(FileWritten("230101b_x.hex", Utc(may24, 12h))), Mark('b', 1, 1, 23));
}

TEST_F(FirmwareFolder, DatesTheYearByteCannotHoldAreUnknown) {
  // (year + 48) mod 256 would turn 1980 into 2236 and 1999 into an unset byte.
  const std::pair<const char*, std::chrono::year_month_day> cases[] = {
      {"a.hex", year(1980) / 1 / 1},
      {"b.hex", year(1999) / 12 / 31},
#ifndef _WIN32  // MinGW's runtime sets no file time past 2038
      {"c.hex", year(2255) / 1 / 1},
#endif
  };
  for (const auto& [name, day] : cases) {
    EXPECT_EQ(HexVersion(FileWritten(name, Utc(day, 12h))), kUnknownVersion) << name;
  }
  // 2000 is the earliest year that fits: its byte is 0, and it is checked at the very first second
  // of the day.
  EXPECT_EQ(HexVersion(FileWritten("d.hex", Utc(year(2000) / 1 / 1, 0h))), Mark('@', 1, 1, 0));
}

// A missing file or a folder gives no date. `HexVersion` also gives none while `RunMode` is the
// special updater or fuse tester, though a mark in the name is still read.
TEST_F(FirmwareFolder, NoDateForMissingFilesFoldersOrOutsideNormalRuns) {
  EXPECT_EQ(HexVersion(dir_ / "missing.hex"), kUnknownVersion);
  EXPECT_EQ(HexVersion(dir_), kUnknownVersion);
  const fs::path file = FileWritten("fw_x.hex", Utc(year(2023) / May / 24, 12h));
  for (int mode : {kRunSpecialUpdater, kRunFuseTester}) {
    // A guard per iteration puts `RunMode` back before the next mode is tried and after the loop.
    RunModeGuard guard(mode);
    EXPECT_EQ(HexVersion(file), kUnknownVersion);
    EXPECT_EQ(HexVersion(file, "230101b_x.hex"), Mark('b', 1, 1, 23));
  }
}

// '@' sorts below every letter on the same day, yet the date still ranks first. So 24 May '@' is
// older than 24 May 'a' but newer than 23 May 'z'.
TEST_F(FirmwareFolder, DatedFileIsOlderThanAnyBuildOfThatDay) {
  const auto dated = HexVersion(FileWritten("fw.hex", Utc(year(2023) / May / 24, 12h)));
  EXPECT_EQ(CompareVersions(dated, HexVersion(kMissingPath, "230524a_fw.hex")), -1);
  EXPECT_EQ(CompareVersions(dated, HexVersion(kMissingPath, "230523z_fw.hex")), 1);
}

// The cases show that a byte of 0xFF counts as unset. Bytes are scanned in the order letter, day,
// month, year, and the first place where only one side is unset decides: that side is older. For
// example, `{'c',0xFF,5,23}` beats `{0xFF,1,1,99}` on the letter. With no such place, year, month,
// day and then the letter byte decide, and a "+" letter (0xE3) beats 'd'.
TEST(CompareVersions, DateFirstThenLetterAndUnsetBytesOldest) {
  const HexVersionMark build = Mark('c', 24, 5, 23);
  struct Case {
    HexVersionMark a, b;
    int expected;
  };
  const Case cases[] = {
      {build, build, 0},
      {kUnknownVersion, kUnknownVersion, 0},
      {Mark('a', 24, 5, 24), Mark('z', 31, 12, 23), 1},  // the year decides first
      {Mark('z', 31, 4, 23), Mark('a', 1, 5, 23), -1},
      {Mark('z', 23, 5, 23), Mark('a', 24, 5, 23), -1},
      {Mark('d', 24, 5, 23), build, 1},
      {HexVersion(kMissingPath, "230524c+_x.hex"), HexVersion(kMissingPath, "230524d_x.hex"), 1},
      {{0xFF, 24, 5, 23}, build, -1},  // partly unset against a full version: older
      {{0xFF, 24, 5, 23}, kUnknownVersion, 1},
      {{'c', 0xFF, 5, 23}, {0xFF, 1, 1, 99}, 1},  // the first unset byte decides
      {{0xFF, 0xFF, 0xFF, 0}, kUnknownVersion, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.expected);
    // Swapping the arguments must negate the result, which makes every case check the ordering
    // both ways.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.expected);
  }
}

// `unitSubversion` is the unit's own subversion value, in the same scale that `HexSubversion`
// returns. `expected` is the flag bits, or 0 for a match.
struct MatchCase {
  const char* name;
  const char* stems;
  int unitSubversion;
  int expected;
};

// A stem must follow the start or a separator ('_', '-', '+', or a path separator) and be followed
// by '_', '-' or '.'. Stems are ';'-separated, and the first stem in the list that occurs in the
// name decides alone, with no retry of later stems. An empty stem occurs at the start of the name.
TEST(MatchHexName, StemMustStandBetweenSeparators) {
  const MatchCase cases[] = {
      {"230101a_abc_v1.hex", "abc", 0, 0},
      {"x-abc.hex", "abc", 0, 0},
      {"+abc-2.hex", "abc", 0, 0},
      {"C:\\fw\\abc_1.hex", "abc", 1, 0},
      {"/srv/fw/abc_1.hex", "abc", 1, 0},
      {"ABC_V1.HEX", "aBc", 0, 0},  // A..Z fold on both sides
      {"xabc_v1.hex", "abc", 0, kHexWrongHardware},
      {"abcd.hex", "abc", 0, kHexWrongHardware},
      {"x_abc", "abc", 0, kHexWrongHardware},           // nothing after the stem
      {"abc_x_abcd.hex", "abc", 0, kHexWrongHardware},  // its last occurrence decides
      {"fw.hex", "abc", 0, kHexWrongHardware},
      {"x_\xC3\x84"
       "BC_1.hex",
       "\xC3\xA4"
       "bc",
       0, kHexWrongHardware},                              // no folding beyond Z
      {"abc_v2_foo.hex", "abc;abc_v2", 0, 0},              // found first, followed by '_'
      {"x_abcd_1.hex", "abc;abcd", 0, kHexWrongHardware},  // abc is found first and fails
      {"x_xyz_v1.hex", "abc;xyz", 0, 0},
      {"_foo.hex", "abc;", 0, 0},  // an empty stem sits at the start
      {"foo_1.hex", "abc;", 0, kHexWrongHardware},
      {"abc_1.hex", ";abc", 0, kHexWrongHardware},  // the empty stem wins first
      {"bootloader_m8.hex", nullptr, 0, 0},         // stems absent
  };
  for (const auto& c : cases) {
    // `nullopt` means no stems were given, which accepts any name. An empty string would instead
    // be one empty stem.
    const auto stems = c.stems ? std::optional<std::string_view>(c.stems) : std::nullopt;
    EXPECT_EQ(MatchHexName(c.name, stems, c.unitSubversion), c.expected)
        << c.name << " / " << (c.stems ? c.stems : "(absent)");
  }
}

// As the cases show, a file name starting with "bootloader" or "BL128W", or a folder "Bootloaders"
// or "bl128w", gives `kHexBootloader` whatever the stems. A dated "…_bootloader" is instead
// matched as a stem. A subversion after the stem must equal the unit's, and a name without one
// fits any unit.
TEST(MatchHexName, BootloaderNamesAndCustomerSubversion) {
  const MatchCase cases[] = {
      {"C:\\fw\\bootloader_m8.hex", "abc", 0, kHexBootloader},
      {"C:\\fw\\bootloader_m8.hex", " ", 0, kHexBootloader},
      {"bootloader_m8.hex", "bootloader", 0, kHexBootloader},
      {"BL128W_abc.hex", "abc", 0, kHexBootloader},
      {"/home/u/Bootloaders/abc_1.hex", "abc", 0, kHexBootloader},
      {"fw\\bl128w\\abc_1.hex", "abc", 0, kHexBootloader},
      {"230101a_bootloader.hex", "bootloader", 0, 0},
      {"230101a_bootloader.hex", " ", 0, kHexWrongHardware},
      {"230101a_abc_A.hex", "abc", 200, 0},
      {"230101a_abc_a.hex", "abc", 200, 0},
      {"230101a_abc_A.hex", "abc", 201, kHexCustomerDiffers},
      {"230101a_abc_7.hex", "abc", 255, kHexCustomerDiffers},
      {"230101a_abc.hex", "abc", 255, 0},  // no subversion fits every unit
      {"xabc_A.hex", "abc", 0, kHexWrongHardware},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchHexName(c.name, c.stems, c.unitSubversion), c.expected)
        << c.name << " / " << c.stems << " / " << c.unitSubversion;
  }
}

// Splits on ';' and keeps empty parts, so "" gives one empty part and "a;" gives {"a", ""}.
// Starting with one element keeps `back()` valid.
std::vector<std::string> SplitStems(const std::string& stems) {
  std::vector<std::string> parts(1);
  for (char c : stems) {
    if (c == ';') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// Pins each key to its agreed stem count. There are 47 rows but 48 keys, because one row also
// carries a `SecondKey`: 4356 and 4357 find the same row.
TEST(HardwareTable, RowsKeysAndStemCountsAsAgreed) {
  const std::map<int, std::vector<int>> keysByStemCount = {
      {0, {17,    103,   154,   265,   272,   4224,  4243,  4245,  4246,  16515,
           16516, 16521, 16522, 16523, 16771, 21253, 21264, 24576, 24578, 24579}},
      {1,
       {72, 100, 4215, 4244, 4356, 4357, 16451, 16489, 17027, 17283, 17539, 17795, 21256, 21258,
        21259, 21260, 28672, 65025}},
      {2, {133, 134, 153, 155, 261, 273, 4232}},
      {3, {21255, 21257}},
      {5, {21254}},
  };
  const auto table = HardwareTable();
  EXPECT_EQ(table.size(), 47u);
  std::set<int> tableKeys;
  for (const auto& row : table) {
    tableKeys.insert(row.Key);
    if (row.SecondKey != kNoSecondKey) tableKeys.insert(row.SecondKey);
  }
  std::set<int> agreedKeys;
  for (const auto& [count, keys] : keysByStemCount) {
    for (int key : keys) {
      agreedKeys.insert(key);
      const HardwareRow* row = FindHardwareRow(static_cast<uint16_t>(key));
      ASSERT_NE(row, nullptr) << key;
      std::vector<std::string> stems = SplitStems(row->Stems);
      // The trailing ';' splits into an empty last part, which is dropped before counting.
      if (count == 5) {  // followed by a trailing ';'
        EXPECT_EQ(stems.back(), "") << key;
        stems.pop_back();
      }
      // An empty `Stems` string still splits into one empty part, so it has to be counted as zero
      // stems by hand.
      const int found = std::strlen(row->Stems) == 0 ? 0 : static_cast<int>(stems.size());
      EXPECT_EQ(found, count) << key;
      // Rows that have stems must not hold an empty stem, since an empty stem would match only at
      // the start of a name.
      for (const auto& stem : stems) EXPECT_FALSE(count > 0 && stem.empty()) << key;
    }
  }
  EXPECT_EQ(tableKeys, agreedKeys);
  EXPECT_EQ(agreedKeys.size(), 48u);
  EXPECT_EQ(FindHardwareRow(4356), FindHardwareRow(4357));
  // Key 0 has no row, so `LookupHardware` falls back to a default name for it.
  EXPECT_EQ(FindHardwareRow(0), nullptr);
}

TEST(HardwareTable, SharesExactlyTheAgreedTexts) {
  using Pairs = std::set<std::pair<int, int>>;
  const Pairs sameName = {{103, 265}, {4243, 4246}, {133, 261}, {134, 4215}, {72, 4356}};
  const Pairs sameStems = {{153, 155},     {17027, 17283}, {17027, 17539}, {17283, 17539},
                           {21255, 21257}, {21258, 21259}, {21258, 21260}, {21259, 21260}};
  Pairs foundName;
  Pairs foundStems;
  const auto table = HardwareTable();
  // Each pair of rows is compared once (j > i) and stored smaller key first, so table order does
  // not matter.
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      const std::pair<int, int> pair = std::minmax<int>(table[i].Key, table[j].Key);
      if (std::string(table[i].DisplayName) == table[j].DisplayName) foundName.insert(pair);
      // Empty stem strings are skipped, so stemless rows do not all count as sharing stems.
      if (*table[i].Stems != 0 && std::string(table[i].Stems) == table[j].Stems) {
        foundStems.insert(pair);
      }
    }
  }
  EXPECT_EQ(foundName, sameName);
  EXPECT_EQ(foundStems, sameStems);
}

class Lookup : public ::testing::Test {
 protected:
  // Keeps the whole match in `match_` so later expectations can read its name, stems and customer.
  // Returns only the flag bits.
  int Check(uint16_t key, uint8_t customer, const uint8_t* unitVersion, const char* path) {
    match_ = LookupHardware(key, customer, unitVersion, path);
    return match_.Bits;
  }
  std::string Product() const { return match_.ProductName; }

  HardwareMatch match_;
};

TEST_F(Lookup, EveryStemOfEveryRowAcceptsAFirmwareName) {
  // Catches a stem that can never win: one holding an earlier stem of its row, or a
  // display name that cannot stand in a file name.
  for (const auto& row : HardwareTable()) {
    // With no unit version and no path, nothing can be flagged. The display name must fit
    // `DEVICE_HEAD::ProductName` with room for a terminator, which is why the length must be
    // strictly less.
    EXPECT_EQ(Check(row.Key, 3, nullptr, nullptr), 0);
    EXPECT_EQ(Product(), row.DisplayName);
    EXPECT_LT(std::strlen(row.DisplayName), sizeof(DEVICE_HEAD::ProductName));
    for (const auto& stem : SplitStems(match_.Stems)) {
      if (stem.empty()) continue;
      // Builds a dated name around each stem. Only the stem check can then set a bit, so a stem
      // that never matches shows up here.
      const std::string path = "C:\\rel\\230101a_" + stem + "_v1.hex";
      EXPECT_EQ(Check(row.Key, 3, nullptr, path.c_str()), 0) << row.Key << " " << path;
    }
  }
}

// For keys without a row, keys below 0x8000 get "unknown ignition" and keys from 0x8000 up get
// "unknown device". The name also serves as the stem, and the customer passes through. Key 65025
// is a real row and keeps customer 255.
TEST_F(Lookup, DefaultsByKeyRange) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0, "unknown ignition"},    {18, "unknown ignition"},   {0x7FFF, "unknown ignition"},
      {0x8000, "unknown device"}, {0xFFFF, "unknown device"},
  };
  for (const auto& [key, name] : cases) {
    EXPECT_EQ(Check(key, 7, nullptr, nullptr), 0);
    EXPECT_EQ(Product(), name);
    EXPECT_EQ(match_.Stems, name);
    EXPECT_EQ(match_.Customer, 7);
  }
  EXPECT_EQ(Check(65025, 255, nullptr, nullptr), 0);
  EXPECT_EQ(Product(), "Rilvo Link Probe");
  EXPECT_EQ(match_.Stems, "rilprobe");
  EXPECT_EQ(match_.Customer, 255);
}

// Results combine as bits. `kHexOlder` is set when the file's mark compares below the unit's, and
// it can stack with the wrong-hardware and bootloader bits. An all-unset unit is never newer. The
// partly set unit {0xFF,…} also loses to the file, because the file's letter is set and the unit's
// is not.
TEST_F(Lookup, FileChecksAgainstTheUnit) {
  const HexVersionMark newer = Mark('a', 1, 6, 23);
  const HexVersionMark older = Mark('a', 1, 1, 20);
  const HexVersionMark partlySet = {0xFF, 1, 1, 20};
  struct Case {
    uint16_t key;
    uint8_t customer;
    const HexVersionMark* unit;
    const char* path;
    int expected;
  };
  const Case cases[] = {
      {72, 0, nullptr, "C:\\rel\\230101a_tirdup_v2.hex", 0},
      {4357, 0, nullptr, "C:\\rel\\230101a_tirdup_v2.hex", kHexWrongHardware},
      {4357, 0, nullptr, "/srv/rel/230101a_tirdup2_v2.hex", 0},
      {17, 0, nullptr, "C:\\rel\\230101a_kavro1.hex", 0},  // the display name is the stem
      {17, 201, &older, "230101a_KAVRO1_B.hex", 0},
      {17, 200, &older, "230101a_KAVRO1_B.hex", kHexCustomerDiffers},
      {17, 0, &newer, "230101a_KAVRO1.hex", kHexOlder},
      {17, 0, &newer, "230101a_xx.hex", kHexOlder | kHexWrongHardware},
      {17, 0, &kUnknownVersion, "230101a_KAVRO1.hex", 0},
      {17, 0, &partlySet, "230101a_KAVRO1.hex", 0},
      // A file of unknown version counts as older than any known unit version.
      {17, 0, &older, "/nonexistent-zazedura/KAVRO1.hex", kHexOlder},
      {17, 0, &newer, "C:\\fw\\bootloader_m8.hex", kHexOlder | kHexBootloader},
      {17, 0, nullptr, "C:\\fw\\bootloader_m8.hex", kHexBootloader},
      {18, 0, nullptr, "230101a_unknown ignition.hex", 0},
  };
  for (const auto& c : cases) {
    // A null unit pointer means no unit version is known, so the version check is skipped.
    EXPECT_EQ(Check(c.key, c.customer, c.unit ? c.unit->data() : nullptr, c.path), c.expected)
        << c.key << " " << c.path;
  }
}

}  // namespace
}  // namespace zazedura
