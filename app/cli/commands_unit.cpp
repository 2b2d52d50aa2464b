// info and upload: the commands every workstation may run.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/cli/commands.h"
#include "app/cli/device_report.h"
#include "app/cli/firmware_input.h"
#include "app/cli/session.h"
#include "app/cli/sha256.h"
#include "app/cli/system.h"
#include "archive/embedded_startup.h"
#include "device/head_reader.h"
#include "firmware/hex_file.h"
#include "firmware/platform.h"
#include "firmware/run_state.h"
#include "jobs/job_engine.h"
#include "window/device_info.h"
#include "window/service_rules.h"
#include "window/upload_checks.h"

namespace zazedura::cli {

namespace {

// A first parse before the unit is touched: any fault found here would also end the
// upload job, and no unit's image reaches past this.
constexpr uint32_t kProbeImageSize = 0x100000;

// Who or what gave an answer, for the user and for the JSON object.
struct Answer {
  // By is a fixed text saying what gave the answer, such as "--yes" or "no terminal".
  bool Yes = false;
  const char* By = "";
};

// Only y, Y, yes and Yes count as Yes; no answer, or any other text, is No. An interrupt while
// waiting ends with exit 4.
Answer AskOnTerminal(const std::string& question) {
  std::fprintf(stderr, "Warning: %s [y/N] ", question.c_str());
  std::fflush(stderr);
  const auto answer = ReadAnswer();
  if (Interrupted()) throw Failure(kExitJobFailed, "interrupted");
  return {answer && (*answer == "y" || *answer == "Y" || *answer == "yes" || *answer == "Yes"),
          "terminal"};
}

// --yes answers the version and customer questions; a file that may be made for other
// hardware, or a bootloader, needs --force as well.
Answer Decide(const Output& out, const CheckStep& step, const UploadOptions& u) {
  // There are four outcomes. --yes answers alone unless the file is foreign; a foreign file also
  // needs --force. --yes on a foreign file without --force is No. Without --yes and without a
  // terminal, the answer is No. Otherwise the user is asked. Only the echoed Yes is hidden by
  // --quiet; the refusal lines always print.
  const char* question = step.Text.c_str();
  if (u.Yes && (!step.ForeignFile || u.Force)) {
    const char* by = step.ForeignFile ? "--yes --force" : "--yes";
    if (!out.Quiet()) std::fprintf(stderr, "Warning: %s\n-> Yes (%s)\n", question, by);
    return {true, by};
  }
  if (u.Yes) {
    std::fprintf(stderr,
                 "Warning: %s\n-> No: the file may be made for other hardware; "
                 "--yes answers this only together with --force\n",
                 question);
    return {false, "needs --force"};
  }
  if (!StdinIsTerminal()) {
    std::fprintf(stderr, "Warning: %s\n-> No: no terminal to answer on (%s answers Yes)\n",
                 question, step.ForeignFile ? "--yes --force" : "--yes");
    return {false, "no terminal"};
  }
  return AskOnTerminal(step.Text);
}

// Text without a newline comes back whole, because find returns npos.
std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The questions on the terminal, each with its answer kept for the JSON object.
class TerminalQuestions : public Questions {
 public:
  TerminalQuestions(const Output& out, const UploadOptions& u) : out_(out), u_(u) {}
  // Plain text is wrapped as a Question step, leaving its other fields at their defaults.
  bool Ask(const std::string& text) override { return AskStep({CheckKind::Question, text}); }
  bool AskStep(const CheckStep& step) override {
    const Answer answer = Decide(out_, step, u_);
    // Every decided step is kept, No answers included, so the JSON shows where the walk stopped.
    checks_.push_back({{"kind", "question"},
                       {"text", step.Text},
                       {"answer", answer.Yes ? "yes" : "no"},
                       {"answered_by", answer.By},
                       {"foreign_file", step.ForeignFile}});
    return answer.Yes;
  }
  // A hard stop is recorded without an answer, since none is asked for.
  void Refuse(const std::string& text) override {
    checks_.push_back({{"kind", "hard_stop"}, {"text", text}});
  }
  const Json& Checks() const { return checks_; }

 private:
  const Output& out_;
  const UploadOptions& u_;
  Json checks_ = Json::array();
};

// Failure 3 at the first No or hard stop.
void RunChecks(Output& out, const UploadCheckPlan& plan, const UploadOptions& u) {
  // The checks go into the JSON object before the outcome is judged, so a refusal still lists
  // them. A failed walk with no stopping step means the run mode allows no upload.
  TerminalQuestions questions(out, u);
  const CheckWalk walk = WalkUploadChecks(plan, questions);
  out.Object()["checks"] = questions.Checks();
  if (walk.Passed) return;
  if (!walk.StoppedAt) throw Failure(kExitRefused, "this run mode uploads nothing");
  if (walk.StoppedAt->Kind == CheckKind::HardStop) {
    throw Failure(kExitRefused, walk.StoppedAt->Text);
  }
  throw Failure(kExitRefused, "answered No: " + FirstLine(walk.StoppedAt->Text));
}

// Loads the bytes into a throwaway image of kProbeImageSize before any connection, so any fault it
// reports comes before the unit is touched.
void ProbeFirmware(const FirmwareInput& firmware) {
  THexFile probe(kProbeImageSize);
  firmware.LoadInto(probe);
}

// One JSON line per upload attempt, appended whatever the outcome.
class UploadRecord {
 public:
  // Every key is set up front, most of them null, so each line of the ordered JSON has the same
  // keys in the same order whatever stage the upload reached.
  UploadRecord(const CommonOptions& o, const UploadOptions& u)
      : path_(u.Record), started_(std::chrono::steady_clock::now()) {
    line_["time"] = UtcTimestamp();
    line_["port"] = o.Port;
    line_["serial"] = nullptr;
    line_["hw_key"] = nullptr;
    line_["product_name"] = nullptr;
    line_["customer_version"] = nullptr;
    line_["hex_version_before"] = nullptr;
    line_["hex_version_after"] = nullptr;
    line_["file"] = u.File;
    line_["sha256"] = nullptr;
    line_["dry_run"] = u.DryRun;
  }

  Json& Line() { return line_; }

  // With after set, only the version after programming is filled in; otherwise the unit's identity
  // and its version before are filled in.
  void Unit(const UnitSnapshot& unit, bool after) {
    const DEVICE_HEAD& h = unit.Head;
    const std::string version = FormatHexVersion(h.InfoBlock + kInfoHexVersion);
    if (after) {
      line_["hex_version_after"] = version;
      return;
    }
    line_["serial"] = FormatSerial(h.InfoBlock + kInfoSerial);
    line_["hw_key"] = h.HwKey;
    line_["product_name"] = h.ProductName;
    line_["customer_version"] = h.CustomerVersion;
    line_["hex_version_before"] = version;
  }

  // Opens the record before the unit is touched: a record that cannot be kept must not
  // be found out after the unit was programmed.
  void Check() {
    // Without --record, no file is opened and Write does nothing.
    if (path_.empty()) return;
    // Mode "a" appends, so earlier attempts stay in the file.
    file_ = std::fopen(path_.c_str(), "a");
    if (file_ == nullptr) {
      throw Failure(kExitBadInput,
                    "cannot append to the record file " + path_ + ": " + std::strerror(errno));
    }
  }

  // Empty on success, else why the record could not be written.
  std::string Write(int code, const std::string& summary, const Json& result) {
    // Nothing is written when no record file was opened.
    if (file_ == nullptr) return "";
    // These four keys come from the command's JSON object, and become null when it lacks them.
    for (const char* key : {"result", "unit_state", "written", "warning"}) {
      line_[key] = result.contains(key) ? result[key] : Json(nullptr);
    }
    line_["exit_code"] = code;
    line_["summary"] = summary;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started_;
    // The time is cut to whole milliseconds; for example, 12.34567 s gives 12345 and then 12.345.
    line_["seconds"] = static_cast<double>(static_cast<int64_t>(spent.count() * 1000)) / 1000;
    // The replace handler keeps invalid UTF-8 in a field from throwing, and dumping with -1 keeps
    // the record on one line.
    const std::string text = line_.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    const bool written =
        std::fwrite(text.data(), 1, text.size(), file_) == text.size() && SyncFile(file_);
    return written ? "" : "cannot append to the record file " + path_;
  }

  ~UploadRecord() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // The record owns its FILE handle, so copying is deleted to keep a single fclose.
  UploadRecord(const UploadRecord&) = delete;
  UploadRecord& operator=(const UploadRecord&) = delete;

 private:
  std::string path_;
  std::chrono::steady_clock::time_point started_;
  Json line_;
  std::FILE* file_ = nullptr;
};

// What start-up made of this program, and in a fuse tester the unit's verdicts.
void ShowRunMode(Output& out, const UnitSnapshot& unit) {
  // included_hex is filled only for a special updater, and verdicts are added only for a fuse
  // tester.
  const int mode = RunMode.load();
  out.Object()["run_mode"] = mode;
  out.Object()["included_hex"] = mode == kRunSpecialUpdater ? Json(IncludedHexName) : Json(nullptr);
  out.Object()["build_mark"] = BuildMark.empty() ? Json(nullptr) : Json(BuildMark);
  if (mode == kRunSpecialUpdater) out.Result("Special updater, included: " + IncludedHexName);
  if (mode != kRunFuseTester) return;
  const auto verdicts = ConnectionVerdicts(mode, unit.Head.Locked, unit.Head.FuseErrors);
  out.Object()["verdicts"] = verdicts;
  out.Result("Fuse tester:");
  for (const std::string& line : verdicts) out.Result("  " + line);
}

void ShowDevice(Output& out, const CliSession& session, const char* key) {
  out.Object()[key] = DeviceJson(session.Unit());
  out.Result(DeviceText(session.Unit()));
}

// A special updater programs only what it carries; a fuse tester programs nothing.
void RequireFirmwareForThisRunMode(const UploadOptions& u) {
  // Checked before any file is read, so a fuse tester never gets as far as the port.
  if (RunMode.load() == kRunFuseTester) {
    throw Failure(kExitRefused, "this fuse tester uploads nothing: it only reports the unit");
  }
  if (RunMode.load() == kRunSpecialUpdater && !u.File.empty()) {
    throw Failure(kExitBadInput, "this special updater programs only its own firmware (" +
                                     IncludedHexName + "); give no FILE");
  }
}

// What an upload wrote, for the line after success.
struct UploadFigures {
  int Pages = 0;
  int PageSize = 0;
  int PageCount = 0;
  double Seconds = 0;
  const char* Verified = "";

  UploadFigures(const FirmwareInput& firmware, const UnitSnapshot& unit, double seconds,
                bool readBack) {
    const DEVICE_HEAD& h = unit.Head;
    THexFile image(unit.ImageSize);
    image.FirstAddress = unit.ImageFirstAddress;
    // If the firmware does not load into an image of the unit's size, the page figures stay 0.
    if (image.LoadHex(*firmware.Bytes()) == 0) {
      Pages = image.PageHex(h.PageSize);
      PageSize = image.PageSize;
      PageCount = image.PageCount;
    }
    Seconds = seconds;
    // The order of these tests matters: --readback wins, then the workstation's NonVerify, then a
    // unit with command-set level 0.
    if (readBack) {
      Verified = "every page read back (--readback)";
    } else if (NonVerify.load() != 0) {
      Verified = "not verified (this workstation switches verification off)";
    } else if (h.CommandSetLevel == 0) {
      Verified = "verified by reading back";
    } else {
      Verified = "checked by the unit as written";
    }
  }
  // Pages times PageSize is computed in 64 bits so that the product cannot overflow int.
  int64_t Bytes() const { return static_cast<int64_t>(Pages) * PageSize; }
};

void Summarize(Output& out, const UploadFigures& f) {
  // A zero time gives a rate of 0 instead of a division by zero; for example, 4096 bytes in 2.0 s
  // gives 2048 bytes/s.
  const double rate = f.Seconds > 0 ? static_cast<double>(f.Bytes()) / f.Seconds : 0;
  char text[256];
  std::snprintf(text, sizeof text,
                "%lld bytes in %d of %d pages of %d bytes written, %s, in %.2f s (%.0f bytes/s)",
                static_cast<long long>(f.Bytes()), f.Pages, f.PageCount, f.PageSize, f.Verified,
                f.Seconds, rate);
  out.Note(text);
  out.Object()["written"] = {{"bytes", f.Bytes()},         {"pages", f.Pages},
                             {"page_count", f.PageCount},  {"page_size", f.PageSize},
                             {"verification", f.Verified}, {"seconds", f.Seconds},
                             {"bytes_per_second", rate}};
}

// How far an upload came; read after the worker has stopped.
struct UploadRun {
  // Upload reads these flags to tell how far the upload got: Connected, Posted, and the job's last
  // Step.
  bool Connected = false;
  bool Posted = false;
  int Step = 0;
};

// Declared ahead because UploadBody calls it before its definition.
void ReadBack(Output& out, CliSession& session, UploadRecord& record);

void UploadBody(const UploadOptions& given, Output& out, CliSession& session, UploadRecord& record,
                UploadRun& run) {
  RequireFirmwareForThisRunMode(given);
  UploadOptions u = given;
  // A special updater swaps in the path of its embedded firmware in place of the empty FILE.
  if (RunMode.load() == kRunSpecialUpdater) u.File = EmbeddedFirmwarePath().string();
  // Read once: the hash, the checks and the job all see these bytes.
  const FirmwareInput firmware = FirmwareInput::Read(u.File);
  // The hash is in the record before any check can fail, so refused attempts carry it too.
  record.Line()["sha256"] = firmware.Sha256();
  out.Object()["sha256"] = firmware.Sha256();
  ProbeFirmware(firmware);

  session.Connect();
  run.Connected = true;
  session.ReadHead();
  const UnitSnapshot& unit = session.Unit();
  out.Object()["device_before"] = DeviceJson(unit);
  // Until the unit is read again, "device" holds the same copy as "device_before".
  out.Object()["device"] = out.Object()["device_before"];  // until the unit is read again
  record.Unit(unit, false);

  const UploadCheckPlan plan = PlanUploadChecks(unit.Head, RunMode.load(), u.File);
  out.Object()["lookup_bits"] = plan.LookupBits;
  RunChecks(out, plan, u);

  const DEVICE_HEAD& h = unit.Head;
  uint8_t note[kNoteBytes];
  // A given note replaces the unit's note; without one, the note already on the unit is written
  // back unchanged.
  if (u.Note) {
    if (u.Note->size() > kNoteBytes) out.Note("note cut to 128 characters");
    NoteFromText(*u.Note, note);
  } else {
    std::memcpy(note, h.Note, sizeof note);
  }

  // A dry run comes after the checks, so it answers them as a real upload would. It posts nothing,
  // and run.Posted stays false.
  if (u.DryRun) {
    THexFile image(unit.ImageSize);
    image.FirstAddress = unit.ImageFirstAddress;
    firmware.LoadInto(image);
    const int used = image.PageHex(h.PageSize);
    out.Object()["pages"] = {
        {"used", used}, {"count", image.PageCount}, {"page_size", image.PageSize}};
    char text[200];
    std::snprintf(text, sizeof text,
                  "dry run: %d of %d pages of %d bytes would be written; nothing was written", used,
                  image.PageCount, image.PageSize);
    out.Result(text);
    return;
  }

  const auto started = std::chrono::steady_clock::now();
  // Posted is set before the job is posted, so a throw from here on counts as posted for the
  // unit's state.
  run.Posted = true;
  session.Session().SetReadBack(u.ReadBack);
  const int result = session.Follow(session.Session().PostUpload(u.File, firmware.Bytes(), note));
  session.RecordJob(out.Object());
  // Result 3 gives exit 1 and any other nonzero result gives exit 4; both take their text from the
  // session.
  if (result == 3) throw Failure(kExitBadInput, session.JobFailureText());
  if (result != 0) throw Failure(kExitJobFailed, session.JobFailureText());
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
  out.Note("HEX succesfully uploaded");
  // The figures come from parsing the firmware again into an image of the unit's size.
  Summarize(out, UploadFigures(firmware, unit, spent.count(), u.ReadBack));
  ReadBack(out, session, record);
}

// A unit correctly programmed stays a success when reading it again fails.
void ReadBack(Output& out, CliSession& session, UploadRecord& record) {
  // Only a Failure from ReadHead is turned into a warning; any other exception still leaves Upload
  // as an error.
  try {
    session.ReadHead();
  } catch (const Failure& f) {
    const std::string warning =
        "Warning: the unit was programmed but could not be read back: " + FirstLine(f.what());
    out.Note(warning);
    out.Object()["warning"] = warning;
    return;
  }
  const UnitSnapshot& unit = session.Unit();
  record.Unit(unit, true);
  // A head whose Locked is 0 is reported with this note.
  if (unit.Head.Locked == 0) out.Note("Ignition connected - NOT LOCKED");
  ShowDevice(out, session, "device");
}

}  // namespace

int Info(const CommonOptions& o) {
  Output out(o);
  out.Object()["command"] = "info";
  out.Object()["port"] = o.Port;
  return Guarded(out, [&] {
    CliSession session(o, out);
    session.Connect();
    session.ReadHead();
    // The device's keys stand at the top of the object.
    out.Object().update(DeviceJson(session.Unit()));
    ShowRunMode(out, session.Unit());
    out.Result(DeviceText(session.Unit()));
  });
}

// What a failed upload left on the unit, said plainly after the error.
std::optional<std::string> UnitStateAfterFailure(Output& out, const UploadRun& run) {
  // The unit counts as left in its bootloader only when the job was posted and its last step
  // reached kUploadStepClearsBootSign; any earlier step reports unchanged.
  const bool inBootloader = run.Posted && run.Step >= kUploadStepClearsBootSign;
  out.Object()["unit_state"] = inBootloader ? "stays_in_bootloader" : "unchanged";
  // Without a connection, unit_state is still set, but no line is given for the user.
  if (!run.Connected) return std::nullopt;
  return inBootloader ? "the unit stays in its bootloader and will not start any firmware "
                        "until a complete upload"
                      : "the unit was not changed: nothing was written to it";
}

int Upload(const CommonOptions& o, const UploadOptions& u) {
  Output out(o);
  out.Object()["command"] = "upload";
  out.Object()["port"] = o.Port;
  out.Object()["file"] = u.File;
  out.Object()["dry_run"] = u.DryRun;
  // The record and run outlive the inner try, so the record line is written whatever the outcome.
  UploadRecord record(o, u);
  UploadRun run;
  int code = kExitOk;
  std::string error;
  try {
    // The record file is opened before the session is made, and a failure to open it becomes exit
    // 1.
    record.Check();
    CliSession session(o, out);
    try {
      UploadBody(u, out, session, record, run);
    } catch (...) {
      // The worker may still move on until it has stopped.
      session.Stop();
      // The step is read only after Stop, when the worker can no longer move on.
      run.Step = session.Session().LastStep();
      throw;
    }
  } catch (const Failure& f) {
    code = f.Code();
    error = f.what();
  } catch (const std::exception& e) {
    code = kExitBadInput;
    error = std::string("unexpected error: ") + e.what();
  }
  // A failure's summary is the first line of its message; a success's summary is fixed.
  std::string summary = FirstLine(error);
  if (code == kExitOk) {
    summary = u.DryRun ? "dry run" : "HEX succesfully uploaded";
    if (!u.DryRun) out.Object()["unit_state"] = "programmed";
  }
  // A record that cannot be written is reported on stderr but does not change the exit code.
  if (const std::string failed = record.Write(code, summary, out.Object()); !failed.empty()) {
    out.Error(failed);
  }
  // The state line is worked out only on failure, and printed after Finish so it follows the
  // error.
  const auto state = code != kExitOk ? UnitStateAfterFailure(out, run) : std::nullopt;
  const int exit = out.Finish(code, error);
  if (state) out.Error(*state);
  return exit;
}

}  // namespace zazedura::cli
