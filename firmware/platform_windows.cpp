/*
 * Windows versions of the calls declared in platform.h. Paths go through the wide-character C
 * runtime and Win32 calls, so names with any characters open. Any existing file reports 0666
 * permissions, and setting permissions does nothing. MakeTemporary makes its own random names,
 * because the C runtime here has no mkostemp.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "firmware/platform.h"

namespace zazedura {

namespace {

// The C runtime refuses glibc's 'e' (close on exec); a Windows handle is not inherited
// by default anyway.
std::wstring WideMode(const char* mode) {
  std::wstring wide;
  for (const char* c = mode; *c != '\0'; ++c) {
    if (*c != 'e') wide += static_cast<wchar_t>(*c);
  }
  return wide;
}

}  // namespace

std::FILE* OpenPathFile(const std::filesystem::path& path, const char* mode) {
  // The wide path and wide mode let a name without a narrow spelling open. WideMode has already
  // removed 'e' from the mode.
  return _wfopen(path.c_str(), WideMode(mode).c_str());
}

bool SyncFile(std::FILE* file) {
  // _commit plays the role of fsync and asks the system to write the file's data to disk.
  return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

bool SyncDescriptor(int fd) {
  return _commit(fd) == 0;
}

std::optional<unsigned> FilePermissions(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  return 0666u;
}

bool SetPermissions(int, unsigned) {
  return true;
}

bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_WRITE_THROUGH makes the call return only after the move has reached the disk.
  return MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

int OpenForReading(const std::filesystem::path& path) {
  // _O_BINARY turns off the runtime's text-mode line-end translation. Nothing here stops an open
  // from waiting on a pipe.
  return _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int MakeTemporary(std::string& pattern) {
  constexpr std::size_t kRandomChars = 6;
  constexpr int kAttempts = 100;
  // A pattern shorter than six characters cannot hold the XXXXXX to replace.
  if (pattern.size() < kRandomChars) return -1;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::minstd_rand pick(seed());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    for (std::size_t i = pattern.size() - kRandomChars; i < pattern.size(); ++i) {
      // sizeof kLetters - 1 leaves out the terminating null, so each character is one of 36.
      pattern[i] = kLetters[pick() % (sizeof kLetters - 1)];
    }
    const int fd =
        _wopen(std::filesystem::path(pattern).c_str(),
               _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    // _O_EXCL makes a taken name fail with EEXIST, and the loop then tries new letters. Any other
    // error returns -1 at once, with errno set. After 100 taken names the result is -1.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

std::filesystem::path UserConfigFolder() {
  if (const wchar_t* appData = _wgetenv(L"APPDATA"); appData && *appData) return appData;
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) {
    // When APPDATA is missing, the usual Roaming folder is built under the user's profile.
    return std::filesystem::path(profile) / "AppData" / "Roaming";
  }
  return ".";
}

std::filesystem::path ExecutablePath() {
  // Long paths: grow the buffer until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A result shorter than the buffer means the name fit. A truncated name comes back with
    // exactly the buffer's length.
    if (length < buffer.size()) return std::filesystem::path(buffer.substr(0, length));
    // The buffer doubles from MAX_PATH: 260, 520 and so on up to 33280. If the name is still
    // truncated at that size, the result is empty.
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path ExecutableFile() {
  // Windows has no /proc/self/exe. This path names whatever file sits at the program's location
  // now.
  return ExecutablePath();
}

std::filesystem::path DefaultSystemRoot() {
  return "c:\\";
}

bool LocalTime(std::time_t t, std::tm& local) {
  return localtime_s(&local, &t) == 0;
}

bool UtcTime(std::time_t t, std::tm& utc) {
  return gmtime_s(&utc, &t) == 0;
}

}  // namespace zazedura
