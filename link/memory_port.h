// An in-memory serial line with two sides, for tests and the in-process virtual unit.
// Side 0 is conventionally the PC, side 1 the unit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "link/serial_port.h"

namespace zazedura {

class MemoryLine : public std::enable_shared_from_this<MemoryLine> {
 public:
  using WriteHook = std::function<void(const uint8_t* bytes, std::size_t count)>;

  static std::shared_ptr<MemoryLine> Create();

  // Opens a port on a side; null while that side is already open (ports are exclusive).
  SerialPortPtr Open(int side);
  PortOpener Opener(int side);

  // Bytes arriving at a side (as if sent by the other side).
  void Feed(int side, const std::vector<uint8_t>& bytes);
  void Feed(int side, const uint8_t* bytes, std::size_t count);

  // Called synchronously with everything a side writes, before the write returns.
  // Used to attach a responder (a scripted or virtual unit) to the other end.
  void SetWriteHook(int side, WriteHook hook);

  // With instant timeouts an empty inbox ends a read at once: right for a responder
  // that answers synchronously, since nothing can arrive later.
  void SetInstantTimeouts(bool instant);

  // Everything a side has written since the last call.
  std::vector<uint8_t> TakeWritten(int side);
  std::size_t Pending(int side);

  // What the last open port of a side has applied, for tests.
  uint32_t Baud(int side);
  int TimeoutCalls(int side);
  int PurgeCalls(int side);
  int OpenCount(int side);
  bool IsOpen(int side);
  PortTimeouts Timeouts(int side);

 private:
  friend class MemoryPort;
  struct Side {
    std::deque<uint8_t> Inbox;
    std::vector<uint8_t> Written;
    WriteHook Hook;
    LineSettings Line;
    PortTimeouts Timeouts{};
    int TimeoutCalls = 0;
    int PurgeCalls = 0;
    int OpenCount = 0;
    bool Open = false;
  };
  MemoryLine() = default;

  std::mutex Lock;
  std::condition_variable Arrived;
  Side Sides[2];
  bool InstantTimeouts = false;
};

}  // namespace zazedura
