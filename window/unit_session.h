// The one edge between a front end (command line, window, station, tests, benches) and
// a unit: opens the port, runs the channel's worker with the job engine, posts
// requests, and gives one tick's view of the channel plus the unit as it stood when the
// last job ended.
//
// Threads. Every call is made from the front end's thread. The worker owns the unit's
// record while a job pass runs; the session copies it into `Unit()` only when the
// channel is idle (see link_channel.h), so a front end never reads it mid-job.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/device_head.h"
#include "link/command_set.h"
#include "link/link_channel.h"
#include "link/serial_port.h"

namespace zazedura {

// The unit as the last finished job left it.
struct UnitSnapshot {
  bool Connected = false;
  DEVICE_HEAD Head;
  EEPROM_DESC Eeprom;
  std::string AcceptedStems;  // of the hardware lookup made at the head read
  int LookupCustomer = 0;
  uint32_t ImageSize = 0;
  uint32_t ImageFirstAddress = 0;
  uint32_t BlockLength = 0;  // bytes the last EEPROM transfer was set to move

  // Connected with a valid hardware record.
  bool HeadRead() const { return Connected && Head.HwState == 0; }
  // Connected with a valid hardware record and an info block valid or empty.
  bool Identified() const { return HeadRead() && (Head.InfoState == 0 || Head.InfoState == 255); }
};

// The channel as one timer tick sees it.
struct TickView {
  enum State : int { kClosed = 0, kWaiting = 1, kConnected = 2 };
  int Connection = kClosed;
  bool Busy = false;
  int JobCode = JOB_NONE;
  int Step = 0;
  int Result = -1;
  int TotalPermille = 0;  // the whole job, while busy
  int PhasePermille = 0;  // the current phase, while busy
  std::string StatusText;
  std::string SummaryText;
  std::string DetailText;
};

class UnitSession {
 public:
  // A head read that has heard nothing from the unit for this many ticks is given up.
  static constexpr int kGiveUpTicks = 20;
  static constexpr uint32_t kSearchBaud = kBootloaderBaud;

  UnitSession();
  ~UnitSession();
  UnitSession(const UnitSession&) = delete;
  UnitSession& operator=(const UnitSession&) = delete;

  // 0 open and searching; 1 the port did not open (SummaryText tells why); 2 the worker
  // did not start (the port is closed again).
  int Open(const std::string& port);
  // Sees the link's traffic, retries and status changes (trace, -v); attached before
  // Open, refused (false) while open. The session keeps it until the channel is gone.
  bool SetLinkObserver(std::shared_ptr<LinkObserver> observer) {
    if (!ch_.SetObserver(observer.get())) return false;
    observer_ = std::move(observer);
    return true;
  }
  bool HasLinkObserver() const { return observer_ != nullptr; }
  // Uploads read every written page back, also where the bootloader checks its own
  // writes or the workstation switches verification off.
  void SetReadBack(bool on) { readBack_ = on; }
  bool ReadBack() const { return readBack_; }
  // How ports are opened (tests and benches give an in-memory line); POSIX by default.
  void SetOpener(PortOpener opener) { ch_.Opener = std::move(opener); }
  // Stops the worker with the farewell and releases the port. 0, or 1 when the worker
  // did not end (SummaryText tells; the session stays open).
  int Close();
  bool IsOpen() const { return ch_.WorkerRunning(); }
  // Why the port did not open or the worker did not stop.
  std::string SummaryText() const { return ch_.SummaryText.Get(); }
  bool Connected() const { return ch_.Connected.load(std::memory_order_acquire) != 0; }
  // Sleeps until the bootloader answered or `limit` passed.
  bool WaitConnected(std::chrono::milliseconds limit);

  // One tick: counts it, then View().
  TickView Tick();
  // The channel's state now, with the snapshot renewed when a job has ended.
  TickView View();
  const UnitSnapshot& Unit() const { return unit_; }
  // Marks the record unread, as a disconnect does.
  void ForgetUnit();

  // Requests (RequestResult codes). Refused with kRefusedBusy while a job given up by
  // the front end is still finishing on the worker.
  int PostReadHead();
  // `note`: the 128 bytes to leave on the unit; null keeps the unit's own note.
  int PostUpload(const std::filesystem::path& file, const uint8_t* note = nullptr);
  // The same with the file's bytes already read: the job programs these, `file` only
  // names them (for the version mark and the messages).
  int PostUpload(const std::filesystem::path& file,
                 std::shared_ptr<const std::vector<uint8_t>> text, const uint8_t* note = nullptr);
  int PostDownload(const std::filesystem::path& file);
  int PostEepromRead(int address, int length, const std::filesystem::path& file);
  int PostEepromWrite(int address, int length, const std::filesystem::path& file);
  // Waiting requests: they return when the job has ended.
  int ReadByte(int address, uint8_t& value);
  int WriteByte(int address, uint8_t value);
  int DirectWrite(int address, const uint8_t* data, int length);
  int Tunnel(int test, int& result);

  // The outcome of a finished job has been shown.
  void ConsumeJob() { ch_.ConsumeJob(); }
  // A job stuck before its second step without a byte from the unit for `limitTicks`
  // ticks is given up: true once it is. The view then shows no job; the worker's late
  // end of it is consumed silently, and requests wait until it has come.
  bool GiveUpSilentHeadRead(int limitTicks = kGiveUpTicks);

  // Follows a posted job tick by tick until it ends. `onTick` sees each tick and may
  // return false to stop following (interrupted); silence beyond `giveUpTicks` gives
  // the job up. 0 the job ended, 1 given up, 2 stopped by `onTick`.
  int Follow(int giveUpTicks, const std::function<bool(const TickView&)>& onTick);

  // Every status change and tenth of the job since the last call, however fast it ran.
  std::vector<ProgressEvent> TakeProgress() { return ch_.Journal.Take(); }

  // The step the last job reached (still running, ended or stopped).
  int LastStep() const { return ch_.Step.load(std::memory_order_acquire); }

  int Ticks() const { return ticks_; }
  // Tests and benches only: the channel under the session.
  CVRKchan& Channel() { return ch_; }

  static constexpr std::chrono::milliseconds kTick{50};
  // A finished job's pass ends within microseconds; a waiting request gives it this long.
  static constexpr std::chrono::milliseconds kSettle{1000};

 private:
  int Started();
  int Posted(int result);
  int Waited(int result);
  void TakeSnapshot();

  std::shared_ptr<LinkObserver> observer_;  // outlives ch_, whose Stop still reports
  CVRKchan ch_;
  UnitSnapshot unit_;
  int ticks_ = 0;
  int requestTick_ = 0;
  int progressTick_ = 0;
  unsigned bytesSeen_ = 0;
  bool jobPending_ = false;  // posted and its end not yet copied into the snapshot
  bool abandoned_ = false;
  bool readBack_ = false;  // given up; the worker may still be inside its pass
};

}  // namespace zazedura
