#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/cli/system.h"

namespace zazedura::cli {

namespace {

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
    if (Interrupted()) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
  }
}

std::string PortFailureReason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "no such device (zazedura-cli ports lists the serial ports)";
    return std::strerror(errno);
  }
  if (!S_ISCHR(st.st_mode)) return "not a serial device";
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
  std::string reason = "cannot be used as a serial port";
  if (::isatty(fd) != 1) {
    reason = "not a serial device";
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    reason = "busy: another program holds it";
  }
  ::close(fd);
  return reason;
}

PendingFile::PendingFile(std::filesystem::path target) : target_(std::move(target)) {
  std::string name = ".";
  name.append(target_.filename().string()).append(".part-").append(std::to_string(::getpid()));
  temporary_ = target_.parent_path() / name;
}

PendingFile::~PendingFile() {
  if (committed_) return;
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
}

std::string PendingFile::Commit() {
  std::error_code error;
  std::filesystem::rename(temporary_, target_, error);
  if (error) return "cannot write " + target_.string() + ": " + error.message();
  committed_ = true;
  return "";
}

}  // namespace zazedura::cli
