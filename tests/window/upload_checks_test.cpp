/*
 * Tests PlanUploadChecks and FileChoiceQuestion. PlanUploadChecks turns a run mode, a bit set of
 * mismatches between the HEX file and the unit, the unit's boot flag, its lock state and its fuse
 * error count into the questions and hard stops shown before an upload. FileChoiceQuestion gives
 * the single question shown when a file is chosen. The constants are the exact expected texts, and
 * Q, Foreign and Stop build the expected steps.
 */
#include "window/upload_checks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device/device_head.h"
#include "firmware/naming.h"
#include "firmware/run_state.h"

namespace zazedura {
namespace {

constexpr const char* kOlder = "You tray to upload an older version of HEX !!!\nProgram anyway ???";
constexpr const char* kBootloader = "Name of HEX is bootloader !!!\nProgram anyway ???";
constexpr const char* kHardware = "Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???";
constexpr const char* kCustomer =
    "Customer subversion of HEX doesn't correspond HW customer subversion !!!\nProgram anyway ???";
constexpr const char* kUnlocked = "Ignition NOT Locked, programming disabled !";
constexpr const char* kFuses = "Ignition FUSE error, programming disabled !";

CheckStep Q(const char* text) {
  return {CheckKind::Question, text};
}
// The same question with its third field set, as the normal run expects for the hardware and
// bootloader questions.
CheckStep Foreign(const char* text) {
  return {CheckKind::Question, text, true};
}
CheckStep Stop(const char* text) {
  return {CheckKind::HardStop, text};
}

TEST(UploadChecks, NormalRunAsksAboutTheHighestBitThenStopsOnLockAndFuses) {
  struct Case {
    int bits;
    bool boots;
    int locked;
    uint8_t fuseErrors;
    std::vector<CheckStep> steps;
  };
  // Only the highest set bit gives a question, so 1|2 asks only about the customer subversion. The
  // older-version question is left out when the unit does not boot its firmware. Locked=0 and any
  // nonzero fuse error count each add a hard stop after the question. MayUpload stays true in
  // every case.
  const Case cases[] = {
      {0, true, 1, 0, {}},
      {1, true, 1, 0, {Q(kOlder)}},
      {1, false, 1, 0, {}},  // a unit that stays in its bootloader may get any version
      {1 | 2, true, 1, 0, {Q(kCustomer)}},
      {2 | 4, true, 1, 0, {Foreign(kHardware)}},
      {8, false, 1, 0, {Foreign(kBootloader)}},
      {4, true, 0, 1, {Foreign(kHardware), Stop(kUnlocked), Stop(kFuses)}},
      {0, true, 1, 2, {Stop(kFuses)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const UploadCheckPlan plan =
        PlanUploadChecks({kRunNormal, c.bits, c.boots, c.locked, c.fuseErrors});
    EXPECT_TRUE(plan.MayUpload);
    EXPECT_EQ(plan.Steps, c.steps);
  }
}

TEST(UploadChecks, SpecialUpdaterStopsOnForeignHardwareAndSkipsLockAndFuses) {
  const std::pair<int, std::vector<CheckStep>> cases[] = {
      {8, {Stop("Name of HEX is bootloader !!!\nPrograming disabled !!!")}},
      {4, {Stop("Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!")}},
      {2,
       {Stop("Hardware customer version doesn't correspond to this updater !!!\n"
             "Programing disabled !!!")}},
      {1, {Q(kOlder)}},  // whatever the booting flag
      {0, {}},
  };
  for (const auto& [bits, steps] : cases) {
    // Unlocked with three fuse errors, yet no stop is added, because this mode skips both checks.
    const UploadCheckPlan plan = PlanUploadChecks({kRunSpecialUpdater, bits, false, 0, 3});
    EXPECT_TRUE(plan.MayUpload);
    EXPECT_EQ(plan.Steps, steps) << bits;
  }
}

TEST(UploadChecks, FuseTesterNeverUploads) {
  const UploadCheckPlan plan = PlanUploadChecks({kRunFuseTester, 8, true, 0, 1});
  EXPECT_FALSE(plan.MayUpload);
  EXPECT_TRUE(plan.Steps.empty());
}

TEST(UploadChecks, LookupAgainstTheHeadOfAUnit) {
  // With this head, a file named 240101A gets the older-version question and 240601A gets none. In
  // special-updater mode, a file named for other hardware is stopped.
  DEVICE_HEAD h;
  h.HwKey = 261;
  h.CustomerVersion = 0;
  h.Locked = 1;
  h.FuseErrors = 0;
  const uint8_t mark[4] = {'B', 17, 3, 24};
  std::memcpy(h.InfoBlock + 30, mark, 4);
  h.InfoBlock[47] = 0xA5;
  EXPECT_EQ(PlanUploadChecks(h, kRunNormal, "/fw/240101A_stenduo2.hex").Steps,
            std::vector<CheckStep>{Q(kOlder)});
  EXPECT_EQ(PlanUploadChecks(h, kRunNormal, "/fw/240601A_stenduo2.hex").Steps.size(), 0u);
  EXPECT_EQ(PlanUploadChecks(h, kRunSpecialUpdater, "240601A_brelan3p.hex").Steps,
            std::vector<CheckStep>{
                Stop("Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!")});
}

TEST(FileChoice, OneQuestionOrNone) {
  // The question follows the highest set bit, and the texts end in "Choose anyway" instead of
  // "Program anyway".
  EXPECT_EQ(FileChoiceQuestion(4 | 2, true, 0),
            "Name of HEX doesn't correspond HW Key !!!\nChoose anyway ???");
  EXPECT_EQ(FileChoiceQuestion(8, true, 0), "Name of HEX is bootloader !!!\nChoose anyway ???");
  EXPECT_EQ(FileChoiceQuestion(2, true, 0),
            "Customer subversion of HEX doesn't correspond HW customer subversion !!!\n"
            "Choose anyway ???");
  EXPECT_EQ(FileChoiceQuestion(1, true, 0),
            "This is an older version of HEX !!!\nChoose anyway ???");
  EXPECT_EQ(FileChoiceQuestion(1, true, 255), std::nullopt) << "older only against a valid block";
  EXPECT_EQ(FileChoiceQuestion(0, true, 0), std::nullopt);

  // A default head with a file named as a bootloader gets its own confirmation, and another name
  // gets no question.
  const DEVICE_HEAD unit;
  EXPECT_EQ(FileChoiceQuestion(unit, false, "/fw/bootloader_m8.hex"),
            "Bootloader HEX choosen...\nAre you sure to use it ?");
  EXPECT_EQ(FileChoiceQuestion(unit, false, "/fw/240601A_anything.hex"), std::nullopt);
}

}  // namespace
}  // namespace zazedura
