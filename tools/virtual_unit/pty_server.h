// Serves a virtual unit on a pseudo-terminal, so that the uploader's real serial port
// layer can open it by path like a serial device.
//
// Plugging: the slave is first given a marker line setting nobody uses; when the host has
// opened the slave and applied its own settings, the unit is "plugged in" and powers on
// (begin byte). A host that closes and reopens quickly (a speed change) stays plugged; one
// away for longer counts as unplugged and the next configuration plugs it in again.
// While unplugged nothing is written, since a pty keeps bytes for a later reader.
//
// Speed: the host's speed is read from the shared line settings on every read and write;
// bytes at a speed other than the unit's are garbage and are not delivered.
//
// Latency: a USB serial adapter between host and unit holds bytes before passing them on
// (its driver's latency timer, 1-16 ms). With LatencyMs set, bytes in both directions are
// delivered that much later, in their order; a host gone meanwhile loses them.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "tools/virtual_unit/virtual_unit.h"

namespace zazedura::unit {

struct PtyOptions {
  std::string LinkPath;  // a symbolic link to the slave; empty: none
  int QuietMs = 20;      // a half frame older than this is dropped
  int ReplugMs = 300;    // a host away this long comes back as a new plug
  int LatencyMs = 0;     // an adapter's delay, both ways
};

class PtyServer {
 public:
  explicit PtyServer(VirtualUnit& unit, PtyOptions options = {});
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  bool Open(std::string& error);
  const std::string& SlavePath() const { return slavePath_; }
  bool Plugged() const { return state_ == State::Plugged; }
  bool AwaitingHost() const { return state_ == State::Waiting; }

  // Waits at most maxWaitMs for the line or for one of `extra` (their revents are set for
  // the caller), then serves the line.
  void Step(std::span<pollfd> extra, int maxWaitMs);

 private:
  enum class State { Waiting, Plugged, Away };
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point Due;
    std::vector<uint8_t> Bytes;
    uint32_t Baud = 0;
  };

  bool HungUp() const;
  void UpdatePlug(bool hungUp);
  bool SetMarker();
  bool HostConfigured() const;
  uint32_t HostBaud() const;
  int WaitMs(int maxWaitMs) const;
  void ReadHost();
  void ToUnit(const uint8_t* bytes, std::size_t count, uint32_t baud);
  void ToHost(const uint8_t* bytes, std::size_t count, uint32_t baud);
  void ToHostAtItsSpeed(const uint8_t* bytes, std::size_t count, uint32_t baud);
  void WriteHost(const uint8_t* bytes, std::size_t count);
  void DeliverDue();
  int LatencyWaitMs() const;
  bool MakeLink(std::string& error);

  VirtualUnit& unit_;
  PtyOptions options_;
  int master_ = -1;
  std::string slavePath_;
  bool linked_ = false;
  State state_ = State::Waiting;
  Clock::time_point awaySince_{};
  Clock::time_point lastByte_{};
  std::array<unsigned char, 128> marker_{};
  std::size_t markerSize_ = 0;
  std::deque<Held> toUnit_;  // held by the adapter's latency
  std::deque<Held> toHost_;
};

}  // namespace zazedura::unit
