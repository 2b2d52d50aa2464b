// Cost of the frame layer itself, with the in-memory line standing in for the port.
#include <benchmark/benchmark.h>

#include <memory>

#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"
#include "link/memory_port.h"

namespace zazedura {
namespace {

constexpr uint8_t kPageWrite = SND_DATA | kErasePage | kWritePage;

void FillPage(uint8_t* page, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) page[i] = static_cast<uint8_t>(i * 31 + 7);
}

// The channel on side 0 of a fresh line, reading with the normal 800 ms mode; instant
// timeouts because every answer is already in place when the read starts.
std::shared_ptr<MemoryLine> OpenOnLine(CVRKchan& ch) {
  auto line = MemoryLine::Create();
  line->SetInstantTimeouts(true);
  ch.Opener = line->Opener(0);
  ch.Open("memory", 57600);
  ch.SetTimeoutMode(800);
  return line;
}

// Build, checksum and scramble a 256-byte SND_DATA frame, then take the unit's ACK.
void BM_SendDataFrame(benchmark::State& state) {
  CVRKchan ch;
  auto line = OpenOnLine(ch);
  int unitIndex = 0;
  MemoryLine* raw = line.get();
  line->SetWriteHook(0, [raw, &unitIndex](const uint8_t*, std::size_t) {
    unitIndex = NextIndex(unitIndex);
    const uint8_t ack = MakeAckByte(true, unitIndex);
    raw->Feed(0, &ack, 1);
  });
  uint8_t page[256];
  FillPage(page, sizeof page);
  int64_t sent = 0;
  for (auto _ : state) {
    if (ch.SendCommand(kPageWrite, 256, page) != kFrameOk) {
      state.SkipWithError(ch.LastError);
      break;
    }
    // The line keeps a copy of everything written; let it go now and then.
    if ((++sent & 4095) == 0) line->TakeWritten(0);
  }
  state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_SendDataFrame);

// Read, check and unscramble a 256-byte reply frame that waits on the line.
void BM_ReadReplyFrame(benchmark::State& state) {
  CVRKchan ch;
  auto line = OpenOnLine(ch);
  uint8_t plain[256];
  FillPage(plain, sizeof plain);
  uint8_t frame[256 + 5];
  frame[0] = 0x09;  // WHAT
  frame[1] = 1;     // INDEX: the first after LastIndex 0
  frame[2] = 0;     // DLEN: 256
  for (std::size_t i = 0; i < 256; ++i) frame[3 + i] = ScrambleIn(plain[i], i, 256);
  const uint16_t crc = Checksum(frame, 256 + 3);
  frame[259] = static_cast<uint8_t>(crc & 0xFF);
  frame[260] = static_cast<uint8_t>(crc >> 8);

  for (auto _ : state) {
    line->Feed(0, frame, sizeof frame);
    ch.LastIndex = 0;
    if (ch.ReadReply() != kFrameOk) {
      state.SkipWithError(ch.LastError);
      break;
    }
    benchmark::DoNotOptimize(ch.RxData[255]);
  }
  state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_ReadReplyFrame);

// The checksum over a whole 256-byte command frame without its two checksum bytes.
void BM_Checksum260(benchmark::State& state) {
  uint8_t bytes[260];
  FillPage(bytes, sizeof bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(Checksum(bytes, sizeof bytes));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof bytes));
}
BENCHMARK(BM_Checksum260);

}  // namespace
}  // namespace zazedura
