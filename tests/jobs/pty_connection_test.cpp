// The connection search through the real POSIX port on a pseudo-terminal: a unit served
// by PtyServer on its own thread, and a line the test serves itself from inside the
// channel's writes, where it sees every byte with the speed it went out at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "job_waits.h"
#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"
#include "link/posix_termios2.h"
#include "link/serial_port.h"
#include "tools/virtual_unit/pty_server.h"
#include "tools/virtual_unit/virtual_unit.h"

namespace zazedura {
namespace {

using unit::PtyServer;
using unit::UnitProfile;
using unit::VirtualUnit;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using WireByte = std::pair<int, uint32_t>;  // a byte from the host and the line speed
using namespace std::chrono_literals;

// A pseudo-terminal served by the test thread from inside the channel's writes. Each write
// is taken off the master side with the speed of the line, handed to `FromHost`, and any
// answer is readable on the slave before the write returns: the search's 1 ms reads then
// never race a serving thread.
class InlinePty {
 public:
  InlinePty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      return;
    }
    path_ = name;
    // Never read: it only tells how much input waits for the channel.
    watch_ = ::open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  ~InlinePty() {
    if (watch_ >= 0) ::close(watch_);
    if (master_ >= 0) ::close(master_);
  }
  InlinePty(const InlinePty&) = delete;
  InlinePty& operator=(const InlinePty&) = delete;

  bool Ok() const { return watch_ >= 0; }
  const std::string& Path() const { return path_; }

  uint32_t Baud() const {
    uint32_t baud = 0;
    return posix::GetBaud(master_, baud) ? baud : 0;
  }

  PortOpener Opener();

  // Sends to the host and returns once the bytes wait in its input.
  void ToHost(const Bytes& bytes) {
    const int before = Waiting();
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const auto deadline = Clock::now() + 2s;
    while (Waiting() < before + static_cast<int>(bytes.size())) {
      ASSERT_LT(Clock::now(), deadline) << "the pty did not pass the bytes on";
      pollfd p{watch_, POLLIN, 0};
      ::poll(&p, 1, 1);  // once input waits, poll no longer blocks: the count is what counts
    }
  }

  // Lets the unit answer on this line at its own speed only, as a real line would.
  void Attach(VirtualUnit& unit) {
    unit.SetOutput([this, &unit](const uint8_t* b, std::size_t n, uint32_t baud) {
      if (baud == Baud()) ToHost(Bytes(b, b + n));
    });
    FromHost = [&unit](const Bytes& b, uint32_t baud) { unit.Receive(b.data(), b.size(), baud); };
  }

  std::vector<WireByte> Wire;  // everything the host sent
  std::function<void(const Bytes&, uint32_t baud)> FromHost;

 private:
  friend class TappedPort;

  int Waiting() const {
    int n = 0;
    return ::ioctl(watch_, FIONREAD, &n) == 0 ? n : 0;
  }

  void TakeFromHost(std::size_t count) {
    Bytes got;
    while (got.size() < count) {
      pollfd p{master_, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 2000), 1) << "a write of the host never reached the line";
      uint8_t buffer[512];
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
      ASSERT_GT(n, 0);
      got.insert(got.end(), buffer, buffer + n);
    }
    const uint32_t baud = Baud();
    for (uint8_t b : got) Wire.emplace_back(b, baud);
    if (FromHost) FromHost(got, baud);
  }

  int master_ = -1;
  int watch_ = -1;
  std::string path_;
};

// The real POSIX port; each write is served before the channel goes on to read.
class TappedPort : public SerialDevice {
 public:
  TappedPort(SerialPortPtr port, InlinePty& pty) : port_(std::move(port)), pty_(pty) {}
  bool ApplyLine(uint32_t baud) override { return port_->ApplyLine(baud); }
  LineSettings GetLine() override { return port_->GetLine(); }
  bool SetLine(const LineSettings& s) override { return port_->SetLine(s); }
  PortTimeouts GetTimeouts() override { return port_->GetTimeouts(); }
  bool SetTimeouts(const PortTimeouts& t) override { return port_->SetTimeouts(t); }
  void Purge() override { port_->Purge(); }
  int ReadByte(uint8_t& byte) override { return port_->ReadByte(byte); }
  void Write(const uint8_t* bytes, std::size_t count) override {
    port_->Write(bytes, count);
    pty_.TakeFromHost(count);
  }

 private:
  SerialPortPtr port_;
  InlinePty& pty_;
};

PortOpener InlinePty::Opener() {
  return [this](const std::string& path) -> SerialPortPtr {
    SerialPortPtr port = OpenPosixPort(path);
    if (!port) return nullptr;
    return std::make_unique<TappedPort>(std::move(port), *this);
  };
}

// The port is opened exclusively: one channel on the line at a time.
class InlineLine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.Ok()); }

  void Open(CVRKchan& chan) {
    chan.Opener = pty.Opener();
    ASSERT_EQ(chan.Open(pty.Path(), 57600), 0);
    pty.Wire.clear();
  }

  InlinePty pty;
};

TEST_F(InlineLine, WithoutUnitTheFirstPollAndEachDueProbeTryBothSpeeds) {
  CVRKchan chan;
  Open(chan);
  const std::vector<WireByte> probe = {
      {kCheckByte, 57600}, {kCheckByte, 57600}, {kCheckByte, 115200}, {kCheckByte, 115200}};
  chan.TryConnect();
  EXPECT_EQ(pty.Wire, probe) << "the first shot comes right after the port opens";
  pty.Wire.clear();
  chan.TryConnect();
  EXPECT_TRUE(pty.Wire.empty()) << "until the probe is due, a poll only reads";
  EXPECT_EQ(chan.IdlePolls, 2);

  chan.NextProbe = Clock::now();
  chan.TryConnect();
  EXPECT_EQ(pty.Wire, probe);
  EXPECT_EQ(chan.Connected.load(), 0);
  EXPECT_EQ(pty.Baud(), 57600u);
  EXPECT_EQ(chan.PortHandle->GetLine().Baud, 57600u);
}

TEST_F(InlineLine, SilentUnitAt115200IsFoundOnTheFirstPoll) {
  VirtualUnit unit(ProfileNamed("atmega128"));
  pty.Attach(unit);
  // An earlier session left the unit's bootloader running at 115200, and then the host
  // went away without the farewell that would have restarted it.
  {
    CVRKchan earlier;
    Open(earlier);
    unit.PowerOn();
    earlier.SetTimeoutMode(800);
    uint8_t begin = 0;
    ASSERT_EQ(earlier.ReadByte(begin), 1);
    ASSERT_EQ(begin, kBeginByte);
    ASSERT_EQ(earlier.SendCmd(NOP), kFrameOk) << earlier.LastError;
    earlier.SetSpeed(1);
    ASSERT_EQ(earlier.SendCmd(NOP), kFrameOk) << earlier.LastError;
    ASSERT_EQ(unit.Baud(), 115200u);
    earlier.Close();
  }
  CVRKchan chan;
  Open(chan);
  const int index = unit.Index();

  chan.TryConnect();
  EXPECT_EQ(chan.Connected.load(), 1);
  EXPECT_EQ(pty.Baud(), 115200u);
  EXPECT_EQ(chan.PortHandle->GetLine().Baud, 115200u);
  EXPECT_EQ(chan.LastIndex, NextIndex(index)) << "in step with the unit's NOP answer";
  EXPECT_EQ(chan.TimeoutMode, 800);
  const std::vector<WireByte> probe = {
      {kCheckByte, 57600}, {kCheckByte, 57600}, {kCheckByte, 115200}};
  ASSERT_GE(pty.Wire.size(), probe.size());
  EXPECT_TRUE(std::equal(probe.begin(), probe.end(), pty.Wire.begin()));
  EXPECT_EQ(unit.Counters().BeginBytes, 1) << "found without a restart";
}

struct BurstCase {
  const char* name;
  Bytes burst;
  int nopIndex;  // the index of the acknowledge a NOP gets
  int connected;
  int lastIndex;
  Bytes sent;
};

TEST_F(InlineLine, BurstAndNopAnswerDecideTheBeginPath) {
  const Bytes nopFrame = {0x00, 0x01, 0x00, 0xB3, 0x1B};
  Bytes checkThenNop = {kCheckByte};
  checkThenNop.insert(checkThenNop.end(), nopFrame.begin(), nopFrame.end());
  const BurstCase cases[] = {
      {"begin, NOP answered with index 1", {0x00, kBeginByte}, 1, 1, 1, checkThenNop},
      {"burst ending in 0xEE", {0x00, kBeginByte, 0x13, 0xEE}, 1, 0, 0, {}},
      {"NOP answered with index 5", {kBeginByte}, 5, 0, 5, checkThenNop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CVRKchan chan;
    Open(chan);
    // The check byte goes unanswered: its answer would be drained anyway.
    pty.FromHost = [&](const Bytes& b, uint32_t) {
      if (b.size() > 1) pty.ToHost({MakeAckByte(true, c.nopIndex)});
    };
    pty.ToHost(c.burst);
    chan.TryConnect();
    EXPECT_EQ(chan.Connected.load(), c.connected);
    EXPECT_EQ(chan.LastIndex, c.lastIndex);
    EXPECT_EQ(chan.IdlePolls, 0) << "the burst was heard";
    Bytes sent;
    for (const auto& [byte, baud] : pty.Wire) sent.push_back(static_cast<uint8_t>(byte));
    EXPECT_EQ(sent, c.sent);
  }
}

// Runs `step` on a thread of its own until destroyed; `wake` ends a waiting Step.
class Serving {
 public:
  explicit Serving(std::function<void(pollfd& wake)> step) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this, step = std::move(step)] {
      while (!stop_.load()) {
        pollfd wake{wake_[0], POLLIN, 0};
        step(wake);
      }
    });
  }
  ~Serving() {
    Stop();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  bool Running() const { return thread_.joinable(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
    thread_.join();
  }

 private:
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A paced unit answers the probe only after the wire time of the exchange: at 57600 a NOP
// and its acknowledge take longer than a 1 ms read. An earlier session (Ctrl-C) left the
// bootloader running without the farewell; the first poll of a new one must find it.
TEST(PtyConnection, PacedUnitWaitingInItsBootloaderIsFoundByTheFirstPoll) {
  for (const uint8_t speed : {uint8_t{0}, uint8_t{1}}) {
    const uint32_t baud = SpeedToBaud(speed);
    SCOPED_TRACE(baud);
    unit::UnitOptions options;
    options.PaceWire = true;
    VirtualUnit unit(ProfileNamed("atmega128"), options);
    PtyServer server(unit);
    std::string error;
    ASSERT_TRUE(server.Open(error)) << error;
    Serving serving([&](pollfd& wake) { server.Step({&wake, 1}, 1000); });
    {
      CVRKchan earlier;
      earlier.Opener = PosixPortOpener();
      ASSERT_EQ(earlier.Open(server.SlavePath(), 57600), 0);
      earlier.SetTimeoutMode(800);
      uint8_t begin = 0;
      ASSERT_EQ(earlier.ReadByte(begin), 1);
      ASSERT_EQ(begin, kBeginByte);
      ASSERT_EQ(earlier.SendCmd(NOP), kFrameOk) << earlier.LastError;
      if (speed != 0) earlier.SetSpeed(speed);
      ASSERT_EQ(earlier.SendCmd(NOP), kFrameOk) << earlier.LastError;
      ASSERT_EQ(earlier.Close(), 0);
    }
    CVRKchan chan;
    chan.Opener = PosixPortOpener();
    ASSERT_EQ(chan.Open(server.SlavePath(), 57600), 0);
    chan.TryConnect();
    EXPECT_EQ(chan.Connected.load(), 1);
    EXPECT_EQ(chan.PortHandle->GetLine().Baud, baud);
    serving.Stop();
    EXPECT_EQ(unit.Counters().BeginBytes, 1) << "found without a restart";
  }
}

// The unit served by PtyServer on its own thread, found by the channel's worker as soon as
// the port is configured and the unit announces itself.
TEST(PtyConnection, AnnouncingUnitConnectsThroughTheWorker) {
  VirtualUnit unit(ProfileNamed("atmega328"));
  PtyServer server(unit);
  std::string error;
  ASSERT_TRUE(server.Open(error)) << error;

  // Taken on the serving thread for the first plug-in: the unit powers on at the start of
  // a Step, and its answer to the connection's NOP (its first frame) goes out within one.
  std::atomic<int64_t> beginAt{0}, nopAnsweredAt{0};
  Serving serving([&](pollfd& wake) {
    const auto before = Clock::now().time_since_epoch().count();
    const int begins = unit.Counters().BeginBytes;
    const int frames = unit.Counters().Frames;
    server.Step({&wake, 1}, 1000);
    if (begins == 0 && unit.Counters().BeginBytes == 1) beginAt = before;
    if (frames == 0 && unit.Counters().Frames == 1) {
      nopAnsweredAt = Clock::now().time_since_epoch().count();
    }
  });
  ASSERT_TRUE(serving.Running());

  struct Seen {
    int lastIndex;
    int timeoutMode;
    uint32_t baud;
    Clock::time_point at;
  };
  std::shared_ptr<std::promise<Seen>> found;  // set while the worker is stopped
  CVRKchan chan;
  chan.Opener = PosixPortOpener();
  chan.ConnectAttempt = [&found](CVRKchan& c) {
    c.TryConnect();
    if (c.Connected.load() != 0 && found) {
      found->set_value({c.LastIndex, c.TimeoutMode, c.PortHandle->GetLine().Baud, Clock::now()});
      found.reset();
    }
  };
  ASSERT_EQ(chan.Open(server.SlavePath(), 57600), 0);

  // The begin path needs the check byte answered within the channel's 1 ms pause. A
  // starved serving thread misses it and the unit is found by the next probe instead, so
  // the begin path is asked of one of three plug-ins; Stop's farewell restarts the unit,
  // and the next Start hears its begin byte.
  std::vector<Seen> connections;
  while (connections.size() < 3 && (connections.empty() || connections.back().lastIndex != 1)) {
    found = std::make_shared<std::promise<Seen>>();
    auto future = found->get_future();
    ASSERT_EQ(chan.Start(), 0);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    connections.push_back(future.get());
    EXPECT_EQ(chan.Connected.load(), 1);
    ASSERT_EQ(chan.Stop(), 0);
  }
  const Seen& seen = connections.back();
  ASSERT_EQ(seen.lastIndex, 1) << "connected by the begin path, not by a probe";
  EXPECT_EQ(seen.timeoutMode, 800);
  EXPECT_EQ(seen.baud, 57600u);
  serving.Stop();
  EXPECT_EQ(unit.Counters().BeginBytes, static_cast<int>(connections.size()) + 1)
      << "each farewell restarted the unit";

  if (connections.size() == 1) {
    const auto sinceBegin = [&](int64_t ticks) {
      return std::chrono::duration<double, std::milli>(Clock::duration(ticks - beginAt.load()))
          .count();
    };
    std::printf(
        "begin byte to Connected over the pty: %.2f ms to the NOP's answer, %.2f ms to "
        "the end of the attempt (with its 5 ms settle)\n",
        sinceBegin(nopAnsweredAt.load()), sinceBegin(seen.at.time_since_epoch().count()));
  } else {
    std::printf("the begin path connected on plug-in %zu\n", connections.size());
  }
}

}  // namespace
}  // namespace zazedura
