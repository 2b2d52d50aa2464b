// Shared pieces of zazedura-cli: exit codes, the failure that ends a command, the
// common options and the output of a command (text, or one JSON object at the end).
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace zazedura::cli {

using Json = nlohmann::ordered_json;

enum ExitCode : int {
  kExitOk = 0,
  kExitBadInput = 1,
  kExitNoBootloader = 2,
  kExitRefused = 3,
  kExitJobFailed = 4,
};

// Ends the command with an exit code and one line for the user.
class Failure : public std::runtime_error {
 public:
  Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// Now, as 2026-12-13T05:10:16Z.
std::string UtcTimestamp();

struct CommonOptions {
  std::string Port;
  double WaitSeconds = 30;
  bool Json = false;
  bool Quiet = false;
  std::string Trace;     // file for every frame of the link; empty: none
  bool Verbose = false;  // job steps and retries on stderr
  bool Tunnel = false;   // work on the unit behind the tunnel
};

class Output {
 public:
  explicit Output(const CommonOptions& options) : options_(options) {}

  bool JsonMode() const { return options_.Json; }
  bool Quiet() const { return options_.Quiet; }

  // The command's own result text on stdout (not in JSON mode).
  void Result(const std::string& line) const;
  // A remark on stderr (not with --quiet).
  void Note(const std::string& line) const;
  // An error line on stderr, always.
  void Error(const std::string& line) const;

  // Fields of the final JSON object.
  Json& Object() { return object_; }

  // Prints the JSON object (JSON mode) and returns the exit code.
  int Finish(int code, const std::string& error = "");

 private:
  const CommonOptions& options_;
  Json object_ = Json::object();
};

}  // namespace zazedura::cli
