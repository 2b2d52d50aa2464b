// The zazedura-unit tool as a user runs it: a child process serving a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "link/serial_port.h"
#include "tool_process.h"
#include "unit_fixture.h"

namespace zazedura::unit::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a scratch folder named after the process id, which keeps concurrent test
// processes apart; TearDown removes it with everything inside.
class UnitTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zazedura-unit-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(UnitTool, PrintsItsTerminalAndAnswersTheCheckByteThere) {
  const fs::path link = dir / "unit";
  // With --link the tool puts a symlink to its terminal at that path; the first line it prints is
  // the terminal's own path, and the link must resolve to it.
  ToolProcess tool({"--profile", "atmega328", "--link", link.string()});
  const std::string path = tool.ReadLine();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::read_symlink(link).string(), path);

  SerialPortPtr port = OpenPosixPort(link.string());
  ASSERT_NE(port, nullptr);
  port->ApplyLine(57600);
  port->SetTimeouts({2000, 0, 2000, 0, 0});
  uint8_t byte = 0;
  ASSERT_EQ(port->ReadByte(byte), 1);
  EXPECT_EQ(byte, kBeginByte);
  // No frame has been sent yet, so the check byte must be answered with a positive acknowledge at
  // index 0.
  port->Write(&kCheckByte, 1);
  ASSERT_EQ(port->ReadByte(byte), 1);
  EXPECT_EQ(byte, MakeAckByte(true, 0));

  // The tool takes commands on its standard input; rfind with position 0 checks that the reply
  // line starts with the profile header.
  tool.Send("dump\n");
  EXPECT_EQ(tool.ReadLine().rfind("profile atmega328:", 0), 0u);
  // The port is closed before the tool is told to finish.
  port.reset();
  EXPECT_EQ(tool.Finish(), 0);
  // symlink_status looks at the link itself, so a link left pointing at a vanished terminal would
  // still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link goes with the tool";
}

// A page written in one run reads back in the next.
TEST_F(UnitTool, KeepsFlashInItsStateFile) {
  const std::string state = (dir / "unit.state").string();
  Bytes page(128);
  std::mt19937 random(5);
  for (auto& b : page) b = static_cast<uint8_t>(random());
  // Only run 0 writes; run 1 only reads, so a match there can only come from the state file
  // written by the first tool process.
  for (int run = 0; run < 2; ++run) {
    ToolProcess tool({"--profile", "atmega328", "--state", state});
    CVRKchan chan;
    chan.Opener = PosixPortOpener();
    // The first line the tool prints is the terminal path, which is opened directly.
    ASSERT_EQ(chan.Open(tool.ReadLine(), 57600), 0);
    chan.SetTimeoutMode(1500);
    uint8_t begin = 0;
    // The begin byte is read away before any command is sent.
    ASSERT_EQ(chan.ReadByte(begin), 1);
    chan.SetTimeoutMode(800);
    chan.Head.FlashTop = 0x7F00;
    if (run == 0) {
      ASSERT_EQ(chan.WritePage(0x800, -1, page.data(), 128), 0) << chan.LastError;
    }
    ASSERT_EQ(chan.ReadPage(0x800, 128), 0) << chan.LastError;
    EXPECT_EQ(Bytes(chan.RxData, chan.RxData + 128), page) << "run " << run;
    chan.Close();
    // Each tool process exits before the next run starts, so the second one starts from what the
    // first left in the state file.
    EXPECT_EQ(tool.Finish(), 0);
  }
}

}  // namespace
}  // namespace zazedura::unit::testing
