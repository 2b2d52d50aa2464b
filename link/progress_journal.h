// Every status change and every tenth of a job, as the worker passed them, for a front
// end that prints progress as lines: a fast job may end between two of its looks.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zazedura {

struct ProgressEvent {
  std::string Status;
  int TotalPermille = 0;
};

class ProgressJournal {
 public:
  // Worker: the job's status text changed.
  void Status(const std::string& text, int totalPermille);
  // Worker: the job's total moved; an event for each tenth newly reached.
  void Total(const std::string& status, int totalPermille);
  // Worker, cheap: whether Total would add an event.
  bool Crosses(int totalPermille) const;

  // Front end: the events since the last call.
  std::vector<ProgressEvent> Take();
  // Front end, before posting a job.
  void Clear();

 private:
  static constexpr int kStepPermille = 100;

  mutable std::mutex Lock_;
  std::vector<ProgressEvent> Events_;
  std::string LastStatus_;
  int LastStep_ = 0;  // tenths reached; a job starts at none
};

}  // namespace zazedura
