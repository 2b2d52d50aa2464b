// The command line's Windows system layer: output files that appear only when complete,
// and why a port cannot be opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/cli/system.h"

namespace zazedura::cli {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder named after the test, emptied before the test and
// removed after it.
class PendingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zazedura-pending-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // remove_all first clears anything left from an earlier run that did not tear down.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static void Write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Counts the folder's entries; a temporary left beside the target raises the count above 1.
  std::size_t Entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
  }

  fs::path dir;
};

TEST_F(PendingFileTest, CommitReplacesTheFileAndLeavesNothingElse) {
  const fs::path target = dir / "flash.hex";
  Write(target, "old");
  {
    PendingFile pending(target);
    ASSERT_EQ(pending.Error(), "");
    // The job writes through a handle of its own while ours is open.
    Write(pending.Temporary(), "new\r\nbytes\n");
    // Until Commit the target still holds the old bytes; Commit returns empty text on success.
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(pending.Commit(), "");
  }
  EXPECT_EQ(Read(target), "new\r\nbytes\n");
  // Only the target remains, so no temporary is left beside it.
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(PendingFileTest, WithoutCommitTheTargetStaysAndTheTemporaryGoes) {
  const fs::path target = dir / "flash.hex";
  Write(target, "old");
  {
    // Leaving scope without Commit discards the temporary and keeps the old target.
    PendingFile pending(target);
    ASSERT_EQ(pending.Error(), "");
    Write(pending.Temporary(), "half");
  }
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(PendingFileTest, AFolderIsRefused) {
  // A folder as target gives a construction error, Commit then fails as well, and nothing is
  // created inside the folder.
  PendingFile pending(dir);
  EXPECT_NE(pending.Error().find("it is a directory"), std::string::npos) << pending.Error();
  EXPECT_NE(pending.Commit(), "");
  EXPECT_EQ(Entries(), 0u);
}

TEST(PortFailure, SaysWhyAPortCannotBeOpened) {
  // COM250 is a well-formed name that is not present; POSIX paths and names outside COM1..COM256
  // are rejected as names.
  EXPECT_EQ(PortFailureReason("COM250"),
            "no such device (zazedura-cli ports lists the serial ports)");
  EXPECT_EQ(PortFailureReason("/dev/ttyUSB0"), "not a serial port name (COM1 to COM256)");
  EXPECT_EQ(PortFailureReason("COM0"), "not a serial port name (COM1 to COM256)");
}

}  // namespace
}  // namespace zazedura::cli
