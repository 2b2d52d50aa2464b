// Helpers for driving a virtual unit: raw frames on the wire, and a real channel on an
// in-memory line with the unit on the other side.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"
#include "link/memory_port.h"
#include "tools/virtual_unit/virtual_unit.h"

namespace zazedura::unit::testing {

using Bytes = std::vector<uint8_t>;

// A command frame as the host builds it (SND_DATA payloads scrambled).
inline Bytes Frame(uint8_t command, const Bytes& payload) {
  Bytes f{command, static_cast<uint8_t>(payload.size() & 0xFF)};
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back((command & 0x0F) == SND_DATA ? ScrambleOut(payload[i], i) : payload[i]);
  }
  const uint16_t crc = Checksum(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

inline UnitProfile Profile(const std::string& name) {
  auto p = FindProfile(name);
  EXPECT_TRUE(p.has_value()) << name;
  return p.value_or(UnitProfile{});
}

// A unit whose answers are collected byte for byte.
struct WiredUnit {
  explicit WiredUnit(UnitProfile profile, UnitOptions options = {})
      : unit(std::move(profile), options) {
    unit.SetOutput(
        [this](const uint8_t* b, std::size_t n, uint32_t) { out.insert(out.end(), b, b + n); });
  }
  Bytes Send(const Bytes& bytes, uint32_t baud = 0) {
    out.clear();
    unit.Receive(bytes.data(), bytes.size(), baud);
    return out;
  }
  VirtualUnit unit;
  Bytes out;
};

// A channel on a memory line, a virtual unit on the far side. The channel's frame and
// command methods are called on the test thread; reads end at once when nothing is queued.
class UnitLink : public ::testing::Test {
 protected:
  void TearDown() override {
    chan.Stop();
    unit.reset();
  }

  void Attach(const std::string& profile, UnitOptions options = {}) {
    Attach(Profile(profile), options);
  }

  void Attach(UnitProfile profile, UnitOptions options = {}) {
    line = MemoryLine::Create();
    line->SetInstantTimeouts(true);
    chan.Opener = line->Opener(0);
    ASSERT_EQ(chan.Open("mem", 57600), 0);
    chan.SetTimeoutMode(800);
    chan.LastIndex = 0;
    chan.DoubleAckProbe = 0;
    const int family = profile.Family;
    unit = std::make_unique<AttachedUnit>(line, std::move(profile), options);
    // What the head read would have set, so that SET_ADR gets its width.
    chan.Head.Family = family;
    chan.Head.FlashTop =
        static_cast<int>(unit->With([](VirtualUnit& u) { return u.Layout().FlashTop; }));
    TakeBegin();
  }

  void TakeBegin() {
    uint8_t byte = 0;
    ASSERT_EQ(chan.ReadByte(byte), 1);
    EXPECT_EQ(byte, kBeginByte);
  }

  void Drain() {
    chan.SetTimeoutMode(0);
    uint8_t byte = 0;
    while (chan.ReadByte(byte) != 0) {
    }
    chan.SetTimeoutMode(800);
  }

  // The head reader's block read: load the page, then read from the address.
  Bytes ReadBlock(uint32_t address, int n) {
    EXPECT_EQ(chan.SetAddress(address, 0), 0);
    EXPECT_EQ(chan.SendCmd(kReadPage | NOP), kFrameOk) << chan.LastError;
    EXPECT_EQ(chan.SetAddress(address, 0), 0);
    EXPECT_EQ(chan.SendCmd8(GET_DATA, static_cast<uint32_t>(n) & 0xFF), kFrameOk) << chan.LastError;
    return Bytes(chan.RxData, chan.RxData + n);
  }

  Bytes Reply() const { return Bytes(chan.RxData, chan.RxData + chan.RxLength); }

  template <class F>
  decltype(auto) With(F&& f) {
    return unit->With(std::forward<F>(f));
  }

  Bytes FlashAt(uint32_t address, std::size_t n) {
    return With([&](VirtualUnit& u) {
      auto flash = u.Flash().subspan(address, n);
      return Bytes(flash.begin(), flash.end());
    });
  }

  std::shared_ptr<MemoryLine> line;
  CVRKchan chan;
  std::unique_ptr<AttachedUnit> unit;
};

}  // namespace zazedura::unit::testing
