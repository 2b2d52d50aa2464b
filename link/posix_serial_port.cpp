#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "link/posix_termios2.h"
#include "link/serial_port.h"

namespace zazedura {

namespace {

using Clock = std::chrono::steady_clock;

class PosixPort : public SerialDevice {
 public:
  explicit PosixPort(int fd) : Fd_(fd) {}
  ~PosixPort() override {
    // A pty keeps its exclusive flag while the master lives, which would shut out a
    // non-root reopen (SetSpeed reopens); the lock goes with the descriptor.
    ::ioctl(Fd_, TIOCNXCL);
    ::close(Fd_);
  }
  PosixPort(const PosixPort&) = delete;
  PosixPort& operator=(const PosixPort&) = delete;

  bool ApplyLine(uint32_t baud) override { return posix::SetRawLine(Fd_, baud); }

  LineSettings GetLine() override {
    LineSettings s;
    if (!posix::GetLineRecord(Fd_, s.Native.data(), s.Native.size(), s.NativeSize) ||
        !posix::GetBaud(Fd_, s.Baud)) {
      return LineSettings{};
    }
    return s;
  }

  bool SetLine(const LineSettings& settings) override {
    return posix::SetLineRecord(Fd_, settings.Native.data(), settings.NativeSize);
  }

  PortTimeouts GetTimeouts() override { return Timeouts_; }
  bool SetTimeouts(const PortTimeouts& timeouts) override {
    Timeouts_ = timeouts;
    return true;
  }

  void Purge() override {
    // Input only: a frame just written must still reach the unit before a reopen or close.
    ::tcflush(Fd_, TCIFLUSH);
    Head_ = Tail_ = 0;
  }

  int ReadByte(uint8_t& byte) override;
  void Write(const uint8_t* bytes, std::size_t count) override;
  bool Gone() const override { return Gone_; }

 private:
  bool ReadSome();
  bool Fill(uint32_t waitMs);

  int Fd_;
  PortTimeouts Timeouts_{};
  bool Gone_ = false;
  uint8_t Buffer_[4096];
  std::size_t Head_ = 0;
  std::size_t Tail_ = 0;
};

bool PosixPort::ReadSome() {
  for (;;) {
    const ssize_t n = ::read(Fd_, Buffer_, sizeof Buffer_);
    if (n > 0) {
      Head_ = 0;
      Tail_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // A non-blocking terminal with nothing to read says EAGAIN; end of file or an I/O
    // error means hung up, unplugged or its pty master closed, and that does not heal.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) Gone_ = true;
    return false;
  }
}

bool PosixPort::Fill(uint32_t waitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  bool reportedReady = false;
  for (;;) {
    if (ReadSome()) return true;
    if (reportedReady) {
      // Ready with nothing to read is a hung-up or failed line: poll would answer at
      // once forever, so sleep out the timeout rather than let a polling caller spin.
      std::this_thread::sleep_until(deadline);
      return false;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{Fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(ms < INT_MAX ? ms : INT_MAX));
    if (r < 0 && errno != EINTR) {
      std::this_thread::sleep_until(deadline);
      return false;
    }
    reportedReady = r > 0;
  }
}

int PosixPort::ReadByte(uint8_t& byte) {
  if (Head_ == Tail_) {
    const bool immediate = Timeouts_.ReadInterval == kMaxDword && Timeouts_.ReadConstant == 0;
    // All-zero timeouts block without end on Windows; here they read at once, so a
    // device that was never given timeouts cannot hang its caller.
    if (!Fill(immediate ? 0 : Timeouts_.ReadConstant)) return 0;
  }
  byte = Buffer_[Head_++];
  return 1;
}

void PosixPort::Write(const uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(Fd_, bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{Fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, -1);
      if (r < 0 && errno != EINTR) return;
      if (r > 0 && (p.revents & POLLOUT) == 0) return;  // hung up: the rest has nowhere to go
      continue;
    }
    return;
  }
}

}  // namespace

SerialPortPtr OpenPosixPort(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Lock before TIOCEXCL: failing the lock must leave the owner's port as it was.
  const bool ok = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(fd) == 1 &&
                  ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ioctl(fd, TIOCEXCL) == 0;
  if (!ok) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixPort>(fd);
}

PortOpener PosixPortOpener() {
  return [](const std::string& path) { return OpenPosixPort(path); };
}

PortOpener PlatformPortOpener() {
  return PosixPortOpener();
}

}  // namespace zazedura
