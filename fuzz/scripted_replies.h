// A unit whose answers are the fuzzer's input: each write of the channel is answered
// with the next chunk of the script, so the exchange goes on through retries and
// purges until the script runs out. A chunk is a 2-byte big-endian length and that
// many bytes (fewer at the end of the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/link_channel.h"
#include "link/memory_port.h"

namespace zazedura::fuzz {

inline constexpr std::size_t kChunkHeaderSize = 2;

class ScriptedUnit {
 public:
  // Opens `chan` on side 0 of a fresh line at the start speed, answers from `script`.
  ScriptedUnit(CVRKchan& chan, const uint8_t* script, std::size_t size)
      : line_(MemoryLine::Create()), next_(script), end_(script + size) {
    line_->SetInstantTimeouts(true);
    MemoryLine* line = line_.get();
    line_->SetWriteHook(0, [this, line](const uint8_t*, std::size_t) { AnswerOn(*line); });
    chan.Opener = line_->Opener(0);
    chan.Open("scripted", kStartBaud);
    chan.SetTimeoutMode(kReplyTimeoutMs);
  }
  ~ScriptedUnit() { line_->SetWriteHook(0, nullptr); }
  ScriptedUnit(const ScriptedUnit&) = delete;
  ScriptedUnit& operator=(const ScriptedUnit&) = delete;

  // What the channel sent; kept small by taking it after each exchange of a long job.
  std::size_t TakeWritten() { return line_->TakeWritten(0).size(); }

 private:
  static constexpr uint32_t kStartBaud = 57600;
  static constexpr int kReplyTimeoutMs = 800;

  void AnswerOn(MemoryLine& line) {
    const auto left = static_cast<std::size_t>(end_ - next_);
    if (left < kChunkHeaderSize) {
      next_ = end_;
      return;
    }
    std::size_t length = static_cast<std::size_t>(next_[0]) << 8 | next_[1];
    next_ += kChunkHeaderSize;
    if (length > left - kChunkHeaderSize) length = left - kChunkHeaderSize;
    line.Feed(0, next_, length);
    next_ += length;
  }

  std::shared_ptr<MemoryLine> line_;
  const uint8_t* next_;
  const uint8_t* end_;
};

}  // namespace zazedura::fuzz
