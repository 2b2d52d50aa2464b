/*
 * Tests AutoMode, which, while switched on, takes an identified unit and finds the release folder
 * for its hardware key and customer line under a root folder. It returns either the newest
 * matching HEX path or a message as EditFileText, and decides whether to request an upload.
 * AutoMode keeps state between Detect calls: once a file is chosen it is Done and stays quiet
 * until a call with an unidentified unit starts a new search; SwitchOff returns the chosen file
 * and clears it; a folder failure sticks for the object's lifetime.
 */
#include "window/auto_mode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace zazedura {
namespace {

namespace fs = std::filesystem;

// A key the release table knows; the fixture reads its folder from the table's row.
constexpr uint16_t kStenvarKey = 133;
// Semicolon-separated name stems; a file matching any one of them belongs to this unit.
constexpr char kStenvarStems[] = "stenduo;sten2";
constexpr uint8_t kBoots = 0xA5;
// The cases below show the date decides before the letter: 'z' of 31.5.23 is still older than this
// mark.
constexpr HexVersionMark kReleased = {'a', 1, 6, 23};  // 230601a
constexpr char kReleasedName[] = "230601a_stenduo.hex";

// Version mark bytes go to InfoBlock 30–33 and the booting flag to byte 47; customer 0 selects the
// key's base release line.
AutoUnit Unit(HexVersionMark version = kReleased, int infoState = 0, uint8_t bootingFlag = kBoots) {
  AutoUnit unit;
  unit.Identified = true;
  unit.HwKey = kStenvarKey;
  unit.InfoState = infoState;
  std::copy(version.begin(), version.end(), unit.InfoBlock.begin() + 30);
  unit.InfoBlock[47] = bootingFlag;
  unit.Stems = kStenvarStems;
  unit.LookupCustomer = 0;
  return unit;
}

AutoDetectInput Input(const AutoUnit& unit, bool autoUpload = true) {
  AutoDetectInput in;
  in.Unit = unit;
  in.AutoUpload = autoUpload;
  return in;
}

// Passing an unidentified unit is what starts a fresh search on the next identification.
AutoDetectInput NotIdentified() {
  AutoDetectInput in;
  in.Unit.Identified = false;
  return in;
}

// A release tree in a private folder, and auto mode switched on over it.
class AutoModeTree : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs and different tests out of each other's
  // trees.
  static fs::path TestRoot() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return fs::temp_directory_path() /
           ("zazedura-auto-" + std::to_string(::getpid()) + "-" + test->name());
  }
  void SetUp() override {
    // Removes any tree left by an earlier aborted run before building the default key's folder.
    fs::remove_all(root_);
    fs::create_directories(Folder());
    auto_.SwitchOn();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Folder(uint16_t key = kStenvarKey) const {
    // Dereferences the table row, so the key must be in the table; make_preferred switches to the
    // platform's separators.
    return root_ / fs::path(FindReleaseDir(key, 0).Row->Folder).make_preferred();
  }
  fs::path Write(const std::string& name) {
    const fs::path path = Folder() / name;
    // A lone Intel HEX end-of-file record; only the file name matters to AutoMode.
    std::ofstream(path) << ":00000001FF\n";
    return path;
  }

  // Declared before auto_ so it is built first, since members initialise in declaration order.
  fs::path root_ = TestRoot();
  AutoMode auto_{root_};
};

// 230102a beats 230101a even under a different stem, and the gessa2 file is ignored despite its
// later date; the warning lists both matching releases.
TEST_F(AutoModeTree, PicksTheNewestFileWarnsOnceAndKeepsIt) {
  Write("230101a_stenduo.hex");
  const fs::path newest = Write("230102a_sten2.hex");
  Write("230103a_gessa2.hex");  // another unit's line

  const AutoDetectOutcome first = auto_.Detect(Input(Unit()));
  EXPECT_EQ(first.EditFileText, newest.string());
  EXPECT_EQ(first.Warning, MultipleReleasesWarning({"230101a", "230102a"}));
  EXPECT_EQ(auto_.ChosenFile(), newest.string());
  EXPECT_TRUE(auto_.Done());

  const AutoDetectOutcome again = auto_.Detect(Input(Unit()));
  EXPECT_FALSE(again.EditFileText);
  EXPECT_FALSE(again.Warning);
  EXPECT_FALSE(again.RequestUpload);

  EXPECT_EQ(auto_.SwitchOff(), newest.string());
  EXPECT_EQ(auto_.ChosenFile(), "");
  EXPECT_FALSE(auto_.Done());
  EXPECT_FALSE(auto_.Detect(Input(Unit())).EditFileText);  // off: nothing happens
}

// Upload is requested only when the unit runs an older or unreadable release and nothing else
// stands in the way; the path is shown in every case.
TEST_F(AutoModeTree, UploadsOnlyALaterFileAndNeverReArmsAnUpload) {
  Write(kReleasedName);
  struct Case {
    const char* What;
    AutoUnit Unit;
    bool AutoUpload;
    bool JobRunning;
    int UploadState;
    bool Expected;
  };
  const Case cases[] = {
      {"up to date", Unit(), true, false, 0, false},
      {"unit newer", Unit({'b', 1, 6, 23}), true, false, 0, false},
      {"unit older", Unit({'z', 31, 5, 23}), true, false, 0, true},
      {"unit plus build of an older day", Unit({'a' | 0x80, 31, 5, 23}), true, false, 0, true},
      {"info block empty", Unit(kReleased, 255), true, false, 0, true},
      {"info block damaged", Unit(kReleased, 4), true, false, 0, true},
      {"firmware not started", Unit(kReleased, 0, 0xFF), true, false, 0, true},
      {"unit version unset", Unit({0xFF, 1, 6, 23}), true, false, 0, true},
      {"auto upload off", Unit(kReleased, 255), false, false, 0, false},
      {"a job runs", Unit(kReleased, 255), true, true, 0, false},
      {"upload requested", Unit(kReleased, 255), true, false, 1, false},
      {"upload running", Unit(kReleased, 255), true, false, 2, false},
  };
  for (const Case& c : cases) {
    // A fresh AutoMode per case, so one case's Done state cannot silence the next.
    AutoMode mode(root_);
    mode.SwitchOn();
    AutoDetectInput in = Input(c.Unit, c.AutoUpload);
    in.JobRunning = c.JobRunning;
    in.UploadState = c.UploadState;
    const AutoDetectOutcome out = mode.Detect(in);
    EXPECT_EQ(out.EditFileText, (Folder() / kReleasedName).string()) << c.What;
    EXPECT_EQ(out.RequestUpload, c.Expected) << c.What;
    EXPECT_FALSE(out.Warning) << c.What;
  }
}

// Key 17 is unknown to the table, key 133 has an empty folder, and key 72's folder was never
// created; each case yields a message and no chosen file.
TEST_F(AutoModeTree, MessagesAreShownButNeverChosenNorUploaded) {
  AutoUnit unknownKey = Unit(kReleased, 255);
  unknownKey.HwKey = 17;
  AutoUnit emptyFolder = Unit(kReleased, 255);
  AutoUnit missingFolder = Unit(kReleased, 255);
  missingFolder.HwKey = 72;
  struct Case {
    AutoUnit Unit;
    std::string Expected;
  };
  const Case cases[] = {
      {unknownKey, kNotInDatabaseText},
      {emptyFolder, kReleaseNotFoundText},
      {missingFolder, DirNotAccessibleText(Folder(72))},
  };
  for (const Case& c : cases) {
    AutoMode mode(root_);
    mode.SwitchOn();
    const AutoDetectOutcome out = mode.Detect(Input(c.Unit));
    EXPECT_EQ(out.EditFileText, c.Expected);
    EXPECT_FALSE(out.RequestUpload) << c.Expected;
    EXPECT_EQ(mode.ChosenFile(), "") << c.Expected;
    EXPECT_EQ(mode.SwitchOff(), std::nullopt) << c.Expected;
  }
}

// After one unreachable folder, Detect reports every folder as unreachable; neither a new
// identification nor switching off and on clears this, only a new AutoMode.
TEST_F(AutoModeTree, AnUnreachableFolderStopsDetectionUntilRestart) {
  AutoUnit tirsel = Unit();
  tirsel.HwKey = 72;
  tirsel.Stems = "tirdup";
  EXPECT_EQ(auto_.Detect(Input(tirsel)).EditFileText, DirNotAccessibleText(Folder(72)));
  EXPECT_TRUE(auto_.DirFailed());

  // The share comes back, and a unit whose folder was always there connects.
  fs::create_directories(Folder(72));
  Write(kReleasedName);
  auto_.Detect(NotIdentified());
  EXPECT_EQ(auto_.Detect(Input(Unit())).EditFileText, DirNotAccessibleText(Folder()));
  auto_.SwitchOff();
  auto_.SwitchOn();
  EXPECT_EQ(auto_.Detect(Input(Unit())).EditFileText, DirNotAccessibleText(Folder()));

  AutoMode restarted(root_);
  restarted.SwitchOn();
  EXPECT_EQ(restarted.Detect(Input(Unit())).EditFileText, (Folder() / kReleasedName).string());
}

TEST_F(AutoModeTree, SearchesAgainForEveryIdentification) {
  const fs::path older = Write("230101a_stenduo.hex");
  EXPECT_EQ(auto_.Detect(Input(Unit())).EditFileText, older.string());

  const fs::path newer = Write("230102a_stenduo.hex");
  // Already Done, so the newer file is not seen until the unit is identified again.
  EXPECT_FALSE(auto_.Detect(Input(Unit())).EditFileText);

  EXPECT_EQ(auto_.Detect(NotIdentified()).EditFileText, kAutoDetectingText);
  EXPECT_EQ(auto_.ChosenFile(), "");
  EXPECT_FALSE(auto_.Done());
  EXPECT_EQ(auto_.Detect(Input(Unit())).EditFileText, newer.string());
}

// A pending download defers the whole decision; the next call without it does the work.
TEST_F(AutoModeTree, WaitsForAPendingDownload) {
  const fs::path file = Write(kReleasedName);
  AutoDetectInput in = Input(Unit(kReleased, 255));
  in.DownloadPending = true;
  const AutoDetectOutcome deferred = auto_.Detect(in);
  EXPECT_FALSE(deferred.EditFileText);
  EXPECT_FALSE(deferred.RequestUpload);
  EXPECT_FALSE(auto_.Done());

  in.DownloadPending = false;
  const AutoDetectOutcome done = auto_.Detect(in);
  EXPECT_EQ(done.EditFileText, file.string());
  EXPECT_TRUE(done.RequestUpload);
}

// Customer 1 of key 4224 has no release line, so Detect shows nothing yet still counts as Done.
TEST_F(AutoModeTree, ACustomerWithoutReleaseLineShowsNothingNew) {
  AutoUnit brelan = Unit(kReleased, 255);
  brelan.HwKey = 4224;
  brelan.Stems = "BRELAN3";
  brelan.LookupCustomer = 1;
  const AutoDetectOutcome out = auto_.Detect(Input(brelan));
  EXPECT_FALSE(out.EditFileText);
  EXPECT_FALSE(out.RequestUpload);
  EXPECT_TRUE(auto_.Done());

  // Customer 2 has its own line.
  const fs::path line2 = root_ / fs::path(FindReleaseDir(4224, 2).Row->Folder).make_preferred();
  fs::create_directories(line2);
  std::ofstream(line2 / "230101a_brelan3.hex") << ":00000001FF\n";
  brelan.LookupCustomer = 2;
  auto_.Detect(NotIdentified());
  // The stem BRELAN3 matches the lower-case file name.
  EXPECT_EQ(auto_.Detect(Input(brelan)).EditFileText, (line2 / "230101a_brelan3.hex").string());
}

}  // namespace
}  // namespace zazedura
