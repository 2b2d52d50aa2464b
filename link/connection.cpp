#include <algorithm>
#include <chrono>

#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"

namespace zazedura {

namespace {

using Clock = std::chrono::steady_clock;

// A silent unit is probed this often; a unit that starts announces itself at once.
constexpr auto kProbeInterval = std::chrono::milliseconds(1000);
// The longest a searching read waits: a begin byte ends it at once, Stop within this.
constexpr int kSearchWaitMs = 50;
constexpr std::size_t kNopExchangeBytes = 5 + 1;

// Reads until nothing is left; returns whether anything came, with the last byte.
bool DrainInput(CVRKchan& ch, uint8_t& last) {
  ch.SetTimeoutMode(0);
  bool any = false;
  uint8_t byte = 0;
  while (ch.ReadByte(byte) != 0) {
    last = byte;
    any = true;
  }
  return any;
}

void MarkConnected(CVRKchan& ch) {
  ch.SetConnected(1);
  ch.SetTimeoutMode(800);
  ch.SleepMs(5);
}

bool NopAccepted(CVRKchan& ch) {
  const int code = ch.SendCmd(NOP);
  return code == kFrameOk || code == kFrameAckIndex;
}

// Greets a unit whose begin byte was heard: the check byte, whose answer is dropped, then
// a NOP that must carry the unit's first index.
void AnswerBegin(CVRKchan& ch) {
  ch.WriteByte(kCheckByte);
  ch.SleepMs(1);
  uint8_t last = 0;
  const bool answered = DrainInput(ch, last);
  ch.SetTimeoutMode(100);
  int code = 0;
  if (answered) {
    code = ch.SendCmd(NOP);
  } else {
    // Behind an adapter's latency the check byte's answer is still on its way: the NOP
    // goes out behind it and the answers come in that order, or the NOP's alone when the
    // first was lost.
    ch.WriteCommand(NOP, 1, nullptr);
    code = ch.ReadAck();
    if (ch.LastIndex != 1) code = ch.ReadAckOf(NOP);
  }
  // After its begin byte the unit's first answer carries index 1.
  const bool accepted = code == kFrameOk || code == kFrameAckIndex;
  if (accepted && ch.LastIndex == 1) MarkConnected(ch);
}

// The unit spoke: a freshly started bootloader ends its burst with the begin byte.
void ConnectAfterBegin(CVRKchan& ch, uint8_t first) {
  uint8_t last = first;
  DrainInput(ch, last);
  if (last != kBeginByte) return;
  AnswerBegin(ch);
}

enum class ProbeResult { Connected, Silent, Begun };

// The check byte and a NOP at the port's current speed. Each waits for its answer's wire
// time plus the adapter margin: at 57600 a NOP and its acknowledge alone outlast a 1 ms read.
ProbeResult ConnectIfAnswering(CVRKchan& ch) {
  ch.BeginHeard = false;
  ch.SetTimeoutMode(ExchangeWaitMs(kCheckExchangeBytes, ch.PortBaud));
  const int check = ch.CheckLink(1);
  if (ch.BeginHeard) return ProbeResult::Begun;
  if (check != 0) return ProbeResult::Silent;
  ch.SleepMs(1);
  ch.SetTimeoutMode(ExchangeWaitMs(kNopExchangeBytes, ch.PortBaud));
  const bool accepted = NopAccepted(ch);
  if (ch.BeginHeard) return ProbeResult::Begun;
  if (!accepted) return ProbeResult::Silent;
  MarkConnected(ch);
  return ProbeResult::Connected;
}

// A unit switched on during the probe announces itself in the middle of it: its answers
// to the probe are let in and dropped, then it is greeted as after any begin byte.
void GreetAfterProbe(CVRKchan& ch) {
  ch.SetTimeoutMode(ExchangeWaitMs(kCheckExchangeBytes, ch.PortBaud));
  uint8_t byte = 0;
  while (ch.ReadByte(byte) != 0) {
  }
  AnswerBegin(ch);
}

// A silent unit may already sit in its bootloader, at either speed: tried at the port's
// speed, then at the other one. The search goes on at the start speed.
void ProbeSilentUnit(CVRKchan& ch) {
  ProbeResult result = ConnectIfAnswering(ch);
  if (result == ProbeResult::Begun) GreetAfterProbe(ch);
  if (result != ProbeResult::Silent) return;
  const bool atStartSpeed = ch.PortBaud == kBootloaderBaud;
  ch.SetSpeed(atStartSpeed ? kPcOnly115200 : kPcOnly57600);
  ch.SleepMs(1);
  result = ConnectIfAnswering(ch);
  if (result == ProbeResult::Connected) return;
  if (atStartSpeed) ch.SetSpeed(kPcOnly57600);
  if (result == ProbeResult::Begun) GreetAfterProbe(ch);
}

}  // namespace

int CVRKchan::CheckLink(int tolerant) {
  const int old = LastIndex;
  for (int attempt = 0; attempt < 2; ++attempt) {
    WriteByte(kCheckByte);
    const int code = ReadAck();
    if (code == kFrameOk) return 0;
    if (code == kFrameAckIndex && (LastIndex == old || tolerant != 0)) return 0;
  }
  return 1;
}

// Waits on the port until a byte comes, the probe is due or the search wait is over.
int CVRKchan::SearchWaitMs() const {
  // Right after the port opens a unit may be announcing itself: hear it before probing.
  if (IdlePolls == 0) return kAdapterMarginMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(NextProbe - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kSearchWaitMs));
}

void CVRKchan::TryConnect() {
  if (PortGone()) {
    SleepMs(SearchWaitMs());  // nothing to wait on; the probe's reopen may find it back
  } else {
    SetTimeoutMode(SearchWaitMs());
    uint8_t byte = 0;
    if (ReadByte(byte) != 0) {
      ConnectAfterBegin(*this, byte);
      return;
    }
  }
  ++IdlePolls;
  // Due at once after ResetLinkState: a unit already waiting in its bootloader stays silent.
  if (Clock::now() < NextProbe) return;
  NextProbe = Clock::now() + kProbeInterval;
  ProbeSilentUnit(*this);
}

}  // namespace zazedura
