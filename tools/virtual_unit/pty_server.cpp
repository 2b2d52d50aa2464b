/*
 * Serves a VirtualUnit on a pseudo-terminal whose slave the host opens like a serial port,
 * optionally through a symbolic link. Open must succeed before Step is called; the owner then
 * calls Step in a loop, which tracks plugging, waits in poll on the master and the caller's
 * descriptors, passes host bytes to the unit, delivers bytes held back for latency and reports a
 * quiet line. The unit's answers come back through the output callback set in the constructor, so
 * its receive and reply happen inside Step. Plugging is read from the line settings: the server
 * sets a marker speed, and a host that changes them counts as a cable put in, which powers the
 * unit on. Bytes crossing at two different speeds go through HeardAt in both directions.
 */
#include "tools/virtual_unit/pty_server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "link/line_speed.h"
#include "link/posix_termios2.h"

namespace zazedura::unit {

namespace {

// The master starts at this speed; any host opening the slave sets its own, and the changed line
// record is what counts as plugging in.
constexpr uint32_t kMarkerBaud = 50;  // no host of ours ever asks for it
// How often an unplugged line is looked at: a real unit is powered when the cable is in,
// so the time until it is noticed would count against the host's own start-up.
constexpr int kTickMs = 2;

}  // namespace

PtyServer::PtyServer(VirtualUnit& unit, PtyOptions options)
    : unit_(unit), options_(std::move(options)) {
  // The callback holds this, so the destructor clears it before the server goes.
  unit_.SetOutput([this](const uint8_t* bytes, std::size_t count, uint32_t baud) {
    ToHost(bytes, count, baud);
  });
}

PtyServer::~PtyServer() {
  unit_.SetOutput(nullptr);
  // Only a link this server made is removed.
  if (linked_) ::unlink(options_.LinkPath.c_str());
  if (master_ >= 0) ::close(master_);
}

bool PtyServer::Open(std::string& error) {
  // O_NOCTTY keeps the pty from becoming this process's controlling terminal.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  slavePath_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // The marker record is taken before any host can open the slave, so every later difference is
  // the host's doing.
  if (!SetMarker()) {
    error = "cannot set the line settings of " + slavePath_;
    return false;
  }
  return MakeLink(error);
}

bool PtyServer::MakeLink(std::string& error) {
  if (options_.LinkPath.empty()) return true;
  struct stat st {};
  // lstat rather than stat, so a dangling link from an earlier run is still found and replaced; a
  // regular file or directory at that path is refused.
  if (::lstat(options_.LinkPath.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = options_.LinkPath + " exists and is not a symbolic link";
      return false;
    }
    ::unlink(options_.LinkPath.c_str());
  }
  if (::symlink(slavePath_.c_str(), options_.LinkPath.c_str()) != 0) {
    error = "cannot link " + options_.LinkPath + ": " + std::strerror(errno);
    return false;
  }
  linked_ = true;
  return true;
}

// ---- plugging ----

bool PtyServer::HungUp() const {
  // A zero timeout makes this a check that never waits; POLLHUP is taken as the host having closed
  // its end.
  pollfd p{master_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

bool PtyServer::SetMarker() {
  return posix::SetRawLine(master_, kMarkerBaud) &&
         posix::GetLineRecord(master_, marker_.data(), marker_.size(), markerSize_);
}

bool PtyServer::HostConfigured() const {
  std::array<unsigned char, 128> now{};
  std::size_t size = 0;
  if (!posix::GetLineRecord(master_, now.data(), now.size(), size)) return false;
  // A record of another size also counts as configured; a failed read counts as not configured.
  return size != markerSize_ || std::memcmp(now.data(), marker_.data(), size) != 0;
}

uint32_t PtyServer::HostBaud() const {
  uint32_t baud = 0;
  return posix::GetBaud(master_, baud) ? baud : 0;
}

// Waiting becomes Plugged and powers the unit once the host has set its line; a hang-up moves to
// Away. A host that reopens within ReplugMs returns to Plugged without a new power-on, so a quick
// close and reopen keeps the unit's state.
void PtyServer::UpdatePlug(bool hungUp) {
  const auto now = Clock::now();
  switch (state_) {
    case State::Waiting:
      if (hungUp || !HostConfigured()) return;
      state_ = State::Plugged;
      unit_.PowerOn();
      return;
    case State::Plugged:
      if (!hungUp) return;
      state_ = State::Away;
      awaySince_ = now;
      return;
    case State::Away:
      if (!hungUp) {
        state_ = State::Plugged;
      } else if (now - awaySince_ >= std::chrono::milliseconds(options_.ReplugMs)) {
        // Restoring the marker means the next host must set its line again to count as a new plug.
        SetMarker();
        state_ = State::Waiting;
      }
      return;
  }
}

// ---- serving ----

int PtyServer::WaitMs(int maxWaitMs) const {
  // The wait is the least of the caller's limit, the 2 ms tick while not plugged, the time left
  // before a partial frame goes quiet and the next held delivery. With QuietMs 20 and the last
  // byte 15 ms ago, poll waits at most 5 ms.
  int wait = maxWaitMs;
  if (state_ != State::Plugged) wait = std::min(wait, kTickMs);
  if (unit_.HalfFrame()) {
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastByte_);
    const auto left = std::max<int64_t>(0, options_.QuietMs - since.count());
    wait = std::min<int>(wait, static_cast<int>(left));
  }
  wait = std::min(wait, LatencyWaitMs());
  return std::max(wait, 0);
}

int PtyServer::LatencyWaitMs() const {
  auto due = Clock::time_point::max();
  if (!toUnit_.empty()) due = std::min(due, toUnit_.front().Due);
  if (!toHost_.empty()) due = std::min(due, toHost_.front().Due);
  // Nothing held, so this limit leaves the others in charge.
  if (due == Clock::time_point::max()) return INT32_MAX;
  // Rounded up, so poll never wakes just before a delivery is due and spins once more.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
  return static_cast<int>(std::max<int64_t>(0, left));
}

// Each direction keeps its order; a delivery may queue an answer behind its own latency.
void PtyServer::DeliverDue() {
  const auto now = Clock::now();
  while (!toUnit_.empty() && toUnit_.front().Due <= now) {
    Held held = std::move(toUnit_.front());
    toUnit_.pop_front();
    // Bytes that fall due after an unplug are dropped.
    if (state_ == State::Plugged) ToUnit(held.Bytes.data(), held.Bytes.size(), held.Baud);
  }
  while (!toHost_.empty() && toHost_.front().Due <= now) {
    Held held = std::move(toHost_.front());
    toHost_.pop_front();
    if (state_ == State::Plugged && !HungUp()) WriteHost(held.Bytes.data(), held.Bytes.size());
  }
}

void PtyServer::Step(std::span<pollfd> extra, int maxWaitMs) {
  const bool hungUp = HungUp();
  UpdatePlug(hungUp);
  // The master goes last, so fds.back() is the master only when it was added; the check below
  // tests hungUp for that reason.
  std::vector<pollfd> fds(extra.begin(), extra.end());
  // A hung-up master reports ready at once; it is looked at by the tick instead.
  if (!hungUp) fds.push_back(pollfd{master_, POLLIN, 0});
  const int ready = ::poll(fds.data(), fds.size(), WaitMs(maxWaitMs));
  // The caller's revents are zero when poll timed out or failed.
  for (std::size_t i = 0; i < extra.size(); ++i) extra[i].revents = ready > 0 ? fds[i].revents : 0;
  if (ready > 0 && !hungUp && (fds.back().revents & POLLIN) != 0) ReadHost();
  DeliverDue();
  const auto quiet = std::chrono::milliseconds(options_.QuietMs);
  // Tells the unit its partial frame has been followed by QuietMs of silence.
  if (unit_.HalfFrame() && Clock::now() - lastByte_ >= quiet) unit_.LineIdle();
}

void PtyServer::ReadHost() {
  // At most 4096 bytes per Step; the rest stays in the pty for the next poll.
  uint8_t bytes[4096];
  const ssize_t n = ::read(master_, bytes, sizeof bytes);
  if (n <= 0) return;
  // Bytes written before the host configured its line belong to nobody.
  if (state_ != State::Plugged) return;
  const auto count = static_cast<std::size_t>(n);
  if (options_.LatencyMs <= 0) {
    ToUnit(bytes, count, HostBaud());
    return;
  }
  // The host speed is recorded now, so a later change by the host does not alter bytes already
  // sent.
  toUnit_.push_back({Clock::now() + std::chrono::milliseconds(options_.LatencyMs),
                     std::vector<uint8_t>(bytes, bytes + count), HostBaud()});
}

// Bytes at another speed than the unit's reach it as the garbage its UART makes of them.
void PtyServer::ToUnit(const uint8_t* bytes, std::size_t count, uint32_t baud) {
  lastByte_ = Clock::now();
  const uint32_t unitBaud = unit_.Baud();
  // A speed of 0 means it could not be read and the bytes pass unchanged.
  if (baud == 0 || baud == unitBaud) {
    unit_.Receive(bytes, count, baud);
    return;
  }
  // HeardAt may turn the bytes into none at all, and then the unit hears nothing.
  const std::vector<uint8_t> heard = HeardAt({bytes, count}, baud, unitBaud);
  if (!heard.empty()) unit_.Receive(heard.data(), heard.size(), unitBaud);
}

// A host that does not read fills the pty; like an overrun UART the rest is lost. A host
// that has just gone would find the bytes waiting on its next open, so they are dropped.
void PtyServer::ToHost(const uint8_t* bytes, std::size_t count, uint32_t baud) {
  // Answers while unplugged or hung up are dropped, not buffered.
  if (state_ != State::Plugged || HungUp()) return;
  const uint32_t hostBaud = HostBaud();
  if (baud != 0 && hostBaud != 0 && baud != hostBaud) {
    const std::vector<uint8_t> heard = HeardAt({bytes, count}, baud, hostBaud);
    if (!heard.empty()) ToHostAtItsSpeed(heard.data(), heard.size(), hostBaud);
    return;
  }
  ToHostAtItsSpeed(bytes, count, baud);
}

void PtyServer::ToHostAtItsSpeed(const uint8_t* bytes, std::size_t count, uint32_t baud) {
  if (options_.LatencyMs > 0) {
    toHost_.push_back({Clock::now() + std::chrono::milliseconds(options_.LatencyMs),
                       std::vector<uint8_t>(bytes, bytes + count), baud});
    return;
  }
  WriteHost(bytes, count);
}

void PtyServer::WriteHost(const uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(master_, bytes, count);
    // An interrupted write is retried; any other failure or a zero write drops the remaining
    // bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}

}  // namespace zazedura::unit
