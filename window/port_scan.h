// The serial ports present on a Linux system, found through sysfs: on-board UARTs
// (ttyS*, only those with a real UART behind them), USB serial adapters (ttyUSB*) and
// USB modems and CDC devices (ttyACM*), with the product text of USB devices.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zazedura {

struct SerialPortEntry {
  std::string Name;         // the device path, e.g. /dev/ttyUSB0
  std::string Description;  // e.g. "FT232R USB UART (FTDI, 0403:6001)" or "serial port"
  bool operator==(const SerialPortEntry&) const = default;
};

// In port order (ttyACM*, ttyS*, ttyUSB*, each by number). The roots are parameters so
// that a test can lay out its own tree.
std::vector<SerialPortEntry> ScanSerialPorts(
    const std::filesystem::path& sysClassTty = "/sys/class/tty",
    const std::filesystem::path& devFolder = "/dev");

}  // namespace zazedura
