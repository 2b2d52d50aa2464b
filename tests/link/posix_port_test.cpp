// The POSIX port over a real pseudo-terminal; the master side plays the unit.
#include <asm/termbits.h>  // termios2: the master reads and sets the slave's line with it
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/command_set.h"
#include "link/link_channel.h"
#include "link/serial_port.h"

namespace zazedura {
namespace {

using Ms = std::chrono::duration<double, std::milli>;

template <class F>
double WallMs(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return Ms(std::chrono::steady_clock::now() - start).count();
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

PortTimeouts WaitMs(uint32_t ms) {
  return PortTimeouts{ms, 0, ms, 0, 0};
}

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(Master, 0);
    ASSERT_EQ(grantpt(Master), 0);
    ASSERT_EQ(unlockpt(Master), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(Master, name, sizeof name), 0);
    SlavePath = name;
    Channel.Opener = PosixPortOpener();
  }
  void TearDown() override {
    Channel.Close();
    if (Master >= 0) close(Master);
  }

  void MasterWrite(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(Master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Up to n bytes; stops early when nothing comes for two seconds.
  std::vector<uint8_t> MasterRead(std::size_t n) {
    std::vector<uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
      pollfd p{Master, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      const ssize_t r = read(Master, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  SerialPortPtr OpenRaw() {
    auto port = OpenPosixPort(SlavePath);
    if (port) {
      EXPECT_TRUE(port->ApplyLine(57600));
    }
    return port;
  }

  // On Linux the master's termios calls reach the slave's settings.
  termios2 SlaveLine() {
    termios2 t{};
    EXPECT_EQ(ioctl(Master, TCGETS2, &t), 0);
    return t;
  }

  int Master = -1;
  std::string SlavePath;
  CVRKchan Channel;
};

std::vector<uint8_t> AllByteValues() {
  std::vector<uint8_t> v(256);
  for (int i = 0; i < 256; ++i) v[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  return v;
}

TEST_F(PtyTest, EmptyLineReadWaitsAsLongAsTheTimeoutModeSays) {
  ASSERT_EQ(Channel.Open(SlavePath, 57600), 0);
  struct Case {
    int mode;
    double atLeastMs;
    double atMostMs;
  };
  for (const Case c : {Case{0, 0, 50}, Case{1, 0.9, 500}, Case{100, 90, 2000}, Case{0, 0, 50}}) {
    SCOPED_TRACE(c.mode);
    Channel.SetTimeoutMode(c.mode);
    uint8_t byte = 0;
    int got = -1;
    const double ms = WallMs([&] { got = Channel.ReadByte(byte); });
    EXPECT_EQ(got, 0);
    EXPECT_GE(ms, c.atLeastMs);
    EXPECT_LE(ms, c.atMostMs);
  }
}

// Windows would block for ever on an all-zero record; a worker must never hang here.
TEST_F(PtyTest, FreshDeviceHasZeroTimeoutsAndReadsAtOnce) {
  auto port = OpenPosixPort(SlavePath);
  ASSERT_TRUE(port);
  EXPECT_EQ(port->GetTimeouts(), PortTimeouts{});
  uint8_t byte = 0;
  EXPECT_LE(WallMs([&] { EXPECT_EQ(port->ReadByte(byte), 0); }), 50);
}

// Raw mode: no echo, CR/LF translation, XON/XOFF, signal or line-editing characters.
TEST_F(PtyTest, EveryByteValueCrossesUnchangedBothWays) {
  ASSERT_EQ(Channel.Open(SlavePath, 57600), 0);
  Channel.SetTimeoutMode(100);
  const auto all = AllByteValues();

  MasterWrite(all);
  std::vector<uint8_t> read;
  uint8_t byte = 0;
  while (read.size() < all.size() && Channel.ReadByte(byte) == 1) read.push_back(byte);
  EXPECT_EQ(read, all);

  Channel.WriteFrame(all.data(), all.size());
  EXPECT_EQ(MasterRead(all.size()), all);  // an echo would arrive first and spoil this
}

TEST_F(PtyTest, DrainModeHandsOutOnlyWhatHasArrived) {
  ASSERT_EQ(Channel.Open(SlavePath, 57600), 0);
  MasterWrite({0x41, 0x42});
  Channel.SetTimeoutMode(100);
  uint8_t byte = 0;
  ASSERT_EQ(Channel.ReadByte(byte), 1);
  EXPECT_EQ(byte, 0x41);
  Channel.SetTimeoutMode(0);
  EXPECT_EQ(Channel.ReadByte(byte), 1);
  EXPECT_EQ(byte, 0x42);
  EXPECT_EQ(Channel.ReadByte(byte), 0);
}

TEST_F(PtyTest, PurgeDropsInputAlreadyTakenFromTheDriver) {
  auto port = OpenRaw();
  ASSERT_TRUE(port);
  port->SetTimeouts(WaitMs(1000));
  uint8_t byte = 0;
  MasterWrite({1, 2, 3});
  ASSERT_EQ(port->ReadByte(byte), 1);
  EXPECT_EQ(byte, 1);

  port->Purge();
  MasterWrite({4});
  ASSERT_EQ(port->ReadByte(byte), 1);
  EXPECT_EQ(byte, 4);
}

// A pty's buffer is far smaller than this, so the writer has to wait for room.
TEST_F(PtyTest, LongWriteIsDeliveredWhole) {
  auto port = OpenRaw();
  ASSERT_TRUE(port);
  std::vector<uint8_t> big(256 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 256);
  auto reader = std::async(std::launch::async, [&] { return MasterRead(big.size()); });
  port->Write(big.data(), big.size());
  EXPECT_TRUE(reader.get() == big);
}

TEST_F(PtyTest, SecondOpenerIsRefusedUntilTheFirstCloses) {
  auto first = OpenPosixPort(SlavePath);
  ASSERT_TRUE(first);
  EXPECT_EQ(OpenPosixPort(SlavePath), nullptr);

  CVRKchan other;
  other.Opener = PosixPortOpener();
  EXPECT_EQ(other.Open(SlavePath, 57600), 1);
  EXPECT_EQ(other.SummaryText.Get(), "COM Open - port " + SlavePath + " cann't be opened");

  first.reset();
  EXPECT_EQ(other.Open(SlavePath, 57600), 0);
}

// The exclusive flag outlives the slave's descriptor on a pty; left set, it would refuse
// a non-root reopen (SetSpeed reopens the port).
TEST_F(PtyTest, ClosingGivesUpExclusiveUse) {
  auto port = OpenPosixPort(SlavePath);
  ASSERT_TRUE(port);
  {
    const int fd = open(SlavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {  // root passes TIOCEXCL, so ask for the flag instead
      int exclusive = 0;
      EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
      EXPECT_NE(exclusive, 0);
      close(fd);
    } else {
      EXPECT_EQ(errno, EBUSY);
    }
  }
  port.reset();
  const int fd = open(SlavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  int exclusive = 1;
  EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  close(fd);
}

TEST(PosixPort, OnlyAnExistingTerminalDeviceOpens) {
  for (const std::string path : {"/dev/zazedura-no-such-port", "/dev/null", "/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OpenPosixPort(path), nullptr);
    CVRKchan channel;
    channel.Opener = PosixPortOpener();
    EXPECT_EQ(channel.Open(path, 57600), 1);
    EXPECT_EQ(channel.SummaryText.Get(), "COM Open - port " + path + " cann't be opened");
  }
}

TEST_F(PtyTest, EverySpeedOfTheTableIsApplied) {
  auto port = OpenPosixPort(SlavePath);
  ASSERT_TRUE(port);
  for (const uint8_t code : {0, 1, 2, 3, 4, 34, 69}) {
    const uint32_t baud = SpeedToBaud(code);
    SCOPED_TRACE(baud);
    EXPECT_TRUE(port->ApplyLine(baud));
    const termios2 t = SlaveLine();
    EXPECT_EQ(t.c_ospeed, baud);
    EXPECT_EQ(t.c_ispeed, baud);
    EXPECT_EQ(port->GetLine().Baud, baud);
  }
}

// The new line is built on top of the old one: whatever was there must not survive.
TEST_F(PtyTest, LineBecomesRaw8N1WithoutFlowControl) {
  termios2 hostile = SlaveLine();
  hostile.c_cflag |= CSTOPB | CRTSCTS | PARENB | PARODD;
  hostile.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
  hostile.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP;
  hostile.c_oflag |= OPOST | ONLCR;
  hostile.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
  ASSERT_EQ(ioctl(Master, TCSETS2, &hostile), 0);

  ASSERT_EQ(Channel.Open(SlavePath, 115200), 0);
  const termios2 t = SlaveLine();
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS | PARENB), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_ospeed, 115200u);
}

TEST_F(PtyTest, StopPutsBackTheLineAndTimeoutsFromBeforeStart) {
  ASSERT_EQ(Channel.Open(SlavePath, 250000), 0);
  Channel.SetTimeoutMode(220);
  const PortTimeouts timeoutsBefore = Channel.PortHandle->GetTimeouts();
  const LineSettings lineBefore = Channel.PortHandle->GetLine();
  ASSERT_EQ(timeoutsBefore, WaitMs(220));

  // The worker switches speed once, reopening the port, then keeps listening.
  std::promise<void> switched;
  std::atomic<bool> done{false};
  Channel.ConnectAttempt = [&](CVRKchan& ch) {
    if (!done.exchange(true)) {
      ch.SetSpeed(129);
      switched.set_value();
    }
    uint8_t byte = 0;
    ch.ReadByte(byte);
  };
  ASSERT_EQ(Channel.Start(), 0);
  ASSERT_EQ(switched.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(SlaveLine().c_ospeed, 115200u);
  ASSERT_EQ(Channel.Stop(), 0);

  EXPECT_EQ(SlaveLine().c_ospeed, 250000u);
  EXPECT_EQ(Channel.PortHandle->GetLine(), lineBefore);
  EXPECT_EQ(Channel.PortHandle->GetTimeouts(), timeoutsBefore);
  const auto farewell = MasterRead(5);  // RESET went out on the reopened port
  ASSERT_EQ(farewell.size(), 5u);
  EXPECT_EQ(farewell[0], RESET);
}

// Opening makes the line raw; whoever used the port before (a terminal, another
// program) gets it back as it was, after a speed change too, on Close or destruction.
TEST_F(PtyTest, ClosingPutsBackTheLineFromBeforeOpen) {
  termios2 cooked = SlaveLine();
  cooked.c_cflag = (cooked.c_cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE)) | BOTHER |
                   (BOTHER << IBSHIFT) | CS7 | PARENB;
  cooked.c_ispeed = cooked.c_ospeed = 9600;
  cooked.c_lflag |= ECHO | ICANON | ISIG;
  cooked.c_iflag |= ICRNL | IXON;
  ASSERT_EQ(ioctl(Master, TCSETS2, &cooked), 0);
  const termios2 before = SlaveLine();

  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    auto channel = std::make_unique<CVRKchan>();
    channel->Opener = PosixPortOpener();
    ASSERT_EQ(channel->Open(SlavePath, 57600), 0);
    channel->ConnectAttempt = [](CVRKchan& ch) {
      if (ch.PortBaud != 115200) ch.SetSpeed(129);
    };
    ASSERT_EQ(channel->Start(), 0);
    ASSERT_EQ(channel->Stop(), 0);
    EXPECT_EQ(SlaveLine().c_ospeed, 57600u) << "Stop puts back the line found at Start";
    if (!destroy) {
      EXPECT_EQ(channel->Close(), 0);
    }
    channel.reset();
    const termios2 after = SlaveLine();
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_ospeed, 9600u);
    EXPECT_EQ(after.c_ispeed, 9600u);
  }
}

// Hung up, poll answers at once for ever: the read must neither block nor spin.
TEST_F(PtyTest, HungUpLineWaitsOutTheTimeoutWithoutSpinning) {
  auto port = OpenRaw();
  ASSERT_TRUE(port);
  port->SetTimeouts(WaitMs(100));
  close(Master);
  Master = -1;

  uint8_t byte = 0;
  const double cpuBefore = ThreadCpuMs();
  const double ms = WallMs([&] { EXPECT_EQ(port->ReadByte(byte), 0); });
  EXPECT_GE(ms, 90);
  EXPECT_LE(ms, 2000);
  EXPECT_LT(ThreadCpuMs() - cpuBefore, 50);

  const auto all = AllByteValues();
  port->Write(all.data(), all.size());  // returns instead of waiting for room that never comes
  port->SetTimeouts(PortTimeouts{kMaxDword, 0, 0, 0, 0});
  EXPECT_LE(WallMs([&] { EXPECT_EQ(port->ReadByte(byte), 0); }), 50);
}

}  // namespace
}  // namespace zazedura
