// The start-up's search through a 20 MB executable, with and without an archive at its
// end, and building an updater of that executable from a firmware filling 256 KiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "archive/embedded_startup.h"
#include "archive/updater_builder.h"
#include "firmware/hex_file.h"
#include "firmware/run_state.h"

namespace {

namespace fs = std::filesystem;
using namespace zazedura;

// Twenty MiB of pseudo-random bytes stand in for the executable, so the start-up search walks a
// large file that holds no archive.
constexpr std::size_t kExecutableSize = 20u << 20;
constexpr uint32_t kFirmwareSize = 256u << 10;

struct Files {
  Files() {
    // The process id in the directory name keeps simultaneous runs from sharing files.
    dir = fs::temp_directory_path() / ("zazedura-archive-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Seed 1 makes every run build the same executable and firmware; one generator feeds both, so
    // the firmware bytes come after the executable's 20 Mi draws.
    std::mt19937 rng(1);
    std::vector<char> bytes(kExecutableSize);
    for (auto& b : bytes) b = static_cast<char>(rng());
    exe = dir / "zazedura";
    std::ofstream(exe, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    THexFile image(kFirmwareSize);
    for (uint32_t i = 0; i < kFirmwareSize; ++i) image.Data[i] = static_cast<uint8_t>(rng());
    firmware = dir / "240601a_stenduo2.hex";
    image.StoreHex(firmware);
    // An empty output path lets CreateUpdater name the file by its output rules beside the
    // firmware, here "240601a_stenduo2_uploader".
    updater = CreateUpdater({firmware, exe, {}, "230207b"}).Output;
  }
  ~Files() { fs::remove_all(dir); }
  fs::path dir, exe, firmware, updater;
};

// A function-local static builds the files on first use only and removes the directory at process
// exit, for all three benchmarks.
Files& Shared() {
  static Files files;
  return files;
}

void Detect(benchmark::State& state, const fs::path& file, int expectedMode) {
  for (auto _ : state) {
    CQuarn archive;
    const StartupReport report = InspectExecutable(file, "zazedura", archive);
    // A wrong mode marks the benchmark as errored instead of timing the wrong path.
    if (report.Detection.RunMode != expectedMode) state.SkipWithError("wrong run mode");
    benchmark::DoNotOptimize(report);
  }
}

void BM_StartupWithoutArchive(benchmark::State& state) {
  Detect(state, Shared().exe, kRunNormal);
}
BENCHMARK(BM_StartupWithoutArchive)->Unit(benchmark::kMillisecond);

void BM_StartupWithArchive(benchmark::State& state) {
  Detect(state, Shared().updater, kRunSpecialUpdater);
}
BENCHMARK(BM_StartupWithArchive)->Unit(benchmark::kMillisecond);

void BM_BuildUpdater(benchmark::State& state) {
  const Files& f = Shared();
  for (auto _ : state) {
    // A fixed output path makes every iteration replace the same file; it is removed with the
    // directory.
    const UpdaterResult r = CreateUpdater({f.firmware, f.exe, f.dir / "built_uploader", "230207b"});
    if (r.Code != 0) state.SkipWithError(r.Message.c_str());
  }
}
BENCHMARK(BM_BuildUpdater)->Unit(benchmark::kMillisecond);

}  // namespace
