/*
 * Finds the workstation's marker files and folders, each of which an environment variable can
 * redirect, and reads the test level from its marker file. ProgramFolder is worked out once, under
 * a mutex, from the executable's path or else the current folder, unless SetProgramFolder has set
 * it.
 */
#include "device/workstation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "firmware/platform.h"

namespace zazedura {

std::filesystem::path SystemRootPath(std::string_view name) {
  const char* root = std::getenv("ZAZEDURA_SYSTEM_ROOT");
  // A variable set to an empty string counts as unset.
  if (root != nullptr && *root != '\0') return std::filesystem::path(root) / name;
  return DefaultSystemRoot() / name;
}

std::filesystem::path ReferenceFolder() {
  if (const char* folder = std::getenv("ZAZEDURA_TESTBL"); folder != nullptr && *folder != '\0') {
    return folder;
  }
  return ProgramFolder() / "TESTBL";
}

bool NonVerifyMarkerPresent() {
  std::error_code error;
  return std::filesystem::exists(SystemRootPath("Test_Zedrik_vrk.txt"), error);
}

namespace {

std::mutex folderLock;
std::filesystem::path programFolder;

}  // namespace

std::filesystem::path ProgramFolder() {
  std::lock_guard lock(folderLock);
  if (programFolder.empty()) {
    std::error_code error;
    const std::filesystem::path exe = ExecutablePath();
    // Errors from current_path are dropped.
    programFolder = exe.empty() ? std::filesystem::current_path(error) : exe.parent_path();
  }
  return programFolder;
}

void SetProgramFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(folderLock);
  programFolder = folder;
}

namespace {

// The number right after the first "PC", read as "%i" reads it.
bool WorkstationNumber(const char* line, long& n) {
  const char* pc = std::strstr(line, "PC");
  if (pc == nullptr) return false;
  char* end = nullptr;
  const char* digits = pc + 2;
  // Base 0 follows "%i": "PC12" gives 12, "PC0x1F" gives 31, and "PC012" gives 10.
  n = std::strtol(digits, &end, 0);
  return end != digits;
}

}  // namespace

uint8_t ParseTestLevel(const std::filesystem::path& markerFile) {
  std::FILE* file = OpenPathFile(markerFile, "r");
  if (file == nullptr) return 0;
  int level = 0;
  char line[255];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // Text mode on the service PCs drops the carriage return; do the same here.
    line[std::strcspn(line, "\r\n")] = '\0';
    // DIAG_SWITCH sets 250 only while no level is set yet. A later PC line replaces it, and the
    // last PC line in the file decides.
    if (std::strcmp(line, "DIAG_SWITCH") == 0 && level == 0) level = 250;
    long n = 0;
    // "PC7" gives 7; "PC0" or "PC300" gives 251.
    if (WorkstationNumber(line, n)) level = n <= 0 || n >= 250 ? 251 : static_cast<int>(n);
  }
  std::fclose(file);
  return static_cast<uint8_t>(level);
}

uint8_t ReadTestLevel() {
  return ParseTestLevel(SystemRootPath("test_zedrik.txt"));
}

}  // namespace zazedura
