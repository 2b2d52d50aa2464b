/*
 * Records a worker's progress as events under one mutex, for the front end to drain with Take.
 * Each distinct status text adds one event, and each tenth of the job adds one event the first
 * time it is reached. LastStep_ holds the highest tenth already reported, so no tenth is repeated;
 * Clear resets it for the next job.
 */
#include "link/progress_journal.h"

#include <algorithm>

namespace zazedura {

namespace {

int StepOf(int permille, int step) {
  return std::clamp(permille, 0, 1000) / step;
}

}  // namespace

void ProgressJournal::Status(const std::string& text, int totalPermille) {
  std::lock_guard lock(Lock_);
  if (text == LastStatus_) return;
  LastStatus_ = text;
  Events_.push_back({text, std::clamp(totalPermille, 0, 1000)});
  LastStep_ = std::max(LastStep_, StepOf(totalPermille, kStepPermille));
}

bool ProgressJournal::Crosses(int totalPermille) const {
  std::lock_guard lock(Lock_);
  return StepOf(totalPermille, kStepPermille) > LastStep_;
}

void ProgressJournal::Total(const std::string& status, int totalPermille) {
  std::lock_guard lock(Lock_);
  const int reached = StepOf(totalPermille, kStepPermille);
  // Each skipped tenth gets its own event: going from step 2 to 650 permille adds events at 300,
  // 400, 500 and 600.
  while (LastStep_ < reached) {
    ++LastStep_;
    Events_.push_back({status, LastStep_ * kStepPermille});
  }
}

std::vector<ProgressEvent> ProgressJournal::Take() {
  std::lock_guard lock(Lock_);
  std::vector<ProgressEvent> taken;
  taken.swap(Events_);
  return taken;
}

void ProgressJournal::Clear() {
  std::lock_guard lock(Lock_);
  Events_.clear();
  LastStatus_.clear();
  LastStep_ = 0;
}

}  // namespace zazedura
