/*
 * Provides an in-memory two-sided serial line, with MemoryPort as the device on one side. A write
 * is recorded in that side's Written log, then either handed to the side's write hook or appended
 * to the other side's inbox. A read takes from its own inbox, waiting on Arrived up to
 * ReadConstant ms unless timeouts are immediate or instant. All side state sits behind the line's
 * single Lock, and the counters exist for tests to query.
 */
#include "link/memory_port.h"

#include <chrono>
#include <cstring>

namespace zazedura {

class MemoryPort : public SerialDevice {
 public:
  MemoryPort(std::shared_ptr<MemoryLine> line, int side) : Line_(std::move(line)), Side_(side) {}
  // Clearing Open is what lets MemoryLine::Open hand out a new port for this side.
  ~MemoryPort() override {
    std::lock_guard lock(Line_->Lock);
    Line_->Sides[Side_].Open = false;
  }

  bool ApplyLine(uint32_t baud) override {
    std::lock_guard lock(Line_->Lock);
    Line_->Sides[Side_].Line.Baud = baud;
    return true;
  }
  LineSettings GetLine() override {
    std::lock_guard lock(Line_->Lock);
    return Line_->Sides[Side_].Line;
  }
  bool SetLine(const LineSettings& settings) override {
    std::lock_guard lock(Line_->Lock);
    Line_->Sides[Side_].Line = settings;
    return true;
  }
  PortTimeouts GetTimeouts() override {
    std::lock_guard lock(Line_->Lock);
    return Line_->Sides[Side_].Timeouts;
  }
  bool SetTimeouts(const PortTimeouts& timeouts) override {
    std::lock_guard lock(Line_->Lock);
    Line_->Sides[Side_].Timeouts = timeouts;
    ++Line_->Sides[Side_].TimeoutCalls;
    return true;
  }
  void Purge() override {
    std::lock_guard lock(Line_->Lock);
    Line_->Sides[Side_].Inbox.clear();
    ++Line_->Sides[Side_].PurgeCalls;
  }
  int ReadByte(uint8_t& byte) override;
  void Write(const uint8_t* bytes, std::size_t count) override;

 private:
  std::shared_ptr<MemoryLine> Line_;
  int Side_;
};

int MemoryPort::ReadByte(uint8_t& byte) {
  std::unique_lock lock(Line_->Lock);
  auto& side = Line_->Sides[Side_];
  const PortTimeouts t = side.Timeouts;
  // Interval kMaxDword with constant 0 means return at once; otherwise, with ReadConstant 50, an
  // empty inbox waits up to 50 ms.
  const bool immediate = t.ReadInterval == kMaxDword && t.ReadConstant == 0;
  if (side.Inbox.empty() && !immediate && !Line_->InstantTimeouts) {
    // The predicate guards against spurious wakeups; Write and Feed notify Arrived.
    Line_->Arrived.wait_for(lock, std::chrono::milliseconds(t.ReadConstant),
                            [&] { return !side.Inbox.empty(); });
  }
  if (side.Inbox.empty()) return 0;
  byte = side.Inbox.front();
  side.Inbox.pop_front();
  return 1;
}

void MemoryPort::Write(const uint8_t* bytes, std::size_t count) {
  MemoryLine::WriteHook hook;
  {
    std::lock_guard lock(Line_->Lock);
    auto& me = Line_->Sides[Side_];
    me.Written.insert(me.Written.end(), bytes, bytes + count);
    // The hook is copied under the lock but called after it is released, so a responder that
    // writes back or feeds through this same mutex does not deadlock.
    hook = me.Hook;
    // With a hook set, the bytes never reach the peer's inbox; the responder must feed any answer
    // itself.
    if (!hook) {
      auto& peer = Line_->Sides[1 - Side_];
      peer.Inbox.insert(peer.Inbox.end(), bytes, bytes + count);
    }
  }
  if (hook) {
    hook(bytes, count);
  } else {
    // Readers are woken only when bytes actually went into the peer's inbox.
    Line_->Arrived.notify_all();
  }
}

std::shared_ptr<MemoryLine> MemoryLine::Create() {
  // The constructor is private, so std::make_shared cannot be used here.
  return std::shared_ptr<MemoryLine>(new MemoryLine());
}

SerialPortPtr MemoryLine::Open(int side) {
  std::lock_guard lock(Lock);
  if (Sides[side].Open) return nullptr;
  Sides[side].Open = true;
  ++Sides[side].OpenCount;
  // Each new port starts from default timeouts rather than inheriting the previous port's.
  Sides[side].Timeouts = PortTimeouts{};
  return std::make_unique<MemoryPort>(shared_from_this(), side);
}

PortOpener MemoryLine::Opener(int side) {
  // The opener holds only a weak reference, so it does not keep the line alive; once the line is
  // gone it yields null.
  std::weak_ptr<MemoryLine> weak = shared_from_this();
  return [weak, side](const std::string&) -> SerialPortPtr {
    auto line = weak.lock();
    return line ? line->Open(side) : nullptr;
  };
}

void MemoryLine::Feed(int side, const std::vector<uint8_t>& bytes) {
  Feed(side, bytes.data(), bytes.size());
}

void MemoryLine::Feed(int side, const uint8_t* bytes, std::size_t count) {
  {
    std::lock_guard lock(Lock);
    Sides[side].Inbox.insert(Sides[side].Inbox.end(), bytes, bytes + count);
  }
  // Notification happens after the lock is released.
  Arrived.notify_all();
}

void MemoryLine::SetWriteHook(int side, WriteHook hook) {
  std::lock_guard lock(Lock);
  Sides[side].Hook = std::move(hook);
}

void MemoryLine::SetInstantTimeouts(bool instant) {
  std::lock_guard lock(Lock);
  InstantTimeouts = instant;
}

std::vector<uint8_t> MemoryLine::TakeWritten(int side) {
  std::lock_guard lock(Lock);
  std::vector<uint8_t> out;
  // The swap leaves the side's log empty, so each call returns only what was written since the
  // previous one.
  out.swap(Sides[side].Written);
  return out;
}

std::size_t MemoryLine::Pending(int side) {
  std::lock_guard lock(Lock);
  return Sides[side].Inbox.size();
}

uint32_t MemoryLine::Baud(int side) {
  std::lock_guard lock(Lock);
  return Sides[side].Line.Baud;
}

int MemoryLine::TimeoutCalls(int side) {
  std::lock_guard lock(Lock);
  return Sides[side].TimeoutCalls;
}

int MemoryLine::PurgeCalls(int side) {
  std::lock_guard lock(Lock);
  return Sides[side].PurgeCalls;
}

int MemoryLine::OpenCount(int side) {
  std::lock_guard lock(Lock);
  return Sides[side].OpenCount;
}

bool MemoryLine::IsOpen(int side) {
  std::lock_guard lock(Lock);
  return Sides[side].Open;
}

PortTimeouts MemoryLine::Timeouts(int side) {
  std::lock_guard lock(Lock);
  return Sides[side].Timeouts;
}

}  // namespace zazedura
