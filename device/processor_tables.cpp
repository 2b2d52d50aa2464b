/*
 * Turns a hardware record's processor code into a display name and a flash page size, and measures
 * the page size on the unit when no table gives one. ProcessorLookup first writes "unknown
 * processor" and PageSize -1. Codes below 0x60 then go to the kAtmel list, and codes inside a
 * kMakers range refine the name step by step. A PageSize still at -1 afterwards is what makes the
 * head read call ProbePageSize. The lock-mode helpers map the low two bits of a lock byte through
 * fixed four-entry tables.
 */
#include "device/processor_tables.h"

#include <cstdio>
#include <cstring>

#include "device/device_head.h"
#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"

namespace zazedura {

namespace {

struct AtmelProcessor {
  uint8_t code;
  const char* name;
  int pageSize;
};

// Looked up by code, not by position; a code below 0x60 that is absent here keeps "unknown Atmel"
// and PageSize -1.
constexpr AtmelProcessor kAtmel[] = {
    {2, "(Atmel) ATtiny828", 64},    {3, "(Atmel) ATMega8", 64},
    {4, "(Atmel) ATMega16", 128},    {5, "(Atmel) ATMega32", 128},
    {6, "(Atmel) ATMega64", 256},    {7, "(Atmel) ATMega128", 256},
    {14, "(Atmel) ATMega64", 256},   {15, "(Atmel) ATMega128", 256},
    {21, "(Atmel) ATMega328", 128},  {22, "(Atmel) AT90CAN64", 256},
    {23, "(Atmel) AT90CAN128", 256}, {25, "(Atmel) ATMega328PB", 128},
    {30, "(Atmel) AT90CAN64", 256},  {31, "(Atmel) AT90CAN128", 256},
    {39, "(Atmel) ATMega1284", 256}, {47, "(Atmel) ATMega1284", 256},
};

struct Variant {
  uint8_t variant;
  const char* name;  // may hold one %04x for the device id
};

// A maker's range of type codes, with the one processor of that range we program.
struct MakerRange {
  uint8_t first;
  uint8_t last;
  const char* unknownMaker;
  uint8_t code;
  const char* unknownProcessor;
  int family;
  int pageSize;
  // Slots left as {} are value-initialised, so their name is nullptr and LookupMaker skips them.
  Variant variants[3];
};

constexpr MakerRange kMakers[] = {
    {0x60,
     0x7F,
     "unknown Microchip",
     0x72,
     "unknown Microchip dsPIC",
     kFamilyDspic,
     128,
     {{2, "(Microchip) dsPIC30F2010 (iddev:0x%04x)"},
      {20, "(Microchip) dsPIC30F3011 (iddev:0x%04x)"},
      {36, "(Microchip) dsPIC30F4011 (iddev:0x%04x)"}}},
    {0x80,
     0x9F,
     "unknown Renesas",
     0x82,
     "unknown Rebesas SH-2",
     kFamilySh2,
     128,
     {{0x47, "(Renesas SH-2) sh7047"}, {}, {}}},
    {0xA0,
     0xAF,
     "unknown SAMC",
     0xA0,
     "unknown SAMC21",
     kFamilySamc,
     256,
     {{0x17, "(ARM Cortex M0+) ATSAMC21G18"}, {}, {}}},
};

void SetName(DEVICE_HEAD& head, const char* name) {
  std::snprintf(head.ProcessorName, sizeof head.ProcessorName, "%s", name);
}

void LookupAtmel(DEVICE_HEAD& head, uint8_t code) {
  SetName(head, "unknown Atmel");
  for (const auto& p : kAtmel) {
    if (p.code == code) {
      SetName(head, p.name);
      head.PageSize = p.pageSize;
    }
  }
}

// Each test that passes overwrites the name with a more exact one. Code 0x72 with Family
// kFamilyDspic, ProcessorVariant 20 and DeviceId 0x0123 ends as "(Microchip) dsPIC30F3011
// (iddev:0x0123)". A wrong family stops at the "unknown" processor text and leaves PageSize at -1.
void LookupMaker(DEVICE_HEAD& head, const MakerRange& maker, uint8_t code) {
  SetName(head, maker.unknownMaker);
  if (code != maker.code) return;
  SetName(head, maker.unknownProcessor);
  if (head.Family != maker.family) return;
  head.PageSize = maker.pageSize;
  for (const auto& v : maker.variants) {
    if (v.name != nullptr && v.variant == head.ProcessorVariant) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // Names without %04x ignore the extra argument, so the same call serves every variant.
      std::snprintf(head.ProcessorName, sizeof head.ProcessorName, v.name, head.DeviceId);
#pragma GCC diagnostic pop
    }
  }
}

}  // namespace

void ProcessorLookup(DEVICE_HEAD& head, uint8_t code) {
  SetName(head, "unknown processor");
  head.PageSize = -1;
  if (code < 0x60) {
    LookupAtmel(head, code);
    return;
  }
  for (const auto& maker : kMakers) {
    // The ranges cover 0x60..0xAF; codes from 0xB0 up match none and keep "unknown processor".
    if (code >= maker.first && code <= maker.last) LookupMaker(head, maker, code);
  }
}

int LockBitMode(uint8_t bits) {
  // The index is the pair's value: bits 0b01 give mode 0, and 0b00 gives mode 3.
  constexpr int kModes[4] = {3, 0, 2, 1};
  return kModes[bits & 3];
}

int BootLockBitMode(uint8_t bits) {
  // Differs from LockBitMode only for a pair of 0b01, which gives 4.
  constexpr int kModes[4] = {3, 4, 2, 1};
  return kModes[bits & 3];
}

namespace {

constexpr int kProbeLength = 256;

// Loads flash page 0 into the unit's page buffer and reads 256 bytes of that buffer.
int ReadPageBuffer(CVRKchan& ch) {
  if (ch.SetAddress(0, 0) != 0) return 1;
  if (ch.SendCmd(kReadPage | NOP) != kFrameOk) return 1;
  if (ch.SendCmd8(GET_DATA, 0) != kFrameOk) return 1;
  return 0;
}

int FillBufferWithComplements(CVRKchan& ch, const uint8_t* saved) {
  uint8_t complement[kProbeLength];
  for (int i = 0; i < kProbeLength; ++i) complement[i] = static_cast<uint8_t>(~saved[i]);
  if (ch.SetAddress(0, 0) != 0) return 1;
  return ch.SendCommand(SND_DATA, kProbeLength, complement) == kFrameOk ? 0 : 1;
}

}  // namespace

// The page buffer is read and saved, overwritten with the complement of those 256 bytes, and then
// refilled from page 0, which restores only as many bytes as one page holds. With a 128-byte page,
// bytes 0..127 read back equal to the saved copy and bytes 128..255 still hold complements, so the
// first difference at 128 is the page size. No difference at all gives 256.
int ProbePageSize(CVRKchan& ch) {
  if (ReadPageBuffer(ch) != 0) return 1;
  // A buffer shorter than the probe answers with fewer bytes, and that count is taken directly as
  // the page size.
  if (ch.RxLength < kProbeLength) {
    ch.Head.PageSize = ch.RxLength;
    return 0;
  }
  uint8_t saved[kProbeLength];
  std::memcpy(saved, ch.RxData, kProbeLength);
  if (FillBufferWithComplements(ch, saved) != 0) return 1;
  if (ReadPageBuffer(ch) != 0) return 1;
  // A short second read would leave stale bytes in RxData to compare against.
  if (ch.RxLength < kProbeLength) return 1;
  int firstDiff = kProbeLength;
  for (int i = 0; i < kProbeLength; ++i) {
    if (ch.RxData[i] != saved[i]) {
      firstDiff = i;
      break;
    }
  }
  // Past the first difference every byte must still hold its complement; a restored byte there
  // means the buffer did not behave as one page, and the probe returns 1.
  for (int i = firstDiff + 1; i < kProbeLength; ++i) {
    if (ch.RxData[i] == saved[i]) return 1;
  }
  // Nothing restored at all: no page size a page-wise operation could use.
  if (firstDiff == 0) return 1;
  ch.Head.PageSize = firstDiff;
  return 0;
}

}  // namespace zazedura
