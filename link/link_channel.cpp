/*
 * Runs one worker thread that keeps the link connected and carries out one posted job at a time,
 * while caller threads post requests and wait on the results. A request stores its job code and
 * parameters, then sets Busy and calls Notify. The worker sees Busy, runs JobPass, and JobPass is
 * expected to clear Busy through FinishJob. Busy, Connected, StopRequest and Result are atomics
 * that both sides share, and every wait sleeps on Wake_ under WakeLock_. Start must come before
 * any request, and Stop (which the destructor calls) ends the worker, sends the farewell and
 * restores the port's saved timeouts and line settings.
 */
#include "link/link_channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "link/command_set.h"

namespace zazedura {

namespace {

// Stop waits this long for the worker to end; after that it reports a deadlock and returns 1
// without joining.
constexpr auto kStopLimit = std::chrono::milliseconds(1250);
// Caps each wait in WaitForJob, WaitWhileBusy and WaitUntilIdle, so a passed deadline or a Busy
// change made without Notify is noticed within 20 ms.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);
// A restarting unit never answers the farewell, and its results are ignored anyway.
// Planned a little short of 60 ms: each wait rounds up and the port adds its own delay.
constexpr auto kFarewellBudget = std::chrono::milliseconds(50);
constexpr std::size_t kShortExchangeBytes = 5 + 1;  // a one-byte command and its acknowledge

// Without a job engine every job ends at once as "none yet".
void EndJobUnhandled(CVRKchan& ch) {
  // Result -1 is nonzero, so a WaitForJob caller gets kJobFailed; FinishJob then clears Busy and
  // wakes the waiters.
  ch.Result.store(-1, std::memory_order_relaxed);
  ch.FinishJob();
}

}  // namespace

// By default connecting runs TryConnect and every job ends unhandled.
CVRKchan::CVRKchan()
    : ConnectAttempt([](CVRKchan& ch) { ch.TryConnect(); }), JobPass(EndJobUnhandled) {
  Opener = PlatformPortOpener();
  // The seed is reduced modulo 0x7FFF; RandomSeed is mixed back in when RunJobs reseeds the
  // generator on the worker thread.
  Rng_.seed(static_cast<unsigned>(std::time(nullptr) % 0x7FFF));
  RandomSeed = Random();
  Eeprom.ServiceFlags = 0;
  ResetLinkState();
}

CVRKchan::~CVRKchan() {
  // When Stop gives up after kStopLimit, the thread is still joinable and the block below waits
  // for it with no limit.
  Stop();
  // A worker that outlived Stop still uses this object: wait for it before freeing.
  if (ThreadHandle.joinable()) {
    StopRequest.store(1, std::memory_order_release);
    Notify();
    ThreadHandle.join();
  }
  RestoreOriginalLine();
}

// IdlePolls 0 makes the first search read wait only the adapter margin, and a zero NextProbe makes
// the first probe due at once. Connected 0 sends the worker back to connecting, but no Notify is
// sent here.
void CVRKchan::ResetLinkState() {
  IdlePolls = 0;
  NextProbe = {};
  Connected.store(0, std::memory_order_release);
  Head.HwState = -1;
  Head.InfoState = -1;
  Head.FuseState = -1;
  Head.CommandSetLevel = -1;
}

int CVRKchan::Random() {
  return static_cast<int>(Rng_() & 0x7FFF);
}

void CVRKchan::SleepMs(int ms) const {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The empty lock means a waiter that has checked its predicate under WakeLock_ but not yet blocked
// cannot miss this notify.
void CVRKchan::Notify() {
  { std::lock_guard lock(WakeLock_); }
  Wake_.notify_all();
}

void CVRKchan::FinishJob() {
  Busy.store(0, std::memory_order_release);
  Notify();
}

void CVRKchan::SetConnected(int connected) {
  Connected.store(connected, std::memory_order_release);
  Notify();
}

// ---- lifecycle ----

bool CVRKchan::SetObserver(LinkObserver* observer) {
  // Refused while a worker runs, so the observer never changes in the middle of a session.
  if (WorkerRunning()) return false;
  Observer_.store(observer, std::memory_order_release);
  if (observer == nullptr) {
    StatusText.OnChange(nullptr);
  } else {
    StatusText.OnChange([observer](const char* text) { observer->OnStatus(text); });
  }
  return true;
}

int CVRKchan::Start(SerialPortPtr handle) {
  // Returns 1 with no port at all, 2 while a thread is still joinable (even one Stop gave up on),
  // 16 if the thread cannot start, and 0 on success. A null handle reuses the port from an earlier
  // Start.
  if (!handle && !PortHandle) return 1;
  if (ThreadHandle.joinable()) return 2;
  if (handle) PortHandle = std::move(handle);
  // These saved settings are what Stop writes back to the port.
  SavedTimeouts = PortHandle->GetTimeouts();
  SetTimeoutMode(1);
  SavedLineSettings = PortHandle->GetLine();
  ResetLinkState();
  Busy.store(0, std::memory_order_relaxed);
  Result.store(-1, std::memory_order_relaxed);
  JobCode.store(JOB_NONE, std::memory_order_relaxed);
  JobFileName.clear();
  JobFileText.reset();
  VersionText.reset();
  StopRequest.store(0, std::memory_order_relaxed);
  Head.ViaTunnel = 0;
  WorkerEnded_ = false;
  // std::thread reports a failure to start by throwing std::system_error.
  try {
    ThreadHandle = std::thread(&CVRKchan::Run, this);
  } catch (const std::system_error&) {
    return 16;
  }
  return 0;
}

int CVRKchan::Stop() {
  // Without a worker this does nothing and returns 0, so calling it again, as the destructor does
  // after an earlier Stop, is harmless.
  if (!ThreadHandle.joinable()) return 0;
  DetailText.Clear();
  SummaryText.Clear();
  // A job still running is abandoned: Busy goes to 0 with Result -1, so its waiter returns
  // kJobFailed.
  if (Busy.load(std::memory_order_acquire) != 0) {
    Busy.store(0, std::memory_order_release);
    Result.store(-1, std::memory_order_release);
    DetailText.Set("Running process broken");
  }
  StopRequest.store(1, std::memory_order_release);
  Notify();
  {
    std::unique_lock lock(WakeLock_);
    // Run sets WorkerEnded_ under WakeLock_, so this predicate cannot miss it.
    if (!Wake_.wait_for(lock, kStopLimit, [&] { return WorkerEnded_; })) {
      SummaryText.Set("Deathlock - com thread closing failed");
      return 1;
    }
  }
  ThreadHandle.join();
  // Runs after join, so only this thread touches the port during the farewell.
  Farewell();
  // The next session's answer indices count from 0 again.
  LastIndex = 0;
  if (PortHandle) {
    ApplyTimeouts(SavedTimeouts);
    PortHandle->SetLine(SavedLineSettings);
  }
  // A negative mode tells SilenceFollows and the other readers that save a mode not to restore it.
  TimeoutMode = -1;
  Connected.store(0, std::memory_order_release);
  Busy.store(0, std::memory_order_release);
  Result.store(-1, std::memory_order_release);
  JobCode.store(JOB_NONE, std::memory_order_release);
  JobFileName.clear();
  JobFileText.reset();
  VersionText.reset();
  return 0;
}

// Each exchange waits for its own wire time plus the adapter margin, all of them together
// no longer than the budget; the frame itself always gets its wire time to leave.
void CVRKchan::Farewell() {
  // Example: once 45 ms of the 50 are spent, leftMs gives 5, so the timeout becomes max(wire,
  // min(full, 5)).
  const auto deadline = std::chrono::steady_clock::now() + kFarewellBudget;
  const auto leftMs = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  const auto bounded = [&] {
    const int wire = WireMs(kShortExchangeBytes, PortBaud);
    const int full = ExchangeWaitMs(kShortExchangeBytes, PortBaud);
    SetTimeoutMode(std::max(wire, std::min(full, leftMs())));
  };
  // A tunnelled session sends RESET, closes the tunnel and leaves it; then the final RESET below
  // is sent in every case.
  if (Head.ViaTunnel != 0) {
    bounded();
    SendCmd(RESET);
    bounded();
    SendCmd8(SND_SPEC, kSpecTunnelClose);
    bounded();
    SendCmd8(SND_SPEC, kSpecLeaveTunnel);
  }
  bounded();
  SendCmd(RESET);
  // The old pause before the port is restored, as far as the budget still allows.
  SleepMs(std::min(kRetryPauseMs, leftMs()));
}

// ---- worker ----

void CVRKchan::Run() {
  // WorkerEnded_ is set only after RunJobs returns, under the lock, so Stop and WaitConnected see
  // it together with the wake.
  RunJobs();
  {
    std::lock_guard lock(WakeLock_);
    WorkerEnded_ = true;
  }
  Wake_.notify_all();
}

void CVRKchan::RunJobs() {
  Rng_.seed(static_cast<unsigned>((std::time(nullptr) + RandomSeed) % 0x7FFF));
  for (;;) {
    if (StopRequest.load(std::memory_order_acquire) != 0) return;
    // While disconnected, each pass makes one connection attempt; the Notify afterwards wakes
    // WaitConnected to recheck Connected.
    if (Connected.load(std::memory_order_acquire) == 0) {
      StatusText.Set("Connecting VRK");
      SleepMs(1);
      ConnectAttempt(*this);
      Notify();
      continue;
    }
    // Connected but with no job, the worker sleeps until a stop, a job or a lost connection.
    if (Busy.load(std::memory_order_acquire) == 0) {
      WaitForWork();
      continue;
    }
    // Announced before Busy is looked at again, so that a window abandoning the job
    // either sees the pass running or keeps the pass from starting.
    PassRunning.store(1, std::memory_order_seq_cst);
    if (Busy.load(std::memory_order_seq_cst) == 0) {
      PassRunning.store(0, std::memory_order_release);
      continue;
    }
    JobPass(*this);
    PassRunning.store(0, std::memory_order_release);
    Notify();
  }
}

void CVRKchan::WaitForWork() {
  std::unique_lock lock(WakeLock_);
  // The same three conditions the loop above tests, so any wake that matters ends the wait.
  Wake_.wait(lock, [&] {
    return StopRequest.load(std::memory_order_acquire) != 0 ||
           Busy.load(std::memory_order_acquire) != 0 ||
           Connected.load(std::memory_order_acquire) == 0;
  });
}

// ---- requests ----

int CVRKchan::PrepareRequest(int job) {
  // JobCode is written before Busy, and PostRequest's release store of Busy publishes it to the
  // worker.
  if (!ThreadHandle.joinable()) return kNoWorker;
  if (Busy.load(std::memory_order_acquire) != 0) return kRefusedBusy;
  JobCode.store(job, std::memory_order_relaxed);
  return kPosted;
}

void CVRKchan::PostRequest() {
  // An abandoned job must never be read with the previous job's result.
  Result.store(-1, std::memory_order_relaxed);
  Journal.Clear();
  // This release store publishes JobCode, the file and the parameters written before it to the
  // worker's acquire load of Busy.
  Busy.store(1, std::memory_order_release);
  Notify();
}

int CVRKchan::WaitForJob() {
  std::unique_lock lock(WakeLock_);
  for (;;) {
    if (Busy.load(std::memory_order_acquire) == 0) break;
    // A dropped link ends the wait with kLinkDropped even though the job may still be posted.
    if (Connected.load(std::memory_order_acquire) == 0) return kLinkDropped;
    // The window may clear Busy itself; the slice keeps such a change from being missed.
    Wake_.wait_for(lock, kWaitSlice);
  }
  // Result 0 means success; any other value, including -1 from an abandoned or unhandled job,
  // gives kJobFailed.
  return Result.load(std::memory_order_acquire) != 0 ? kJobFailed : kPosted;
}

namespace {
void ClearProgress(CVRKchan& ch) {
  // TotalWeight -1 makes TotalPermille and GetProgress report 0 until the job sets its weights.
  ch.TotalWeight.store(-1, std::memory_order_relaxed);
  ch.Step.store(0, std::memory_order_relaxed);
  ch.PhaseCount.store(0, std::memory_order_relaxed);
}
}  // namespace

int CVRKchan::RequestReadHead() {
  if (const int r = PrepareRequest(JOB_RDHEAD); r != kPosted) return r;
  ClearProgress(*this);
  PostRequest();
  return kPosted;
}

int CVRKchan::RequestUpload(const std::filesystem::path& file, const char* versionText) {
  if (const int r = PrepareRequest(JOB_UPLOAD); r != kPosted) return r;
  JobFileName = file;
  JobFileText.reset();
  VersionText.reset();
  if (versionText != nullptr) VersionText = versionText;
  ClearProgress(*this);
  PostRequest();
  return kPosted;
}

int CVRKchan::RequestUpload(const std::filesystem::path& file,
                            std::shared_ptr<const std::vector<uint8_t>> text) {
  if (const int r = PrepareRequest(JOB_UPLOAD); r != kPosted) return r;
  JobFileName = file;
  JobFileText = std::move(text);
  VersionText.reset();
  ClearProgress(*this);
  PostRequest();
  return kPosted;
}

int CVRKchan::RequestDownload(const std::filesystem::path& file) {
  if (const int r = PrepareRequest(JOB_DNLOAD); r != kPosted) return r;
  JobFileName = file;
  ClearProgress(*this);
  PostRequest();
  return kPosted;
}

int CVRKchan::PostBlockRequest(int job, int address, int length,
                               const std::filesystem::path& file) {
  if (!ThreadHandle.joinable()) return kNoWorker;
  // These checks come before PrepareRequest, so a refused length never stores a JobCode.
  if (Busy.load(std::memory_order_acquire) != 0) return kRefusedBusy;
  // The transfer moves the block through BlockBuffer; more would overrun it.
  if (length < 0 || length > static_cast<int>(sizeof BlockBuffer)) return kJobFailed;
  if (const int r = PrepareRequest(job); r != kPosted) return r;
  JobFileName = file;
  ClearProgress(*this);
  BlockAddress.store(address, std::memory_order_relaxed);
  BlockLength.store(length, std::memory_order_relaxed);
  PostRequest();
  return kPosted;
}

int CVRKchan::RequestEepromRead(int address, int length, const std::filesystem::path& file) {
  return PostBlockRequest(JOB_EERD, address, length, file);
}

int CVRKchan::RequestEepromWrite(int address, int length, const std::filesystem::path& file) {
  return PostBlockRequest(JOB_EEWR, address, length, file);
}

int CVRKchan::RequestReadByte(int address, uint8_t& value) {
  if (const int r = PrepareRequest(JOB_LD); r != kPosted) return r;
  ClearProgress(*this);
  JobAddress.store(address, std::memory_order_relaxed);
  PostRequest();
  const int r = WaitForJob();
  if (r == kPosted) value = static_cast<uint8_t>(JobValue.load(std::memory_order_acquire) & 0xFF);
  return r;
}

int CVRKchan::RequestWriteByte(int address, uint8_t value) {
  if (const int r = PrepareRequest(JOB_ST); r != kPosted) return r;
  ClearProgress(*this);
  JobAddress.store(address, std::memory_order_relaxed);
  JobValue.store(value, std::memory_order_relaxed);
  PostRequest();
  return WaitForJob();
}

int CVRKchan::RequestDirectWrite(int address, const uint8_t* data, int length) {
  if (const int r = PrepareRequest(JOB_WRDIRECT); r != kPosted) return r;
  ClearProgress(*this);
  // A copy: the caller may give up waiting (link dropped) while the job is still posted.
  const int count = length & 0xFF;
  if (data != nullptr) std::memcpy(DirectBuffer, data, static_cast<std::size_t>(count));
  DirectData = data != nullptr ? DirectBuffer : nullptr;
  BlockAddress.store(address, std::memory_order_relaxed);
  BlockLength.store(count, std::memory_order_relaxed);
  PostRequest();
  return WaitForJob();
}

int CVRKchan::RequestTest(int test, int& result) {
  if (const int r = PrepareRequest(JOB_TEST); r != kPosted) return r;
  ClearProgress(*this);
  JobValue.store(test, std::memory_order_relaxed);
  PostRequest();
  const int r = WaitForJob();
  // Apart from a dropped link, the test's outcome is Result itself, even when it is nonzero.
  if (r == kLinkDropped) return r;
  result = Result.load(std::memory_order_acquire);
  return kPosted;
}

bool CVRKchan::WaitWhileBusy(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(WakeLock_);
  while (Busy.load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Wake_.wait_for(lock, kWaitSlice);
  }
  return true;
}

bool CVRKchan::WaitUntilIdle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(WakeLock_);
  while (!Idle()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Wake_.wait_for(lock, kWaitSlice);
  }
  return true;
}

bool CVRKchan::WaitConnected(std::chrono::milliseconds limit) {
  std::unique_lock lock(WakeLock_);
  // WorkerEnded_ also ends the wait early, because a worker that has stopped will never connect.
  Wake_.wait_for(lock, limit,
                 [&] { return Connected.load(std::memory_order_acquire) != 0 || WorkerEnded_; });
  return Connected.load(std::memory_order_acquire) != 0;
}

int CVRKchan::TotalPermille() const {
  const int totalWeight = TotalWeight.load(std::memory_order_acquire);
  const int phases = PhaseCount.load(std::memory_order_acquire);
  if (totalWeight <= 0 || phases == 0) return 0;
  // Step / 2 picks the phase. Example: Step 5 gives p 2; with PhaseBase[2] 300, done 200 and a
  // total weight of 1000, the result is 500.
  const int p = Step.load(std::memory_order_acquire) / 2;
  const int base = p <= 0 || p > 10 ? 0 : PhaseBase[p].load(std::memory_order_relaxed);
  const int64_t done = PhaseProgress.load(std::memory_order_relaxed);
  return static_cast<int>((base + done) * 1000 / totalWeight);
}

int CVRKchan::GetProgress(int& total, int& phase) const {
  total = 0;
  phase = 0;
  // Returns 1 with no job running and 2 with the link down, both with the outputs zeroed;
  // otherwise it returns 0.
  if (Busy.load(std::memory_order_acquire) == 0) return 1;
  if (Connected.load(std::memory_order_acquire) == 0) return 2;
  const int totalWeight = TotalWeight.load(std::memory_order_acquire);
  const int phases = PhaseCount.load(std::memory_order_acquire);
  if (totalWeight <= 0 || phases == 0) return 0;
  const int p = Step.load(std::memory_order_acquire) / 2;
  const int weight = p < 0 || p > 8 ? 0 : PhaseWeight[p].load(std::memory_order_relaxed);
  const int64_t done = PhaseProgress.load(std::memory_order_relaxed);
  total = TotalPermille();
  // Example: 200 done of a phase weight of 400 gives 500.
  phase = weight == 0 ? 0 : static_cast<int>(done * 1000 / weight);
  return 0;
}

void CVRKchan::SetJobStatus(const char* text) {
  StatusText.Set(text);
  Journal.Status(text, TotalPermille());
}

void CVRKchan::SetPhaseProgress(int done) {
  PhaseProgress.store(done, std::memory_order_relaxed);
  const int total = TotalPermille();
  if (Journal.Crosses(total)) Journal.Total(StatusText.Get(), total);
}

}  // namespace zazedura
