// The flash programming steps one by one, on a connected unit whose head was read;
// the frames the host sends are checked as well as the unit's flash.
#include "jobs/flash_steps.h"

#include <set>

#include "jobs_fixture.h"

namespace zazedura::testing {
namespace {

struct SentFrame {
  uint8_t command;
  Bytes payload;  // as on the wire
};

// Splits what the host wrote into frames; bare check bytes are skipped.
std::vector<SentFrame> Frames(const Bytes& wire) {
  std::vector<SentFrame> frames;
  std::size_t i = 0;
  while (i < wire.size()) {
    if (wire[i] == kCheckByte) {
      ++i;
      continue;
    }
    if (i + 2 > wire.size()) break;
    const std::size_t n = wire[i + 1] == 0 ? 256 : wire[i + 1];
    if (i + n + 4 > wire.size()) break;
    frames.push_back({wire[i], Bytes(wire.begin() + long(i + 2), wire.begin() + long(i + 2 + n))});
    i += n + 4;
  }
  return frames;
}

class FlashSteps : public Jobs {
 protected:
  void ConnectAndRead(const std::string& profile, UnitOptions options = {}) {
    Connect(profile, options);
    ASSERT_EQ(ReadHead(), 0);
    line->TakeWritten(0);
  }
  std::vector<SentFrame> Sent() { return Frames(line->TakeWritten(0)); }
};

TEST_F(FlashSteps, EmptyImageIsErasedPageByPageWithoutData) {
  ConnectAndRead("atmega328");
  const THexFile& image = chan.Image;
  ASSERT_EQ(image.UsedPages, 0);
  ASSERT_EQ(UploadImage(chan), 0);
  const auto frames = Sent();
  ASSERT_EQ(frames.size(), 1u + static_cast<std::size_t>(image.PageCount));
  EXPECT_EQ(frames[0].command, SND_SPEC);
  EXPECT_EQ(frames[0].payload, Bytes{kSpecBeginWrite});
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].command, kErasePage | SET_ADR) << i;
  }
  EXPECT_EQ(chan.PhaseProgress.load(), kErasedPageWeight * image.PageCount);
}

TEST_F(FlashSteps, LastPartialPageKeepsTheRestOfThePage) {
  ConnectAndRead("atmega128");
  THexFile& image = chan.Image;
  const uint32_t page = static_cast<uint32_t>(chan.Head.PageSize);
  const uint32_t lastStart = image.Size / page * page;
  ASSERT_LT(lastStart, image.Size) << "this unit's image should end inside a page";
  for (uint32_t a = lastStart; a < image.Size; ++a) image.Data[a] = static_cast<uint8_t>(a);
  image.PageHex(chan.Head.PageSize);
  const Bytes restBefore = Flash(image.Size, lastStart + page);
  ASSERT_EQ(UploadImage(chan), 0);
  EXPECT_EQ(Flash(lastStart, image.Size), Bytes(image.Data + lastStart, image.Data + image.Size));
  EXPECT_EQ(Flash(image.Size, lastStart + page), restBefore);
}

TEST_F(FlashSteps, LockBitsAreProgrammedOnlyWhenOpen) {
  ConnectAndRead("atmega128");
  chan.Head.FuseBytes[1] = 0xCF;
  EXPECT_EQ(LockProcessor(chan), 0);
  EXPECT_TRUE(Sent().empty());
  chan.Head.FuseBytes[1] = 0xFF;
  EXPECT_EQ(LockProcessor(chan), 0);
  const auto frames = Sent();
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, LK_FUSES);
  EXPECT_EQ(frames[0].payload, (Bytes{0xCF, 0x30}));
  EXPECT_EQ(chan.Head.FuseBytes[1] & 0x30, 0);
}

TEST_F(FlashSteps, VerifySkipsTheBytesThatBelongToTheBootloader) {
  for (const char* profile : {"dspic30f4011", "sh7047"}) {
    SCOPED_TRACE(profile);
    UnitOptions options;
    ConnectAndRead(profile, options);
    chan.Head.CommandSetLevel = 0;  // as on a basic bootloader, which is read back
    THexFile& image = chan.Image;
    const Bytes flash = Flash(0, image.Size);
    std::copy(flash.begin(), flash.end(), image.Data);
    for (int i = 0; i < 8; ++i) image.Data[i] ^= 0x5A;  // the unit's own reset vector
    if (chan.Head.Family == kFamilySh2) {
      for (int i = 4096 - 44; i < 4096; ++i) image.Data[i] ^= 0x5A;  // its info block
    }
    EXPECT_EQ(VerifyImage(chan), 0);
    image.Data[8] ^= 0x01;
    EXPECT_EQ(VerifyImage(chan), -1);
    chan.Stop();
  }
}

TEST_F(FlashSteps, FinishSurvivesTwoBadReadBacks) {
  ConnectAndRead("atmega328");
  With([](VirtualUnit& u) { u.Options().Faults.WrongPageWrites = 2; });
  EXPECT_EQ(FinishBoot(chan), 0);
  const auto info = With([](VirtualUnit& u) { return u.InfoBlock(); });
  EXPECT_EQ(info[47], 0xA5);
  EXPECT_TRUE(std::equal(info.begin(), info.end(), chan.Head.InfoBlock));
}

TEST_F(FlashSteps, NoteSharingAPageWithTheInfoBlockLeavesItIntact) {
  ConnectAndRead("atmega8");  // 64-byte pages: the note's last page holds the info block
  const int frames = With([](VirtualUnit& u) { return u.Counters().Frames; });
  // The unit restarts on the first page load of the finish, losing its page buffer.
  With([frames](VirtualUnit& u) { u.Options().Faults.PowerCycleAtFrame = frames + 2; });
  EXPECT_NE(FinishBoot(chan), 0);
  EXPECT_TRUE(chan.BeginHeard);
  // Taken as the job engine takes it: the worker finds the unit in its bootloader again
  // and reads its head, as after any restart.
  chan.BeginHeard = false;
  chan.SetConnected(0);
  ASSERT_TRUE(chan.WaitConnected(std::chrono::seconds(5)));
  ASSERT_EQ(ReadHead(), 0);
  EXPECT_EQ(FinishBoot(chan), 0);
  const auto info = With([](VirtualUnit& u) { return u.InfoBlock(); });
  EXPECT_EQ(info[47], 0xA5);
  EXPECT_TRUE(std::equal(info.begin(), info.end(), chan.Head.InfoBlock));
}

TEST_F(FlashSteps, ClearBootSignTouchesOnlyTheFlag) {
  for (const char* profile : {"atmega328", "dspic30f4011", "sh7047", "atsamc21g18"}) {
    SCOPED_TRACE(profile);
    ConnectAndRead(profile);
    const auto before = With([](VirtualUnit& u) { return u.InfoBlock(); });
    ASSERT_EQ(before[47], 0xA5);
    EXPECT_EQ(ClearBootSign(chan), 0);
    auto after = With([](VirtualUnit& u) { return u.InfoBlock(); });
    EXPECT_EQ(after[47], 0xFF);
    after[47] = 0xA5;
    if (chan.Head.Family == kFamilyDspic) after[46] = before[46];  // cleared together
    EXPECT_TRUE(after == before);
    chan.Stop();
  }
}

// Ports of a station stamp units in the same second with the same workstation number,
// and their channels draw the same random values: only this byte tells the serials apart.
TEST(SerialRandomByte, NeverTwiceInOneSecond) {
  const std::time_t second = 1'900'000'000;
  std::set<int> given;
  for (int unit = 0; unit < 256; ++unit) given.insert(SerialRandomByte(0x13F, second));
  EXPECT_EQ(given.size(), 256u);
  EXPECT_EQ(SerialRandomByte(0x13F, second + 1), 0x3F);  // a new second: the drawn byte
  EXPECT_EQ(SerialRandomByte(0x13F, second + 1), 0x40);
}

}  // namespace
}  // namespace zazedura::testing
