/*
 * Checks how the command set turns address, page read and page write calls into link frames, using
 * a scripted unit that parses every frame the channel writes. FrameUnit hooks the memory line's
 * writes and cuts the byte stream into frames. It unscrambles data payloads, records each frame,
 * and answers it from a queue of per-frame rules, falling back to an ACK with the index the
 * channel expects. The unit tracks its own index from the ACKs it sends. Tests that let the two
 * sides drift, such as the retry cases, copy that index back into chan.LastIndex.
 */
#include "link/command_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "link/frame_layer.h"
#include "link_fixture.h"

namespace zazedura::testing {
namespace {

using ::testing::ElementsAre;

// One parsed command frame: the checksum is dropped and data payloads are unscrambled, so tests
// compare against the bytes the caller passed.
struct Frame {
  uint8_t command;
  Bytes payload;  // plain, as the caller passed it
  bool operator==(const Frame&) const = default;
};

// Lets gtest print a mismatched frame in hex, e.g. {14: 34 12}.
std::ostream& operator<<(std::ostream& os, const Frame& f) {
  os << std::hex << "{" << int(f.command) << ":";
  for (auto b : f.payload) os << " " << int(b);
  return os << "}";
}

// A unit that parses every frame and answers by a per-frame rule: ACK by default,
// with the index the PC expects.
class FrameUnit : public ScriptedLink {
 protected:
  using Rule = std::function<Bytes(const Frame&, int nextIndex)>;

  void SetUp() override {
    ScriptedLink::SetUp();
    line->SetWriteHook(0, [this](const uint8_t* b, std::size_t n) { Consume(b, n); });
  }

  // Bytes can arrive split across writes, so they pile up in pending and a frame is taken only
  // once its command, length byte, payload and two checksum bytes are all in.
  void Consume(const uint8_t* bytes, std::size_t count) {
    pending.insert(pending.end(), bytes, bytes + count);
    while (pending.size() >= 4) {
      // A length byte of 0 stands for a full 256-byte payload, so such a frame is 260 bytes long.
      const std::size_t n = pending[1] == 0 ? 256 : pending[1];
      if (pending.size() < n + 4) return;
      Frame f{pending[0], Bytes(pending.begin() + 2, pending.begin() + 2 + static_cast<long>(n))};
      // Only the low nibble is compared, so data commands with other high bits, such as 0x68, are
      // unscrambled too; other payloads are kept as sent.
      if ((f.command & 0x0F) == SND_DATA) {
        for (std::size_t i = 0; i < n; ++i) f.payload[i] = UnscrambleOut(f.payload[i], i);
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(n + 4));
      frames.push_back(f);
      Bytes answer;
      if (!rules.empty()) {
        // The front rule answers this one frame and is then dropped; it gets the index the channel
        // expects next, so it can answer with it or off by one.
        answer = rules.front()(f, NextIndex(unitIndex));
        rules.pop_front();
      } else {
        answer = {MakeAckByte(true, NextIndex(unitIndex))};
      }
      // Only a single byte with both 0x90 bits set moves the unit's index. The ACKs 0x91, 0xF2 and
      // 0xDF have them, while the NACKs 0xC1 and 0xA2 do not, and reply frames and empty answers
      // leave the index as it is.
      if (answer.size() == 1 && (answer[0] & 0x90) == 0x90) unitIndex = answer[0] & 0x0F;
      // An empty answer feeds nothing, so the channel's read times out.
      line->Feed(0, answer);
    }
  }

 public:
  static Rule Ack() {
    return [](const Frame&, int next) { return Bytes{MakeAckByte(true, next)}; };
  }
  static Rule Silent() {
    return [](const Frame&, int) { return Bytes{}; };
  }
  // ACKs one index past the expected one, which the channel takes as an acknowledge index error.
  static Rule SkipIndex() {
    return [](const Frame&, int next) { return Bytes{MakeAckByte(true, NextIndex(next))}; };
  }
  // Not static because it reads unitIndex when the frame is answered, repeating the unit's current
  // index.
  Rule NackCurrent() {
    return [this](const Frame&, int) { return Bytes{MakeAckByte(false, unitIndex)}; };
  }

 protected:
  Bytes pending;
  std::vector<Frame> frames;
  std::deque<Rule> rules;
  int unitIndex = 0;
};

using CommandSet = FrameUnit;

// 0x1234 goes out little-endian as two bytes for an AVR with FlashTop 0xFF00, as three once
// FlashTop passes 0xFFFF, as four for SH2 even with a small top, and as three for dsPIC at
// 0x10000.
TEST_F(CommandSet, AddressWidthFollowsFamilyAndFlashTop) {
  struct Case {
    int family;
    int flashTop;
    Bytes payload;
  } cases[] = {
      {kFamilyAvr, 0xFF00, {0x34, 0x12}},
      {kFamilyAvr, 0x1FF00, {0x34, 0x12, 0x00}},
      {kFamilySh2, 0x100, {0x34, 0x12, 0x00, 0x00}},
      {kFamilyDspic, 0x10000, {0x34, 0x12, 0x00}},
  };
  for (const auto& c : cases) {
    frames.clear();
    chan.Head.Family = c.family;
    chan.Head.FlashTop = c.flashTop;
    EXPECT_EQ(chan.SetAddress(0x1234, kReadPage), 0);
    EXPECT_THAT(frames, ElementsAre(Frame{0x14, c.payload}));
  }
}

// A 256-byte read sends count 0; the first rule ACKs the SET_ADR and the second answers the read
// with a 256-byte reply.
TEST_F(CommandSet, FullPageIsReadWithCountZero) {
  rules = {Ack(), [](const Frame&, int next) { return ReplyFrame(0x09, next, Bytes(256, 0xAB)); }};
  chan.Head.FlashTop = 0x1FF00;
  ASSERT_EQ(chan.ReadPage(0x10100, 256), 0);
  EXPECT_THAT(frames, ElementsAre(Frame{SET_ADR, {0x00, 0x01, 0x01}}, Frame{0x19, {0x00}}));
  EXPECT_EQ(chan.RxLength, 256);
  EXPECT_EQ(chan.RxData[255], 0xAB);
}

// Page 0 is read first, then written from offset 8 on behind its own SET_ADR, and then sent whole
// in a 0x60 frame after addressing 0 again.
TEST_F(CommandSet, DspicPageZeroKeepsTheUnitsFirstEightBytes) {
  chan.Head.Family = kFamilyDspic;
  chan.Head.FlashTop = 0x8000;
  Bytes page(256);
  for (int i = 0; i < 256; ++i) page[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(chan.WritePage(0, -1, page.data(), 256), 0);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0], (Frame{SET_ADR, {0x00, 0x00}}));
  EXPECT_EQ(frames[1], (Frame{0x10, {0x00}}));
  EXPECT_EQ(frames[2], (Frame{SET_ADR, {0x08, 0x00}}));
  EXPECT_EQ(frames[3], (Frame{SND_DATA, Bytes(page.begin() + 8, page.end())}));
  EXPECT_EQ(frames[4], (Frame{SET_ADR, {0x00, 0x00}}));
  EXPECT_EQ(frames[5], (Frame{0x60, page}));
}

// The second call passes the address the unit already holds, so no second SET_ADR goes out and
// three frames cover both pages.
TEST_F(CommandSet, ConsecutivePagesSendTheAddressOnce) {
  chan.Head.FlashTop = 0xFF00;
  const Bytes page(256, 0x5A);
  ASSERT_EQ(chan.WritePage(0x100, -1, page.data(), 256), 0);
  ASSERT_EQ(chan.WritePage(0x200, 0x200, page.data(), 256), 0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (Frame{SET_ADR, {0x00, 0x01}}));
  EXPECT_EQ(frames[1].command, 0x68);
  EXPECT_EQ(frames[2].command, 0x68);
}

// Each case queues its failing rules; once they run out the default ACK lets the next attempt
// succeed, so the frame count shows how many attempts were made.
TEST_F(CommandSet, RetryRule) {
  struct Case {
    const char* name;
    std::function<Rule(FrameUnit&)> failure;
    int failures;  // how many attempts fail
    int result;
    std::size_t sent;  // SET_ADR frames sent
  };
  const Case cases[] = {
      {"index error ends at once", [](FrameUnit&) { return SkipIndex(); }, 1, 1, 1},
      {"timeout is retried", [](FrameUnit&) { return Silent(); }, 1, 0, 2},
      {"NACK is retried", [](FrameUnit& u) { return u.NackCurrent(); }, 2, 0, 3},
      {"three failures give up", [](FrameUnit&) { return Silent(); }, 3, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    rules.clear();
    // The unit's index carries over from the previous case, so the channel is put back in step
    // before each run.
    chan.LastIndex = unitIndex;
    for (int i = 0; i < c.failures; ++i) rules.push_back(c.failure(*this));
    EXPECT_EQ(chan.SetAddress(0x40, 0), c.result);
    EXPECT_EQ(frames.size(), c.sent);
    chan.LastIndex = unitIndex;
  }
}

// With the unit's address known, the write goes out without SET_ADR; after the silent first
// attempt the retry addresses 0x300 again before repeating the write.
TEST_F(CommandSet, WritePageRetriesWithAFreshAddress) {
  chan.Head.FlashTop = 0xFF00;
  const Bytes page(64, 0x01);
  rules = {Silent()};  // the first page write gets no answer
  ASSERT_EQ(chan.WritePage(0x300, 0x300, page.data(), 64), 0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].command, 0x68);
  EXPECT_EQ(frames[1], (Frame{SET_ADR, {0x00, 0x03}}));
  EXPECT_EQ(frames[2].command, 0x68);
}

// Writing two bytes first addresses and reads the page, then addresses it again and sends only
// those bytes.
TEST_F(CommandSet, WriteBytesOverlaysThePage) {
  chan.Head.FlashTop = 0xFF00;
  const Bytes data = {0xC3, 0x3C};
  ASSERT_EQ(chan.WriteBytes(0x1F1B, data.data(), 2), 0);
  EXPECT_THAT(frames, ElementsAre(Frame{SET_ADR, {0x1B, 0x1F}}, Frame{0x10, {0x00}},
                                  Frame{SET_ADR, {0x1B, 0x1F}}, Frame{0x68, data}));

  frames.clear();
  // SkipIndex answers the read with an ACK where a reply frame is due, which ends the call after
  // two frames with no retry.
  rules = {Ack(), SkipIndex()};
  EXPECT_EQ(chan.WriteBytes(0x1F1B, data.data(), 2), 1);
  EXPECT_EQ(frames.size(), 2u);  // the read's index error ends it
}

}  // namespace
}  // namespace zazedura::testing
