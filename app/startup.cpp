/*
 * Turns the embedded start-up verdict into an exit code and prints the reason on stderr; any
 * verdict except the two named counts as corruption.
 */
#include "app/startup.h"

#include <cstdio>

#include "archive/embedded_startup.h"

namespace zazedura::app {

int StartUp() {
  switch (EmbeddedStartup()) {
    case kStartupReady:
      return 0;
    case kStartupCantOpenSelf:
      std::fprintf(stderr, "Error: %s\n", kCantOpenMyselfText);
      return 1;
    default:
      std::fprintf(stderr, "Error: %s\n", kCorruptedText);
      return 1;
  }
}

}  // namespace zazedura::app
