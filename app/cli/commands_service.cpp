// Service commands: only on a workstation with a test level, as the window shows them
// only there.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "app/cli/commands.h"
#include "app/cli/device_report.h"
#include "app/cli/session.h"
#include "app/cli/system.h"
#include "device/workstation.h"
#include "link/link_channel.h"
#include "window/number_parser.h"

namespace zazedura::cli {

namespace {

constexpr int kByteAccess = 1;
constexpr int kEepromTransfers = 2;
constexpr int kLevelTunnel = 8;

void RequireTestLevel() {
  if (ReadTestLevel() != 0) return;
  throw Failure(kExitBadInput, "service commands need a workstation test level (a line PC<n> in " +
                                   SystemRootPath("test_zedrik.txt").string() + ")");
}

void Begin(Output& out, const CommonOptions& o, const char* command) {
  out.Object()["command"] = command;
  out.Object()["port"] = o.Port;
}

void ConnectAndIdentify(UnitSession& session, Output& out) {
  session.Connect();
  session.ReadHead();
  RefreshServices(session.Channel());
  out.Object()["device"] = DeviceJson(session.Channel());
}

// The target must be writable before the unit is touched.
void ProbeWritable(const PendingFile& pending, const std::string& target) {
  std::ofstream probe(pending.Temporary(), std::ios::binary);
  if (!probe) throw Failure(kExitBadInput, "cannot write " + target);
}

std::string Hex4(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

struct EepromRange {
  int From = 0;
  int Length = 0;
};

// The window's range rule (length = to - from + 1, cut at the EEPROM's end), with the
// ranges it would pass on unchecked refused.
EepromRange ParseRange(const RangeOptions& r) {
  EepromRange range;
  range.From = Number(r.From, "--from");
  const int to = Number(r.To, "--to");
  if (range.From < 0) throw Failure(kExitBadInput, "first address below 0: " + r.From);
  const int64_t length = static_cast<int64_t>(to) - range.From + 1;
  if (length <= 0) {
    throw Failure(kExitBadInput, "empty range: the last address " + Hex4(to) +
                                     " lies before the first " + Hex4(range.From));
  }
  range.Length = static_cast<int>(std::min<int64_t>(length, INT32_MAX));
  return range;
}

void FitRange(Output& out, const CVRKchan& ch, EepromRange& range) {
  if ((ch.Eeprom.ServiceFlags & kEepromTransfers) == 0) {
    throw Failure(kExitRefused, "this unit offers no EEPROM transfers");
  }
  const int size = ch.Eeprom.EepromSize;
  if (range.From >= size) {
    throw Failure(kExitBadInput, "first address " + Hex4(range.From) +
                                     " lies outside the EEPROM (" + std::to_string(size) +
                                     " bytes)");
  }
  if (static_cast<int64_t>(range.From) + range.Length > size) {
    range.Length = size - range.From;
    out.Note("range cut at the EEPROM's end: " + std::to_string(range.Length) + " bytes");
  }
  out.Object()["from"] = range.From;
  out.Object()["length"] = range.Length;
}

void FinishTransfer(Output& out, UnitSession& session, int result, PendingFile* pending,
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

const char* ByteFailure(int result) {
  if (result == 3) return "the unit did not take the address";
  if (result == 4) return "the unit did not answer the byte access";
  return "the byte access failed";
}

}  // namespace

int Number(const std::string& text, const char* what) {
  const auto value = ParseNumberStrict(text);
  if (!value) throw Failure(kExitBadInput, std::string(what) + ": not a number: " + text);
  return *value;
}

int Download(const CommonOptions& o, const std::string& file) {
  Output out(o);
  Begin(out, o, "download");
  out.Object()["file"] = file;
  return Guarded(out, [&] {
    RequireTestLevel();
    PendingFile pending(file);
    ProbeWritable(pending, file);
    UnitSession session(o, out);
    ConnectAndIdentify(session, out);
    CVRKchan& ch = session.Channel();
    const int result = session.Follow([&] { return ch.RequestDownload(pending.Temporary()); });
    FinishTransfer(out, session, result, &pending, "HEX succesfully stored");
  });
}

int EepromRead(const CommonOptions& o, const RangeOptions& r) {
  Output out(o);
  Begin(out, o, "eeprom-read");
  out.Object()["file"] = r.File;
  return Guarded(out, [&] {
    RequireTestLevel();
    EepromRange range = ParseRange(r);
    PendingFile pending(r.File);
    ProbeWritable(pending, r.File);
    UnitSession session(o, out);
    ConnectAndIdentify(session, out);
    CVRKchan& ch = session.Channel();
    FitRange(out, ch, range);
    const int result = session.Follow(
        [&] { return ch.RequestEepromRead(range.From, range.Length, pending.Temporary()); });
    FinishTransfer(out, session, result, &pending, "EE data (BIN) succesfully stored");
  });
}

int EepromWrite(const CommonOptions& o, const RangeOptions& r) {
  Output out(o);
  Begin(out, o, "eeprom-write");
  out.Object()["file"] = r.File;
  return Guarded(out, [&] {
    RequireTestLevel();
    EepromRange range = ParseRange(r);
    std::ifstream in(r.File, std::ios::binary | std::ios::ate);
    if (!in) throw Failure(kExitBadInput, "cannot read " + r.File);
    if (in.tellg() <= 0) throw Failure(kExitBadInput, r.File + " is empty");
    in.close();
    UnitSession session(o, out);
    ConnectAndIdentify(session, out);
    CVRKchan& ch = session.Channel();
    FitRange(out, ch, range);
    const int result =
        session.Follow([&] { return ch.RequestEepromWrite(range.From, range.Length, r.File); });
    out.Object()["written"] = ch.BlockLength.load();
    FinishTransfer(out, session, result, nullptr, "EE data (BIN) succesfully uploaded");
  });
}

int Peek(const CommonOptions& o, const std::string& address) {
  Output out(o);
  Begin(out, o, "peek");
  return Guarded(out, [&] {
    RequireTestLevel();
    const int at = Number(address, "ADDR");
    if (at < 0) throw Failure(kExitBadInput, "address below 0: " + address);
    out.Object()["address"] = at;
    UnitSession session(o, out);
    ConnectAndIdentify(session, out);
    CVRKchan& ch = session.Channel();
    if ((ch.Eeprom.ServiceFlags & kByteAccess) == 0) {
      throw Failure(kExitRefused, "this unit offers no single-byte access");
    }
    uint8_t value = 0;
    if (ch.RequestReadByte(at, value) != kPosted) {
      throw Failure(kExitJobFailed, "peek " + Hex4(at) + ": " + ByteFailure(ch.Result.load()));
    }
    ch.ConsumeJob();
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
    const int at = Number(address, "ADDR");
    if (at < 0) throw Failure(kExitBadInput, "address below 0: " + address);
    const auto byte = static_cast<uint8_t>(Number(value, "VALUE") & 0xFF);
    out.Object()["address"] = at;
    out.Object()["value"] = byte;
    UnitSession session(o, out);
    ConnectAndIdentify(session, out);
    CVRKchan& ch = session.Channel();
    if ((ch.Eeprom.ServiceFlags & kByteAccess) == 0) {
      throw Failure(kExitRefused, "this unit offers no single-byte access");
    }
    if (ch.RequestWriteByte(at, byte) != kPosted) {
      throw Failure(kExitJobFailed, "poke " + Hex4(at) + ": " + ByteFailure(ch.Result.load()));
    }
    ch.ConsumeJob();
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
    UnitSession session(o, out);
    ConnectAndIdentify(session, out);
    CVRKchan& ch = session.Channel();
    const bool inside = ch.Head.ViaTunnel != 0;
    if (enter && (ch.Head.CommandSetLevel & kLevelTunnel) == 0 && !inside) {
      throw Failure(kExitRefused, "this bootloader has no tunnel");
    }
    if (!enter && !inside) out.Note("not in a tunnel: the head is only read again");
    int result = -1;
    if (ch.RequestTest(enter ? 0 : 255, result) != kPosted) {
      throw Failure(kExitJobFailed, "the tunnel job was lost: the unit stopped answering");
    }
    ch.ConsumeJob();
    session.RecordJob(out.Object());
    if (result != 0) throw Failure(kExitJobFailed, session.JobFailureText());
    RefreshServices(ch);
    out.Object()["device"] = DeviceJson(ch);
    out.Result(DeviceText(ch));
  });
}

}  // namespace zazedura::cli
