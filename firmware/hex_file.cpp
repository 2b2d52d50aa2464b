/*
 * Owns the image buffer and the page map as malloc'd blocks that SetSize, PageHex and the
 * destructor release with free. SetSize must run before PageHex, which marks each page holding any
 * byte other than the 0xFF erase value.
 */
#include "firmware/hex_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zazedura {

THexFile::THexFile(uint32_t size) {
  SetSize(size);
  Format = 0;
}

THexFile::~THexFile() {
  std::free(Data);
  std::free(PageMap);
}

void THexFile::SetSize(uint32_t n) {
  std::free(Data);
  Data = nullptr;
  FirstAddress = 0;
  Size = 0;
  if (n > kMaxSize) return;
  // One spare byte so that an empty image still owns a buffer.
  Data = static_cast<uint8_t*>(std::malloc(n + 1u));
  if (Data == nullptr) return;
  std::memset(Data, 0xFF, n);
  Size = n;
}

int THexFile::PageHex(int pageSize) {
  UsedPages = 0;
  PageSize = pageSize;
  PageCount = 0;
  if (pageSize <= 0) return 0;
  const uint32_t p = static_cast<uint32_t>(pageSize);
  // Rounds up in 64 bits so a Size near the top of uint32 cannot wrap: Size 40 with 16-byte pages
  // gives 3 pages, the last covering bytes 32 to 39.
  const uint32_t count = Data == nullptr ? 0 : static_cast<uint32_t>((uint64_t{Size} + p - 1) / p);
  // The spare byte keeps the request above zero when there are no pages.
  void* map = std::realloc(PageMap, count + 1u);
  if (map == nullptr) {
    std::free(PageMap);
    PageMap = nullptr;
    return -1;
  }
  PageMap = static_cast<uint8_t*>(map);
  PageCount = static_cast<int32_t>(count);
  std::memset(PageMap, 0, count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t begin = i * p;
    const uint32_t end = begin + p < Size ? begin + p : Size;
    for (uint32_t a = begin; a < end; ++a) {
      if (Data[a] != 0xFF) {
        PageMap[i] = 1;
        ++UsedPages;
        break;
      }
    }
  }
  return UsedPages;
}

void THexFile::SetError(const char* text) {
  std::snprintf(ErrorText, sizeof ErrorText, "%s", text);
}

void THexFile::SetDetail(const char* text) {
  std::snprintf(ErrorDetail, sizeof ErrorDetail, "%s", text);
}

}  // namespace zazedura
