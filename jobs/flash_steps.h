// The operations an upload or download strings together, page by page over the
// channel's image: 0 success, 1 communication failure (the job retries), and for
// VerifyImage -1 when the unit's flash differs from the image.
#pragma once

namespace zazedura {

class CVRKchan;

int ClearBootSign(CVRKchan& ch);
int UploadImage(CVRKchan& ch);
int VerifyImage(CVRKchan& ch);
int DownloadImage(CVRKchan& ch);
int LockProcessor(CVRKchan& ch);
int FinishBoot(CVRKchan& ch);

// Progress units per page: written, erased while empty, read back.
inline int WrittenPageWeight(int pageSize) {
  return pageSize / 4 + 9;
}
inline constexpr int kErasedPageWeight = 5;
inline int ReadPageWeight(int pageSize) {
  return pageSize / 4 + 3;
}

}  // namespace zazedura
