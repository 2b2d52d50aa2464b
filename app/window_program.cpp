/*
 * The window program's toolkit-free part. ParseWindowOptions reads the first argument,
 * RunWithoutWindow turns usage errors, --help, --version and /UPLOADER_CREATE into an exit code,
 * and ProgramWindowSetup gathers the process state the window needs. Both updater builds refuse
 * when the run mode is not normal; otherwise they hand the firmware, this executable's path and
 * the build mark to CreateUpdater.
 */
#include "app/window_program.h"

#include <iostream>
#include <ostream>
#include <string_view>

#include "archive/embedded_startup.h"
#include "archive/updater_builder.h"
#include "device/workstation.h"
#include "firmware/run_state.h"
#include "jobs/job_engine.h"

namespace zazedura::app {

namespace {

// A special updater proves its embedded firmware whatever file it is given: it builds none.
constexpr char kUpdaterCannotBuildText[] = "A special updater can't create other updaters";

UpdaterRequest RequestFor(const std::string& firmware) {
  UpdaterRequest request;
  request.Firmware = firmware;
  request.Executable = OwnExecutablePath();
  request.BuildMark = BuildMark;
  return request;
}

// A message that starts with kUpdaterFailedText marks a build that finished but was not proven;
// BuildUpdaterFor leaves Error empty for it.
bool BuiltButUnproven(const std::string& message) {
  return std::string_view(message).starts_with(kUpdaterFailedText);
}

}  // namespace

WindowOptions ParseWindowOptions(int argc, const char* const* argv) {
  WindowOptions options;
  // Only argv[1] and, for the two options that take a value, argv[2] are looked at; later words
  // are ignored. Matching is exact, so "/exedir" is an unknown option.
  if (argc < 2) return options;
  const std::string_view first = argv[1];
  const bool hasValue = argc >= 3;
  if (first == "--help" || first == "-h") {
    options.Help = true;
  } else if (first == "--version") {
    options.Version = true;
  } else if (first == kUploaderCreateOption || first == kExeDirOption) {
    if (!hasValue) {
      options.Error = std::string(first) + " needs an argument";
    } else if (first == kUploaderCreateOption) {
      options.UploaderCreate = argv[2];
    } else {
      options.ExeDir = argv[2];
    }
  } else {
    options.Error = "unknown option " + std::string(first);
  }
  return options;
}

std::string WindowUsage() {
  return "Usage: zazedura [/UPLOADER_CREATE FIRMWARE | /EXEDIR DIR | --help | --version]\n"
         "       zazedura COMMAND [options]   (the command line, see zazedura-cli --help)\n"
         "\n"
         "Without options the window starts.\n"
         "  /UPLOADER_CREATE FIRMWARE  build a special updater for FIRMWARE without a window;\n"
         "                             exit 0 only when a verified updater exists\n"
         "  /EXEDIR DIR                the folder the file dialogs of \"from EXE\", Download\n"
         "                             and the EEPROM buttons start in\n"
         "Settings: $ZAZEDURA_CONFIG_DIR, else $XDG_CONFIG_HOME/zazedura, else\n"
         "~/.config/zazedura.\n";
}

std::string VersionText() {
  std::string text = "Diridivu ZAZEDURA 2.2";
  // An empty build mark leaves the version line as the bare name.
  if (!BuildMark.empty()) text += " /build:" + BuildMark + "/";
  return text + "\n";
}

UpdaterOutcome BuildUpdaterFor(const std::string& firmware) {
  UpdaterOutcome outcome;
  if (RunMode.load() != kRunNormal) {
    outcome.Error = kUpdaterCannotBuildText;
    return outcome;
  }
  const UpdaterResult result = CreateUpdater(RequestFor(firmware));
  // Built is set only for code 0; AcceptingList is passed on in every case.
  outcome.Built = result.Code == 0;
  outcome.AcceptingList = result.AcceptingList;
  if (!outcome.Built && !BuiltButUnproven(result.Message)) outcome.Error = result.Message;
  return outcome;
}

int RunBatchCreate(const std::string& firmware, std::ostream& out, std::ostream& err) {
  if (RunMode.load() != kRunNormal) {
    err << "Error: " << kUpdaterCannotBuildText << "\n";
    return 1;
  }
  const UpdaterResult result = CreateUpdater(RequestFor(firmware));
  if (result.Code != 0) {
    err << "Error: " << result.Message << "\n";
    return 1;
  }
  // On success, three lines: the builder's message, the output path and the accepting list.
  out << result.Message << "\n" << result.Output.string() << "\n" << result.AcceptingList << "\n";
  return 0;
}

WindowSetup ProgramWindowSetup(const WindowOptions& options) {
  WindowSetup setup;
  setup.RunMode = RunMode.load();
  setup.BuildMark = BuildMark;
  setup.IncludedHexName = IncludedHexName;
  setup.NonVerify = NonVerifyMarkerPresent();
  // Besides filling the setup, this stores the marker's verdict in the shared NonVerify flag: 1
  // when the marker is present, else 0.
  NonVerify.store(setup.NonVerify ? 1 : 0);
  setup.ExeFolder = OwnExecutablePath().parent_path();
  setup.ExeDir = options.ExeDir;
  setup.BuildUpdater = BuildUpdaterFor;
  return setup;
}

std::optional<int> RunWithoutWindow(const WindowOptions& options, int (*startUp)()) {
  // A usage error wins over everything, and --help needs no start-up. Only --version and the batch
  // build run startUp; the window case returns nothing and leaves start-up to its caller.
  if (!options.Error.empty()) {
    std::cerr << "zazedura: " << options.Error << "\n" << WindowUsage();
    return 1;
  }
  if (options.Help) {
    std::cout << WindowUsage();
    return 0;
  }
  if (!options.UploaderCreate && !options.Version) return std::nullopt;
  if (const int code = startUp(); code != 0) return code;
  if (options.Version) {
    std::cout << VersionText();
    return 0;
  }
  return RunBatchCreate(*options.UploaderCreate, std::cout, std::cerr);
}

}  // namespace zazedura::app
