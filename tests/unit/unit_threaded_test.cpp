// The unit on other threads: behind the channel's worker, and served on a pseudo-terminal
// that the channel opens through the real POSIX port.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "link/serial_port.h"
#include "tools/virtual_unit/pty_server.h"
#include "unit_fixture.h"

namespace zazedura::unit::testing {
namespace {

using namespace std::chrono_literals;

TEST(UnitOnWorker, ConnectsByItsBeginByteAndTheFarewellRestartsIt) {
  auto line = MemoryLine::Create();
  // Reads on the memory line time out at once, so the worker's connect attempts do not wait out
  // real time while the unit is still off.
  line->SetInstantTimeouts(true);
  CVRKchan chan;
  chan.Opener = line->Opener(0);
  ASSERT_EQ(chan.Open("mem", 57600), 0);
  // The unit starts switched off, so the worker's first connect attempts meet a silent line and
  // the begin byte can only come from the PowerCycle below.
  AttachedUnit unit(line, Profile("atmega128"), {}, {.PowerOn = false});
  std::promise<void> connected;
  bool told = false;
  // The hook runs on the worker thread and reports only the first successful TryConnect; `told`
  // keeps set_value from being called twice, which std::promise rejects with an exception.
  chan.ConnectAttempt = [&](CVRKchan& c) {
    c.TryConnect();
    if (c.Connected.load() != 0 && !told) {
      told = true;
      connected.set_value();
    }
  };
  // The worker is started before the unit is powered, so the test covers connecting while the host
  // is already searching.
  ASSERT_EQ(chan.Start(), 0);
  unit.PowerCycle();  // switched on while the host searches
  ASSERT_EQ(connected.get_future().wait_for(10s), std::future_status::ready);
  // Two begin bytes are expected below: one from the PowerCycle and one from the restart that
  // Stop's farewell causes.
  ASSERT_EQ(chan.Stop(), 0);
  EXPECT_EQ(unit.With([](VirtualUnit& u) { return u.Counters().BeginBytes; }), 2)
      << "the farewell RESET restarted the unit";
}

// Serves the unit on its pseudo-terminal from a background thread, so a channel on the test thread
// can talk to it through the real port; the pipe lets StopServing wake that thread.
class PtyUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pipe exists before the thread starts, because every Step watches its read end.
    ASSERT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    std::string error;
    ASSERT_TRUE(server.Open(error)) << error;
    // Each Step watches the wake pipe and is given a timeout of 1000, so the stop flag is read
    // again once a write to the pipe ends the waiting step.
    serving_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd wake{wake_[0], POLLIN, 0};
        server.Step({&wake, 1}, 1000);
      }
    });
  }
  // Serving stops before the pipe is closed, because the thread may still be polling the read end.
  void TearDown() override {
    StopServing();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  void StopServing() {
    // Calling this twice does no harm: a test may stop serving early to inspect the unit from its
    // own thread, and TearDown then finds the thread already joined.
    if (!serving_.joinable()) return;
    stop_.store(true);
    // The byte is never read; it only ends the current wait, and stop_ then ends the loop.
    ASSERT_EQ(::write(wake_[1], "x", 1), 1);
    serving_.join();
  }

  // Declared before the server, so it is constructed first and already exists when the server is
  // built on it.
  VirtualUnit unit{Profile("atmega128")};
  PtyServer server{unit};

 private:
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

TEST_F(PtyUnit, ChannelWritesAndReadsBackAPageThroughTheRealPort) {
  CVRKchan chan;
  chan.Opener = PosixPortOpener();
  ASSERT_EQ(chan.Open(server.SlavePath(), 57600), 0);
  // The longer wait covers the begin byte that opening the port produces; command exchanges
  // afterwards use 800.
  chan.SetTimeoutMode(1500);
  uint8_t byte = 0;
  ASSERT_EQ(chan.ReadByte(byte), 1) << "plugged in: the unit powers on";
  EXPECT_EQ(byte, kBeginByte);
  chan.SetTimeoutMode(800);
  EXPECT_EQ(chan.CheckLink(0), 0);
  // FlashTop is set directly because no connect step has read it from the unit here.
  chan.Head.FlashTop = 0x1FF00;
  ASSERT_EQ(chan.SetAddress(0x400, 0), 0) << chan.LastError;

  // A fixed seed gives the same page contents on every run.
  Bytes page(256);
  std::mt19937 random(3);
  for (auto& b : page) b = static_cast<uint8_t>(random());
  ASSERT_EQ(chan.WritePage(0x400, 0x400, page.data(), 256), 0) << chan.LastError;
  ASSERT_EQ(chan.ReadPage(0x400, 256), 0) << chan.LastError;
  EXPECT_EQ(Bytes(chan.RxData, chan.RxData + 256), page);

  chan.SetSpeed(1);  // the port is closed and reopened at 115200
  EXPECT_EQ(chan.SendCmd(NOP), kFrameOk) << chan.LastError;
  chan.Close();
  // Serving is stopped before the unit is read directly, so the background thread no longer
  // touches it at the same time.
  StopServing();
  EXPECT_EQ(unit.Baud(), 115200u);
  EXPECT_EQ(unit.Counters().BeginBytes, 1) << "a quick reopen is no new plug";
  auto stored = unit.Flash().subspan(0x400, 256);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), page.begin()));
}

// Served on the test thread: each open and configuration after an absence powers the
// unit on again, as plugging its cable in does.
TEST(PtyPlug, EveryNewPlugPowersTheUnitOn) {
  VirtualUnit unit(Profile("atmega8"));
  PtyServer server(unit, PtyOptions{"", 20, 0});
  std::string error;
  ASSERT_TRUE(server.Open(error)) << error;
  // Steps the server at most 200 times with a timeout of 20 each and no extra descriptors,
  // stopping as soon as `done` holds.
  const auto serveUntil = [&](auto done) {
    for (int i = 0; i < 200 && !done(); ++i) server.Step({}, 20);
  };
  // On each plug BeginBytes must reach the plug number, so the second open counts as a second
  // power-on.
  for (int plug = 1; plug <= 2; ++plug) {
    SerialPortPtr port = OpenPosixPort(server.SlavePath());
    ASSERT_NE(port, nullptr);
    port->ApplyLine(57600);
    port->SetTimeouts({1000, 0, 1000, 0, 0});
    serveUntil([&] { return unit.Counters().BeginBytes == plug; });
    uint8_t byte = 0;
    ASSERT_EQ(port->ReadByte(byte), 1) << plug;
    EXPECT_EQ(byte, kBeginByte);
    // Closing the port is the unplug; the server has to reach AwaitingHost before the next open
    // counts as a new plug.
    port.reset();
    serveUntil([&] { return server.AwaitingHost(); });
    // Asserted here because serveUntil can also end by reaching its step limit.
    ASSERT_TRUE(server.AwaitingHost());
  }
}

}  // namespace
}  // namespace zazedura::unit::testing
