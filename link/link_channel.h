// The link channel: the one connection between the uploader and a unit's bootloader.
//
// Threads. The window thread owns the lifecycle (Open, Start, Stop, Close) and posts
// requests; the worker thread alone talks to the unit while it runs. Shared fields
// are atomics and the protocol rests on write order:
//  - a requester writes the job arguments first and Busy = 1 last (release); the
//    worker reads the arguments after seeing Busy = 1 (acquire);
//  - the worker writes Result, DetailText and SummaryText first and Busy = 0 last;
//  - StopRequest, Connected, Step, PhaseProgress and the weights are written by one
//    side and polled by the other.
// The idle connected worker and waiting requests sleep on `Wake` instead of spinning.
//
// The unit's record (Head, Eeprom, AcceptedStems, LookupCustomer) and Image are the
// worker's while a job pass runs; it writes them nowhere else once Start has returned.
// A front end reads them only when Busy = 0 and PassRunning = 0 (both acquire): a
// window that abandoned a job (Busy = 0 written by itself) must wait for the pass to
// end. Front ends go through the unit session's snapshot rather than reading here.
//
// An optional observer (link_observer.h) sees the traffic: it is set while no worker
// runs, is called on the worker thread (and for the farewell on Stop's thread after the
// worker has ended), and must outlive the worker. Without one nothing is reported and
// nothing is kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/device_head.h"
#include "firmware/hex_file.h"
#include "link/link_observer.h"
#include "link/progress_journal.h"
#include "link/serial_port.h"
#include "link/shared_text.h"

namespace zazedura {

enum JobCode : int {
  JOB_NONE = 0,
  JOB_RDHEAD = 1,
  JOB_UPLOAD = 2,
  JOB_DNLOAD = 3,
  JOB_LD = 4,
  JOB_ST = 5,
  JOB_EERD = 7,
  JOB_EEWR = 8,
  JOB_WRDIRECT = 9,
  JOB_TEST = 10,
};

// Request results.
enum RequestResult : int {
  kPosted = 0,
  kRefusedBusy = 1,
  kNoWorker = 2,
  kJobFailed = 3,
  kLinkDropped = 4,
};

class CVRKchan {
 public:
  CVRKchan();
  ~CVRKchan();
  CVRKchan(const CVRKchan&) = delete;
  CVRKchan& operator=(const CVRKchan&) = delete;

  // --- lifecycle (window thread) ---
  void ResetLinkState();
  int Start(SerialPortPtr handle = nullptr);  // 0, 1 no port, 2 worker runs, 16 no thread
  int Stop();                                 // 0, or 1 when the worker did not end in time
  bool WorkerRunning() const { return ThreadHandle.joinable(); }
  // Refused (false) while a worker runs; null removes it. Status changes reach it too.
  bool SetObserver(LinkObserver* observer);

  // --- serial port ---
  int Open(const std::string& portName, uint32_t baud);
  int Close();
  void SetTimeoutMode(int ms);
  int SetSpeed(uint8_t code);
  int ReadByte(uint8_t& byte);
  void WriteByte(uint8_t byte);
  void WriteFrame(const uint8_t* bytes, std::size_t count);
  // No port, or its device has gone away: every exchange fails at once.
  bool PortGone() const { return !PortHandle || PortHandle->Gone(); }

  // --- frame layer ---
  int SendCommand(uint8_t command, int length, const uint8_t* payload);
  // The two halves of SendCommand, for an answer that another one's may precede.
  void WriteCommand(uint8_t command, int length, const uint8_t* payload);
  int ReadAckOf(uint8_t command);
  int ReadAck();
  int ReadReply();
  int DecodeAck(uint8_t byte);
  void NoteMissing(const char* text);  // LastError: the text, or that the device went away
  int SendCmd(uint8_t command);
  int SendCmd8(uint8_t command, uint32_t v);
  int SendCmd16(uint8_t command, uint32_t v);
  int SendCmd24(uint8_t command, uint32_t v);
  int SendCmd32(uint8_t command, uint32_t v);

  // --- connection: one attempt while searching; the check-byte exchange ---
  void TryConnect();
  int CheckLink(int tolerant);  // 0 success, 1 failure
  int SearchWaitMs() const;

  // --- command sequences: 0 success, 1 failure (detail in LastError) ---
  int SetAddress(uint32_t address, uint8_t flags);
  int ReadPage(uint32_t address, int count);
  int WritePage(uint32_t address, int64_t expected, const uint8_t* data, int length);
  int WriteBytes(uint32_t address, const uint8_t* data, int length);
  // The 30 ms between attempts of a job step, dropping stale input; told to the observer.
  void PauseBeforeRetry();

  // --- requests (window thread) ---
  int RequestReadHead();
  int RequestUpload(const std::filesystem::path& file, const char* versionText = nullptr);
  // The same with the file's bytes read beforehand: the job programs exactly these, and
  // `file` only names them.
  int RequestUpload(const std::filesystem::path& file,
                    std::shared_ptr<const std::vector<uint8_t>> text);
  int RequestDownload(const std::filesystem::path& file);
  int RequestReadByte(int address, uint8_t& value);
  int RequestWriteByte(int address, uint8_t value);
  int RequestEepromRead(int address, int length, const std::filesystem::path& file);
  int RequestEepromWrite(int address, int length, const std::filesystem::path& file);
  int RequestDirectWrite(int address, const uint8_t* data, int length);
  int RequestTest(int test, int& result);
  int GetProgress(int& total, int& phase) const;
  // Status changes and tenths of the running job, for front ends that print lines.
  ProgressJournal Journal;
  // Waits until the posted job has ended or the limit has passed; true when not busy.
  bool WaitWhileBusy(std::chrono::milliseconds limit);
  // Waits until Idle() or the limit has passed; true when idle.
  bool WaitUntilIdle(std::chrono::milliseconds limit);
  // Waits until the unit is connected, the worker has ended or the limit has passed;
  // true when connected.
  bool WaitConnected(std::chrono::milliseconds limit);

  // The window consumes a finished job, or abandons one still reading the head.
  void ConsumeJob() { JobCode.store(JOB_NONE, std::memory_order_release); }
  void AbandonJob() {
    Busy.store(0, std::memory_order_seq_cst);
    Notify();
  }
  // No job pass runs and none can start before the next request: the unit's record
  // may be read.
  bool Idle() const {
    return Busy.load(std::memory_order_seq_cst) == 0 &&
           PassRunning.load(std::memory_order_seq_cst) == 0;
  }

  // --- helpers for the worker side ---
  void FinishJob();  // Busy = 0 (release) and wake whoever waits for it
  void SetConnected(int connected);
  void SleepMs(int ms) const;
  bool StopRequested() const { return StopRequest.load(std::memory_order_acquire) != 0; }
  // 0 when the last reply holds at least `needed` bytes; else 1 with the missing-byte
  // text, so that a short reply fails its step instead of handing out stale bytes.
  int RequireReply(int needed);
  int Random();  // 0..0x7FFF
  // The job's status text and phase progress; both also go to the journal.
  void SetJobStatus(const char* text);
  void SetPhaseProgress(int done);

  // --- port and link state ---
  SerialPortPtr PortHandle;  // the open serial device; null when none
  PortOpener Opener;
  std::string PortName;
  int PortNumber = 0;
  uint32_t PortBaud = 0;  // the speed the port was last opened at
  PortTimeouts Timeouts{};
  PortTimeouts SavedTimeouts{};
  LineSettings SavedLineSettings{};
  LineSettings OriginalLine{};  // what the device had before Open configured it
  int TimeoutMode = -1;
  int RxWhat = 0;
  int RxIndex = 0;
  int RxLength = 0;
  uint8_t RxFrame[3 + 256] = {};
  uint8_t* const RxData = RxFrame + 3;
  uint8_t TxFrame[260] = {};
  char LastError[256] = {};
  int LastIndex = 0;
  bool BeginHeard = false;  // an acknowledge read met the begin byte: the unit restarted
  // An answer carried the index of the one before: the unit did not take an exchange that
  // was acknowledged, so that acknowledge was a damaged NACK. Cleared by whoever acts on it.
  bool AnswerBehind = false;
  int DoubleAckProbe = 0;  // 0 idle, 1 armed, 2 a second acknowledge byte was seen

  // --- device description ---
  DEVICE_HEAD Head;
  EEPROM_DESC Eeprom;
  std::string AcceptedStems;  // stems of the last hardware lookup, ';'-separated
  int LookupCustomer = 0;     // customer byte of the last hardware lookup

  // --- worker and connection ---
  std::atomic<int> StopRequest{0};
  std::atomic<int> Connected{0};
  int IdlePolls = 0;
  std::chrono::steady_clock::time_point NextProbe{};  // the silent-unit probe is due from here
  int RandomSeed = 0;
  std::thread ThreadHandle;  // the worker; not joinable when none
  THexFile Image;

  // Seams: one connection attempt while searching, one pass of the job engine.
  std::function<void(CVRKchan&)> ConnectAttempt;
  std::function<void(CVRKchan&)> JobPass;

  // --- job state shared with the window ---
  std::atomic<int> Busy{0};
  std::atomic<int> PassRunning{0};  // the worker is inside a job pass; 0 stored with release
  std::atomic<unsigned> BytesIn{
      0};  // bytes received from the unit; tells a slow job from a dead one
  std::atomic<int> JobCode{JOB_NONE};
  std::atomic<int> Step{0};
  SharedText StatusText;
  int RetryCount = 0;
  int MismatchCount = 0;
  std::atomic<int> JobAddress{0};
  std::atomic<int> JobValue{0};
  const uint8_t* DirectData = nullptr;  // points into DirectBuffer while a direct write runs
  uint8_t DirectBuffer[256] = {};
  uint8_t BlockBuffer[32768] = {};
  std::atomic<int> BlockAddress{0};
  std::atomic<int> BlockLength{0};
  std::atomic<int> PhaseProgress{0};
  std::atomic<int> TotalWeight{-1};
  std::atomic<int> PhaseCount{0};
  std::atomic<int> PhaseWeight[9] = {};
  std::atomic<int> PhaseBase[11] = {};
  std::atomic<int> Result{-1};
  SharedText DetailText;
  SharedText SummaryText;
  std::filesystem::path JobFileName;
  std::shared_ptr<const std::vector<uint8_t>> JobFileText;  // an upload's bytes, when given
  std::optional<std::string> VersionText;
  // Read every written page back, whatever the bootloader level; set while idle.
  bool ReadBackPages = false;
  // Where an upload stands: a retry after a communication failure goes on from the page
  // that failed instead of starting the image again.
  struct UploadProgress {
    int64_t ResumeAt = -1;  // first page not yet confirmed; -1: the image's start
    int Written = 0;
    int Erased = 0;
  } Upload;
  // The failed head reads of the job: a retry that hears more of the unit than any
  // before earns its attempts afresh, up to a limit.
  struct HeadReadProgress {
    unsigned MostHeard = 0;  // bytes from the unit in the best failed attempt
    int Attempts = 0;
  } HeadRead;

 private:
  int PrepareRequest(int job);
  int PostBlockRequest(int job, int address, int length, const std::filesystem::path& file);
  void PostRequest();
  int WaitForJob();
  void Run();
  void RunJobs();
  void WaitForWork();
  void Notify();
  void Farewell();
  int ApplyTimeouts(const PortTimeouts& t);
  void RestoreOriginalLine();
  int TotalPermille() const;
  void RetrySequence(uint8_t command, int attempt, int code);
  void PauseAndPurge();

  // Observer side: bytes of the answer being read are kept for it, others are raw.
  LinkObserver* Observed() const { return Observer_.load(std::memory_order_acquire); }
  void NoteByteIn(LinkObserver& observer, uint8_t byte);
  void NoteCommand(LinkObserver& observer, const uint8_t* payload, int length);
  void NoteAnswer(LinkObserver& observer, LinkFrame::Kind expected, int code);
  int ReadAnswer(LinkFrame::Kind expected, int (CVRKchan::*receive)());
  int ReceiveAck();
  int ReceiveReply();
  int DamagedReply(int code);
  bool SilenceFollows();
  bool RestartSignalled(uint8_t first);
  bool AnswersInSession();
  std::atomic<LinkObserver*> Observer_{nullptr};
  bool InFrame_ = false;                         // inside a command exchange or an answer read
  int Answering_ = LinkFrame::kCheckByteAnswer;  // the command whose answer is read
  uint8_t AnswerWire_[3 + 256 + 2] = {};
  std::size_t AnswerWireCount_ = 0;

  std::mutex WakeLock_;
  std::condition_variable Wake_;
  bool WorkerEnded_ = false;
  std::minstd_rand0 Rng_;
};

}  // namespace zazedura
