/*
 * Windows build of the port scan: the path parameters are ignored, every MS-DOS device name is
 * read into one NUL-separated list, and ComPortsFromDeviceNames picks the COM ports from it,
 * describing each by the device its name points to.
 */
#include <windows.h>

#include <string>

#include "window/port_scan.h"

namespace zazedura {

namespace {

constexpr DWORD kFirstBufferChars = 50000;
constexpr DWORD kLargestBufferChars = 16u << 20;

// All MS-DOS device names; the buffer grows until they fit. Empty when the system fails.
std::wstring DeviceNames() {
  // The buffer doubles from 50000 characters until the names fit; at 16M characters, or on any
  // other error, the result is empty.
  std::wstring buffer(kFirstBufferChars, L'\0');
  for (;;) {
    const DWORD stored = QueryDosDeviceW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (stored != 0) return buffer.substr(0, stored);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= kLargestBufferChars) {
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The device behind COMn, e.g. \Device\Serial0 or \Device\VCP0.
std::string DeviceOf(int port) {
  const std::wstring name = L"COM" + std::to_wstring(port);
  wchar_t target[MAX_PATH];
  const DWORD stored = QueryDosDeviceW(name.c_str(), target, MAX_PATH);
  if (stored == 0) return "serial port";
  std::string text;
  for (const wchar_t* c = target; *c != L'\0'; ++c) {
    // Characters outside ASCII become '?'.
    text += *c < 0x80 ? static_cast<char>(*c) : '?';
  }
  return text;
}

}  // namespace

std::vector<SerialPortEntry> ScanSerialPorts(const std::filesystem::path&,
                                             const std::filesystem::path&) {
  return ComPortsFromDeviceNames(DeviceNames(), DeviceOf);
}

std::string PortListText(const SerialPortEntry& port) {
  return port.Name;
}

bool SerialDeviceExists(const std::string& device) {
  // An embedded NUL would cut the wide name short, so such a device is refused.
  if (device.empty() || device.find('\0') != std::string::npos) return false;
  wchar_t target[MAX_PATH];
  std::wstring name(device.begin(), device.end());
  return QueryDosDeviceW(name.c_str(), target, MAX_PATH) != 0 ||
         GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

std::string PortOfNumber(int number) {
  // Going through NumberOfPort limits the numbers to 1..255: 5 gives "COM5", while 0 or 300 gives
  // an empty name.
  return NumberOfPort("COM" + std::to_string(number)) != 0 ? "COM" + std::to_string(number)
                                                           : std::string();
}

}  // namespace zazedura
