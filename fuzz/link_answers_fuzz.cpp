// Whatever the unit sends, decoding stays inside the frame buffers and ends.
#include <cstddef>
#include <cstdint>

#include "link/command_set.h"
#include "link/link_channel.h"
#include "link/memory_port.h"

using namespace zazedura;

namespace {

struct Rig {
  Rig() : line(MemoryLine::Create()) {
    line->SetInstantTimeouts(true);
    // Nobody reads the unit's side: without a hook every frame the channel sends would
    // pile up in its inbox for the whole run.
    line->SetWriteHook(0, [](const uint8_t*, std::size_t) {});
    chan.Opener = line->Opener(0);
    chan.Open("fuzz", 57600);
    chan.SetTimeoutMode(800);
  }
  std::shared_ptr<MemoryLine> line;
  CVRKchan chan;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Rig rig;
  if (size < 2) return 0;
  CVRKchan& chan = rig.chan;
  chan.LastIndex = data[0] & 0x0F;
  chan.DoubleAckProbe = (data[0] >> 4) & 1;
  const uint8_t mode = data[1];
  rig.line->Feed(0, data + 2, size - 2);
  while (rig.line->Pending(0) != 0) {
    switch (mode % 4) {
      case 0:
        chan.ReadReply();
        break;
      case 1:
        chan.ReadAck();
        break;
      case 2:
        chan.SendCmd8(GET_DATA, 0x30);
        break;
      default: {
        uint8_t b = 0;
        if (chan.ReadByte(b) != 0) chan.DecodeAck(b);
      }
    }
  }
  rig.line->TakeWritten(0);
  return 0;
}
