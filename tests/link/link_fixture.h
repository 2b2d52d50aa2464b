// A channel on an in-memory line whose unit side is scripted by the test: answers
// are queued before the command is sent, and reads end at once when none is left.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "link/link_channel.h"
#include "link/memory_port.h"

namespace zazedura::testing {

using Bytes = std::vector<uint8_t>;

class ScriptedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    line = MemoryLine::Create();
    line->SetInstantTimeouts(true);
    chan.Opener = line->Opener(0);
    ASSERT_EQ(chan.Open("mem", 57600), 0);
    chan.SetTimeoutMode(800);
  }

  void Answer(const Bytes& bytes) { line->Feed(0, bytes); }
  Bytes Sent() { return line->TakeWritten(0); }
  std::string Error() const { return chan.LastError; }

  std::shared_ptr<MemoryLine> line;
  CVRKchan chan;
};

// A reply frame as the unit sends it: data scrambled, checksum over the wire bytes.
Bytes ReplyFrame(uint8_t what, int index, const Bytes& data);

}  // namespace zazedura::testing
