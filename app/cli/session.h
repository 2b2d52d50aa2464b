// The command line's side of a unit session: progress on stderr and exit codes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "window/unit_session.h"

namespace zazedura::cli {

// Progress of a running job on stderr: one redrawn line on a terminal, else a plain
// line per status change and per 10 % of the whole job, as the worker passed them.
class ProgressView {
 public:
  ProgressView(bool terminal, bool quiet) : terminal_(terminal), quiet_(quiet) {}
  bool Terminal() const { return terminal_; }
  // A sample of the running job (permille); drawn on a terminal only.
  void Show(const std::string& status, int total, int phase);
  // The worker's own events; printed as lines off a terminal only.
  void Lines(const std::vector<ProgressEvent>& events);
  void Done();

 private:
  bool terminal_;
  bool quiet_;
  bool drawn_ = false;
  std::string lastLine_;
};

// A unit session for the length of one command: failures become exit codes, the
// session's ticks become progress on stderr. Stopping sends the farewell.
class CliSession {
 public:
  CliSession(const CommonOptions& options, Output& out);
  ~CliSession();
  CliSession(const CliSession&) = delete;
  CliSession& operator=(const CliSession&) = delete;

  // Opens the port and waits for the bootloader; Failure 1 (port) or 2 (no answer).
  void Connect();
  // Reads the unit's head; Failure 4 when the job fails. With --tunnel the first read
  // also enters the tunnel, and the unit behind it is the unit from then on.
  void ReadHead();
  // Follows the job posted with result `posted` to its end; returns the job's Result.
  int Follow(int posted);
  // Ends the connection with the farewell; safe to call twice.
  void Stop();

  // "summary" and, when there is one, the detail line below it.
  std::string JobFailureText() const;
  // Takes the texts of a waiting request that has just ended.
  void NoteJob() { last_ = session_.View(); }
  // Adds result, summary and detail of the last job to the JSON object.
  void RecordJob(Json& object) const;

  UnitSession& Session() { return session_; }
  const UnitSnapshot& Unit() const { return session_.Unit(); }

 private:
  void EnterTunnel();

  // Closing attempts after the first fails, each waiting the channel's stop limit.
  static constexpr int kStopAttempts = 4;

  const CommonOptions& options_;
  Output& out_;
  UnitSession session_;
  TickView last_;
  bool inTunnel_ = false;  // the farewell leaves it
};

}  // namespace zazedura::cli
