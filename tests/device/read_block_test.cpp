// The head read's block read on a noisy line: a damaged answer is met by the whole
// sequence again, silence is not.
#include <gtest/gtest.h>

#include <vector>

#include "device/head_reader.h"
#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"
#include "link/memory_port.h"

namespace zazedura {
namespace {

using Bytes = std::vector<uint8_t>;

// A unit that acknowledges every command and answers GET_DATA with bytes 0, 1, 2, ...;
// its first `damaged` replies come with a broken checksum, and a silent one answers nothing.
class BlockPeer {
 public:
  BlockPeer(std::shared_ptr<MemoryLine> line, int damaged, bool silent)
      : line_(std::move(line)), damaged_(damaged), silent_(silent) {
    line_->SetWriteHook(0, [this](const uint8_t* b, std::size_t n) { Take(Bytes(b, b + n)); });
  }
  ~BlockPeer() { line_->SetWriteHook(0, nullptr); }
  int DataRequests = 0;
  int Index = 5;

 private:
  void Take(const Bytes& frame) {
    if (silent_ || frame.size() < 4) return;
    Index = NextIndex(Index);
    const uint8_t command = frame[0];
    if ((command & 0x01) == 0) {
      line_->Feed(0, {MakeAckByte(true, Index)});
      return;
    }
    ++DataRequests;
    const std::size_t n = frame[2] == 0 ? 256 : frame[2];
    Bytes reply = {command, static_cast<uint8_t>(Index), frame[2]};
    for (std::size_t i = 0; i < n; ++i) reply.push_back(ScrambleIn(static_cast<uint8_t>(i), i, n));
    const uint16_t crc = Checksum(reply.data(), reply.size());
    reply.push_back(static_cast<uint8_t>(crc & 0xFF));
    reply.push_back(static_cast<uint8_t>((crc >> 8) ^ (damaged_-- > 0 ? 0x01 : 0x00)));
    line_->Feed(0, reply);
  }

  std::shared_ptr<MemoryLine> line_;
  int damaged_;
  bool silent_;
};

struct BlockCase {
  const char* name;
  int damaged;
  bool silent;
  int result;
  int dataRequests;
};

TEST(ReadBlock, ADamagedAnswerIsReadAgainButSilenceIsNot) {
  const BlockCase cases[] = {
      {"clean line", 0, false, 0, 1},
      {"one damaged reply: the sequence again", 1, false, 0, 2},
      {"two damaged replies", 2, false, 0, 3},
      {"damaged every time: given up after three", 3, false, 1, 3},
      {"silent unit: no repeats", 0, true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = MemoryLine::Create();
    line->SetInstantTimeouts(true);
    CVRKchan chan;
    chan.Opener = line->Opener(0);
    ASSERT_EQ(chan.Open("mem", kBootloaderBaud), 0);
    chan.SetTimeoutMode(800);
    chan.LastIndex = 5;
    BlockPeer peer(line, c.damaged, c.silent);
    EXPECT_EQ(ReadBlock(chan, 0x1F00, 48), c.result);
    EXPECT_EQ(peer.DataRequests, c.dataRequests);
    if (c.result == 0) {
      EXPECT_EQ(chan.RxLength, 48);
      EXPECT_EQ(chan.RxData[47], 47);
    }
    // Only whole sequences are repeated: SET_ADR (16-bit), page load, SET_ADR, GET_DATA. A
    // silent unit gets the three tries of the first SET_ADR and no more.
    const std::size_t sequences = static_cast<std::size_t>(c.dataRequests);
    EXPECT_EQ(line->TakeWritten(0).size(), c.silent ? 3 * 6 : sequences * (6 + 5 + 6 + 5));
    chan.Close();
  }
}

}  // namespace
}  // namespace zazedura
