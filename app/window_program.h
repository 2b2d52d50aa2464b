// The window program's command line and set-up, without the toolkit: the options, the
// batch build of a special updater and the WindowSetup of a real run.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "window/main_window.h"

namespace zazedura::app {

inline constexpr char kUploaderCreateOption[] = "/UPLOADER_CREATE";
inline constexpr char kExeDirOption[] = "/EXEDIR";

struct WindowOptions {
  std::optional<std::string> UploaderCreate;  // the firmware of a batch build
  std::optional<std::string> ExeDir;
  bool Help = false;
  bool Version = false;
  std::string Error;  // a usage error; the program then ends with 1
};

WindowOptions ParseWindowOptions(int argc, const char* const* argv);
std::string WindowUsage();
std::string VersionText();

// The builder as the window sees it: our own executable and build mark. The message of a
// build that came to its end unproven goes to the status line, every other to a box.
UpdaterOutcome BuildUpdaterFor(const std::string& firmware);

// What the options ask for instead of the window: a usage error, --help, --version or the
// batch build (the latter two after `startUp`). Nothing when the window is to start.
std::optional<int> RunWithoutWindow(const WindowOptions& options, int (*startUp)());

// The batch build: no window, the result on `out`, a refusal on `err`; 0 only when a
// verified updater exists.
int RunBatchCreate(const std::string& firmware, std::ostream& out, std::ostream& err);

// Run mode, marks, workstation markers and the builder of this process; also tells the job
// engine whether read-back verification is off.
WindowSetup ProgramWindowSetup(const WindowOptions& options);

}  // namespace zazedura::app
