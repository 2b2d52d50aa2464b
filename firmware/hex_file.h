// The firmware memory image: a flat 0xFF-filled byte array from address 0, with a
// page map and the text of the last file-operation failure.
#pragma once

#include <cstdint>

namespace zazedura {

class THexFile {
 public:
  THexFile() = default;
  explicit THexFile(uint32_t size);
  ~THexFile();
  THexFile(const THexFile&) = delete;
  THexFile& operator=(const THexFile&) = delete;

  // Frees the data and allocates `n` bytes of 0xFF. When the allocation fails the
  // image is left without data and with Size 0.
  void SetSize(uint32_t n);
  static constexpr uint32_t kMaxSize = 32u << 20;  // far above any unit; sizes come from the unit
  // Rebuilds the page map; returns the number of used pages, -1 without memory.
  int PageHex(int pageSize);

  void SetError(const char* text);

  uint32_t Format = 0;  // 0 none, 1 Intel HEX, 2 Motorola S-record
  int32_t FirstAddress = 0;
  uint32_t Size = 0;
  uint8_t* Data = nullptr;
  int32_t UsedPages = 0;
  int32_t PageCount = 0;
  int32_t PageSize = 0;
  uint32_t AddressLimit = 0;
  uint8_t* PageMap = nullptr;
  uint8_t Header[256] = {};
  char ErrorText[256] = {};
};

}  // namespace zazedura
