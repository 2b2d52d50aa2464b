// What the command line needs from the operating system: Ctrl-C, terminals, questions,
// why a serial port cannot be opened, and output files that appear only when complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zazedura::cli {

// Ctrl-C sets a flag the waits look at; a second Ctrl-C ends the program at once.
void CatchInterrupt();
bool Interrupted();

bool StderrIsTerminal();
bool StdinIsTerminal();

// Reads one answer line from the terminal; none when input ended or Ctrl-C came.
std::optional<std::string> ReadAnswer();

// One line telling why `path` cannot be opened as a serial port.
std::string PortFailureReason(const std::string& path);

// The file a command writes, there only when complete. A regular file (or a new one) is
// written through a temporary beside it and renamed over it by Commit; a symbolic link
// is followed, so the file it names is replaced and the link stays; "-" gathers the data
// for standard output. A directory, a device or a FIFO is refused: renaming over it
// would replace the node itself. The temporary has no name where the file system allows
// it, so a killed process leaves nothing behind.
class PendingFile {
 public:
  static constexpr char kStandardStream[] = "-";

  explicit PendingFile(std::filesystem::path target);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Empty when the temporary is ready, else why the target cannot be written.
  const std::string& Error() const { return error_; }
  bool ToStandardOutput() const { return standardOutput_; }
  // Where the data go until Commit; a /proc/self/fd path for an unnamed temporary.
  const std::filesystem::path& Temporary() const { return temporary_; }
  // Empty on success, else the reason.
  std::string Commit();

 private:
  std::string Prepare();
  std::string PrepareUnnamed(const std::filesystem::path& folder);
  std::string PrepareNamed(const std::filesystem::path& folder);
  std::string CopyToStandardOutput();
  std::string LinkInAndRename();
  std::filesystem::path NamedTemporary(const std::filesystem::path& folder) const;

  std::filesystem::path target_;  // as given
  std::filesystem::path final_;   // with symbolic links followed
  std::filesystem::path temporary_;
  std::string error_;
  int fd_ = -1;
  int mode_ = -1;  // permissions of the file replaced, kept for the new one
  bool standardOutput_ = false;
  bool named_ = false;
  bool committed_ = false;
};

// Bytes in a file without a name, for a job that opens its input by path.
class UnnamedCopy {
 public:
  explicit UnnamedCopy(const std::vector<uint8_t>& bytes);
  ~UnnamedCopy();
  UnnamedCopy(const UnnamedCopy&) = delete;
  UnnamedCopy& operator=(const UnnamedCopy&) = delete;

  // Empty when the copy is ready, else why not.
  const std::string& Error() const { return error_; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string error_;
  int fd_ = -1;
  bool named_ = false;
};

}  // namespace zazedura::cli
