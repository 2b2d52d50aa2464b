/*
 * Decides whether a unit's bootloader copy matches a released HEX file for its hardware key.
 * ReferenceCheck lists the reference folder and keeps files named "0x", four lowercase hex digits
 * of the key, "-", anything, ".hex". It compares each: one exact match passes at once, and
 * unreadable files are not counted. Only a folder where at least one file was compared and all of
 * them differed fails.
 */
#include "device/reference_check.h"

#include <cstdio>
#include <string>

#include "device/device_head.h"
#include "device/workstation.h"
#include "firmware/hex_file.h"
#include "firmware/line_source.h"
#include "firmware/platform.h"
#include "link/link_channel.h"

namespace zazedura {

namespace {

bool IsReferenceFor(const std::filesystem::path& file, uint16_t hwKey) {
  char prefix[16];
  // Key 4243 gives the prefix "0x1093-". The ".hex" end is compared case-sensitively, so ".HEX"
  // files are skipped.
  std::snprintf(prefix, sizeof prefix, "0x%04x-", hwKey);
  const std::string name = file.filename().string();
  const std::string suffix = ".hex";
  return name.size() >= std::string(prefix).size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int CompareReference(const DEVICE_HEAD& head, const std::filesystem::path& file) {
  const int end = head.BootStart + 256 * head.BootLength;
  if (head.BootStart < 0 || end <= head.BootStart) return -1;
  // The image spans address 0 to end so the records land at their own addresses; only bytes
  // BootStart..end are compared.
  THexFile image(static_cast<uint32_t>(end));
  if (image.Data == nullptr) return -1;
  std::FILE* stream = OpenPathFile(file, "rb");
  if (stream == nullptr) return -1;
  FileLineSource source(stream, LineEnds::ByteExact);
  const HexReadResult read = ReadHexRecords(image, &source);
  std::fclose(stream);
  if (read.Code != kHexRead) return -1;
  const int length = end - head.BootStart;
  for (int i = 0; i < length; ++i) {
    // Beyond what the unit gave back there is nothing to compare with.
    const uint8_t unit = i < head.BootCopyLength ? head.BootCopy[i] : 0xFF;
    if (image.Data[head.BootStart + i] != unit) return 0;
  }
  return 1;
}

int ReferenceCheck(CVRKchan& ch, uint16_t hwKey) {
  const std::filesystem::path folder = ReferenceFolder();
  std::error_code error;
  int mismatches = 0;
  // A folder that cannot be opened yields no entries, which counts as a pass.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error) || !IsReferenceFor(entry.path(), hwKey)) continue;
    const int r = CompareReference(ch.Head, entry.path());
    if (r == 1) return -1;
    if (r == 0) ++mismatches;
  }
  return mismatches > 0 ? 0 : -1;
}

}  // namespace zazedura
