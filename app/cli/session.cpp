#include "app/cli/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/cli/system.h"
#include "jobs/job_engine.h"
#include "link/serial_port.h"

namespace zazedura::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(50);  // the window's timer
constexpr int kBarWidth = 20;
constexpr uint32_t kSearchBaud = 57600;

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

}  // namespace

void ProgressView::Show(const std::string& status, int total, int phase) {
  if (quiet_) return;
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", std::clamp(total, 0, 1000) / 10);
  if (terminal_) {
    std::string line = "phase ";
    line.append(Bar(phase)).append(" total ").append(Bar(total)).append(" ");
    line.append(percent).append("  ").append(status);
    if (line == lastLine_) return;
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    lastLine_ = line;
    drawn_ = true;
    return;
  }
  const int decile = std::clamp(total, 0, 1000) / 100;
  if (status == lastStatus_ && decile <= lastDecile_) return;
  std::fprintf(stderr, "%s  %s\n", percent, status.c_str());
  lastStatus_ = status;
  lastDecile_ = std::max(decile, lastDecile_);
}

void ProgressView::Done() {
  if (drawn_) std::fputs("\r\033[K", stderr);
  drawn_ = false;
  lastLine_.clear();
  lastStatus_.clear();
  lastDecile_ = -1;
}

UnitSession::UnitSession(const CommonOptions& options, Output& out)
    : options_(options), out_(out) {}

UnitSession::~UnitSession() {
  Stop();
}

void UnitSession::Stop() {
  if (ch_.WorkerRunning() && ch_.Stop() != 0) {
    out_.Error(ch_.SummaryText.Get());
    return;
  }
  ch_.Close();
}

void UnitSession::Connect() {
  ch_.Opener = PosixPortOpener();
  if (ch_.Open(options_.Port, kSearchBaud) != 0) {
    throw Failure(kExitBadInput, ch_.SummaryText.Get() + ": " + PortFailureReason(options_.Port));
  }
  AttachJobEngine(ch_);
  if (ch_.Start() != 0) {
    ch_.Close();
    throw Failure(kExitJobFailed, "intrenal error #1");
  }
  out_.Note("Power off/on the ignition !");
  const auto deadline = Clock::now() + Seconds(options_.WaitSeconds);
  while (ch_.Connected.load() == 0) {
    if (Interrupted()) throw Failure(kExitJobFailed, "interrupted");
    if (Clock::now() >= deadline) {
      char text[160];
      std::snprintf(text, sizeof text, "no bootloader answered on %s within %g s",
                    options_.Port.c_str(), options_.WaitSeconds);
      throw Failure(kExitNoBootloader, text);
    }
    std::this_thread::sleep_for(kTick);
  }
}

int UnitSession::Follow(const std::function<int()>& post) {
  if (const int r = post(); r != kPosted) {
    throw Failure(kExitJobFailed,
                  "the unit's channel refused the job (code " + std::to_string(r) + ")");
  }
  ProgressView view(StderrIsTerminal(), options_.Quiet);
  // A job that never leaves its head read is given up, as the window does, but only
  // after the time allowed for the bootloader to answer.
  const auto headLimit = Seconds(std::max(options_.WaitSeconds, 1.0));
  const auto posted = Clock::now();
  while (ch_.Busy.load() != 0) {
    if (Interrupted()) {
      view.Done();
      throw Failure(kExitJobFailed, "interrupted");
    }
    if (ch_.Step.load() < 2 && Clock::now() - posted > headLimit) {
      ch_.AbandonJob();
      view.Done();
      throw Failure(kExitJobFailed, "Timeout operation");
    }
    int total = 0;
    int phase = 0;
    // Before the worker takes the job the status still tells of the search.
    if (ch_.Step.load() > 0 && ch_.GetProgress(total, phase) == 0) {
      view.Show(ch_.StatusText.Get(), total, phase);
    }
    ch_.WaitWhileBusy(kTick);
  }
  view.Done();
  const int result = ch_.Result.load();
  ch_.ConsumeJob();
  return result;
}

void UnitSession::ReadHead() {
  if (Follow([&] { return ch_.RequestReadHead(); }) != 0) {
    throw Failure(kExitJobFailed, JobFailureText());
  }
}

std::string UnitSession::JobFailureText() const {
  std::string text = ch_.SummaryText.Get();
  const std::string detail = ch_.DetailText.Get();
  if (text.empty()) text = "the job failed";
  if (!detail.empty() && detail != text) text += "\n  " + detail;
  return text;
}

void UnitSession::RecordJob(Json& object) const {
  object["result"] = ch_.Result.load();
  object["summary"] = ch_.SummaryText.Get();
  object["detail"] = ch_.DetailText.Get();
}

}  // namespace zazedura::cli
