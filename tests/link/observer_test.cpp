// The link observer sees what crossed the line, decoded, and changes nothing on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link_fixture.h"

namespace zazedura::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Payload and wire bytes are copied into vectors so they can be checked after OnFrame returns;
// HasPayload keeps whether a payload pointer was given at all.
struct SeenFrame {
  LinkFrame::Kind Type;
  int Command;
  int Index;
  int Code;
  std::string Error;
  Bytes Payload;
  Bytes Wire;
  bool HasPayload;
};

class Recorder : public LinkObserver {
 public:
  void OnFrame(const LinkFrame& f) override {
    frames.push_back({f.Type, f.Command, f.Index, f.Code, f.Error,
                      Bytes(f.Payload, f.Payload + f.PayloadCount),
                      Bytes(f.Wire, f.Wire + f.WireCount), f.Payload != nullptr});
  }
  // Bytes outside frames go to rawOut when sent to the unit and to rawIn when received.
  void OnRawByte(bool toUnit, uint8_t byte) override { (toUnit ? rawOut : rawIn).push_back(byte); }
  // Each retry becomes "command attempt/attempts eCode reason", e.g. "4 1/3 e2 [NACK 1]
  // [04|02|00..]" for the first failed SET_ADR.
  void OnRetry(const LinkRetry& r) override {
    retries.push_back(std::to_string(r.Command) + " " + std::to_string(r.Attempt) + "/" +
                      std::to_string(r.Attempts) + " e" + std::to_string(r.Code) + " " + r.Reason);
  }
  void OnSpeed(uint32_t baud) override { speeds.push_back(baud); }
  void OnStatus(const char* text) override { statuses.push_back(text); }

  std::vector<SeenFrame> frames;
  Bytes rawIn, rawOut;
  std::vector<std::string> retries;
  std::vector<uint32_t> speeds;
  std::vector<std::string> statuses;
};

class Observed : public ScriptedLink {
 protected:
  // The recorder is installed before each test body, and the test stops if SetObserver refuses it.
  void SetUp() override {
    ScriptedLink::SetUp();
    ASSERT_TRUE(chan.SetObserver(&seen));
  }
  Recorder seen;
};

// The same exchanges with and without an observer put the same bytes on the wire and
// end with the same codes.
TEST_F(ScriptedLink, WireIsTheSameWithAnObserver) {
  // Runs the same three commands and returns their codes with every byte written, so two runs
  // compare whole.
  const auto exchange = [&] {
    std::vector<int> codes;
    Answer({MakeAckByte(true, 1)});
    codes.push_back(chan.SendCmd16(SET_ADR, 0x0100));
    Answer(ReplyFrame(0x09, 2, {0x5A}));
    codes.push_back(chan.SendCmd8(GET_DATA, 1));
    const uint8_t data[2] = {0x12, 0x34};
    // A zero byte where the acknowledge is due; only its code must match between runs.
    Answer({0x00});
    codes.push_back(chan.SendCommand(0x68, 2, data));
    return std::pair{codes, Sent()};
  };
  const auto plain = exchange();
  // Reset so the second run expects the same indexes as the first.
  chan.LastIndex = 0;
  Recorder seen;
  ASSERT_TRUE(chan.SetObserver(&seen));
  EXPECT_EQ(exchange(), plain);
  // Three commands and their three answers give six frames.
  EXPECT_EQ(seen.frames.size(), 6u);
}

TEST_F(Observed, CommandShowsPlainPayloadAndWireBytesWithTheExpectedIndex) {
  // After 15 the expected index wraps to 2, and the command frame already reports it.
  chan.LastIndex = 15;
  const uint8_t data[2] = {0x12, 0x34};
  Answer({MakeAckByte(true, 2)});
  ASSERT_EQ(chan.SendCommand(0x68, 2, data), kFrameOk);
  ASSERT_EQ(seen.frames.size(), 2u);
  const SeenFrame& cmd = seen.frames[0];
  EXPECT_EQ(cmd.Type, LinkFrame::kCommand);
  EXPECT_EQ(cmd.Command, 0x68);
  EXPECT_EQ(cmd.Index, 2);  // after 15 comes 2
  EXPECT_THAT(cmd.Payload, ElementsAre(0x12, 0x34));
  EXPECT_THAT(cmd.Wire, ElementsAre(0x68, 0x02, 0xA8, 0x83, 0x3F, 0xEB));
  const SeenFrame& ack = seen.frames[1];
  EXPECT_EQ(ack.Type, LinkFrame::kAck);
  EXPECT_EQ(ack.Command, 0x68);
  EXPECT_EQ(ack.Index, 2);
  EXPECT_EQ(ack.Code, kFrameOk);
  EXPECT_THAT(ack.Wire, ElementsAre(0xF2));
  // Every byte belonged to a frame, so nothing is reported raw.
  EXPECT_THAT(seen.rawIn, IsEmpty());
  EXPECT_THAT(seen.rawOut, IsEmpty());
}

struct AnswerCase {
  const char* name;
  uint8_t command;
  Bytes answer;
  LinkFrame::Kind type;
  int code;
  int index;
  bool decoded;
  const char* error;
};

// Every answer is told with the bytes that came; data only when it decoded.
TEST_F(Observed, AnswersCarryTheirCodesAndBytes) {
  const Bytes good = {0x09, 0x02, 0x01, 0xF0, 0x05, 0x7B};  // index 2, data 5A
  Bytes badCrc = good;
  badCrc[5] ^= 0x01;
  // Index is -1 where no index could be taken from the answer, and Payload is given only when the
  // reply decoded, even with a wrong index.
  const AnswerCase cases[] = {
      {"reply", GET_DATA, good, LinkFrame::kReply, kFrameOk, 2, true, ""},
      {"reply with a wrong index", GET_DATA, ReplyFrame(0x09, 7, {0x5A}), LinkFrame::kReply,
       kFrameDataIndex, 7, true, "<DATA index error 2 <- 7>"},
      {"checksum error", GET_DATA, badCrc, LinkFrame::kReply, kFrameChecksum, 2, false, "<CRC_ER>"},
      {"reply cut short",
       GET_DATA,
       {0x09, 0x02, 0x01, 0xF0},
       LinkFrame::kReply,
       kFrameNoCrcLo,
       2,
       false,
       "<error rdmsg CRCLO>"},
      {"no reply", GET_DATA, {}, LinkFrame::kReply, kFrameTimeout, -1, false, "<error rdmsg WHAT>"},
      {"acknowledge for a reply",
       GET_DATA,
       {0xF2},
       LinkFrame::kAck,
       kFrameAckForReply,
       2,
       false,
       "[ACK 2]"},
      {"no acknowledge", SET_ADR, {}, LinkFrame::kAck, kFrameTimeout, -1, false, "<NO ack/nack>"},
      {"bad check bits",
       SET_ADR,
       {0xD2},
       LinkFrame::kAck,
       kFrameNack,
       -1,
       false,
       "<BAD ACK 2 (0xd2)>"},
      {"nack", SET_ADR, {MakeAckByte(false, 1)}, LinkFrame::kAck, kFrameNack, 1, false, "[NACK 1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.frames.clear();
    // Every case starts at LastIndex 1, so index 2 is the expected one.
    chan.LastIndex = 1;
    Answer(c.answer);
    const uint8_t payload[1] = {0x01};
    EXPECT_EQ(chan.SendCommand(c.command, 1, payload), c.code);
    ASSERT_EQ(seen.frames.size(), 2u);
    const SeenFrame& a = seen.frames[1];
    EXPECT_EQ(a.Type, c.type);
    EXPECT_EQ(a.Command, c.command);
    EXPECT_EQ(a.Code, c.code);
    EXPECT_EQ(a.Index, c.index);
    EXPECT_EQ(a.Error, c.error);
    EXPECT_EQ(a.Wire, c.answer);
    EXPECT_EQ(a.HasPayload, c.decoded);
    if (c.decoded) {
      EXPECT_THAT(a.Payload, ElementsAre(0x5A));
    }
    // Drops the written bytes so they do not pile up across cases.
    Sent();
  }
}

TEST_F(Observed, DoubleAcknowledgeShowsBothBytes) {
  chan.DoubleAckProbe = 1;
  Answer({MakeAckByte(true, 1), MakeAckByte(true, 2)});
  EXPECT_EQ(chan.SendCmd8(SND_SPEC, kSpecDoubleAck), kFrameAckIndex);
  ASSERT_EQ(seen.frames.size(), 2u);
  // Both acknowledge bytes appear in one answer frame, whose index comes from the second byte.
  EXPECT_THAT(seen.frames[1].Wire, ElementsAre(MakeAckByte(true, 1), MakeAckByte(true, 2)));
  EXPECT_EQ(seen.frames[1].Index, 2);
}

// Bytes outside frames: the check byte goes out raw, its answer is an acknowledge of no
// command, and whatever the unit sends between frames comes in raw.
TEST_F(Observed, CheckByteAndStrayBytesAreRaw) {
  Answer({MakeAckByte(true, 1)});
  EXPECT_EQ(chan.CheckLink(0), 0);
  EXPECT_THAT(seen.rawOut, ElementsAre(kCheckByte));
  ASSERT_EQ(seen.frames.size(), 1u);
  EXPECT_EQ(seen.frames[0].Command, LinkFrame::kCheckByteAnswer);
  EXPECT_EQ(seen.frames[0].Index, 1);

  Answer({0x55, kBeginByte});
  uint8_t byte = 0;
  // Bytes read one by one outside an exchange are reported raw and add no frame.
  while (chan.ReadByte(byte) != 0) {
  }
  EXPECT_THAT(seen.rawIn, ElementsAre(0x55, kBeginByte));
  EXPECT_EQ(seen.frames.size(), 1u);
}

// Each failed attempt of a sequence is told with its reason; an acknowledge index error
// ends the sequence without one.
TEST_F(Observed, SequenceRetriesAreToldWithTheirReason) {
  chan.LastIndex = 1;
  Answer({MakeAckByte(false, 1)});  // a NACK, then silence: the pause drops whatever is left
  // Three attempts fail, but only the first two are reported as retries; the third ends the call
  // with 1.
  EXPECT_EQ(chan.SetAddress(0x0100, 0), 1);
  EXPECT_THAT(seen.retries,
              ElementsAre("4 1/3 e2 [NACK 1] [04|02|00..]", "4 2/3 e1 <NO ack/nack> [04|02|00..]"));

  seen.retries.clear();
  chan.LastIndex = 1;
  // ACK 5 where 2 is due is an index error, which ends SetAddress at once.
  Answer({MakeAckByte(true, 5)});
  EXPECT_EQ(chan.SetAddress(0x0100, 0), 1);
  EXPECT_THAT(seen.retries, IsEmpty());

  seen.retries.clear();
  chan.LastIndex = 1;
  Answer({MakeAckByte(true, 2)});  // SET_ADR, then the page write fails once
  Answer({MakeAckByte(false, 2)});
  // With no data, WriteBytes still addresses and reads the page, and the read command 16 (0x10)
  // meets the NACK.
  EXPECT_EQ(chan.WriteBytes(0x0100, nullptr, 0), 1);
  ASSERT_FALSE(seen.retries.empty());
  EXPECT_EQ(seen.retries[0], "16 1/3 e2 [NACK 2] [10|01|00..]");
}

TEST_F(Observed, JobStepRetryIsToldWithoutACommand) {
  std::snprintf(chan.LastError, sizeof chan.LastError, "<CRC_ER>");
  // Reports a retry with -1 for command and code, 0/0 attempts and the current LastError as its
  // reason.
  chan.PauseBeforeRetry();
  EXPECT_THAT(seen.retries, ElementsAre("-1 0/0 e-1 <CRC_ER>"));
}

TEST_F(Observed, StatusChangesAndSpeedsAreTold) {
  chan.StatusText.Set("Read Head");
  // Setting the same text again is not reported a second time.
  chan.StatusText.Set("Read Head");
  chan.StatusText.Format("%s", "Load HEX");
  EXPECT_THAT(seen.statuses, ElementsAre("Read Head", "Load HEX"));
  // Speed code 0x81 is reported as 115200.
  EXPECT_EQ(chan.SetSpeed(0x81), 0);
  EXPECT_THAT(seen.speeds, ElementsAre(115200u));

  // With the observer removed, status changes and frames are no longer reported, but StatusText
  // still keeps its text.
  ASSERT_TRUE(chan.SetObserver(nullptr));
  chan.StatusText.Set("Uploading firmware");
  chan.SendCmd(NOP);
  EXPECT_EQ(seen.statuses.size(), 2u);
  EXPECT_TRUE(seen.frames.empty());
  EXPECT_EQ(chan.StatusText.Get(), "Uploading firmware");
}

}  // namespace
}  // namespace zazedura::testing
