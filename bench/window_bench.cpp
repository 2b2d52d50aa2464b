// The window model's timer against a connected, idle unit: what one 50 ms tick costs,
// what an idle connected window costs a core, and how long a head read takes on a unit
// paced to the wire at 57600 baud (the tick gives up a head read that hears nothing for
// 20 ticks, so a slow but answering unit must never come near that).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "link/memory_port.h"
#include "tools/virtual_unit/virtual_unit.h"
#include "window/main_window.h"

using namespace zazedura;

namespace {

// A view that shows nothing: the model's own cost is measured.
class NullView : public WindowView {
 public:
  void SetText(Control, const std::string&) override {}
  void SetVisible(Control, bool) override {}
  void SetEnabled(Control, bool) override {}
  void SetColor(Control, Rgb) override {}
  void SetFontColor(Control, Rgb) override {}
  void SetFontSize(Control, int) override {}
  void SetReadOnly(Control, bool) override {}
  void SetChecked(Control, bool) override {}
  void SetGeometry(Control, const Geometry&) override {}
  void SetProgress(Control, int) override {}
  void SetComboItems(const std::vector<ComboItem>&, int) override {}
  void SetCaption(const std::string&) override {}
  void SetClientSize(int, int) override {}
  ScreenRect WindowRect() const override { return {0, 0, 870, 470}; }
  void SetWindowRect(const ScreenRect&) override {}
  std::vector<ScreenRect> Monitors() const override { return {{0, 0, 1920, 1080}}; }
  int MessageBox(const std::string&, const std::string&, BoxStyle) override { return kBoxNo; }
  std::optional<std::string> ChooseFile(const FileDialog&) override { return std::nullopt; }
  void Close() override {}
};

double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
         usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

// A window connected to a unit whose head has been read.
struct ConnectedWindow {
  explicit ConnectedWindow(bool paced, const char* profile = "atmega128") {
    line = MemoryLine::Create();
    setup.SettingsFolder = std::filesystem::temp_directory_path() / "zazedura-window-bench";
    setup.ReadTestLevel = [] { return 1; };
    setup.ScanPorts = [] { return std::vector<SerialPortEntry>{{"/dev/ttyUSB0", "bench"}}; };
    setup.Opener = [this](const std::string&) { return line->Open(0); };
    form = std::make_unique<TForm1>(view, setup);
    form->CreateForm();
    form->Timer1Timer();
    form->Connect(true);
    unit::UnitOptions options;
    options.PaceWire = paced;
    if (!paced) line->SetInstantTimeouts(true);
    unit = std::make_unique<unit::AttachedUnit>(line, *unit::FindProfile(profile), options);
  }

  // Ticks every 50 ms until the head has been read; the ticks it took.
  int ReadHead() {
    int ticks = 0;
    auto next = std::chrono::steady_clock::now();
    while (form->Session().Unit().Head.HwState != 0 || form->Session().View().Busy) {
      form->Timer1Timer();
      ++ticks;
      next += UnitSession::kTick;
      std::this_thread::sleep_until(next);
    }
    form->Timer1Timer();
    return ticks;
  }

  std::shared_ptr<MemoryLine> line;
  NullView view;
  WindowSetup setup;
  std::unique_ptr<TForm1> form;
  std::unique_ptr<unit::AttachedUnit> unit;
};

void BM_TickConnectedIdle(benchmark::State& state) {
  ConnectedWindow w(false);
  w.ReadHead();
  for (auto _ : state) w.form->Timer1Timer();
}
BENCHMARK(BM_TickConnectedIdle)->Unit(benchmark::kMicrosecond);

// Whole-process CPU of a connected idle window ticking at 50 ms, as a share of a core.
void BM_IdleConnectedWindowCpu(benchmark::State& state) {
  ConnectedWindow w(false);
  w.ReadHead();
  constexpr int kTicks = 100;  // 5 s
  for (auto _ : state) {
    const double cpuBefore = ProcessCpuMs();
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int i = 0; i < kTicks; ++i) {
      w.form->Timer1Timer();
      next += UnitSession::kTick;
      std::this_thread::sleep_until(next);
    }
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    state.counters["cpu_percent"] = 100.0 * (ProcessCpuMs() - cpuBefore) / wallMs;
  }
}
BENCHMARK(BM_IdleConnectedWindowCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// A head read on a unit paced to the wire at 57600 baud, counted in the window's ticks.
constexpr const char* kProfiles[] = {"atmega128",   "atmega328", "atmega8",
                                     "dspic30f4011", "sh7047",    "atsamc21g18"};

void BM_PacedHeadReadTicks(benchmark::State& state) {
  const char* profile = kProfiles[state.range(0)];
  state.SetLabel(profile);
  for (auto _ : state) {
    ConnectedWindow w(true, profile);
    while (!w.form->Session().Connected()) w.form->Session().WaitConnected(UnitSession::kTick);
    const auto start = std::chrono::steady_clock::now();
    const int ticks = w.ReadHead();
    state.counters["head_read_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    state.counters["ticks"] = ticks;
  }
}
BENCHMARK(BM_PacedHeadReadTicks)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
