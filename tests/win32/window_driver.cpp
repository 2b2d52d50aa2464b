// Plays the user at a running zazedura window of another process, for the scripts:
//   zazedura-win32-driver [--caption-has TEXT] [--press-f11] [--wait-info TEXT]
//                         [--timeout SECONDS]
// Waits for the window, checks its caption, presses F11 system-wide, waits for the status
// line to show TEXT, then closes the window. Exit 0 when every step came true; the
// status line's texts along the way go to stdout.
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "window/controls.h"
#include "window/win32/win32_window.h"

namespace {

using namespace zazedura;
using Clock = std::chrono::steady_clock;

constexpr int kFirstControlId = 1000;  // as the binding numbers its controls
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr UINT kTextTimeoutMs = 1000;

std::string TextOf(HWND hwnd) {
  wchar_t text[1024] = {};
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                      kTextTimeoutMs, &copied);
  return Narrow(text);
}

HWND WaitForWindow(Clock::time_point end) {
  for (;;) {
    if (HWND hwnd = FindWindowW(L"TForm1", nullptr)) return hwnd;
    if (Clock::now() > end) return nullptr;
    std::this_thread::sleep_for(kPoll);
  }
}

// The status line lies in the window itself, numbered as the control table orders it.
HWND InfoLabel(HWND window) {
  return GetDlgItem(window, kFirstControlId + static_cast<int>(Control::LabelInfo));
}

bool WaitForInfo(HWND window, const std::string& wanted, Clock::time_point end) {
  std::string shown;
  while (IsWindow(window) && Clock::now() < end) {
    const std::string now = TextOf(InfoLabel(window));
    if (now != shown) std::cout << "status: " << now << std::endl;
    shown = now;
    if (now == wanted) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

void PressF11() {
  INPUT keys[2] = {};
  for (INPUT& key : keys) {
    key.type = INPUT_KEYBOARD;
    key.ki.wVk = VK_F11;
  }
  keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, keys, sizeof(INPUT));
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    const bool flag = key == "--press-f11";
    args[key] = flag || i + 1 >= argc ? "1" : argv[++i];
  }
  const int seconds = args.count("--timeout") ? std::stoi(args["--timeout"]) : 120;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  HWND window = WaitForWindow(end);
  if (window == nullptr) {
    std::cerr << "zazedura-win32-driver: no zazedura window\n";
    return 1;
  }
  const std::string caption = TextOf(window);
  std::cout << "caption: " << caption << std::endl;
  int code = 0;
  if (args.count("--caption-has") && caption.find(args["--caption-has"]) == std::string::npos) {
    std::cerr << "zazedura-win32-driver: the caption lacks " << args["--caption-has"] << "\n";
    code = 1;
  }
  if (code == 0 && args.count("--press-f11")) {
    // The window sets up its hot key while it starts.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    PressF11();
  }
  if (code == 0 && args.count("--wait-info") && !WaitForInfo(window, args["--wait-info"], end)) {
    std::cerr << "zazedura-win32-driver: the status line never showed " << args["--wait-info"]
              << "\n";
    code = 1;
  }
  PostMessageW(window, WM_CLOSE, 0, 0);
  return code;
}
