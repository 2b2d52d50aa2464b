// zazedura-unit: a virtual unit on a pseudo-terminal. Prints the terminal's path, then
// serves the unit until end of input or SIGINT/SIGTERM. Commands on standard input:
// "power" restarts the unit, "dump" prints its records and digests, "stats" its traffic
// on one line, "save" writes the state file now.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "link/command_set.h"
#include "tools/virtual_unit/pty_server.h"
#include "tools/virtual_unit/virtual_unit.h"

namespace {

using namespace zazedura::unit;

template <class T>
struct Override {
  T Value{};
  CLI::Option* Option = nullptr;
  bool Given() const { return Option != nullptr && Option->count() > 0; }
};

struct Overrides {
  Override<int> Family, Processor, Variant, DeviceId, PageSize, HwReplyBytes, HwKey, Customer,
      BootVersion, BootLength, Booting;
  Override<uint32_t> FlashBytes, EepromBytes, FirmwareBytes;
  Override<std::string> Fuses, Note, Inner;
  bool BlankInfo = false;
};

struct Settings {
  std::string Profile = "atmega128";
  std::string Link;
  std::string State;
  std::string Stats;
  int LatencyMs = 0;
  Overrides Changes;
  UnitOptions Options;
};

template <class T>
void AddOverride(CLI::App& app, const char* name, Override<T>& o, const char* help) {
  o.Option = app.add_option(name, o.Value, help)->group("Profile fields");
}

// Fields stored in a byte or a word must not wrap silently.
void AddOverride(CLI::App& app, const char* name, Override<int>& o, const char* help, int most) {
  AddOverride(app, name, o, help);
  o.Option->check(CLI::Range(0, most));
}

void AddProfileOptions(CLI::App& app, Overrides& o) {
  AddOverride(app, "--family", o.Family, "0 AVR, 1 dsPIC, 2 SH-2, 3 SAMC21", 3);
  AddOverride(app, "--processor", o.Processor, "processor type code", 255);
  AddOverride(app, "--variant", o.Variant, "processor variant (long form)", 255);
  AddOverride(app, "--device-id", o.DeviceId, "device id register (long form)", 0xFFFF);
  AddOverride(app, "--flash-size", o.FlashBytes, "flash bytes");
  AddOverride(app, "--page-size", o.PageSize, "flash page bytes", 256);
  AddOverride(app, "--hw-reply-bytes", o.HwReplyBytes, "AVR: 1 or 2 bytes of flash top", 2);
  AddOverride(app, "--hw-key", o.HwKey, "hardware key", 0xFFFF);
  AddOverride(app, "--customer", o.Customer, "customer version", 255);
  AddOverride(app, "--boot-version", o.BootVersion, "bootloader version (gives the level)", 255);
  AddOverride(app, "--boot-length", o.BootLength, "bootloader length in 256-byte units", 255);
  AddOverride(app, "--fuses", o.Fuses, "fuse and lock bytes in hex, e.g. \"2e fc ff ca\"");
  AddOverride(app, "--eeprom-size", o.EepromBytes, "EEPROM bytes, 0 for none");
  AddOverride(app, "--firmware-size", o.FirmwareBytes, "bytes of stand-in firmware");
  AddOverride(app, "--note", o.Note, "note text");
  AddOverride(app, "--booting", o.Booting, "booting flag, info block byte 47", 255);
  AddOverride(app, "--inner", o.Inner, "profile behind the tunnel");
  app.add_flag("--blank-info", o.BlankInfo, "start with an empty info block")
      ->group("Profile fields");
}

void AddFaultOptions(CLI::App& app, UnitOptions& u) {
  const char* g = "Faults and realism";
  FaultPlan& f = u.Faults;
  app.add_option("--seed", f.Seed, "seed of the byte faults")->group(g);
  app.add_option("--corrupt-to-unit", f.CorruptToUnit, "rate of corrupted host bytes")->group(g);
  app.add_option("--lose-to-unit", f.LoseToUnit, "rate of lost host bytes")->group(g);
  app.add_option("--corrupt-to-host", f.CorruptToHost, "rate of corrupted unit bytes")->group(g);
  app.add_option("--lose-to-host", f.LoseToHost, "rate of lost unit bytes")->group(g);
  app.add_option("--silent-after", f.SilentAfterFrames, "stop answering after N frames")->group(g);
  app.add_option("--wrong-writes", f.WrongPageWrites, "the next N page writes go wrong")->group(g);
  app.add_option("--power-cycle-at", f.PowerCycleAtFrame, "restart at frame N")->group(g);
  app.add_flag("--pace", u.PaceWire, "answer after the wire time, 10 bits per byte")->group(g);
  app.add_option("--page-write-ms", u.PageWriteMs, "time of one page program")->group(g);
  app.add_option("--spin-us", u.SpinMicros, "spin this long before a paced answer is due")
      ->check(CLI::Range(0, 10000))
      ->group(g);
}

std::string ProfileList() {
  std::ostringstream out;
  out << "Profiles:\n";
  for (const auto& p : Profiles()) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-14s%s\n", p.Name.c_str(), p.Title.c_str());
    out << line;
  }
  out << "\nStandard input: power (restart the unit), dump (records and digests), stats\n"
         "(traffic, page programs, pacing), save, quit.";
  return out.str();
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& out) {
  std::istringstream in(text);
  std::string word;
  out.clear();
  while (in >> word) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(word.c_str(), &end, 16);
    if (*end != '\0' || v > 0xFF) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// The AVR info block carries a copy of the hardware record, kept in step with overrides.
void RefreshRecordCopy(UnitProfile& p) {
  if (p.InfoBlock[47] == 0xFF) return;
  CopyRecordIntoInfoBlock(p);
}

template <class Field, class T>
void Apply(const Override<T>& o, Field& field) {
  if (o.Given()) field = static_cast<Field>(o.Value);
}

bool ApplyOverrides(const Overrides& o, UnitProfile& p, std::string& error) {
  Apply(o.Family, p.Family);
  Apply(o.Processor, p.ProcessorCode);
  Apply(o.Variant, p.ProcessorVariant);
  Apply(o.DeviceId, p.DeviceId);
  Apply(o.FlashBytes, p.FlashBytes);
  Apply(o.PageSize, p.PageSize);
  Apply(o.HwReplyBytes, p.HwReplyBytes);
  Apply(o.HwKey, p.HwKey);
  Apply(o.Customer, p.CustomerVersion);
  Apply(o.BootVersion, p.BootVersion);
  Apply(o.BootLength, p.BootLength);
  Apply(o.EepromBytes, p.EepromBytes);
  Apply(o.FirmwareBytes, p.FirmwareBytes);
  Apply(o.Inner, p.Inner);
  if (o.Fuses.Given() && !ParseHexBytes(o.Fuses.Value, p.Fuses)) {
    error = "--fuses wants hex bytes";
    return false;
  }
  if (o.Note.Given()) {
    p.Note.fill(0x00);
    std::copy_n(o.Note.Value.begin(), std::min(o.Note.Value.size(), p.Note.size()), p.Note.begin());
  }
  Apply(o.Booting, p.InfoBlock[47]);
  if (o.BlankInfo) p.InfoBlock.fill(0xFF);
  RefreshRecordCopy(p);
  error = CheckProfile(p);
  return error.empty();
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string text;
  char cell[4];
  for (uint8_t b : bytes) {
    std::snprintf(cell, sizeof cell, "%s%02x", text.empty() ? "" : " ", b);
    text += cell;
  }
  return text;
}

std::string NoteText(const std::array<uint8_t, 128>& note) {
  std::string text;
  for (uint8_t b : note) {
    if (b == 0x00 || b == 0xFF) continue;
    text += std::isprint(b) != 0 ? static_cast<char>(b) : '?';
  }
  return text;
}

void Dump(VirtualUnit& unit) {
  const UnitProfile& p = unit.Profile();
  std::printf("profile %s: family %d, hardware key 0x%04x, customer %u, level %d, speed %u\n",
              p.Name.c_str(), p.Family, p.HwKey, p.CustomerVersion, unit.Layout().Level,
              unit.Baud());
  std::printf("info %s\n", HexBytes(unit.InfoBlock()).c_str());
  std::printf("note \"%s\"\n", NoteText(unit.Note()).c_str());
  std::printf("fuses %s\n", HexBytes(unit.Fuses()).c_str());
  std::printf("eeprom %s (%zu bytes)\n", Digest(unit.Eeprom()).c_str(), unit.Eeprom().size());
  std::printf("flash %s (%zu bytes)\n", Digest(unit.Flash()).c_str(), unit.Flash().size());
  std::fflush(stdout);
}

// What crossed the wire and how the pacing kept up: enough to compute the time an
// exchange sequence cannot undercut. Pairs of name=value, separated by `between`.
std::string StatsText(const VirtualUnit& unit, char between) {
  const UnitCounters& c = unit.Counters();
  const auto whole = [](int64_t v) { return std::to_string(v); };
  const auto fraction = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", v);
    return std::string(text);
  };
  const auto epoch = [&](std::chrono::system_clock::time_point t) {
    return fraction(std::chrono::duration<double>(t.time_since_epoch()).count());
  };
  const std::pair<const char*, std::string> fields[] = {
      {"bytes_to_unit", whole(c.BytesToUnit)},
      {"bytes_to_host", whole(c.BytesToHost)},
      {"wire_s", fraction(c.WireSeconds)},
      {"page_programs", whole(c.PagePrograms)},
      {"page_write_ms", whole(unit.Options().PageWriteMs)},
      {"frames", whole(c.Frames)},
      {"nacks", whole(c.Nacks)},
      {"begin_bytes", whole(c.BeginBytes)},
      {"double_ack_probes", whole(c.DoubleAckProbes)},
      {"resets", whole(c.FramesByOpcode[zazedura::RESET])},
      {"lock_writes", whole(c.FramesByOpcode[zazedura::LK_FUSES])},
      {"paced_answers", whole(c.PacedAnswers)},
      {"late_total_s", fraction(c.LateSeconds)},
      {"late_max_s", fraction(c.MostLateSeconds)},
      {"first_in_epoch_s", epoch(c.FirstByteIn)},
      {"last_out_epoch_s", epoch(c.LastByteOut)},
  };
  std::string text;
  for (const auto& [name, value] : fields) {
    if (!text.empty()) text += between;
    text += std::string(name) + "=" + value;
  }
  return text;
}

void WriteStatsFile(const VirtualUnit& unit, const std::string& path) {
  if (path.empty()) return;
  const std::string temporary = path + ".new";
  std::ofstream out(temporary, std::ios::trunc);
  out << StatsText(unit, '\n') << "\n";
  out.close();
  std::error_code ignored;
  if (out) std::filesystem::rename(temporary, path, ignored);
  if (!out || ignored) std::cerr << "zazedura-unit: cannot write " << path << "\n";
}

void LoadStateFile(VirtualUnit& unit, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::vector<uint8_t> state((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (!unit.LoadState(state)) {
    std::cerr << "zazedura-unit: " << path << " holds another unit or is damaged; starting fresh\n";
  }
}

void SaveStateFile(VirtualUnit& unit, const std::string& path) {
  if (path.empty()) return;
  const std::vector<uint8_t> state = unit.SaveState();
  const std::string temporary = path + ".new";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(state.data()),
            static_cast<std::streamsize>(state.size()));
  out.close();
  std::error_code ignored;
  if (out) std::filesystem::rename(temporary, path, ignored);
  if (!out || ignored) std::cerr << "zazedura-unit: cannot write " << path << "\n";
}

// Standard input, line by line; false at end of input or on "quit".
class Console {
 public:
  Console(VirtualUnit& unit, const Settings& settings) : unit_(unit), settings_(settings) {}

  bool Take() {
    char chunk[512];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!Run(line)) return false;
    }
    return true;
  }

 private:
  bool Run(std::string line) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0) {
      line.pop_back();
    }
    if (line == "quit") return false;
    if (line == "power") {
      unit_.PowerCycle();
    } else if (line == "dump") {
      Dump(unit_);
    } else if (line == "stats") {
      std::printf("stats %s\n", StatsText(unit_, ' ').c_str());
      std::fflush(stdout);
    } else if (line == "save") {
      SaveStateFile(unit_, settings_.State);
    } else if (!line.empty()) {
      std::cerr << "zazedura-unit: commands are power, dump, stats, save, quit\n";
    }
    return true;
  }

  VirtualUnit& unit_;
  const Settings& settings_;
  std::string pending_;
};

int SignalDescriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

int Serve(const Settings& settings, UnitProfile profile) {
  // The paced answers wait on timers: the default slack of 50 us would make each one late.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  VirtualUnit unit(std::move(profile), settings.Options);
  if (!settings.State.empty()) LoadStateFile(unit, settings.State);
  PtyOptions pty;
  pty.LinkPath = settings.Link;
  pty.LatencyMs = settings.LatencyMs;
  PtyServer server(unit, pty);
  std::string error;
  if (!server.Open(error)) {
    std::cerr << "zazedura-unit: " << error << "\n";
    return 1;
  }
  std::printf("%s\n", server.SlavePath().c_str());
  std::fflush(stdout);
  const int signals = SignalDescriptor();
  Console console(unit, settings);
  for (bool running = true; running;) {
    pollfd extra[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    server.Step(extra, 1000);
    if ((extra[1].revents & POLLIN) != 0) running = false;
    if ((extra[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !console.Take()) running = false;
  }
  SaveStateFile(unit, settings.State);
  WriteStatsFile(unit, settings.Stats);
  if (signals >= 0) ::close(signals);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zazedura-unit: a virtual unit's bootloader on a pseudo-terminal"};
  app.set_version_flag("-V,--version", "zazedura-unit " ZAZEDURA_VERSION);
  Settings settings;
  std::vector<std::string> names;
  for (const auto& p : Profiles()) names.push_back(p.Name);
  app.add_option("--profile", settings.Profile, "the unit to stand in for")
      ->check(CLI::IsMember(names))
      ->capture_default_str();
  app.add_option("--link", settings.Link, "make this path a symbolic link to the terminal");
  app.add_option("--state", settings.State, "keep flash, EEPROM and fuses in this file");
  app.add_option("--stats", settings.Stats, "write the traffic and pacing figures here on exit");
  AddProfileOptions(app, settings.Changes);
  AddFaultOptions(app, settings.Options);
  app.add_option("--latency", settings.LatencyMs,
                 "ms a USB serial adapter holds bytes, both ways (1-16 are usual)")
      ->check(CLI::Range(0, 1000))
      ->group("Faults and realism");
  app.footer(ProfileList());
  CLI11_PARSE(app, argc, argv);

  UnitProfile profile = *FindProfile(settings.Profile);
  std::string error;
  if (!ApplyOverrides(settings.Changes, profile, error)) {
    std::cerr << "zazedura-unit: " << error << "\n";
    return 2;
  }
  return Serve(settings, std::move(profile));
}
