/*
 * Reads and judges a unit's identification in a fixed order on the channel's worker. ReadHead
 * clears the verdicts and asks for the hardware reply to learn FlashTop and the family.
 * ReadFamilyRecords then fills the record fields and judges them, derives the command-set level
 * and memory map, reads the info block and note, names the processor and sizes the image. Fuses,
 * the bootloader read-back and a speed change follow, depending on family and level. Each step
 * reads fields an earlier one wrote into ch.Head, so the order matters.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/device_head.h"
#include "device/family_table.h"
#include "device/head_reader.h"
#include "device/processor_tables.h"
#include "device/reference_check.h"
#include "firmware/naming.h"
#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"

namespace zazedura {

namespace {

// A read changes nothing on the unit: a try that heard the unit and still failed (a
// damaged answer, or one out of step, whose index has been taken over) is worth the whole
// sequence again. Silence is not; a dead unit must not multiply its timeouts.
template <class Read>
int RepeatWhileHeard(CVRKchan& ch, Read read) {
  // A rise in BytesIn during a try is the only test of whether the unit answered. The loop also
  // ends after kSequenceAttempts tries, once BeginHeard is set, or when a stop is requested.
  for (int attempt = 1;; ++attempt) {
    const unsigned before = ch.BytesIn.load(std::memory_order_relaxed);
    if (read() == 0) return 0;
    const bool heard = ch.BytesIn.load(std::memory_order_relaxed) != before;
    if (!heard || attempt == kSequenceAttempts || ch.BeginHeard || ch.StopRequested()) return 1;
    ch.PauseBeforeRetry();
  }
}

int ReadBlockOnce(CVRKchan& ch, uint32_t address, int n) {
  if (ch.SetAddress(address, 0) != 0) return 1;
  if (ch.SendCmd(kReadPage | NOP) != kFrameOk) return 1;
  if (ch.SetAddress(address, 0) != 0) return 1;
  // The address is set again after the page read so GET_DATA starts at address. The count goes out
  // as one byte, so an n of 256 is sent as 0 while RequireReply still demands all 256 bytes.
  if (ch.SendCmd8(GET_DATA, static_cast<uint32_t>(n) & 0xFF) != kFrameOk) return 1;
  return ch.RequireReply(n);
}

}  // namespace

int ReadBlock(CVRKchan& ch, uint32_t address, int n) {
  return RepeatWhileHeard(ch, [&] { return ReadBlockOnce(ch, address, n); });
}

namespace {

// The worker keeps what later checks need of the lookup; front ends read it from the
// unit snapshot taken at job end.
void StoreHardwareMatch(CVRKchan& ch, const HardwareMatch& match) {
  std::snprintf(ch.Head.ProductName, sizeof ch.Head.ProductName, "%s", match.ProductName.c_str());
  ch.AcceptedStems = match.Stems;
  ch.LookupCustomer = match.Customer;
}

constexpr int kLongFormSize = 14;
constexpr uint8_t kFuseBytesByFamily[4] = {8, 16, 1, 9};
constexpr uint8_t kFuseBytesUsed[4] = {4, 11, 1, 9};  // what the verdicts look at
constexpr uint8_t kSpeed115200 = 1;

// A read that stops part way leaves these fields at their start values instead of the previous
// read's results.
void StartOver(DEVICE_HEAD& h) {
  h.HwState = -1;
  h.InfoState = -1;
  h.FuseState = -1;
  h.CommandSetLevel = -1;
  h.FlashTop = 0;
  h.Locked = 1;
  h.FuseErrors = 0;
  h.BootCopyLength = 0;
}

// Byte 8 holds the processor code, and a reply shorter than 9 bytes counts as AVR; the ranges are
// those of kMakers.
int FamilyOfReply(const uint8_t* d, int length) {
  if (length < 9) return kFamilyAvr;
  const uint8_t code = d[8];
  if (code >= 0x60 && code <= 0x7F) return kFamilyDspic;
  if (code >= 0x80 && code <= 0x9F) return kFamilySh2;
  if (code >= 0xA0 && code <= 0xAF) return kFamilySamc;
  return kFamilyAvr;
}

void TakeLongForm(DEVICE_HEAD& h, const uint8_t* reply, int length) {
  uint8_t d[kLongFormSize];
  std::memset(d, 0xFF, sizeof d);  // fields a short reply lacks read as erased
  std::memcpy(d, reply, static_cast<std::size_t>(std::min(length, kLongFormSize)));
  // With a 9-byte reply, bytes 9..13 stay 0xFF, giving ProcessorVariant 0xFF and DeviceId 0xFFFF.
  h.FlashUnits = static_cast<uint16_t>(d[0] | d[1] << 8);
  h.BootVersion = d[2];
  h.BootLength = d[3];
  h.HwKey = static_cast<uint16_t>(d[4] | d[5] << 8);
  h.CustomerVersion = d[7];
  h.ProcessorCode = d[8];
  h.ProcessorVariant = d[9];
  h.DeviceId = static_cast<uint16_t>(d[10] | d[11] << 8);
}

void TakeShortForm(DEVICE_HEAD& h, const uint8_t* d) {
  h.BootVersion = d[0];
  h.BootLength = d[1];
  h.HwKey = static_cast<uint16_t>(d[2] | d[3] << 8);
  h.CustomerVersion = d[4];
  h.ProcessorCode = d[5];
}

void ProbeTunnel(CVRKchan& ch) {
  // ViaTunnel becomes 1 only if DoubleAckProbe is still nonzero once the command returns; the
  // send's own result is not looked at.
  ch.DoubleAckProbe = 1;
  ch.SendCmd8(SND_SPEC, kSpecDoubleAck);
  ch.Head.ViaTunnel = ch.DoubleAckProbe != 0 ? 1 : 0;
}

int ReadHardwareReply(CVRKchan& ch) {
  DEVICE_HEAD& h = ch.Head;
  if (ch.SendCmd(GET_HW_T) != kFrameOk) return 1;
  const int length = ch.RxLength;
  // The reply is copied before ProbeTunnel sends its own command, so FlashTop and the family come
  // from the GET_HW_T answer.
  uint8_t reply[256];
  std::memcpy(reply, ch.RxData, static_cast<std::size_t>(length));
  // A one-byte reply 0x3F gives 63*512+256 = 32512. A reply starting 0x80, 0x01 gives
  // (128+256)*256 = 98304.
  h.FlashTop = length == 1 ? reply[0] * 512 + 256 : (reply[0] + 256 * reply[1]) * 256;
  ProbeTunnel(ch);
  h.Family = length == 1 ? kFamilyAvr : FamilyOfReply(reply, length);
  if (FactsOf(h.Family).LongHwRecord) TakeLongForm(h, reply, length);
  return 0;
}

int JudgeHardwareRecord(CVRKchan& ch) {
  DEVICE_HEAD& h = ch.Head;
  h.HwState = CheckHwRecord(h);
  // 255 and every other nonzero verdict both stop the read, with different texts in LastError.
  if (h.HwState == 255) {
    std::snprintf(ch.LastError, sizeof ch.LastError, "HW table is empty");
    return 1;
  }
  if (h.HwState != 0) {
    std::snprintf(ch.LastError, sizeof ch.LastError, "HW table is corrupted");
    return 1;
  }
  return 0;
}

int ReadInfoAndNote(CVRKchan& ch) {
  DEVICE_HEAD& h = ch.Head;
  const bool wordForm = FactsOf(h.Family).WordInfo;
  const int size = wordForm ? kWordInfoBlockSize : kInfoBlockSize;
  if (ReadBlock(ch, static_cast<uint32_t>(h.InfoAddress), size) != 0) return 1;
  if (wordForm) {
    WordFormToPlain(ch.RxData, h.InfoBlock);
  } else {
    std::memcpy(h.InfoBlock, ch.RxData, kInfoBlockSize);
  }
  // Families without a note get a zeroed one, so no earlier unit's note survives.
  if (!FactsOf(h.Family).HasNote) {
    std::memset(h.Note, 0x00, kNoteSize);
    return 0;
  }
  if (ReadBlock(ch, static_cast<uint32_t>(h.NoteAddress), kNoteSize) != 0) return 1;
  std::memcpy(h.Note, ch.RxData, kNoteSize);
  return 0;
}

void ResetImage(CVRKchan& ch) {
  const DEVICE_HEAD& h = ch.Head;
  // A negative ImageSize gives an empty image. PageHex takes PageSize, so this must run after any
  // page-size probe.
  ch.Image.SetSize(h.ImageSize > 0 ? static_cast<uint32_t>(h.ImageSize) : 0u);
  ch.Image.FirstAddress = static_cast<int32_t>(FactsOf(h.Family).AppStart);
  ch.Image.PageHex(h.PageSize);
}

int ReadFuses(CVRKchan& ch) {
  DEVICE_HEAD& h = ch.Head;
  const auto read = [&] {
    if (ch.SendCmd(RD_FUSES) != kFrameOk) return 1;
    // Family & 3 indexes both fuse tables. The reply must hold the bytes the verdicts use, and up
    // to kFuseBytesByFamily of it are kept: for index 1, at least 11 bytes are required and at
    // most 16 are copied.
    return ch.RequireReply(kFuseBytesUsed[h.Family & 3]);
  };
  if (RepeatWhileHeard(ch, read) != 0) return 1;
  h.FuseState = 0;
  const int count = std::min<int>(ch.RxLength, kFuseBytesByFamily[h.Family & 3]);
  std::memcpy(h.FuseBytes, ch.RxData, static_cast<std::size_t>(count));
  AssessFuses(h);
  return 0;
}

// 0 done (or stopped), 1 communication failure.
int ReadBackBootloader(CVRKchan& ch) {
  DEVICE_HEAD& h = ch.Head;
  // One page per loop across BootLength units of 256 bytes: BootLength 4 with PageSize 256 reads
  // four pages.
  const int end = h.BootStart + 256 * h.BootLength;
  for (int a = h.BootStart; a < end; a += h.PageSize) {
    if (ch.StopRequested()) return 0;
    const int offset = a - h.BootStart;
    // n is what still fits in BootCopy, from 0 to PageSize. Once BootCopy is full, one more page
    // is read with n at 0, and then the loop ends.
    const int n = std::clamp(static_cast<int>(sizeof h.BootCopy) - offset, 0, h.PageSize);
    const auto read = [&] {
      if (ch.ReadPage(static_cast<uint32_t>(a), h.PageSize) != 0) return 1;
      return ch.RequireReply(n);
    };
    if (RepeatWhileHeard(ch, read) != 0) return 1;
    if (n == 0) break;
    std::memcpy(h.BootCopy + offset, ch.RxData, static_cast<std::size_t>(n));
    h.BootCopyLength += n;
  }
  return 0;
}

int CheckBootloader(CVRKchan& ch) {
  DEVICE_HEAD& h = ch.Head;
  if (ReadBackBootloader(ch) != 0) return 1;
  // InfoState was set by ReadFamilyRecords before this runs. A stop during the read-back counts as
  // done, with a partial copy.
  if (ch.StopRequested()) return 0;
  // Units first programmed before 2018 carry bootloaders no reference covers.
  if (h.InfoState == 0 && h.InfoBlock[45] < 18) h.BootCopyLength = 0;
  // Result 3 comes only when ReferenceCheck saw nothing but mismatches; a BootCopyLength of 0
  // skips the comparison.
  if (h.BootCopyLength != 0 && ReferenceCheck(ch, h.HwKey) == 0) return 3;
  return 0;
}

int ReadFamilyRecords(CVRKchan& ch) {
  DEVICE_HEAD& h = ch.Head;
  if (h.Family == kFamilyAvr) {
    // The six-byte short record sits 250 bytes above FlashTop: FlashTop 32512 reads from 32762.
    if (ReadBlock(ch, static_cast<uint32_t>(h.FlashTop + 250), kShortRecordSize) != 0) return 1;
    TakeShortForm(h, ch.RxData);
  }
  if (JudgeHardwareRecord(ch) != 0) return 1;
  // Depends on BootVersion, which TakeLongForm or TakeShortForm must already have filled.
  h.CommandSetLevel = CommandSetLevelOf(h.Family, h.BootVersion);
  ComputeMemoryMap(h);
  if (!MemoryMapUsable(h)) {
    // Verdict 8 marks a map that MemoryMapUsable rejected, reported with the same text as a
    // corrupted record.
    h.HwState = 8;
    std::snprintf(ch.LastError, sizeof ch.LastError, "HW table is corrupted");
    return 1;
  }
  if (ReadInfoAndNote(ch) != 0) return 1;
  ProcessorLookup(h, h.ProcessorCode);
  StoreHardwareMatch(ch, LookupHardware(h.HwKey, h.CustomerVersion));
  // A PageSize of -1 means ProcessorLookup gave no size, so the unit is probed, before ResetImage
  // uses PageSize.
  if (h.PageSize < 0 && ProbePageSize(ch) != 0) return 1;
  h.InfoState = CheckInfoBlock(h.InfoBlock);
  ResetImage(ch);
  return 0;
}

}  // namespace

int ReadHead(CVRKchan& ch) {
  DEVICE_HEAD& h = ch.Head;
  StartOver(h);
  if (ReadHardwareReply(ch) != 0) return 1;
  if (ReadFamilyRecords(ch) != 0) return 1;
  // Units at command-set level 0 are not asked for fuses.
  if (h.CommandSetLevel != 0 && ReadFuses(ch) != 0) return 1;
  // dsPIC units end here, with no bootloader check and no speed change.
  if (h.Family == kFamilyDspic) return 0;
  // The answer to GET_DEBUG is not checked.
  if (h.Family == kFamilySh2) ch.SendCmd(GET_DEBUG);
  if (h.Family == kFamilyAvr) {
    const int checked = CheckBootloader(ch);
    // Result 3, a failure or a stop all end the read before the speed change.
    if (checked != 0 || ch.StopRequested()) return checked;
  }
  // A port that could not be reopened at the new speed leaves nothing to talk to.
  if ((h.CommandSetLevel & 4) != 0 && ch.SetSpeed(kSpeed115200) != 0) return 1;
  return 0;
}

}  // namespace zazedura
