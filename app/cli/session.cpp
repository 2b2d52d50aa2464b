/*
 * Drives one unit session for a command. Connect opens the port, attaches the optional trace once,
 * and polls until the bootloader answers or --wait runs out. Follow turns a posted job into a
 * blocking wait while ProgressView reports progress, and ReadHead and EnterTunnel are built on it.
 * last_ keeps the view of the most recently followed job, which JobFailureText and RecordJob read.
 * Stop runs from the destructor.
 */
#include "app/cli/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/cli/system.h"
#include "app/cli/trace.h"

namespace zazedura::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = UnitSession::kTick;
constexpr int kBarWidth = 20;

// The value is clamped, then scaled to 20 cells: 550 gives 11 '#' and 9 '.', 22 characters with
// the brackets.
std::string Bar(int permille) {
  const int filled = std::clamp(permille, 0, 1000) * kBarWidth / 1000;
  std::string bar(kBarWidth + 2, '.');
  bar.front() = '[';
  bar.back() = ']';
  std::fill_n(bar.begin() + 1, filled, '#');
  return bar;
}

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::string Percent(int permille) {
  char text[16];
  // Integer division truncates, so 999 shows as " 99%" and only 1000 shows 100%.
  std::snprintf(text, sizeof text, "%3d%%", std::clamp(permille, 0, 1000) / 10);
  return text;
}

}  // namespace

void ProgressView::Show(const std::string& status, int total, int phase) {
  // Show draws only on a terminal and Lines writes only when stderr is not one, so exactly one of
  // them is active for any given view.
  if (quiet_ || !terminal_) return;
  std::string line = "phase ";
  line.append(Bar(phase)).append(" total ").append(Bar(total)).append(" ");
  line.append(Percent(total)).append("  ").append(status);
  // An unchanged line is not redrawn, which avoids flicker on every tick.
  if (line == lastLine_) return;
  // A carriage return plus erase-to-end-of-line overwrites the previous bar in place.
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  lastLine_ = line;
  drawn_ = true;
}

void ProgressView::Lines(const std::vector<ProgressEvent>& events) {
  if (quiet_ || terminal_) return;
  for (const ProgressEvent& e : events) {
    std::fprintf(stderr, "%s  %s\n", Percent(e.TotalPermille).c_str(), e.Status.c_str());
  }
}

void ProgressView::Done() {
  // Erases the bar only if one was drawn, leaving the cursor at the start of a clean line for what
  // follows.
  if (drawn_) std::fputs("\r\033[K", stderr);
  drawn_ = false;
  lastLine_.clear();
}

CliSession::CliSession(const CommonOptions& options, Output& out) : options_(options), out_(out) {}

CliSession::~CliSession() {
  Stop();
}

void CliSession::Stop() {
  // A Close result of 0 means the session has stopped. Otherwise Close is retried up to
  // kStopAttempts more times before giving up with the port left open.
  if (session_.Close() == 0) return;
  // An exchange still running on a slow or silent unit may need its full timeouts:
  // give it them before calling the worker stuck.
  out_.Note("waiting for the unit's last exchange to end...");
  for (int attempt = 0; attempt < kStopAttempts; ++attempt) {
    if (session_.Close() == 0) return;
  }
  out_.Error(session_.SummaryText() +
             "\n  the worker did not stop after its last exchange; the port is left open");
}

// Open returning 1 is a port problem reported as bad input; any other nonzero result is reported
// as a job failure.
void CliSession::Connect() {
  // Once per command: a later connection goes on writing into the same trace.
  if (!session_.HasLinkObserver()) {
    // The trace is attached only when no observer exists yet.
    if (auto log = OpenLinkLog(options_)) session_.SetLinkObserver(std::move(log));
  }
  const int opened = session_.Open(options_.Port);
  if (opened == 1) {
    throw Failure(kExitBadInput, session_.SummaryText() + ": " + PortFailureReason(options_.Port));
  }
  if (opened != 0) throw Failure(kExitJobFailed, "intrenal error #1");
  out_.Note("Power off/on the ignition !");
  // The deadline is --wait after the port opened; for example, 2.5 s allows WaitConnected as many
  // tick-long waits as fit before it, and Ctrl-C is checked between them.
  const auto deadline = Clock::now() + Seconds(options_.WaitSeconds);
  while (!session_.WaitConnected(kTick)) {
    if (Interrupted()) throw Failure(kExitJobFailed, "interrupted");
    if (Clock::now() >= deadline) {
      char text[160];
      std::snprintf(text, sizeof text, "no bootloader answered on %s within %g s",
                    options_.Port.c_str(), options_.WaitSeconds);
      throw Failure(kExitNoBootloader, text);
    }
  }
}

int CliSession::Follow(int posted) {
  // A job that was not posted never reaches the wait; its code is quoted in the failure.
  if (posted != kPosted) {
    throw Failure(kExitJobFailed,
                  "the unit's channel refused the job (code " + std::to_string(posted) + ")");
  }
  ProgressView view(StderrIsTerminal(), options_.Quiet);
  // A head read that hears nothing is given up as the window does, but only after the
  // time allowed for the bootloader to answer.
  const int giveUp = static_cast<int>(std::max(options_.WaitSeconds, 1.0) * 1000 / kTick.count());
  const int end = session_.Follow(giveUp, [&](const TickView& v) {
    // Returning false on Ctrl-C stops the follow loop from inside the tick callback.
    if (Interrupted()) return false;
    // Before the worker takes the job the status still tells of the search.
    if (v.Step > 0) view.Show(v.StatusText, v.TotalPermille, v.PhasePermille);
    view.Lines(session_.TakeProgress());
    return true;
  });
  // Progress queued after the last tick is written here, so no line is dropped.
  view.Lines(session_.TakeProgress());
  view.Done();
  // An end of 2 is reported as an interruption and an end of 1 as a timeout; any other end falls
  // through to take the job's view.
  if (end == 2) throw Failure(kExitJobFailed, "interrupted");
  if (end == 1) throw Failure(kExitJobFailed, "Timeout operation");
  // The view is copied before ConsumeJob, so JobFailureText and RecordJob describe this job.
  last_ = session_.View();
  session_.ConsumeJob();
  return last_.Result;
}

void CliSession::ReadHead() {
  if (Follow(session_.PostReadHead()) != 0) throw Failure(kExitJobFailed, JobFailureText());
  // The tunnel is entered after the first successful head read only; inTunnel_ stops later reads
  // from entering it again.
  if (options_.Tunnel && !inTunnel_) EnterTunnel();
}

void CliSession::EnterTunnel() {
  const DEVICE_HEAD& h = Unit().Head;
  // A head already read through a tunnel skips the tunnel job and only marks the session as inside
  // it.
  if (h.ViaTunnel == 0) {
    if ((h.CommandSetLevel & kLevelTunnel) == 0) {
      throw Failure(kExitRefused, "--tunnel: this bootloader has no tunnel");
    }
    // The outer unit is recorded before the switch, because later head reads describe the unit
    // behind the tunnel.
    out_.Object()["outer_device"] = {
        {"hw_key", h.HwKey}, {"product_name", h.ProductName}, {"processor_name", h.ProcessorName}};
    int result = -1;
    if (session_.Tunnel(0, result) != kPosted) {
      throw Failure(kExitJobFailed, "the tunnel job was lost: the unit stopped answering");
    }
    session_.ConsumeJob();
    NoteJob();
    if (result != 0) throw Failure(kExitJobFailed, "--tunnel: " + JobFailureText());
    out_.Note("in the tunnel: the unit behind it answers from here on");
  }
  inTunnel_ = true;
}

std::string CliSession::JobFailureText() const {
  std::string text = last_.SummaryText;
  if (text.empty()) text = "the job failed";
  // The detail goes on its own indented line, and is left out when it is empty or repeats the
  // summary.
  if (!last_.DetailText.empty() && last_.DetailText != text) text += "\n  " + last_.DetailText;
  return text;
}

void CliSession::RecordJob(Json& object) const {
  object["result"] = last_.Result;
  object["summary"] = last_.SummaryText;
  object["detail"] = last_.DetailText;
}

}  // namespace zazedura::cli
