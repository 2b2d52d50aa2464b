// Special updaters from the command line: building one, and showing the archive a file
// carries with what our start-up would make of it.
#include <CLI/CLI.hpp>
#include <optional>

#include "app/cli/commands.h"
#include "archive/archive.h"
#include "archive/embedded_startup.h"
#include "archive/updater_builder.h"
#include "firmware/run_state.h"

namespace zazedura::cli {

namespace {

#ifdef _WIN32
// The program copied into an updater when --exe is not given, looked for in the running
// executable's own directory; the name has .exe only on Windows builds.
constexpr char kWindowProgram[] = "zazedura.exe";
#else
constexpr char kWindowProgram[] = "zazedura";
#endif

// Holds the two subcommands and the strings that CLI11 writes option values into.
// AddUpdaterCommands fills it while the parser is built, and RunUpdaterCommand reads it once
// parsing is done.
struct UpdaterCommands {
  CLI::App* Create = nullptr;
  CLI::App* List = nullptr;
  std::string Firmware;
  std::string Exe;
  std::string Out;
  std::string File;
};

// A function-local static gives the option targets registered with CLI11 one fixed address that
// outlives AddUpdaterCommands, so the values are still there when RunUpdaterCommand reads them.
UpdaterCommands& Commands() {
  static UpdaterCommands commands;
  return commands;
}

// Any mode other than the two named ones reads as "normal uploader", including numbers the switch
// does not know.
const char* RunModeText(int mode) {
  switch (mode) {
    case kRunSpecialUpdater:
      return "special updater";
    case kRunFuseTester:
      return "fuse tester";
    default:
      return "normal uploader";
  }
}

// The build of the program being copied: its own file name's mark, else ours.
std::string BuildMarkOf(const std::filesystem::path& exe) {
  // BuildMarkFromFileName gives an empty string when the file name carries no mark; in that case
  // BuildMark is used instead.
  const std::string named = BuildMarkFromFileName(exe.filename().string());
  return named.empty() ? BuildMark : named;
}

// The command name and firmware are put into the output object before the guarded body runs, so
// they are already there when any later step throws.
int UpdaterCreate(const CommonOptions& o, const UpdaterCommands& c) {
  Output out(o);
  out.Object()["command"] = "updater-create";
  out.Object()["firmware"] = c.Firmware;
  return Guarded(out, [&] {
    UpdaterRequest request;
    request.Firmware = c.Firmware;
    // Without --exe, the program is looked for in this program's directory under kWindowProgram;
    // for example, a CLI at /opt/z/zazedura-cli copies /opt/z/zazedura.
    request.Executable = c.Exe.empty() ? OwnExecutablePath().parent_path() / kWindowProgram
                                       : std::filesystem::path(c.Exe);
    request.Output = c.Out;
    // The mark comes from the executable being copied rather than from this program, so the
    // updater states the build it was made from.
    request.BuildMark = BuildMarkOf(request.Executable);
    out.Object()["exe"] = request.Executable.string();
    out.Object()["build_mark"] = request.BuildMark;
    const UpdaterResult result = CreateUpdater(request);
    // Any nonzero code from CreateUpdater becomes an input failure carrying the builder's own
    // message; nothing after this line runs.
    if (result.Code != 0) throw Failure(kExitBadInput, result.Message);
    // Starting from an explicit array means an empty accepted list is written as [] rather than
    // null.
    Json accepted = Json::array();
    for (const AcceptedHardware& hw : result.Accepted) {
      accepted.push_back({{"key", hw.Key}, {"name", hw.Name}});
    }
    out.Object()["output"] = result.Output.string();
    out.Object()["included_hex"] = result.EntryName;
    out.Object()["accepting"] = accepted;
    out.Object()["accepting_list"] = result.AcceptingList;
    // In plain-text mode, the output path and then the accepting list go to stdout, and the
    // builder's message goes to stderr as a note.
    out.Result(result.Output.string());
    out.Result(result.AcceptingList);
    out.Note(result.Message);
  });
}

// Walks the tree depth first. Each entry gives one JSON element and one text line, and a directory
// comes before its contents, with child paths joined by a backslash: a directory "fw" holding
// "a.hex" lists "fw", then "fw\a.hex".
void ListEntries(const QUARN_FILE& directory, const std::string& prefix, Output& out, Json& list) {
  for (const QUARN_FILE& entry : directory.children) {
    const std::string path = prefix + std::string(entry.Name());
    const bool isDirectory = entry.IsDirectory();
    const std::string time = FileTimeIso8601(entry.time);
    // A directory always reports size 0, whatever its size field holds.
    list.push_back({{"path", path},
                    {"kind", isDirectory ? "directory" : "file"},
                    {"size", isDirectory ? 0u : entry.size},
                    {"packed_size", entry.packedSize},
                    {"offset", entry.offset},
                    {"time", time}});
    // Only the fixed columns go through the 160-byte buffer. The path is appended afterwards as a
    // std::string, so a long path is never cut short.
    char line[160];
    std::snprintf(line, sizeof line, "%-9s %8u %8u %8u  %s  ", isDirectory ? "directory" : "file",
                  isDirectory ? 0u : entry.size, entry.packedSize, entry.offset, time.c_str());
    out.Result(line + path);
    if (isDirectory) ListEntries(entry, path + "\\", out, list);
  }
}

// The first file entry whose content does not come out whole, if any.
const QUARN_FILE* Unreadable(const QUARN_FILE& directory) {
  // The search is depth first: directories recurse and files are inflated one by one. It stops at
  // the first failure, and the pointer it returns points into the archive's own tree.
  for (const QUARN_FILE& entry : directory.children) {
    const QUARN_FILE* bad = entry.IsDirectory()   ? Unreadable(entry)
                            : InflateEntry(entry) ? nullptr
                                                  : &entry;
    if (bad != nullptr) return bad;
  }
  return nullptr;
}

int ArchiveList(const CommonOptions& o, const std::string& file) {
  Output out(o);
  out.Object()["command"] = "archive-list";
  out.Object()["file"] = file;
  return Guarded(out, [&] {
    CQuarn archive;
    const std::filesystem::path path = file;
    const StartupReport report = InspectExecutable(path, path.filename().string(), archive);
    // This is computed before the checks because both damage messages quote the offset.
    const std::string start = std::to_string(report.ArchiveStart);
    if (report.OpenResult == kQuarnNoHost) throw Failure(kExitBadInput, "cannot open " + file);
    if (report.OpenResult == kQuarnNoArchive) {
      throw Failure(kExitBadInput, file + " carries no archive");
    }
    if (report.OpenResult == kQuarnDamaged) {
      throw Failure(kExitBadInput, file + ": the archive at offset " + start + " is damaged");
    }
    // The whole tree is inflated before anything is listed, so a damaged archive produces no
    // partial listing.
    if (const QUARN_FILE* bad = Unreadable(archive.Root)) {
      throw Failure(kExitBadInput, file + ": the archive at offset " + start + " is damaged: " +
                                       std::string(bad->Name()) + " does not inflate to its size");
    }
    const RunDetection& d = report.Detection;
    out.Object()["start"] = report.ArchiveStart;
    out.Result("archive at offset " + start);
    out.Result("kind          size   packed   offset  time                  path");
    Json entries = Json::array();
    ListEntries(archive.Root, "", out, entries);
    out.Object()["entries"] = entries;
    out.Object()["run_mode"] = d.RunMode;
    out.Object()["included_hex"] = d.IncludedHexName;
    out.Object()["build_mark"] = d.BuildMark;
    out.Object()["corrupted"] = d.Corrupted;
    // When start-up would judge the file corrupted, the text output shows only kCorruptedText. Run
    // mode, included name and build mark still go into the JSON object above.
    if (d.Corrupted) {
      out.Result(std::string("start-up: ") + kCorruptedText);
      return;
    }
    // The number is printed with its text; a fuse-tester file, for example, shows its mode number
    // followed by "(fuse tester)".
    out.Result("run mode: " + std::to_string(d.RunMode) + " (" + RunModeText(d.RunMode) + ")");
    out.Result("included: " + d.IncludedHexName);
    out.Result("build mark: " + d.BuildMark);
  });
}

}  // namespace

void AddUpdaterCommands(CLI::App& app, CommonOptions& o) {
  UpdaterCommands& c = Commands();
  c.Create = app.add_subcommand("updater-create", "build a special updater for one firmware");
  c.Create->add_option("FIRMWARE", c.Firmware, "Intel HEX or Motorola S-record file")->required();
  c.Create->add_option("--exe", c.Exe, "program to copy (default: zazedura beside this one)");
  c.Create->add_option("--out", c.Out, "updater to write (default: beside the firmware)");
  c.List = app.add_subcommand("archive-list", "show the archive appended to a file");
  c.List->add_option("FILE", c.File, "file carrying an archive")->required();
  // The two flags are added to each subcommand separately, and both write into the CommonOptions
  // shared with every other command.
  for (CLI::App* command : {c.Create, c.List}) {
    command->add_flag("--json", o.Json, "one JSON object on stdout at the end");
    command->add_flag("--quiet", o.Quiet, "no remarks on stderr");
  }
}

std::optional<int> RunUpdaterCommand(const CommonOptions& o) {
  const UpdaterCommands& c = Commands();
  // The null checks cover a call made before AddUpdaterCommands. Returning nullopt when neither
  // subcommand was parsed lets the caller try its other commands.
  if (c.Create != nullptr && c.Create->parsed()) return UpdaterCreate(o, c);
  if (c.List != nullptr && c.List->parsed()) return ArchiveList(o, c.File);
  return std::nullopt;
}

}  // namespace zazedura::cli
