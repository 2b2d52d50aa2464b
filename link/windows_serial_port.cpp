/*
 * Implements SerialDevice over a Win32 communications handle. OpenWindowsPort maps a COM name to a
 * device path, opens it exclusively, sizes the driver queues and wraps the handle in WindowsPort,
 * which owns and closes it. Line settings travel as a whole DCB copied into LineSettings, so a
 * saved state can be written back byte for byte. Read and write failures whose error code means
 * the device is lost set a sticky Gone flag; other failures just yield no data.
 */
#include <windows.h>

#include <cctype>
#include <cstring>
#include <string>

#include "link/serial_port.h"

namespace zazedura {

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr int kHighestComPort = 256;
constexpr DWORD kInputQueueBytes = 10000;
constexpr DWORD kOutputQueueBytes = 1024;

// A failure that says the device itself is no longer there; a timeout is no failure.
bool DeviceLost(DWORD error) {
  // Any code not listed here, a timeout included, leaves Gone false, and the caller only sees no
  // data.
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_OPERATION_ABORTED:
      return true;
    default:
      return false;
  }
}

class WindowsPort : public SerialDevice {
 public:
  explicit WindowsPort(HANDLE handle) : Handle_(handle) {}
  // The port owns the handle, and copying is deleted so that exactly one destructor closes it.
  ~WindowsPort() override { CloseHandle(Handle_); }
  WindowsPort(const WindowsPort&) = delete;
  WindowsPort& operator=(const WindowsPort&) = delete;

  bool ApplyLine(uint32_t baud) override;
  LineSettings GetLine() override;
  bool SetLine(const LineSettings& settings) override;
  PortTimeouts GetTimeouts() override;
  bool SetTimeouts(const PortTimeouts& timeouts) override;
  void Purge() override;
  int ReadByte(uint8_t& byte) override;
  void Write(const uint8_t* bytes, std::size_t count) override;
  bool Gone() const override { return Gone_; }

 private:
  // Has to run right after the failing call, before another call can overwrite the thread's last
  // error code.
  void NoteFailure() {
    if (DeviceLost(GetLastError())) Gone_ = true;
  }

  HANDLE Handle_;
  bool Gone_ = false;
};

// LineSettings holds at most 128 native bytes; this stops a build whose DCB would not fit.
static_assert(sizeof(DCB) <= sizeof(LineSettings::Native), "a DCB must fit the record");

bool WindowsPort::ApplyLine(uint32_t baud) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // Some drivers (and Wine on a pseudo-terminal) cannot report the modem lines: the
  // settings are then made from the mode text alone.
  if (!GetCommState(Handle_, &dcb)) {
    // A zeroed DCB with only its length set, so BuildCommDCBA starts from known fields.
    dcb = DCB{};
    dcb.DCBlength = sizeof dcb;
  }
  // For 115200 the mode text is "baud=115200 parity=N data=8 stop=1".
  const std::string mode = "baud=" + std::to_string(baud) + " parity=N data=8 stop=1";
  if (!BuildCommDCBA(mode.c_str(), &dcb)) return false;
  // The mode text leaves the handshakes as they were: none of them on our link.
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  // DTR and RTS are held on instead of being used for handshaking.
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  // With fAbortOnError off, a line error does not halt reads and writes until it is cleared.
  dcb.fAbortOnError = FALSE;
  return SetCommState(Handle_, &dcb) != 0;
}

LineSettings WindowsPort::GetLine() {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // A failed read gives a record with NativeSize 0, which SetLine refuses.
  if (!GetCommState(Handle_, &dcb)) return LineSettings{};
  LineSettings s;
  s.Baud = dcb.BaudRate;
  std::memcpy(s.Native.data(), &dcb, sizeof dcb);
  s.NativeSize = sizeof dcb;
  return s;
}

bool WindowsPort::SetLine(const LineSettings& settings) {
  // Only a record taken from a DCB of this build's size is written back; anything else fails
  // without touching the port.
  if (settings.NativeSize != sizeof(DCB)) return false;
  DCB dcb;
  std::memcpy(&dcb, settings.Native.data(), sizeof dcb);
  return SetCommState(Handle_, &dcb) != 0;
}

PortTimeouts WindowsPort::GetTimeouts() {
  COMMTIMEOUTS t{};
  if (!GetCommTimeouts(Handle_, &t)) return PortTimeouts{};
  // COMMTIMEOUTS fields are in the same order as PortTimeouts; a failure gives all zeros.
  return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
          t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
}

bool WindowsPort::SetTimeouts(const PortTimeouts& timeouts) {
  COMMTIMEOUTS t{timeouts.ReadInterval, timeouts.ReadMultiplier, timeouts.ReadConstant,
                 timeouts.WriteMultiplier, timeouts.WriteConstant};
  return SetCommTimeouts(Handle_, &t) != 0;
}

void WindowsPort::Purge() {
  // Input only: a frame just written must still reach the unit before a reopen or close.
  PurgeComm(Handle_, PURGE_RXABORT | PURGE_RXCLEAR);
}

int WindowsPort::ReadByte(uint8_t& byte) {
  DWORD got = 0;
  // Under the timeouts set with SetTimeouts, a successful ReadFile may read nothing; that is a
  // timeout, reported as 0 without marking the device lost.
  if (!ReadFile(Handle_, &byte, 1, &got, nullptr)) {
    NoteFailure();
    return 0;
  }
  return got == 1 ? 1 : 0;
}

void WindowsPort::Write(const uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    DWORD put = 0;
    // WriteFile takes a DWORD count, so a larger request goes out in pieces of MAXDWORD bytes.
    const DWORD chunk = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
    if (!WriteFile(Handle_, bytes, chunk, &put, nullptr)) {
      NoteFailure();
      return;
    }
    // A write that moves no bytes ends the loop instead of spinning.
    if (put == 0) return;
    bytes += put;
    count -= put;
  }
}

// "COM" and a port number 1..256 without leading zeros or signs.
bool IsComName(const std::string& name) {
  // Four to six characters: COM followed by one to three digits.
  if (name.size() < 4 || name.size() > 6) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
  }
  // Rejects leading zeros, so COM07 is not a port name.
  if (name[3] == '0') return false;
  int number = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    number = number * 10 + (name[i] - '0');
  }
  // Three digits can reach 999, so this range check is what rejects COM257.
  return number >= 1 && number <= kHighestComPort;
}

}  // namespace

std::string WindowsDevicePath(const std::string& name) {
  // A name already in device-path form is used unchanged; the four-character prefix on its own
  // gives an empty path.
  if (name.rfind(kDevicePrefix, 0) == 0) return name.size() > 4 ? name : std::string();
  if (!IsComName(name)) return {};
  return kDevicePrefix + name;
}

SerialPortPtr OpenWindowsPort(const std::string& name) {
  const std::string device = WindowsDevicePath(name);
  if (device.empty()) {
    // A refused name still sets a last error, so the caller can read a reason for the null result
    // as after a failed CreateFileA.
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Share mode 0 opens the port exclusively, so a port held elsewhere fails here.
  HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // The results of the queue and event-mask calls are not checked; the port is returned either
  // way.
  SetupComm(handle, kInputQueueBytes, kOutputQueueBytes);
  SetCommMask(handle, EV_TXEMPTY);
  return std::make_unique<WindowsPort>(handle);
}

PortOpener WindowsPortOpener() {
  return [](const std::string& name) { return OpenWindowsPort(name); };
}

PortOpener PlatformPortOpener() {
  return WindowsPortOpener();
}

}  // namespace zazedura
