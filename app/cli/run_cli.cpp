/*
 * Builds the whole CLI11 command tree, parses argv and dispatches to exactly one command function.
 * Option values land in local structs (the shared CommonOptions plus one struct per command),
 * which are passed on after parsing. Before parsing, an unknown first word is caught and given a
 * clearer message. After parsing, Ctrl-C handling and the non-verify marker are set up, optional
 * texts are copied only when given, and unit commands get their tunnel checks and port choice
 * before their function runs.
 */
#include "app/cli/run_cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <optional>

#include "app/cli/commands.h"
#include "app/cli/station.h"
#include "app/cli/system.h"
#include "app/cli/usage_rules.h"
#include "device/workstation.h"
#include "firmware/run_state.h"
#include "jobs/job_engine.h"

namespace zazedura::cli {

namespace {

// This line opens the help footer, above the list of exit codes.
constexpr const char* kNumbers = "Numbers: decimal, 0x.. hexadecimal or 0b.. binary.";

void AddOutputOptions(CLI::App* command, CommonOptions& o) {
  command->add_flag("--json", o.Json, "one JSON object on stdout at the end");
  command->add_flag("--quiet", o.Quiet, "no progress and no remarks on stderr");
}

void AddUnitOptions(CLI::App* command, CommonOptions& o) {
  command->add_option("-p,--port", o.Port,
                      "serial port (a pseudo-terminal path works too); may be left out when "
                      "exactly one is present");
  // WaitProblem checks the value, and capture_default_str shows the initial o.WaitSeconds in the
  // help text.
  command->add_option("--wait", o.WaitSeconds, "seconds to wait for the bootloader to answer")
      ->check(CLI::Validator(WaitProblem, "SECONDS 0.1-3600", "WAIT"))
      ->capture_default_str();
  AddOutputOptions(command, o);
  command->add_option("--trace", o.Trace, "write every frame sent and received to this file");
  command->add_flag("-v,--verbose", o.Verbose, "show job steps and retries on stderr");
  command->add_flag("--tunnel", o.Tunnel,
                    "enter the tunnel first and work on the unit behind it (test level)");
}

// Scans the raw argv before parsing, because a usage error must still answer in JSON and o.Json is
// not yet set at that point. Only the exact word "--json" matches.
bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// Always returns kExitBadInput. The message goes to stderr, and under --json a small object also
// goes to stdout.
int UsageError(const std::string& message, bool json) {
  std::fprintf(stderr, "%s\nRun with --help for more information.\n", message.c_str());
  if (json) {
    Json object{{"exit_code", kExitBadInput}, {"error", message}};
    // The message quotes the argument, which may hold any byte: never let the dump throw.
    std::puts(object.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  }
  return kExitBadInput;
}

// CLI11 calls a word that names no command "a subcommand is required".
std::optional<std::string> UnknownCommand(CLI::App& app, int argc, char** argv) {
  // With no arguments, or an option such as --help or -V first, the decision is left to CLI11. For
  // "zazedura-cli flash" the message reads "unknown command 'flash'; the commands are: ports,
  // info, ...".
  if (argc < 2 || argv[1][0] == '-') return std::nullopt;
  std::string names;
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_name() == argv[1]) return std::nullopt;
    names += (names.empty() ? "" : ", ") + command->get_name();
  }
  return "unknown command '" + std::string(argv[1]) + "'; the commands are: " + names;
}

// A unit command without -p takes the only serial port present.
void ChoosePortIfNoneNamed(CommonOptions& o) {
  // An explicit -p always wins. Otherwise an empty port from ChoosePort makes its Problem text the
  // usage failure.
  if (!o.Port.empty()) return;
  const PortChoice choice = ChoosePort(ScanSerialPorts());
  if (choice.Port.empty()) throw Failure(kExitBadInput, choice.Problem);
  o.Port = choice.Port;
  if (!o.Quiet) std::fprintf(stderr, "using %s, the only serial port present\n", o.Port.c_str());
}

}  // namespace

int RunCli(int argc, char** argv) {
  CLI::App app{"zazedura-cli: firmware uploader for ignition and engine-control units"};
  // Exactly one subcommand must be given; CLI11 rejects none or more than one.
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", "zazedura-cli " ZAZEDURA_VERSION);
  app.footer(std::string(kNumbers) +
             "\nExit codes: 0 success, 1 bad usage or input, 2 no bootloader answered, "
             "3 refused by a check or answered No, 4 the job failed.");
  CommonOptions o;
  UploadOptions upload;
  RangeOptions range;
  CheckOptions check;
  HexOptions hex;
  std::string file, address, value, direction, note, customer, unitVersion;

  CLI::App* ports = app.add_subcommand("ports", "list the serial ports present");
  AddOutputOptions(ports, o);

  CLI::App* info = app.add_subcommand("info", "connect and show the unit's information");
  AddUnitOptions(info, o);

  CLI::App* up =
      app.add_subcommand("upload", "check a firmware file against the unit and program it");
  AddUnitOptions(up, o);
  // RunMode is read while the parser is built, so it must already be set when RunCli is called;
  // main sets it through StartUp first.
  CLI::Option* fileOption =
      up->add_option("FILE", upload.File, "Intel HEX or Motorola S-record file");
  // A special updater carries its firmware; any other copy needs the file named.
  if (RunMode.load() == kRunNormal) fileOption->required();
  up->add_flag("--yes", upload.Yes, "answer Yes to the version and customer questions");
  up->add_flag("--force", upload.Force,
               "with --yes: also program a file named for other hardware or a bootloader");
  // The option pointer is kept so that "not given" can be told apart from an empty value after
  // parsing.
  CLI::Option* noteOption =
      up->add_option("--note", note, "note to write (~ marks an empty cell); default: keep it");
  up->add_flag("--readback", upload.ReadBack,
               "read every written page back and compare it, on every bootloader level");
  up->add_flag("--dry-run", upload.DryRun, "check and load the file, write nothing");
  up->add_option("--record", upload.Record, "append one JSON line per attempt to this file");

  CLI::App* down = app.add_subcommand("download", "read the firmware back into a HEX file");
  AddUnitOptions(down, o);
  down->add_option("FILE", file, "HEX file to write")->required();

  CLI::App* eeRead = app.add_subcommand("eeprom-read", "EEPROM range to a binary file");
  CLI::App* eeWrite = app.add_subcommand("eeprom-write", "binary file to an EEPROM range");
  for (CLI::App* ee : {eeRead, eeWrite}) {
    AddUnitOptions(ee, o);
    ee->add_option("--from", range.From, "first address")->required();
    ee->add_option("--to", range.To, "last address")->required();
    ee->add_option("FILE", range.File, "binary file")->required();
  }

  CLI::App* peek = app.add_subcommand("peek", "read one byte of the processor's data space");
  AddUnitOptions(peek, o);
  peek->add_option("ADDR", address, "address")->required();

  CLI::App* poke = app.add_subcommand("poke", "write one byte of the processor's data space");
  AddUnitOptions(poke, o);
  poke->add_option("ADDR", address, "address")->required();
  poke->add_option("VALUE", value, "value (its low byte is written)")->required();

  CLI::App* tunnel = app.add_subcommand("tunnel", "enter or leave the tunnel to a unit behind");
  AddUnitOptions(tunnel, o);
  tunnel->add_option("DIRECTION", direction, "enter or leave")
      ->required()
      ->check(CLI::IsMember({"enter", "leave"}));

  CLI::App* chk = app.add_subcommand("check", "check a firmware name against a hardware key");
  AddOutputOptions(chk, o);
  chk->add_option("FILE", check.File, "firmware file name or path")->required();
  chk->add_option("--hw-key", check.HwKey, "the unit's hardware key")->required();
  CLI::Option* customerOption =
      chk->add_option("--customer", customer,
                      "the unit's customer version byte (default: the file's own, not checked)");
  CLI::Option* versionOption =
      chk->add_option("--unit-version", unitVersion, "the unit's HEX version, yymmddx[+]");

  CLI::App* hx = app.add_subcommand("hex", "load a HEX file into an image and write it out");
  AddOutputOptions(hx, o);
  hx->add_option("IN", hex.In, "Intel HEX or Motorola S-record file")->required();
  hx->add_option("--size", hex.Size, "image size in bytes")->required();
  hx->add_option("--first-address", hex.FirstAddress, "first address kept")->capture_default_str();
  hx->add_option("--out", hex.Out, "Intel HEX file to write")->required();
  // The updater subcommands keep their own option values in a static struct; their results come
  // back through RunUpdaterCommand.
  AddUpdaterCommands(app, o);

  StationOptions station;
  CLI::App* st = app.add_subcommand(
      "station", "program unit after unit on several ports at once, with a record per unit");
  AddOutputOptions(st, o);
  // This is not required; the station function receives station.File as parsed.
  st->add_option("FIRMWARE", station.File, "Intel HEX or Motorola S-record file");
  st->add_option("-p,--port", station.Ports, "a serial port of the station; repeat for more")
      ->required();
  st->add_option("--record", station.Record, "append one JSON line per unit to this file");
  st->add_option("--count", station.Count, "stop after this many finished units")
      ->check(CLI::Range(1, 1000000));
  st->add_flag("--yes", station.Yes,
               "answer Yes to the version and customer questions (never to other hardware)");
  st->add_flag("--readback", station.ReadBack,
               "read every written page back and compare it, on every bootloader level");

  CLI::App* version = app.add_subcommand("version", "print the program's version");

  const bool json = WantsJson(argc, argv);
  if (const auto unknown = UnknownCommand(app, argc, argv)) return UsageError(*unknown, json);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Exit code 0 marks a help or version flag; app.exit prints the text and returns 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    return UsageError(e.what(), json);
  }
  // The version subcommand prints and leaves before the Ctrl-C handler is set up.
  if (*version) {
    std::puts("zazedura-cli " ZAZEDURA_VERSION);
    return kExitOk;
  }

  // Runs only after a successful parse, so help and usage errors never install the handler.
  CatchInterrupt();
  NonVerify.store(NonVerifyMarkerPresent() ? 1 : 0);
  // When --note is absent, upload.Note keeps its default, which the help text describes as keeping
  // the unit's note.
  if (noteOption->count() > 0) upload.Note = note;
  if (customerOption->count() > 0) check.Customer = customer;
  if (versionOption->count() > 0) check.UnitVersion = unitVersion;

  if (*ports) return Ports(o);
  // Only the unit command that was given passes the continue check. A failure in its preparation
  // is reported through Output.Finish at once, before any port is opened.
  for (const CLI::App* unitCommand : {info, up, down, eeRead, eeWrite, peek, poke, tunnel}) {
    if (!*unitCommand) continue;
    try {
      if (o.Tunnel && unitCommand == tunnel) {
        throw Failure(kExitBadInput, "--tunnel: the tunnel command enters or leaves it itself");
      }
      // RequireTestLevel is called only when --tunnel is given; if it throws, its Failure is
      // reported by the catch below.
      if (o.Tunnel) RequireTestLevel();
      ChoosePortIfNoneNamed(o);
    } catch (const Failure& f) {
      Output out(o);
      return out.Finish(f.Code(), f.what());
    }
  }
  if (*info) return Info(o);
  if (*up) return Upload(o, upload);
  if (*down) return Download(o, file);
  if (*eeRead) return EepromRead(o, range);
  if (*eeWrite) return EepromWrite(o, range);
  if (*peek) return Peek(o, address);
  if (*poke) return Poke(o, address, value);
  if (*tunnel) return Tunnel(o, direction);
  if (*chk) return Check(o, check);
  if (*st) return Station(o, station);
  if (*hx) return Hex(o, hex);
  // The updater commands are tried last; kExitBadInput is the fallback when no branch claimed the
  // parse.
  if (const std::optional<int> code = RunUpdaterCommand(o)) return *code;
  return kExitBadInput;
}

}  // namespace zazedura::cli
