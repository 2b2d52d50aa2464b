#include "app/cli/run_cli.h"

int main(int argc, char** argv) {
  return zazedura::cli::RunCli(argc, argv);
}
