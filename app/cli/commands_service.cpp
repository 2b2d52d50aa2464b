// Service commands: only on a workstation with a test level, as the window shows them
// only there.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/cli/commands.h"
#include "app/cli/device_report.h"
#include "app/cli/firmware_input.h"
#include "app/cli/session.h"
#include "app/cli/system.h"
#include "app/cli/usage_rules.h"
#include "device/workstation.h"
#include "window/service_rules.h"

namespace zazedura::cli {

namespace {

// These are bits of Eeprom.ServiceFlags; bit 1 allows peek and poke.
constexpr int kByteAccess = 1;
// Bit 2 allows eeprom-read and eeprom-write.
constexpr int kEepromTransfers = 2;

// Whoever meets the refusal must learn where the marker is looked for and how to move it.
std::string MarkerFileHint(const std::filesystem::path& marker) {
  // The error_code overload keeps exists from throwing; if the check itself fails, the hint says
  // "not found".
  std::error_code error;
  const char* finding = " (not found)";
  if (std::filesystem::exists(marker, error)) {
    // A marker that exists but can be opened lacks a usable PC<n> line; one that cannot be opened
    // is reported as unreadable.
    finding = std::ifstream(marker) ? " (no line PC<n> with a level)" : " (cannot be read)";
  }
  std::string hint = "marker file looked for: " + marker.string();
  hint.append(finding).append("; its folder is ZAZEDURA_SYSTEM_ROOT");
  const char* root = std::getenv("ZAZEDURA_SYSTEM_ROOT");
  // The hint ends with the variable's value, or says it is unset, so the reader knows which folder
  // was searched.
  if (root != nullptr && *root != '\0') return hint.append("=").append(root);
  return hint.append(", unset so /");
}

// Every service command starts its JSON object with these two keys, before anything can fail.
void Begin(Output& out, const CommonOptions& o, const char* command) {
  out.Object()["command"] = command;
  out.Object()["port"] = o.Port;
}

// Connect must come before ReadHead. The device is put into the JSON object before any refusal
// that follows, so a refused command still shows the unit.
void ConnectAndIdentify(CliSession& session, Output& out) {
  session.Connect();
  session.ReadHead();
  out.Object()["device"] = DeviceJson(session.Unit());
}

// Gives at least four hex digits; for example, 300 becomes "0x012c".
std::string Hex4(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

struct RangeInput {
  int From = 0;
  int To = 0;
};

// Both ends are bounded to [0, kMaxAddress], and RefuseEepromRange returns a refusal text when the
// pair is not acceptable.
RangeInput ParseRange(const RangeOptions& r) {
  RangeInput range{Number(r.From, "--from", 0, kMaxAddress), Number(r.To, "--to", 0, kMaxAddress)};
  // Checked before the unit is touched; the EEPROM's end is known only after the head read.
  if (const auto refused = RefuseEepromRange(range.From, range.To)) {
    throw Failure(kExitBadInput, *refused);
  }
  return range;
}

// The unit's flag is checked first. FitEepromRange then clips the range to EepromSize; with no
// range left, its refusal ends the command with exit 1. A clipped range is only noted, not
// refused.
EepromRange FitRange(Output& out, const UnitSnapshot& unit, const RangeInput& in) {
  if ((unit.Eeprom.ServiceFlags & kEepromTransfers) == 0) {
    throw Failure(kExitRefused, "this unit offers no EEPROM transfers");
  }
  const EepromRangeRule rule = FitEepromRange(in.From, in.To, unit.Eeprom.EepromSize);
  if (!rule.Range) throw Failure(kExitBadInput, rule.Refusal);
  if (rule.Cut) {
    out.Note("range cut at the EEPROM's end: " + std::to_string(rule.Range->Length) + " bytes");
  }
  out.Object()["from"] = rule.Range->From;
  out.Object()["length"] = rule.Range->Length;
  return *rule.Range;
}

// RecordJob runs before the result check, so a failed job's details still reach the JSON object.
// Pending output is committed only when the job returned 0. Callers that write no file pass null.
void FinishTransfer(Output& out, CliSession& session, int result, PendingFile* pending,
                    const char* success) {
  session.RecordJob(out.Object());
  if (result != 0) throw Failure(kExitJobFailed, session.JobFailureText());
  if (pending != nullptr) {
    if (const std::string error = pending->Commit(); !error.empty()) {
      throw Failure(kExitBadInput, error);
    }
  }
  out.Note(success);
}

void RequireByteAccess(const UnitSnapshot& unit) {
  if ((unit.Eeprom.ServiceFlags & kByteAccess) == 0) {
    throw Failure(kExitRefused, "this unit offers no single-byte access");
  }
}

// The result of the last session job, read after ReadByte or WriteByte did not post.
int LastResult(CliSession& session) {
  return session.Session().View().Result;
}

// Result 3 and result 4 get their own text; any other value gets the general one.
const char* ByteFailure(int result) {
  if (result == 3) return "the unit did not take the address";
  if (result == 4) return "the unit did not answer the byte access";
  return "the byte access failed";
}

}  // namespace

// A level of 0 means none. The failure message spans two lines: the requirement, then where the
// marker was looked for.
void RequireTestLevel() {
  if (ReadTestLevel() != 0) return;
  const std::filesystem::path marker = SystemRootPath("test_zedrik.txt");
  throw Failure(kExitBadInput, "service commands need a workstation test level (a line PC<n> in " +
                                   marker.string() + ")\n" + MarkerFileHint(marker));
}

// ReadNumber yields either a value or a problem text. The int cast keeps the value as long as max
// fits in int, as kMaxAddress does.
int Number(const std::string& text, const char* what, int64_t min, int64_t max) {
  const NumberRead read = ReadNumber(text, what, min, max);
  if (!read.Value) throw Failure(kExitBadInput, read.Problem);
  return static_cast<int>(*read.Value);
}

int Download(const CommonOptions& o, const std::string& file) {
  Output out(o);
  Begin(out, o, "download");
  out.Object()["file"] = file;
  return Guarded(out, [&] {
    RequireTestLevel();
    // Ready before the unit is touched: a whole flash read must not end in "cannot write".
    const auto pending = PrepareOutput(o, file);
    CliSession session(o, out);
    ConnectAndIdentify(session, out);
    // Follow runs the posted job and returns its result code, which FinishTransfer turns into exit
    // 4 when nonzero.
    const int result = session.Follow(session.Session().PostDownload(pending->Temporary()));
    FinishTransfer(out, session, result, pending.get(), "HEX succesfully stored");
  });
}

int EepromRead(const CommonOptions& o, const RangeOptions& r) {
  Output out(o);
  Begin(out, o, "eeprom-read");
  out.Object()["file"] = r.File;
  return Guarded(out, [&] {
    RequireTestLevel();
    // The range is checked before the output is prepared and before the unit is touched.
    const RangeInput input = ParseRange(r);
    const auto pending = PrepareOutput(o, r.File);
    CliSession session(o, out);
    ConnectAndIdentify(session, out);
    const EepromRange range = FitRange(out, session.Unit(), input);
    const int result = session.Follow(
        session.Session().PostEepromRead(range.From, range.Length, pending->Temporary()));
    FinishTransfer(out, session, result, pending.get(), "EE data (BIN) succesfully stored");
  });
}

int EepromWrite(const CommonOptions& o, const RangeOptions& r) {
  Output out(o);
  Begin(out, o, "eeprom-write");
  out.Object()["file"] = r.File;
  return Guarded(out, [&] {
    RequireTestLevel();
    const RangeInput input = ParseRange(r);
    // Read once, like a firmware file; the job reads this copy by its path.
    const std::vector<uint8_t> bytes = ReadInputFile(r.File);
    // An empty input is refused before any connection is made.
    if (bytes.empty()) throw Failure(kExitBadInput, r.File + " is empty");
    // The bytes go into an unnamed temporary copy, and the job gets only that copy's path; a
    // non-empty Error ends the command with exit 1.
    const UnnamedCopy copy(bytes);
    if (!copy.Error().empty()) throw Failure(kExitBadInput, copy.Error());
    CliSession session(o, out);
    ConnectAndIdentify(session, out);
    const EepromRange range = FitRange(out, session.Unit(), input);
    const int result =
        session.Follow(session.Session().PostEepromWrite(range.From, range.Length, copy.Path()));
    // Set before FinishTransfer checks the result, so it also appears after a failed job.
    out.Object()["written"] = session.Unit().BlockLength;
    FinishTransfer(out, session, result, nullptr, "EE data (BIN) succesfully uploaded");
  });
}

int Peek(const CommonOptions& o, const std::string& address) {
  Output out(o);
  Begin(out, o, "peek");
  return Guarded(out, [&] {
    RequireTestLevel();
    const int at = Number(address, "ADDR", 0, kMaxAddress);
    out.Object()["address"] = at;
    CliSession session(o, out);
    ConnectAndIdentify(session, out);
    RequireByteAccess(session.Unit());
    uint8_t value = 0;
    // Anything other than kPosted is a failure; its cause comes from the session's last result.
    if (session.Session().ReadByte(at, value) != kPosted) {
      throw Failure(kExitJobFailed, "peek " + Hex4(at) + ": " + ByteFailure(LastResult(session)));
    }
    // The job is consumed only after it posted, before the value is reported.
    session.Session().ConsumeJob();
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    out.Object()["value"] = value;
    out.Result(text);
  });
}

int Poke(const CommonOptions& o, const std::string& address, const std::string& value) {
  Output out(o);
  Begin(out, o, "poke");
  return Guarded(out, [&] {
    RequireTestLevel();
    const int at = Number(address, "ADDR", 0, kMaxAddress);
    // The value is bounded to [0, 0xFF], so the cast to uint8_t keeps it.
    const auto byte = static_cast<uint8_t>(Number(value, "VALUE", 0, 0xFF));
    out.Object()["address"] = at;
    out.Object()["value"] = byte;
    CliSession session(o, out);
    ConnectAndIdentify(session, out);
    RequireByteAccess(session.Unit());
    if (session.Session().WriteByte(at, byte) != kPosted) {
      throw Failure(kExitJobFailed, "poke " + Hex4(at) + ": " + ByteFailure(LastResult(session)));
    }
    session.Session().ConsumeJob();
    char text[48];
    std::snprintf(text, sizeof text, "0x%02x written at 0x%04x", byte, at);
    out.Note(text);
  });
}

int Tunnel(const CommonOptions& o, const std::string& direction) {
  Output out(o);
  Begin(out, o, "tunnel");
  out.Object()["direction"] = direction;
  return Guarded(out, [&] {
    RequireTestLevel();
    const bool enter = direction == "enter";
    if (!enter && direction != "leave") {
      throw Failure(kExitBadInput, "tunnel wants enter or leave, not " + direction);
    }
    CliSession session(o, out);
    ConnectAndIdentify(session, out);
    const DEVICE_HEAD& h = session.Unit().Head;
    const bool inside = h.ViaTunnel != 0;
    // Entering is refused only when the bootloader lacks kLevelTunnel and the unit is not already
    // reached through a tunnel.
    if (enter && (h.CommandSetLevel & kLevelTunnel) == 0 && !inside) {
      throw Failure(kExitRefused, "this bootloader has no tunnel");
    }
    if (!enter && !inside) out.Note("not in a tunnel: the head is only read again");
    int result = -1;
    // The code passed is 0 to enter and 255 to leave; the job's own result comes back through
    // result.
    if (session.Session().Tunnel(enter ? 0 : 255, result) != kPosted) {
      throw Failure(kExitJobFailed, "the tunnel job was lost: the unit stopped answering");
    }
    session.Session().ConsumeJob();
    // The job is noted and recorded even when it failed, so the JSON object carries it before the
    // exit-4 check.
    session.NoteJob();
    session.RecordJob(out.Object());
    if (result != 0) throw Failure(kExitJobFailed, session.JobFailureText());
    // This replaces the device set by ConnectAndIdentify with the unit as the session holds it
    // after the job.
    out.Object()["device"] = DeviceJson(session.Unit());
    out.Result(DeviceText(session.Unit()));
  });
}

}  // namespace zazedura::cli
