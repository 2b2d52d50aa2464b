// The operations an upload or download strings together, page by page over the
// channel's image: 0 success, 1 communication failure (the job retries), and for
// VerifyImage -1 when the unit's flash differs from the image.
#pragma once

#include <cstdint>
#include <ctime>

namespace zazedura {

class CVRKchan;

int ClearBootSign(CVRKchan& ch);
int UploadImage(CVRKchan& ch);
int VerifyImage(CVRKchan& ch);
int DownloadImage(CVRKchan& ch);
int LockProcessor(CVRKchan& ch);
int FinishBoot(CVRKchan& ch);

// The serial number's random byte for a unit stamped at `second`: `drawn` unless another
// channel of this process already gave it out in that second (then the next free one).
// The rest of the serial is that second and the workstation, the same for every port of
// a station.
uint8_t SerialRandomByte(int drawn, std::time_t second);

// Progress units per page: written, erased while empty, read back.
inline int WrittenPageWeight(int pageSize) {
  return pageSize / 4 + 9;
}
inline constexpr int kErasedPageWeight = 5;
inline int ReadPageWeight(int pageSize) {
  return pageSize / 4 + 3;
}

}  // namespace zazedura
