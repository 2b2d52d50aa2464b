// The compatibility checks between a firmware file and a connected unit, at file choice
// and before an upload, as toolkit-free decisions: a front end shows the questions and
// refusals in the order given and stops at the first refusal or the first No.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zazedura {

struct DEVICE_HEAD;

enum class CheckKind {
  Question,  // Yes goes on, No stops (caption "Warning", Yes and No)
  HardStop,  // always stops (caption "Warning", OK, error icon)
};

struct CheckStep {
  CheckKind Kind;
  std::string Text;
  // The file may be made for other hardware, or be a bootloader: a question that
  // a blanket "yes to everything" must not answer.
  bool ForeignFile = false;
  bool operator==(const CheckStep&) const = default;
};

struct UploadCheckInput {
  int RunMode = 0;
  int LookupBits = 0;  // the result of LookupHardware for the firmware name
  bool Boots = false;  // the unit starts its firmware (booting flag 0xA5)
  int Locked = 1;
  uint8_t FuseErrors = 0;
};

struct UploadCheckPlan {
  bool MayUpload = false;  // false: this run mode never starts an upload
  int LookupBits = 0;
  std::vector<CheckStep> Steps;
};

// The questions and hard stops of the upload checks, in order.
UploadCheckPlan PlanUploadChecks(const UploadCheckInput& input);

// Runs the hardware lookup for `firmwareName` against the unit `head`, then plans.
UploadCheckPlan PlanUploadChecks(const DEVICE_HEAD& head, int runMode,
                                 const std::string& firmwareName);

// The one question asked when a file is chosen; none when the file is accepted as it is.
// `unitIdentified`: connected with a valid hardware record and an info block that is
// valid or empty. Without it only the bootloader test applies.
std::optional<std::string> FileChoiceQuestion(int lookupBits, bool unitIdentified, int infoState);

// LookupHardware for a file chosen with a unit identified, or the bootloader test alone.
std::optional<std::string> FileChoiceQuestion(const DEVICE_HEAD& head, bool unitIdentified,
                                              const std::string& path);

// How a front end puts the checks to the user: message boxes in the window, prompts on
// the terminal, scripted answers in tests.
class Questions {
 public:
  virtual ~Questions() = default;
  // Caption "Warning", Yes and No; true for Yes.
  virtual bool Ask(const std::string& text) = 0;
  // The step behind the question, for front ends that answer some kinds on their own.
  virtual bool AskStep(const CheckStep& step) { return Ask(step.Text); }
  // Caption "Warning", OK, error icon.
  virtual void Refuse(const std::string& text) = 0;
};

struct CheckWalk {
  bool Passed = false;
  std::optional<CheckStep> StoppedAt;  // the hard stop or the question answered No
};

// Puts the plan's steps to `questions` in order, up to the first hard stop or No.
CheckWalk WalkUploadChecks(const UploadCheckPlan& plan, Questions& questions);

}  // namespace zazedura
