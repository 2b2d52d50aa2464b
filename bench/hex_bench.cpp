// LoadHex and StoreHex on a full 256 KiB image, beside objcopy converting the same file
// (process start included, since that is what using the tool instead would cost).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "firmware/hex_file.h"
#include "firmware/line_source.h"

namespace {

using zazedura::THexFile;
namespace fs = std::filesystem;

// The same 256 KiB as the largest flash the builder expects a firmware to fill.
constexpr uint32_t kImageSize = 256 * 1024;

// Random bytes in every row, so that every row becomes a record.
THexFile& FullImage() {
  static THexFile image(kImageSize);
  // The lambda runs once, when the static `filled` is first initialised after `image` exists; the
  // cast below only keeps `filled` from being an unused variable.
  static const bool filled = [] {
    std::mt19937 rng(2024);
    // The modulo keeps every byte in 0..254, so no byte is ever 0xFF.
    for (uint32_t i = 0; i < kImageSize; ++i) image.Data[i] = static_cast<uint8_t>(rng() % 255);
    return true;
  }();
  static_cast<void>(filled);
  return image;
}

// The image's HEX file, written once per process and removed at exit.
const fs::path& HexPath() {
  // The static File writes the HEX file on the first call only and, at process exit, deletes it
  // together with the ".bin" the objcopy benchmarks leave beside it.
  struct File {
    File()
        : path(fs::temp_directory_path() /
               ("zazedura-hex-bench-" + std::to_string(std::random_device{}()) + ".hex")) {
      FullImage().StoreHex(path);
    }
    ~File() {
      std::error_code ignored;
      fs::remove(path, ignored);
      fs::remove(fs::path(path).replace_extension(".bin"), ignored);
    }
    fs::path path;
  };
  static const File file;
  return file.path;
}

void BM_StoreHex(benchmark::State& state) {
  // A separate output, "name.out.hex", so the shared input read by the load benchmarks is never
  // rewritten.
  const fs::path out = fs::path(HexPath()).replace_extension(".out.hex");
  for (auto _ : state) {
    if (FullImage().StoreHex(out) != 0) state.SkipWithError(FullImage().ErrorText);
  }
  std::error_code ignored;
  fs::remove(out, ignored);
  // Throughput counts image bytes, not HEX text, so load, store and objcopy rates compare
  // directly.
  state.SetBytesProcessed(state.iterations() * int64_t{kImageSize});
}
BENCHMARK(BM_StoreHex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadHex(benchmark::State& state) {
  // One image is reused; each LoadHex fills it again.
  THexFile image(kImageSize);
  for (auto _ : state) {
    if (image.LoadHex(HexPath()) != 0) state.SkipWithError(image.ErrorText);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kImageSize});
}
BENCHMARK(BM_LoadHex)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parser alone, the file already in memory.
void BM_ReadHexRecordsFromMemory(benchmark::State& state) {
  // The file is read into memory once, outside the timed loop, so only the parsing is measured.
  std::ifstream in(HexPath(), std::ios::binary);
  zazedura::BufferLineSource source({std::istreambuf_iterator<char>(in), {}},
                                    zazedura::LineEnds::Text);
  THexFile image(kImageSize);
  for (auto _ : state) {
    if (zazedura::ReadHexRecords(image, &source).Code != 0) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kImageSize});
}
BENCHMARK(BM_ReadHexRecordsFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunObjcopy(benchmark::State& state, const char* conversion, const fs::path& from,
                const fs::path& to) {
  // Paths are single-quoted for the shell and objcopy's error output is discarded.
  const std::string command = std::string("objcopy ") + conversion + " '" + from.string() + "' '" +
                              to.string() + "' 2>/dev/null";
  // The version probe runs once, so a missing tool skips the benchmark instead of failing every
  // iteration.
  if (std::system("objcopy --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("objcopy not found");
    return;
  }
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("objcopy failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kImageSize});
}

// The counterpart of LoadHex: HEX to bytes.
void BM_ObjcopyHexToBinary(benchmark::State& state) {
  RunObjcopy(state, "-I ihex -O binary", HexPath(), fs::path(HexPath()).replace_extension(".bin"));
}
BENCHMARK(BM_ObjcopyHexToBinary)->Unit(benchmark::kMillisecond)->UseRealTime();

// The counterpart of StoreHex: bytes to HEX.
void BM_ObjcopyBinaryToHex(benchmark::State& state) {
  const fs::path binary = fs::path(HexPath()).replace_extension(".bin");
  // Makes the binary input once, untimed; any failure here skips the benchmark.
  if (std::system(("objcopy -I ihex -O binary '" + HexPath().string() + "' '" + binary.string() +
                   "' 2>/dev/null")
                      .c_str()) != 0) {
    state.SkipWithError("objcopy not found");
    return;
  }
  RunObjcopy(state, "-I binary -O ihex", binary,
             fs::path(HexPath()).replace_extension(".objcopy.hex"));
  std::error_code ignored;
  // Removes only objcopy's HEX output; the ".bin" is left for the File destructor.
  fs::remove(fs::path(HexPath()).replace_extension(".objcopy.hex"), ignored);
}
BENCHMARK(BM_ObjcopyBinaryToHex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
