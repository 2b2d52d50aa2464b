#include "link/line_speed.h"

namespace zazedura {

namespace {

// Time runs in units of 1 / (32 * sentBaud * heardBaud) s: a sent bit lasts 32 * heardBaud
// of them, a received bit 32 * sentBaud, and a sixteenth of it, the receiver's tick, is
// whole.
class SentWave {
 public:
  SentWave(std::span<const uint8_t> bytes, uint32_t sentBaud, uint32_t heardBaud)
      : bytes_(bytes), sentBit_(32ull * heardBaud), heardBit_(32ull * sentBaud) {}

  uint64_t Bits() const { return bytes_.size() * 10; }
  uint64_t SentBit() const { return sentBit_; }
  uint64_t HeardBit() const { return heardBit_; }

  // Level of sent bit j; the line idles high around the bytes.
  int LevelOfBit(uint64_t j) const {
    if (j >= Bits()) return 1;
    const uint64_t position = j % 10;
    if (position == 0) return 0;
    if (position == 9) return 1;
    return (bytes_[j / 10] >> (position - 1)) & 1;
  }
  int LevelAt(uint64_t t) const { return LevelOfBit(t / sentBit_); }

  // The first sent bit at or after time t that starts a falling edge.
  bool NextFallingEdge(uint64_t t, uint64_t& bit) const {
    for (uint64_t j = (t + sentBit_ - 1) / sentBit_; j < Bits(); ++j) {
      const int before = j == 0 ? 1 : LevelOfBit(j - 1);
      if (before == 1 && LevelOfBit(j) == 0) {
        bit = j;
        return true;
      }
    }
    return false;
  }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t sentBit_;
  uint64_t heardBit_;
};

}  // namespace

std::vector<uint8_t> HeardAt(std::span<const uint8_t> sent, uint32_t sentBaud, uint32_t heardBaud) {
  if (sentBaud == heardBaud || sentBaud == 0 || heardBaud == 0) {
    return {sent.begin(), sent.end()};
  }
  const SentWave wave(sent, sentBaud, heardBaud);
  std::vector<uint8_t> heard;
  uint64_t searchFrom = 0;
  uint64_t edgeBit = 0;
  while (wave.NextFallingEdge(searchFrom, edgeBit)) {
    const uint64_t edge = edgeBit * wave.SentBit();
    // The receiver notices the edge on its next tick and samples each bit in its middle.
    const uint64_t noticed = edge + wave.HeardBit() / 16;
    const auto middleOf = [&](int k) {
      return noticed + static_cast<uint64_t>(k) * wave.HeardBit() + wave.HeardBit() / 2;
    };
    // A low too short for a start bit is a glitch to the receiver.
    if (wave.LevelAt(middleOf(0)) != 0) {
      searchFrom = edge + wave.SentBit();
      continue;
    }
    uint8_t byte = 0;
    for (int k = 1; k <= 8; ++k) byte |= static_cast<uint8_t>(wave.LevelAt(middleOf(k)) << (k - 1));
    heard.push_back(wave.LevelAt(middleOf(9)) == 1 ? byte : 0x00);
    searchFrom = middleOf(9);
  }
  return heard;
}

}  // namespace zazedura
