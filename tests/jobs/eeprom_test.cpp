// EEPROM kinds by hardware key, and the exact transfers over the two-wire bus and
// through the bootloader.
#include "device/eeprom.h"

#include "jobs_fixture.h"

namespace zazedura::testing {
namespace {

class Eeprom : public Jobs {
 protected:
  void ConnectAndRead(const std::string& profile) {
    Connect(profile);
    ASSERT_EQ(ReadHead(), 0);
    line->TakeWritten(0);
  }
  // Frames the channel has sent since the last look.
  int FramesSent() {
    const Bytes wire = line->TakeWritten(0);
    int frames = 0;
    for (std::size_t i = 0; i + 2 <= wire.size();) {
      if (wire[i] == kCheckByte) {
        ++i;
        continue;
      }
      i += (wire[i + 1] == 0 ? 256 : wire[i + 1]) + 4u;
      ++frames;
    }
    return frames;
  }
  // The unit answers `frames` more frames, then nothing.
  void SilentAfter(int frames) {
    With([frames](VirtualUnit& u) {
      u.Options().Faults.SilentAfterFrames = u.Counters().Frames + frames;
    });
  }
  // Payloads of the frames with the given command, in order.
  std::vector<Bytes> Payloads(uint8_t command) {
    const Bytes wire = line->TakeWritten(0);
    std::vector<Bytes> out;
    std::size_t i = 0;
    while (i + 2 <= wire.size()) {
      if (wire[i] == kCheckByte) {
        ++i;
        continue;
      }
      const std::size_t n = wire[i + 1] == 0 ? 256 : wire[i + 1];
      if (wire[i] == command)
        out.emplace_back(wire.begin() + long(i + 2), wire.begin() + long(i + 2 + n));
      i += n + 4;
    }
    return out;
  }
};

struct KindCase {
  uint16_t key;
  int level;
  int infoState;
  int type;
  int size;
  int flags;
};

TEST_F(Eeprom, KindFollowsKeyLevelAndInfoState) {
  ConnectAndRead("atmega328");
  const KindCase cases[] = {
      {4232, 1, 0, 1, 16384, 3},     {265, 1, 255, 2, 16384, 3},   {16489, 1, 0, 4, 16384, 3},
      {21255, 1, 0, 3, 32768, 1},    {21255, 6, 0, 255, 32768, 3}, {28672, 1, 0, 0, 0, 0},
      {28672, 14, 0, 255, 32768, 3}, {24578, 1, 0, 0, 0, 1},       {4232, 1, 4, 0, 0, 0},
      {999, 1, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    chan.Head.HwKey = c.key;
    chan.Head.CommandSetLevel = c.level;
    chan.Head.InfoState = c.infoState;
    EXPECT_EQ(EepromCapability(chan), c.flags) << c.key;
    EXPECT_EQ(chan.Eeprom.EepromType, c.type) << c.key;
    EXPECT_EQ(chan.Eeprom.EepromSize, c.size) << c.key;
  }
  EXPECT_EQ(chan.Eeprom.ProcessorKey, 21);
}

TEST_F(Eeprom, TwoWireSetupUsesTheProcessorsRegisters) {
  ConnectAndRead("atmega328");  // key 4232 on an ATmega328: TWI at 0x28 / 0xB8..
  chan.BlockAddress = 0;
  chan.BlockLength = 4;
  ASSERT_EQ(EepromRead(chan), 0);
  uint8_t port = 0, bitRate = 0;
  ASSERT_EQ(LoadByte(chan, 0x28, port), 0);
  ASSERT_EQ(LoadByte(chan, 0xB8, bitRate), 0);
  EXPECT_EQ(port, 0x03);
  EXPECT_EQ(bitRate, 12);
}

TEST_F(Eeprom, TwoWireWriteClosesEachEepromPage) {
  ConnectAndRead("atmega328");
  chan.BlockAddress = 0x003F;
  chan.BlockLength = 3;
  chan.BlockBuffer[0] = 0xA1;
  chan.BlockBuffer[1] = 0xA2;
  chan.BlockBuffer[2] = 0xA3;
  ASSERT_EQ(EepromWrite(chan), 0);
  // ST payloads: each register write is SET_ADR + ST [value]; count the STOPs to TWCR.
  const auto stores = Payloads(ST);
  int stops = 0;
  for (const auto& p : stores) stops += p == Bytes{0x94} ? 1 : 0;
  EXPECT_EQ(stops, 2);
  const auto eeprom = With([](VirtualUnit& u) {
    auto e = u.Eeprom();
    return Bytes(e.begin() + 0x3F, e.begin() + 0x42);
  });
  EXPECT_EQ(eeprom, (Bytes{0xA1, 0xA2, 0xA3}));
}

// A unit that stops answering mid-transfer ends it at the first access whose attempts
// all failed; before, every remaining address cost its three attempts (hours for 16 KiB).
TEST_F(Eeprom, TwoWireReadEndsWhenTheUnitStopsAnswering) {
  ConnectAndRead("atmega328");
  SilentAfter(40);
  chan.BlockAddress = 0;
  chan.BlockLength = 1024;
  EXPECT_NE(EepromRead(chan), 0);
  EXPECT_LT(FramesSent(), 40 + 30);
}

TEST_F(Eeprom, TwoWireWriteEndsWhenTheUnitStopsAnswering) {
  ConnectAndRead("atmega328");
  SilentAfter(40);
  chan.BlockAddress = 0;
  chan.BlockLength = 1024;
  EXPECT_NE(EepromWrite(chan), 0);
  EXPECT_LT(FramesSent(), 40 + 30);
}

TEST_F(Eeprom, DirectTransfersMoveChunksAndPages) {
  ConnectAndRead("sh7047");  // direct EEPROM through the bootloader
  chan.BlockAddress = 0x0100;
  chan.BlockLength = 70;
  ASSERT_EQ(EepromRead(chan), 0);
  EXPECT_EQ(Payloads(LD),
            (std::vector<Bytes>{{0x00, 0x01, 32}, {0x20, 0x01, 32}, {0x40, 0x01, 6}}));

  chan.BlockAddress = 0x0030;
  chan.BlockLength = 100;
  for (int i = 0; i < 100; ++i) chan.BlockBuffer[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(EepromWrite(chan), 0);
  const auto stores = Payloads(ST);
  ASSERT_EQ(stores.size(), 3u);
  EXPECT_EQ(Bytes(stores[0].begin(), stores[0].begin() + 3), (Bytes{0x30, 0x00, 16}));
  EXPECT_EQ(Bytes(stores[1].begin(), stores[1].begin() + 3), (Bytes{0x40, 0x00, 64}));
  EXPECT_EQ(Bytes(stores[2].begin(), stores[2].begin() + 3), (Bytes{0x80, 0x00, 20}));
  EXPECT_EQ(stores[2].size(), 23u);

  chan.BlockLength = 0;
  EXPECT_EQ(EepromWrite(chan), 1);  // an empty write is not a transfer
}

}  // namespace
}  // namespace zazedura::testing
