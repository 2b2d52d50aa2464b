// The unit driven by the real channel over an in-memory line: records at the addresses the
// head reader computes, the command sequences, fuses, speed, memory services and tunnel.
#include <algorithm>
#include <chrono>
#include <random>

#include "device/processor_tables.h"
#include "unit_fixture.h"

namespace zazedura::unit::testing {
namespace {

// Seeds a fresh Mersenne twister on each call and keeps the low byte of each draw, so the same
// seed always gives the same bytes. Tests can then compare against data they regenerate, and
// distinct seeds keep neighbouring pages apart.
Bytes RandomBytes(std::size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(random());
  return b;
}

// ---- records, at addresses worked out from the replies as the head reader does ----

struct RecordCase {
  // Profile is looked up by name. FlashTop is the top the test must reach from the GET_HW_T reply.
  // Info and Note are the addresses the head reader would read from, with Note set to -1 when no
  // note is read. WordForm selects the 44-byte word layout for the info block.
  const char* Profile;
  int FlashTop;
  uint32_t Info;
  bool WordForm;
  int Note;  // -1: none
};

// Lets gtest print a failing parameter by its profile name alone instead of dumping the raw struct
// bytes.
void PrintTo(const RecordCase& c, std::ostream* out) {
  *out << c.Profile;
}

// Unpacks a word-form read into the 48-byte plain layout. Each of the nine 4-byte words from
// offset 8 gives its two low bytes to the plain array, and its upper two bytes must read FF 00.
// For example, k=0 takes w[8],w[9] into plain[30],plain[31], and k=8 takes w[40],w[41] into
// plain[46],plain[47]. Plain bytes 0..29 stay 0xFF and w[0..7] are ignored.
std::array<uint8_t, 48> PlainFromWords(const Bytes& w) {
  std::array<uint8_t, 48> plain;
  plain.fill(0xFF);
  for (int k = 0; k < 9; ++k) {
    plain[30 + 2 * k] = w[8 + 4 * k];
    plain[31 + 2 * k] = w[9 + 4 * k];
    EXPECT_EQ(w[10 + 4 * k], 0xFF);
    EXPECT_EQ(w[11 + 4 * k], 0x00);
  }
  return plain;
}

class Records : public UnitLink, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(Records, LieWhereTheHeadReaderLooks) {
  const RecordCase c = GetParam();
  const UnitProfile p = Profile(c.Profile);
  Attach(p);
  ASSERT_EQ(chan.SendCmd(GET_HW_T), kFrameOk);
  const Bytes hw = Reply();
  // Decodes the flash top in the same way for both reply shapes. A one-byte reply counts 512-byte
  // steps plus 256: atmega328 sends 0x3F, giving 63*512+256 = 0x7F00. A longer reply holds a
  // little-endian count of 256-byte units: for example C0 00 gives 0xC000.
  const int top = hw.size() == 1 ? hw[0] * 512 + 256 : (hw[0] + 256 * hw[1]) * 256;
  EXPECT_EQ(top, c.FlashTop);
  // On family 0 the reply is short, and the six-byte boot record lies at top+250, for example
  // 0x7FFA on atmega328. Other families carry the record inside the 14-byte reply itself.
  if (p.Family == 0) {
    EXPECT_EQ(hw.size(), static_cast<std::size_t>(p.HwReplyBytes));
    EXPECT_EQ(ReadBlock(static_cast<uint32_t>(top + 250), 6),
              (Bytes{p.BootVersion, p.BootLength, static_cast<uint8_t>(p.HwKey),
                     static_cast<uint8_t>(p.HwKey >> 8), p.CustomerVersion, p.ProcessorCode}));
  } else {
    // Bytes 0..1 hold the top, and 6, 12 and 13 are not checked here.
    ASSERT_EQ(hw.size(), 14u);
    EXPECT_EQ(hw[2], p.BootVersion);
    EXPECT_EQ(hw[3], p.BootLength);
    EXPECT_EQ(hw[4] + 256 * hw[5], p.HwKey);
    EXPECT_EQ(hw[7], p.CustomerVersion);
    EXPECT_EQ(hw[8], p.ProcessorCode);
    EXPECT_EQ(hw[9], p.ProcessorVariant);
    EXPECT_EQ(hw[10] + 256 * hw[11], p.DeviceId);
  }
  // Word form needs only 44 bytes on the wire, which expand to 48. The plain form is compared byte
  // for byte.
  const Bytes info = ReadBlock(c.Info, c.WordForm ? 44 : 48);
  std::array<uint8_t, 48> plain{};
  if (c.WordForm) {
    plain = PlainFromWords(info);
  } else {
    std::copy(info.begin(), info.end(), plain.begin());
  }
  EXPECT_EQ(plain, p.InfoBlock);
  // The 128 bytes read must equal the first 128 bytes of the profile's note.
  if (c.Note >= 0) {
    const Bytes note = ReadBlock(static_cast<uint32_t>(c.Note), 128);
    EXPECT_TRUE(std::equal(note.begin(), note.end(), p.Note.begin()));
  }
  // RD_FUSES is tried only where the processor tables give the bootloader a nonzero capability
  // level, because a basic bootloader refuses it.
  if (CapabilityLevel(p.Family, p.BootVersion) != 0) {
    ASSERT_EQ(chan.SendCmd(RD_FUSES), kFrameOk);
    EXPECT_EQ(Reply(), p.Fuses);
  }
}

// The lambda names each instance after its profile, so failures read as
// Records.LieWhereTheHeadReaderLooks/atmega128 and so on.
INSTANTIATE_TEST_SUITE_P(
    EveryProfile, Records,
    ::testing::Values(RecordCase{"atmega128", 0x1FF00, 0x1F7D0, false, 0x1F750},
                      RecordCase{"atmega328", 0x7F00, 0x77D0, false, 0x7700},
                      RecordCase{"atmega8", 0x1F00, 0x1BD0, false, 0x1B50},
                      RecordCase{"dspic30f4011", 0xC000, 0xB7D4, true, -1},
                      RecordCase{"sh7047", 0x40000, 0xFD4, true, 0xF54},
                      RecordCase{"atsamc21g18", 0x40000, 0x8000, false, 0x8030}),
    [](const auto& info) { return std::string(info.param.Profile); });

// ---- command sequences ----

struct PageCase {
  const char* Profile;
  uint32_t Page;
};

void PrintTo(const PageCase& c, std::ostream* out) {
  *out << c.Profile;
}

class Sequences : public UnitLink, public ::testing::WithParamInterface<PageCase> {};

// Each step builds on the flash left by the one before, so the order of writes, the partial write
// and the erase matters.
TEST_P(Sequences, WriteReadContinueOverlayAndErase) {
  const PageCase c = GetParam();
  Attach(c.Profile);
  const int ps = With([](VirtualUnit& u) { return u.Profile().PageSize; });
  const uint32_t a = c.Page;
  const Bytes first = RandomBytes(static_cast<std::size_t>(ps), 1);
  const Bytes second = RandomBytes(static_cast<std::size_t>(ps), 2);

  // Passing -1 as the known address makes WritePage set the address first. TakeWritten then
  // discards those bytes, so the next count covers only the second write.
  ASSERT_EQ(chan.WritePage(a, -1, first.data(), ps), 0) << chan.LastError;
  line->TakeWritten(0);
  // The unit's address already stands at a+ps after the first page. Passing that as the known
  // address means only the data frame goes out: ps payload bytes plus command, length and two
  // checksum bytes, which is ps+4.
  ASSERT_EQ(chan.WritePage(a + ps, a + ps, second.data(), ps), 0) << chan.LastError;
  EXPECT_EQ(line->TakeWritten(0).size(), static_cast<std::size_t>(ps) + 4) << "no SET_ADR needed";
  // The first page is read back through the channel, while the second is checked directly in the
  // unit's flash.
  ASSERT_EQ(chan.ReadPage(a, ps), 0) << chan.LastError;
  EXPECT_EQ(Reply(), first);
  EXPECT_EQ(FlashAt(a + ps, ps), second);

  const Bytes three = {1, 2, 3};
  // Only bytes 5..7 of the page change, and the rest must still hold the first page's data.
  ASSERT_EQ(chan.WriteBytes(a + 5, three.data(), 3), 0) << chan.LastError;
  Bytes expected = first;
  std::copy(three.begin(), three.end(), expected.begin() + 5);
  EXPECT_EQ(FlashAt(a, ps), expected);

  // An erase issued through SetAddress clears page a to 0xFF and leaves the following page
  // untouched.
  ASSERT_EQ(chan.SetAddress(a, kErasePage), 0);
  EXPECT_EQ(FlashAt(a, ps), Bytes(ps, 0xFF));
  EXPECT_EQ(FlashAt(a + ps, ps), second);
}

INSTANTIATE_TEST_SUITE_P(EveryProfile, Sequences,
                         ::testing::Values(PageCase{"atmega128", 0x400},
                                           PageCase{"atmega328", 0x400}, PageCase{"atmega8", 0x400},
                                           PageCase{"dspic30f4011", 0x400},
                                           PageCase{"sh7047", 0x2000},
                                           PageCase{"atsamc21g18", 0xC000}),
                         [](const auto& info) { return std::string(info.param.Profile); });

using UnitMemory = UnitLink;

// On these two families WritePage at page zero leaves the first eight bytes as they were and
// stores the other 120 bytes.
TEST_F(UnitMemory, PageZeroKeepsTheResetVectorOnDspicAndSh2) {
  for (const char* name : {"dspic30f4011", "sh7047"}) {
    Attach(name);
    const Bytes vector = FlashAt(0, 8);
    const Bytes page = RandomBytes(128, 3);
    ASSERT_EQ(chan.WritePage(0, -1, page.data(), 128), 0) << name;
    EXPECT_EQ(FlashAt(0, 8), vector) << name;
    EXPECT_EQ(FlashAt(8, 120), Bytes(page.begin() + 8, page.end())) << name;
  }
  // The dsPIC bootloader does not guard its vector: only the host's sequence keeps it.
  const Bytes page = RandomBytes(128, 4);
  Attach("dspic30f4011");
  ASSERT_EQ(chan.SetAddress(0, 0), 0);
  // Sending erase and write in one raw frame after setting address 0 bypasses whatever WritePage
  // does at page zero, so all 128 bytes land, vector included.
  ASSERT_EQ(chan.SendCommand(kErasePage | kWritePage | SND_DATA, 128, page.data()), kFrameOk);
  EXPECT_EQ(FlashAt(0, 128), page);
}

// Runs over every profile. A write of zeros to the first bootloader page and an erase of the
// second must both report success, yet the two pages must read back unchanged.
TEST_F(UnitMemory, BootloaderRegionIgnoresWritesAndErasesButAcknowledges) {
  for (const UnitProfile& p : Profiles()) {
    Attach(p);
    const UnitLayout l = With([](VirtualUnit& u) { return u.Layout(); });
    const auto ps = static_cast<uint32_t>(p.PageSize);
    const Bytes before = FlashAt(l.BootStart, 2 * ps);
    const Bytes zeros(ps, 0x00);
    EXPECT_EQ(chan.WritePage(l.BootStart, -1, zeros.data(), p.PageSize), 0) << p.Name;
    EXPECT_EQ(chan.SetAddress(l.BootStart + ps, kErasePage), 0) << p.Name;
    EXPECT_EQ(FlashAt(l.BootStart, 2 * ps), before) << p.Name;
  }
}

// 0xF54 plus 128 is 0xFD4, the info block's address in the record cases. The note therefore ends
// exactly where the info block begins, and the block must compare equal afterwards.
TEST_F(UnitMemory, Sh2NoteWriteAcrossPagesKeepsTheInfoBlock) {
  Attach("sh7047");
  const auto info = With([](VirtualUnit& u) { return u.InfoBlock(); });
  Bytes note(128, 0x00);
  std::copy_n("written by the test", 19, note.begin());
  ASSERT_EQ(chan.WriteBytes(0xF54, note.data(), 128), 0) << chan.LastError;
  EXPECT_EQ(With([](VirtualUnit& u) { return u.InfoBlock(); }), info);
  const auto stored = With([](VirtualUnit& u) { return u.Note(); });
  EXPECT_TRUE(std::equal(note.begin(), note.end(), stored.begin()));
}

// Head.PageSize is reset to -1 so the value checked can only come from the probe. The first 256
// bytes are compared so that the probe's own writes prove harmless.
TEST_F(UnitMemory, PageSizeProbeMeasuresThePageAndChangesNothing) {
  for (const char* name : {"atmega128", "atmega328", "atmega8", "dspic30f4011", "atsamc21g18"}) {
    Attach(name);
    const Bytes page0 = FlashAt(0, 256);
    chan.Head.PageSize = -1;
    ASSERT_EQ(ProbePageSize(chan), 0) << name << " " << chan.LastError;
    EXPECT_EQ(chan.Head.PageSize, Profile(name).PageSize) << name;
    EXPECT_EQ(FlashAt(0, 256), page0) << name;
  }
}

// ---- fuses, speed, special codes, small commands ----

TEST_F(UnitMemory, LockBitsOnlyEverGoFromOneToZero) {
  // Each LK_FUSES payload is a byte and its complement. After CC 33, the pair FF 00 is accepted
  // but cannot raise bits back to one, so the byte still reads 0xCC. The pair 0C 33 is refused
  // because 0x33 is not the complement of 0x0C.
  Attach("atmega128");
  EXPECT_EQ(chan.SendCommand(LK_FUSES, 2, Bytes{0xCC, 0x33}.data()), kFrameOk);
  EXPECT_EQ(chan.SendCommand(LK_FUSES, 2, Bytes{0xFF, 0x00}.data()), kFrameOk);
  EXPECT_EQ(chan.SendCommand(LK_FUSES, 2, Bytes{0x0C, 0x33}.data()), kFrameNack)
      << "bad complement";
  ASSERT_EQ(chan.SendCmd(RD_FUSES), kFrameOk);
  EXPECT_EQ(chan.RxData[1], 0xCC);
  Attach("atmega8");
  EXPECT_EQ(chan.SendCmd(RD_FUSES), kFrameAckForReply + kFrameNack) << "basic bootloader";
}

// SetSpeed(1) is acknowledged at the old rate before the atmega128 moves to 115200. Returning the
// channel alone to 57600 with SetSpeed(128) leaves the two ends out of step, so the NOP times out.
TEST_F(UnitMemory, SpeedChangesOnlyOnHighSpeedUnits) {
  Attach("atmega128");
  EXPECT_EQ(chan.SetSpeed(1), 0);
  EXPECT_STREQ(chan.LastError, "[ACK 1]") << "acknowledged at the old speed";
  EXPECT_EQ(With([](VirtualUnit& u) { return u.Baud(); }), 115200u);
  EXPECT_EQ(chan.SendCmd(NOP), kFrameOk);
  chan.SetSpeed(128);
  EXPECT_EQ(chan.SendCmd(NOP), kFrameTimeout) << "57600 is garbage to a unit at 115200";

  // The atmega328 keeps 57600 while the channel has switched, so nothing gets through.
  Attach("atmega328");
  chan.SetSpeed(1);
  EXPECT_EQ(With([](VirtualUnit& u) { return u.Baud(); }), 57600u);
  EXPECT_EQ(chan.SendCmd(NOP), kFrameTimeout);
}

// Each case attaches a fresh unit. A unit accepts its own family's finish code and refuses another
// family's.
TEST_F(UnitMemory, SpecialCodesFollowTheFamily) {
  struct Case {
    const char* Profile;
    uint8_t Code;
    int Expected;
  };
  for (const Case& c :
       {Case{"sh7047", kSpecSh2Finish, kFrameOk}, Case{"atsamc21g18", kSpecSamcFinish, kFrameOk},
        Case{"atmega128", kSpecSh2Finish, kFrameNack}, Case{"sh7047", kSpecSamcFinish, kFrameNack},
        Case{"dspic30f4011", kSpecBeginWrite, kFrameOk},
        Case{"atmega8", kSpecDoubleAck, kFrameOk}}) {
    Attach(c.Profile);
    EXPECT_EQ(chan.SendCmd8(SND_SPEC, c.Code), c.Expected) << c.Profile << " " << int{c.Code};
  }
}

TEST_F(UnitMemory, AddressDebugAndResetReplies) {
  Attach("sh7047");
  // GET_ADR answers with the address as four little-endian bytes: 0x12345 becomes 45 23 01 00.
  ASSERT_EQ(chan.SetAddress(0x12345, 0), 0);
  ASSERT_EQ(chan.SendCmd(GET_ADR), kFrameOk);
  EXPECT_EQ(Reply(), (Bytes{0x45, 0x23, 0x01, 0x00}));
  EXPECT_EQ(chan.SendCmd(GET_DEBUG), kFrameOk);
  // RESET restarts the unit, which sends the begin byte again. The frame index is then zeroed as
  // Attach does, so the next NOP matches the restarted unit.
  ASSERT_EQ(chan.SendCmd(RESET), kFrameOk);
  TakeBegin();
  chan.LastIndex = 0;
  EXPECT_EQ(chan.SendCmd(NOP), kFrameOk);
}

// ---- data space and EEPROM ----

TEST_F(UnitMemory, SingleDataBytesStoreAndLoad) {
  // A single ST byte at 0x0100 is read back by LD from the same address. An address of 0x10000
  // lies beyond the data space and is refused after the acknowledge.
  Attach("sh7047");
  ASSERT_EQ(chan.SetAddress(0x0100, 0), 0);
  ASSERT_EQ(chan.SendCmd8(ST, 0x42), kFrameOk);
  ASSERT_EQ(chan.SendCmd(GET_ADR), kFrameOk);
  ASSERT_EQ(chan.SendCmd(LD), kFrameOk);
  EXPECT_EQ(Reply(), Bytes{0x42});
  ASSERT_EQ(chan.SetAddress(0x10000, 0), 0);
  EXPECT_EQ(chan.SendCmd(LD), kFrameAckForReply + kFrameNack) << "outside the data space";
}

// The host's register-by-register TWI transfers, on an ATmega328 (registers 0xB8...).
class TwiEeprom : public UnitLink {
 protected:
  // TWBR, TWDR and TWCR of the ATmega328's TWI. The TWCR values used below combine TWINT 0x80,
  // TWEA 0x40, TWSTA 0x20, TWSTO 0x10 and TWEN 0x04: 0xE4 is start, 0x84 sends or takes a byte,
  // 0xC4 takes one with ACK, 0x94 is stop, and 0xD4 is stop with TWEA.
  static constexpr uint32_t kPort = 0x28, kTwbr = 0xB8, kTwdr = 0xBB, kTwcr = 0xBC;

  void Store(uint32_t address, uint8_t value) {
    ASSERT_EQ(chan.SetAddress(address, 0), 0);
    ASSERT_EQ(chan.SendCmd8(ST, value), kFrameOk) << chan.LastError;
  }
  // Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that yields a
  // value.
  uint8_t Load(uint32_t address) {
    EXPECT_EQ(chan.SetAddress(address, 0), 0);
    EXPECT_EQ(chan.SendCmd(LD), kFrameOk) << chan.LastError;
    return chan.RxData[0];
  }
  // Sends a start condition, then the device byte and the cell address high byte first, clocking
  // each byte out with 0x84.
  void Address(uint8_t device, uint32_t at) {
    Store(kTwcr, 0xE4);
    for (uint8_t b : {device, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)}) {
      Store(kTwdr, b);
      Store(kTwcr, 0x84);
    }
  }
  // One bus write; the host splits at 64-byte pages, this does not.
  void BusWrite(uint32_t at, const Bytes& data) {
    // 0xA0 is the device's write address, and the closing stop (0x94) is what commits the page.
    Address(0xA0, at);
    for (uint8_t b : data) {
      Store(kTwdr, b);
      Store(kTwcr, 0x84);
    }
    Store(kTwcr, 0x94);
  }
  // A dummy write sets the address. A repeated start with 0xA1 then turns to reading, every byte
  // but the last is acknowledged with 0xC4, and the last gets 0x84 before the stop.
  Bytes BusRead(uint32_t at, std::size_t n) {
    Address(0xA0, at);
    Store(kTwcr, 0xE4);
    Store(kTwdr, 0xA1);
    Store(kTwcr, 0x84);
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) {
      Store(kTwcr, i + 1 < n ? 0xC4 : 0x84);
      out.push_back(Load(kTwdr));
    }
    Store(kTwcr, 0xD4);
    return out;
  }
  // Reads the unit's EEPROM directly, bypassing the bus, so the tests can check what was actually
  // stored.
  Bytes Cells(uint32_t at, std::size_t n) {
    return With([&](VirtualUnit& u) {
      auto e = u.Eeprom().subspan(at, n);
      return Bytes(e.begin(), e.end());
    });
  }
};

// 0x3F is the last cell of the 64-byte page 0x00..0x3F, so the first two writes fill two different
// pages. The read then crosses the page boundary in one go.
TEST_F(TwiEeprom, PagesAreWrittenAtStopAndWrapInsideTheirPage) {
  Attach("atmega328");
  Store(kPort, 0x03);
  Store(kTwbr, 12);
  BusWrite(0x003F, {0x11});
  BusWrite(0x0040, {0x22, 0x33});
  EXPECT_EQ(BusRead(0x003F, 3), (Bytes{0x11, 0x22, 0x33}));
  EXPECT_EQ(Cells(0x3F, 3), (Bytes{0x11, 0x22, 0x33}));
  // The second byte goes past 0x7F and wraps to 0x40, the start of the page 0x40..0x7F, rather
  // than moving on to 0x80.
  BusWrite(0x007F, {0x44, 0x55});
  EXPECT_EQ(Cells(0x7F, 1), Bytes{0x44});
  EXPECT_EQ(Cells(0x40, 1), Bytes{0x55}) << "a bus write does not cross its page";
}

// The device byte, address 0x0010 and data 0x99 are all sent, but a start comes where the stop
// should be, so cell 0x10 keeps its erased 0xFF.
TEST_F(TwiEeprom, RepeatedStartWithoutStopWritesNothing) {
  Attach("atmega128");  // registers 0x70.. on this one
  const auto write = [&](uint32_t reg, uint8_t v) {
    ASSERT_EQ(chan.SetAddress(reg, 0), 0);
    ASSERT_EQ(chan.SendCmd8(ST, v), kFrameOk);
  };
  write(0x74, 0xE4);
  for (uint8_t b : {0xA0, 0x00, 0x10, 0x99}) {
    write(0x73, b);
    write(0x74, 0x84);
  }
  write(0x74, 0xE4);
  EXPECT_EQ(Cells(0x10, 1), Bytes{0xFF});
}

TEST_F(UnitMemory, DirectEepromBlocksEchoTheirRequest) {
  Attach("sh7047");
  const Bytes data = RandomBytes(100, 5);
  // 100 bytes from 0x0030 as the host splits them: 16, 64 and 20 bytes.
  std::size_t i = 0;
  // Each ST payload is the address low byte, a zero high byte and a count, followed by the data.
  // The chunks cover 0x30..0x3F, 0x40..0x7F and 0x80..0x93.
  for (auto [at, n] : {std::pair{0x30, 16}, std::pair{0x40, 64}, std::pair{0x80, 20}}) {
    Bytes payload = {static_cast<uint8_t>(at), 0x00, static_cast<uint8_t>(n)};
    payload.insert(payload.end(), data.begin() + i, data.begin() + i + n);
    ASSERT_EQ(chan.SendCommand(ST, static_cast<int>(payload.size()), payload.data()), kFrameOk);
    i += static_cast<std::size_t>(n);
  }
  Bytes read;
  for (auto [at, n] :
       {std::pair{0x30, 32}, std::pair{0x50, 32}, std::pair{0x70, 32}, std::pair{0x90, 4}}) {
    // LD sends only the three-byte header. The reply echoes it, then carries n bytes, and
    // 32+32+32+4 reads back all 100.
    const Bytes request = {static_cast<uint8_t>(at), 0x00, static_cast<uint8_t>(n)};
    ASSERT_EQ(chan.SendCommand(LD, 3, request.data()), kFrameOk);
    ASSERT_EQ(chan.RxLength, n + 3);
    EXPECT_EQ(Bytes(chan.RxData, chan.RxData + 3), request);
    read.insert(read.end(), chan.RxData + 3, chan.RxData + 3 + n);
  }
  EXPECT_EQ(read, data);
  // The count says 4 but only two data bytes follow, so the frame is refused.
  const Bytes tooShort = {0x00, 0x00, 4, 1, 2};
  EXPECT_EQ(chan.SendCommand(ST, 5, tooShort.data()), kFrameNack);
  Attach("atmega128");
  EXPECT_EQ(chan.SendCommand(LD, 3, Bytes{0, 0, 8}.data()), kFrameAckForReply + kFrameNack)
      << "only the revised command set moves EEPROM blocks";
}

// ---- tunnel ----

TEST_F(UnitMemory, TunnelReachesTheInnerUnitAndLeavesAsTheHostDoes) {
  Attach("atsamc21g18");
  // Open must come before start. Start makes the inner unit send its own begin byte, and the
  // one-byte GET_HW_T reply 0x3F (0x7F00 top) then shows the ATmega328 answering.
  EXPECT_EQ(chan.SendCmd8(SND_SPEC, kSpecTunnelOpen), kFrameOk);
  EXPECT_EQ(chan.SendCmd8(SND_SPEC, kSpecTunnelStart), kFrameOk);
  TakeBegin();
  EXPECT_EQ(chan.CheckLink(1), 0);
  ASSERT_EQ(chan.SendCmd(GET_HW_T), kFrameOk);
  EXPECT_EQ(Reply(), Bytes{0x3F}) << "the ATmega328 behind the tunnel";
  // DoubleAckProbe starts at 1. The channel ends with it at 2 when two acknowledges arrive through
  // the tunnel and at 0 when only one comes on the direct link.
  chan.DoubleAckProbe = 1;
  EXPECT_EQ(chan.SendCmd8(SND_SPEC, kSpecDoubleAck), kFrameOk) << chan.LastError;
  EXPECT_EQ(chan.DoubleAckProbe, 2);

  // The inner unit is reset and the tunnel closed. Drain then discards whatever bytes came back
  // before the leave code, and the 14-byte reply afterwards comes from the SAMC itself.
  chan.SendCmd(RESET);
  chan.SendCmd8(SND_SPEC, kSpecTunnelClose);
  Drain();
  chan.SendCmd8(SND_SPEC, kSpecLeaveTunnel);
  EXPECT_FALSE(With([](VirtualUnit& u) { return u.Tunnelling(); }));
  ASSERT_EQ(chan.SendCmd(GET_HW_T), kFrameOk) << chan.LastError;
  EXPECT_EQ(chan.RxLength, 14);
  chan.DoubleAckProbe = 1;
  EXPECT_EQ(chan.SendCmd8(SND_SPEC, kSpecDoubleAck), kFrameOk);
  EXPECT_EQ(chan.DoubleAckProbe, 0) << "one acknowledge on a direct link";
}

TEST_F(UnitMemory, TunnelNeedsItsOpeningCodeFirst) {
  Attach("atsamc21g18");
  // Start without open is refused. Any other frame between open and start, here a NOP, cancels the
  // opening.
  EXPECT_EQ(chan.SendCmd8(SND_SPEC, kSpecTunnelStart), kFrameNack);
  EXPECT_EQ(chan.SendCmd8(SND_SPEC, kSpecTunnelOpen), kFrameOk);
  EXPECT_EQ(chan.SendCmd(NOP), kFrameOk);
  EXPECT_EQ(chan.SendCmd8(SND_SPEC, kSpecTunnelStart), kFrameNack);
  EXPECT_FALSE(With([](VirtualUnit& u) { return u.Tunnelling(); }));
}

// ---- faults ----

// Damaged frames are refused or dropped and the link falls back into step: with retries
// every page gets through, and none is ever stored from a damaged frame.
TEST_F(UnitMemory, NoisyLineRecoversAndStoresNothingDamaged) {
  UnitOptions noisy;
  noisy.Faults = {11, 0.0005, 0.0005, 0.0005, 0.0005};
  Attach("atmega128", noisy);
  // Each page gets up to eight attempts and counts as written only once a read-back matches.
  // Whenever WritePage reports success the flash must already hold exactly the data, so nothing
  // damaged is ever stored.
  for (uint32_t page = 0; page < 8; ++page) {
    const Bytes data = RandomBytes(256, page);
    const uint32_t a = 0x1000 + 256 * page;
    bool written = false;
    for (int attempt = 0; attempt < 8 && !written; ++attempt) {
      if (chan.WritePage(a, -1, data.data(), 256) == 0) {
        EXPECT_EQ(FlashAt(a, 256), data) << page;
        written = chan.ReadPage(a, 256) == 0 && Reply() == data;
      }
    }
    EXPECT_TRUE(written) << page;
  }
  // A nonzero NACK count shows the fault rates really hit frames during the run.
  EXPECT_GT(With([](VirtualUnit& u) { return u.Counters().Nacks; }), 0) << "faults did happen";
}

TEST_F(UnitMemory, PlannedFaults) {
  UnitOptions plan;
  plan.Faults.WrongPageWrites = 1;
  Attach("atmega328", plan);
  const Bytes data = RandomBytes(128, 9);
  // With WrongPageWrites at 1 only the first page write goes wrong. The mismatch at index 127
  // means bytes 0..126 landed and byte 127 did not.
  ASSERT_EQ(chan.WritePage(0x800, -1, data.data(), 128), 0);
  ASSERT_EQ(chan.WritePage(0x880, 0x880, data.data(), 128), 0);
  const Bytes wrong = FlashAt(0x800, 128);
  EXPECT_EQ(std::mismatch(wrong.begin(), wrong.end(), data.begin()).first - wrong.begin(), 127);
  EXPECT_EQ(FlashAt(0x880, 128), data) << "only the next page write went wrong";

  plan = {};
  // After one answered frame the unit falls silent, and CheckLink reports 1 until a power cycle
  // brings the begin byte back.
  plan.Faults.SilentAfterFrames = 1;
  Attach("atmega328", plan);
  EXPECT_EQ(chan.SendCmd(NOP), kFrameOk);
  EXPECT_EQ(chan.SendCmd(NOP), kFrameTimeout);
  EXPECT_EQ(chan.CheckLink(1), 1);
  unit->PowerCycle();
  TakeBegin();
  EXPECT_EQ(chan.CheckLink(1), 0);

  plan = {};
  // The power cycle lands on the second frame, so the begin byte arrives where the ACK was due.
  // The channel reads it as a NACK, and the unit's index is back at 0.
  plan.Faults.PowerCycleAtFrame = 2;
  Attach("atmega328", plan);
  EXPECT_EQ(chan.SendCmd(NOP), kFrameOk);
  EXPECT_EQ(chan.SendCmd(NOP), kFrameNack) << "the begin byte came instead of an ACK";
  EXPECT_EQ(With([](VirtualUnit& u) { return u.Index(); }), 0);
}

TEST_F(UnitMemory, PacedPageWriteTakesItsWireAndProgramTime) {
  UnitOptions paced;
  paced.PaceWire = true;
  paced.PageWriteMs = 10;
  Attach("atmega128", paced);
  const Bytes data(256, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  // The known address equals the target, so only the data frame goes out. That is 256+4 bytes plus
  // the one-byte acknowledge, which gives 261 bytes: 2,610,000,000/57600 = 45312 µs of wire time,
  // plus 10 ms for the program.
  ASSERT_EQ(chan.WritePage(0, 0, data.data(), 256), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // 261 bytes of 10 bits at 57600 baud, then one page program.
  EXPECT_GE(took, std::chrono::microseconds(261ll * 10'000'000 / 57600 + 10'000));
}

// ---- state ----

TEST(UnitState, KeepsMemoryButNotAnotherUnitsOrItsBootloader) {
  // State saved from one atmega328 loads into another and keeps flash, EEPROM and fuses. The
  // flipped bootloader byte comes back from the profile instead.
  VirtualUnit a(Profile("atmega328"));
  a.Flash()[0x100] = 0x12;
  a.Eeprom()[5] = 0x34;
  a.Fuses()[1] = 0xCC;
  const UnitLayout l = a.Layout();
  const uint8_t bootByte = a.Flash()[l.BootStart];
  a.Flash()[l.BootStart] ^= 0xFF;
  const Bytes state = a.SaveState();

  VirtualUnit b(Profile("atmega328"));
  ASSERT_TRUE(b.LoadState(state));
  EXPECT_EQ(b.Flash()[0x100], 0x12);
  EXPECT_EQ(b.Eeprom()[5], 0x34);
  EXPECT_EQ(b.Fuses()[1], 0xCC);
  EXPECT_EQ(b.Flash()[l.BootStart], bootByte) << "the bootloader comes from the profile";

  // A state saved from another profile is rejected.
  VirtualUnit other(Profile("atmega128"));
  EXPECT_FALSE(other.LoadState(state));
  // Every truncation is rejected, from empty to one byte short of the full state.
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, state.size() / 2, state.size() - 1}) {
    EXPECT_FALSE(b.LoadState(std::span(state).first(cut))) << cut;
  }
}

}  // namespace
}  // namespace zazedura::unit::testing
