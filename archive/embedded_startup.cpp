/*
 * Reads the archive appended to the running executable once per process and turns its entry names
 * into a run mode, an included firmware name and a build mark. DetectRunMode works on plain names,
 * so the updater builder can check the names it is about to write without any file.
 * InspectExecutable opens the archive with all contents loaded and picks the container directory.
 * EmbeddedStartup stores the result in process-wide state under a once flag. EmbeddedFirmware
 * later inflates the firmware from the kept archive in memory, looking it up in the container path
 * recorded at start-up.
 */
#include "archive/embedded_startup.h"

#include <cstdio>
#include <mutex>
#include <system_error>

#include "firmware/platform.h"
#include "firmware/run_state.h"

namespace zazedura {

namespace {

// Length of the yymmdd date that starts entry names and build marks.
constexpr std::size_t kMarkDigits = 6;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// True when the first six characters are all decimal digits; shorter names fail.
bool DigitsFirst(std::string_view name) {
  if (name.size() < kMarkDigits) return false;
  for (std::size_t i = 0; i < kMarkDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The seventh character of a build mark: '@' or a lowercase letter.
bool IsBuildLetter(char c) {
  return c == '@' || (c >= 'a' && c <= 'z');
}

// The archive with its contents loaded, the directory the names were taken from, and the outcome
// that later EmbeddedStartup calls return.
struct OwnState {
  CQuarn Archive;
  std::string Container;
  int Outcome = kStartupReady;
};

OwnState& Own() {
  static OwnState state;
  return state;
}

// The source installed for LoadHex outside normal mode; nullptr when the firmware cannot be found
// or inflated.
std::unique_ptr<LineSource> EmbeddedHexText() {
  const std::optional<std::vector<uint8_t>> text = EmbeddedFirmware();
  if (!text) return nullptr;
  return ArchiveLineSource(*text);
}

}  // namespace

// Accepts six digits followed by '_' ("240601_a.hex") or by a build letter and '_'
// ("240601b_a.hex"); "240601" alone fails because nothing follows the digits.
bool IsIncludedHexName(std::string_view name) {
  if (!DigitsFirst(name) || name.size() <= kMarkDigits) return false;
  if (name[kMarkDigits] == '_') return true;
  return name.size() > kMarkDigits + 1 && IsBuildLetter(name[kMarkDigits]) &&
         name[kMarkDigits + 1] == '_';
}

// Only the first seven characters are checked; whatever follows is ignored.
bool IsArchiveBuildMark(std::string_view mark) {
  return mark.size() >= kBuildMarkLength && DigitsFirst(mark) && IsBuildLetter(mark[kMarkDigits]);
}

// Any seventh character is allowed here, but the eighth must be '_': "240601x_tool" gives
// "240601x", while "240601x" alone gives an empty mark.
std::string BuildMarkFromFileName(std::string_view fileName) {
  if (fileName.size() <= kBuildMarkLength || !DigitsFirst(fileName) ||
      fileName[kBuildMarkLength] != '_') {
    return {};
  }
  return std::string(fileName.substr(0, kBuildMarkLength));
}

// Later entries override earlier ones. Each .mot or .hex name resets IncludedHexName (to empty
// when it fails the pattern), and each .exe name resets BuildMark. A test2.tst entry sets mode 2,
// but that mode is overwritten by 1 when both names are present.
RunDetection DetectRunMode(const std::vector<ArchiveEntryName>& container) {
  RunDetection d;
  for (const ArchiveEntryName& entry : container) {
    if (entry.Directory) continue;
    const std::string_view name = entry.Name;
    if (Contains(name, ".mot") || Contains(name, ".hex")) {
      d.IncludedHexName = IsIncludedHexName(name) ? entry.Name : "";
    }
    if (Contains(name, "test2.tst")) d.RunMode = 2;
    if (Contains(name, ".exe")) {
      // substr clamps to the name's length, so a short name yields a short mark that
      // IsArchiveBuildMark rejects.
      const std::string_view mark = name.substr(0, kBuildMarkLength);
      d.BuildMark = IsArchiveBuildMark(mark) ? std::string(mark) : "";
    }
  }
  if (!d.IncludedHexName.empty() && !d.BuildMark.empty()) d.RunMode = 1;
  // Directories count here even though the loop skips them: any entry with no recognised mode
  // marks the archive corrupted, while an empty container stays in mode 0.
  d.Corrupted = !container.empty() && d.RunMode == 0;
  return d;
}

std::string ContainerPath(const QUARN_FILE& root) {
  if (root.children.size() == 1 && root.children[0].IsDirectory() &&
      root.children[0].Name() == kContainerDirectory) {
    return kContainerDirectory;
  }
  return "";
}

RunDetection DetectRunMode(const QUARN_FILE& root) {
  // The single QUARN directory when ContainerPath chose it, else the root's own entries.
  const QUARN_FILE& container = ContainerPath(root).empty() ? root : root.children[0];
  std::vector<ArchiveEntryName> names;
  for (const QUARN_FILE& entry : container.children) {
    names.push_back({std::string(entry.Name()), entry.IsDirectory()});
  }
  return DetectRunMode(names);
}

StartupReport InspectExecutable(const std::filesystem::path& executable, std::string_view fileName,
                                CQuarn& archive) {
  StartupReport report;
  // false loads every entry's stored bytes now, so later lookups never reopen the file.
  report.OpenResult = archive.OpenAppended(executable, false);
  report.ArchiveStart = archive.Start;
  if (report.OpenResult == kQuarnNoHost) {
    report.Outcome = kStartupCantOpenSelf;
    return report;
  }
  report.Container = ContainerPath(archive.Root);
  report.Detection = DetectRunMode(archive.Root);
  // A damaged tree reads as empty, but it is still an archive we cannot use.
  if (report.OpenResult == kQuarnDamaged) report.Detection.Corrupted = true;
  if (report.Detection.Corrupted) {
    report.Outcome = kStartupCorrupted;
  } else if (report.Detection.RunMode == 0) {
    report.Detection.BuildMark = BuildMarkFromFileName(fileName);
    if (report.Detection.BuildMark.empty()) report.Detection.BuildMark = CompiledBuildMark();
  }
  return report;
}

std::filesystem::path OwnExecutablePath() {
  return ExecutablePath();
}

int EmbeddedStartup(const std::filesystem::path& executable) {
  static std::once_flag once;
  std::call_once(once, [&] {
    OwnState& own = Own();
    const std::filesystem::path named = OwnExecutablePath();
    // With no argument, the bytes come from ExecutableFile() while the name for the build mark
    // comes from OwnExecutablePath().
    const std::filesystem::path file = executable.empty() ? ExecutableFile() : executable;
    const std::string fileName = (executable.empty() ? named : executable).filename().string();
    const StartupReport report = InspectExecutable(file, fileName, own.Archive);
    own.Outcome = report.Outcome;
    own.Container = report.Container;
    // Any outcome other than ready forces normal mode, though the names from the report are still
    // stored.
    RunMode.store(report.Outcome == kStartupReady ? report.Detection.RunMode : kRunNormal);
    IncludedHexName = report.Detection.IncludedHexName;
    BuildMark = report.Detection.BuildMark;
    // Only a ready start-up in a non-normal mode replaces LoadHex's source; normal runs keep
    // reading firmware from disk.
    if (report.Outcome == kStartupReady && RunMode.load() != kRunNormal) {
      SetLoadHexSource(&EmbeddedHexText);
    }
  });
  // Later calls skip the lambda and return the first outcome.
  return Own().Outcome;
}

const CQuarn& OwnArchive() {
  return Own().Archive;
}

std::filesystem::path EmbeddedFirmwarePath() {
  if (RunMode.load() == kRunNormal) return {};
  return IncludedHexName;
}

std::optional<std::vector<uint8_t>> EmbeddedFirmware() {
  if (RunMode.load() == kRunNormal || IncludedHexName.empty()) return std::nullopt;
  // Looked up in the same directory the start-up took the name from.
  const QUARN_FILE* entry = Own().Archive.FindFile(Own().Container, IncludedHexName);
  if (entry == nullptr) return std::nullopt;
  // None when the stream does not inflate to the recorded size.
  return InflateEntry(*entry);
}

std::unique_ptr<LineSource> ArchiveLineSource(const std::vector<uint8_t>& text) {
  return std::make_unique<BufferLineSource>(std::string(text.begin(), text.end()), LineEnds::Text);
}

}  // namespace zazedura
