// What the command line needs from the operating system: Ctrl-C, terminals, questions,
// why a serial port cannot be opened, and output files that appear only when complete.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

// A file written under a temporary name beside its target, renamed over the target by
// Commit; removed when dropped uncommitted.
class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path target);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::filesystem::path& Temporary() const { return temporary_; }
  // Empty on success, else the reason.
  std::string Commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool committed_ = false;
};

}  // namespace zazedura::cli
