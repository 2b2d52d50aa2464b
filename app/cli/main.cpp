/*
 * Runs the start-up step and, only when it returns 0, the command line, passing the resulting exit
 * code through unchanged.
 */
#include "app/cli/run_cli.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  if (const int code = zazedura::app::StartUp(); code != 0) return code;
  return zazedura::cli::RunCli(argc, argv);
}
