// The job engine: one pass over the posted job each time the worker finds Busy set.
// Step-machine jobs read the head first, then walk their steps with retries, and end
// with Result and the two failure texts for the window.
#pragma once

#include <atomic>

namespace zazedura {

class CVRKchan;

// Set at start-up when the workstation switches verification off.
inline std::atomic<int> NonVerify{0};

// The upload step that clears the unit's boot sign: from here on a failed upload leaves
// the unit in its bootloader until a complete upload.
inline constexpr int kUploadStepClearsBootSign = 5;

void RunJobPass(CVRKchan& ch);

// Makes the channel run this engine and its real connection attempts.
void AttachJobEngine(CVRKchan& ch);

}  // namespace zazedura
