// The unit against literal bytes on the wire: framing, scrambling, acknowledge index.
#include <random>

#include "unit_fixture.h"

namespace zazedura::unit::testing {
namespace {

// Literal request frames compared byte for byte with what the unit answers; the other tests build
// their frames with Frame.
const Bytes kNop = {0x00, 0x01, 0x00, 0xB3, 0x1B};
const Bytes kSetAdr0100 = {0x04, 0x02, 0x00, 0x01, 0xAC, 0xE6};
const Bytes kSndData1234 = {0x68, 0x02, 0xA8, 0x83, 0x3F, 0xEB};

// Power-on sends one byte before any request; two identical NOPs get different answers because
// each acknowledge moves the index on.
TEST(UnitWire, PowerOnAnnouncesAndTheFirstNopIsAckOne) {
  WiredUnit w(Profile("atmega128"));
  w.unit.PowerOn();
  EXPECT_EQ(w.out, Bytes{0xEF});
  EXPECT_EQ(w.Send(kNop), Bytes{0x91});
  EXPECT_EQ(w.Send(kNop), Bytes{0xF2});
}

TEST(UnitWire, SetAddressAndPageWriteFromTheWireVectors) {
  WiredUnit w(Profile("atmega128"));
  w.unit.PowerOn();
  EXPECT_EQ(w.Send(kSetAdr0100), Bytes{0x91});
  EXPECT_EQ(w.unit.Address(), 0x0100u);
  EXPECT_EQ(w.Send(kSndData1234), Bytes{0xF2});
  EXPECT_EQ(w.unit.Flash()[0x100], 0x12);
  EXPECT_EQ(w.unit.Flash()[0x101], 0x34);
  EXPECT_EQ(w.unit.Flash()[0x102], 0xFF) << "erased, and the buffer held nothing there";
  // The address after the write is the page start plus the data length: 0x100 + 2 = 0x102.
  EXPECT_EQ(w.unit.Address(), 0x0102u) << "page start + data length";
}

TEST(UnitWire, ReplyFramesMatchTheWireVectors) {
  // A unit whose flash top is 0x10000 answers GET_HW_T with the two bytes 00 01.
  UnitProfile p = Profile("atmega128");
  // The profile is enlarged so the flash top comes out at 0x10000, as the comment above says; an
  // empty string from CheckProfile means it is accepted.
  p.FlashBytes = 0x10100;
  ASSERT_EQ(CheckProfile(p), "");
  WiredUnit w(p);
  w.unit.PowerOn();
  w.unit.Flash()[0x100] = 0x5A;
  EXPECT_EQ(w.Send(kSetAdr0100), Bytes{0x91});
  // A count byte of 1 asks for the single byte planted at 0x100, and the whole reply frame is
  // compared with the expected bytes.
  EXPECT_EQ(w.Send(Frame(GET_DATA, {0x01})), (Bytes{0x09, 0x02, 0x01, 0xF0, 0x05, 0x7B}));
  EXPECT_EQ(w.Send({0x01, 0x01, 0x00, 0x2B, 0xDE}),
            (Bytes{0x01, 0x03, 0x02, 0xB7, 0xB5, 0x51, 0xBE}));
}

TEST(UnitWire, IndexCyclesAndOnlyAnswersThatAdvanceItMoveIt) {
  WiredUnit w(Profile("atmega328"));
  w.unit.PowerOn();
  EXPECT_EQ(w.Send({kCheckByte}), Bytes{MakeAckByte(true, 0)});
  // After 15 the next index is 2, not 0 or 1; the check byte after each NOP repeats the current
  // index without advancing it.
  const int expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 2, 3};
  for (int index : expected) {
    ASSERT_EQ(w.Send(kNop), Bytes{MakeAckByte(true, index)}) << index;
    EXPECT_EQ(w.Send({kCheckByte}), Bytes{MakeAckByte(true, index)});
  }
  // The same NOP with its last byte altered is refused, and the refusal carries the current index
  // 3 unchanged.
  EXPECT_EQ(w.Send({0x00, 0x01, 0x00, 0xB3, 0x1C}), Bytes{MakeAckByte(false, 3)});
  // Byte 1 of the reply carries index 4, so a reply frame advances the index just as an
  // acknowledge does.
  EXPECT_EQ(w.Send(Frame(GET_ADR, {0x00}))[1], 4) << "a reply frame advances like an ACK";
  // After a power cycle the first NOP is answered exactly as it is after the first power-on.
  w.unit.PowerCycle();
  EXPECT_EQ(w.Send(kNop), Bytes{0x91});
}

TEST(UnitWire, BadChecksumsGetNacksWithTheCurrentIndex) {
  WiredUnit w(Profile("atmega328"));
  w.unit.PowerOn();
  EXPECT_EQ(w.Send(kNop), Bytes{0x91});
  // A frame with a broken check is refused at the current index, and the next good NOP still
  // advances normally.
  EXPECT_EQ(w.Send({0x00, 0x01, 0x01, 0xB3, 0x1B}), Bytes{0xC1}) << "NACK 1";
  EXPECT_EQ(w.Send(kNop), Bytes{0xF2});
  EXPECT_EQ(w.Send({0x00, 0x01, 0x00, 0x00, 0x1B}), Bytes{0xA2}) << "NACK 2";
  EXPECT_EQ(w.unit.Counters().Nacks, 2);
}

TEST(UnitWire, MalformedRequestsAreRefusedWithoutAdvancing) {
  WiredUnit w(Profile("atmega8"));  // basic command set: no fuses, no speed change
  w.unit.PowerOn();
  // The atmega8 profile refuses all of these; every refusal is expected at index 0, which also
  // shows that none of them advanced the index.
  const Bytes refused[] = {
      Frame(SET_ADR, {0x01}),             // one address byte
      Frame(SET_ADR, {1, 2, 3, 4, 5}),    // five
      Frame(GET_DATA, {1, 2}),            // two count bytes
      Frame(14, {0x00}),                  // no such opcode
      Frame(RD_FUSES, {0x00}),            // level 0
      Frame(SET_SPEED, {0x01}),           // no high speed
      Frame(SND_SPEC, {0x21}),            // no tunnel
      Frame(SND_SPEC, {kSpecSh2Finish}),  // another family's code
      Frame(LD, {0x00, 0x01, 0x20}),      // no direct EEPROM
  };
  for (const Bytes& frame : refused) {
    // Converting to int makes the failure message print the opcode as a number rather than as a
    // character.
    EXPECT_EQ(w.Send(frame), Bytes{MakeAckByte(false, 0)}) << int{frame[0]};
  }
}

TEST(UnitWire, LineNoiseAndHalfFramesDoNotDisturbTheNextFrame) {
  WiredUnit w(Profile("atmega128"));
  w.unit.PowerOn();
  EXPECT_TRUE(w.Send({0x80, 0xEF, 0xFF, 0x91}).empty()) << "bytes with bit 7 set are noise";
  // Three bytes of an address frame with nothing after them get no answer and leave the unit
  // partway through a frame.
  EXPECT_TRUE(w.Send({0x04, 0x02, 0x00}).empty());
  EXPECT_TRUE(w.unit.HalfFrame());
  // Idling the line drops the partial frame, so the following NOP is read from its first byte.
  w.unit.LineIdle();
  EXPECT_EQ(w.Send(kNop), Bytes{0x91});
  // A frame sent at another speed gets no answer and does not advance the index, as the next NOP's
  // answer shows.
  EXPECT_TRUE(w.Send(kNop, 115200).empty()) << "sent at another speed";
  EXPECT_EQ(w.Send(kNop, 57600), Bytes{0xF2});
}

TEST(UnitWire, FullLengthFramesUseLengthByteZero) {
  WiredUnit w(Profile("atmega128"));
  w.unit.PowerOn();
  w.Send(kSetAdr0100);
  const Bytes page(256, 0xFF);
  // 256 data bytes plus four framing bytes make 260; the length byte 0 stands for 256, and
  // frame[257] is the last data byte as it appears on the wire, which differs from the 0xFF that
  // was written.
  const Bytes frame = Frame(kErasePage | kWritePage | SND_DATA, page);
  ASSERT_EQ(frame.size(), 260u);
  EXPECT_EQ(frame[1], 0x00);
  EXPECT_EQ(frame[257], 0x4A);
  EXPECT_EQ(w.Send(frame), Bytes{MakeAckByte(true, 2)});
  const Bytes reply = w.Send(Frame(GET_DATA, {0x00}));
  // A reply carrying 256 data bytes is 261 bytes long and also uses length byte 0.
  ASSERT_EQ(reply.size(), 261u);
  EXPECT_EQ(reply[2], 0x00) << "DLEN 0 carries 256 bytes";
}

TEST(UnitProfiles, BuiltInOnesAreSoundAndImpossibleOverridesAreRefused) {
  for (const UnitProfile& p : Profiles()) EXPECT_EQ(CheckProfile(p), "") << p.Name;
  // Each case changes a single field of a fresh atmega328 copy, and CheckProfile must return a
  // non-empty message for it.
  struct Case {
    const char* What;
    void (*Change)(UnitProfile&);
  };
  const Case refused[] = {
      {"page size", [](UnitProfile& p) { p.PageSize = 100; }},
      {"boot length", [](UnitProfile& p) { p.BootLength = 0x80; }},
      {"one-byte reply", [](UnitProfile& p) { p.FlashBytes = 0x8100; }},
      {"eeprom size", [](UnitProfile& p) { p.EepromBytes = 1000; }},
      {"no fuses", [](UnitProfile& p) { p.Fuses.clear(); }},
  };
  for (const Case& c : refused) {
    UnitProfile p = Profile("atmega328");
    c.Change(p);
    EXPECT_NE(CheckProfile(p), "") << c.What;
  }
}

// Garbage and random well-formed frames never crash a unit nor touch its bootloader.
TEST(UnitWire, RandomTrafficLeavesTheBootloaderIntact) {
  // A fixed seed makes the 3000 rounds per profile repeat exactly from run to run.
  std::mt19937 random(7);
  for (const UnitProfile& profile : Profiles()) {
    WiredUnit w(profile);
    w.unit.PowerOn();
    const UnitLayout l = w.unit.Layout();
    // The boot region is copied before the traffic starts so it can be compared afterwards.
    const auto boot = w.unit.Flash().subspan(l.BootStart, l.BootEnd - l.BootStart);
    const Bytes before(boot.begin(), boot.end());
    for (int round = 0; round < 3000; ++round) {
      // Lengths run from 1 to 300; on even rounds a prefix of 1 to 256 bytes is wrapped in a
      // well-formed frame whose opcode has bit 7 clear.
      Bytes bytes(1 + random() % 300);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      if (round % 2 == 0) {
        bytes.resize(1 + random() % 256);
        bytes = Frame(static_cast<uint8_t>(random() & 0x7F), bytes);
      }
      // Every 50th round goes at 115200, and 0 is passed on all other rounds.
      w.Send(bytes, round % 50 == 0 ? 115200 : 0);
      // Every third round idles the line, so later rounds also start from a fresh frame start.
      if (round % 3 == 0) w.unit.LineIdle();
    }
    const auto after = w.unit.Flash().subspan(l.BootStart, l.BootEnd - l.BootStart);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin())) << profile.Name;
    // After a power cycle and an idle line, a NOP must get the first answer after power-on, so the
    // traffic left no lasting state behind.
    w.unit.PowerCycle();
    w.unit.LineIdle();
    EXPECT_EQ(w.Send(kNop), Bytes{0x91}) << profile.Name;
  }
}

}  // namespace
}  // namespace zazedura::unit::testing
