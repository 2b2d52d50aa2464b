// The special updater builder: a copy of an executable with an archive appended that
// carries one firmware file and an entry naming the executable's build. Toolkit-free:
// the window's button, its batch option and the command line all call CreateUpdater.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zazedura {

inline constexpr char kUpdaterCreatedText[] = "UPLOADER succesfully created";
inline constexpr char kUpdaterFailedText[] = "UPLOADER wasn't succesfully created !!!";

// The hardware keys whose stems the builder tries against a firmware name, in order.
inline constexpr uint16_t kBuilderKeys[] = {
    17,    100,   103,   265,   272,   153,   133,   261,   134,   4359,  4215,  72,    100,
    4356,  4224,  4232,  4243,  4244,  4245,  16515, 16771, 17027, 17283, 17539, 16516, 17795,
    16489, 16521, 16451, 16522, 21253, 21254, 21255, 21257, 21256, 21264, 24578, 28672};

// The largest flash among the processors we program (ATSAMC21G18, sh7047): the image a
// firmware is proven in.
inline constexpr uint32_t kLargestFlash = 256 * 1024;

struct UpdaterRequest {
  std::filesystem::path Firmware;
  std::filesystem::path Executable;  // the program copied; only the bytes before its archive
  std::filesystem::path Output;      // empty: by the output name rules, beside the firmware
  std::string BuildMark;             // the executable's build, yymmddx
};

struct AcceptedHardware {
  uint16_t Key = 0;
  std::string Name;
};

struct UpdaterResult {
  int Code = 1;         // 0 only when a verified updater exists at Output
  std::string Message;  // the reason on failure, kUpdaterCreatedText on success
  std::filesystem::path Output;
  std::string EntryName;  // the firmware's name in the archive (cut to 52 characters)
  std::vector<AcceptedHardware> Accepted;
  std::string AcceptingList;  // "0x%04x(%s) " per accepting key
};

// "x.hex" -> "x_uploader", on Windows "x_uploader.exe" (the rules act on the file name only).
std::filesystem::path UpdaterOutputPath(const std::filesystem::path& firmware);

// Builds into a temporary file beside the output and renames it over the output only
// after reopening and proving it; a failed build leaves an existing output untouched
// and nothing else behind.
UpdaterResult CreateUpdater(const UpdaterRequest& request);

}  // namespace zazedura
