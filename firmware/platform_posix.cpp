/*
 * POSIX versions of the calls declared in platform.h. Each one wraps a single C library or system
 * call. Success comes back as a bool, or the call returns the descriptor or path.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "firmware/platform.h"

namespace zazedura {

std::FILE* OpenPathFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool SyncFile(std::FILE* file) {
  // The flush runs first so that data still in the stdio buffer reaches the descriptor before
  // fsync. If the flush fails, fsync is skipped.
  return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
}

bool SyncDescriptor(int fd) {
  return ::fsync(fd) == 0;
}

std::optional<unsigned> FilePermissions(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits of
  // st_mode.
  return static_cast<unsigned>(info.st_mode & 07777);
}

bool SetPermissions(int fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

int OpenForReading(const std::filesystem::path& path) {
  // O_NONBLOCK makes opening a FIFO with no writer return at once instead of waiting. The flag
  // stays set on the returned descriptor.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

int MakeTemporary(std::string& pattern) {
  // mkostemp rewrites the trailing XXXXXX in place, so afterwards `pattern` holds the name of the
  // created file.
  return ::mkostemp(pattern.data(), O_CLOEXEC);
}

namespace {

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // When HOME is unset or empty, the password database entry of the real user is used. When that
  // also fails, the current folder is used.
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return ".";
}

}  // namespace

std::filesystem::path UserConfigFolder() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  return HomeFolder() / ".config";
}

std::filesystem::path ExecutablePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::filesystem::path ExecutableFile() {
  return "/proc/self/exe";
}

std::filesystem::path DefaultSystemRoot() {
  return "/";
}

bool LocalTime(std::time_t t, std::tm& local) {
  return localtime_r(&t, &local) != nullptr;
}

bool UtcTime(std::time_t t, std::tm& utc) {
  return gmtime_r(&t, &utc) != nullptr;
}

}  // namespace zazedura
