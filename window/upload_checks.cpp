/*
 * Turns a firmware-name lookup result and the unit's head into an ordered list of questions and
 * refusals, then walks that list through a Questions implementation. PlanUploadChecks picks at
 * most one name check by run mode: a question in normal mode, mostly refusals in updater mode. In
 * normal mode only, it appends refusals for an unlocked ignition and for fuse errors.
 * FileChoiceQuestion gives the single question asked when a file is chosen. The DEVICE_HEAD
 * overloads only gather their inputs from the head and call the int-based forms.
 */
#include "window/upload_checks.h"

#include "device/device_head.h"
#include "firmware/naming.h"
#include "firmware/run_state.h"

namespace zazedura {

namespace {

CheckStep Ask(const char* text) {
  return {CheckKind::Question, text};
}
// Used only for the bootloader and wrong-hardware questions.
CheckStep AskForeign(const char* text) {
  return {CheckKind::Question, text, true};
}
CheckStep Refuse(const char* text) {
  return {CheckKind::HardStop, text};
}

// Only the highest bit is asked about; the older-version question needs bit 1 alone.
std::optional<CheckStep> NormalQuestion(int bits, bool boots) {
  if (bits & kHexBootloader) return AskForeign("Name of HEX is bootloader !!!\nProgram anyway ???");
  if (bits & kHexWrongHardware) {
    return AskForeign("Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???");
  }
  if (bits & kHexCustomerDiffers) {
    return Ask(
        "Customer subversion of HEX doesn't correspond HW customer subversion !!!\n"
        "Program anyway ???");
  }
  // The equality test is true only when no other bit is set. Older versions are asked about only
  // on a unit that boots its firmware.
  if (bits == kHexOlder && boots) {
    return Ask("You tray to upload an older version of HEX !!!\nProgram anyway ???");
  }
  return std::nullopt;
}

// A name mismatch refuses here. An older version alone is still a question, asked whether or not
// the unit boots.
std::optional<CheckStep> UpdaterStep(int bits) {
  if (bits & kHexBootloader)
    return Refuse("Name of HEX is bootloader !!!\nPrograming disabled !!!");
  if (bits & kHexWrongHardware) {
    return Refuse("Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!");
  }
  if (bits & kHexCustomerDiffers) {
    return Refuse(
        "Hardware customer version doesn't correspond to this updater !!!\n"
        "Programing disabled !!!");
  }
  if (bits == kHexOlder) {
    return Ask("You tray to upload an older version of HEX !!!\nProgram anyway ???");
  }
  return std::nullopt;
}

}  // namespace

UploadCheckPlan PlanUploadChecks(const UploadCheckInput& in) {
  UploadCheckPlan plan;
  plan.LookupBits = in.LookupBits;
  std::optional<CheckStep> first;
  if (in.RunMode == kRunNormal) {
    first = NormalQuestion(in.LookupBits, in.Boots);
  } else if (in.RunMode == kRunSpecialUpdater) {
    first = UpdaterStep(in.LookupBits);
  } else {
    // Other run modes get MayUpload false and no steps, so the walk reports not passed.
    return plan;
  }
  plan.MayUpload = true;
  // The name check comes first, so a lock or fuse refusal shows only after it is answered Yes.
  if (first) plan.Steps.push_back(*first);
  if (in.RunMode == kRunNormal) {
    // Both refusals may be added, but the walk stops at the first.
    if (in.Locked == 0) plan.Steps.push_back(Refuse("Ignition NOT Locked, programming disabled !"));
    if (in.FuseErrors != 0) {
      plan.Steps.push_back(Refuse("Ignition FUSE error, programming disabled !"));
    }
  }
  return plan;
}

UploadCheckPlan PlanUploadChecks(const DEVICE_HEAD& h, int runMode,
                                 const std::string& firmwareName) {
  UploadCheckInput in;
  in.RunMode = runMode;
  // Other modes skip the lookup, and LookupBits stays 0.
  if (runMode == kRunNormal || runMode == kRunSpecialUpdater) {
    in.LookupBits = LookupHardware(h.HwKey, h.CustomerVersion, h.InfoBlock + kInfoHexVersion,
                                   firmwareName.c_str())
                        .Bits;
  }
  // Boots is read from the info block whatever InfoState says.
  in.Boots = h.InfoBlock[kInfoBootFlag] == kBootsFirmware;
  in.Locked = h.Locked;
  in.FuseErrors = h.FuseErrors;
  return PlanUploadChecks(in);
}

std::optional<std::string> FileChoiceQuestion(int bits, bool unitIdentified, int infoState) {
  if (!unitIdentified) {
    if (bits & kHexBootloader) return "Bootloader HEX choosen...\nAre you sure to use it ?";
    return std::nullopt;
  }
  if (bits & kHexBootloader) return "Name of HEX is bootloader !!!\nChoose anyway ???";
  if (bits & kHexWrongHardware)
    return "Name of HEX doesn't correspond HW Key !!!\nChoose anyway ???";
  if (bits & kHexCustomerDiffers) {
    return "Customer subversion of HEX doesn't correspond HW customer subversion !!!\n"
           "Choose anyway ???";
  }
  // Older-only files are questioned only for a valid info block (0), not an empty one (255).
  if (bits == kHexOlder && infoState == 0) {
    return "This is an older version of HEX !!!\nChoose anyway ???";
  }
  return std::nullopt;
}

std::optional<std::string> FileChoiceQuestion(const DEVICE_HEAD& h, bool unitIdentified,
                                              const std::string& path) {
  int bits = 0;
  if (unitIdentified) {
    bits = LookupHardware(h.HwKey, h.CustomerVersion, h.InfoBlock + kInfoHexVersion, path.c_str())
               .Bits;
  } else {
    // A stem list that matches nothing leaves only the bootloader test meaningful.
    bits = MatchHexName(path, std::string_view(" "), 0);
  }
  return FileChoiceQuestion(bits, unitIdentified, h.InfoState);
}

CheckWalk WalkUploadChecks(const UploadCheckPlan& plan, Questions& questions) {
  CheckWalk walk;
  // Passed false with no StoppedAt tells this case apart from a refusal or a No.
  if (!plan.MayUpload) return walk;
  for (const CheckStep& step : plan.Steps) {
    // Hard stops end the walk without asking anything. Questions go through AskStep, so a front
    // end can see ForeignFile.
    if (step.Kind == CheckKind::HardStop) {
      questions.Refuse(step.Text);
      walk.StoppedAt = step;
      return walk;
    }
    if (!questions.AskStep(step)) {
      walk.StoppedAt = step;
      return walk;
    }
  }
  walk.Passed = true;
  return walk;
}

}  // namespace zazedura
