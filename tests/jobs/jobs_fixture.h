// A channel with its worker and job engine, a virtual unit on the far side of an
// in-memory line; jobs are posted and awaited as the window does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "device/device_head.h"
#include "firmware/hex_file.h"
#include "job_waits.h"
#include "link/command_set.h"
#include "jobs/job_engine.h"
#include "link/link_channel.h"
#include "link/memory_port.h"
#include "tools/virtual_unit/virtual_unit.h"

namespace zazedura::testing {

using unit::AttachedUnit;
using unit::UnitOptions;
using unit::UnitProfile;
using unit::VirtualUnit;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("zazedura-jobs-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    chan.Stop();
    unit.reset();
    NonVerify = 0;
    std::filesystem::remove_all(dir);
  }

  void Connect(const std::string& profile, UnitOptions options = {}) {
    Connect(ProfileNamed(profile), options);
  }

  void Connect(UnitProfile profile, UnitOptions options = {}) {
    line = MemoryLine::Create();
    line->SetInstantTimeouts(true);
    chan.Opener = line->Opener(0);
    ASSERT_EQ(chan.Open("mem", 57600), 0);
    // Switched on once the port is open, so that its begin byte is heard.
    unit = std::make_unique<AttachedUnit>(line, std::move(profile), options);
    AttachJobEngine(chan);
    StartAndConnect(chan);
  }

  // Posts with `post` and waits for the job's end; returns its Result.
  template <class Post>
  int Run(Post post) {
    return RunJob(chan, post);
  }

  int ReadHead() {
    return Run([&] { return chan.RequestReadHead(); });
  }

  template <class F>
  decltype(auto) With(F&& f) {
    return unit->With(std::forward<F>(f));
  }

  // A sparse random firmware for the unit's application area, written by StoreHex.
  std::filesystem::path MakeFirmware(const std::string& name, Bytes& image, uint32_t seed) {
    const DEVICE_HEAD& h = chan.Head;
    THexFile file(static_cast<uint32_t>(h.ImageSize));
    std::mt19937 rng(seed);
    const int page = h.PageSize;
    const uint32_t end = ApplicationEnd();
    for (uint32_t a = static_cast<uint32_t>(std::max(0, chan.Image.FirstAddress)); a < end;
         a += static_cast<uint32_t>(page)) {
      if (rng() % 3 == 0) continue;  // leave some pages empty
      for (uint32_t i = a; i < std::min(end, a + static_cast<uint32_t>(page)); ++i) {
        file.Data[i] = static_cast<uint8_t>(rng());
      }
    }
    image.assign(file.Data, file.Data + file.Size);
    const auto path = dir / name;
    EXPECT_EQ(file.StoreHex(path), 0) << file.ErrorText;
    return path;
  }

  // The SH-2's image spans its whole flash, bootloader included; firmware stays below it.
  uint32_t ApplicationEnd() const {
    const DEVICE_HEAD& h = chan.Head;
    return static_cast<uint32_t>(h.Family == kFamilySh2 ? h.BootStart : h.ImageSize);
  }

  Bytes Flash(uint32_t from, uint32_t to) {
    return With([&](VirtualUnit& u) {
      auto f = u.Flash();
      return Bytes(f.begin() + from, f.begin() + to);
    });
  }

  std::filesystem::path dir;
  std::shared_ptr<MemoryLine> line;
  std::unique_ptr<AttachedUnit> unit;
  CVRKchan chan;
};

}  // namespace zazedura::testing
