// The window model with a recording view, driven tick by tick against a virtual unit on
// an in-memory line, as the 50 ms timer would drive it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "fake_view.h"
#include "firmware/hex_file.h"
#include "link/memory_port.h"
#include "tools/virtual_unit/virtual_unit.h"
#include "window/main_window.h"

namespace zazedura::testing {

inline constexpr char kPort[] = "/dev/ttyUSB0";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("zazedura-window-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "config");
    line = MemoryLine::Create();
    line->SetInstantTimeouts(true);
    setup.SettingsFolder = dir / "config";
    setup.ReleaseRoot = dir / "releases";
    setup.ExeFolder = dir;
    setup.ReadTestLevel = [this] { return testLevel; };
    setup.ScanPorts = [this] { return ports; };
    setup.DeviceExists = [this](const std::string& device) { return device == outsideScan; };
    setup.Opener = [this](const std::string& name) -> SerialPortPtr {
      if (name != kPort || !portThere) return nullptr;
      return line->Open(0);
    };
  }

  void TearDown() override {
    form.reset();
    unit.reset();
    std::filesystem::remove_all(dir);
  }

  void Create(int runMode = 0) {
    setup.RunMode = runMode;
    form = std::make_unique<TForm1>(view, setup);
    form->CreateForm();
  }

  // The unit is switched on once the port is open, so that its begin byte is heard.
  void PowerOn(const std::string& profile, unit::UnitOptions options = {}) {
    auto p = unit::FindProfile(profile);
    ASSERT_TRUE(p.has_value()) << profile;
    PowerOn(*p, options);
  }
  void PowerOn(unit::UnitProfile profile, unit::UnitOptions options = {}) {
    unit = std::make_unique<unit::AttachedUnit>(line, std::move(profile), options);
  }

  // One timer tick; while a job runs, the next tick comes no sooner than the timer's.
  // While searching, the next tick comes once the unit answered or a timer period passed.
  void Tick() {
    form->Timer1Timer();
    UnitSession& session = form->Session();
    if (session.IsOpen() && !session.Connected()) session.WaitConnected(UnitSession::kTick);
    session.Channel().WaitUntilIdle(UnitSession::kTick);
  }

  bool TickUntil(const std::function<bool()>& done, int maxTicks = 4000) {
    for (int i = 0; i < maxTicks; ++i) {
      Tick();
      if (done()) return true;
    }
    return false;
  }

  const std::string& Status() const { return form->StatusLine().Text; }
  bool StatusIs(const std::string& text) const { return Status() == text; }
  const FakeView::Shown& Shown(Control c) const { return view.At(c); }

  // Port listed, connected by the button, unit powered on, head read.
  void ConnectUnit(const std::string& profile, unit::UnitOptions options = {}) {
    Tick();  // the first tick lists the ports
    form->Connect(true);
    ASSERT_TRUE(form->Session().IsOpen());
    PowerOn(profile, options);
    ASSERT_TRUE(TickUntil([&] {
      return form->Session().Unit().Head.HwState == 0 && !form->Session().View().Busy &&
             form->Session().View().JobCode == JOB_NONE;
    })) << Status();
  }

  // A firmware file of `bytes` bytes for the unit's application area.
  std::filesystem::path Firmware(const std::string& name, uint32_t bytes = 4096,
                                 uint8_t fill = 0x5A) {
    THexFile file(bytes);
    for (uint32_t i = 0; i < bytes; ++i) file.Data[i] = static_cast<uint8_t>(fill + i);
    const auto path = dir / name;
    EXPECT_EQ(file.StoreHex(path), 0) << file.ErrorText;
    return path;
  }

  std::filesystem::path dir;
  std::shared_ptr<MemoryLine> line;
  std::unique_ptr<unit::AttachedUnit> unit;
  FakeView view;
  WindowSetup setup;
  std::unique_ptr<TForm1> form;
  int testLevel = 1;
  bool portThere = true;
  std::string outsideScan;  // a device the scan does not list but that exists
  std::vector<SerialPortEntry> ports{{kPort, "FT232R USB UART (FTDI, 0403:6001)"}};
};

}  // namespace zazedura::testing
