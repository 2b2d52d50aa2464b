// Whatever a firmware file holds, the parser stays inside the image and ends; and every
// image it accepts is written back by the record writer and parsed to the same bytes.
//
// The first input byte picks the line ends (bit 2) and FirstAddress (bits 0-1), the rest
// is the file. Loading the same bytes through LoadHex's buffer form must agree with the
// parser, and leave its texts terminated.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "firmware/hex_file.h"
#include "firmware/line_source.h"

using namespace zazedura;

namespace {

constexpr uint32_t kImageSize = 0x20000;  // above 64 KiB, so extended records matter
constexpr int32_t kFirstAddresses[] = {0, 0x10, 0xC000, 0x30000};

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckResult(const HexReadResult& result) {
  if (result.Code <= 0) {
    Check(result.Code >= kHexNoEndRecord);
    return;
  }
  Check(result.Code <= kHexCountMismatch && result.Line >= 1);
  Check(result.Code != kHexBadField || (result.Column >= 1 && result.Column <= 10 + 2 * 255));
}

void CheckRoundTrip(const THexFile& image) {
  char* written = nullptr;
  std::size_t length = 0;
  std::FILE* file = open_memstream(&written, &length);
  Check(file != nullptr);
  Check(WriteHexRecords(image, file) == 0);
  std::fclose(file);
  static THexFile again(kImageSize);
  BufferLineSource source(std::string(written, length), LineEnds::Text);
  std::free(written);
  Check(ReadHexRecords(again, &source).Code == kHexRead);
  Check(std::memcmp(again.Data, image.Data, kImageSize) == 0);
}

// The parser's image holds what it stored; the buffer form must have stored the same.
void CheckBufferForm(const THexFile& parsed, const HexReadResult& result,
                     std::span<const uint8_t> text) {
  static THexFile image(kImageSize);
  image.FirstAddress = parsed.FirstAddress;
  const int loaded = image.LoadHex(text);
  Check(std::memcmp(image.Data, parsed.Data, kImageSize) == 0);
  Check(loaded == 0 || result.Code != kHexRead || image.UsedPages == 0);
  Check(loaded != 0 || result.Code == kHexRead);
  Check(std::memchr(image.ErrorText, 0, sizeof image.ErrorText) != nullptr);
  Check(std::memchr(image.ErrorDetail, 0, sizeof image.ErrorDetail) != nullptr);
  Check(result.Code == kHexNoEndRecord || loaded == 0 || image.ErrorDetail[0] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static THexFile image(kImageSize);
  if (size < 1) return 0;
  image.FirstAddress = kFirstAddresses[data[0] & 3];
  const LineEnds ends = (data[0] & 4) != 0 ? LineEnds::ByteExact : LineEnds::Text;
  BufferLineSource source(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), ends);
  const HexReadResult result = ReadHexRecords(image, &source);
  CheckResult(result);
  if (ends == LineEnds::Text) CheckBufferForm(image, result, std::span(data + 1, size - 1));
  if (result.Code == kHexRead) CheckRoundTrip(image);
  return 0;
}
