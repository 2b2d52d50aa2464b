#include "sleepless.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zazedura::fuzz {

namespace {
thread_local bool skipSleeps = false;
}  // namespace

SleeplessScope::SleeplessScope() {
  skipSleeps = true;
}
SleeplessScope::~SleeplessScope() {
  skipSleeps = false;
}

}  // namespace zazedura::fuzz

// std::this_thread::sleep_for ends in nanosleep; this definition takes the place of the
// C library's in the fuzz programs only.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  if (zazedura::fuzz::skipSleeps) return 0;
  return static_cast<int>(::syscall(SYS_nanosleep, request, remaining));
}
