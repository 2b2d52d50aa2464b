/*
 * Provides the POSIX side of the command line's system needs: a signal handler that sets an atomic
 * flag, terminal checks, byte-by-byte answer reading, a diagnosis of why a serial device cannot be
 * opened, and files backed by temporaries. PendingFile does its work in the constructor through
 * Prepare. For a real target it tries an unnamed O_TMPFILE in the target's folder, then a hidden
 * named file there; for standard output it uses a memfd. Commit either copies the memfd to stdout,
 * or fsyncs, gives an unnamed file a hidden name and renames it over the resolved target. The
 * destructor closes the descriptor and unlinks a named temporary that was not committed.
 * UnnamedCopy holds the given bytes in a memfd, or in a named file in the temp folder, reachable
 * by a path.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/cli/system.h"

namespace zazedura::cli {

namespace {

// The signal handler does nothing but store into this atomic.
std::atomic<int> interrupted{0};

void OnInterrupt(int) {
  interrupted.store(1);
}

}  // namespace

void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read waiting for an answer must return. SA_RESETHAND: a second
  // Ctrl-C is the user's way out of anything that hangs.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() {
  return interrupted.load() != 0;
}

bool StderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}
bool StdinIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> ReadAnswer() {
  std::string line;
  for (;;) {
    // Checked before every byte. Without SA_RESTART a blocked read returns EINTR on Ctrl-C, the
    // loop comes round, and the flag ends it.
    if (Interrupted()) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // At end of input or on an error, a partial line without a newline is still returned; an empty
    // one gives none.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
  }
}

std::string PortFailureReason(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by the device node it names.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "no such device (zazedura-cli ports lists the serial ports)";
    return std::strerror(errno);
  }
  if (!S_ISCHR(st.st_mode)) return "not a serial device";
  // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps open
  // from waiting on the line.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      const group* owner = ::getgrgid(st.st_gid);
      const std::string name = owner != nullptr ? owner->gr_name : std::to_string(st.st_gid);
      std::string reason = "permission denied: the device belongs to group ";
      reason += name;
      // Serial devices belong to a group such as dialout; joining root is no advice.
      if (st.st_gid != 0)
        reason += " (add yourself: sudo usermod -aG " + name + " $USER, then log in again)";
      return reason;
    }
    if (error == EBUSY) return "busy: another program holds it";
    return std::strerror(error);
  }
  // This reason is used when the device opens and neither check below finds a cause.
  std::string reason = "cannot be used as a serial port";
  if (::isatty(fd) != 1) {
    reason = "not a serial device";
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    reason = "busy: another program holds it";
  }
  ::close(fd);
  return reason;
}

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel allows
constexpr mode_t kNewFileMode = 0666;

std::string SystemReason(int error) {
  // generic_category turns an errno value into its message, for example ENOENT into "No such file
  // or directory".
  return std::error_code(error, std::generic_category()).message();
}

std::filesystem::path DescriptorPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// A descriptor's /proc path opens the file itself, whatever its name (or none).
bool ReachableByPath(int fd) {
  // access fails when /proc is not mounted. The callers then fall back to a named file.
  return ::access(DescriptorPath(fd).c_str(), W_OK) == 0;
}

// The file that writing through `path` reaches; a dangling link names a file to create.
std::optional<std::filesystem::path> FollowLinks(std::filesystem::path path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    // Stops at the first node that is not a link or that does not exist, since a missing final
    // name is the file to create.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code error;
    const std::filesystem::path link = std::filesystem::read_symlink(path, error);
    if (error) return path;
    // A relative link is taken from the link's own folder: a/out pointing to ../b/out becomes
    // a/../b/out.
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  // More than kMaxLinkHops links in a row means a loop, which the caller reports as ELOOP.
  return std::nullopt;
}

const char* NodeKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  // Anything else that is not a regular file lands here, such as character and block devices.
  return "a device";
}

// Loops over short writes and retries on EINTR. A failed write returns false with errno left for
// the caller's message.
bool WriteAll(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

PendingFile::PendingFile(std::filesystem::path target) : target_(std::move(target)) {
  error_ = Prepare();
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (named_ && !committed_) ::unlink(temporary_.c_str());
}

std::string PendingFile::Prepare() {
  const std::string shown = target_.string();
  if (shown == kStandardStream) {
    standardOutput_ = true;
    // The data are gathered in memory, so nothing reaches stdout before Commit copies it there.
    fd_ = ::memfd_create("zazedura-output", MFD_CLOEXEC);
    if (fd_ >= 0 && ReachableByPath(fd_)) {
      temporary_ = DescriptorPath(fd_);
      return "";
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Without memfd or /proc, a hidden file in the temp folder is used instead.
    return PrepareNamed(std::filesystem::temp_directory_path());
  }
  // Links are followed first, so the rename replaces the file they name and the link itself stays.
  const auto resolved = FollowLinks(target_);
  if (!resolved) return "cannot write " + shown + ": " + SystemReason(ELOOP);
  final_ = *resolved;
  struct stat st {};
  if (::stat(final_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return "cannot write " + shown + ": it is " + NodeKind(st.st_mode) +
             ", not a regular file (use - for standard output)";
    }
    // The permission bits, including setuid, setgid and sticky, are kept for the replacement. A
    // new target leaves mode_ at -1 and gets 0666 less the umask.
    mode_ = static_cast<int>(st.st_mode & 07777);
  }
  std::filesystem::path folder = final_.parent_path();
  // A bare file name has an empty parent, so the current folder is used.
  if (folder.empty()) folder = ".";
  // The reason is dropped here: a failed unnamed file only means the named way is tried next.
  if (PrepareUnnamed(folder).empty()) return "";
  if (const std::string reason = PrepareNamed(folder); !reason.empty()) {
    return "cannot write " + shown + ": " + reason;
  }
  return "";
}

std::string PendingFile::PrepareUnnamed(const std::filesystem::path& folder) {
  // O_TMPFILE makes a file with no name inside the folder. Keeping it in the target's folder keeps
  // the later linkat and rename on one file system.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return SystemReason(errno);
  if (!ReachableByPath(fd)) {
    ::close(fd);
    return "no /proc";
  }
  // fchmod restores the kept mode, which the umask may have narrowed at creation.
  if (mode_ >= 0) ::fchmod(fd, static_cast<mode_t>(mode_));
  fd_ = fd;
  temporary_ = DescriptorPath(fd);
  return "";
}

std::filesystem::path PendingFile::NamedTemporary(const std::filesystem::path& folder) const {
  const std::string name =
      final_.empty() ? std::string("zazedura-output") : final_.filename().string();
  // For example, out.bin in process 4242 becomes .out.bin.part-4242 in that folder.
  return folder / ("." + name + ".part-" + std::to_string(::getpid()));
}

// Where no unnamed file can be made: a hidden name, removed again unless committed.
std::string PendingFile::PrepareNamed(const std::filesystem::path& folder) {
  temporary_ = NamedTemporary(folder);
  ::unlink(temporary_.c_str());  // left by a killed run that had our process number
  // O_EXCL after the unlink means the file opened is a new one created here, never an existing
  // file or a link.
  const int fd = ::open(temporary_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return SystemReason(errno);
  if (mode_ >= 0) ::fchmod(fd, static_cast<mode_t>(mode_));
  fd_ = fd;
  named_ = true;
  return "";
}

std::string PendingFile::Commit() {
  // A failed preparation is reported again rather than acting on a descriptor that was never
  // opened.
  if (!error_.empty()) return error_;
  std::string error = standardOutput_ ? CopyToStandardOutput() : LinkInAndRename();
  // For standard output committed_ stays false, so the destructor still unlinks a named
  // temp-folder file.
  if (error.empty()) committed_ = !standardOutput_;
  return error;
}

std::string PendingFile::CopyToStandardOutput() {
  std::vector<char> chunk(1 << 16);
  off_t offset = 0;
  for (;;) {
    // pread from an explicit offset reads what the job wrote whatever the descriptor's current
    // position.
    const ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read the data back: " + SystemReason(errno);
    if (n == 0) return "";
    if (!WriteAll(STDOUT_FILENO, chunk.data(), static_cast<std::size_t>(n))) {
      return "cannot write to standard output: " + SystemReason(errno);
    }
    offset += n;
  }
}

std::string PendingFile::LinkInAndRename() {
  const std::string failed = "cannot write " + target_.string() + ": ";
  // fsync comes before the rename, so the data reach the disk before they become the target.
  if (::fsync(fd_) != 0) return failed + SystemReason(errno);
  if (!named_) {
    std::filesystem::path folder = final_.parent_path();
    if (folder.empty()) folder = ".";
    const std::filesystem::path name = NamedTemporary(folder);
    ::unlink(name.c_str());
    // AT_SYMLINK_FOLLOW makes linkat follow the /proc/self/fd link to the unnamed file and give
    // that file a name.
    if (::linkat(AT_FDCWD, temporary_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return failed + SystemReason(errno);
    }
    temporary_ = name;
    named_ = true;  // removed again should the rename fail
  }
  // rename replaces final_ in one step. If it fails, named_ is already set and the destructor
  // removes the hidden name.
  if (::rename(temporary_.c_str(), final_.c_str()) != 0) return failed + SystemReason(errno);
  return "";
}

UnnamedCopy::UnnamedCopy(const std::vector<uint8_t>& bytes) {
  fd_ = ::memfd_create("zazedura-input", MFD_CLOEXEC);
  if (fd_ >= 0 && ReachableByPath(fd_)) {
    path_ = DescriptorPath(fd_);
  } else {
    if (fd_ >= 0) ::close(fd_);
    // Without memfd or /proc, a named file in the temp folder holds the bytes, readable only by
    // the owner (0600).
    path_ = std::filesystem::temp_directory_path() /
            (".zazedura-input.part-" + std::to_string(::getpid()));
    ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    // named_ is set only when the file was created, so the destructor unlinks nothing it did not
    // make.
    named_ = fd_ >= 0;
  }
  if (fd_ < 0) {
    error_ = "cannot hold the input: " + SystemReason(errno);
    return;
  }
  if (!WriteAll(fd_, reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
    error_ = "cannot hold the input: " + SystemReason(errno);
  }
}

UnnamedCopy::~UnnamedCopy() {
  if (fd_ >= 0) ::close(fd_);
  if (named_) ::unlink(path_.c_str());
}

}  // namespace zazedura::cli
