#include <cstdio>

#include "app/cli/run_cli.h"
#include "app/startup.h"

// The window comes later; until then `zazedura` is the command line under its own name.
int main(int argc, char** argv) {
  if (const int code = zazedura::app::StartUp(); code != 0) return code;
  if (argc > 1) return zazedura::cli::RunCli(argc, argv);
  std::puts(
      "zazedura 2.2: the window is not built yet; the command line is zazedura-cli.\n"
      "Try: zazedura-cli --help, zazedura-cli ports, zazedura-cli info -p /dev/ttyUSB0");
  return 0;
}
