// The process start shared by every front end.
#pragma once

namespace zazedura::app {

// Recognises an archive appended to our own executable and fixes the run state; 0 to go
// on, else the exit code, after the reason went to stderr. A script reads 0 as success,
// so a corrupted updater ends with 1.
int StartUp();

}  // namespace zazedura::app
