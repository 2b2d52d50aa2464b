#include <cstdio>

#include "app/cli/run_cli.h"
#include "app/startup.h"
#if ZAZEDURA_WITH_WINDOW
#include "app/window_main.h"
#endif

namespace {

// The window's options start with "/" or "-"; any other first word is a command of the
// command line, which reports unknown ones itself.
bool IsCommandLine(int argc, char** argv) {
  return argc > 1 && argv[1][0] != '/' && argv[1][0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
  if (IsCommandLine(argc, argv)) {
    if (const int code = zazedura::app::StartUp(); code != 0) return code;
    return zazedura::cli::RunCli(argc, argv);
  }
#if ZAZEDURA_WITH_WINDOW
  return zazedura::app::RunWindowProgram(argc, argv);
#else
  if (argc > 1) return zazedura::cli::RunCli(argc, argv);
  std::fputs("zazedura 2.2 was built without Qt 6: no window; the command line is zazedura-cli.\n",
             stderr);
  return 1;
#endif
}
