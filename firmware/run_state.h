// Process-wide run state, fixed once at start-up and read from both threads.
#pragma once

#include <atomic>

namespace zazedura {

// 0 normal uploader, 1 special updater, 2 fuse tester.
enum RunModeValue : int { kRunNormal = 0, kRunSpecialUpdater = 1, kRunFuseTester = 2 };

inline std::atomic<int> RunMode{kRunNormal};

}  // namespace zazedura
