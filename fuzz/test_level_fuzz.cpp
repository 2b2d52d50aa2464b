// Whatever the workstation's marker file holds, its test level is 0, a workstation
// number 1..249, 250 (diagnostics only) or 251 (a number out of range), and a file
// without any "PC" or "DIAG_SWITCH" gives none.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "device/workstation.h"

using namespace zazedura;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& MarkerFile() {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("zazedura-fuzz-test_zedrik-" + std::to_string(::getpid()) + ".txt");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Made before the exit handler is registered, so that it is still there when it runs.
  MarkerFile();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove(MarkerFile(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(MarkerFile().c_str(), "wb");
  if (file == nullptr) std::abort();
  Check(std::fwrite(data, 1, size, file) == size);
  Check(std::fclose(file) == 0);

  const uint8_t level = ParseTestLevel(MarkerFile());
  Check(level <= 251);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find("PC") == std::string_view::npos &&
      text.find("DIAG_SWITCH") == std::string_view::npos) {
    Check(level == 0);
  }
  return 0;
}
