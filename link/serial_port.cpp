#include "link/serial_port.h"

#include "link/command_set.h"
#include "link/link_channel.h"

namespace zazedura {

uint32_t SpeedToBaud(uint8_t code) {
  switch (code & 0x7F) {
    case 1:
      return 115200;
    case 2:
      return 250000;
    case 3:
      return 500000;
    case 4:
      return 1000000;
    case 34:
      return 345500;
    case 69:
      return 691000;
    default:
      return 57600;
  }
}

int WireMs(std::size_t bytes, uint32_t baud) {
  const uint64_t rate = baud != 0 ? baud : 57600;
  const uint64_t bits = static_cast<uint64_t>(bytes) * kBitsPerByte * 1000;
  return static_cast<int>((bits + rate - 1) / rate);
}

int ExchangeWaitMs(std::size_t bytes, uint32_t baud) {
  return WireMs(bytes, baud) + kAdapterMarginMs;
}

int CVRKchan::Open(const std::string& portName, uint32_t baud) {
  PortName = portName;
  // The old handle may still be in use by a running worker.
  if (WorkerRunning()) {
    SummaryText.Format("COM Open - port %s cann't be opened", portName.c_str());
    return 1;
  }
  RestoreOriginalLine();
  PortHandle.reset();
  PortHandle = Opener ? Opener(portName) : nullptr;
  if (!PortHandle) {
    SummaryText.Format("COM Open - port %s cann't be opened", portName.c_str());
    return 1;
  }
  OriginalLine = PortHandle->GetLine();
  PortHandle->ApplyLine(baud);
  PortBaud = baud;
  TimeoutMode = -1;
  if (LinkObserver* observer = Observed()) observer->OnSpeed(baud);
  return 0;
}

int CVRKchan::Close() {
  // A failed reopen in SetSpeed leaves no port while the worker still runs: stop it anyway.
  if (WorkerRunning()) {
    const int stopped = Stop();
    if (stopped != 0) return stopped;
  }
  if (!PortHandle) return 0;
  RestoreOriginalLine();
  PortHandle->Purge();
  PortHandle.reset();
  return 0;
}

// Another program (or a terminal) finds the port as it was before we took it. A handle
// from a speed change still belongs to the same device, so the first record stands.
void CVRKchan::RestoreOriginalLine() {
  if (PortHandle && OriginalLine.NativeSize != 0) PortHandle->SetLine(OriginalLine);
  OriginalLine = LineSettings{};
}

int CVRKchan::ApplyTimeouts(const PortTimeouts& t) {
  Timeouts = t;
  return PortHandle->SetTimeouts(t) ? 0 : 1;
}

void CVRKchan::SetTimeoutMode(int ms) {
  if (!PortHandle || ms == TimeoutMode) return;
  PortTimeouts t;
  t.ReadInterval = ms == 0 ? kMaxDword : static_cast<uint32_t>(ms);
  t.ReadConstant = static_cast<uint32_t>(ms);
  ApplyTimeouts(t);
  TimeoutMode = ms;
}

// A job's speed change needs the port it runs on: a lost port is not reopened behind the
// job's back, and a failed reopen leaves it lost, so the job fails instead of running on.
// The search (PC side only, codes from 128) reopens it, which finds a device plugged back.
int CVRKchan::SetSpeed(uint8_t code) {
  if (code < 128) {
    if (!PortHandle) {
      NoteMissing(kDeviceGoneText);
      return 1;
    }
    SendCmd8(SET_SPEED, code);
  }
  const uint32_t baud = SpeedToBaud(code);
  const int mode = TimeoutMode;
  if (PortHandle) PortHandle->Purge();
  PortHandle.reset();
  PortHandle = Opener ? Opener(PortName) : nullptr;
  if (PortHandle) PortHandle->ApplyLine(baud);
  PortBaud = baud;
  TimeoutMode = -1;
  if (!PortHandle) {
    NoteMissing(kDeviceGoneText);
    return 1;
  }
  if (LinkObserver* observer = Observed()) observer->OnSpeed(baud);
  if (mode >= 0) SetTimeoutMode(mode);
  return 0;
}

int CVRKchan::ReadByte(uint8_t& byte) {
  if (PortGone()) return 0;
  const int got = PortHandle->ReadByte(byte);
  if (got == 0) return 0;
  BytesIn.fetch_add(1, std::memory_order_relaxed);
  if (LinkObserver* observer = Observed()) NoteByteIn(*observer, byte);
  return got;
}

void CVRKchan::WriteByte(uint8_t byte) {
  WriteFrame(&byte, 1);
}

void CVRKchan::WriteFrame(const uint8_t* bytes, std::size_t count) {
  if (PortGone()) return;
  PortHandle->Write(bytes, count);
  LinkObserver* observer = Observed();
  if (observer == nullptr || InFrame_) return;
  for (std::size_t i = 0; i < count; ++i) observer->OnRawByte(true, bytes[i]);
}

}  // namespace zazedura
