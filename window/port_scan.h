// The serial ports present. Linux: found through sysfs: on-board UARTs (ttyS*, only those
// with a real UART behind them), USB serial adapters (ttyUSB*) and USB modems and CDC
// devices (ttyACM*), with the product text of USB devices. Windows: the COMn names among
// the system's device names.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zazedura {

struct SerialPortEntry {
  std::string Name;         // the device path, e.g. /dev/ttyUSB0
  std::string Description;  // e.g. "FT232R USB UART (FTDI, 0403:6001)" or "serial port"
  bool operator==(const SerialPortEntry&) const = default;
};

// In port order (ttyACM*, ttyS*, ttyUSB*, each by number). The roots are parameters so
// that a test can lay out its own tree; Windows has no such tree and ignores them.
std::vector<SerialPortEntry> ScanSerialPorts(
    const std::filesystem::path& sysClassTty = "/sys/class/tty",
    const std::filesystem::path& devFolder = "/dev");

// The COM ports among NUL-separated device names, as the system lists them: a name that
// starts with COM and a number (read as "%i" reads it: 010 is port 8) from 1 to 255 names
// port COMn. By number, each once; the description is the name's device, when known.
std::vector<SerialPortEntry> ComPortsFromDeviceNames(
    std::wstring_view names, const std::function<std::string(int port)>& describe = {});

// The port's text in the window's list: Linux adds the description; Windows shows the
// COM name alone, as its users know their ports.
std::string PortListText(const SerialPortEntry& port);

// Whether a device the scan does not list is there all the same: a file on Linux (a
// /dev/serial/by-id link, a pseudo-terminal), a device name the system knows on Windows.
bool SerialDeviceExists(const std::string& device);

// The port a settings file names only by number ("ComPort"): "COM5" on Windows; none on
// Linux, where numbers name no device.
std::string PortOfNumber(int number);
// 5 for exactly "COM5" (1 to 255); 0 for any other name.
int NumberOfPort(const std::string& port);

}  // namespace zazedura
