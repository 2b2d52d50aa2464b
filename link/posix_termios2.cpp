/*
 * Puts a Linux serial descriptor into raw 8N1 at an arbitrary baud rate through the termios2
 * record, reads the rate back, and saves or restores the whole record as opaque bytes. Each entry
 * point reads the record with Get before anything else, and Set writes it; both retry the ioctl
 * while a signal interrupts it.
 */
#include "link/posix_termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace zazedura::posix {

namespace {

bool Get(int fd, termios2& t) {
  int r;
  // EINTR only means a signal arrived during the call; any other failure leaves r below zero and
  // ends the loop with false.
  do r = ioctl(fd, TCGETS2, &t);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

bool Set(int fd, const termios2& t) {
  int r;
  do r = ioctl(fd, TCSETS2, &t);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

}  // namespace

bool SetRawLine(int fd, uint32_t baud) {
  termios2 t{};
  if (!Get(fd, t)) return false;
  // Every byte value is protocol data: no translation, echo, signals or XON/XOFF.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &=
      ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
  // BOTHER in the output speed field, and shifted by IBSHIFT into the input field, makes the
  // driver take c_ospeed and c_ispeed as plain numbers rather than a Bxxx code.
  t.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  // As cfmakeraw; reads are non-blocking and waited for with poll, so these barely matter.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return Set(fd, t);
}

bool GetBaud(int fd, uint32_t& baud) {
  termios2 t{};
  if (!Get(fd, t)) return false;
  baud = t.c_ospeed;
  return true;
}

bool GetLineRecord(int fd, unsigned char* bytes, std::size_t capacity, std::size_t& size) {
  termios2 t{};
  // A buffer that is too small is refused before the port is touched, so bytes is never written
  // past capacity.
  if (capacity < sizeof t || !Get(fd, t)) return false;
  std::memcpy(bytes, &t, sizeof t);
  size = sizeof t;
  return true;
}

bool SetLineRecord(int fd, const unsigned char* bytes, std::size_t size) {
  termios2 t{};
  // Only a record of exactly this build's termios2 size is accepted; any other size fails without
  // an ioctl.
  if (size != sizeof t) return false;
  std::memcpy(&t, bytes, sizeof t);
  return Set(fd, t);
}

}  // namespace zazedura::posix
