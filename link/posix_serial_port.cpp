#include "link/serial_port.h"

namespace zazedura {

// Placeholder until the termios implementation lands.
SerialPortPtr OpenPosixPort(const std::string&) { return nullptr; }

PortOpener PosixPortOpener() { return [](const std::string& path) { return OpenPosixPort(path); }; }

}  // namespace zazedura
