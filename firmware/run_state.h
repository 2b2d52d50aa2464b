// Process-wide run state, fixed once at start-up and read from both threads.
#pragma once

#include <atomic>
#include <string>

namespace zazedura {

// 0 normal uploader, 1 special updater, 2 fuse tester.
enum RunModeValue : int { kRunNormal = 0, kRunSpecialUpdater = 1, kRunFuseTester = 2 };

inline std::atomic<int> RunMode{kRunNormal};

// Written only by the start-up, before any other thread runs; read-only afterwards.
// The firmware entry of our own archive (at most 52 characters, empty when none) and the
// build mark yymmddx (empty when none was found).
inline std::string IncludedHexName;
inline std::string BuildMark;

}  // namespace zazedura
