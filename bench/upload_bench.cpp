// A full-image upload to a virtual unit that keeps wire and flash time (paced), over an
// in-memory line with real timeouts, and the CPU of a connected channel left idle.
//
// The upload is judged against what the wire and the flash cannot avoid: the upload time
// (the job without its head read) divided by the wire time of every byte both sides sent
// during it, 10 bits a byte, plus the unit's page-write time for every page it programmed.
// The excess is split into the time spent inside the unit model (its sleeps overshoot) and
// the time the host spends outside it (its own work, sleeps and waits).
//
//   upload_bench [--page-ms-avr=N] [--page-ms-samc=N] [--idle-seconds=N]
//                [--timer-slack-ns=N] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/device_head.h"
#include "firmware/hex_file.h"
#include "jobs/job_engine.h"
#include "link/link_channel.h"
#include "link/memory_port.h"
#include "tools/virtual_unit/virtual_unit.h"

using namespace zazedura;
using unit::UnitOptions;
using unit::UnitProfile;
using unit::VirtualUnit;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int gPageMsAvr = 5;
int gPageMsSamc = 4;
int gIdleSeconds = 10;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// What crossed the line while the channel stood at or past a given job step.
struct Meter {
  int64_t HostBytes = 0;
  int64_t UnitBytes = 0;
  int64_t HostWrites = 0;
  double WireSeconds = 0;
  double InsideUnitSeconds = 0;  // host writes blocked in the paced unit
  std::optional<Clock::time_point> FirstWrite;
  std::optional<Clock::time_point> LastEarlierWriteEnd;  // of the writes before `from`
};

// A paced unit on the far side of a memory line, metering the traffic of one job.
class MeteredUnit {
 public:
  // exactPageMs >= 0: the unit itself does not pace; each host write is held until the
  // wire time of its bytes and the answer's, plus exactPageMs per page programmed, has
  // passed, sleeping and then spinning to the deadline.
  MeteredUnit(std::shared_ptr<MemoryLine> line, UnitProfile profile, UnitOptions options,
              int exactPageMs = -1)
      : line_(std::move(line)), unit_(std::move(profile), options), exactPageMs_(exactPageMs) {
    unit_.SetOutput([this](const uint8_t* bytes, std::size_t count, uint32_t baud) {
      callWire_ += 10.0 * static_cast<double>(count) / baud;
      if (metering_) {
        meter_.UnitBytes += static_cast<int64_t>(count);
        meter_.WireSeconds += 10.0 * static_cast<double>(count) / baud;
      }
      if (line_->IsOpen(0) && line_->Baud(0) == baud) line_->Feed(0, bytes, count);
    });
    line_->SetWriteHook(0, [this](const uint8_t* b, std::size_t n) { FromHost(b, n); });
  }
  ~MeteredUnit() { line_->SetWriteHook(0, nullptr); }
  MeteredUnit(const MeteredUnit&) = delete;
  MeteredUnit& operator=(const MeteredUnit&) = delete;

  template <class F>
  decltype(auto) With(F&& f) {
    std::lock_guard lock(mutex_);
    return f(unit_);
  }

  // Meters the writes made while `step` reads at least `from`.
  void StartMeter(const std::atomic<int>* step, int from) {
    std::lock_guard lock(mutex_);
    meter_ = Meter{};
    step_ = step;
    from_ = from;
  }
  Meter TakeMeter() {
    std::lock_guard lock(mutex_);
    step_ = nullptr;
    return meter_;
  }

 private:
  void FromHost(const uint8_t* bytes, std::size_t count) {
    std::lock_guard lock(mutex_);
    const uint32_t baud = line_->Baud(0);
    metering_ = step_ != nullptr && step_->load() >= from_;
    const auto start = Clock::now();
    if (metering_) {
      if (!meter_.FirstWrite) meter_.FirstWrite = start;
      meter_.HostBytes += static_cast<int64_t>(count);
      meter_.WireSeconds += 10.0 * static_cast<double>(count) / baud;
      ++meter_.HostWrites;
    }
    const int pagesBefore = unit_.Counters().PagePrograms;
    callWire_ = 0;
    unit_.Receive(bytes, count, baud);
    unit_.LineIdle();
    if (exactPageMs_ >= 0) {
      const double due = 10.0 * static_cast<double>(count) / baud + callWire_ +
                         (unit_.Counters().PagePrograms - pagesBefore) * exactPageMs_ / 1000.0;
      WaitUntil(start +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due)));
    }
    const auto end = Clock::now();
    if (metering_) meter_.InsideUnitSeconds += Seconds(end - start);
    if (step_ != nullptr && !metering_) meter_.LastEarlierWriteEnd = end;
    metering_ = false;
  }

  // This machine's sleeps overshoot by up to milliseconds: sleep most of the way, spin the rest.
  static void WaitUntil(Clock::time_point deadline) {
    constexpr auto kSpin = 3ms;
    if (deadline - Clock::now() > kSpin) std::this_thread::sleep_until(deadline - kSpin);
    while (Clock::now() < deadline) {
    }
  }

  std::shared_ptr<MemoryLine> line_;
  VirtualUnit unit_;
  int exactPageMs_;
  double callWire_ = 0;
  std::mutex mutex_;
  const std::atomic<int>* step_ = nullptr;
  int from_ = 0;
  bool metering_ = false;
  Meter meter_;
};

struct Rig {
  Rig(UnitProfile profile, UnitOptions options, int exactPageMs = -1) {
    line = MemoryLine::Create();  // real timeouts: the channel waits for bytes as on a port
    chan = std::make_unique<CVRKchan>();
    chan->Opener = line->Opener(0);
    opened = chan->Open("mem", VirtualUnit::kStartBaud) == 0;
    unit = std::make_unique<MeteredUnit>(line, std::move(profile), options, exactPageMs);
    AttachJobEngine(*chan);
    unit->With([](VirtualUnit& u) { u.PowerOn(); });
    if (opened) opened = chan->Start() == 0;
  }
  ~Rig() {
    chan->Stop();
    unit.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool WaitConnected(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (opened && chan->Connected.load() == 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return opened;
  }

  std::shared_ptr<MemoryLine> line;
  std::unique_ptr<CVRKchan> chan;
  std::unique_ptr<MeteredUnit> unit;
  bool opened = false;
};

// Every page of the application area used, none all 0xFF.
bool MakeFullFirmware(const CVRKchan& ch, const std::filesystem::path& path) {
  const DEVICE_HEAD& h = ch.Head;
  if (h.ImageSize <= 0) return false;
  THexFile file(static_cast<uint32_t>(h.ImageSize));
  const uint32_t first = static_cast<uint32_t>(std::max(0, ch.Image.FirstAddress));
  const uint32_t end = static_cast<uint32_t>(h.Family == kFamilySh2 ? h.BootStart : h.ImageSize);
  std::mt19937 rng(12345);
  for (uint32_t a = first; a < end; ++a) file.Data[a] = static_cast<uint8_t>(rng() % 255);
  return file.StoreHex(path) == 0;
}

struct Case {
  const char* Label;
  const char* Profile;
  uint8_t BootVersion;  // level 0 (no bit 8, (v & 3) != 2, v <= 18) verifies by reading back
};

const Case kCases[] = {
    {"avr_m128/57600/level0_readback", "atmega128", 0x01},
    {"avr_m128/57600/advanced", "atmega128", 0x02},
    {"avr_m128/115200/highspeed", "atmega128", 0x0A},
    {"samc21/57600/level0_readback", "atsamc21g18", 0x01},
    {"samc21/57600/revised", "atsamc21g18", 0x32},
    {"samc21/115200/highspeed", "atsamc21g18", 0x3A},
};

// model: the virtual unit paces itself (PaceWire, PageWriteMs); exact: the rig holds each
// exchange to its due time, which takes the sleep overshoot of this machine out.
enum class Pacing { Model, Exact };

UnitProfile ProfileFor(const Case& c) {
  UnitProfile p = unit::FindProfile(c.Profile).value_or(UnitProfile{});
  p.BootVersion = c.BootVersion;
  if (p.Family == 0) p.InfoBlock[0] = c.BootVersion;  // the info block copies the AVR record
  return p;
}

struct Figures {
  std::string Label;
  bool Ok = false;
  std::string Error;
  uint32_t Baud = 0;
  int Level = -1;
  int PageMs = 0;
  double Job = 0, Head = 0, Upload = 0;
  double Wire = 0, Flash = 0, Ideal = 0, Ratio = 0;
  double InsideUnit = 0, UnitExcess = 0, Host = 0, BeforeFirstWrite = 0, ChannelRatio = 0;
  int64_t HostBytes = 0, UnitBytes = 0, Writes = 0;
  int Pages = 0;
};

std::vector<Figures> gFigures;

Figures RunUpload(const Case& c, Pacing pacing) {
  Figures f;
  f.Label = std::string(c.Label) + (pacing == Pacing::Model ? "/model" : "/exact");
  UnitProfile profile = ProfileFor(c);
  const int pageMs = profile.Family == 0 ? gPageMsAvr : gPageMsSamc;
  UnitOptions options;
  if (pacing == Pacing::Model) {
    options.PaceWire = true;
    options.PageWriteMs = pageMs;
  }
  f.PageMs = pageMs;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zazedura-upload-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "240315B_fw.hex";
  Rig rig(profile, options, pacing == Pacing::Exact ? pageMs : -1);
  if (!rig.WaitConnected(20s)) {
    f.Error = "not connected";
    return f;
  }
  if (rig.chan->RequestReadHead() != kPosted || !rig.chan->WaitWhileBusy(120s) ||
      rig.chan->Result.load() != 0) {
    f.Error = "head read failed: " + rig.chan->DetailText.Get();
    return f;
  }
  f.Level = rig.chan->Head.CommandSetLevel;
  if (!MakeFullFirmware(*rig.chan, file)) {
    f.Error = "firmware file not written";
    return f;
  }
  const int pagesBefore = rig.unit->With([](VirtualUnit& u) { return u.Counters().PagePrograms; });
  rig.unit->StartMeter(&rig.chan->Step, 2);

  const auto start = Clock::now();
  if (rig.chan->RequestUpload(file) != kPosted) {
    f.Error = "upload refused";
    return f;
  }
  const bool ended = rig.chan->WaitWhileBusy(600s);
  const auto end = Clock::now();
  const Meter m = rig.unit->TakeMeter();
  // The head read ends with its last exchange; what the host does after it counts as upload.
  const Clock::time_point headEnd = m.LastEarlierWriteEnd.value_or(start);
  f.Baud = rig.line->Baud(0);
  if (!ended || rig.chan->Result.load() != 0) {
    f.Error = "upload failed: " + rig.chan->SummaryText.Get() + " " + rig.chan->DetailText.Get();
    return f;
  }
  f.Pages = rig.unit->With([](VirtualUnit& u) { return u.Counters().PagePrograms; }) - pagesBefore;
  f.Job = Seconds(end - start);
  f.Head = Seconds(headEnd - start);
  f.Upload = Seconds(end - headEnd);
  f.Wire = m.WireSeconds;
  f.Flash = f.Pages * pageMs / 1000.0;
  f.Ideal = f.Wire + f.Flash;
  f.Ratio = f.Upload / f.Ideal;
  f.InsideUnit = m.InsideUnitSeconds;
  f.UnitExcess = m.InsideUnitSeconds - f.Ideal;
  f.Host = f.Upload - m.InsideUnitSeconds;
  f.ChannelRatio = (f.Ideal + f.Host) / f.Ideal;
  f.BeforeFirstWrite = m.FirstWrite ? Seconds(*m.FirstWrite - headEnd) : 0;
  f.HostBytes = m.HostBytes;
  f.UnitBytes = m.UnitBytes;
  f.Writes = m.HostWrites;
  f.Ok = true;
  std::filesystem::remove_all(dir);
  return f;
}

void BM_FullUpload(benchmark::State& state, const Case* c, Pacing pacing) {
  Figures f;
  for (auto _ : state) {
    f = RunUpload(*c, pacing);
    state.SetIterationTime(f.Ok ? f.Upload : 0);
  }
  gFigures.push_back(f);
  if (!f.Ok) {
    state.SkipWithError(f.Error.c_str());
    return;
  }
  state.counters["ratio"] = f.Ratio;
  state.counters["chan_ratio"] = f.ChannelRatio;
  state.counters["baud"] = f.Baud;
  state.counters["level"] = f.Level;
  state.counters["head_s"] = f.Head;
  state.counters["wire_s"] = f.Wire;
  state.counters["flash_s"] = f.Flash;
  state.counters["pages"] = f.Pages;
  state.counters["host_B"] = static_cast<double>(f.HostBytes);
  state.counters["unit_B"] = static_cast<double>(f.UnitBytes);
}

double ThreadCpuSeconds(std::thread& t) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0) return -1;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A channel connected to a paced unit, its head read done, then left alone.
void BM_ConnectedIdleChannelCpu(benchmark::State& state) {
  UnitOptions options;
  options.PaceWire = true;
  Rig rig(unit::FindProfile("atmega328").value_or(UnitProfile{}), options);
  if (!rig.WaitConnected(20s)) {
    state.SkipWithError("not connected");
    return;
  }
  if (rig.chan->RequestReadHead() != kPosted || !rig.chan->WaitWhileBusy(60s) ||
      rig.chan->Result.load() != 0) {
    state.SkipWithError("head read failed");
    return;
  }
  double worker = 0, process = 0, wall = 0;
  for (auto _ : state) {
    const double w0 = ThreadCpuSeconds(rig.chan->ThreadHandle);
    const double p0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(gIdleSeconds));
    wall = Seconds(Clock::now() - t0);
    worker = ThreadCpuSeconds(rig.chan->ThreadHandle) - w0;
    process = ProcessCpuSeconds() - p0;
  }
  state.counters["worker_cpu_pct"] = 100.0 * worker / wall;
  state.counters["worker_cpu_ms"] = worker * 1e3;
  state.counters["process_cpu_ms"] = process * 1e3;
  state.counters["still_connected"] = rig.chan->Connected.load();
}

// How far this machine's sleeps run over: the paced unit sleeps three times a page.
struct SleepOvershoot {
  double Mean = 0, P50 = 0, P99 = 0;
};
std::optional<SleepOvershoot> gOvershoot;

void BM_MachineSleepOvershoot(benchmark::State& state) {
  constexpr auto kSleep = 4ms;
  std::vector<double> over;
  for (auto _ : state) {
    for (int i = 0; i < 250; ++i) {
      const auto t = Clock::now();
      std::this_thread::sleep_for(kSleep);
      over.push_back(Seconds(Clock::now() - t - kSleep) * 1e6);
    }
  }
  std::sort(over.begin(), over.end());
  SleepOvershoot o;
  for (double v : over) o.Mean += v / static_cast<double>(over.size());
  o.P50 = over[over.size() / 2];
  o.P99 = over[over.size() * 99 / 100];
  gOvershoot = o;
  state.counters["mean_us"] = o.Mean;
  state.counters["p50_us"] = o.P50;
  state.counters["p99_us"] = o.P99;
}

void PrintTable() {
  std::printf("\n%-38s %6s %5s %4s %6s %7s %7s %6s %7s %7s %7s | %6s %7s %7s %5s %7s %6s %6s\n",
              "case", "baud", "level", "pgms", "head s", "upload", "wire s", "flash", "ideal",
              "ratio", "chan", "pages", "host B", "unit B", "wrts", "unit+ms", "hostms", "LoadHx");
  for (const auto& f : gFigures) {
    if (!f.Ok) {
      std::printf("%-38s failed: %s\n", f.Label.c_str(), f.Error.c_str());
      continue;
    }
    std::printf(
        "%-38s %6u %5d %4d %6.3f %7.3f %7.3f %6.3f %7.3f %7.4f %7.4f | %6d %7lld %7lld %5lld %7.1f "
        "%6.1f %6.1f\n",
        f.Label.c_str(), f.Baud, f.Level, f.PageMs, f.Head, f.Upload, f.Wire, f.Flash, f.Ideal,
        f.Ratio, f.ChannelRatio, f.Pages, static_cast<long long>(f.HostBytes),
        static_cast<long long>(f.UnitBytes), static_cast<long long>(f.Writes), f.UnitExcess * 1e3,
        f.Host * 1e3, f.BeforeFirstWrite * 1e3);
  }
  std::printf(
      "\nratio  = upload time / (wire time of all bytes at 10 bits + page-write time x pages)\n"
      "chan   = (wire + flash + host ms) / (wire + flash): the ratio with only the host's own "
      "time\n"
      "unit+ms = time the host's writes spent inside the paced unit beyond wire + flash\n"
      "hostms = upload time outside the unit: host work, host sleeps, waits for answers\n"
      "LoadHx = from the head read's last exchange to the upload's first (Load HEX, steps)\n");
  if (gOvershoot) {
    std::printf(
        "sleep_for(4 ms) on this machine overshoots by %.0f us on average (p50 %.0f, p99 "
        "%.0f)\n",
        gOvershoot->Mean, gOvershoot->P50, gOvershoot->P99);
  }
}

bool TakeIntFlag(const char* arg, const char* name, int& value) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = std::atoi(arg + n + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int slackNs = -1;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && (TakeIntFlag(argv[i], "--page-ms-avr", gPageMsAvr) ||
                  TakeIntFlag(argv[i], "--page-ms-samc", gPageMsSamc) ||
                  TakeIntFlag(argv[i], "--idle-seconds", gIdleSeconds) ||
                  TakeIntFlag(argv[i], "--timer-slack-ns", slackNs))) {
      continue;
    }
    rest.push_back(argv[i]);
  }
  // Threads inherit the slack of the thread that made them: the worker, and the paced
  // unit's sleeps that run on it, follow this setting.
  if (slackNs > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slackNs), 0, 0, 0);
  const auto dir = std::filesystem::temp_directory_path() / "zazedura-upload-bench-root";
  std::filesystem::create_directories(dir);
  ::setenv("ZAZEDURA_SYSTEM_ROOT", dir.c_str(), 0);
  ::setenv("ZAZEDURA_TESTBL", (dir / "TESTBL").c_str(), 0);

  for (const Pacing pacing : {Pacing::Model, Pacing::Exact}) {
    for (const Case& c : kCases) {
      const std::string name =
          std::string("BM_FullUpload/") + c.Label + (pacing == Pacing::Model ? "/model" : "/exact");
      benchmark::RegisterBenchmark(name.c_str(), BM_FullUpload, &c, pacing)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
  }
  benchmark::RegisterBenchmark("BM_MachineSleepOvershoot", BM_MachineSleepOvershoot)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_ConnectedIdleChannelCpu", BM_ConnectedIdleChannelCpu)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);

  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  std::filesystem::remove_all(dir);
  return 0;
}
