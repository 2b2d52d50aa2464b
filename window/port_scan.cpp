/*
 * Lists the serial ports Linux shows in a sysfs tty folder: entries named ttyACM, ttyS or ttyUSB
 * plus digits that have a device link (for ttyS also a nonzero UART type) and a node of the same
 * name in the device folder. Each is described from the nearest USB device folder above it,
 * otherwise by its kind, and the list is sorted by kind text, then by number.
 */
#include "window/port_scan.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>
#include <tuple>

namespace zazedura {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKinds[] = {"ttyACM", "ttyS", "ttyUSB"};
constexpr int kUsbSearchDepth = 6;  // interface, device, and a hub or two above

struct PortName {
  std::string Kind;
  long Number = 0;
};

std::optional<PortName> ParseName(const std::string& name) {
  for (const char* kind : kKinds) {
    const std::string prefix = kind;
    // At least one character must follow the prefix, so a bare "ttyS" is no port.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    // A name that starts with a kind but goes on with a non-digit, such as "ttySAC0", is rejected
    // outright, not tried against the later kinds.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    // Six digits or fewer always fit in a long, so stol cannot throw here.
    if (digits.size() > 6) return std::nullopt;
    return PortName{prefix, std::stol(digits)};
  }
  return std::nullopt;
}

std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// A USB device folder above the tty's device: it has the vendor and product ids.
std::optional<fs::path> UsbDeviceFolder(const fs::path& device) {
  std::error_code error;
  // Resolving the sysfs link gives the real bus path, so each parent folder is one level higher on
  // the bus.
  fs::path folder = fs::canonical(device, error);
  if (error) return std::nullopt;
  // Stops at the root or after six levels; an error from exists counts as not found.
  for (int depth = 0; depth < kUsbSearchDepth && folder.has_relative_path(); ++depth) {
    if (fs::exists(folder / "idVendor", error) && fs::exists(folder / "idProduct", error)) {
      return folder;
    }
    folder = folder.parent_path();
  }
  return std::nullopt;
}

std::string UsbDescription(const fs::path& usb) {
  const std::string product = ReadLine(usb / "product");
  const std::string maker = ReadLine(usb / "manufacturer");
  const std::string ids = ReadLine(usb / "idVendor") + ":" + ReadLine(usb / "idProduct");
  // Without product or maker the text reads like "USB serial device (0403:6001)".
  std::string text = product.empty() ? "USB serial device" : product;
  text += " (";
  if (!maker.empty()) text += maker + ", ";
  return text + ids + ")";
}

std::string Describe(const fs::path& tty, const PortName& name) {
  if (const auto usb = UsbDeviceFolder(tty / "device")) return UsbDescription(*usb);
  if (name.Kind == "ttyS") return "serial port";
  return name.Kind == "ttyACM" ? "USB modem" : "USB serial device";
}

// The kernel lists every possible 8250 line; only those with a UART type are real.
bool RealPort(const fs::path& tty, const PortName& name) {
  std::error_code error;
  // An entry without a device link has no hardware behind it and is skipped.
  if (!fs::exists(tty / "device", error)) return false;
  if (name.Kind != "ttyS") return true;
  const std::string type = ReadLine(tty / "type");
  return !type.empty() && type != "0";
}

}  // namespace

std::vector<SerialPortEntry> ScanSerialPorts(const fs::path& sysClassTty,
                                             const fs::path& devFolder) {
  std::vector<std::pair<PortName, SerialPortEntry>> found;
  std::error_code error;
  // A missing or unreadable folder ends the loop, leaving the list empty.
  for (fs::directory_iterator it(sysClassTty, error), end; !error && it != end;
       it.increment(error)) {
    const std::string file = it->path().filename().string();
    const auto name = ParseName(file);
    if (!name || !RealPort(it->path(), *name)) continue;
    const fs::path device = devFolder / file;
    std::error_code missing;
    if (!fs::exists(device, missing)) continue;
    found.push_back({*name, {device.string(), Describe(it->path(), *name)}});
  }
  // Kind compares as text, so ttyACM comes before ttyS before ttyUSB; numbers compare as numbers,
  // so ttyUSB2 precedes ttyUSB10.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.Kind, a.first.Number) < std::tie(b.first.Kind, b.first.Number);
  });
  std::vector<SerialPortEntry> ports;
  for (auto& f : found) ports.push_back(std::move(f.second));
  return ports;
}

std::string PortListText(const SerialPortEntry& port) {
  // Two spaces separate the path from its description; an empty description leaves the path alone.
  return port.Description.empty() ? port.Name : port.Name + "  " + port.Description;
}

bool SerialDeviceExists(const std::string& device) {
  std::error_code error;
  return fs::exists(device, error);
}

std::string PortOfNumber(int) {
  return {};
}

}  // namespace zazedura
