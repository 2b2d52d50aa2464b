#include "device/processor_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "device/device_head.h"
#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"
#include "link/memory_port.h"

namespace zazedura {
namespace {

using Bytes = std::vector<uint8_t>;

// One lookup row: the family, code, variant and device id placed on the head, and the name and
// page size the lookup must leave there.
struct LookupCase {
  int family;
  uint8_t code;
  uint8_t variant;
  uint16_t deviceId;
  const char* name;
  int pageSize;
};

TEST(ProcessorLookup, NamesAndPageSizes) {
  // Code 0x72 gives a named part, an unknown dsPIC or nothing, depending on family and variant. An
  // unrecognised variant in a known group keeps the group's page size, as 0x82 with variant 0x48
  // still gives 128. Codes outside any group give -1.
  const LookupCase cases[] = {
      {0, 3, 0, 0, "(Atmel) ATMega8", 64},
      {0, 8, 0, 0, "unknown Atmel", -1},
      {0, 47, 0, 0, "(Atmel) ATMega1284", 256},
      {1, 0x72, 20, 0x0141, "(Microchip) dsPIC30F3011 (iddev:0x0141)", 128},
      {1, 0x72, 5, 0x0141, "unknown Microchip dsPIC", 128},
      {0, 0x72, 36, 0x0141, "unknown Microchip dsPIC", -1},  // a dsPIC code on an AVR record
      {1, 0x61, 0, 0, "unknown Microchip", -1},
      {2, 0x82, 0x47, 0, "(Renesas SH-2) sh7047", 128},
      {2, 0x82, 0x48, 0, "unknown Rebesas SH-2", 128},
      {2, 0x85, 0, 0, "unknown Renesas", -1},
      {3, 0xA0, 0x17, 0, "(ARM Cortex M0+) ATSAMC21G18", 256},
      {3, 0xA0, 0x16, 0, "unknown SAMC21", 256},
      {3, 0xA5, 0x17, 0, "unknown SAMC", -1},
      {0, 0xB0, 0, 0, "unknown processor", -1},
      {0, 0xFF, 0, 0, "unknown processor", -1},
  };
  for (const auto& c : cases) {
    DEVICE_HEAD head;
    head.Family = c.family;
    head.ProcessorVariant = c.variant;
    head.DeviceId = c.deviceId;
    // Seeded with 77 so every row proves the lookup writes PageSize itself, including the -1 of
    // unknown codes, instead of leaving the previous value.
    head.PageSize = 77;
    ProcessorLookup(head, c.code);
    // The code is streamed so a failing row names itself.
    EXPECT_STREQ(head.ProcessorName, c.name) << int(c.code);
    EXPECT_EQ(head.PageSize, c.pageSize) << int(c.code);
  }
}

TEST(LockModes, BitPairs) {
  // 0xFC ends in bits 00, which LockBitMode maps to 3. 0xFC >> 2 is 0x3F and 0xFC >> 4 is 0x0F,
  // and both end in bits 11, which the table below maps to 1 for the boot lock decoder.
  EXPECT_EQ(LockBitMode(0xFC), 3);
  EXPECT_EQ(BootLockBitMode(0xFC >> 2), 1);
  EXPECT_EQ(BootLockBitMode(0xFC >> 4), 1);
  // The two decoders agree on 00, 10 and 11 and differ only on 01: 0 for the lock bits, 4 for the
  // boot lock bits.
  const int lb[4] = {3, 0, 2, 1};
  const int blb[4] = {3, 4, 2, 1};
  for (uint8_t bits = 0; bits < 4; ++bits) {
    EXPECT_EQ(LockBitMode(bits), lb[bits]);
    EXPECT_EQ(BootLockBitMode(bits), blb[bits]);
  }
}

// A unit's page buffer as the probe sees it: page reload restores `restored` bytes
// (or a chosen pattern), SND_DATA fills, GET_DATA reads back.
class PageBufferUnit {
 public:
  explicit PageBufferUnit(std::shared_ptr<MemoryLine> line) : line_(std::move(line)) {
    for (int i = 0; i < 256; ++i) flash[i] = static_cast<uint8_t>(i * 7 + 3);
    line_->SetWriteHook(0, [this](const uint8_t* b, std::size_t n) { Consume(b, n); });
  }
  // The bytes a page reload copies into the buffer.
  uint8_t flash[256];
  int restored = 256;          // page size the reload restores
  int firstReplyLength = 256;  // a short first reply gives the page size at once
  int secondReplyLength = 256;
  std::vector<int> stillSaved;  // offsets the reload also restores, past the page
  // Counts SND_DATA commands, so a probe that needs no fill can be shown to send none.
  int dataWrites = 0;

 private:
  // Accumulates written bytes until a whole frame is pending. Byte 0 is the command and byte 1 the
  // payload length, 0 meaning 256. The payload follows, and two more bytes end the frame, n + 4 in
  // all. A length byte of 0x10 thus waits for 20 bytes, and a frame split over several writes
  // stays pending until complete.
  void Consume(const uint8_t* bytes, std::size_t count) {
    pending_.insert(pending_.end(), bytes, bytes + count);
    while (pending_.size() >= 4) {
      const std::size_t n = pending_[1] == 0 ? 256 : pending_[1];
      if (pending_.size() < n + 4) return;
      Handle(pending_[0], Bytes(pending_.begin() + 2, pending_.begin() + 2 + long(n)));
      pending_.erase(pending_.begin(), pending_.begin() + long(n + 4));
    }
  }
  // Advances the index once per command, for acks and data replies alike. A reload copies the
  // first `restored` bytes of flash and each stillSaved offset into the buffer. SND_DATA
  // unscrambles its payload into the buffer from offset 0.
  void Handle(uint8_t command, const Bytes& payload) {
    index_ = NextIndex(index_);
    if (command == (kReadPage | NOP)) {
      for (int i = 0; i < restored; ++i) buffer_[i] = flash[i];
      for (int i : stillSaved) buffer_[i] = flash[i];
    } else if (command == SND_DATA) {
      ++dataWrites;
      for (std::size_t i = 0; i < payload.size(); ++i) buffer_[i] = UnscrambleOut(payload[i], i);
    } else if (command == GET_DATA) {
      // Only the first GET_DATA uses firstReplyLength; every later one uses secondReplyLength.
      const int n = reads_++ == 0 ? firstReplyLength : secondReplyLength;
      // The reply frame is 0x09, the index and the low length byte (256 becomes 0), then the
      // scrambled buffer bytes, then the checksum of all of it, low byte first. The early return
      // sends no ack after it.
      Bytes f = {0x09, uint8_t(index_), uint8_t(n & 0xFF)};
      for (int i = 0; i < n; ++i) f.push_back(ScrambleIn(buffer_[i], i, n));
      const uint16_t crc = Checksum(f.data(), f.size());
      f.push_back(uint8_t(crc));
      f.push_back(uint8_t(crc >> 8));
      line_->Feed(0, f);
      return;
    }
    // Reloads, SND_DATA and any other command each get one ack byte carrying the new index.
    line_->Feed(0, {MakeAckByte(true, index_)});
  }
  std::shared_ptr<MemoryLine> line_;
  Bytes pending_;
  // Starts zeroed, so offsets that no reload or write touches read back as 0.
  uint8_t buffer_[256] = {};
  int index_ = 0;
  int reads_ = 0;
};

// Instant timeouts make a missing reply fail at once rather than after the real wait.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    line->SetInstantTimeouts(true);
    chan.Opener = line->Opener(0);
    ASSERT_EQ(chan.Open("mem", 57600), 0);
    chan.Head.FlashTop = 0xFF00;
  }
  std::shared_ptr<MemoryLine> line = MemoryLine::Create();
  CVRKchan chan;
};

struct ProbeCase {
  const char* name;
  int restored;
  int firstReply;
  int secondReply;
  std::vector<int> stillSaved;
  int result;
  int pageSize;
};

TEST_F(Probe, MeasuresThePageBuffer) {
  // A reload restoring 64 bytes gives 64. A reload that also restores offset 200, past those 64,
  // fails with -1, as does one restoring nothing. A second reply of 100 bytes after a 256-byte
  // first reply must fail rather than read as 256.
  const ProbeCase cases[] = {
      {"short first reply", 256, 128, 256, {}, 0, 128},
      {"reload restores 64", 64, 256, 256, {}, 0, 64},
      {"whole 256 restored", 256, 256, 256, {}, 0, 256},
      {"restored again past the page", 64, 256, 256, {200}, 1, -1},
      {"nothing restored", 0, 256, 256, {}, 1, -1},
      {"short second reply must not pass for 256", 128, 256, 100, {}, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageBufferUnit fresh(line);
    fresh.restored = c.restored;
    fresh.firstReplyLength = c.firstReply;
    fresh.secondReplyLength = c.secondReply;
    fresh.stillSaved = c.stillSaved;
    // Each new unit counts its index from 0, so the channel's index starts there too. PageSize is
    // cleared to -1 so the expected value must come from this probe.
    chan.LastIndex = 0;
    chan.Head.PageSize = -1;
    EXPECT_EQ(ProbePageSize(chan), c.result);
    EXPECT_EQ(chan.Head.PageSize, c.pageSize);
    // A short first reply already gives the page size, so no fill data may be sent.
    if (c.firstReply < 256) {
      EXPECT_EQ(fresh.dataWrites, 0);
    }
  }
}

}  // namespace
}  // namespace zazedura
