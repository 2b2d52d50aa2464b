/*
 * Checks the frame layer against fixed wire bytes: checksums, acknowledge bytes, scrambling in
 * both directions, command frames, and reply decoding with its truncation and index errors. It
 * also covers the acknowledge index cycle, error texts, the double acknowledge probe, and how a
 * begin byte met where an answer is due is checked before it counts as a restart. ReplyFrame
 * builds the unit's side of a reply for these tests and for the command set tests. The LineSpeed
 * test checks HeardAt against bytes sent at one baud rate and sampled at another. Answers are
 * queued before each call, since reads on the memory line end at once when nothing is left.
 */
#include "link/frame_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "link/command_set.h"
#include "link/line_speed.h"
#include "link_fixture.h"

namespace zazedura::testing {

// The length byte holds the low eight bits of the size, so 256 bytes go out as 0. Each data byte
// is scrambled by its position and the total size, and the checksum over all earlier bytes
// follows, low byte first.
Bytes ReplyFrame(uint8_t what, int index, const Bytes& data) {
  Bytes f = {what, static_cast<uint8_t>(index), static_cast<uint8_t>(data.size() & 0xFF)};
  for (std::size_t i = 0; i < data.size(); ++i) f.push_back(ScrambleIn(data[i], i, data.size()));
  const uint16_t crc = Checksum(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

struct ChecksumCase {
  Bytes bytes;
  uint16_t expected;
};

// The {0x00, 0x01, 0x00} case is the NOP frame's header and payload; its sum 0x1BB3 is the B3 1B
// trailer in CommandFramesOnTheWire.
TEST(Checksum, ReferenceValues) {
  const ChecksumCase cases[] = {
      {{}, 0x0001},
      {{'a', 'b', 'c'}, 0x7BE7},
      {{0x00, 0x01, 0x00}, 0x1BB3},
      {{0x01, 0x01, 0x00}, 0xDE2B},
      {{0x0A, 0x01, 0x2F}, 0x6138},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Checksum(c.bytes.data(), c.bytes.size()), c.expected);
  }
}

// The low nibble carries the index, and the high bits change with the index and between ACK and
// NACK, e.g. ACK 1 is 0x91 but NACK 1 is 0xC1.
TEST(AckByte, CheckBitsByIndex) {
  EXPECT_EQ(MakeAckByte(true, 1), 0x91);
  EXPECT_EQ(MakeAckByte(true, 2), 0xF2);
  EXPECT_EQ(MakeAckByte(true, 15), 0xDF);
  EXPECT_EQ(MakeAckByte(false, 1), 0xC1);
  EXPECT_EQ(MakeAckByte(false, 2), 0xA2);
}

// Inbound scrambling depends on position and total length, outbound only on position; lengths 1,
// 2, 255 and 256 cover the edges, including the full frame sent with length 0.
TEST(Scrambling, RoundTripsInBothDirections) {
  for (std::size_t n : {1u, 2u, 255u, 256u}) {
    for (std::size_t i = 0; i < n; ++i) {
      for (int v : {0x00, 0x5A, 0xFF}) {
        const auto b = static_cast<uint8_t>(v);
        EXPECT_EQ(UnscrambleIn(ScrambleIn(b, i, n), i, n), b);
        EXPECT_EQ(UnscrambleOut(ScrambleOut(b, i), i), b);
      }
    }
  }
}

using FrameLayer = ScriptedLink;

struct WireCase {
  const char* name;
  uint8_t command;
  Bytes payload;
  Bytes wire;
};

// Only the data command's payload is scrambled (12 34 becomes A8 83); SET_ADR and SND_SPEC
// payloads go out plain, and the last two bytes are the checksum, low byte first.
TEST_F(FrameLayer, CommandFramesOnTheWire) {
  const WireCase cases[] = {
      {"NOP", NOP, {0x00}, {0x00, 0x01, 0x00, 0xB3, 0x1B}},
      {"SND_DATA erase+write", 0x68, {0x12, 0x34}, {0x68, 0x02, 0xA8, 0x83, 0x3F, 0xEB}},
      {"SET_ADR 0x0100", SET_ADR, {0x00, 0x01}, {0x04, 0x02, 0x00, 0x01, 0xAC, 0xE6}},
      {"SND_SPEC 0xA0", SND_SPEC, {0xA0}, {0x0A, 0x01, 0xA0, 0xC9, 0x61}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chan.SendCommand(c.command, static_cast<int>(c.payload.size()), c.payload.data());
    EXPECT_EQ(Sent(), c.wire);
  }
  // SendCmd puts out the same frame as a one-byte zero payload.
  chan.SendCmd(NOP);
  EXPECT_THAT(Sent(), ElementsAre(0x00, 0x01, 0x00, 0xB3, 0x1B));
}

// The checksum covers the 258 header and payload bytes, and the last payload byte 0xFF goes out
// scrambled as 0x4A.
TEST_F(FrameLayer, FullPayloadTravelsWithLengthZero) {
  const Bytes payload(256, 0xFF);
  Answer({MakeAckByte(true, 1)});
  EXPECT_EQ(chan.SendCommand(SND_DATA, 256, payload.data()), kFrameOk);
  const Bytes wire = Sent();
  ASSERT_EQ(wire.size(), 260u);
  EXPECT_EQ(wire[1], 0x00);
  EXPECT_EQ(wire[2 + 255], 0x4A);
  EXPECT_EQ(Checksum(wire.data(), 258), wire[258] | wire[259] << 8);
}

// A count above 256 is cut to a full frame of 2 + 256 + 2 bytes.
TEST_F(FrameLayer, OversizedPayloadIsCutTo256) {
  const Bytes payload(300, 0x11);
  chan.SendCommand(SND_DATA, 300, payload.data());
  EXPECT_EQ(Sent().size(), 260u);
}

// A zero count still sends one zero byte with length 1, and the caller's byte is neither sent nor
// changed.
TEST_F(FrameLayer, EmptyPayloadSendsOneZeroAndLeavesCallerBufferAlone) {
  uint8_t caller[1] = {0x77};
  chan.SendCommand(SND_SPEC, 0, caller);
  EXPECT_EQ(caller[0], 0x77);
  const Bytes wire = Sent();
  ASSERT_EQ(wire.size(), 5u);
  EXPECT_EQ(wire[1], 0x01);
  EXPECT_EQ(wire[2], 0x00);
}

TEST_F(FrameLayer, ReplyFramesDecode) {
  // 09 02 01 F0 05 7B: index 2, one byte 0x5A.
  chan.LastIndex = 1;
  // With LastIndex 1 the reply's index 2 is the expected one, and the data byte F0 unscrambles to
  // 0x5A.
  Answer({0x09, 0x02, 0x01, 0xF0, 0x05, 0x7B});
  ASSERT_EQ(chan.ReadReply(), kFrameOk);
  EXPECT_EQ(chan.RxWhat, 0x09);
  EXPECT_EQ(chan.RxLength, 1);
  EXPECT_EQ(chan.RxData[0], 0x5A);

  // 01 03 02 B7 B5 51 BE: index 3, bytes 00 01.
  Answer({0x01, 0x03, 0x02, 0xB7, 0xB5, 0x51, 0xBE});
  // The second reply's index 3 follows on, and LastIndex moves with it.
  ASSERT_EQ(chan.ReadReply(), kFrameOk);
  EXPECT_EQ(chan.RxLength, 2);
  EXPECT_EQ(chan.RxData[0], 0x00);
  EXPECT_EQ(chan.RxData[1], 0x01);
  EXPECT_EQ(chan.LastIndex, 3);
}

// Flipping the low bit of any data or checksum byte must fail the checksum; header bytes are left
// alone, so the index check cannot fail first.
TEST_F(FrameLayer, AnyChangedDataOrChecksumByteFailsTheChecksum) {
  const Bytes frames[] = {{0x09, 0x02, 0x01, 0xF0, 0x05, 0x7B},
                          {0x01, 0x03, 0x02, 0xB7, 0xB5, 0x51, 0xBE}};
  for (const auto& frame : frames) {
    for (std::size_t pos = 3; pos < frame.size(); ++pos) {
      Bytes bad = frame;
      bad[pos] ^= 0x01;
      // One below the frame's index, so its index is the expected one.
      chan.LastIndex = frame[1] - 1;
      Answer(bad);
      EXPECT_EQ(chan.ReadReply(), kFrameChecksum) << "byte " << pos;
      EXPECT_EQ(Error(), "<CRC_ER>");
    }
  }
}

TEST_F(FrameLayer, DlenZeroCarries256Bytes) {
  Bytes data(256);
  for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i);
  Answer(ReplyFrame(0x09, 1, data));
  ASSERT_EQ(chan.ReadReply(), kFrameOk);
  EXPECT_EQ(chan.RxLength, 256);
  EXPECT_EQ(Bytes(chan.RxData, chan.RxData + 256), data);
}

struct TruncatedCase {
  std::size_t keep;  // bytes of a 2-byte reply that arrive
  int code;
  const char* text;
};

// Cutting a two-byte reply after each position gives the code and text of the first missing field;
// a missing index byte reports kFrameNack, and data bytes are counted from 0.
TEST_F(FrameLayer, MissingReplyBytesGiveTheirCodes) {
  const Bytes frame = ReplyFrame(0x09, 1, {0x10, 0x20});
  const TruncatedCase cases[] = {
      {0, kFrameTimeout, "<error rdmsg WHAT>"},  {1, kFrameNack, "<error rdmsg INDEX>"},
      {2, kFrameNoDlen, "<error rdmsg DLEN>"},   {3, kFrameNoData, "<error rdmsg D 0>"},
      {4, kFrameNoData, "<error rdmsg D 1>"},    {5, kFrameNoCrcLo, "<error rdmsg CRCLO>"},
      {6, kFrameNoCrcHi, "<error rdmsg CRCHI>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    // Reset each round so the reply's index 1 is expected.
    chan.LastIndex = 0;
    Answer(Bytes(frame.begin(), frame.begin() + static_cast<long>(c.keep)));
    EXPECT_EQ(chan.ReadReply(), c.code);
    EXPECT_EQ(Error(), c.text);
  }
}

// Only two data bytes arrive, so the read stops at byte 2 of the promised 256.
TEST_F(FrameLayer, ReplyPromisingMoreThanArrivesEndsWithMissingByte) {
  Answer({0x09, 0x01, 0x00, 0x11, 0x22});  // DLEN 0 promises 256 bytes
  EXPECT_EQ(chan.ReadReply(), kFrameNoData);
  EXPECT_EQ(Error(), "<error rdmsg D 2>");
}

// After the wrong index, LastIndex takes the unit's 9 so later exchanges follow on from it; the
// text shows the expected 5 and the received 9.
TEST_F(FrameLayer, ReplyIndexErrorResynchronises) {
  chan.LastIndex = 4;
  Answer(ReplyFrame(0x09, 9, {0x01}));
  EXPECT_EQ(chan.ReadReply(), kFrameDataIndex);
  EXPECT_EQ(Error(), "<DATA index error 5 <- 9>");
  EXPECT_EQ(chan.LastIndex, 9);
}

struct AckCase {
  const char* name;
  int lastIndexBefore;
  uint8_t byte;
  int code;
  const char* text;
  int lastIndexAfter;
};

// LastIndex follows an ACK or NACK even when its index is wrong, and a NACK must repeat the
// current index. An answer with bad check bits or with bit 7 clear is a NACK that leaves LastIndex
// alone.
TEST_F(FrameLayer, AcknowledgeDecoding) {
  const AckCase cases[] = {
      {"first ACK after reset", 0, 0x91, kFrameOk, "[ACK 1]", 1},
      {"ACK with a skipped index", 0, MakeAckByte(true, 5), kFrameAckIndex,
       "<ACK index error 1 <= 5>", 5},
      {"ACK after 15 wraps to 2", 15, 0xF2, kFrameOk, "[ACK 2]", 2},
      {"ACK 1 after 15 is wrong", 15, 0x91, kFrameAckIndex, "<ACK index error 2 <= 1>", 1},
      {"NACK repeats the index", 2, 0xA2, kFrameNack, "[NACK 2]", 2},
      {"NACK with another index", 3, 0xA2, kFrameNackIndex, "<NACK index error 3 <= 2>", 2},
      {"bad check bits", 1, 0xD2, kFrameNack, "<BAD ACK 2 (0xd2)>", 1},
      {"bad NACK check bits", 1, 0xC2, kFrameNack, "<BAD NACK 2 (0xc2)>", 1},
      {"bit 7 clear: a damaged answer, not ACK 2", 1, 0x72, kFrameNack, "<BAD ACK 2 (0x72)>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chan.LastIndex = c.lastIndexBefore;
    EXPECT_EQ(chan.DecodeAck(c.byte), c.code);
    EXPECT_EQ(Error(), c.text);
    EXPECT_EQ(chan.LastIndex, c.lastIndexAfter);
  }
}

// Indexes run from 1 to 15 once and then wrap to 2, so 0 and 1 occur only at the start: seen[14]
// is 15 and seen[15] is 2.
TEST_F(FrameLayer, IndexCycleSkipsZeroAndOneAfterTheFirstRound) {
  std::vector<int> seen;
  for (int i = 0; i < 17; ++i) {
    const int expected = i == 0 ? 1 : NextIndex(seen.back());
    ASSERT_EQ(chan.DecodeAck(MakeAckByte(true, expected)), kFrameOk);
    seen.push_back(chan.LastIndex);
  }
  EXPECT_EQ(seen[14], 15);
  EXPECT_EQ(seen[15], 2);
  EXPECT_EQ(seen[16], 3);
}

// The index error leaves LastIndex at 5, so the following ACK 6 is accepted.
TEST_F(FrameLayer, IndexErrorThenNextAckMustContinueFromIt) {
  Answer({MakeAckByte(true, 5), MakeAckByte(true, 6)});
  EXPECT_EQ(chan.SendCmd(NOP), kFrameAckIndex);
  EXPECT_EQ(chan.SendCmd(NOP), kFrameOk);
}

// Where a reply frame is due, an acknowledge fails: its own decode code is added to
// kFrameAckForReply, so even a correct ACK 1 does not give kFrameOk.
TEST_F(FrameLayer, AckWhereReplyExpectedIsFailure) {
  Answer({0x91});
  EXPECT_EQ(chan.SendCmd8(GET_DATA, 0x30), kFrameAckForReply + kFrameOk);
  Answer({MakeAckByte(true, 7)});
  EXPECT_EQ(chan.SendCmd8(GET_DATA, 0x30), kFrameAckForReply + kFrameAckIndex);
}

// Failure texts end with the command byte, the length byte and the first plain payload byte in
// hex.
TEST_F(FrameLayer, FailureTextCarriesTheContext) {
  // Nothing is queued, so the NOP's acknowledge read times out.
  EXPECT_EQ(chan.SendCmd(NOP), kFrameTimeout);
  EXPECT_EQ(Error(), "<NO ack/nack> [00|01|00..]");

  // Flipping the checksum's high byte makes the 48-byte reply fail its check.
  Bytes bad = ReplyFrame(0x09, 1, Bytes(48, 0x42));
  bad.back() ^= 0xFF;
  Answer(bad);
  EXPECT_EQ(chan.SendCmd8(GET_DATA, 0x30), kFrameChecksum);
  EXPECT_EQ(Error(), "<CRC_ER> [09|01|30..]");

  const uint8_t plain[2] = {0x12, 0x34};
  chan.SendCommand(0x68, 2, plain);
  EXPECT_THAT(Error(), EndsWith(" [68|02|12..]"));  // the plain byte, not the scrambled one
}

TEST_F(FrameLayer, ReplyIsUntrustedInEveryByte) {
  // Random garbage never reads or writes outside the frame buffers (ASan checks).
  std::srand(7);
  // The fixed seed keeps the garbage the same on every run, and lengths up to 299 bytes cover
  // frames both short and long.
  for (int round = 0; round < 2000; ++round) {
    Bytes junk(static_cast<std::size_t>(std::rand() % 300));
    for (auto& b : junk) b = static_cast<uint8_t>(std::rand());
    Answer(junk);
    chan.ReadReply();
    // Leftover bytes are drained so each round starts on an empty line.
    while (line->Pending(0) != 0) {
      uint8_t drop;
      chan.ReadByte(drop);
    }
  }
  SUCCEED();
}

struct ProbeCase {
  const char* name;
  Bytes answer;
  int code;
  int probeAfter;
};

// With the probe armed, one answer byte switches it off, two make the second byte the acknowledge
// and set it to 2, and silence leaves it armed; TimeoutMode stays 800 throughout.
TEST_F(FrameLayer, DoubleAcknowledgeProbe) {
  const ProbeCase cases[] = {
      {"one byte: direct link", {0x91}, kFrameOk, 0},
      {"two bytes: the second counts", {0xC1, 0x91}, kFrameOk, 2},
      {"no byte: stays armed", {}, kFrameTimeout, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chan.LastIndex = 0;
    chan.DoubleAckProbe = 1;
    Answer(c.answer);
    EXPECT_EQ(chan.SendCmd8(SND_SPEC, kSpecDoubleAck), c.code);
    EXPECT_EQ(chan.DoubleAckProbe, c.probeAfter);
    EXPECT_EQ(chan.TimeoutMode, 800);
  }
}

struct HeardCase {
  const char* name;
  Bytes sent;
  uint32_t sentBaud;
  uint32_t heardBaud;
  Bytes heard;
};

// Worked out by hand from the bit timing of 8N1 frames.
TEST(LineSpeed, BytesAtAnotherSpeedAreHeardAsAUartSamplesThem) {
  // At the same rate bytes are heard unchanged, and sending nothing gives nothing heard.
  const HeardCase cases[] = {
      {"same speed: unchanged", {0xEF, 0x00, 0xFF}, 57600, 57600, {0xEF, 0x00, 0xFF}},
      {"begin byte at twice the speed", {0xEF}, 57600, 115200, {0xFE, 0xFE}},
      {"check byte at half the speed: start bits too short to be taken", {0xBF}, 115200, 57600, {}},
      {"zero at half the speed", {0x00}, 115200, 57600, {0xF8}},
      {"all high data: one byte of low start", {0xFF}, 57600, 115200, {0xFE}},
      {"begin byte at 500000: lows of the start and of bit 4", {0xEF}, 57600, 500000, {0x00, 0x00}},
      {"a stop bit sampled low is a framing error, passed on as 0", {0x00}, 57600, 115200, {0x00}},
      {"nothing sent", {}, 57600, 115200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeardAt(c.sent, c.sentBaud, c.heardBaud), c.heard);
  }
}

struct RestartCase {
  const char* name;
  uint8_t speedCode;  // PC-only speed code the port is set to
  Bytes answer;       // where the acknowledge is due
  Bytes checkAnswer;  // what comes back to a check byte
  bool restart;
  bool checkByteSent;
};

// A begin byte where an answer is due is a restart only when the unit, asked with the check
// byte, does not answer as a unit in the session would.
TEST_F(FrameLayer, BeginByteWhereAnAnswerIsDueIsCheckedBeforeItCountsAsARestart) {
  const uint8_t running = MakeAckByte(true, 6);  // check answers keep the running index
  // A lone begin byte, or FE FE at 115200, makes the channel send a check byte. Silence or an
  // index-0 answer such as 0xD0 counts as a restart, while the running ACK does not, and any other
  // bytes are a bad acknowledge with no check byte sent.
  const RestartCase cases[] = {
      {"fresh bootloader answers with index 0", 128, {kBeginByte}, {0xD0}, true, true},
      {"no answer: a bootloader at another speed", 128, {kBeginByte}, {}, true, true},
      {"running index: an acknowledge damaged into 0xEF",
       128,
       {kBeginByte},
       {running},
       false,
       true},
      {"0xEF followed by more: stale bytes", 128, {kBeginByte, 0x91}, {}, false, false},
      {"at 115200 the 57600 begin byte comes as FE FE", 129, {0xFE, 0xFE}, {}, true, true},
      {"at 115200 a single FE is just a bad acknowledge", 129, {0xFE}, {}, false, false},
      {"at 115200 a plain 0xEF, where the line keeps no speed",
       129,
       {kBeginByte},
       {0xD0},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Code 129 sets 115200, the rate at which a 57600 begin byte is heard as FE FE.
    ASSERT_EQ(chan.SetSpeed(c.speedCode), 0);
    chan.SetTimeoutMode(800);
    Sent();
    line->SetWriteHook(0, [&](const uint8_t* bytes, std::size_t count) {
      if (count == 1 && bytes[0] == kCheckByte) Answer(c.checkAnswer);
    });
    // With LastIndex 5, ACK 6 is what a unit still in the session sends back to the check byte.
    chan.LastIndex = 5;
    chan.BeginHeard = false;
    Answer(c.answer);
    EXPECT_NE(chan.SendCmd(NOP), kFrameOk);
    EXPECT_EQ(chan.BeginHeard, c.restart);
    const Bytes sent = Sent();
    EXPECT_EQ(!sent.empty() && sent.back() == kCheckByte, c.checkByteSent);
    line->SetWriteHook(0, nullptr);
    uint8_t left = 0;
    // Drain whatever the case left unread.
    while (chan.ReadByte(left) != 0) {
    }
  }
}

}  // namespace
}  // namespace zazedura::testing
