// info and upload: the commands every workstation may run.
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>

#include "app/cli/commands.h"
#include "app/cli/device_report.h"
#include "app/cli/firmware_input.h"
#include "app/cli/session.h"
#include "app/cli/sha256.h"
#include "app/cli/system.h"
#include "archive/embedded_startup.h"
#include "device/head_reader.h"
#include "firmware/hex_file.h"
#include "firmware/run_state.h"
#include "window/device_info.h"
#include "window/service_rules.h"
#include "window/upload_checks.h"

namespace zazedura::cli {

namespace {

// A first parse before the unit is touched: any fault found here would also end the
// upload job, and no unit's image reaches past this.
constexpr uint32_t kProbeImageSize = 0x100000;

bool Ask(const Output& out, const std::string& question, bool yes) {
  if (yes) {
    if (!out.Quiet()) std::fprintf(stderr, "Warning: %s\n-> Yes (--yes)\n", question.c_str());
    return true;
  }
  if (!StdinIsTerminal()) {
    std::fprintf(stderr, "Warning: %s\n-> No: no terminal to answer on (--yes answers Yes)\n",
                 question.c_str());
    return false;
  }
  std::fprintf(stderr, "Warning: %s [y/N] ", question.c_str());
  std::fflush(stderr);
  const auto answer = ReadAnswer();
  if (Interrupted()) throw Failure(kExitJobFailed, "interrupted");
  return answer && (*answer == "y" || *answer == "Y" || *answer == "yes" || *answer == "Yes");
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The questions on the terminal, each with its answer kept for the JSON object.
class TerminalQuestions : public Questions {
 public:
  TerminalQuestions(const Output& out, bool yes) : out_(out), yes_(yes) {}
  bool Ask(const std::string& text) override {
    const bool accepted = cli::Ask(out_, text, yes_);
    checks_.push_back({{"kind", "question"}, {"text", text}, {"answer", accepted ? "yes" : "no"}});
    return accepted;
  }
  void Refuse(const std::string& text) override {
    checks_.push_back({{"kind", "hard_stop"}, {"text", text}});
  }
  const Json& Checks() const { return checks_; }

 private:
  const Output& out_;
  bool yes_;
  Json checks_ = Json::array();
};

// Failure 3 at the first No or hard stop.
void RunChecks(Output& out, const UploadCheckPlan& plan, bool yes) {
  TerminalQuestions questions(out, yes);
  const CheckWalk walk = WalkUploadChecks(plan, questions);
  out.Object()["checks"] = questions.Checks();
  if (walk.Passed) return;
  if (!walk.StoppedAt) throw Failure(kExitRefused, "this run mode uploads nothing");
  if (walk.StoppedAt->Kind == CheckKind::HardStop) {
    throw Failure(kExitRefused, walk.StoppedAt->Text);
  }
  throw Failure(kExitRefused, "answered No: " + FirstLine(walk.StoppedAt->Text));
}

void ProbeFirmware(const FirmwareInput& firmware) {
  THexFile probe(kProbeImageSize);
  firmware.LoadInto(probe);
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// One JSON line per upload attempt, appended whatever the outcome.
class UploadRecord {
 public:
  UploadRecord(const CommonOptions& o, const UploadOptions& u)
      : path_(u.Record), started_(std::chrono::steady_clock::now()) {
    line_["time"] = UtcNow();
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

  // Empty on success, else why the record could not be written.
  std::string Write(int code, const std::string& summary, const Json& result) {
    if (path_.empty()) return "";
    line_["result"] = result.contains("result") ? result["result"] : Json(nullptr);
    line_["exit_code"] = code;
    line_["summary"] = summary;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started_;
    line_["seconds"] = static_cast<double>(static_cast<int64_t>(spent.count() * 1000)) / 1000;
    std::ofstream file(path_, std::ios::app);
    file << line_.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    file.flush();
    return file ? "" : "cannot append to the record file " + path_;
  }

 private:
  std::string path_;
  std::chrono::steady_clock::time_point started_;
  Json line_;
};

// What start-up made of this program, and in a fuse tester the unit's verdicts.
void ShowRunMode(Output& out, const UnitSnapshot& unit) {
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
  if (RunMode.load() == kRunFuseTester) {
    throw Failure(kExitRefused, "this fuse tester uploads nothing: it only reports the unit");
  }
  if (RunMode.load() == kRunSpecialUpdater && !u.File.empty()) {
    throw Failure(kExitBadInput, "this special updater programs only its own firmware (" +
                                     IncludedHexName + "); give no FILE");
  }
}

void UploadBody(const UploadOptions& given, Output& out, CliSession& session,
                UploadRecord& record) {
  RequireFirmwareForThisRunMode(given);
  UploadOptions u = given;
  if (RunMode.load() == kRunSpecialUpdater) u.File = EmbeddedFirmwarePath().string();
  // Read once: the hash, the checks and the job all see these bytes.
  const FirmwareInput firmware = FirmwareInput::Read(u.File);
  record.Line()["sha256"] = firmware.Sha256();
  out.Object()["sha256"] = firmware.Sha256();
  ProbeFirmware(firmware);

  session.Connect();
  session.ReadHead();
  const UnitSnapshot& unit = session.Unit();
  out.Object()["device_before"] = DeviceJson(unit);
  out.Object()["device"] = out.Object()["device_before"];  // until the unit is read again
  record.Unit(unit, false);

  const UploadCheckPlan plan = PlanUploadChecks(unit.Head, RunMode.load(), u.File);
  out.Object()["lookup_bits"] = plan.LookupBits;
  RunChecks(out, plan, u.Yes);

  const DEVICE_HEAD& h = unit.Head;
  uint8_t note[kNoteBytes];
  if (u.Note) {
    if (u.Note->size() > kNoteBytes) out.Note("note cut to 128 characters");
    NoteFromText(*u.Note, note);
  } else {
    std::memcpy(note, h.Note, sizeof note);
  }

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

  const int result = session.Follow(session.Session().PostUpload(u.File, firmware.Bytes(), note));
  session.RecordJob(out.Object());
  if (result == 3) throw Failure(kExitBadInput, session.JobFailureText());
  if (result != 0) throw Failure(kExitJobFailed, session.JobFailureText());
  out.Note("HEX succesfully uploaded");
  session.ReadHead();
  record.Unit(unit, true);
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

int Upload(const CommonOptions& o, const UploadOptions& u) {
  Output out(o);
  out.Object()["command"] = "upload";
  out.Object()["port"] = o.Port;
  out.Object()["file"] = u.File;
  out.Object()["dry_run"] = u.DryRun;
  UploadRecord record(o, u);
  int code = kExitOk;
  std::string error;
  try {
    CliSession session(o, out);
    UploadBody(u, out, session, record);
  } catch (const Failure& f) {
    code = f.Code();
    error = f.what();
  } catch (const std::exception& e) {
    code = kExitBadInput;
    error = std::string("unexpected error: ") + e.what();
  }
  std::string summary = FirstLine(error);
  if (code == kExitOk) summary = u.DryRun ? "dry run" : "HEX succesfully uploaded";
  if (const std::string failed = record.Write(code, summary, out.Object()); !failed.empty()) {
    out.Error(failed);
  }
  return out.Finish(code, error);
}

}  // namespace zazedura::cli
