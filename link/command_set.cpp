/*
 * Retrying command sequences the flash steps are built on. SetAddress, ReadPage, WritePage and
 * WriteBytes send a frame and repeat it up to kSequenceAttempts times, reporting each repeat to
 * any observer and then pausing and purging the port. An index-behind acknowledgement or a heard
 * begin byte ends a sequence at once with 1. SetAddress chooses the address width that every other
 * sequence uses.
 */
#include "link/command_set.h"

#include "link/frame_layer.h"
#include "link/link_channel.h"

namespace zazedura {

// The rest of a damaged answer may still be arriving; dropping it keeps it from being
// read as the answer to the next attempt.
void CVRKchan::PauseAndPurge() {
  SleepMs(kRetryPauseMs);
  // A channel with no port handle only pauses.
  if (PortHandle) PortHandle->Purge();
}

void CVRKchan::PauseBeforeRetry() {
  if (LinkObserver* observer = Observed()) {
    LinkRetry retry;
    // Code -1 marks a job-level retry, which has no single frame's result to report, unlike
    // RetrySequence.
    retry.Command = LinkRetry::kJobStep;
    retry.Code = -1;
    retry.Reason = LastError;
    observer->OnRetry(retry);
  }
  PauseAndPurge();
}

void CVRKchan::RetrySequence(uint8_t command, int attempt, int code) {
  if (LinkObserver* observer = Observed()) {
    LinkRetry retry;
    retry.Command = command;
    retry.Attempt = attempt;
    retry.Attempts = kSequenceAttempts;
    retry.Code = code;
    retry.Reason = LastError;
    observer->OnRetry(retry);
  }
  PauseAndPurge();
}

int CVRKchan::SetAddress(uint32_t address, uint8_t flags) {
  const uint8_t command = flags | SET_ADR;
  for (int attempt = 1;; ++attempt) {
    int code;
    // Example: FlashTop 0x1FFFF takes a 24-bit address frame, and FlashTop 0xFFFF takes a 16-bit
    // one.
    if (Head.Family == kFamilySh2) {
      code = SendCmd32(command, address);
    } else if (Head.FlashTop >= 0x10000) {
      code = SendCmd24(command, address);
    } else {
      code = SendCmd16(command, address);
    }
    if (code == kFrameOk) return 0;
    // A repeat cannot fix an index-behind answer or a restarted unit, so these return at once and
    // leave them to the caller.
    if (code == kFrameAckIndex || BeginHeard || attempt == kSequenceAttempts) return 1;
    RetrySequence(command, attempt, code);
  }
}

int CVRKchan::ReadPage(uint32_t address, int count) {
  if (SetAddress(address, 0) != 0) return 1;
  for (int attempt = 1;; ++attempt) {
    // The count travels in one byte, so 300 goes out as 44. A repeat resends only this frame and
    // keeps the address already set.
    const int code = SendCmd8(kReadPage | GET_DATA, static_cast<uint32_t>(count) & 0xFF);
    if (code == kFrameOk) return 0;
    if (code == kFrameAckIndex || BeginHeard || attempt == kSequenceAttempts) return 1;
    RetrySequence(kReadPage | GET_DATA, attempt, code);
  }
}

namespace {

// Page 0 of a dsPIC starts with the unit's own reset vector, which must survive:
// load the page into the unit's buffer, overlay all but the first 8 bytes, program.
int WriteDspicPageZero(CVRKchan& ch, const uint8_t* data, int length) {
  if (length < 8) return 1;
  if (ch.SetAddress(0, 0) != 0) return 1;
  if (ch.SendCmd(kReadPage | NOP) != kFrameOk) return 1;
  if (ch.SetAddress(8, 0) != 0) return 1;
  if (ch.SendCommand(SND_DATA, length - 8, data + 8) != kFrameOk) return 1;
  if (ch.SetAddress(0, 0) != 0) return 1;
  if (ch.SendCommand(kErasePage | kWritePage | NOP, length, data) != kFrameOk) return 1;
  return 0;
}

}  // namespace

int CVRKchan::WritePage(uint32_t address, int64_t expected, const uint8_t* data, int length) {
  if (Head.Family == kFamilyDspic && address == 0) return WriteDspicPageZero(*this, data, length);
  // After a page write, expected holds the address the unit has moved on to, so an unbroken run of
  // pages skips this frame. An expected of -1 never matches.
  if (static_cast<int64_t>(address) != expected && SetAddress(address, 0) != 0) return 1;
  constexpr uint8_t kPageWrite = kErasePage | kWritePage | SND_DATA;
  for (int attempt = 1;; ++attempt) {
    const int code = SendCommand(kPageWrite, length, data);
    if (code == kFrameOk) return 0;
    if (code == kFrameAckIndex || BeginHeard || attempt == kSequenceAttempts) return 1;
    RetrySequence(kPageWrite, attempt, code);
    // A failed page frame may have moved the unit's address, so the address is set again before
    // each repeat.
    if (SetAddress(address, 0) != 0) return 1;
  }
}

int CVRKchan::WriteBytes(uint32_t address, const uint8_t* data, int length) {
  if (SetAddress(address, 0) != 0) return 1;
  constexpr uint8_t kPageLoad = kReadPage | NOP;
  constexpr uint8_t kPageWrite = kErasePage | kWritePage | SND_DATA;
  for (int attempt = 1; attempt <= kSequenceAttempts; ++attempt) {
    // Records which of the two frames failed, so the retry report names it.
    uint8_t failed = kPageLoad;
    int code = SendCmd(kPageLoad);
    if (code == kFrameAckIndex || BeginHeard) return 1;
    if (code == kFrameOk) {
      if (SetAddress(address, 0) != 0) return 1;
      failed = kPageWrite;
      code = SendCommand(kPageWrite, length, data);
      if (code == kFrameOk) return 0;
      if (code == kFrameAckIndex || BeginHeard) return 1;
    }
    // No pause follows the last attempt, because the sequence is already given up.
    if (attempt < kSequenceAttempts) RetrySequence(failed, attempt, code);
  }
  return 1;
}

}  // namespace zazedura
