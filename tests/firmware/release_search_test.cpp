/*
 * Tests how a firmware release is found: the table that maps hardware keys to a folder and
 * extension, lookup by key and customer, the root taken from ZAZEDURA_RELEASE_ROOT, the text form
 * of version marks, the fixed user texts, and SearchReleases over real folders. The ReleaseFolder
 * fixture gives each test its own temporary folder and writes one-line files with chosen write
 * times. Every file has the same content, so a search can only tell them apart by name and write
 * time. Each search checks Best, BestVersion, ValidCount, Kept and DirMissing.
 */
#include "firmware/release_search.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zazedura {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;

// Each row's extension is chosen by key: the three keys in motorolaKeys must use "mot" and every
// other key "hex". No folder may be an absolute path.
TEST(ReleaseDirTable, HasTheReleasedKeysWithTheirExtensionsAndSharedFolders) {
  const std::set<uint16_t> expectedKeys = {72,    100,   103,   133,   134,   153,   261,   265,
                                           4215,  4224,  16451, 16489, 16515, 16521, 16522, 16771,
                                           17027, 17283, 17539, 17795, 21253, 21255, 21257, 24578};
  const std::set<uint16_t> motorolaKeys = {21253, 21255, 21257};
  std::set<uint16_t> keys;
  std::map<std::string, std::set<uint16_t>> keysByFolder;
  for (const ReleaseDirRow& row : ReleaseDirTable()) {
    keys.insert(row.Key);
    keysByFolder[row.Folder].insert(row.Key);
    EXPECT_EQ(row.Extension, std::string(motorolaKeys.count(row.Key) ? "mot" : "hex")) << row.Key;
    EXPECT_FALSE(fs::path(row.Folder).is_absolute()) << row.Key;
  }
  // There are 26 rows but only 24 distinct keys. Key 4224 reaches three different folders in the
  // lookup test, so it has three rows and every other key has exactly one.
  EXPECT_EQ(ReleaseDirTable().size(), 26u);
  EXPECT_EQ(keys, expectedKeys);

  // Only folders used by more than one key are collected, and exactly these two key groups must
  // share. The three rows of 4224 each have their own folder, so 4224 never appears here.
  std::set<std::set<uint16_t>> shared;
  for (const auto& [folder, folderKeys] : keysByFolder) {
    if (folderKeys.size() > 1) shared.insert(folderKeys);
  }
  EXPECT_EQ(shared, (std::set<std::set<uint16_t>>{{17027, 17283, 17539}, {21255, 21257}}));
}

TEST(ReleaseDirTable, LookupTellsFoundFromUnknownKeyAndUnservedCustomer) {
  struct Case {
    uint16_t Key;
    int Customer;
    ReleaseDirStatus Status;
  };
  // For 4224, customer 0 is found as well as 2 and 3, while 1 and 255 give NoRowForCustomer. Keys
  // that are not in the table give NotInTable whatever the customer.
  const Case cases[] = {
      {72, 0, ReleaseDirStatus::Found},
      {72, 207, ReleaseDirStatus::Found},  // customer only matters for 4224
      {4224, 0, ReleaseDirStatus::Found},
      {4224, 2, ReleaseDirStatus::Found},
      {4224, 3, ReleaseDirStatus::Found},
      {4224, 1, ReleaseDirStatus::NoRowForCustomer},
      {4224, 255, ReleaseDirStatus::NoRowForCustomer},
      {17, 0, ReleaseDirStatus::NotInTable},
      {65025, 0, ReleaseDirStatus::NotInTable},
  };
  std::set<std::string> brelanFolders;
  for (const Case& c : cases) {
    const ReleaseDirLookup lookup = FindReleaseDir(c.Key, c.Customer);
    EXPECT_EQ(lookup.Status, c.Status) << c.Key << "/" << c.Customer;
    // This is an ASSERT so that a wrong status stops the test before Row is dereferenced below.
    ASSERT_EQ(lookup.Row != nullptr, c.Status == ReleaseDirStatus::Found);
    if (lookup.Row == nullptr) continue;
    EXPECT_EQ(lookup.Row->Key, c.Key);
    if (c.Key == 4224) brelanFolders.insert(lookup.Row->Folder);
  }
  // Customers 0, 2 and 3 of key 4224 must each land in a different folder.
  EXPECT_EQ(brelanFolders.size(), 3u);
}

// An empty value is treated like an unset variable. The test leaves the variable unset when it
// ends.
TEST(ReleaseRoot, ComesFromTheEnvironmentElseTheDefault) {
  ASSERT_EQ(::setenv("ZAZEDURA_RELEASE_ROOT", "/mnt/share/rel", 1), 0);
  EXPECT_EQ(ReleaseRoot(), fs::path("/mnt/share/rel"));
  ASSERT_EQ(::setenv("ZAZEDURA_RELEASE_ROOT", "", 1), 0);
  EXPECT_EQ(ReleaseRoot(), fs::path(kDefaultReleaseRoot));
  ASSERT_EQ(::unsetenv("ZAZEDURA_RELEASE_ROOT"), 0);
  EXPECT_EQ(ReleaseRoot(), fs::path(kDefaultReleaseRoot));
}

TEST(ReleaseVersionText, PrintsThePlusBuildAndUnsetVersionsReadably) {
  // The mark holds {letter, day, month, year} and prints as year, month and day, two digits each,
  // then the letter: {'a', 2, 1, 23} gives "230102a".
  EXPECT_EQ(ReleaseVersionText({'a', 2, 1, 23}), "230102a");
  // The 0x80 bit on the letter marks a plus build. It prints as the plain letter followed by '+'.
  EXPECT_EQ(ReleaseVersionText({'c' | 0x80, 24, 5, 23}), "230524c+");
  // '@' prints as it is; it is the letter given to unmarked files that are dated by write time.
  EXPECT_EQ(ReleaseVersionText({'@', 9, 12, 6}), "061209@");
  EXPECT_EQ(ReleaseVersionText(kUnknownVersion), "(no version)");
}

// The texts are compared byte for byte, so their wording, spacing and line breaks must stay
// exactly as written.
TEST(ReleaseTexts, AreTheSystemsOwn) {
  // Each version goes on its own line after a newline and 14 spaces, and the closing sentence
  // follows a blank line.
  EXPECT_EQ(MultipleReleasesWarning({"230101a", "230102a"}),
            "There is more valid HEX files in directory !\n"
            "\n              230101a"
            "\n              230102a"
            "\n\nVerify correct version manually !");
  EXPECT_EQ(DirNotAccessibleText("/rel/stenvar/duo"),
            "...Directory /rel/stenvar/duo not accesible, autodetection failed, reconnect "
            "network and restart application...");
}

// A private release folder; files get a fixed write time unless told otherwise.
class ReleaseFolder : public ::testing::Test {
 protected:
  // The pid and the test name go into the folder name so that separate test processes and separate
  // tests never share a folder. Anything left from an earlier run is removed first.
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("zazedura-release-" + std::to_string(::getpid()) + "-" + test->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The default write time is one fixed day, so unmarked files get a known date unless a test
  // passes another one.
  void Write(const std::string& name,
             sys_days written = sys_days{std::chrono::year{2023} / 1 / 1}) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << ":00000001FF\n";
    // The system-clock day is converted to the filesystem clock before it is set as the write
    // time.
    fs::last_write_time(path,
                        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{written}));
  }

  // customer defaults to 0 and extension to "hex". stems may list several names split by ';', as
  // in the stem test.
  ReleaseSearchResult Search(const std::string& stems, int customer = 0,
                             const std::string& extension = "hex") {
    return SearchReleases(dir_, extension, stems, customer);
  }

  fs::path dir_;
};

// 221231z ranks oldest despite its 'z', because the date comes first and the letter only decides
// within one day. The gessa2 file matches no stem. Kept lists the valid versions in file-name
// order.
TEST_F(ReleaseFolder, PicksTheNewestAndKeepsTheValidVersionsInNameOrder) {
  for (const char* name : {"230102a_stenduo.hex", "221231z_stenduo.hex", "230101b_stenduo.hex",
                           "230105a_gessa2.hex"}) {
    Write(name);
  }
  const ReleaseSearchResult r = Search("stenduo");
  EXPECT_FALSE(r.DirMissing);
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(r.Best, dir_ / "230102a_stenduo.hex");
  EXPECT_EQ(r.BestVersion, (HexVersionMark{'a', 2, 1, 23}));
  EXPECT_EQ(r.ValidCount, 3);
  EXPECT_EQ(r.Kept, (std::vector<std::string>{"221231z", "230101b", "230102a"}));
}

// When two marks are equal, Best stays with the first file in name order.
TEST_F(ReleaseFolder, EqualVersionsKeepTheFirstByName) {
  Write("230101a_stenduo.hex");
  Write("230101a_stenduo-b.hex");  // '-' sorts before '.'
  const ReleaseSearchResult r = Search("stenduo");
  EXPECT_EQ(r.Best, dir_ / "230101a_stenduo-b.hex");
  EXPECT_EQ(r.ValidCount, 2);
}

// A plus build outranks a later letter of the same day: 230524c+ beats 230524d.
TEST_F(ReleaseFolder, PlusBuildAndFileDatesCompeteWithMarks) {
  Write("230524c+_stenduo.hex");
  Write("230524d_stenduo.hex");
  EXPECT_EQ(Search("stenduo").Best, dir_ / "230524c+_stenduo.hex");

  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // An unmarked file is dated '@', below every letter of the same day.
  Write("stenduo_same_day.hex", sys_days{std::chrono::year{2023} / 5 / 24});
  Write("230524a_stenduo.hex");
  ReleaseSearchResult r = Search("stenduo");
  EXPECT_EQ(r.Best, dir_ / "230524a_stenduo.hex");
  // Kept follows file-name order, and "230524a_..." sorts before "stenduo_...".
  EXPECT_EQ(r.Kept, (std::vector<std::string>{"230524a", "230524@"}));

  // An unmarked file written on a later day beats every mark of an earlier day.
  Write("stenduo_next_day.hex", sys_days{std::chrono::year{2023} / 5 / 25});
  EXPECT_EQ(Search("stenduo").Best, dir_ / "stenduo_next_day.hex");
}

TEST_F(ReleaseFolder, EveryStemOfTheRowFindsItsFilesAndTheNameRuleDecides) {
  for (const char* name : {"230101a_korv_e2.mot", "230102a_ke2.mot", "230103a_e2marine.mot"}) {
    Write(name);
  }
  for (const char* name : {
           "230201a_ke2.MOT",      // extension case differs
           "230202a_ke2.hex",      // another extension
           "230203a_ke2.mot.bak",  // extension not last
           "230204a_other.mot",    // no stem of this unit
           "230205a_xke2.mot",     // stem not in an accepted position
           "bootloader_ke2.mot",   // a bootloader
           "230206a_ke2_5.mot",    // another customer's subversion
       }) {
    Write(name);
  }
  fs::create_directories(dir_ / "230301a_ke2.mot");  // a folder is no file

  // The three stems are split at ';' and each one accepts its own file. Of those three, the
  // e2marine file has the newest date.
  const ReleaseSearchResult r = Search("korv_e2;ke2;e2marine", 0, "mot");
  EXPECT_EQ(r.ValidCount, 3);
  EXPECT_EQ(r.Best, dir_ / "230103a_e2marine.mot");

  // The unit's own subversion is accepted.
  EXPECT_EQ(Search("korv_e2;ke2;e2marine", 5, "mot").Best, dir_ / "230206a_ke2_5.mot");
}

// The unit's stem appears in the folder path, but only the file name is matched.
TEST_F(ReleaseFolder, AFolderNamedAfterTheUnitLendsNothingToItsFiles) {
  fs::create_directories(dir_ / "stenduo_fw");
  std::ofstream(dir_ / "stenduo_fw" / "230101a_other.hex") << ":00000001FF\n";
  const ReleaseSearchResult r = SearchReleases(dir_ / "stenduo_fw", "hex", "stenduo", 0);
  EXPECT_EQ(r.ValidCount, 0);
  EXPECT_FALSE(r.Found);
}

// Kept stops at kKeptVersionTexts entries, taken in name order, so its last entry is 230108a. Best
// is still chosen from all ten files.
TEST_F(ReleaseFolder, KeepsEightVersionsButWeighsEveryFile) {
  for (int day = 1; day <= 10; ++day) {
    Write("2301" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "a_stenduo.hex");
  }
  const ReleaseSearchResult r = Search("stenduo");
  EXPECT_EQ(r.ValidCount, 10);
  ASSERT_EQ(r.Kept.size(), kKeptVersionTexts);
  EXPECT_EQ(r.Kept.back(), "230108a");
  EXPECT_EQ(r.Best, dir_ / "230110a_stenduo.hex");
}

// A write time before the year byte can hold gives kUnknownVersion. Such a file counts in
// ValidCount and Kept but is never chosen, so Found is false and Best is empty.
TEST_F(ReleaseFolder, AFileOfUnknownVersionIsValidButNeverChosen) {
  Write("stenduo_old.hex", sys_days{std::chrono::year{1999} / 12 / 31});  // before the year byte
  const ReleaseSearchResult r = Search("stenduo");
  EXPECT_EQ(r.ValidCount, 1);
  EXPECT_FALSE(r.Found);
  EXPECT_EQ(r.Best, fs::path());
  EXPECT_EQ(r.Kept, std::vector<std::string>{"(no version)"});
}

// An empty folder is not missing. A path that does not exist sets DirMissing. A path that is a
// regular file is not missing, yet nothing is found in it.
TEST_F(ReleaseFolder, MissingOrEmptyFoldersFindNothing) {
  const ReleaseSearchResult empty = Search("stenduo");
  EXPECT_FALSE(empty.DirMissing);
  EXPECT_FALSE(empty.Found);
  EXPECT_EQ(empty.ValidCount, 0);

  const ReleaseSearchResult missing = SearchReleases(dir_ / "gone", "hex", "stenduo", 0);
  EXPECT_TRUE(missing.DirMissing);
  EXPECT_FALSE(missing.Found);

  // A file where the folder should be is there, but holds nothing to list.
  Write("plain");
  const ReleaseSearchResult notFolder = SearchReleases(dir_ / "plain", "hex", "stenduo", 0);
  EXPECT_FALSE(notFolder.DirMissing);
  EXPECT_FALSE(notFolder.Found);
}

}  // namespace
}  // namespace zazedura
