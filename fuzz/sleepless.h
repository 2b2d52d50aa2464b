// The channel's retry pauses and settle waits are real sleeps: a fuzzer over scripted
// replies would spend nearly all its time in them. While a scope is alive, sleeps on
// its thread return at once; libFuzzer's own threads keep sleeping.
#pragma once

namespace zazedura::fuzz {

class SleeplessScope {
 public:
  SleeplessScope();
  ~SleeplessScope();
  SleeplessScope(const SleeplessScope&) = delete;
  SleeplessScope& operator=(const SleeplessScope&) = delete;
};

}  // namespace zazedura::fuzz
