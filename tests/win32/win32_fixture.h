// What the Win32 window's tests and its screenshot driver share: a scratch folder for the
// settings, a set-up without the workstation, and a message pump that waits for a state.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "window/win32/win32_window.h"

namespace zazedura::win32::testing {

namespace fs = std::filesystem;

// A folder of its own per process, gone at the end.
struct Scratch {
  Scratch()
      : dir(fs::temp_directory_path() /
            ("zazedura-win32-" + std::to_string(GetCurrentProcessId()))) {
    fs::remove_all(dir);
    fs::create_directories(dir / "config");
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  fs::path dir;
};

// A workstation with a test level (every service control shown) and only `ports`.
inline WindowSetup TestSetup(const Scratch& scratch, std::vector<SerialPortEntry> ports,
                             int runMode = 0) {
  WindowSetup setup;
  setup.RunMode = runMode;
  setup.ExeFolder = scratch.dir;
  setup.SettingsFolder = scratch.dir / "config";
  setup.ReleaseRoot = scratch.dir / "releases";
  setup.ReadTestLevel = [] { return 7; };
  setup.ScanPorts = [ports] { return ports; };
  setup.DeviceExists = [](const std::string&) { return true; };
  return setup;
}

// Runs the thread's messages until `done` or the time is up; the window's timer keeps
// ticking meanwhile.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    MsgWaitForMultipleObjects(
        0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 20)), QS_ALLINPUT);
  }
}

inline void Pump(int ms) {
  PumpUntil([] { return false; }, ms);
}

inline std::string WindowText(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return Narrow(text);
}

}  // namespace zazedura::win32::testing
