// Choosing the firmware, the checks before an upload, auto mode and the updater button.
#include <functional>

#include "firmware/run_state.h"
#include "window/main_window.h"

namespace zazedura {

namespace {

// Pairs of description and pattern list, all separated by "|"; the first pair accepts both
// extensions.
constexpr char kFirmwareFilter[] =
    "Hex files (*.hex + *.mot)|*.hex;*.mot|Intel hex (*.hex)|*.hex|Motorola hex (*.mot)|*.mot|"
    "All files (*.*)|*.*";
constexpr int kAutoOnFontSize = 15;
constexpr int kAutoOffFontSize = 8;
// The 8 raw bytes at offset 38 of the info block become part of the unit identity.
constexpr int kSerialOffset = 38;
constexpr std::size_t kSerialBytes = 8;

// The checks' questions as the window's message boxes. A Yes counts only while the unit
// is still there to be programmed: a box may stay open for a long time.
class BoxQuestions : public Questions {
 public:
  // box shows a message and returns the answer; stillReady is asked after each Yes.
  BoxQuestions(std::function<int(const std::string&, BoxStyle)> box,
               std::function<bool()> stillReady)
      : box_(std::move(box)), stillReady_(std::move(stillReady)) {}
  bool Ask(const std::string& text) override {
    // A Yes given after the unit stopped being ready turns into a No and is remembered, so the
    // caller can tell a lost unit from a refusal.
    if (box_(text, BoxStyle::YesNoWarning) != kBoxYes) return false;
    if (stillReady_()) return true;
    lost_ = true;
    return false;
  }
  // The answer of the error box is ignored.
  void Refuse(const std::string& text) override { box_(text, BoxStyle::OkError); }
  bool UnitLost() const { return lost_; }

 private:
  std::function<int(const std::string&, BoxStyle)> box_;
  std::function<bool()> stillReady_;
  bool lost_ = false;
};

// What tells one unit from another for the auto mode's search.
std::string UnitIdentity(const UnitSnapshot& unit) {
  const DEVICE_HEAD& h = unit.Head;
  // Each field is closed with "/" so numbers cannot run together: key 12 with customer 3 and key 1
  // with customer 23 give different texts.
  std::string identity = std::to_string(h.HwKey) + "/" + std::to_string(h.CustomerVersion) + "/" +
                         std::to_string(h.ViaTunnel) + "/" + unit.AcceptedStems + "/" +
                         std::to_string(unit.LookupCustomer) + "/";
  // Appended raw, zero bytes included, so they take part in comparisons.
  identity.append(reinterpret_cast<const char*>(h.InfoBlock + kSerialOffset), kSerialBytes);
  return identity;
}

}  // namespace

// ---- file choice ----

void TForm1::SetFile(bool fromExeFolder) {
  // Ignored while a box is open; boxOpen_ is also held around the file dialog so the other
  // handlers stay out meanwhile.
  if (boxOpen_) return;
  FileDialog dialog;
  dialog.Filter = kFirmwareFilter;
  dialog.MustExist = true;
  if (fromExeFolder) {
    dialog.Folder = DialogFolder();
  } else {
    dialog.FileName = fileName_;
  }
  boxOpen_ = true;
  const auto chosen = view_.ChooseFile(dialog);
  boxOpen_ = false;
  // A cancelled dialog or an empty name leaves the current file unchanged.
  if (!chosen || chosen->empty()) return;
  const UnitSnapshot& unit = session_.Unit();
  // When the chosen file raises a question about the connected unit, any answer but Yes discards
  // the choice.
  if (const auto question = FileChoiceQuestion(unit.Head, unit.Identified(), *chosen)) {
    if (ShowMessageBox(*question, "Warning", BoxStyle::YesNoWarning) != kBoxYes) return;
  }
  fileName_ = *chosen;
  SetText(Control::EditFile, fileName_);
}

std::string TForm1::FirmwareForUpload() const {
  // The special updater always uploads its included hex, whatever the field shows.
  if (setup_.RunMode == kRunSpecialUpdater) return setup_.IncludedHexName;
  // In auto mode only a file the search found counts, never a text the field shows.
  if (auto_ != 0) return autoMode_.ChosenFile();
  return fileName_;
}

bool TForm1::UnitStillReady() {
  const TickView v = session_.View();
  // Ready means connected, idle, no job pending and a valid hardware record.
  return v.Connection == TickView::kConnected && !v.Busy && v.JobCode == JOB_NONE &&
         session_.Unit().Head.HwState == 0;
}

void TForm1::RunUploadChecks() {
  // Only the normal and special-updater modes upload; for the fuse tester and every other mode the
  // request is dropped.
  if (setup_.RunMode == kRunFuseTester ||
      (setup_.RunMode != kRunNormal && setup_.RunMode != kRunSpecialUpdater)) {
    uploadState_ = 0;
    return;
  }
  const std::string firmware = FirmwareForUpload();
  if (firmware.empty()) {
    uploadState_ = 0;
    ShowStatus("Can't open file !", kRed, 160, 20);
    return;
  }
  const UploadCheckPlan plan = PlanUploadChecks(session_.Unit().Head, setup_.RunMode, firmware);
  // Cleared before any box opens, so a refused or cancelled check leaves no upload request behind.
  uploadState_ = 0;
  // The lambdas capture the window by reference; questions lives only for this call.
  BoxQuestions questions([&](const std::string& text,
                             BoxStyle style) { return ShowMessageBox(text, "Warning", style); },
                         [&] { return UnitStillReady(); });
  const CheckWalk walk = WalkUploadChecks(plan, questions);
  // A No or a refusal ends quietly; only a unit lost while a box was open gets a status line.
  if (!walk.Passed) {
    if (questions.UnitLost()) {
      ShowStatus("Upload cancelled - the unit is not ready any more", kRed, 160, 20);
    }
    return;
  }
  // The note buffer goes with the job, and the session may refuse while busy.
  if (session_.PostUpload(firmware, noteToWrite_.data()) != kPosted) {
    ShowStatus("Upload not started - the unit is busy", kRed, 160, 20);
    return;
  }
  uploadState_ = 2;
  // requestTick_ records the tick of the request.
  requestTick_ = ticks_;
  RefreshStatus();
}

// ---- auto mode ----

void TForm1::SetAuto(int value) {
  const bool wasOn = auto_ != 0;
  auto_ = value;
  // Only a change between off and on restyles the controls; going from 1 to 2 just stores the
  // value.
  if (wasOn == (value != 0)) return;
  ApplyAutoLook(value != 0);
}

void TForm1::ApplyAutoLook(bool on) {
  SetFontSize(Control::ButtonAuto, on ? kAutoOnFontSize : kAutoOffFontSize);
  SetColor(Control::EditFile, on ? kAqua : kWhite);
  SetReadOnly(Control::EditFile, on);
  SetEnabled(Control::ButtonSetFile, !on);
  // Switching on restarts the release search and makes the file field read-only.
  if (on) {
    autoMode_.SwitchOn();
    return;
  }
  SetText(Control::EditFile, fileName_);
  // Switching off shows the manual file again, or adopts the file the search found if there is
  // one.
  if (const auto found = autoMode_.SwitchOff()) {
    fileName_ = *found;
    SetText(Control::EditFile, fileName_);
  }
}

void TForm1::Automat(bool sender) {
  if (boxOpen_) return;
  if (sender) {
    // A click may always switch auto mode off, but on only while service commands are offered.
    if (auto_ == 0 && !ServiceCommandsOffered()) return;
    SetAuto(auto_ != 0 ? 0 : 1);
  }
  // Runs for program calls too; it does nothing while auto mode is off.
  DetectVersion();
}

void TForm1::DetectVersion() {
  if (auto_ == 0 || boxOpen_) return;
  const UnitSnapshot& unit = session_.Unit();
  const TickView v = session_.View();
  AutoDetectInput in;
  // Identified needs a connection and non-negative hardware and info states.
  in.Unit.Identified = unit.Connected && unit.Head.HwState >= 0 && unit.Head.InfoState >= 0;
  in.Unit.HwKey = unit.Head.HwKey;
  in.Unit.InfoState = unit.Head.InfoState;
  std::copy(unit.Head.InfoBlock, unit.Head.InfoBlock + kInfoBlockBytes, in.Unit.InfoBlock.begin());
  in.Unit.Stems = unit.AcceptedStems;
  in.Unit.LookupCustomer = unit.LookupCustomer;
  // A tunnel or a head read may put another unit behind the same link without it ever
  // looking unidentified: its release is searched afresh.
  const std::string identity = UnitIdentity(unit);
  // A new identity restarts the search. While unidentified, autoUnit_ is empty, so even the same
  // unit coming back is searched afresh.
  if (in.Unit.Identified && identity != autoUnit_) autoMode_.SwitchOn();
  autoUnit_ = in.Unit.Identified ? identity : std::string();
  in.DownloadPending = downloadState_ != 0;
  in.JobRunning = v.Busy || v.JobCode != JOB_NONE;
  in.UploadState = uploadState_;
  in.AutoUpload = autoUpload_ != 0;
  const AutoDetectOutcome out = autoMode_.Detect(in);
  if (out.EditFileText) SetText(Control::EditFile, *out.EditFileText);
  if (out.Warning) ShowMessageBox(*out.Warning, "Warning", BoxStyle::OkWarning);
  // An upload already requested or running is not requested again.
  if (out.RequestUpload && uploadState_ == 0) uploadState_ = 1;
}

// ---- special updater ----

void TForm1::CreateUpdater() {
  if (boxOpen_ || !setup_.BuildUpdater) return;
  // Same choice as FirmwareForUpload, without the special-updater case.
  const std::string firmware = auto_ != 0 ? autoMode_.ChosenFile() : fileName_;
  const UpdaterOutcome out = setup_.BuildUpdater(firmware);
  if (!out.Error.empty()) {
    ShowMessageBox(out.Error, "Error", BoxStyle::OkError);
    return;
  }
  if (!out.Built) {
    ShowStatus("UPLOADER wasn't succesfully created !!!", kRed, 0, 80);
    return;
  }
  // Order matters: ShowStatus hides LabelCreateList, so the list is shown only afterwards.
  ShowStatus("UPLOADER succesfully created", kLime, 0, 80);
  SetText(Control::LabelCreateList, out.AcceptingList);
  SetVisible(Control::LabelCreateList, true);
}

}  // namespace zazedura
