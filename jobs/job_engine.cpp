#include "jobs/job_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/eeprom.h"
#include "device/head_reader.h"
#include "device/tunnel.h"
#include "firmware/hex_file.h"
#include "firmware/platform.h"
#include "jobs/flash_steps.h"
#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"

namespace zazedura {

namespace {

enum class Flow { Next, EndPass };

constexpr int kMaxRetries = 3;
// However far its attempts get, a head read is given up after this many.
constexpr int kMostHeadReadAttempts = 16;

int StepOf(const CVRKchan& ch) {
  return ch.Step.load(std::memory_order_relaxed);
}
void GoTo(CVRKchan& ch, int step) {
  ch.Step.store(step, std::memory_order_release);
}

void EndJob(CVRKchan& ch, int result, const std::string& detail, const char* summary) {
  ch.Result.store(result, std::memory_order_relaxed);
  ch.DetailText.Set(detail.c_str());
  ch.SummaryText.Set(summary);
  ch.FinishJob();
}

// The unit's begin byte came where an answer was due: it restarted, and no retry can
// reach the job it lost. Searching again finds it in its bootloader.
constexpr const char* kUnitRestarted =
    "the unit restarted (its begin byte came in the middle of the job)";

bool EndedByRestart(CVRKchan& ch, const char* summary) {
  if (!ch.BeginHeard) return false;
  ch.BeginHeard = false;
  ch.ResetLinkState();
  // It waits at its start speed, where the search then looks first.
  if (ch.PortBaud != kBootloaderBaud) ch.SetSpeed(kPcOnly57600);
  EndJob(ch, 2, kUnitRestarted, summary);
  return true;
}

void Succeed(CVRKchan& ch) {
  ch.Result.store(0, std::memory_order_relaxed);
  ch.FinishJob();
}

void EnterPhase(CVRKchan& ch) {
  ch.RetryCount = 0;
  ch.SetPhaseProgress(0);
  GoTo(ch, StepOf(ch) + 1);
}

// A work step's outcome: 0 next step, a communication failure is retried up to three
// times, `fatal` ends the job at once.
Flow Judge(CVRKchan& ch, int r, int next, const char* summary, bool fatal = false) {
  if (r == 0) {
    GoTo(ch, next);
    return Flow::Next;
  }
  if (EndedByRestart(ch, summary)) return Flow::EndPass;
  // Every non-zero result counts: an uncounted repeat would never end on a dead unit.
  ++ch.RetryCount;
  if (fatal || ch.RetryCount > kMaxRetries) {
    EndJob(ch, 2, ch.LastError, summary);
  } else {
    ch.PauseBeforeRetry();
  }
  return Flow::EndPass;
}

void SetWeights(CVRKchan& ch, std::initializer_list<int> weights, int counted) {
  int p = 0;
  int base = 0;
  for (int w : weights) {
    ch.PhaseWeight[p].store(w, std::memory_order_relaxed);
    if (p >= 1 && p <= counted) ch.PhaseBase[p].store(base, std::memory_order_relaxed);
    if (p < counted) base += w;
    ++p;
  }
  ch.PhaseBase[counted].store(base, std::memory_order_relaxed);
  ch.PhaseCount.store(counted, std::memory_order_relaxed);
  ch.TotalWeight.store(base, std::memory_order_release);
}

// ---- head read, common to all step machines ----

// Returns true when the job may go on to its own steps in this pass.
bool ReadHeadPhase(CVRKchan& ch) {
  if (StepOf(ch) == 0) {
    ch.RetryCount = 0;
    ch.HeadRead = {};
    ch.BeginHeard = false;
    GoTo(ch, 1);
  }
  if (StepOf(ch) != 1) return true;
  ch.SetJobStatus("Read Head");
  const unsigned bytesBefore = ch.BytesIn.load(std::memory_order_relaxed);
  const int r = ReadHead(ch);
  if (r == 0) {
    GoTo(ch, 2);
    return true;
  }
  if (r == 3) {
    EndJob(ch, 1, "BOOTLOADER verify FAIL", "BOOTLOADER verify FAIL");
    return false;
  }
  if (EndedByRestart(ch, "Read Head - comunication failed...")) return false;
  // A noisy line fails long head reads now and then: an attempt that heard more of the
  // unit than any before earns the attempts afresh; a dead unit ends after its four.
  const unsigned heard = ch.BytesIn.load(std::memory_order_relaxed) - bytesBefore;
  if (heard > ch.HeadRead.MostHeard) {
    ch.HeadRead.MostHeard = heard;
    ch.RetryCount = 0;
  }
  ++ch.RetryCount;
  ++ch.HeadRead.Attempts;
  if (ch.RetryCount > kMaxRetries || ch.HeadRead.Attempts >= kMostHeadReadAttempts || r == 2) {
    EndJob(ch, 1, ch.LastError, "Read Head - comunication failed...");
  } else {
    ch.PauseBeforeRetry();
  }
  return false;
}

// ---- JOB_UPLOAD ----

void SetUploadWeights(CVRKchan& ch) {
  const THexFile& image = ch.Image;
  const int ps = image.PageSize, n = image.PageCount, u = image.UsedPages;
  const bool advanced = ch.Head.CommandSetLevel != 0;
  SetWeights(ch,
             {20, 10, 10, WrittenPageWeight(ps) * u + kErasedPageWeight * (n - u),
              advanced ? 3 * n + ps / 4 : ReadPageWeight(ps) * n, advanced ? 10 : 1, 10},
             6);
}

// The SH-2's info block lies inside its application area. A file's own bytes there
// would be programmed with the pages and could mark a half-written unit as bootable;
// the block is written by the finish step alone.
void ClearSh2InfoArea(THexFile& image) {
  constexpr uint32_t kInfo = 0xFD4;
  if (image.Size >= 4096) std::memset(image.Data + kInfo, 0xFF, 4096 - kInfo);
}

Flow LoadHexStep(CVRKchan& ch) {
  ch.SetJobStatus("Load HEX");
  const int failed = ch.JobFileText ? ch.Image.LoadHex(*ch.JobFileText)
                                    : ch.Image.LoadHex(ch.JobFileName.string());
  if (failed != 0) {
    EndJob(ch, 3, ch.Image.ErrorText, "HEX lodaing - failed...");
    return Flow::EndPass;
  }
  if (ch.Head.Family == kFamilySh2) ClearSh2InfoArea(ch.Image);
  ch.Image.PageHex(ch.Head.PageSize);
  SetUploadWeights(ch);
  GoTo(ch, 4);
  return Flow::Next;
}

Flow VerifyStep(CVRKchan& ch) {
  ch.SetJobStatus("Veryfying firmware");
  int r = 0;
  if (ch.Head.CommandSetLevel == 0 || ch.ReadBackPages) {
    r = VerifyImage(ch);
    if (ch.StopRequested()) return Flow::EndPass;
  }
  if (r != -1) return Judge(ch, r, 10, "Verifying - comunication failed, UNFINISHED...");
  ++ch.MismatchCount;
  if (ch.MismatchCount > 1) {
    EndJob(ch, 2, "", "Verifying - doesn't match (repeatly), UNFINISHED...");
  }
  GoTo(ch, 6);  // the whole upload once more
  return Flow::EndPass;
}

Flow UploadStep(CVRKchan& ch) {
  switch (StepOf(ch)) {
    case 3:
      return LoadHexStep(ch);
    case kUploadStepClearsBootSign: {
      ch.SetJobStatus("Lock sign of BOOT");
      const int r = ClearBootSign(ch);
      ch.MismatchCount = 0;
      return Judge(ch, r, 6, "Boot Lock - comunication failed, UNFINISHED...");
    }
    case 7: {
      ch.SetJobStatus("Uploading firmware");
      // A phase entered afresh (not a retry) writes the whole image.
      if (ch.RetryCount == 0) ch.Upload = {};
      const int64_t from = ch.Upload.ResumeAt;
      const int r = UploadImage(ch);
      if (ch.StopRequested()) return Flow::EndPass;
      // Only tries that move no page further count: a noisy line that still makes
      // progress is not given up on.
      if (r != 0 && ch.Upload.ResumeAt > from) ch.RetryCount = 0;
      return Judge(ch, r, NonVerify.load() != 0 && !ch.ReadBackPages ? 10 : 8,
                   "Uploading - comunication failed, UNFINISHED...");
    }
    case 9:
      return VerifyStep(ch);
    case 11:
      ch.SetJobStatus("LOCK processor");
      if (ch.Head.Family == kFamilyDspic || ch.Head.Family == kFamilySh2) {
        GoTo(ch, 12);
        return Flow::EndPass;
      }
      return Judge(ch, LockProcessor(ch), 12, "Locking fuses - comunication failed, UNFINISHED...");
    case 13: {
      ch.SetJobStatus("Finish BOOT");
      const int r = FinishBoot(ch);
      if (ch.StopRequested()) return Flow::EndPass;
      if (r == 0) {
        Succeed(ch);
        return Flow::EndPass;
      }
      return Judge(ch, r, 13, "Finish - comunication failed, PROPABLY UNFINISHED...");
    }
    default:
      return Flow::EndPass;
  }
}

// ---- JOB_DNLOAD ----

void RestoreSh2Vector(THexFile& image) {
  if (image.Size < 4096) return;
  // The application's own first 8 bytes are kept in its info block.
  std::memcpy(image.Data, image.Data + 4052, 8);
  std::memset(image.Data + 4028, 0xFF, 4096 - 4028);
}

Flow DownloadStep(CVRKchan& ch) {
  switch (StepOf(ch)) {
    case 3: {
      const THexFile& image = ch.Image;
      SetWeights(ch, {20, 0, ReadPageWeight(image.PageSize) * image.PageCount, 10}, 4);
      GoTo(ch, 4);
      return Flow::Next;
    }
    case 5: {
      ch.SetJobStatus("Downloading data");
      const int r = DownloadImage(ch);
      if (ch.StopRequested()) return Flow::EndPass;
      return Judge(ch, r, 6, "Downloading - comunication failed...");
    }
    case 7:
      ch.SetJobStatus("Store HEX");
      if (ch.Head.Family == kFamilySh2) RestoreSh2Vector(ch.Image);
      if (ch.Image.StoreHex(ch.JobFileName.string()) != 0) {
        EndJob(ch, 2, ch.Image.ErrorText, "Storing HEX file - storing failed...");
      } else {
        Succeed(ch);
      }
      return Flow::EndPass;
    default:
      return Flow::EndPass;
  }
}

// ---- EEPROM jobs ----

void ShowEepromRange(CVRKchan& ch, const char* what) {
  const int from = ch.BlockAddress.load();
  char text[64];
  std::snprintf(text, sizeof text, "%s EE <0x%04x-0x%04x>", what, from,
                from + ch.BlockLength.load() - 1);
  ch.SetJobStatus(text);
}

Flow EepromReadStep(CVRKchan& ch) {
  switch (StepOf(ch)) {
    case 3:
      SetWeights(ch, {20, 0, ch.BlockLength.load(), 10}, 4);
      GoTo(ch, 4);
      return Flow::Next;
    case 5: {
      ShowEepromRange(ch, "Downloading");
      const int r = EepromRead(ch);
      if (ch.StopRequested()) return Flow::EndPass;
      return Judge(ch, r, 6, "Downloading EE - comunication failed...", r == 2 || r == 4);
    }
    case 7: {
      ch.SetJobStatus("Store BIN");
      std::FILE* file = OpenPathFile(ch.JobFileName, "wb");
      if (file == nullptr) {
        EndJob(ch, 2, "can't open file", "Storing BIN file - storing failed...");
        return Flow::EndPass;
      }
      const auto length = static_cast<std::size_t>(
          std::clamp<int>(ch.BlockLength.load(), 0, sizeof ch.BlockBuffer));
      const bool written = std::fwrite(ch.BlockBuffer, 1, length, file) == length;
      if (std::fclose(file) != 0 || !written) {
        EndJob(ch, 2, "can't write file", "Storing BIN file - storing failed...");
      } else {
        Succeed(ch);
      }
      return Flow::EndPass;
    }
    default:
      return Flow::EndPass;
  }
}

Flow LoadBinStep(CVRKchan& ch) {
  std::FILE* file = OpenPathFile(ch.JobFileName, "rb");
  if (file == nullptr) {
    EndJob(ch, 2, "can't open file", "Loading BIN file - failed...");
    return Flow::EndPass;
  }
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    EndJob(ch, 2, "can't read file", "Loading BIN file - failed...");
    return Flow::EndPass;
  }
  EepromCapability(ch);
  const long limit = std::min<long>(ch.Eeprom.EepromSize, sizeof ch.BlockBuffer);
  size = std::min(size, limit);
  const int length = std::clamp<int>(ch.BlockLength.load(), 0, static_cast<int>(size));
  ch.BlockLength.store(length);
  const std::size_t got = std::fread(ch.BlockBuffer, 1, static_cast<std::size_t>(length), file);
  std::fclose(file);
  if (got != static_cast<std::size_t>(length)) {
    EndJob(ch, 2, "can't read file", "Loading BIN file - failed...");
    return Flow::EndPass;
  }
  SetWeights(ch, {20, 20, length}, 3);
  GoTo(ch, 4);
  return Flow::Next;
}

Flow EepromWriteStep(CVRKchan& ch) {
  switch (StepOf(ch)) {
    case 3:
      return LoadBinStep(ch);
    case 5: {
      ShowEepromRange(ch, "Uploading");
      const int r = EepromWrite(ch);
      if (ch.StopRequested()) return Flow::EndPass;
      if (r == 0) {
        Succeed(ch);
        return Flow::EndPass;
      }
      return Judge(ch, r, 5, "Uploading EE - comunication failed...", r == 2);
    }
    default:
      return Flow::EndPass;
  }
}

Flow JobStep(CVRKchan& ch) {
  if (StepOf(ch) % 2 == 0) {
    EnterPhase(ch);
    return Flow::Next;
  }
  switch (ch.JobCode.load(std::memory_order_acquire)) {
    case JOB_UPLOAD:
      return UploadStep(ch);
    case JOB_DNLOAD:
      return DownloadStep(ch);
    case JOB_EERD:
      return EepromReadStep(ch);
    case JOB_EEWR:
      return EepromWriteStep(ch);
    default:
      return Flow::EndPass;
  }
}

// ---- short jobs ----

bool RangeOutsideBootloader(const CVRKchan& ch) {
  const auto start = static_cast<uint32_t>(ch.BlockAddress.load());
  const auto end = start + static_cast<uint32_t>(ch.BlockLength.load());
  return end <= static_cast<uint32_t>(ch.Head.ProtectLow) ||
         start > static_cast<uint32_t>(ch.Head.ProtectHigh);
}

void RunDirectWrite(CVRKchan& ch) {
  const int code = ch.SendCmd8(SND_SPEC, kSpecBeginWrite);
  if (code != kFrameOk) {
    ch.Result.store(code);
    ch.FinishJob();
    return;
  }
  int result = 0;
  if (RangeOutsideBootloader(ch) && ch.DirectData != nullptr) {
    const bool sh2 = ch.Head.Family == kFamilySh2;
    if (sh2) ch.SetTimeoutMode(220);
    if (ch.WriteBytes(static_cast<uint32_t>(ch.BlockAddress.load()), ch.DirectData,
                      ch.BlockLength.load()) != 0) {
      result = 1;
    }
    if (sh2) ch.SetTimeoutMode(800);
  }
  ch.Result.store(result);
  ch.FinishJob();
}

// Returns true when the pass was a short job.
bool RunShortJob(CVRKchan& ch) {
  switch (ch.JobCode.load(std::memory_order_acquire)) {
    case JOB_LD:
      ch.Result.store(RunLoadByteJob(ch));
      ch.FinishJob();
      return true;
    case JOB_ST:
      ch.Result.store(RunStoreByteJob(ch));
      ch.FinishJob();
      return true;
    case JOB_TEST:
      ch.Result.store(RunTestJob(ch, ch.JobValue.load()));
      if (ch.JobCode.load() == JOB_TEST) ch.FinishJob();
      return true;
    case JOB_WRDIRECT:
      RunDirectWrite(ch);
      return true;
    default:
      return false;
  }
}

}  // namespace

void RunJobPass(CVRKchan& ch) {
  if (ch.Connected.load(std::memory_order_acquire) == 0) return;
  if (RunShortJob(ch)) return;
  if (!ReadHeadPhase(ch) || ch.StopRequested()) return;
  if (ch.JobCode.load(std::memory_order_acquire) == JOB_RDHEAD) {
    Succeed(ch);
    return;
  }
  // Each step runs only while the job is still wanted: a Stop or an abandoning window
  // must never let an upload go on to clear the booting flag.
  while (!ch.StopRequested() && ch.Busy.load(std::memory_order_acquire) != 0 &&
         JobStep(ch) == Flow::Next) {
  }
}

void AttachJobEngine(CVRKchan& ch) {
  ch.ConnectAttempt = [](CVRKchan& c) { c.TryConnect(); };
  ch.JobPass = RunJobPass;
}

}  // namespace zazedura
