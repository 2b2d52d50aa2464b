// Two unit sessions, each driven from its own front-end thread as the station drives its
// ports: nothing of one channel may reach the other (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "device/head_reader.h"
#include "link/memory_port.h"
#include "tools/virtual_unit/virtual_unit.h"
#include "window/unit_session.h"

namespace zazedura::testing {
namespace {

std::shared_ptr<const std::vector<uint8_t>> ReadExample() {
  std::ifstream in(ZAZEDURA_EXAMPLE, std::ios::binary);
  return std::make_shared<const std::vector<uint8_t>>(std::istreambuf_iterator<char>(in),
                                                      std::istreambuf_iterator<char>());
}

struct Bench {
  std::shared_ptr<MemoryLine> line = MemoryLine::Create();
  UnitSession session;
  std::unique_ptr<unit::AttachedUnit> unit;
  int headResult = -1;
  int uploadResult = -1;
};

// Open, head read, upload: the front end's whole part, on the calling thread.
void ProgramOne(Bench& b, const std::shared_ptr<const std::vector<uint8_t>>& firmware) {
  if (!b.session.WaitConnected(std::chrono::seconds(10))) return;
  const auto follow = [&](int posted) {
    if (posted != kPosted) return -2;
    b.session.Follow(400, [](const TickView&) { return true; });
    const int result = b.session.View().Result;
    b.session.ConsumeJob();
    return result;
  };
  b.headResult = follow(b.session.PostReadHead());
  b.uploadResult = follow(b.session.PostUpload(ZAZEDURA_EXAMPLE, firmware));
  b.session.Close();
}

TEST(TwoSessions, ProgramTwoUnitsSideBySide) {
  const auto firmware = ReadExample();
  ASSERT_FALSE(firmware->empty());
  Bench benches[2];
  for (Bench& b : benches) {
    b.line->SetInstantTimeouts(true);
    b.session.SetOpener([line = b.line](const std::string&) { return line->Open(0); });
    ASSERT_EQ(b.session.Open("memory"), 0);
    b.unit = std::make_unique<unit::AttachedUnit>(b.line, *unit::FindProfile("atmega128"));
  }
  // One unit refuses its page writes: its failure must stay its own.
  benches[1].unit->With([](unit::VirtualUnit& u) { u.Options().Faults.WrongPageWrites = 1000; });
  std::thread second([&] { ProgramOne(benches[1], firmware); });
  ProgramOne(benches[0], firmware);
  second.join();

  EXPECT_EQ(benches[0].headResult, 0);
  EXPECT_EQ(benches[0].uploadResult, 0);
  EXPECT_EQ(benches[1].headResult, 0);
  EXPECT_NE(benches[1].uploadResult, 0);
  const auto version = [](Bench& b) {
    return b.unit->With([](unit::VirtualUnit& u) {
      return FormatHexVersion(u.InfoBlock().data() + kInfoHexVersion);
    });
  };
  EXPECT_EQ(version(benches[0]).substr(0, 7), "240601A");
  // The failed one is left in its bootloader, not starting a half-written image.
  EXPECT_NE(
      benches[1].unit->With([](unit::VirtualUnit& u) { return u.InfoBlock()[kInfoBootFlag]; }),
      kBootsFirmware);
}

}  // namespace
}  // namespace zazedura::testing
