/*
 * Runs the unattended production station. The firmware is read and parsed once, each distinct port
 * gets its own PortRunner on its own thread, and the main thread redraws the board and watches for
 * Ctrl-C. A runner loops: it opens its port, waits for a unit, reads its head, decides through
 * TakeFoundUnit whether the unit is new, claims it from the shared StationControl, runs the upload
 * checks with StationQuestions and uploads, then appends one record line. StationControl keeps the
 * stop flag, the count and the totals under one mutex, and once it stops every runner leaves its
 * loop.
 */
#include "app/cli/station.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/cli/device_report.h"
#include "app/cli/firmware_input.h"
#include "app/cli/station_output.h"
#include "app/cli/system.h"
#include "archive/embedded_startup.h"
#include "device/head_reader.h"
#include "firmware/run_state.h"
#include "jobs/job_engine.h"
#include "window/unit_session.h"
#include "window/upload_checks.h"

namespace zazedura::cli {

namespace {

using Clock = std::chrono::steady_clock;

// A missing port is tried again this often.
constexpr auto kPortRetry = std::chrono::seconds(1);
// The finished unit is asked this often whether it is still there.
constexpr auto kPresencePoll = std::chrono::seconds(1);
// A port quiet this long has had its unit taken away: the unit is forgotten.
constexpr auto kForgetAfter = std::chrono::seconds(3);
// This is how long one WaitConnected call lasts before the loop checks the stop flag, the port's
// presence and the forget timer again.
constexpr auto kConnectWait = std::chrono::milliseconds(100);
constexpr auto kBoardRedraw = std::chrono::milliseconds(100);
// No firmware image reaches past this; the file is parsed once before any unit.
constexpr uint32_t kProbeImageSize = 0x100000;
// Progress is in permille, so dividing by 100 gives tenths: 537 permille is tenth 5, which is
// printed as 50 %.
constexpr int kTenth = 100;  // permille
// A programmed unit is read again this often before it is known only by its key.
constexpr int kReReadAttempts = 3;
// An upload's own timeouts end it on a silent unit; this only catches a stuck one.
constexpr int kUploadGiveUpTicks = 200;

// Shared by the ports: the stop, the count of units, the totals.
class StationControl {
 public:
  explicit StationControl(int count) : count_(count) {}

  bool Stopping() const { return stop_.load(std::memory_order_acquire); }
  void Stop() {
    {
      // The flag is set under the mutex so that a SleepFor between its predicate check and its
      // wait cannot miss the notify.
      std::lock_guard lock(mutex_);
      stop_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
  }
  // Sleeps; false when the station stops meanwhile.
  bool SleepFor(Clock::duration span) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, which is true when the station stopped, so the
    // negation is true only when the full span passed.
    return !wake_.wait_for(lock, span, [&] { return Stopping(); });
  }
  // A port may take one more unit (with --count, only as many as counted).
  bool ClaimUnit() {
    std::lock_guard lock(mutex_);
    // Claims are counted apart from finished units. With --count 3 and five ports, at most three
    // units start, even before any of them finishes.
    if (count_ > 0 && claimed_ >= count_) return false;
    ++claimed_;
    return true;
  }
  void UnitFinished(bool good) {
    std::lock_guard lock(mutex_);
    ++(good ? good_ : failed_);
    // Since claims never exceed the count, reaching it here means every claimed unit has finished.
    // Stopping then ends every runner's loop and RunPorts's loop.
    if (count_ > 0 && good_ + failed_ >= count_) {
      stop_.store(true, std::memory_order_release);
      wake_.notify_all();
    }
  }
  int Good() const {
    std::lock_guard lock(mutex_);
    return good_;
  }
  int Failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  const int count_;
  int claimed_ = 0;
  int good_ = 0;
  int failed_ = 0;
};

// The firmware every port programs, read and checked once.
struct StationFirmware {
  std::string File;
  FirmwareInput Input;
};

struct Shared {
  StationControl& Control;
  StationOutput& Output;
  StationRecord& Record;
  const StationFirmware& Firmware;
  bool Yes;
  bool ReadBack;
};

// The upload checks without anyone to ask: --yes answers the version and customer
// questions, nothing answers a file made for other hardware or a bootloader.
class StationQuestions : public Questions {
 public:
  explicit StationQuestions(bool yes) : yes_(yes) {}
  bool Ask(const std::string& text) override { return AskStep({CheckKind::Question, text}); }
  bool AskStep(const CheckStep& step) override {
    const bool answer = yes_ && !step.ForeignFile;
    const char* by = answer ? "--yes" : (step.ForeignFile ? "never at a station" : "no --yes");
    // Each answer is recorded together with what decided it, so the record line shows why a unit
    // was refused.
    texts_.push_back({{"kind", "question"},
                      {"text", step.Text},
                      {"answer", answer ? "yes" : "no"},
                      {"answered_by", by}});
    return answer;
  }
  void Refuse(const std::string& text) override {
    texts_.push_back({{"kind", "hard_stop"}, {"text", text}});
  }
  const Json& Texts() const { return texts_; }

 private:
  bool yes_;
  Json texts_ = Json::array();
};

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

std::string UnitLabel(const UnitIdentity& unit) {
  std::string text = unit.Serial;
  text.append(" ").append(unit.Version);
  return text;
}

// On POSIX a vanished device node means the adapter was unplugged; an error from exists also
// counts as gone.
bool PortStillThere(const std::string& port) {
#ifdef _WIN32
  (void)port;
  return true;  // a COM port that went away fails its exchanges instead
#else
  std::error_code error;
  return std::filesystem::exists(port, error);
#endif
}

// One port's loop: a unit, its upload, its record, then the next unit.
class PortRunner {
 public:
  PortRunner(std::size_t index, std::string port, const Shared& shared)
      : index_(index), port_(std::move(port)), s_(shared) {}

  void Run() {
    try {
      while (!s_.Control.Stopping()) RunOnce();
    } catch (const std::exception& e) {
      // One port's fault must not take the others' units down halfway.
      s_.Output.Event(index_, "port_error", {{"error", e.what()}},
                      std::string("port stopped: ") + e.what());
    }
    // Close runs on both ways out of the loop, so a port ended by an error or by the station does
    // not keep its session open.
    Close();
    State("stopped");
  }

 private:
  // Each pass handles one case. An unopened port is retried after kPortRetry. A failed head read
  // closes the port so the next pass reopens it. A unit that is not taken is watched by
  // StayWithFinishedUnit. A claim refused by the count parks the port for an hour, which a stop
  // cuts short.
  void RunOnce() {
    if (!session_.IsOpen() && !OpenPort()) {
      s_.Control.SleepFor(kPortRetry);
      return;
    }
    if (!WaitForUnit()) return;
    State("reading the unit");
    if (!ReadHead()) {
      Close();
      return;
    }
    const UnitIdentity found = IdentityOf(session_.Unit());
    if (!TakeFoundUnit(last_, found)) return StayWithFinishedUnit();
    if (!s_.Control.ClaimUnit()) {
      State("batch complete");
      s_.Control.SleepFor(std::chrono::hours(1));
      return;
    }
    ProcessUnit(found);
    Close();  // the farewell restarts the unit: it comes back as the unit just finished
  }

  bool OpenPort() {
    // Open returns 0 on success. missing_ makes port_gone and port_back appear once per change
    // rather than once per retry each second.
    if (session_.Open(port_) == 0) {
      if (missing_) {
        missing_ = false;
        s_.Output.Event(index_, "port_back", {}, "port is back");
      }
      return true;
    }
    if (!missing_) {
      missing_ = true;
      const std::string why = session_.SummaryText() + ": " + PortFailureReason(port_);
      s_.Output.Event(index_, "port_gone", {{"reason", why}}, "port cannot be opened: " + why);
    }
    State("port missing");
    return false;
  }

  // Connected to a unit; false when the port went away or the station stops.
  bool WaitForUnit() {
    State(last_.Identity ? "remove the unit" : "waiting for a unit");
    // The quiet timer starts at entry and is never reset. After 3 seconds without a connection the
    // finished unit is forgotten, so even the same unit plugged back in is then taken as new.
    const auto quietSince = Clock::now();
    while (!s_.Control.Stopping()) {
      if (session_.WaitConnected(kConnectWait)) return true;
      // A vanished port is closed and reopened at once. When the reopen fails, this sets missing_
      // and emits port_gone.
      if (!PortStillThere(port_)) {
        Close();
        OpenPort();
        return false;
      }
      if (last_.Identity && Clock::now() - quietSince >= kForgetAfter) {
        last_ = {};
        State("waiting for a unit");
      }
    }
    return false;
  }

  bool ReadHead() {
    const int posted = session_.PostReadHead();
    if (posted != kPosted) {
      headFailure_ = "the channel refused the head read";
      return false;
    }
    const int end = session_.Follow(UnitSession::kGiveUpTicks,
                                    [&](const TickView&) { return !s_.Control.Stopping(); });
    const TickView v = session_.View();
    session_.ConsumeJob();
    // headFailure_ is written even on success; only Upload reads it, after every re-read failed.
    headFailure_ = end == 1 ? "Timeout operation" : v.SummaryText + " " + v.DetailText;
    // Success needs all three conditions: the follow ended, the job's Result is 0, and the
    // snapshot holds a head.
    return end == 0 && v.Result == 0 && session_.Unit().HeadRead();
  }

  // The unit just finished is back after its farewell: it is asked now and then whether
  // it is still there, and a restart or silence counts as its going away.
  void StayWithFinishedUnit() {
    State(lastResult_ + ", remove the unit");
    s_.Output.Event(index_, "unit_still_there", {{"serial", last_.Identity->Serial}},
                    "the unit just finished is still there: not taken again");
    // Each second the unit is read again. A failed read (a restart or silence) or a unit that now
    // counts as new ends the wait, and both mark WentAway so that the next pass's TakeFoundUnit
    // can accept the unit.
    while (s_.Control.SleepFor(kPresencePoll)) {
      if (!ReadHead() || TakeFoundUnit(last_, IdentityOf(session_.Unit()))) {
        last_.WentAway = true;
        break;
      }
    }
    Close();
  }

  void ProcessUnit(const UnitIdentity& found) {
    const auto started = Clock::now();
    Json record = RecordStart(found);
    s_.Output.Change(index_, [&](PortLine& l) { l.Unit = UnitLabel(found); });
    std::string text = "unit found: ";
    text.append(session_.Unit().Head.ProductName).append(" serial ").append(found.Serial);
    s_.Output.Event(index_, "unit_found", UnitJson(found),
                    text.append(" version ").append(found.Version));
    const Outcome outcome = CheckAndUpload(record);
    record["result"] = outcome.Result;
    record["summary"] = outcome.Summary;
    record["detail"] = outcome.Detail;
    record["unit_state"] = outcome.UnitState;
    const std::chrono::duration<double> spent = Clock::now() - started;
    // Seconds are truncated to milliseconds: 12.34567 s becomes 12345 ms, then 12.345.
    record["seconds"] = static_cast<double>(static_cast<int64_t>(spent.count() * 1000)) / 1000;
    Finish(found, outcome, record);
  }

  struct Outcome {
    std::string Result;  // ok, refused, failed, interrupted
    std::string Summary;
    std::string Detail;
    std::string UnitState;  // programmed, unchanged, stays_in_bootloader
    std::optional<UnitIdentity> After;
  };

  Outcome CheckAndUpload(Json& record) {
    State("checking");
    const DEVICE_HEAD head = session_.Unit().Head;
    StationQuestions questions(s_.Yes);
    const CheckWalk walk =
        WalkUploadChecks(PlanUploadChecks(head, RunMode.load(), s_.Firmware.File), questions);
    // The question texts go into the record whether the walk passed or not.
    record["checks"] = questions.Texts();
    if (!walk.Passed) return Refused(walk, questions.Texts());
    return Upload(head);
  }

  Outcome Refused(const CheckWalk& walk, const Json& texts) {
    Outcome o{"refused", "", "", "unchanged", std::nullopt};
    // A walk that failed with no stopping step is put down to the run mode. A No answer is marked
    // as such, while a hard stop keeps only its text.
    o.Summary = walk.StoppedAt ? FirstLine(walk.StoppedAt->Text) : "this run mode uploads nothing";
    if (walk.StoppedAt && walk.StoppedAt->Kind == CheckKind::Question) {
      o.Summary = "answered No: " + o.Summary;
    }
    s_.Output.Event(index_, "checks_refused", {{"checks", texts}, {"summary", o.Summary}},
                    "refused, left untouched: " + o.Summary);
    return o;
  }

  Outcome Upload(const DEVICE_HEAD& head) {
    State("uploading");
    s_.Output.Event(index_, "upload_started", {}, "upload started");
    session_.SetReadBack(s_.ReadBack);
    const int posted = session_.PostUpload(s_.Firmware.File, s_.Firmware.Input.Bytes(), head.Note);
    if (posted != kPosted)
      return {"failed", "the unit's channel refused the job", "", "unchanged", std::nullopt};
    const int end = FollowUpload();
    const TickView v = session_.View();
    session_.ConsumeJob();
    if (end != 0) {
      // The worker may still move on until it has stopped.
      Close();
      const std::string why = end == 2 ? "interrupted" : "Timeout operation";
      // The unit's state is judged from the last step the worker reached. At or past the step that
      // clears the boot sign, the unit stays in the bootloader; before it, the unit is unchanged.
      return {end == 2 ? "interrupted" : "failed", why, "", StateAfterFailure(session_.LastStep()),
              std::nullopt};
    }
    if (v.Result != 0) {
      return {"failed", v.SummaryText.empty() ? "the job failed" : v.SummaryText, v.DetailText,
              StateAfterFailure(session_.LastStep()), std::nullopt};
    }
    Outcome o{"ok", "HEX succesfully uploaded", "", "programmed", std::nullopt};
    // Up to three re-reads are tried, and the first that succeeds sets After, so the unit is then
    // known by its new serial and version. If none succeeds, Finish remembers the unit as KeyOnly.
    for (int attempt = 0; attempt < kReReadAttempts && !o.After; ++attempt) {
      if (ReadHead()) o.After = IdentityOf(session_.Unit());
    }
    if (!o.After) o.Detail = "the unit was programmed but could not be read back: " + headFailure_;
    return o;
  }

  static std::string StateAfterFailure(int step) {
    return step >= kUploadStepClearsBootSign ? "stays_in_bootloader" : "unchanged";
  }

  // UnitSession::Follow's answer: 0 ended, 1 given up, 2 stopped by the station.
  int FollowUpload() {
    // tenths keeps the printed events rising and sparse. For events at 95, 130, 180 and 210
    // permille, only 130 (10 %) and 210 (20 %) are printed.
    int tenths = 0;
    const auto progress = [&] {
      for (const ProgressEvent& e : session_.TakeProgress()) {
        if (e.TotalPermille / kTenth <= tenths) continue;
        tenths = e.TotalPermille / kTenth;
        s_.Output.Event(index_, "progress", {{"percent", tenths * 10}, {"status", e.Status}},
                        std::to_string(tenths * 10) + " %  " + e.Status);
      }
    };
    // Each tick moves the board's bar and drains worker events. Returning false on a station stop
    // makes Follow end with 2.
    const int end = session_.Follow(kUploadGiveUpTicks, [&](const TickView& v) {
      if (s_.Control.Stopping()) return false;
      s_.Output.Change(index_, [&](PortLine& l) { l.Permille = v.TotalPermille; });
      progress();
      return true;
    });
    // One more drain after Follow catches events queued after the final tick.
    progress();
    s_.Output.Change(index_, [&](PortLine& l) { l.Permille = -1; });
    return end;
  }

  Json RecordStart(const UnitIdentity& found) const {
    return {{"time", UtcTimestamp()},
            {"port", port_},
            {"hw_key", found.HwKey},
            {"product_name", found.Product},
            {"serial_before", found.Serial},
            {"serial_after", nullptr},
            {"hex_version_before", found.Version},
            {"hex_version_after", nullptr},
            {"file", s_.Firmware.File},
            {"sha256", s_.Firmware.Input.Sha256()}};
  }

  static Json UnitJson(const UnitIdentity& unit) {
    return {{"hw_key", unit.HwKey},
            {"product_name", unit.Product},
            {"serial", unit.Serial},
            {"hex_version", unit.Version}};
  }

  void Finish(const UnitIdentity& found, const Outcome& o, Json& record) {
    const bool good = o.Result == "ok";
    if (o.After) {
      record["serial_after"] = o.After->Serial;
      record["hex_version_after"] = o.After->Version;
    }
    // A failing record append is reported but does not change the unit's result.
    if (const std::string failed = s_.Record.Append(record); !failed.empty()) {
      s_.Output.Event(index_, "record_failed", {{"error", failed}}, failed);
    }
    // The unit is remembered by its re-read identity when there is one. A good upload without one
    // is KeyOnly, so any unit with its hardware key is held back until it went away.
    last_ = {o.After ? *o.After : found, good, false, good && !o.After};
    lastResult_ = good ? "done" : o.Result;
    Json fields = {{"result", o.Result},
                   {"summary", o.Summary},
                   {"detail", o.Detail},
                   {"unit_state", o.UnitState},
                   {"seconds", record["seconds"]}};
    if (o.After) fields["device"] = DeviceJson(session_.Unit());
    std::string text = good ? "programmed: " + UnitLabel(o.After ? *o.After : found) : o.Result;
    if (!good) text.append(": ").append(o.Summary);
    if (!o.Detail.empty()) text.append(" (").append(o.Detail).append(")");
    s_.Output.Event(index_, "finished", std::move(fields), text);
    s_.Output.Change(index_, [&](PortLine& l) {
      ++(good ? l.Good : l.Failed);
      l.Unit = UnitLabel(*last_.Identity);
      l.Last = o.Result;
    });
    // The unit is counted last, after the record and the board, because reaching the count stops
    // every port.
    s_.Control.UnitFinished(good);
  }

  void State(const std::string& state) {
    s_.Output.Change(index_, [&](PortLine& l) { l.State = state; });
  }

  void Close() {
    if (session_.IsOpen()) session_.Close();
  }

  const std::size_t index_;
  const std::string port_;
  const Shared& s_;
  UnitSession session_;
  LastUnit last_;
  std::string lastResult_;   // "done", or how the last unit failed
  std::string headFailure_;  // why the last head read failed
  bool missing_ = false;
};

// The fuse tester mode is refused before anything is read. The special updater ignores the named
// file and uses the embedded firmware.
StationFirmware ReadFirmware(const StationOptions& s) {
  if (RunMode.load() == kRunFuseTester) {
    throw Failure(kExitRefused, "this fuse tester uploads nothing: it only reports the unit");
  }
  std::string file = s.File;
  if (RunMode.load() == kRunSpecialUpdater) file = EmbeddedFirmwarePath().string();
  if (file.empty()) throw Failure(kExitBadInput, "station: name the FIRMWARE file");
  if (file == PendingFile::kStandardStream) {
    throw Failure(kExitBadInput, "station: the firmware must be a file, not standard input");
  }
  StationFirmware firmware{file, FirmwareInput::Read(file)};
  THexFile probe(kProbeImageSize);
  // The probe image exists only for this one parse and is dropped on return.
  firmware.Input.LoadInto(probe);
  return firmware;
}

void RequireDistinctPorts(const std::vector<std::string>& ports) {
  if (ports.empty()) throw Failure(kExitBadInput, "station: name at least one port with -p");
  std::set<std::filesystem::path> seen;
  for (const std::string& port : ports) {
    std::error_code error;
    // weakly_canonical resolves links and dot segments, so two spellings of one device count as
    // one port. A path it cannot resolve is compared as written.
    std::filesystem::path key = std::filesystem::weakly_canonical(port, error);
    if (error) key = port;
    if (!seen.insert(key).second) {
      throw Failure(kExitBadInput, "station: port " + port + " is named twice");
    }
  }
}

// Runs the ports until the count is reached or Ctrl-C; the board is drawn meanwhile.
void RunPorts(const StationOptions& s, const Shared& shared) {
  // Runners are held by unique_ptr so that each thread's raw pointer stays valid while the vector
  // grows.
  std::vector<std::unique_ptr<PortRunner>> runners;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < s.Ports.size(); ++i) {
    runners.push_back(std::make_unique<PortRunner>(i, s.Ports[i], shared));
    threads.emplace_back([runner = runners.back().get()] { runner->Run(); });
  }
  // Ctrl-C is polled only here, and Stop wakes every sleeping runner. The threads are joined after
  // the loop, so Totals counts every unit a runner finished before it saw the stop.
  while (!shared.Control.Stopping()) {
    if (Interrupted()) {
      shared.Output.StationEvent("interrupted", {}, "Ctrl-C: stopping every port");
      shared.Control.Stop();
    }
    shared.Output.Refresh();
    shared.Control.SleepFor(kBoardRedraw);
  }
  for (std::thread& t : threads) t.join();
}

int Totals(StationOutput& output, const StationControl& control) {
  const int good = control.Good(), failed = control.Failed();
  char text[120];
  std::snprintf(text, sizeof text, "%d units: %d good, %d failed", good + failed, good, failed);
  output.StationEvent("totals", {{"units", good + failed}, {"good", good}, {"failed", failed}},
                      text);
  // Any failed unit makes the exit code kExitJobFailed, even when more units succeeded; zero units
  // give kExitOk.
  return failed == 0 ? kExitOk : kExitJobFailed;
}

}  // namespace

UnitIdentity IdentityOf(const UnitSnapshot& unit) {
  const DEVICE_HEAD& h = unit.Head;
  return {h.HwKey, h.ProductName, FormatSerial(h.InfoBlock + kInfoSerial),
          FormatHexVersion(h.InfoBlock + kInfoHexVersion)};
}

bool TakeFoundUnit(const LastUnit& last, const UnitIdentity& found) {
  if (!last.Identity) return true;
  // A KeyOnly unit matches on hardware key alone, so any unit of that hardware looks like it;
  // otherwise all four fields must match.
  const bool same = last.KeyOnly ? last.Identity->HwKey == found.HwKey : *last.Identity == found;
  if (!same) return true;
  // The same unit is taken again only after it went away, and then only when it failed or is
  // KeyOnly. A good unit that was read again is never retaken while it is remembered; only
  // forgetting last_ after the quiet time frees it.
  return last.WentAway && (!last.Succeeded || last.KeyOnly);
}

int Station(const CommonOptions& o, const StationOptions& s) {
  try {
    RequireDistinctPorts(s.Ports);
    const StationFirmware firmware = ReadFirmware(s);
    StationRecord record(s.Record);
    StationControl control(s.Count);
    // The live board is drawn only when stderr is a terminal and --quiet is off.
    StationOutput output(s.Ports, o.Json, StderrIsTerminal() && !o.Quiet);
    const Shared shared{control, output, record, firmware, s.Yes, s.ReadBack};
    output.StationEvent("started", {{"file", firmware.File}, {"sha256", firmware.Input.Sha256()}},
                        "station started with " + firmware.File);
    RunPorts(s, shared);
    return Totals(output, control);
  } catch (const Failure& f) {
    Output out(o);
    return out.Finish(f.Code(), f.what());
  }
}

}  // namespace zazedura::cli
