// Frame layer: checksum, payload scrambling and the bit layout of acknowledge bytes.
// The exchanges themselves are CVRKchan::SendCommand, ReadAck, ReadReply, DecodeAck.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zazedura {

inline constexpr uint16_t kChecksumPolynomial = 0x1083;

// Frame-layer result codes.
enum FrameCode : int {
  kFrameOk = 0,
  kFrameTimeout = 1,
  kFrameNack = 2,
  kFrameNoDlen = 3,
  kFrameNoData = 4,
  kFrameNoCrcLo = 5,
  kFrameNoCrcHi = 6,
  kFrameChecksum = 16,
  kFrameDataIndex = 17,
  kFrameAckIndex = 18,
  kFrameNackIndex = 19,
  kFrameAckForReply = 0x100,
};

uint16_t Checksum(const uint8_t* bytes, std::size_t count,
                  uint16_t polynomial = kChecksumPolynomial);

// PC to unit, SND_DATA payloads only: byte i goes out as ((p ^ 0xB5) + i + 1).
uint8_t ScrambleOut(uint8_t plain, std::size_t i);
uint8_t UnscrambleOut(uint8_t wire, std::size_t i);
// Unit to PC, every reply of n data bytes: stored as ((w - ((n - i) & 0xFF)) ^ 0xB5).
uint8_t UnscrambleIn(uint8_t wire, std::size_t i, std::size_t n);
uint8_t ScrambleIn(uint8_t plain, std::size_t i, std::size_t n);

// Acknowledge byte with its check bits; the unit side builds these.
uint8_t MakeAckByte(bool ack, int index);
uint8_t AckCheckBits(uint8_t byte);

// The answer index after `index` in the cycle 1..15, 2..15, 2..
inline int NextIndex(int index) {
  return index + 1 >= 16 ? 2 : index + 1;
}

}  // namespace zazedura
