// Serial port layer: the platform-neutral device interface the channel talks to,
// the speed table, and the factories that open real and in-memory ports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zazedura {

// Windows order: read interval, read multiplier, read constant, write multiplier,
// write constant (ms). Other platforms emulate the two read behaviours we use.
struct PortTimeouts {
  uint32_t ReadInterval = 0;
  uint32_t ReadMultiplier = 0;
  uint32_t ReadConstant = 0;
  uint32_t WriteMultiplier = 0;
  uint32_t WriteConstant = 0;
  bool operator==(const PortTimeouts&) const = default;
};

inline constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

// Opaque copy of the platform's line-settings record (termios2, DCB ...).
struct LineSettings {
  uint32_t Baud = 0;
  std::array<unsigned char, 128> Native{};
  std::size_t NativeSize = 0;
  bool operator==(const LineSettings&) const = default;
};

// One open serial device. Reads obey the timeouts last applied:
// ReadInterval == kMaxDword with zero totals returns at once, otherwise a read
// waits at most ReadConstant ms. Writes never time out.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  virtual bool ApplyLine(uint32_t baud) = 0;  // 8N1, no flow control
  virtual LineSettings GetLine() = 0;
  virtual bool SetLine(const LineSettings& settings) = 0;
  virtual PortTimeouts GetTimeouts() = 0;
  virtual bool SetTimeouts(const PortTimeouts& timeouts) = 0;
  virtual void Purge() = 0;                 // discard pending input, abort pending reads
  virtual int ReadByte(uint8_t& byte) = 0;  // 1 with a byte, 0 without
  virtual void Write(const uint8_t* bytes, std::size_t count) = 0;
  // The device is gone for good (unplugged, hung up): this handle will never read again.
  virtual bool Gone() const { return false; }
};

using SerialPortPtr = std::unique_ptr<SerialDevice>;

// Opens a device by name; null when it cannot be opened.
using PortOpener = std::function<SerialPortPtr(const std::string& name)>;

// Speed code (SET_SPEED payload) to baud rate; bit 7 is ignored here.
uint32_t SpeedToBaud(uint8_t code);

// Said for every exchange once the port has no device behind it any more.
inline constexpr const char* kDeviceGoneText = "the serial device went away";

// A byte on the wire: start bit, eight data bits, stop bit.
inline constexpr uint32_t kBitsPerByte = 10;
// USB serial adapters hold bytes for up to 16 ms (their latency timer) before passing
// them on; an answer may meet that on its way out and on its way back.
inline constexpr int kAdapterLatencyMs = 16;
inline constexpr int kAdapterMarginMs = 2 * kAdapterLatencyMs + 4;

// Whole milliseconds `bytes` take on the wire at `baud` (57600 when unknown).
int WireMs(std::size_t bytes, uint32_t baud);
// A wait for an exchange of `bytes` in both directions together, with the adapter margin.
int ExchangeWaitMs(std::size_t bytes, uint32_t baud);

// POSIX: name is a device path; opened exclusively (TIOCEXCL + advisory lock).
SerialPortPtr OpenPosixPort(const std::string& path);
PortOpener PosixPortOpener();

// Windows: name is COM1 to COM256 (any case), or a device path that starts with \\.\;
// opened exclusively.
SerialPortPtr OpenWindowsPort(const std::string& name);
PortOpener WindowsPortOpener();
// The device path a Windows port name opens: \\.\COM7 for COM7; empty for a name that is
// no serial port.
std::string WindowsDevicePath(const std::string& name);

// The opener of this platform's serial ports.
PortOpener PlatformPortOpener();

}  // namespace zazedura
