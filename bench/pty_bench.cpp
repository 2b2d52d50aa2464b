// One page write through the real POSIX port: the channel on a pseudo-terminal's slave,
// a small unit on its master that checks every frame and acknowledges it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"

namespace zazedura {
namespace {

// Owns only the master side; the channel opens the slave itself through SlavePath.
class Pty {
 public:
  Pty() {
    // O_NOCTTY keeps the master from becoming the process's controlling terminal.
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    // Any failing step leaves SlavePath empty, which the benchmark checks; an opened master is
    // still closed by the destructor.
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0 ||
        ptsname_r(Master, name, sizeof name) != 0) {
      return;
    }
    SlavePath = name;
  }
  ~Pty() {
    if (Master >= 0) close(Master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int Master = -1;
  std::string SlavePath;  // empty when the pty could not be made
};

// Frames are command, length (0 = 256), payload, checksum low, checksum high.
class Unit {
 public:
  // Thread_ is declared after Master_ and Stop_, so both are initialised before Run starts on the
  // new thread.
  explicit Unit(int master) : Master_(master), Thread_([this] { Run(); }) {}
  // Run sees the flag within one 20 ms poll timeout, so join waits at most about that long.
  ~Unit() {
    Stop_.store(true);
    Thread_.join();
  }
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

 private:
  void Run() {
    std::vector<uint8_t> pending;
    uint8_t chunk[4096];
    int index = 0;
    while (!Stop_.load()) {
      pollfd p{Master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      // Readiness without POLLIN, such as a hang-up, ends the thread.
      if ((p.revents & POLLIN) == 0) return;  // the channel's side is gone
      const ssize_t got = read(Master_, chunk, sizeof chunk);
      if (got <= 0) continue;
      pending.insert(pending.end(), chunk, chunk + got);
      std::size_t pos = 0;
      // A frame needs n + 4 bytes: a 256-byte page has length byte 0 and takes 260 bytes, its
      // checksum covering the first 258.
      while (pending.size() - pos >= 2) {
        const std::size_t n = pending[pos + 1] == 0 ? 256 : pending[pos + 1];
        if (pending.size() - pos < n + 4) break;
        const uint16_t crc = Checksum(&pending[pos], n + 2);
        const bool intact =
            pending[pos + n + 2] == (crc & 0xFF) && pending[pos + n + 3] == crc >> 8;
        // Only an intact frame advances the index; a damaged one is answered with intact false at
        // the unchanged index.
        if (intact) index = NextIndex(index);
        const uint8_t answer = MakeAckByte(intact, index);
        if (write(Master_, &answer, 1) != 1) return;
        pos += n + 4;
      }
      // Answered frames are dropped; a partial frame stays for the next read.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
    }
  }

  int Master_;
  std::atomic<bool> Stop_{false};
  std::thread Thread_;
};

void BM_PtyPageWrite(benchmark::State& state) {
  Pty pty;
  CVRKchan ch;
  // The real POSIX port replaces the in-memory line used by the other benchmarks.
  ch.Opener = PosixPortOpener();
  if (pty.SlavePath.empty() || ch.Open(pty.SlavePath, 115200) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  ch.SetTimeoutMode(800);
  // Declared last, the unit is destroyed first, so its thread is joined before the channel and the
  // master are closed.
  Unit unit(pty.Master);
  uint8_t page[256];
  for (std::size_t i = 0; i < sizeof page; ++i) page[i] = static_cast<uint8_t>(i * 31 + 7);

  for (auto _ : state) {
    if (ch.SendCommand(SND_DATA | kErasePage | kWritePage, 256, page) != kFrameOk) {
      state.SkipWithError(ch.LastError);
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 256);
  // kIsRate divides the iteration count by elapsed time, giving round trips per second.
  state.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PtyPageWrite)->UseRealTime();

}  // namespace
}  // namespace zazedura
