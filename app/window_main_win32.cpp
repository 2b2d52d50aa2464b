// The window program on Windows: options, batch build, then the Win32 window until it
// closes.
#include <exception>

#include "app/startup.h"
#include "app/window_main.h"
#include "app/window_program.h"
#include "archive/embedded_startup.h"
#include "window/win32/win32_window.h"

namespace zazedura::app {

namespace {

void ShowError(const std::string& text, UINT icon = MB_ICONERROR) {
  MessageBoxW(nullptr, Widen(text).c_str(), L"Error", MB_OK | icon | MB_TASKMODAL);
}

// The start-up's verdict as the window shows it; the reason also went to stderr.
void ShowStartupFailure() {
  if (EmbeddedStartup() == kStartupCantOpenSelf) {
    ShowError(kCantOpenMyselfText, 0);
  } else {
    ShowError(kCorruptedText);
  }
}

// Started from Explorer, this console program got a console of its own: the window does
// not need it. Started from a console, the console stays with its owner.
void DropOwnConsole() {
  DWORD processes[2] = {};
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

int MessageLoop(Win32Window& window) {
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (window.DialogMessage(message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

int RunWindow(const WindowOptions& options) {
  DropOwnConsole();
  SetProcessDPIAware();
  if (const int code = StartUp(); code != 0) {
    ShowStartupFailure();
    return code;
  }
  try {
    Win32Window window(ProgramWindowSetup(options));
    window.Start();
    window.Show();
    return MessageLoop(window);
  } catch (const std::exception& e) {
    ShowError(e.what());
  } catch (...) {
    ShowError("");
  }
  return 1;
}

}  // namespace

int RunWindowProgram(int argc, char** argv) {
  const WindowOptions options = ParseWindowOptions(argc, argv);
  if (const std::optional<int> code = RunWithoutWindow(options, StartUp)) return *code;
  return RunWindow(options);
}

}  // namespace zazedura::app
