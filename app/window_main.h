// The window program: options, batch build, then the Qt window until it closes.
#pragma once

namespace zazedura::app {

int RunWindowProgram(int argc, char** argv);

}  // namespace zazedura::app
