// The channel's worker: how fast a posted job starts, what the worker costs while it
// waits, and how long a freshly started unit takes to be connected.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"
#include "link/memory_port.h"

using namespace zazedura;

namespace {

double ThreadCpuMs(std::thread& t) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0) return 0;
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void WaitConnected(CVRKchan& ch) {
  while (ch.Connected.load() == 0) std::this_thread::yield();
}

// A unit that answers every check byte and frame with the next ACK.
void AttachAckingUnit(const std::shared_ptr<MemoryLine>& line) {
  auto index = std::make_shared<int>(0);
  auto pending = std::make_shared<std::vector<uint8_t>>();
  std::weak_ptr<MemoryLine> weak = line;
  line->SetWriteHook(0, [weak, index, pending](const uint8_t* b, std::size_t n) {
    auto l = weak.lock();
    pending->insert(pending->end(), b, b + n);
    while (!pending->empty()) {
      if ((*pending)[0] == kCheckByte) {
        pending->erase(pending->begin());
        l->Feed(0, {MakeAckByte(true, *index)});
        continue;
      }
      if (pending->size() < 4 || pending->size() < (*pending)[1] + 4u) return;
      pending->erase(pending->begin(), pending->begin() + (*pending)[1] + 4);
      *index = NextIndex(*index);
      l->Feed(0, {MakeAckByte(true, *index)});
    }
  });
}

void BM_PostedJobRoundTrip(benchmark::State& state) {
  auto line = MemoryLine::Create();
  CVRKchan ch;
  ch.Opener = line->Opener(0);
  ch.ConnectAttempt = [](CVRKchan& c) { c.SetConnected(1); };
  ch.JobPass = [](CVRKchan& c) {
    c.Result.store(0);
    c.FinishJob();
  };
  ch.Open("mem", 57600);
  ch.Start();
  WaitConnected(ch);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ch.RequestWriteByte(0x20, 1));
  }
  ch.Stop();
}
BENCHMARK(BM_PostedJobRoundTrip)->UseRealTime();

// CPU the worker burns per second of wall time while connected and idle.
void BM_IdleWorkerCpu(benchmark::State& state) {
  auto line = MemoryLine::Create();
  CVRKchan ch;
  ch.Opener = line->Opener(0);
  ch.ConnectAttempt = [](CVRKchan& c) { c.SetConnected(1); };
  ch.Open("mem", 57600);
  ch.Start();
  WaitConnected(ch);
  const double before = ThreadCpuMs(ch.ThreadHandle);
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double used = ThreadCpuMs(ch.ThreadHandle) - before;
  state.counters["cpu_ms_per_s"] = used / (state.iterations() * 0.2);
  ch.Stop();
}
BENCHMARK(BM_IdleWorkerCpu)->Iterations(5)->UseRealTime();

// CPU of a worker searching an empty port: 1 ms poll reads and the periodic probe.
void BM_SearchingWorkerCpu(benchmark::State& state) {
  auto line = MemoryLine::Create();
  CVRKchan ch;
  ch.Opener = line->Opener(0);
  ch.Open("mem", 57600);
  ch.Start();
  const double before = ThreadCpuMs(ch.ThreadHandle);
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double used = ThreadCpuMs(ch.ThreadHandle) - before;
  state.counters["cpu_ms_per_s"] = used / (state.iterations() * 0.2);
  state.counters["polls_per_s"] = ch.IdlePolls / (state.iterations() * 0.2);
  ch.Stop();
}
BENCHMARK(BM_SearchingWorkerCpu)->Iterations(5)->UseRealTime();

// Stop of a connected channel whose unit restarts on RESET and never acknowledges it.
void BM_FarewellSilentUnit(benchmark::State& state) {
  const bool tunnel = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto line = MemoryLine::Create();
    CVRKchan ch;
    ch.Opener = line->Opener(0);
    ch.ConnectAttempt = [](CVRKchan& c) { c.SetConnected(1); };
    ch.Open("mem", 57600);
    ch.Start();
    WaitConnected(ch);
    ch.SetTimeoutMode(800);
    ch.Head.ViaTunnel = tunnel ? 1 : 0;
    state.ResumeTiming();
    ch.Stop();
  }
}
BENCHMARK(BM_FarewellSilentUnit)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// From the unit's begin byte to Connected on a searching worker.
void BM_BeginByteToConnected(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto line = MemoryLine::Create();
    CVRKchan ch;
    ch.Opener = line->Opener(0);
    ch.Open("mem", 57600);
    ch.Start();
    // The unit is switched on after the probe at the port's opening went unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    AttachAckingUnit(line);
    state.ResumeTiming();
    line->Feed(0, {0x00, kBeginByte});
    WaitConnected(ch);
    state.PauseTiming();
    ch.Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BeginByteToConnected)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
