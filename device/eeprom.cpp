/*
 * Reads and writes single data-space bytes and whole EEPROM blocks of a connected unit through the
 * link channel. StoreByte and LoadByte each send a SetAddress and then ST or LD; the job forms
 * take their address and value from the channel's atomic job fields instead. EepromRead and
 * EepromWrite first rebuild ch.Eeprom from the head through EepromCapability. They then move
 * BlockLength bytes between BlockAddress and BlockBuffer, either in bootloader LD/ST frames that
 * carry address and count, or one byte at a time through the processor's two-wire registers using
 * StoreByte and LoadByte. BlockLength is clamped to the size of BlockBuffer.
 */
#include "device/eeprom.h"

#include <algorithm>
#include <initializer_list>

#include "device/device_head.h"
#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"

namespace zazedura {

// ---- single bytes ----

int StoreByte(CVRKchan& ch, uint32_t address, uint8_t value) {
  if (ch.SetAddress(address, 0) != 0) return 3;
  return ch.SendCmd8(ST, value) == kFrameOk ? 0 : 4;
}

// On failure `value` is left as the caller set it, so a default chosen by the caller survives a
// failed read.
int LoadByte(CVRKchan& ch, uint32_t address, uint8_t& value) {
  if (ch.SetAddress(address, 0) != 0) return 3;
  if (ch.SendCmd(LD) != kFrameOk) return 4;
  value = ch.RxData[0];
  return 0;
}

int RunLoadByteJob(CVRKchan& ch) {
  // Sends GET_ADR between the address and the LD. A failure of either frame gives 4, just as in
  // LoadByte.
  if (ch.SetAddress(static_cast<uint32_t>(ch.JobAddress.load()), 0) != 0) return 3;
  if (ch.SendCmd(GET_ADR) != kFrameOk) return 4;
  if (ch.SendCmd(LD) != kFrameOk) return 4;
  ch.JobValue.store(ch.RxData[0], std::memory_order_release);
  return 0;
}

int RunStoreByteJob(CVRKchan& ch) {
  if (ch.SetAddress(static_cast<uint32_t>(ch.JobAddress.load()), 0) != 0) return 3;
  return ch.SendCmd8(ST, static_cast<uint32_t>(ch.JobValue.load()) & 0xFF) == kFrameOk ? 0 : 4;
}

// ---- capability ----

namespace {

// Processor keys that share one set of two-wire register addresses.
struct TwiSet {
  std::initializer_list<int> keys;
  TWI_REGISTERS registers;
};

const TwiSet kTwiSets[] = {
    {{4, 5}, {true, 0x35, 0x20, 0x21, 0x23, 0x56, 0x22}},
    {{6, 7, 134, 135}, {true, 0x35, 0x70, 0x71, 0x73, 0x74, 0x72}},
    {{21, 39}, {true, 0x28, 0xB8, 0xB9, 0xBB, 0xBC, 0xBD}},
    {{22, 23}, {true, 0x2B, 0xB8, 0xB9, 0xBB, 0xBC, 0xBD}},
};

constexpr int kEepromTypeDirect = 255;
constexpr int kEepromTypeSpi = 3;

struct EepromKind {
  std::initializer_list<int> keys;
  int type;
  int size;
  int flags;
};

// The first kind whose list holds the hardware key decides type, size and flags. ClassifyByKey
// checks these before its revised-level special cases.
const EepromKind kEepromKinds[] = {
    {{72, 133, 134, 153, 261, 4215, 4224, 4232, 4243, 4356, 16451, 16522, 16771, 17027, 17283,
      17539, 17795},
     1,
     16384,
     3},
    {{265, 272, 273, 4244, 4245}, 2, 16384, 3},
    {{16489, 16515, 16516, 16521, 21256}, 4, 16384, 3},
    {{24578}, 0, 0, 1},
};

bool Listed(std::initializer_list<int> keys, int key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A key that matches nothing here leaves type, size and flags at the zeros of a fresh EEPROM_DESC,
// so transfers are refused. Only the revised bit (level & 2) changes the outcome. For example, key
// 28672 gets the direct type, 32768 bytes and flags 3 when that bit is set, and all zeros when it
// is not.
void ClassifyByKey(EEPROM_DESC& e, int hwKey, int level) {
  const bool revised = (level & 2) != 0;
  for (const auto& kind : kEepromKinds) {
    if (Listed(kind.keys, hwKey)) {
      e.EepromType = kind.type;
      e.EepromSize = kind.size;
      e.ServiceFlags = kind.flags;
      return;
    }
  }
  if (Listed({21254, 21255, 21257, 21264}, hwKey)) {
    e.EepromType = revised ? kEepromTypeDirect : kEepromTypeSpi;
    e.EepromSize = 32768;
    e.ServiceFlags = revised ? 3 : 1;
  } else if (hwKey == 28672) {
    e.EepromType = revised ? kEepromTypeDirect : 0;
    e.EepromSize = revised ? 32768 : 0;
    e.ServiceFlags = revised ? 3 : 0;
  }
}

}  // namespace

// Every early return still carries the previous register set but has TwiForThisUnit false and
// ServiceFlags 0. Those returns happen when the unit is not connected, the head is not valid, or
// the info block is neither valid nor empty.
EEPROM_DESC EvaluateEeprom(const DEVICE_HEAD& h, bool connected, const EEPROM_DESC& previous) {
  EEPROM_DESC e;
  e.Twi = previous.Twi;
  if (!connected || h.HwState != 0) return e;
  if (h.InfoState != 0 && h.InfoState != 255) return e;
  // On non-AVR families the variant is folded in: code 32 with variant 3 gives 256*32+3 = 8195.
  e.ProcessorKey =
      h.Family == kFamilyAvr ? h.ProcessorCode : 256 * h.ProcessorCode + h.ProcessorVariant;
  // The key lists of the sets do not overlap, so at most one set matches.
  for (const auto& set : kTwiSets) {
    if (Listed(set.keys, e.ProcessorKey)) {
      e.Twi = set.registers;
      e.TwiForThisUnit = true;
    }
  }
  ClassifyByKey(e, h.HwKey, h.CommandSetLevel);
  return e;
}

int EepromCapability(CVRKchan& ch) {
  // Writes the result back into ch.Eeprom, so every transfer re-derives the register set and kind
  // from the current head.
  ch.Eeprom = EvaluateEeprom(ch.Head, ch.Connected.load(std::memory_order_acquire) != 0, ch.Eeprom);
  return ch.Eeprom.ServiceFlags;
}

// ---- two-wire transfers ----

namespace {

constexpr uint8_t kTwiStart = 0xE4;
constexpr uint8_t kTwiNoAck = 0x84;
constexpr uint8_t kTwiAck = 0xC4;
constexpr uint8_t kTwiStopRead = 0xD4;
constexpr uint8_t kTwiStopWrite = 0x94;
constexpr uint8_t kEepromWrite = 0xA0;
constexpr uint8_t kEepromRead = 0xA1;
constexpr int kEepromPage = 64;
constexpr int kDirectReadChunk = 32;

// Register accesses of one transfer; the codes of all accesses are ORed.
class TwiBus {
 public:
  // Copies the register set once, so the whole transfer uses the same addresses.
  explicit TwiBus(CVRKchan& ch) : ch_(ch), regs_(ch.Eeprom.Twi) {}
  // Failure codes 3 and 4 are ORed, so Result() can be 3, 4 or 7 once accesses have failed.
  void Store(uint8_t reg, uint8_t value) { result_ |= StoreByte(ch_, reg, value); }
  uint8_t Load(uint8_t reg) {
    // 0xFF is what a failed load returns, because LoadByte leaves the value untouched.
    uint8_t value = 0xFF;
    result_ |= LoadByte(ch_, reg, value);
    return value;
  }
  void Control(uint8_t value) { Store(regs_.Twcr, value); }
  void Send(uint8_t value) {
    Store(regs_.Twdr, value);
    Control(kTwiNoAck);
  }
  void Setup() {
    const int type = ch_.Eeprom.EepromType;
    Store(regs_.Port, type == 2 ? 0x30 : 0x03);
    Store(regs_.Twbr, 12);
  }
  // Start condition, the write control byte, then the high and then the low byte of the EEPROM
  // address.
  void Address(uint32_t address) {
    Control(kTwiStart);
    Send(kEepromWrite);
    Send(static_cast<uint8_t>(address >> 8));
    Send(static_cast<uint8_t>(address));
  }
  int Result() const { return result_; }
  const TWI_REGISTERS& Registers() const { return regs_; }

 private:
  CVRKchan& ch_;
  TWI_REGISTERS regs_;
  int result_ = 0;
};

bool TransfersPossible(CVRKchan& ch) {
  return (EepromCapability(ch) & 2) != 0;
}

// Another processor's registers must never be written; an empty block has nothing to move.
bool TwiUsable(const CVRKchan& ch) {
  return ch.Eeprom.TwiForThisUnit && ch.BlockLength.load() > 0;
}

// Writes the address first, then a repeated start and the read control byte. Every byte but the
// last is fetched with kTwiAck; the last is fetched with kTwiNoAck. A stop request still sends the
// stop condition and returns 0, which callers count as success.
int TwiRead(CVRKchan& ch) {
  TwiBus bus(ch);
  bus.Setup();
  if (bus.Result() != 0) return bus.Result();
  bus.Address(static_cast<uint32_t>(ch.BlockAddress.load()));
  bus.Control(kTwiStart);
  ch.SleepMs(10);
  bus.Send(kEepromRead);
  const int length = std::min<int>(ch.BlockLength.load(), sizeof ch.BlockBuffer);
  for (int i = 0; i < length; ++i) {
    if (ch.StopRequested()) {
      bus.Control(kTwiStopRead);
      return 0;
    }
    ch.SetPhaseProgress(i);
    bus.Control(i + 1 < length ? kTwiAck : kTwiNoAck);
    ch.BlockBuffer[i] = bus.Load(bus.Registers().Twdr);
    // An access whose attempts all failed fails the transfer; a unit that stopped
    // answering must not cost three timeouts for every address left.
    if (bus.Result() != 0) break;
  }
  // Reached both at the end and after a failed access, so the bus always gets its stop condition.
  ch.SleepMs(10);
  bus.Control(kTwiStopRead);
  return bus.Result();
}

int TwiWrite(CVRKchan& ch) {
  TwiBus bus(ch);
  bus.Setup();
  if (bus.Result() != 0) return bus.Result();
  const int start = ch.BlockAddress.load();
  const int length = std::min<int>(ch.BlockLength.load(), sizeof ch.BlockBuffer);
  int i = 0;
  // Splits the block at 64-byte page boundaries. With start 100 and length 50, the first page p=64
  // writes addresses 100..127 (28 bytes). After the stop and a 20 ms wait, page p=128 writes the
  // remaining 22 bytes.
  for (int p = start / kEepromPage * kEepromPage; p < start + length && i < length;
       p += kEepromPage) {
    int j = std::max(p, start);
    bus.Address(static_cast<uint32_t>(j));
    do {
      if (ch.StopRequested()) {
        bus.Control(kTwiStopRead);
        return 0;
      }
      ch.SetPhaseProgress(i);
      bus.Send(ch.BlockBuffer[i]);
      ++i;
      ++j;
    } while (i < length && j < p + kEepromPage && bus.Result() == 0);
    bus.Control(kTwiStopWrite);
    if (bus.Result() != 0) break;  // as for reading: no timeouts for the pages left
    ch.SleepMs(20);
  }
  return bus.Result();
}

// ---- direct transfers ----

int DirectRead(CVRKchan& ch) {
  // Runs two link checks before the first LD frame.
  ch.CheckLink(1);
  ch.CheckLink(1);
  const int start = ch.BlockAddress.load();
  const int length = std::min<int>(ch.BlockLength.load(), sizeof ch.BlockBuffer);
  // Reads in chunks of at most 32 bytes: a length of 70 gives 32, 32 and 6. Each reply must be
  // exactly n+3 bytes, and the first three bytes are skipped.
  for (int o = 0; o < length; o += kDirectReadChunk) {
    const int n = std::min(kDirectReadChunk, length - o);
    ch.SetPhaseProgress(o);
    const uint32_t a = static_cast<uint32_t>(start + o);
    const uint8_t request[3] = {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                                static_cast<uint8_t>(n)};
    if (ch.SendCommand(LD, 3, request) != kFrameOk) return 4;
    if (ch.RxLength != n + 3) return 4;
    std::copy(ch.RxData + 3, ch.RxData + 3 + n, ch.BlockBuffer + o);
  }
  return 0;
}

int DirectWrite(CVRKchan& ch) {
  const int start = ch.BlockAddress.load();
  const int length = std::min<int>(ch.BlockLength.load(), sizeof ch.BlockBuffer);
  if (length <= 0) return 1;
  int i = 0;
  // Uses the same page split as TwiWrite. With start 100 and length 50, n = min(128-100, 150-100)
  // = 28 for the first frame and min(64, 22) = 22 for the second. The stop request is checked once
  // per page, before that page's frame.
  for (int p = start / kEepromPage * kEepromPage; p < start + length; p += kEepromPage) {
    if (ch.StopRequested()) return 0;
    const int j = std::max(p, start);
    const int n = std::min(p + kEepromPage - j, start + length - j);
    uint8_t payload[3 + kEepromPage];
    payload[0] = static_cast<uint8_t>(j);
    payload[1] = static_cast<uint8_t>(j >> 8);
    payload[2] = static_cast<uint8_t>(n);
    for (int k = 0; k < n; ++k) {
      ch.SetPhaseProgress(i);
      payload[3 + k] = ch.BlockBuffer[i++];
    }
    const int code = ch.SendCommand(ST, n + 3, payload);
    if (code != kFrameOk) return code;
  }
  return 0;
}

}  // namespace

// A unit without the transfer flag gives 1. So does a two-wire unit whose processor is not in the
// register table, and an empty block.
int EepromRead(CVRKchan& ch) {
  if (!TransfersPossible(ch)) return 1;
  if (ch.Eeprom.EepromType == kEepromTypeDirect) return DirectRead(ch);
  if (!TwiUsable(ch)) return 1;
  return TwiRead(ch);
}

int EepromWrite(CVRKchan& ch) {
  if (!TransfersPossible(ch)) return 1;
  if (ch.Eeprom.EepromType == kEepromTypeDirect) return DirectWrite(ch);
  if (!TwiUsable(ch)) return 1;
  return TwiWrite(ch);
}

}  // namespace zazedura
