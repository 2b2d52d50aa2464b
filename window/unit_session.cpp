/*
 * Wraps one link channel and its worker for a front end. Open starts the worker with the job
 * engine attached. The Post methods hand a job over and return at once, while ReadByte, WriteByte,
 * DirectWrite and Tunnel wait for the channel to settle. Tick and View poll the channel once per
 * timer tick. The copy in unit_ is renewed only while the channel is idle, by View after a posted
 * job or by Waited after a waiting one. Tick counts and the last byte count seen measure silence,
 * which GiveUpSilentHeadRead uses to abandon a job.
 */
#include "window/unit_session.h"

#include <algorithm>
#include <cstring>

#include "device/eeprom.h"
#include "jobs/job_engine.h"

namespace zazedura {

UnitSession::UnitSession() = default;

// Destruction goes through Close, whose result has nowhere to go here.
UnitSession::~UnitSession() {
  Close();
}

int UnitSession::Open(const std::string& port) {
  // A port that does not open gives 1; otherwise Started decides between 0 and 2.
  if (ch_.Open(port, kSearchBaud) != 0) return 1;
  return Started();
}

int UnitSession::Started() {
  // The job engine is attached before Start. A failed start closes the port again, so the next
  // Open begins from a closed channel.
  AttachJobEngine(ch_);
  if (ch_.Start() != 0) {
    ch_.Close();
    return 2;
  }
  // A fresh worker has no job in flight, and the snapshot holds whatever the channel already has
  // before any head read.
  jobPending_ = false;
  TakeSnapshot();
  return 0;
}

int UnitSession::Close() {
  // A worker that refuses to stop leaves the port open and the record untouched, so Close can be
  // tried again. Without a running worker the port is closed anyway.
  if (ch_.WorkerRunning() && ch_.Stop() != 0) return 1;
  ch_.Close();
  ForgetUnit();
  return 0;
}

void UnitSession::ForgetUnit() {
  jobPending_ = false;
  abandoned_ = false;
  unit_.Connected = false;
  // -1 marks each state as unread, so HeadRead and Identified on the snapshot answer false until a
  // new head is copied in.
  unit_.Head.HwState = -1;
  unit_.Head.InfoState = -1;
  unit_.Head.FuseState = -1;
  unit_.Head.CommandSetLevel = -1;
  unit_.Head.ViaTunnel = 0;
  unit_.Eeprom = EEPROM_DESC{};
}

bool UnitSession::WaitConnected(std::chrono::milliseconds limit) {
  return IsOpen() && ch_.WaitConnected(limit);
}

void UnitSession::TakeSnapshot() {
  const DEVICE_HEAD& h = ch_.Head;
  unit_.Head = h;
  unit_.Eeprom = EvaluateEeprom(h, Connected(), ch_.Eeprom);
  unit_.AcceptedStems = ch_.AcceptedStems;
  unit_.LookupCustomer = ch_.LookupCustomer;
  unit_.ImageSize = ch_.Image.Size;
  unit_.ImageFirstAddress = ch_.Image.FirstAddress;
  // A negative block length is clamped before the unsigned cast: -1 becomes 0, not 4294967295.
  unit_.BlockLength = static_cast<uint32_t>(std::max(ch_.BlockLength.load(), 0));
}

TickView UnitSession::Tick() {
  // Only Tick advances ticks_, so View alone never moves the silence clock.
  ++ticks_;
  return View();
}

TickView UnitSession::View() {
  TickView v;
  if (!IsOpen()) return v;
  v.Connection = Connected() ? TickView::kConnected : TickView::kWaiting;
  unit_.Connected = v.Connection == TickView::kConnected;
  const bool idle = ch_.Idle();
  // jobPending_ makes the snapshot renew once per posted job, and only when the worker is idle.
  if (idle && jobPending_) {
    TakeSnapshot();
    jobPending_ = false;
  }
  // An abandoned job's late end is consumed here without being shown. Until it comes, the view
  // carries only the connection state.
  if (idle && abandoned_) {
    ch_.ConsumeJob();
    abandoned_ = false;
  }
  if (abandoned_) return v;
  v.Busy = !idle;
  v.JobCode = ch_.JobCode.load(std::memory_order_acquire);
  v.Step = ch_.Step.load(std::memory_order_acquire);
  v.Result = ch_.Result.load(std::memory_order_acquire);
  v.StatusText = ch_.StatusText.Get();
  v.SummaryText = ch_.SummaryText.Get();
  v.DetailText = ch_.DetailText.Get();
  if (v.Busy) {
    ch_.GetProgress(v.TotalPermille, v.PhasePermille);
    const unsigned bytes = ch_.BytesIn.load(std::memory_order_relaxed);
    // Any change in the received byte count moves progressTick_, restarting the silence measured
    // by GiveUpSilentHeadRead.
    if (bytes != bytesSeen_) {
      bytesSeen_ = bytes;
      progressTick_ = ticks_;
    }
  }
  return v;
}

int UnitSession::Posted(int result) {
  // Only a posted request starts the silence clock at this tick and takes the byte count as its
  // baseline. Refusals pass through unchanged.
  if (result == kPosted) {
    jobPending_ = true;
    requestTick_ = progressTick_ = ticks_;
    bytesSeen_ = ch_.BytesIn.load(std::memory_order_relaxed);
  }
  return result;
}

int UnitSession::PostReadHead() {
  // A channel that is not idle is either busy (the session is open) or has no worker at all.
  if (!ch_.Idle()) return IsOpen() ? kRefusedBusy : kNoWorker;
  return Posted(ch_.RequestReadHead());
}

int UnitSession::PostUpload(const std::filesystem::path& file, const uint8_t* note) {
  if (!ch_.Idle()) return IsOpen() ? kRefusedBusy : kNoWorker;
  // The worker is idle: the note can be handed over before the request is posted.
  DEVICE_HEAD& h = ch_.Head;
  // A null note copies the unit's own Note, so the upload writes back what the unit already
  // carried.
  std::memcpy(h.NoteToWrite, note != nullptr ? note : h.Note, sizeof h.NoteToWrite);
  ch_.ReadBackPages = readBack_;
  return Posted(ch_.RequestUpload(file));
}

int UnitSession::PostUpload(const std::filesystem::path& file,
                            std::shared_ptr<const std::vector<uint8_t>> text, const uint8_t* note) {
  if (!ch_.Idle()) return IsOpen() ? kRefusedBusy : kNoWorker;
  DEVICE_HEAD& h = ch_.Head;
  std::memcpy(h.NoteToWrite, note != nullptr ? note : h.Note, sizeof h.NoteToWrite);
  ch_.ReadBackPages = readBack_;
  return Posted(ch_.RequestUpload(file, std::move(text)));
}

int UnitSession::PostDownload(const std::filesystem::path& file) {
  if (!ch_.Idle()) return IsOpen() ? kRefusedBusy : kNoWorker;
  return Posted(ch_.RequestDownload(file));
}

int UnitSession::PostEepromRead(int address, int length, const std::filesystem::path& file) {
  if (!ch_.Idle()) return IsOpen() ? kRefusedBusy : kNoWorker;
  return Posted(ch_.RequestEepromRead(address, length, file));
}

int UnitSession::PostEepromWrite(int address, int length, const std::filesystem::path& file) {
  if (!ch_.Idle()) return IsOpen() ? kRefusedBusy : kNoWorker;
  return Posted(ch_.RequestEepromWrite(address, length, file));
}

int UnitSession::ReadByte(int address, uint8_t& value) {
  if (!ch_.Idle()) return IsOpen() ? kRefusedBusy : kNoWorker;
  return Waited(ch_.RequestReadByte(address, value));
}

int UnitSession::WriteByte(int address, uint8_t value) {
  if (!ch_.Idle()) return IsOpen() ? kRefusedBusy : kNoWorker;
  return Waited(ch_.RequestWriteByte(address, value));
}

int UnitSession::DirectWrite(int address, const uint8_t* data, int length) {
  if (!ch_.Idle()) return IsOpen() ? kRefusedBusy : kNoWorker;
  return Waited(ch_.RequestDirectWrite(address, data, length));
}

int UnitSession::Tunnel(int test, int& result) {
  if (!ch_.Idle()) return IsOpen() ? kRefusedBusy : kNoWorker;
  return Waited(ch_.RequestTest(test, result));
}

int UnitSession::Waited(int result) {
  // The request returns at Busy = 0; the pass ends a moment later.
  if (ch_.WaitUntilIdle(kSettle)) {
    TakeSnapshot();
  } else {
    // The pass did not end within kSettle, so the next idle View renews the snapshot instead.
    jobPending_ = true;
  }
  return result;
}

bool UnitSession::GiveUpSilentHeadRead(int limitTicks) {
  if (abandoned_ || ch_.Busy.load(std::memory_order_acquire) == 0) return false;
  // Step 2 or beyond is outside this rule, and the job is left to run.
  if (ch_.Step.load(std::memory_order_acquire) >= 2) return false;
  // Silence counts from the later of the post and the last byte. With requestTick_ 10,
  // progressTick_ 14 and a limit of 20, the first tick that gives up is 35.
  if (ticks_ <= std::max(requestTick_, progressTick_) + limitTicks) return false;
  ch_.AbandonJob();
  abandoned_ = true;
  return true;
}

int UnitSession::Follow(int giveUpTicks, const std::function<bool(const TickView&)>& onTick) {
  for (;;) {
    // Each round ticks and returns 0 once the job is no longer busy. onTick can stop it with 2,
    // and a silent head read is given up with 1. Otherwise the loop sleeps up to kTick while the
    // channel stays busy.
    const TickView v = Tick();
    if (!v.Busy) return 0;
    if (!onTick(v)) return 2;
    if (GiveUpSilentHeadRead(giveUpTicks)) return 1;
    ch_.WaitWhileBusy(kTick);
  }
}

}  // namespace zazedura
