/*
 * Builds a special updater: the program's bytes before any archive of their own, followed by a new
 * archive holding the firmware file and an empty build-mark entry. Build first checks the firmware
 * name and hardware keys, then the names as the start-up would read them, then the output path; it
 * then reads the program and firmware and proves the firmware with a full LoadHex. It then writes
 * into a temporary file beside the output, appends the archive, and reads it back through the
 * start-up path before renaming it over the output. Each failure throws a Refusal, which
 * CreateUpdater turns into code 1 and a message.
 */
#include "archive/updater_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include "archive/archive.h"
#include "archive/embedded_startup.h"
#include "firmware/hex_file.h"
#include "firmware/line_source.h"
#include "firmware/naming.h"
#include "firmware/platform.h"
#include "firmware/run_state.h"

namespace zazedura {

namespace {

constexpr uint8_t kNoCustomer = 255;  // no subversion equals it: a suffixed name fits no key
constexpr char kBuildEntryFormat[] = "%s_VRK.exe";
constexpr std::size_t kVersionMarkLength = 8;  // yymmddx_

struct OutputRule {
  const char* Found;
  const char* Replacement;
};

// Checked in order and the first hit wins, so "_HW1.mot" must precede ".mot" or "x_HW1.mot" would
// lose its hardware suffix; everything from the found text on is dropped.
constexpr OutputRule kOutputRules[] = {
    {"_HW1.mot", "_Al_box_uploader"},
    {"_HW2.mot", "_plastic_box_uploader"},
    {".hex", "_uploader"},
    {".mot", "_uploader"},
};
// Used when no rule matches, e.g. a firmware name with neither extension.
constexpr char kPlainSuffix[] = "_uploader";
#ifdef _WIN32
constexpr char kProgramExtension[] = ".exe";
#else
constexpr char kProgramExtension[] = "";
#endif

// Ends the build with a reason.
struct Refusal {
  std::string Message;
};

// snprintf cuts the result to 511 characters.
std::string Formatted(const char* format, const std::string& text) {
  char line[512];
  std::snprintf(line, sizeof line, format, text.c_str());
  return line;
}

// Wider than IsIncludedHexName: the seventh character may be anything from '@' to 'z', which
// CheckStartupAcceptsNames later narrows.
bool HasVersionMark(std::string_view name) {
  if (name.size() < kVersionMarkLength) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return name[6] >= '@' && name[6] <= 'z' && name[7] == '_';
}

// "240601a" becomes "240601a_VRK.exe", which DetectRunMode reads as a build entry through its
// ".exe".
std::string BuildEntryName(const std::string& mark) {
  char name[64];
  std::snprintf(name, sizeof name, kBuildEntryFormat, mark.c_str());
  return name;
}

// A key is accepted when LookupHardware reports no mismatch bits for the entry name. Each accepted
// key is also added to AcceptingList as "0x%04x(product) ".
void Accept(UpdaterResult& result) {
  for (const uint16_t key : kBuilderKeys) {
    const HardwareMatch match = LookupHardware(key, kNoCustomer, nullptr, result.EntryName.c_str());
    if (match.Bits != 0) continue;
    result.Accepted.push_back({key, match.ProductName});
    char item[160];
    std::snprintf(item, sizeof item, "0x%04x(%s) ", key, match.ProductName.c_str());
    result.AcceptingList += item;
  }
}

// The names must make the start-up see run mode 1, or the customer gets an updater that
// stops as corrupted.
void CheckStartupAcceptsNames(const std::string& entry, const std::string& mark) {
  // The start-up's own decision, run over exactly the two entries AppendArchive writes, in the
  // same order.
  const RunDetection d = DetectRunMode({{entry, false}, {BuildEntryName(mark), false}});
  if (d.IncludedHexName != entry) {
    throw Refusal{
        Formatted("Hex name not recognised by the updater - yymmddx_ with x from @ or a to z, "
                  "and .hex or .mot -\n%s",
                  entry)};
  }
  if (d.RunMode != kRunSpecialUpdater || d.BuildMark != mark) {
    throw Refusal{Formatted(
        "Exe build mark not recognised by the updater - yymmddx with x from @ or a to z\n%s",
        mark)};
  }
}

// Reads exactly `length` bytes from the start of the file. A failed open or short read throws
// loadText, and a failed allocation throws allocText with the length; length 0 opens the file but
// reads nothing.
std::vector<uint8_t> ReadPrefix(const std::filesystem::path& path, uint64_t length,
                                const char* allocText, const char* loadText) {
  std::FILE* file = OpenPathFile(path, "rb");
  if (file == nullptr) throw Refusal{loadText};
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(length);
  } catch (const std::bad_alloc&) {
    std::fclose(file);
    throw Refusal{Formatted(allocText, std::to_string(length))};
  }
  const bool read = bytes.empty() || std::fread(bytes.data(), 1, bytes.size(), file) == length;
  std::fclose(file);
  if (!read) throw Refusal{loadText};
  return bytes;
}

// The executable's bytes before any archive of its own: an updater copies a program, not
// the firmware it carries.
std::vector<uint8_t> ReadExecutable(const std::filesystem::path& exe) {
  CQuarn own;
  // Contents are skipped; only Start is used, which marks where an appended archive begins, or the
  // file's length when there is none.
  if (own.OpenAppended(exe, true) == kQuarnNoHost) {
    throw Refusal{Formatted("Exe file can't be open ! \n%s", exe.string())};
  }
  return ReadPrefix(exe, static_cast<uint64_t>(own.Start), "EXE memory alocation error %s bytes",
                    "EXE load error");
}

std::vector<uint8_t> ReadFirmware(const std::filesystem::path& firmware) {
  const QuarnFileInfo info = FileInfo(firmware);
  // Kind 1 is a regular file under 4 GiB; missing paths and directories are refused.
  if (info.Kind != 1) throw Refusal{Formatted("Hex file can't be open ! \n%s", firmware.string())};
  // kQuarnMaxFile, 0x500000 bytes or 5 MiB, is the most an entry may hold.
  if (info.Length > kQuarnMaxFile) {
    throw Refusal{
        Formatted("Hex file too large for an updater (over 5 MiB) !\n%s", firmware.string())};
  }
  return ReadPrefix(firmware, info.Length, "HEX memory alocation error %s bytes", "HEX load error");
}

// The image a unit would get from the file.
std::unique_ptr<THexFile> ProveFirmware(const std::filesystem::path& firmware) {
  // Sized for the largest flash so any supported firmware fits.
  auto image = std::make_unique<THexFile>(kLargestFlash);
  // In an updater LoadHex would read the firmware it carries; this proves the file.
  const ReadFilesOnThisThread files;
  if (image->LoadHex(firmware) != 0)
    throw Refusal{std::string("HEX load error\n") + image->ErrorText};
  return image;
}

// A file beside the output that disappears unless kept.
class TemporaryFile {
 public:
  // Creates ".<output name>.XXXXXX" in the output's own directory, so the final rename stays
  // within that directory. On failure path_ stays empty and the destructor removes nothing.
  explicit TemporaryFile(const std::filesystem::path& output) {
    std::string name = ".";
    name.append(output.filename().string()).append(".XXXXXX");
    std::string pattern = (output.parent_path() / name).string();
    fd_ = MakeTemporary(pattern);
    if (fd_ >= 0) path_ = pattern;
  }
  // Closes a descriptor that Write left open, and removes the file unless RenameOver succeeded;
  // errors are ignored.
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code error;
    if (!path_.empty() && !kept_) std::filesystem::remove(path_, error);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool Opened() const { return fd_ >= 0; }
  const std::filesystem::path& Path() const { return path_; }

  // Loops because write may store fewer bytes than asked, and a zero or negative return gives
  // false. It then sets the mode, syncs and closes, marking fd_ closed even if close fails, so it
  // is never closed twice.
  bool Write(const std::vector<uint8_t>& bytes, unsigned mode) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    const bool ok = SetPermissions(fd_, mode) && SyncDescriptor(fd_);
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return ok && closed;
  }

  // The destructor stops removing the file only after a successful rename.
  bool RenameOver(const std::filesystem::path& target) {
    if (!zazedura::RenameOver(path_, target)) return false;
    kept_ = true;
    return true;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Only kQuarnNoArchive passes; a host that opens as an archive, reads as damaged or cannot be
// opened is refused.
void AppendArchive(const std::filesystem::path& host, const UpdaterRequest& r,
                   const UpdaterResult& result) {
  CQuarn archive;
  if (archive.OpenAppended(host, true) != kQuarnNoArchive) {
    throw Refusal{std::string(kUpdaterFailedText) + "\nthe copied program reads as an archive"};
  }
  const QuarnFileInfo info = FileInfo(r.Firmware);
  // Time and length come from the firmware's file information; the build entry has no contents.
  if (archive.AddFile("", r.Firmware, result.EntryName, info.Time, false, info.Length) != 0 ||
      archive.AddEmpty("", BuildEntryName(r.BuildMark)) != 0) {
    throw Refusal{std::string(kUpdaterFailedText) + "\n" + archive.ErrorLog};
  }
  // Save returns the count of failed writes, and any non-zero count refuses.
  if (archive.Save() != 0) {
    throw Refusal{std::string(kUpdaterFailedText) + "\nthe archive could not be written"};
  }
}

// Size and Format must match before Data is compared over Size bytes.
bool SameImage(const THexFile& a, const THexFile& b) {
  return a.Size == b.Size && a.Format == b.Format && std::memcmp(a.Data, b.Data, a.Size) == 0;
}

// Reopens the output as the updater's own start-up will, and loads its firmware through
// the archive's text source.
void Verify(const std::filesystem::path& host, const UpdaterResult& result, const UpdaterRequest& r,
            const std::vector<uint8_t>& firmware, const THexFile& proof, uint64_t programLength) {
  const auto fail = [](const char* why) {
    return Refusal{std::string(kUpdaterFailedText) + "\n" + why};
  };
  CQuarn archive;
  const StartupReport report = InspectExecutable(host, result.Output.filename().string(), archive);
  // Save raises Start to a 256-byte boundary: a 1000-byte program puts the archive at 1024, and a
  // 1024-byte program also puts it at 1024.
  const uint64_t expectedStart =
      (programLength + kQuarnAlignment - 1) / kQuarnAlignment * kQuarnAlignment;
  if (report.OpenResult != kQuarnOpened ||
      static_cast<uint64_t>(report.ArchiveStart) != expectedStart) {
    throw fail("its archive cannot be read back");
  }
  const auto& entries = archive.Root.children;
  // The root must hold exactly the firmware entry and then the empty build entry; a QUARN
  // container directory fails this check.
  if (entries.size() != 2 || entries[0].IsDirectory() || entries[0].Name() != result.EntryName ||
      entries[1].IsDirectory() || entries[1].size != 0 ||
      entries[1].Name() != BuildEntryName(r.BuildMark)) {
    throw fail("its archive holds other entries than the firmware and the build");
  }
  // Compared with the bytes ReadFirmware took from the file before anything was written.
  if (InflateEntry(entries[0]) != firmware)
    throw fail("the firmware read back differs from the file");
  if (report.Outcome != kStartupReady || report.Detection.RunMode != kRunSpecialUpdater ||
      report.Detection.IncludedHexName != result.EntryName ||
      report.Detection.BuildMark != r.BuildMark) {
    throw fail("its start-up would not run it as a special updater");
  }
  THexFile embedded(kLargestFlash);
  // The file bytes can stand in for the entry because the check above proved the entry inflates to
  // them. The parsed image must equal the one LoadHex built from the file.
  const std::unique_ptr<LineSource> source = ArchiveLineSource(firmware);
  if (ReadHexRecords(embedded, source.get()).Code != kHexRead || !SameImage(embedded, proof)) {
    throw fail("the firmware loads differently from the archive");
  }
}

void Build(const UpdaterRequest& r, UpdaterResult& result) {
  const std::string name = SplitPath(r.Firmware.string()).Name;
  if (!HasVersionMark(name))
    throw Refusal{Formatted("Hex name missing version mark - yymmddx-\n%s", name)};
  // Cut to 52 characters, the most a record name holds; every later check uses the cut name.
  result.EntryName = name.substr(0, kQuarnMaxName);
  Accept(result);
  if (result.Accepted.empty()) throw Refusal{Formatted("Hex name not accepted\n%s", name)};
  if (r.BuildMark.empty()) {
    throw Refusal{Formatted("Exe name missing version mark - yymmddx\n%s", r.Executable.string())};
  }
  CheckStartupAcceptsNames(result.EntryName, r.BuildMark);

  result.Output = r.Output.empty() ? UpdaterOutputPath(r.Firmware) : r.Output;
  std::error_code error;
  // With an error_code, equivalent gives false when a path does not exist, so a new output passes;
  // only the executable or firmware itself is refused.
  if (std::filesystem::equivalent(result.Output, r.Executable, error) ||
      std::filesystem::equivalent(result.Output, r.Firmware, error)) {
    throw Refusal{Formatted("Output file can't be open ! \n%s", result.Output.string())};
  }
  // The executable's permission bits are given to the updater.
  const std::optional<unsigned> exeMode = FilePermissions(r.Executable);
  if (!exeMode) {
    throw Refusal{Formatted("Exe file can't be open ! \n%s", r.Executable.string())};
  }
  // Everything is read and proven before the temporary file exists.
  const std::vector<uint8_t> program = ReadExecutable(r.Executable);
  const std::vector<uint8_t> firmware = ReadFirmware(r.Firmware);
  const std::unique_ptr<THexFile> proof = ProveFirmware(r.Firmware);

  TemporaryFile temporary(result.Output);
  if (!temporary.Opened()) {
    throw Refusal{Formatted("Output file can't be open ! \n%s", result.Output.string())};
  }
  if (!temporary.Write(program, *exeMode)) throw Refusal{"EXE store error"};
  AppendArchive(temporary.Path(), r, result);
  // Checked at the temporary path; the output is replaced only after it passes.
  Verify(temporary.Path(), result, r, firmware, *proof, program.size());
  if (!temporary.RenameOver(result.Output)) {
    throw Refusal{Formatted("Output file can't be open ! \n%s", result.Output.string())};
  }
}

}  // namespace

// "dir/240601a_x_HW2.mot" becomes "dir/240601a_x_plastic_box_uploader", with ".exe" added on
// Windows.
std::filesystem::path UpdaterOutputPath(const std::filesystem::path& firmware) {
  std::string name = firmware.filename().string();
  std::string suffix = kPlainSuffix;
  for (const OutputRule& rule : kOutputRules) {
    const auto at = name.find(rule.Found);
    if (at == std::string::npos) continue;
    name.erase(at);
    suffix = rule.Replacement;
    break;
  }
  return firmware.parent_path() / (name + suffix + kProgramExtension);
}

// Only Refusal and bad_alloc are caught; other exceptions reach the caller. After a refusal,
// Output and EntryName hold whatever Build had set.
UpdaterResult CreateUpdater(const UpdaterRequest& request) {
  UpdaterResult result;
  try {
    Build(request, result);
  } catch (const Refusal& refusal) {
    result.Code = 1;
    result.Message = refusal.Message;
    return result;
  } catch (const std::bad_alloc&) {
    result.Code = 1;
    result.Message = std::string(kUpdaterFailedText) + "\nout of memory";
    return result;
  }
  result.Code = 0;
  result.Message = kUpdaterCreatedText;
  return result;
}

}  // namespace zazedura
