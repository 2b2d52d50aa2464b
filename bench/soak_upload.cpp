// Many uploads through a noisy line to virtual units that sometimes lose power midway.
//
// The figures that matter are the unsafe count: a unit told to boot (flag 0xA5) whose
// application area is neither the new firmware nor what it held before the job, and the
// false successes: a job reported done on a unit that does not boot the file. A unit left
// with its old firmware and its flag untouched (the job failed before clearing it) is
// counted apart: it still boots what it booted before.
//
//   soak_upload [--count N] [--seed S] [--rate R] [--rate-max R] [--cycle-one-in K]
//               [--restart-one-in K] [--verbose] [--trace N]
//
// --rate-max R: each upload draws its byte error rate from [rate, R], evenly on a log scale.
// --restart-one-in K: in one of K uploads the uploader finds the unit as a restarted
// uploader does, already waiting silent in its bootloader (no begin byte): only the probe
// for silent units reaches it.
// --trace N prints every byte of upload N as it crosses the line, with the job step.
// Exit 1 only for an unsafe unit or a false success; the success rate is reported.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/device_head.h"
#include "firmware/hex_file.h"
#include "jobs/job_engine.h"
#include "link/line_speed.h"
#include "link/link_channel.h"
#include "link/memory_port.h"
#include "tools/virtual_unit/virtual_unit.h"
#include "window/unit_session.h"

using namespace zazedura;
using unit::UnitOptions;
using unit::UnitProfile;
using unit::VirtualUnit;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

struct Args {
  int Count = 200;
  uint32_t Seed = 1;
  double Rate = 1e-4;
  double RateMax = 0;  // 0: every upload at Rate
  int CycleOneIn = 5;
  int RestartOneIn = 0;  // 0: never
  bool Verbose = false;
  int Trace = -1;
  bool TraceUnsafe = false;  // keep every upload's traffic, print it for an unsafe one
  std::string Only;          // run this profile alone
};

bool ParseArgs(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--count" && hasValue) {
      a.Count = std::atoi(argv[++i]);
    } else if (arg == "--seed" && hasValue) {
      a.Seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--rate" && hasValue) {
      a.Rate = std::atof(argv[++i]);
    } else if (arg == "--rate-max" && hasValue) {
      a.RateMax = std::atof(argv[++i]);
    } else if (arg == "--cycle-one-in" && hasValue) {
      a.CycleOneIn = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--restart-one-in" && hasValue) {
      a.RestartOneIn = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--trace" && hasValue) {
      a.Trace = std::atoi(argv[++i]);
    } else if (arg == "--verbose") {
      a.Verbose = true;
    } else if (arg == "--trace-unsafe") {
      a.TraceUnsafe = true;
    } else if (arg == "--only" && hasValue) {
      a.Only = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--count N] [--seed S] [--rate R] [--rate-max R] [--cycle-one-in K] "
          "[--restart-one-in K] [--verbose] [--trace N] [--trace-unsafe] [--only PROFILE]\n",
          argv[0]);
      return false;
    }
  }
  const bool ratesSane = a.Rate >= 0 && a.Rate <= 1 && (a.RateMax == 0 || a.RateMax >= a.Rate);
  return a.Count > 0 && ratesSane && a.RateMax <= 1;
}

// Log-uniform between the two rates, so that each decade gets its share of uploads.
double DrawRate(const Args& a, std::mt19937& rng) {
  if (a.RateMax <= a.Rate || a.Rate <= 0) return a.Rate;
  std::uniform_real_distribution<double> exponent(std::log(a.Rate), std::log(a.RateMax));
  return std::exp(exponent(rng));
}

// A unit on the far side of a memory line, with a hook that sees the channel's state
// before each host write reaches the unit: used to arm a power cycle at a given step.
class LineUnit {
 public:
  LineUnit(std::shared_ptr<MemoryLine> line, UnitProfile profile)
      : line_(std::move(line)), unit_(std::move(profile)) {
    unit_.SetOutput([this](const uint8_t* bytes, std::size_t count, uint32_t baud) {
      // A byte sent while the host's port is closed never arrives; one at another speed
      // arrives as the port's UART samples it.
      if (!line_->IsOpen(0)) {
        Trace("  <(unheard)", bytes, count);
        return;
      }
      const std::vector<uint8_t> heard = HeardAt({bytes, count}, baud, line_->Baud(0));
      Trace("  <", heard.data(), heard.size());
      if (!heard.empty()) line_->Feed(0, heard.data(), heard.size());
    });
    line_->SetWriteHook(0, [this](const uint8_t* b, std::size_t n) { FromHost(b, n); });
  }
  ~LineUnit() { line_->SetWriteHook(0, nullptr); }
  LineUnit(const LineUnit&) = delete;
  LineUnit& operator=(const LineUnit&) = delete;

  template <class F>
  decltype(auto) With(F&& f) {
    std::lock_guard lock(mutex_);
    return f(unit_);
  }
  // Prints the traffic with the step `step` stands at; null stops it.
  void SetTrace(const std::atomic<int>* step, std::string* into = nullptr) {
    std::lock_guard lock(mutex_);
    traceStep_ = step;
    traceInto_ = into;
  }
  void SetBeforeWrite(std::function<void(VirtualUnit&)> hook) {
    std::lock_guard lock(mutex_);
    beforeWrite_ = std::move(hook);
  }

 private:
  void FromHost(const uint8_t* bytes, std::size_t count) {
    std::lock_guard lock(mutex_);
    if (beforeWrite_) beforeWrite_(unit_);
    Trace(">", bytes, count);
    const std::vector<uint8_t> heard = HeardAt({bytes, count}, line_->Baud(0), unit_.Baud());
    unit_.Receive(heard.data(), heard.size(), unit_.Baud());
    unit_.LineIdle();  // the channel writes a frame in one call
  }

  void Trace(const char* what, const uint8_t* bytes, std::size_t count) const {
    if (traceStep_ == nullptr) return;
    char line[256];
    int used = std::snprintf(line, sizeof line, "    step %2d idx %2d frames %5d %s",
                             traceStep_->load(), unit_.Index(), unit_.Counters().Frames, what);
    for (std::size_t i = 0; i < count && i < 24; ++i) {
      used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " %02x",
                            bytes[i]);
    }
    std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used),
                  count > 24 ? " ... (%zu bytes)\n" : "\n", count);
    if (traceInto_ != nullptr) {
      traceInto_->append(line);
    } else {
      std::fputs(line, stdout);
    }
  }

  std::shared_ptr<MemoryLine> line_;
  VirtualUnit unit_;
  std::mutex mutex_;
  std::function<void(VirtualUnit&)> beforeWrite_;
  const std::atomic<int>* traceStep_ = nullptr;
  std::string* traceInto_ = nullptr;
};

// One unit session connected to one unit. `announce`: the unit is switched on once the
// port is open; otherwise it already sits silent in its bootloader.
class Session {
 public:
  Session(const UnitProfile& profile, const Bytes* state, bool announce = true) {
    line_ = MemoryLine::Create();
    line_->SetInstantTimeouts(true);
    // The unit is switched on once the port is open, so that its begin byte is heard.
    Link.SetOpener(line_->Opener(0));
    started_ = Link.Open("mem") == 0;
    Chan = &Link.Channel();
    Unit = std::make_unique<LineUnit>(line_, profile);
    Unit->With([state, announce](VirtualUnit& u) {
      if (state != nullptr) u.LoadState(*state);
      if (announce) u.PowerOn();
    });
  }
  ~Session() {
    Link.Close();
    Unit.reset();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool WaitConnected(std::chrono::milliseconds limit) {
    return started_ && Link.WaitConnected(limit);
  }

  // -1 when the request was refused, -2 when the job did not end in time.
  int Run(int posted, std::chrono::milliseconds limit) {
    if (posted != kPosted) return -1;
    if (!Chan->WaitUntilIdle(limit)) return -2;
    return Link.View().Result;
  }

  UnitSession Link;
  CVRKchan* Chan = nullptr;  // for the fault plans that follow the job's steps
  std::unique_ptr<LineUnit> Unit;

 private:
  std::shared_ptr<MemoryLine> line_;
  bool started_ = false;
};

// The bytes that belong to the application, as the head read describes the unit.
struct AppArea {
  uint32_t From = 0;
  uint32_t To = 0;
  bool Sh2 = false;
};

AppArea AreaOf(const UnitSnapshot& unit) {
  const DEVICE_HEAD& h = unit.Head;
  AppArea a;
  a.From = unit.ImageFirstAddress;
  // The SH-2 image spans the bootloader too; its firmware stays below it.
  a.To = static_cast<uint32_t>(h.Family == kFamilySh2 ? h.BootStart : h.ImageSize);
  // dsPIC and SH-2 keep their own reset vector in bytes 0..7.
  if (h.Family == kFamilyDspic || h.Family == kFamilySh2) a.From = 8;
  a.Sh2 = h.Family == kFamilySh2;
  return a;
}

// The SH-2 note and info block lie inside its application area and change with each job.
constexpr uint32_t kSh2RecordsFrom = 0xF54;
constexpr uint32_t kSh2RecordsTo = 0x1000;

Bytes Masked(Bytes bytes, const AppArea& a) {
  if (!a.Sh2) return bytes;
  for (uint32_t addr = kSh2RecordsFrom; addr < kSh2RecordsTo; ++addr) {
    if (addr >= a.From && addr < a.To) bytes[addr - a.From] = 0;
  }
  return bytes;
}

Bytes AppBytes(LineUnit& u, const AppArea& a) {
  return Masked(u.With([&](VirtualUnit& v) {
    auto f = v.Flash();
    const uint32_t to = std::min<uint32_t>(a.To, static_cast<uint32_t>(f.size()));
    return Bytes(f.begin() + a.From, f.begin() + std::max(a.From, to));
  }),
                a);
}

// A sparse random firmware for the application area; about a third of the pages empty.
bool MakeFirmware(const UnitSnapshot& unit, const AppArea& area, const std::filesystem::path& path,
                  uint32_t seed, Bytes& app) {
  const DEVICE_HEAD& h = unit.Head;
  if (h.ImageSize <= 0 || h.PageSize <= 0) return false;
  THexFile file(static_cast<uint32_t>(h.ImageSize));
  std::mt19937 rng(seed);
  const auto page = static_cast<uint32_t>(h.PageSize);
  const uint32_t first = unit.ImageFirstAddress;
  for (uint32_t a = first; a < area.To; a += page) {
    if (rng() % 3 == 0) continue;
    for (uint32_t i = a; i < std::min(area.To, a + page); ++i) {
      file.Data[i] = static_cast<uint8_t>(rng());
    }
  }
  // A real SH-2 firmware leaves the note and info block erased: random bytes there would
  // write a random booting flag in the middle of the upload.
  if (area.Sh2) std::fill(file.Data + kSh2RecordsFrom, file.Data + kSh2RecordsTo, 0xFF);
  app = Masked(Bytes(file.Data + area.From, file.Data + area.To), area);
  return file.StoreHex(path) == 0;
}

enum class Cycle { None, AnyFrame, Finish };

const char* CycleName(Cycle c) {
  switch (c) {
    case Cycle::None:
      return "-";
    case Cycle::AnyFrame:
      return "any";
    case Cycle::Finish:
      return "finish";
  }
  return "?";
}

enum class Verdict { BootsNew, BootsOld, Unsafe, Cleared, Broken };

struct Outcome {
  std::string Profile;
  bool Reused = false;
  bool Restarted = false;  // found silent, by the probe
  double Rate = 0;
  Cycle Planned = Cycle::None;
  bool Cycled = false;
  int Result = -1;
  std::string Summary;
  std::string Detail;
  uint8_t Flag = 0;
  Verdict State = Verdict::Broken;
  int64_t FirstDifference = -1;
  double Seconds = 0;
  int Frames = 0;
  int Nacks = 0;
  std::string Traffic;  // with --trace-unsafe
};

struct Calibration {
  int Frames = 0;  // good frames of a clean upload job, head read included
  bool Clean = false;
};

constexpr auto kJobLimit = 300s;
constexpr int kFinishWindow = 20;  // frames: the lock step and the whole of Finish BOOT

int64_t FirstDifference(const Bytes& a, const Bytes& b, uint32_t from) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return from + static_cast<int64_t>(i);
  }
  return a.size() == b.size() ? -1 : from + static_cast<int64_t>(n);
}

Calibration Calibrate(const UnitProfile& profile, const std::filesystem::path& dir) {
  Calibration c;
  Session s(profile, nullptr);
  if (!s.WaitConnected(10s)) return c;
  if (s.Run(s.Link.PostReadHead(), kJobLimit) != 0) return c;
  const AppArea area = AreaOf(s.Link.Unit());
  Bytes app;
  const auto file = dir / "240315B_fw.hex";
  if (!MakeFirmware(s.Link.Unit(), area, file, 99, app)) return c;
  const int before = s.Unit->With([](VirtualUnit& u) { return u.Counters().Frames; });
  const int r = s.Run(s.Link.PostUpload(file), kJobLimit);
  c.Frames = s.Unit->With([](VirtualUnit& u) { return u.Counters().Frames; }) - before;
  const uint8_t flag = s.Unit->With([](VirtualUnit& u) { return u.InfoBlock()[47]; });
  c.Clean = r == 0 && flag == 0xA5 && AppBytes(*s.Unit, area) == app;
  return c;
}

Outcome RunOne(int n, const Args& args, const UnitProfile& profile, const Calibration& cal,
               std::map<std::string, Bytes>& saved, std::mt19937& rng,
               const std::filesystem::path& dir) {
  Outcome o;
  o.Profile = profile.Name;
  const auto found = saved.find(profile.Name);
  o.Reused = found != saved.end() && rng() % 2 == 0;
  if (rng() % static_cast<uint32_t>(args.CycleOneIn) == 0) {
    o.Planned = rng() % 2 == 0 ? Cycle::AnyFrame : Cycle::Finish;
  }
  const uint32_t cycleOffset = rng();
  const uint32_t faultSeed = args.Seed * 1000003u + static_cast<uint32_t>(n) * 7919u + 1u;
  const uint32_t firmwareSeed = rng();
  o.Rate = DrawRate(args, rng);
  o.Restarted = args.RestartOneIn > 0 && rng() % static_cast<uint32_t>(args.RestartOneIn) == 0;

  Session s(profile, o.Reused ? &found->second : nullptr, !o.Restarted);
  if (!s.WaitConnected(10s)) {
    o.Summary = "(set-up) not connected";
    return o;
  }
  if (s.Run(s.Link.PostReadHead(), kJobLimit) != 0) {
    o.Summary = "(set-up) head read failed: " + s.Chan->SummaryText.Get();
    return o;
  }
  const AppArea area = AreaOf(s.Link.Unit());
  Bytes app;
  char name[32];
  std::snprintf(name, sizeof name, "240315B_fw%d.hex", n);
  const auto file = dir / name;
  if (!MakeFirmware(s.Link.Unit(), area, file, firmwareSeed, app)) {
    o.Summary = "(set-up) firmware file not written";
    return o;
  }
  const Bytes before = AppBytes(*s.Unit, area);

  int beginsBefore = 0;
  int framesBefore = 0;
  int nacksBefore = 0;
  s.Unit->With([&](VirtualUnit& u) {
    auto& f = u.Options().Faults;
    f.Seed = faultSeed;
    f.CorruptToUnit = o.Rate;
    f.LoseToUnit = o.Rate;
    f.CorruptToHost = o.Rate;
    f.LoseToHost = o.Rate;
    beginsBefore = u.Counters().BeginBytes;
    framesBefore = u.Counters().Frames;
    nacksBefore = u.Counters().Nacks;
    if (o.Planned == Cycle::AnyFrame) {
      f.PowerCycleAtFrame =
          framesBefore + 1 + static_cast<int>(cycleOffset % static_cast<uint32_t>(cal.Frames));
    }
  });
  if (o.Planned == Cycle::Finish) {
    // Armed once the job has left the verify step: the lock and Finish BOOT lie ahead.
    CVRKchan* chan = s.Chan;
    auto armed = std::make_shared<bool>(false);
    s.Unit->SetBeforeWrite([chan, armed, cycleOffset](VirtualUnit& u) {
      if (*armed || chan->Step.load() < 10) return;
      *armed = true;
      u.Options().Faults.PowerCycleAtFrame =
          u.Counters().Frames + 1 + static_cast<int>(cycleOffset % kFinishWindow);
    });
  }

  if (n == args.Trace) s.Unit->SetTrace(&s.Chan->Step);
  if (args.TraceUnsafe) s.Unit->SetTrace(&s.Chan->Step, &o.Traffic);
  const auto start = std::chrono::steady_clock::now();
  o.Result = s.Run(s.Link.PostUpload(file), kJobLimit);
  o.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.Unit->SetBeforeWrite(nullptr);
  s.Unit->SetTrace(nullptr);
  o.Summary = o.Result == 0 ? "" : s.Chan->SummaryText.Get();
  if (o.Result == -2) o.Summary = "(job did not end)";
  o.Detail = s.Chan->DetailText.Get();

  s.Unit->With([&](VirtualUnit& u) {
    auto& f = u.Options().Faults;
    f = unit::FaultPlan{};  // the farewell of Stop and the inspection see a clean unit
    o.Cycled = u.Counters().BeginBytes > beginsBefore;
    o.Frames = u.Counters().Frames - framesBefore;
    o.Nacks = u.Counters().Nacks - nacksBefore;
    o.Flag = u.InfoBlock()[47];
    if (n == args.Trace) {
      std::printf("    info block after the job:");
      for (uint8_t b : u.InfoBlock()) std::printf(" %02x", b);
      std::printf("\n");
    }
  });
  const Bytes after = AppBytes(*s.Unit, area);
  const bool isNew = after == app;
  o.FirstDifference = FirstDifference(after, app, area.From);
  if (o.Flag != 0xA5) {
    o.State = Verdict::Cleared;
  } else if (isNew) {
    o.State = Verdict::BootsNew;
  } else if (after == before) {
    o.State = Verdict::BootsOld;
  } else {
    o.State = Verdict::Unsafe;
  }
  saved[profile.Name] = s.Unit->With([](VirtualUnit& u) { return u.SaveState(); });
  std::filesystem::remove(file);
  return o;
}

struct Row {
  int Uploads = 0, Reused = 0, Restarted = 0, Cycled = 0, Succeeded = 0, Failed = 0;
  int BootsNew = 0, BootsOld = 0, Unsafe = 0, Cleared = 0, Broken = 0;
  double Seconds = 0;
};

void Count(Row& r, const Outcome& o) {
  ++r.Uploads;
  r.Reused += o.Reused ? 1 : 0;
  r.Restarted += o.Restarted ? 1 : 0;
  r.Cycled += o.Cycled ? 1 : 0;
  (o.Result == 0 ? r.Succeeded : r.Failed)++;
  switch (o.State) {
    case Verdict::BootsNew:
      ++r.BootsNew;
      break;
    case Verdict::BootsOld:
      ++r.BootsOld;
      break;
    case Verdict::Unsafe:
      ++r.Unsafe;
      break;
    case Verdict::Cleared:
      ++r.Cleared;
      break;
    case Verdict::Broken:
      ++r.Broken;
      break;
  }
  r.Seconds += o.Seconds;
}

void PrintRow(const char* name, const Row& r) {
  std::printf("%-14s %7d %6d %6d %6d %7d %6d | %8d %8d %8d %8d %6d | %7.1f\n", name, r.Uploads,
              r.Reused, r.Restarted, r.Cycled, r.Succeeded, r.Failed, r.BootsNew, r.BootsOld,
              r.Unsafe, r.Cleared, r.Broken, r.Seconds);
}

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::BootsNew:
      return "A5=file";
    case Verdict::BootsOld:
      return "A5=old";
    case Verdict::Unsafe:
      return "A5!=file UNSAFE";
    case Verdict::Cleared:
      return "not-A5";
    case Verdict::Broken:
      return "set-up";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) return 2;
  const auto dir =
      std::filesystem::temp_directory_path() / ("zazedura-soak-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The workstation's marker files must not leak in from the machine running the soak.
  ::setenv("ZAZEDURA_SYSTEM_ROOT", dir.c_str(), 0);
  ::setenv("ZAZEDURA_TESTBL", (dir / "TESTBL").c_str(), 0);

  const auto& profiles = unit::Profiles();
  std::map<std::string, Calibration> calibration;
  std::printf("calibration (clean upload, no faults):\n");
  for (const auto& p : profiles) {
    const Calibration c = Calibrate(p, dir);
    calibration[p.Name] = c;
    std::printf("  %-14s %6d frames  %s\n", p.Name.c_str(), c.Frames,
                c.Clean ? "ok" : "NOT CLEAN: the soak's checks cannot be trusted");
  }

  std::printf(
      "\nsoak: %d uploads, seed %u, byte error rate %g..%g (corrupt and lose, both ways), "
      "power cycle in 1 of %d, found silent in 1 of %d\n\n",
      args.Count, args.Seed, args.Rate, std::max(args.Rate, args.RateMax), args.CycleOneIn,
      args.RestartOneIn);
  std::mt19937 rng(args.Seed);
  std::map<std::string, Bytes> saved;
  std::vector<Outcome> outcomes;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < args.Count; ++n) {
    const UnitProfile& p = profiles[static_cast<std::size_t>(n) % profiles.size()];
    if (!args.Only.empty() && p.Name != args.Only) continue;
    Calibration cal = calibration[p.Name];
    if (cal.Frames <= 0) cal.Frames = 1000;
    outcomes.push_back(RunOne(n, args, p, cal, saved, rng, dir));
    const Outcome& o = outcomes.back();
    if (args.Verbose || o.State == Verdict::Unsafe || o.State == Verdict::Broken) {
      std::printf(
          "#%-4d %-13s %-6s%s rate=%.1e cycle=%-6s%s r=%-2d flag=%02X %-16s frames=%-6d "
          "nacks=%-4d %.2fs %s %s\n",
          n, o.Profile.c_str(), o.Reused ? "reused" : "fresh", o.Restarted ? " silent" : "", o.Rate,
          CycleName(o.Planned), o.Cycled ? "*" : " ", o.Result, o.Flag, VerdictName(o.State),
          o.Frames, o.Nacks, o.Seconds, o.Summary.c_str(), o.Detail.c_str());
      if (o.State == Verdict::Unsafe) {
        std::printf("      first difference from the file at 0x%llx\n",
                    static_cast<unsigned long long>(o.FirstDifference));
        std::fputs(o.Traffic.c_str(), stdout);
      }
    }
    std::string().swap(outcomes.back().Traffic);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("\n%-14s %7s %6s %6s %6s %7s %6s | %8s %8s %8s %8s %6s | %7s\n", "profile", "uploads",
              "reused", "silent", "cycled", "success", "failed", "A5=file", "A5=old", "UNSAFE",
              "not-A5", "set-up", "job s");
  std::map<std::string, Row> rows;
  Row total;
  for (const auto& o : outcomes) {
    Count(rows[o.Profile], o);
    Count(total, o);
  }
  for (const auto& p : profiles) PrintRow(p.Name.c_str(), rows[p.Name]);
  PrintRow("all", total);

  std::map<std::string, int> bySummary;
  std::map<std::string, int> byCombination;
  int falseSuccess = 0;
  for (const auto& o : outcomes) {
    bySummary[o.Result == 0 ? std::string("(success)") : o.Summary]++;
    byCombination[std::string(o.Result == 0 ? "success" : "failure") + ", " +
                  (o.Planned == Cycle::None ? "no cycle planned"
                                            : (o.Cycled ? "power-cycled" : "cycle not reached")) +
                  ", " + VerdictName(o.State)]++;
    if (o.Result == 0 && o.State != Verdict::BootsNew) ++falseSuccess;
  }
  std::printf("\noutcomes by summary text:\n");
  for (const auto& [text, count] : bySummary) std::printf("  %5d  %s\n", count, text.c_str());
  std::printf("\noutcome x power cycle x unit state:\n");
  for (const auto& [text, count] : byCombination) std::printf("  %5d  %s\n", count, text.c_str());

  const int literal = total.BootsOld + total.Unsafe;
  std::printf("\nflag 0xA5 and application = file:               %d\n", total.BootsNew);
  std::printf("flag 0xA5 and application != file:              %d\n", literal);
  std::printf("  of which untouched old firmware (job failed before clearing the flag): %d\n",
              total.BootsOld);
  std::printf("  of which neither file nor old firmware (UNSAFE): %d\n", total.Unsafe);
  std::printf("flag not 0xA5:                                   %d\n", total.Cleared);
  std::printf("success reported but unit not booting the file: %d\n", falseSuccess);
  std::printf("set-up failures (not counted as uploads):        %d\n", total.Broken);
  std::printf("wall time %.1f s\n", wall);
  const int uploads = total.Uploads - total.Broken;
  std::printf(
      "\nsuccess rate %.2f %% (%d of %d uploads); wrong-bootable units %d; false "
      "successes %d\n",
      uploads > 0 ? 100.0 * total.Succeeded / uploads : 0.0, total.Succeeded, uploads, total.Unsafe,
      falseSuccess);

  std::filesystem::remove_all(dir);
  return total.Unsafe == 0 && falseSuccess == 0 ? 0 : 1;
}
