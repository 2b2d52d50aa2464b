// The command line as a function, so that more than one program can carry it.
#pragma once

namespace zazedura::cli {

int RunCli(int argc, char** argv);

}  // namespace zazedura::cli
