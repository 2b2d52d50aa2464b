// The job engine: one pass over the posted job each time the worker finds Busy set.
// Step-machine jobs read the head first, then walk their steps with retries, and end
// with Result and the two failure texts for the window.
#pragma once

#include <atomic>

namespace zazedura {

class CVRKchan;

// Set at start-up when the workstation switches verification off.
inline std::atomic<int> NonVerify{0};

void RunJobPass(CVRKchan& ch);

// Makes the channel run this engine and its real connection attempts.
void AttachJobEngine(CVRKchan& ch);

}  // namespace zazedura
