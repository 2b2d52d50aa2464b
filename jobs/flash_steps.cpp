#include "jobs/flash_steps.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "device/device_head.h"
#include "device/family_table.h"
#include "device/head_reader.h"
#include "device/workstation.h"
#include "firmware/naming.h"
#include "firmware/platform.h"
#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"

namespace zazedura {

namespace {

constexpr int kSh2FinishTimeout = 1500;
constexpr int kSh2PageTimeout = 220;
constexpr int kNormalTimeout = 800;

int ErasedFlag(CVRKchan& ch, uint32_t address, int length) {
  const uint8_t erased[2] = {0xFF, 0xFF};
  return ch.WriteBytes(address, erased, length);
}

// SH-2 flash takes a closing command under a long timeout before the write sticks.
int Sh2Finish(CVRKchan& ch) {
  ch.SetTimeoutMode(kSh2FinishTimeout);
  const int code = ch.SendCmd8(SND_SPEC, kSpecSh2Finish);
  ch.SetTimeoutMode(kNormalTimeout);
  return code == kFrameOk ? 0 : 1;
}

}  // namespace

int ClearBootSign(CVRKchan& ch) {
  const DEVICE_HEAD& h = ch.Head;
  const auto info = static_cast<uint32_t>(h.InfoAddress);
  switch (h.Family) {
    case kFamilyAvr:
      return ErasedFlag(ch, info + kInfoBootFlag, 1);
    case kFamilyDspic:
      return ErasedFlag(ch, info + 40, 2);  // word-form slots of bytes 46 and 47
    case kFamilySh2:
      if (h.InfoBlock[kInfoBootFlag] == 0xFF) return 0;
      if (ErasedFlag(ch, 0xFD4 + 41, 1) != 0) return 1;
      return Sh2Finish(ch);
    default:
      ch.SendCmd8(SND_SPEC, kSpecBeginWrite);
      if (h.InfoBlock[kInfoBootFlag] == 0xFF) return 0;
      return ErasedFlag(ch, 0x8000 + kInfoBootFlag, 1);
  }
}

namespace {

struct UploadState {
  int64_t expected = -1;  // where the unit's address stands after the last page write
  int& written;
  int& erased;
};

int UploadOnePage(CVRKchan& ch, uint32_t a, UploadState& s) {
  THexFile& image = ch.Image;
  const int page = ch.Head.PageSize;
  const uint32_t end = image.Size;
  if (a + static_cast<uint32_t>(page) > end) {
    return ch.WriteBytes(a, image.Data + a, static_cast<int>(end - a));
  }
  const uint32_t index = a / static_cast<uint32_t>(page);
  const bool used = image.PageMap != nullptr && index < static_cast<uint32_t>(image.PageCount) &&
                    image.PageMap[index] != 0;
  if (used) {
    if (ch.WritePage(a, s.expected, image.Data + a, page) != 0) return 1;
    s.expected = int64_t{a} + page;
    ++s.written;
    return 0;
  }
  // An empty page is only erased: one frame instead of a page of 0xFF.
  if (ch.SetAddress(a, kErasePage) != 0) return 1;
  s.expected = a;
  ++s.erased;
  return 0;
}

}  // namespace

int UploadImage(CVRKchan& ch) {
  const DEVICE_HEAD& h = ch.Head;
  const THexFile& image = ch.Image;
  if (h.PageSize <= 0 || image.Data == nullptr) return 1;
  if (h.Family != kFamilySamc && ch.SendCmd8(SND_SPEC, kSpecBeginWrite) != kFrameOk) return 1;
  const int ps = image.PageSize;
  CVRKchan::UploadProgress& done = ch.Upload;
  // A retry does not know where the unit's address stands: its first page sets it.
  UploadState s{-1, done.Written, done.Erased};
  const auto first = static_cast<uint32_t>(done.ResumeAt >= 0 ? done.ResumeAt : image.FirstAddress);
  for (uint32_t a = first; a < image.Size; a += static_cast<uint32_t>(h.PageSize)) {
    if (ch.StopRequested()) return 0;
    ch.AnswerBehind = false;
    ch.SetPhaseProgress(WrittenPageWeight(ps) * s.written + kErasedPageWeight * s.erased);
    if (h.Family == kFamilySh2) ch.SetTimeoutMode(kSh2PageTimeout);
    const int r = UploadOnePage(ch, a, s);
    if (h.Family == kFamilySh2) ch.SetTimeoutMode(kNormalTimeout);
    if (r != 0) {
      // The unit answered one index behind: the page before was acknowledged by a damaged
      // NACK, and the unit may have taken this page's data where that one belongs. The
      // retry writes it again (never further back than this try began).
      if (ch.AnswerBehind && a > first) done.ResumeAt = int64_t{a} - h.PageSize;
      return 1;
    }
    done.ResumeAt = int64_t{a} + h.PageSize;
  }
  ch.SetPhaseProgress(WrittenPageWeight(ps) * s.written + kErasedPageWeight * s.erased);
  return 0;
}

namespace {

// Bytes of the unit that belong to the bootloader, not to the image, are not compared.
void MaskForeignBytes(CVRKchan& ch, uint32_t a) {
  const DEVICE_HEAD& h = ch.Head;
  const THexFile& image = ch.Image;
  if (a == 0 && FactsOf(h.Family).VectorInPageZero && image.Size >= 8) {
    std::memcpy(ch.RxData, image.Data, 8);
  }
  if (h.Family == kFamilySh2 && static_cast<int64_t>(a) == 4096 - h.PageSize && h.PageSize >= 44 &&
      a + static_cast<uint32_t>(h.PageSize) <= image.Size) {
    const int from = h.PageSize - 44;
    std::memcpy(ch.RxData + from, image.Data + a + static_cast<uint32_t>(from), 44);
  }
}

// Walks the image page by page, reading each page of the unit; `use` takes m bytes.
template <typename Use>
int ReadEachPage(CVRKchan& ch, Use use) {
  const int page = ch.Head.PageSize;
  const THexFile& image = ch.Image;
  if (page <= 0 || image.Data == nullptr) return 1;
  const int ps = image.PageSize;
  for (uint32_t a = static_cast<uint32_t>(image.FirstAddress); a < image.Size;
       a += static_cast<uint32_t>(page)) {
    if (ch.StopRequested()) return 0;
    ch.SetPhaseProgress(static_cast<int>(a / static_cast<uint32_t>(page)) * ReadPageWeight(ps));
    if (ch.ReadPage(a, page) != 0) return 1;
    const uint32_t m = a + static_cast<uint32_t>(page) >= image.Size ? image.Size - a
                                                                     : static_cast<uint32_t>(page);
    if (ch.RequireReply(static_cast<int>(m)) != 0) return 1;
    const int r = use(a, m);
    if (r != 0) return r;
  }
  ch.SetPhaseProgress(ReadPageWeight(ps) * image.PageCount);
  return 0;
}

}  // namespace

int VerifyImage(CVRKchan& ch) {
  return ReadEachPage(ch, [&ch](uint32_t a, uint32_t m) {
    MaskForeignBytes(ch, a);
    return std::memcmp(ch.Image.Data + a, ch.RxData, m) == 0 ? 0 : -1;
  });
}

int DownloadImage(CVRKchan& ch) {
  return ReadEachPage(ch, [&ch](uint32_t a, uint32_t m) {
    std::memcpy(ch.Image.Data + a, ch.RxData, m);
    return 0;
  });
}

int LockProcessor(CVRKchan& ch) {
  DEVICE_HEAD& h = ch.Head;
  if (h.CommandSetLevel == 0 || !FactsOf(h.Family).LockBits) return 0;
  const uint8_t lock = h.FuseBytes[1];
  const uint8_t wanted = static_cast<uint8_t>((lock | 0xC0) & 0xCF);
  if ((lock & 0x30) == (wanted & 0x30)) return 0;
  const uint8_t payload[2] = {wanted, static_cast<uint8_t>(wanted ^ 0xFF)};
  if (ch.SendCommand(LK_FUSES, 2, payload) != kFrameOk) return 1;
  ch.SleepMs(6);
  if (ch.SendCmd(RD_FUSES) != kFrameOk) return 1;
  if (ch.RequireReply(4) != 0) return 1;  // the fuse verdicts read bytes 0..3
  h.FuseState = 0;
  std::memcpy(h.FuseBytes, ch.RxData, static_cast<std::size_t>(std::min(ch.RxLength, 8)));
  return (h.FuseBytes[1] & 0x30) == (wanted & 0x30) ? 0 : 1;
}

namespace {

bool HasFirstProgrammingStamp(const DEVICE_HEAD& h) {
  if ((h.InfoState & 4) != 0) return false;  // its date was found invalid: stamp again
  return std::any_of(h.InfoBlock + kInfoSerial, h.InfoBlock + kInfoSerial + kInfoSerialBytes,
                     [](uint8_t b) { return b != 0xFF; });
}

}  // namespace

uint8_t SerialRandomByte(int drawn, std::time_t second) {
  static std::mutex lock;
  static std::time_t usedSecond = 0;
  static std::bitset<256> used;
  std::lock_guard guard(lock);
  if (second != usedSecond) {
    used.reset();
    usedSecond = second;
  }
  auto byte = static_cast<uint8_t>(drawn & 0xFF);
  for (std::size_t tries = 0; used.test(byte) && tries < used.size(); ++tries) ++byte;
  used.set(byte);
  return byte;
}

namespace {

void StampFirstProgramming(CVRKchan& ch) {
  uint8_t* b = ch.Head.InfoBlock;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  LocalTime(now, local);
  b[45] = static_cast<uint8_t>((local.tm_year + 1900 + 48) & 0xFF);
  b[44] = static_cast<uint8_t>(local.tm_mon + 1);
  b[43] = static_cast<uint8_t>(local.tm_mday);
  b[42] = static_cast<uint8_t>(local.tm_hour);
  b[41] = static_cast<uint8_t>(local.tm_min);
  b[40] = static_cast<uint8_t>(local.tm_sec);
  b[39] = ReadTestLevel();
  b[38] = SerialRandomByte(ch.Random(), now);
}

void ComposeInfoBlock(CVRKchan& ch) {
  DEVICE_HEAD& h = ch.Head;
  uint8_t* b = h.InfoBlock;
  b[47] = kBootsFirmware;
  if (!HasFirstProgrammingStamp(h)) StampFirstProgramming(ch);
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  for (int i = 0; i < 4; ++i) b[34 + i] = static_cast<uint8_t>(now >> (8 * i));
  const char* version = ch.VersionText ? ch.VersionText->c_str() : nullptr;
  const auto mark = HexVersion(ch.JobFileName, version);
  std::copy(mark.begin(), mark.end(), b + 30);
  if (h.Family == kFamilyAvr) {
    ShortRecord(h, b);
    b[28] = b[4];
  }
}

// Writes k bytes in place and reads them back until they match, three attempts.
// Reads k bytes at address back into RxData: 0 read, 1 communication failure,
// -1 no try got a clean answer.
int ReadBack(CVRKchan& ch, uint32_t address, int k) {
  if (ch.SetAddress(address, 0) != 0 || ch.SetAddress(address, kReadPage) != 0) return 1;
  for (int tries = 0; tries < 3; ++tries) {
    if (ch.SetAddress(address, 0) != 0) return 1;
    const int code = ch.SendCmd8(GET_DATA, static_cast<uint32_t>(k) & 0xFF);
    if (code == kFrameAckIndex) return 1;
    if (code == kFrameOk) return ch.RequireReply(k);
    ch.PauseBeforeRetry();
  }
  return -1;
}

bool Holds(const CVRKchan& ch, const uint8_t* data, int k) {
  return std::memcmp(ch.RxData, data, static_cast<std::size_t>(k)) == 0;
}

// Writes k bytes in place and reads them back until they match, three attempts.
int WriteAndReadBack(CVRKchan& ch, uint32_t address, const uint8_t* data, int k) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) ch.PauseBeforeRetry();
    if (ch.WriteBytes(address, data, k) != 0) return 1;
    const int read = ReadBack(ch, address, k);
    if (read == 1) return 1;
    if (read == 0 && Holds(ch, data, k)) return 0;
  }
  return 1;
}

struct Block {
  uint32_t address;
  const uint8_t* data;
  int length;
};

// The note may share a flash page with the info block (small pages), and writing it
// programs that page whole: the info block must still be there afterwards.
int KeepInfoBlock(CVRKchan& ch, const Block& info) {
  const int read = ReadBack(ch, info.address, info.length);
  if (read == 1) return 1;
  if (read == 0 && Holds(ch, info.data, info.length)) return 0;
  return WriteAndReadBack(ch, info.address, info.data, info.length);
}

}  // namespace

int FinishBoot(CVRKchan& ch) {
  DEVICE_HEAD& h = ch.Head;
  uint8_t note[kNoteSize];
  std::memcpy(note, h.NoteToWrite, kNoteSize);
  ComposeInfoBlock(ch);
  uint8_t word[kWordInfoBlockSize];
  Block info{static_cast<uint32_t>(h.InfoAddress), h.InfoBlock, kInfoBlockSize};
  if (FactsOf(h.Family).WordInfo) {
    uint8_t resetVector[8];
    std::memset(resetVector, 0xFF, sizeof resetVector);
    if (ch.Image.Size >= 8) std::memcpy(resetVector, ch.Image.Data, 8);
    PlainToWordForm(h.InfoBlock, resetVector, word);
    info = {info.address, word, kWordInfoBlockSize};
  }
  if (WriteAndReadBack(ch, info.address, info.data, info.length) != 0) return 1;
  if (FactsOf(h.Family).HasNote) {
    if (WriteAndReadBack(ch, static_cast<uint32_t>(h.NoteAddress), note, kNoteSize) != 0) return 1;
    if (KeepInfoBlock(ch, info) != 0) return 1;
  }
  if (h.Family == kFamilySh2) return Sh2Finish(ch);
  if (h.Family == kFamilySamc) return ch.SendCmd8(SND_SPEC, kSpecSamcFinish) == kFrameOk ? 0 : 1;
  return 0;
}

}  // namespace zazedura
