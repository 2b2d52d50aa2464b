// The start-up that recognises an archive appended to our own executable: it decides the
// run mode, the included firmware and the build mark, and hands LoadHex the embedded
// firmware. Every front end calls EmbeddedStartup first and sets none of these itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "firmware/line_source.h"

namespace zazedura {

inline constexpr char kCantOpenMyselfText[] = "Can't open myself !";
inline constexpr char kCorruptedText[] = "Application is corrupted !!!";
inline constexpr char kContainerDirectory[] = "QUARN";
inline constexpr std::size_t kBuildMarkLength = 7;

struct ArchiveEntryName {
  std::string Name;
  bool Directory = false;
};

struct RunDetection {
  int RunMode = 0;
  std::string IncludedHexName;
  std::string BuildMark;
  bool Corrupted = false;  // the container holds entries but no run mode was recognised
};

// The decision over the entries of the container, in their order.
RunDetection DetectRunMode(const std::vector<ArchiveEntryName>& container);

// "" for the root, or "QUARN" when the root holds only that one directory.
std::string ContainerPath(const QUARN_FILE& root);
RunDetection DetectRunMode(const QUARN_FILE& root);

// A firmware entry name start-up accepts: yymmdd_ or yymmddx_ with x from @ or a to z.
bool IsIncludedHexName(std::string_view name);
// A build mark start-up accepts from a build entry: yymmddx with x from @ or a to z.
bool IsArchiveBuildMark(std::string_view mark);
// The mark a file name carries (six digits, any seventh character, then `_`), else empty.
std::string BuildMarkFromFileName(std::string_view fileName);
// The date of the last commit when the program was built, yymmddx.
const char* CompiledBuildMark();

enum StartupOutcome : int {
  kStartupReady = 0,
  kStartupCantOpenSelf = 1,
  kStartupCorrupted = 2,
};

struct StartupReport {
  int Outcome = kStartupReady;
  int OpenResult = kQuarnNoArchive;  // QuarnOpenResult of the executable's archive
  int64_t ArchiveStart = 0;          // where the archive starts, else the file's length
  std::string Container;             // the directory holding the entries
  RunDetection Detection;            // in run mode 0 with the build mark of the file name
};

// Reads `executable` as the start-up does, with every entry loaded into `archive`;
// nothing process-wide changes. `fileName` gives the run-mode-0 build mark.
StartupReport InspectExecutable(const std::filesystem::path& executable, std::string_view fileName,
                                CQuarn& archive);

// Runs once per process, before any other thread: inspects our own executable (or
// `executable`), then fixes RunMode, IncludedHexName, BuildMark and LoadHex's source.
// Returns the StartupOutcome; later calls return the first one and change nothing.
int EmbeddedStartup(const std::filesystem::path& executable = {});

// The path of the running executable (empty when the system does not tell).
std::filesystem::path OwnExecutablePath();

// Our own archive as the start-up left it (an empty tree in run mode 0).
const CQuarn& OwnArchive();
// The name LoadHex resolves inside our own archive (IncludedHexName), for the checks a
// front end runs on a firmware name; empty in run mode 0.
std::filesystem::path EmbeddedFirmwarePath();
// The embedded firmware's text; none in run mode 0 or when it cannot be inflated.
std::optional<std::vector<uint8_t>> EmbeddedFirmware();

// Lines of an entry's text by the same rules as a firmware file read from disk.
std::unique_ptr<LineSource> ArchiveLineSource(const std::vector<uint8_t>& text);

}  // namespace zazedura
