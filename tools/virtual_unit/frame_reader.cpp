/*
 * Gathers one command frame a byte at a time: a command byte, a length byte where 0 stands for
 * 256, the payload, then a low-byte-first checksum over command, length and payload, which
 * Complete compares once the length says the frame is whole.
 */
#include "tools/virtual_unit/frame_reader.h"

#include "link/command_set.h"
#include "link/frame_layer.h"

namespace zazedura::unit {

FrameReader::Event FrameReader::Push(uint8_t byte) {
  if (size_ == 0) {
    if (byte == kCheckByte) return Event::CheckByte;
    if ((byte & 0x80) != 0) return Event::None;
  }
  frame_[size_++] = byte;
  if (size_ == 2) payload_ = byte == 0 ? 256 : byte;
  if (size_ < 2 || size_ < payload_ + 4) return Event::None;
  return Complete();
}

FrameReader::Event FrameReader::Complete() {
  size_ = 0;
  const std::size_t covered = payload_ + 2;
  const unsigned sent = frame_[covered] | (frame_[covered + 1] << 8);
  return Checksum(frame_.data(), covered) == sent ? Event::Frame : Event::BadChecksum;
}

}  // namespace zazedura::unit
