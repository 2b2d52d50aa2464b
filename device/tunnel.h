// The test job: entering and leaving the tunnel through a unit that forwards the
// link to a second unit behind it.
#pragma once

namespace zazedura {

class CVRKchan;

inline constexpr int kTestEnterTunnel = 0;
inline constexpr int kTestLeaveTunnel = 255;

// Runs test t; for 0 and 255 the job turns into a head read of the unit now reached.
int RunTestJob(CVRKchan& ch, int test);

}  // namespace zazedura
