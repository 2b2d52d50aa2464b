/*
 * Turns a list of NUL-separated device names into a sorted list of COM port entries with no
 * repeats, and checks a single port name for the plain "COMn" form. ComPortNumber parses each
 * name. A std::map keyed by port number sorts the ports and merges duplicates before the optional
 * describe callback fills in each entry's second field.
 */
#include <algorithm>
#include <cwchar>
#include <map>
#include <string>

#include "window/port_scan.h"

namespace zazedura {

namespace {

constexpr int kHighestListedPort = 255;

// The port a device name stands for; 0 for none.
int ComPortNumber(std::wstring_view name) {
  if (name.size() < 4 || name.substr(0, 3) != L"COM") return 0;
  const std::wstring digits(name.substr(3));
  wchar_t* end = nullptr;
  // Base 0 also accepts hex and octal prefixes, and wcstol skips leading blanks and stops at the
  // first non-digit, so "COM3x" gives 3.
  const long number = std::wcstol(digits.c_str(), &end, 0);
  if (end == digits.c_str() || number < 1 || number > kHighestListedPort) return 0;
  return static_cast<int>(number);
}

}  // namespace

std::vector<SerialPortEntry> ComPortsFromDeviceNames(
    std::wstring_view names, const std::function<std::string(int port)>& describe) {
  std::map<int, bool> ports;
  while (!names.empty()) {
    // With no NUL left, find gives npos, and the clamp takes the rest of the view as the last
    // name.
    const std::size_t end = std::min(names.find(L'\0'), names.size());
    if (const int port = ComPortNumber(names.substr(0, end)); port != 0) ports[port] = true;
    // Skips the NUL after the name; an empty name between two NULs yields port 0 and is dropped.
    names.remove_prefix(std::min(end + 1, names.size()));
  }
  std::vector<SerialPortEntry> entries;
  for (const auto& [port, present] : ports) {
    entries.push_back({"COM" + std::to_string(port), describe ? describe(port) : std::string()});
  }
  return entries;
}

int NumberOfPort(const std::string& port) {
  const int number = ComPortNumber(std::wstring(port.begin(), port.end()));
  // Rebuilding the name rejects the loose forms ComPortNumber accepts: "COM03" parses to 3, but
  // "COM3" differs from "COM03", so the result is 0.
  return number != 0 && port == "COM" + std::to_string(number) ? number : 0;
}

}  // namespace zazedura
