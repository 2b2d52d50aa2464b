#include <gtest/gtest.h>

#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link_fixture.h"

namespace zazedura::testing {
namespace {

// A bootloader that answers check bytes and frames, but only at its own speed.
class SilentUnit {
 public:
  SilentUnit(std::shared_ptr<MemoryLine> line, uint32_t baud)
      : line_(std::move(line)), baud_(baud) {
    line_->SetWriteHook(0, [this](const uint8_t* b, std::size_t n) { Consume(b, n); });
  }
  int nopIndex = -1;  // forced index of the NOP answer; -1 = the proper next index
  int index = 0;
  bool startsAtFirstCheck = false;  // switched on just as the first check byte goes out

 private:
  void Consume(const uint8_t* bytes, std::size_t count) {
    if (line_->Baud(0) != baud_) return;  // garbage at another speed
    pending_.insert(pending_.end(), bytes, bytes + count);
    while (!pending_.empty()) {
      if (pending_[0] == kCheckByte) {
        pending_.erase(pending_.begin());
        if (startsAtFirstCheck) {
          startsAtFirstCheck = false;
          index = 0;
          line_->Feed(0, {kBeginByte});
        }
        line_->Feed(0, {MakeAckByte(true, index)});
        continue;
      }
      if (pending_.size() < 4 || pending_.size() < std::size_t{pending_[1]} + 4u) return;
      pending_.erase(pending_.begin(), pending_.begin() + pending_[1] + 4);
      index = nopIndex >= 0 ? nopIndex : NextIndex(index);
      line_->Feed(0, {MakeAckByte(true, index)});
    }
  }

  std::shared_ptr<MemoryLine> line_;
  uint32_t baud_;
  Bytes pending_;
};

using Connection = ScriptedLink;

TEST_F(Connection, BeginByteThenNopWithIndexOneConnects) {
  SilentUnit unit(line, 57600);
  Answer({0x00, kBeginByte});
  chan.TryConnect();
  EXPECT_EQ(chan.Connected.load(), 1);
  EXPECT_EQ(chan.LastIndex, 1);
  EXPECT_EQ(chan.TimeoutMode, 800);
  EXPECT_EQ(Sent(), (Bytes{kCheckByte, 0x00, 0x01, 0x00, 0xB3, 0x1B}));
}

struct LateCheckCase {
  const char* name;
  Bytes answersToNop;  // what comes back once the NOP is out; nothing to the check byte
  int connected;
};

// Behind an adapter's latency the check byte's answer is not in when the NOP goes out; it
// comes first, the NOP's behind it. The same bytes go out as on a plain port.
TEST_F(Connection, CheckAnswerArrivingAfterTheNopStillConnects) {
  const LateCheckCase cases[] = {
      {"check answer, then the NOP's", {MakeAckByte(true, 0), 0x91}, 1},
      {"check answer lost: the NOP's alone", {0x91}, 1},
      {"NOP answered with another index", {MakeAckByte(true, 0), MakeAckByte(true, 5)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chan.Connected.store(0);
    chan.LastIndex = 0;
    chan.SetTimeoutMode(800);
    line->SetWriteHook(0, [&](const uint8_t*, std::size_t count) {
      if (count > 1) Answer(c.answersToNop);
    });
    Answer({kBeginByte});
    chan.TryConnect();
    EXPECT_EQ(chan.Connected.load(), c.connected);
    EXPECT_EQ(Sent(), (Bytes{kCheckByte, 0x00, 0x01, 0x00, 0xB3, 0x1B}));
    line->SetWriteHook(0, nullptr);
    uint8_t left = 0;
    while (chan.ReadByte(left) != 0) {
    }
  }
}

TEST_F(Connection, BurstNotEndingInBeginSendsNothing) {
  SilentUnit unit(line, 57600);
  Answer({0x00, kBeginByte, 0x13, 0xEE});
  chan.TryConnect();
  EXPECT_EQ(chan.Connected.load(), 0);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Connection, NopAnsweredWithAnotherIndexDoesNotConnect) {
  SilentUnit unit(line, 57600);
  unit.nopIndex = 5;
  Answer({kBeginByte});
  chan.TryConnect();
  EXPECT_EQ(chan.Connected.load(), 0);
  EXPECT_EQ(chan.LastIndex, 5);
}

TEST_F(Connection, WithoutUnitTheFirstPollAndEachDueProbeTryBothSpeeds) {
  const Bytes probe{kCheckByte, kCheckByte, kCheckByte, kCheckByte};
  const int opensBefore = line->OpenCount(0);
  chan.TryConnect();
  EXPECT_EQ(Sent(), probe);
  EXPECT_EQ(line->OpenCount(0), opensBefore + 2);  // to 115200 and back
  EXPECT_GT(chan.NextProbe, std::chrono::steady_clock::now()) << "the next one is timed";
  for (int i = 0; i < 20; ++i) chan.TryConnect();
  EXPECT_TRUE(Sent().empty()) << "until it is due, a poll only reads";
  EXPECT_EQ(chan.IdlePolls, 21);
  chan.NextProbe = std::chrono::steady_clock::now();
  chan.TryConnect();
  EXPECT_EQ(Sent(), probe);
  EXPECT_EQ(line->Baud(0), 57600u);
  EXPECT_EQ(chan.Connected.load(), 0);
}

TEST_F(Connection, SilentUnitAt115200IsFoundOnTheFirstPoll) {
  SilentUnit unit(line, 115200);
  unit.index = 7;  // in the middle of a session with an earlier program
  chan.TryConnect();
  EXPECT_EQ(chan.Connected.load(), 1);
  EXPECT_EQ(line->Baud(0), 115200u);
  EXPECT_EQ(chan.LastIndex, NextIndex(7));
}

// The begin byte lands in the probe's check: read as an answer it would leave the probe one
// acknowledge behind the unit, and the first job's first exchange would fail.
TEST_F(Connection, UnitStartingDuringTheProbeIsGreetedAsAfterItsBeginByte) {
  SilentUnit unit(line, 57600);
  unit.index = 9;
  unit.startsAtFirstCheck = true;
  chan.IdlePolls = 1;  // past the listening first poll
  chan.TryConnect();
  EXPECT_EQ(chan.Connected.load(), 1);
  EXPECT_EQ(chan.LastIndex, 1) << "in step with the unit's first answer after its start";
  EXPECT_EQ(line->Pending(0), 0u) << "no answer left over for the next exchange";
}

struct CheckCase {
  const char* name;
  int tolerant;
  int lastIndex;
  Bytes answers;
  int result;
};

TEST_F(Connection, CheckLinkIndexRules) {
  const CheckCase cases[] = {
      {"expected index", 0, 3, {MakeAckByte(true, 4)}, 0},
      {"repeated index is fine", 0, 3, {MakeAckByte(true, 3)}, 0},
      {"other index fails strict, twice", 0, 3, {MakeAckByte(true, 9), MakeAckByte(true, 12)}, 1},
      {"other index passes tolerant", 1, 3, {MakeAckByte(true, 9)}, 0},
      {"silence", 1, 3, {}, 1},
      {"NACK then ACK", 0, 3, {MakeAckByte(false, 3), MakeAckByte(true, 4)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chan.LastIndex = c.lastIndex;
    Answer(c.answers);
    EXPECT_EQ(chan.CheckLink(c.tolerant), c.result);
    while (line->Pending(0) != 0) {
      uint8_t drop;
      chan.ReadByte(drop);
    }
  }
}

}  // namespace
}  // namespace zazedura::testing
