// Splits the host's byte stream into check bytes and command frames.
//
// Resynchronisation: a frame's end follows from its length byte alone; a complete frame
// with a bad checksum is reported and its bytes are gone, so the next byte starts afresh.
// A frame left incomplete is dropped by Discard(), which the owner calls when the line has
// gone quiet (the bootloader's inter-byte timeout). Outside a frame, bytes with bit 7 set
// other than the check byte are line noise and skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zazedura::unit {

class FrameReader {
 public:
  enum class Event { None, CheckByte, Frame, BadChecksum };

  Event Push(uint8_t byte);
  void Discard() { size_ = 0; }
  bool Partial() const { return size_ != 0; }

  // The last complete frame; valid until the next Push.
  uint8_t Command() const { return frame_[0]; }
  std::size_t PayloadLength() const { return payload_; }
  const uint8_t* Payload() const { return frame_.data() + 2; }
  std::size_t FrameLength() const { return payload_ + 4; }

 private:
  Event Complete();

  std::array<uint8_t, 260> frame_{};  // the longest frame: 256 payload bytes + 4
  std::size_t size_ = 0;
  std::size_t payload_ = 0;
};

}  // namespace zazedura::unit
