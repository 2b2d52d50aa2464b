// A scratch folder per test, and host files, firmware files and archives to put in it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "firmware/hex_file.h"

namespace zazedura::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary; a missing file gives an empty vector.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const fs::path& path, const Bytes& bytes) {
  // Truncates earlier contents, so a rewritten file never keeps an old tail.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes TextBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

inline Bytes RandomBytes(std::size_t count, uint32_t seed) {
  // A seeded mt19937 gives the same bytes for the same count and seed on every run, so a test can
  // rebuild expected content, as RandomBytes(300, 5) does; each byte is the low byte of one draw.
  std::mt19937 rng(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

inline uint32_t Little32(const Bytes& b, std::size_t at) {
  // Little-endian: the bytes 44 33 22 11 at `at` read as 0x11223344; the top byte is widened first
  // so its shift by 24 stays unsigned.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests out of each other's
    // folders, and remove_all clears leftovers from an earlier run that stopped early.
    dir = fs::temp_directory_path() /
          ("zazedura-archive-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path File(const std::string& name, const Bytes& bytes) {
    const fs::path path = dir / name;
    WriteAll(path, bytes);
    return path;
  }

  // An Intel HEX file of random data in [from, to), written by StoreHex.
  fs::path Firmware(const std::string& name, uint32_t from = 0, uint32_t to = 0x2000,
                    uint32_t seed = 1) {
    THexFile image(to);
    const Bytes data = RandomBytes(to - from, seed);
    // Only [from, to) gets random data; the image is sized to `to`.
    std::copy(data.begin(), data.end(), image.Data + from);
    const fs::path path = dir / name;
    EXPECT_EQ(image.StoreHex(path), 0) << image.ErrorText;
    return path;
  }

  // A host file of `length` bytes with one archive holding `entries` (name, content).
  fs::path HostWith(const std::string& name, std::size_t length,
                    const std::vector<std::pair<std::string, Bytes>>& entries) {
    const fs::path host = File(name, RandomBytes(length, 7));
    CQuarn archive;
    // The fresh host holds no archive, so this open must report kQuarnNoArchive before any entry
    // is added.
    EXPECT_EQ(archive.OpenAppended(host, true), kQuarnNoArchive);
    for (const auto& [entry, content] : entries) {
      // Every entry reuses one scratch source file, overwritten for each entry and removed after
      // the save.
      const fs::path source = File("source.bin", content);
      EXPECT_EQ(archive.AddFile("", source, entry), 0) << archive.ErrorLog;
    }
    EXPECT_EQ(archive.Save(), 0);
    fs::remove(dir / "source.bin");
    return host;
  }

  fs::path dir;
};

}  // namespace zazedura::testing
