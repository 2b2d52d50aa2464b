// One connection to a unit for the length of a command: opens the port, starts the
// channel's worker, waits for the bootloader and follows posted jobs the way the
// window's timer does, with progress on stderr. Stopping sends the farewell.
#pragma once

#include <functional>
#include <string>

#include "app/cli/cli.h"
#include "link/link_channel.h"

namespace zazedura::cli {

// Progress of a running job on stderr: one redrawn line on a terminal, else a plain
// line per status change and per 10 % of the whole job.
class ProgressView {
 public:
  ProgressView(bool terminal, bool quiet) : terminal_(terminal), quiet_(quiet) {}
  void Show(const std::string& status, int total, int phase);  // permille
  void Done();

 private:
  bool terminal_;
  bool quiet_;
  bool drawn_ = false;
  std::string lastStatus_;
  int lastDecile_ = -1;
  std::string lastLine_;
};

class UnitSession {
 public:
  UnitSession(const CommonOptions& options, Output& out);
  ~UnitSession();
  UnitSession(const UnitSession&) = delete;
  UnitSession& operator=(const UnitSession&) = delete;

  // Opens the port and waits for the bootloader; Failure 1 (port) or 2 (no answer).
  void Connect();
  // Reads the unit's head; Failure 4 when the job fails.
  void ReadHead();
  // Posts with `post` and follows the job to its end; returns the job's Result.
  int Follow(const std::function<int()>& post);
  // Ends the connection with the farewell; safe to call twice.
  void Stop();

  // "summary" and, when there is one, the detail line below it.
  std::string JobFailureText() const;
  // Adds result, summary and detail of the last job to the JSON object.
  void RecordJob(Json& object) const;

  CVRKchan& Channel() { return ch_; }

 private:
  const CommonOptions& options_;
  Output& out_;
  CVRKchan ch_;
};

}  // namespace zazedura::cli
