/*
 * Provides the Windows side of the same interface. A console control handler sets the atomic flag,
 * GetConsoleMode tells consoles apart, answers are read byte by byte with carriage returns
 * dropped, and a port's failure is found by opening its device path. PendingFile always uses a
 * hidden named temporary: beside the target, or in the temp folder for standard output, because
 * PrepareUnnamed offers nothing here. Commit copies that file to stdout, or syncs, closes and
 * renames it over the target. The destructor removes an uncommitted temporary, and UnnamedCopy
 * keeps the given bytes in such a named file too.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "app/cli/system.h"
#include "firmware/platform.h"
#include "link/serial_port.h"

namespace zazedura::cli {

namespace {

std::atomic<int> interrupted{0};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  // Other console events, such as closing the window, return FALSE so the next handler deals with
  // them.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The second Ctrl-C is the user's way out of anything that hangs: the system's own
  // handler ends the process.
  if (interrupted.exchange(1) != 0) return FALSE;
  // TRUE marks the first Ctrl-C as handled, so the process keeps running and the waits see the
  // flag.
  return TRUE;
}

// A console, not just any character device: NUL is one too.
bool IsConsole(DWORD which) {
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console handle; a redirected file or pipe makes it fail.
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

std::string SystemReason(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

}  // namespace

void CatchInterrupt() {
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() {
  return interrupted.load() != 0;
}

bool StderrIsTerminal() {
  return IsConsole(STD_ERROR_HANDLE);
}
bool StdinIsTerminal() {
  return IsConsole(STD_INPUT_HANDLE);
}

std::optional<std::string> ReadAnswer() {
  std::string line;
  for (;;) {
    if (Interrupted()) return std::nullopt;
    char c = 0;
    const int n = _read(0, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    // Carriage returns are dropped, so a CRLF line gives the same answer as on POSIX.
    if (c != '\r') line += c;
  }
}

std::string PortFailureReason(const std::string& name) {
  const std::string device = WindowsDevicePath(name);
  // WindowsDevicePath returns an empty string for a name it does not accept.
  if (device.empty()) return "not a serial port name (COM1 to COM256)";
  // Share mode 0 asks for exclusive access, so a port held by another program fails with access
  // denied or a sharing violation.
  HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    // The port opens, so the cause is not one this check can name.
    return "cannot be used as a serial port";
  }
  const DWORD error = GetLastError();
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such device (zazedura-cli ports lists the serial ports)";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return "busy: another program holds it";
    default:
      return SystemReason(error);
  }
}

namespace {

// Read and write permission for a new file; the CRT offers no group or other bits.
constexpr int kNewFileMode = _S_IREAD | _S_IWRITE;

std::filesystem::path NamedTemporaryIn(const std::filesystem::path& folder,
                                       const std::string& name) {
  return folder / ("." + name + ".part-" + std::to_string(GetCurrentProcessId()));
}

// A hidden name of our own, created afresh (one left by a killed run with our process
// number is replaced).
int CreateTemporary(const std::filesystem::path& path) {
  std::error_code error;
  // The error code is ignored: a missing file is the usual case, and a file that cannot be removed
  // makes the _O_EXCL open below fail.
  std::filesystem::remove(path, error);
  // _O_BINARY writes the bytes unchanged, and _O_NOINHERIT keeps child processes from inheriting
  // the handle.
  return _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT,
                kNewFileMode);
}

bool WriteAll(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    // At most 1 MiB per call, so the length fits _write's unsigned count and its int result.
    const int n = _write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(length, 1 << 20)));
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string ErrnoReason() {
  return std::error_code(errno, std::generic_category()).message();
}

}  // namespace

PendingFile::PendingFile(std::filesystem::path target) : target_(std::move(target)) {
  error_ = Prepare();
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) _close(fd_);
  std::error_code error;
  if (named_ && !committed_) std::filesystem::remove(temporary_, error);
}

std::string PendingFile::Prepare() {
  const std::string shown = target_.string();
  if (shown == kStandardStream) {
    standardOutput_ = true;
    std::error_code error;
    // If the temp folder cannot be found, the path is empty and the hidden file is made in the
    // current folder.
    return PrepareNamed(std::filesystem::temp_directory_path(error));
  }
  // Symbolic links on Windows need rights a user seldom has: the target is taken as named.
  final_ = target_;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(final_, error);
  // A missing target is accepted; anything that exists but is not a regular file is refused before
  // a temporary is made.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    // Everything that is neither regular nor a directory is called a device here.
    const char* kind = std::filesystem::is_directory(status) ? "a directory" : "a device";
    return "cannot write " + shown + ": it is " + kind +
           ", not a regular file (use - for standard output)";
  }
  std::filesystem::path folder = final_.parent_path();
  if (folder.empty()) folder = ".";
  if (const std::string reason = PrepareNamed(folder); !reason.empty()) {
    return "cannot write " + shown + ": " + reason;
  }
  return "";
}

// Windows offers no file without a name that another open could reach.
std::string PendingFile::PrepareUnnamed(const std::filesystem::path&) {
  return "not offered here";
}

std::filesystem::path PendingFile::NamedTemporary(const std::filesystem::path& folder) const {
  return NamedTemporaryIn(
      folder, final_.empty() ? std::string("zazedura-output") : final_.filename().string());
}

std::string PendingFile::PrepareNamed(const std::filesystem::path& folder) {
  temporary_ = NamedTemporary(folder);
  const int fd = CreateTemporary(temporary_);
  if (fd < 0) return ErrnoReason();
  fd_ = fd;
  named_ = true;
  return "";
}

std::string PendingFile::Commit() {
  if (!error_.empty()) return error_;
  std::string error = standardOutput_ ? CopyToStandardOutput() : LinkInAndRename();
  if (error.empty()) committed_ = !standardOutput_;
  return error;
}

std::string PendingFile::CopyToStandardOutput() {
  // The job wrote through its own handle: read the file from its start.
  if (_lseeki64(fd_, 0, SEEK_SET) < 0) return "cannot read the data back: " + ErrnoReason();
  // stdout is flushed first so text already buffered there comes before the data. Binary mode
  // keeps "\n" from becoming "\r\n".
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<char> chunk(1 << 16);
  for (;;) {
    // _read advances the position, so each pass continues where the last one stopped.
    const int n = _read(fd_, chunk.data(), static_cast<unsigned>(chunk.size()));
    if (n < 0) return "cannot read the data back: " + ErrnoReason();
    if (n == 0) return "";
    if (!WriteAll(_fileno(stdout), chunk.data(), static_cast<std::size_t>(n))) {
      return "cannot write to standard output: " + ErrnoReason();
    }
  }
}

// The rename needs the temporary closed: our handle does not share deletion.
std::string PendingFile::LinkInAndRename() {
  const std::string failed = "cannot write " + target_.string() + ": ";
  if (!SyncDescriptor(fd_)) return failed + ErrnoReason();
  _close(fd_);
  // Setting fd_ to -1 keeps the destructor from closing the handle a second time.
  fd_ = -1;
  // This failure is read from GetLastError, so its message is a Windows error, unlike the errno
  // messages above.
  if (!RenameOver(temporary_, final_)) return failed + SystemReason(GetLastError());
  return "";
}

UnnamedCopy::UnnamedCopy(const std::vector<uint8_t>& bytes) {
  std::error_code error;
  path_ = NamedTemporaryIn(std::filesystem::temp_directory_path(error), "zazedura-input");
  fd_ = CreateTemporary(path_);
  // named_ is set only when the file was created, so the destructor removes only its own file.
  named_ = fd_ >= 0;
  if (fd_ < 0) {
    error_ = "cannot hold the input: " + ErrnoReason();
    return;
  }
  if (!WriteAll(fd_, reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
    error_ = "cannot hold the input: " + ErrnoReason();
  }
}

UnnamedCopy::~UnnamedCopy() {
  if (fd_ >= 0) _close(fd_);
  std::error_code error;
  if (named_) std::filesystem::remove(path_, error);
}

}  // namespace zazedura::cli
