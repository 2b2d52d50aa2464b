// Whatever a settings file holds, reading it ends with values a save can write; a save
// over it keeps our keys readable as saved and never loses the file's other lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "window/settings.h"

using namespace zazedura;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view old(reinterpret_cast<const char*>(data), size);
  const SettingsValues read = ParseSettingsText(old);
  Check(NormalizeSettings(read) == read);

  SettingsValues saved = read;
  saved.Left = 12;
  saved.Top = -34;
  saved.Dir = "/home/tech/fw/240601a_stenduo2.hex";
  saved.Port = "/dev/ttyUSB0";
  saved.Auto = 2;
  const std::string merged = MergeSettingsText(old, saved);
  SettingsValues expected = NormalizeSettings(saved);
  const SettingsValues back = ParseSettingsText(merged);
  // Height and Width are written, never read back.
  expected.Height = back.Height;
  expected.Width = back.Width;
  Check(back == expected);
  // Saving twice changes nothing more.
  Check(MergeSettingsText(merged, saved) == merged);
  return 0;
}
