#include "device/tunnel.h"

#include "link/command_set.h"
#include "link/link_channel.h"

namespace zazedura {

namespace {

void Drain(CVRKchan& ch) {
  uint8_t byte = 0;
  while (ch.ReadByte(byte) != 0) {
  }
}

void EnterTunnel(CVRKchan& ch) {
  ch.SendCmd8(SND_SPEC, kSpecTunnelOpen);
  ch.SendCmd8(SND_SPEC, kSpecTunnelStart);
  ch.SetTimeoutMode(0);
  // The inner unit needs its power-up time before its bootloader speaks.
  ch.SleepMs(250);
  Drain(ch);
  ch.SleepMs(230);
  Drain(ch);
  for (int attempt = 0; attempt < 200; ++attempt) {
    ch.SleepMs(1);
    uint8_t byte = 0;
    if (ch.ReadByte(byte) != 0 && byte == kBeginByte) break;
  }
  Drain(ch);
  ch.SetTimeoutMode(20);
  ch.CheckLink(1);
  ch.SetTimeoutMode(100);
  ch.TryConnect();
  ch.SetTimeoutMode(100);
}

void LeaveTunnel(CVRKchan& ch) {
  if (ch.Head.ViaTunnel == 0) return;
  ch.SendCmd(RESET);
  ch.SendCmd8(SND_SPEC, kSpecTunnelClose);
  ch.SleepMs(1);
  ch.SetTimeoutMode(0);
  Drain(ch);
  ch.SetTimeoutMode(800);
  ch.SendCmd8(SND_SPEC, kSpecLeaveTunnel);
}

}  // namespace

int RunTestJob(CVRKchan& ch, int test) {
  if (test == kTestEnterTunnel) {
    EnterTunnel(ch);
  } else if (test == kTestLeaveTunnel) {
    LeaveTunnel(ch);
  } else {
    return 0;  // no other test exists; nothing is sent
  }
  // Continue as a head read of the unit now at the end of the link.
  ch.Step.store(0, std::memory_order_relaxed);
  ch.JobCode.store(JOB_RDHEAD, std::memory_order_release);
  return -1;
}

}  // namespace zazedura
