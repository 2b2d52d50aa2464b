// Creation, closing, settings and the control writes of the window model.
#include "window/main_window.h"

#include <algorithm>
#include <cstdio>

#include "device/workstation.h"
#include "firmware/run_state.h"
#include "window/number_parser.h"

namespace zazedura {

namespace {

constexpr char kProduct[] = "Diridivu ZAZEDURA";
constexpr char kVersion[] = "2.2";
// Status texts are cut to this many characters.
constexpr int kStatusTextMax = 99;
constexpr int kDefaultFontSize = 8;

// Bottom and Right use the design geometry, not the current one, so layout sums stay fixed after
// controls move.
int Bottom(Control c) {
  const Geometry& g = DesignOf(c).Place;
  return g.Top + g.Height;
}

int Right(Control c) {
  const Geometry& g = DesignOf(c).Place;
  return g.Left + g.Width;
}

std::string Hex4(int value) {
  char text[16];
  // Pads to four digits: 512 gives "0x0200". A negative value turns unsigned and needs eight
  // digits, which still fit the 16-byte buffer.
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

TForm1::TForm1(WindowView& view, WindowSetup setup)
    : view_(view),
      setup_(std::move(setup)),
      autoMode_(setup_.ReleaseRoot.empty() ? ReleaseRoot() : setup_.ReleaseRoot) {
  // Each designed control starts from its design caption, visibility, read-only flag and place;
  // edits are white, the rest button face.
  for (const ControlDesign& d : ControlDesigns()) {
    ControlState& s = state_[Index(d.Id)];
    s.Text = d.Caption;
    s.Visible = d.Visible;
    s.ReadOnly = d.ReadOnly;
    s.Place = d.Place;
    s.FontSize = kDefaultFontSize;
    s.Color = d.Kind == ControlKind::Edit ? kWhite : kButtonFace;
  }
  caption_ = kDesignCaption;
  clientWidth_ = kDesignClientWidth;
  clientHeight_ = kDesignClientHeight;
  // An opener from the setup replaces the channel's default one.
  if (setup_.Opener) session_.Channel().Opener = setup_.Opener;
}

TForm1::~TForm1() = default;

// ---- control writes: the view hears of changes only ----

void TForm1::SetText(Control c, const std::string& text) {
  ControlState& s = state_[Index(c)];
  // The model records what the view shows, and a write equal to it is not forwarded; every setter
  // below keeps the same rule.
  if (s.Text == text) return;
  s.Text = text;
  view_.SetText(c, text);
}

void TForm1::SetVisible(Control c, bool visible) {
  ControlState& s = state_[Index(c)];
  if (s.Visible == visible) return;
  s.Visible = visible;
  view_.SetVisible(c, visible);
}

void TForm1::SetEnabled(Control c, bool enabled) {
  ControlState& s = state_[Index(c)];
  if (s.Enabled == enabled) return;
  s.Enabled = enabled;
  view_.SetEnabled(c, enabled);
}

void TForm1::SetColor(Control c, Rgb color) {
  ControlState& s = state_[Index(c)];
  if (s.Color == color) return;
  s.Color = color;
  view_.SetColor(c, color);
}

void TForm1::SetFontColor(Control c, Rgb color) {
  ControlState& s = state_[Index(c)];
  if (s.FontColor == color) return;
  s.FontColor = color;
  view_.SetFontColor(c, color);
}

void TForm1::SetFontSize(Control c, int points) {
  ControlState& s = state_[Index(c)];
  if (s.FontSize == points) return;
  s.FontSize = points;
  view_.SetFontSize(c, points);
}

void TForm1::SetReadOnly(Control c, bool readOnly) {
  ControlState& s = state_[Index(c)];
  if (s.ReadOnly == readOnly) return;
  s.ReadOnly = readOnly;
  view_.SetReadOnly(c, readOnly);
}

void TForm1::SetChecked(Control c, bool checked) {
  ControlState& s = state_[Index(c)];
  if (s.Checked == checked) return;
  s.Checked = checked;
  view_.SetChecked(c, checked);
}

void TForm1::SetGeometry(Control c, const Geometry& place) {
  ControlState& s = state_[Index(c)];
  if (s.Place == place) return;
  s.Place = place;
  view_.SetGeometry(c, place);
}

void TForm1::SetClientHeight(int height) {
  // Keeps the current width.
  SetClientSize(clientWidth_, height);
}

void TForm1::SetClientSize(int width, int height) {
  if (width == clientWidth_ && height == clientHeight_) return;
  clientWidth_ = width;
  clientHeight_ = height;
  view_.SetClientSize(width, height);
}

int TForm1::ShowMessageBox(const std::string& text, const std::string& caption, BoxStyle style) {
  // boxOpen_ stays set for the whole modal call, so SetFile, Automat, DetectVersion, CloseForm and
  // CreateUpdater return at once meanwhile.
  boxOpen_ = true;
  const int answer = view_.MessageBox(text, caption, style);
  boxOpen_ = false;
  return answer;
}

// ---- creation ----

void TForm1::CreateForm() {
  // Sizes come from design places with a 5-pixel margin. UpdaterHeight leaves 105 pixels below
  // Label4 for the status labels at +10 and the progress bars at +60 that ApplyLayout places
  // there.
  CompactWidth = Right(Control::ProgressBarTotal) + 5;
  CompactHeight = Bottom(Control::CheckBoxAutoDisconnect) + 5;
  FullHeight = Bottom(Control::GroupSet) + 5;
  UpdaterHeight = Bottom(Control::Label4) + 105;
  BuildCaption();
  // LoadSettings needs CompactWidth and CompactHeight, set above.
  LoadSettings();
  // Runs after LoadSettings so that every mode but normal overrides the saved auto mode,
  // checkboxes and file name.
  if (setup_.RunMode != kRunNormal) {
    SetAuto(0);
    autoDisconnect_ = 1;
    autoUpload_ = 1;
    fileName_.clear();
    SetChecked(Control::CheckBoxAutoDisconnect, true);
    SetChecked(Control::CheckBoxAutoUpload, true);
  }
  SetText(Control::EditFile, fileName_);
  // Level 100 clears any status of priority up to 100.
  ClearStatus(100);
  HideProgress();
  shownState_ = -1;
  ticks_ = uploadState_ = downloadState_ = 0;
  justFinished_ = disconnectArmed_ = false;
  for (Control c : {Control::EditCustomer, Control::EditHWKey}) SetColor(c, kYellow);
  for (Control c :
       {Control::EditProcessor, Control::EditBLlen, Control::EditBLver, Control::EditBoot,
        Control::EditSN, Control::EditLastProg, Control::EditVerHex}) {
    SetColor(c, kButtonFace);
  }
  // A test level reader from the setup replaces the built-in one.
  testLevel_ = setup_.ReadTestLevel ? setup_.ReadTestLevel() : ReadTestLevel();
  UpdateServiceControls();
  // Only an auto value of exactly 1 connects at once, as a program call.
  if (auto_ == 1) Connect(false);
  ApplyLayout();
  boxOpen_ = false;
  // Set last: until then CloseForm neither asks nor saves settings.
  created_ = true;
}

void TForm1::BuildCaption() {
  std::string caption = std::string(kProduct);
  if (setup_.RunMode == kRunSpecialUpdater) {
    // The special updater names the hex it carries.
    caption += std::string(" ") + kVersion + "      /build:" + setup_.BuildMark + "/" +
               "      (included: " + setup_.IncludedHexName + ")";
  } else if (setup_.RunMode == kRunFuseTester) {
    caption += " FUSE TESTER       /build:" + setup_.BuildMark + "/";
  } else {
    caption += std::string(" ") + kVersion + " REV ";
    // The normal caption shows the build mark only when one is set.
    if (!setup_.BuildMark.empty()) caption += "      /build:" + setup_.BuildMark + "/";
  }
  if (setup_.NonVerify) caption += " <non verify>";
  caption_ = caption;
  view_.SetCaption(caption);
}

void TForm1::ApplyLayout() {
  const Control guide[] = {Control::Label1, Control::Label2, Control::Label3, Control::Label4,
                           Control::Bevel1, Control::Bevel2, Control::Bevel3, Control::Bevel4};
  // The normal window only hides the guide labels and bevels.
  if (setup_.RunMode == kRunNormal) {
    for (Control c : guide) SetVisible(c, false);
    return;
  }
  for (Control c : {Control::ButtonSetFile, Control::ButtonSetFileExe, Control::LabelPSWD,
                    Control::EditFile, Control::ButtonAuto, Control::ButtonSpecial,
                    Control::ButtonSpecTunnel, Control::CheckBoxAutoUpload, Control::ButtonConnect,
                    Control::CheckBoxAutoDisconnect, Control::GroupHW, Control::GroupSet}) {
    SetVisible(c, false);
  }
  const Geometry combo = DesignOf(Control::ComboBoxComPort).Place;
  // Other modes hide the normal controls and stretch the port list and the upload button across
  // the top of an 800-pixel-wide window.
  SetGeometry(Control::ComboBoxComPort, {20, 15, 120, combo.Height});
  const Geometry upload = DesignOf(Control::ButtonUpload).Place;
  SetGeometry(Control::ButtonUpload, {170, 13, 600, upload.Height});
  SetClientSize(800, UpdaterHeight);
  const int label4Bottom = Bottom(Control::Label4);
  const Geometry total{50, label4Bottom + 60, 700,
                       DesignOf(Control::ProgressBarTotal).Place.Height};
  SetGeometry(Control::ProgressBarTotal, total);
  // Both bars share one place, each with its design height.
  SetGeometry(Control::ProgressBarPart, {total.Left, total.Top, total.Width,
                                         DesignOf(Control::ProgressBarPart).Place.Height});
  SetGeometry(Control::LabelInfo, {50, label4Bottom + 10, 0, 0});
  // LabelInfo1 starts at the middle of the bars: 50 + 700 / 2 = 400.
  SetGeometry(Control::LabelInfo1, {total.Left + total.Width / 2, label4Bottom + 10, 0, 0});
}

// ---- settings ----

std::filesystem::path TForm1::SettingsPath() const {
  // An empty folder in the setup means the default settings folder; the file name depends on the
  // run mode.
  const auto folder = setup_.SettingsFolder.empty() ? SettingsFolder() : setup_.SettingsFolder;
  return folder / SettingsFileName(setup_.RunMode);
}

void TForm1::LoadSettings() {
  const SettingsValues v = LoadSettingsFile(SettingsPath());
  // The compact size is set before the window rect is read, so the saved Left and Top move a
  // window of compact size, which is then fitted to the monitors.
  SetClientSize(CompactWidth, CompactHeight);
  ScreenRect rect = view_.WindowRect();
  const int width = rect.Right - rect.Left;
  const int height = rect.Bottom - rect.Top;
  rect.Left = v.Left.value_or(rect.Left);
  rect.Top = v.Top.value_or(rect.Top);
  rect.Right = rect.Left + width;
  rect.Bottom = rect.Top + height;
  view_.SetWindowRect(FitToMonitor(rect, view_.Monitors()));
  comPortNumber_ = v.ComPort;
  comPort_ = v.Port;
  fileName_ = v.Dir;
  // SetAuto also restyles the controls when the saved value turns auto mode on.
  SetAuto(v.Auto);
  autoDisconnect_ = v.AutoDisconnect;
  SetChecked(Control::CheckBoxAutoDisconnect, autoDisconnect_ != 0);
  autoUpload_ = v.AutoUpload;
  readBack_ = v.ReadBack;
  // Read-back has no control, so it goes straight to the session.
  session_.SetReadBack(readBack_ != 0);
  SetChecked(Control::CheckBoxAutoUpload, autoUpload_ != 0);
  SetText(Control::EditEEfrom, Hex4(v.EEfromAdr));
  SetText(Control::EditEEto, Hex4(v.EEtoAdr));
}

void TForm1::SaveSettings() {
  SettingsValues v;
  const ScreenRect rect = view_.WindowRect();
  v.Left = rect.Left;
  v.Top = rect.Top;
  v.Height = rect.Bottom - rect.Top;
  v.Width = rect.Right - rect.Left;
  const int number = NumberOfPort(comPort_);
  // A port whose device yields no number keeps the number loaded from the settings.
  v.ComPort = number != 0 ? number : comPortNumber_;
  v.Port = comPort_;
  v.Auto = auto_;
  v.AutoDisconnect = autoDisconnect_;
  v.AutoUpload = autoUpload_;
  v.ReadBack = readBack_;
  // The EEPROM range is saved as parsed from the edit texts, so typed values persist.
  v.EEfromAdr = ParseNumber(TextOf(Control::EditEEfrom));
  v.EEtoAdr = ParseNumber(TextOf(Control::EditEEto));
  v.Dir = fileName_;
  SaveSettingsFile(SettingsPath(), v);
}

// ---- closing ----

bool TForm1::CloseForm() {
  // A close while a box is open is refused.
  if (boxOpen_) return false;
  // Only a busy connection after creation asks before closing.
  if (session_.IsOpen() && created_ && session_.View().Busy) {
    const int answer =
        ShowMessageBox("Connection is in procces...\nAre you sure to disconnect now ?", "Warning",
                       BoxStyle::YesNoWarning);
    if (answer != kBoxYes) return false;
  }
  // Settings are saved only once CreateForm has run, so an early close does not write unloaded
  // values over the file.
  if (created_) SaveSettings();
  view_.Close();
  return true;
}

// ---- status line ----

void TForm1::ShowStatus(const std::string& text, Rgb color, int hold, int priority) {
  // A lower priority than the current one is dropped, while an equal or higher one replaces it. A
  // priority 20 message cannot replace a priority 80 one until that one is cleared.
  if (priority < status_.Priority) return;
  status_.Text = text.substr(0, kStatusTextMax);
  status_.Color = color;
  // Hold counts the TickStatus calls before the text clears; 0 keeps it until it is cleared or
  // replaced.
  status_.Hold = hold;
  status_.Priority = priority;
  SetColor(Control::LabelInfo, color);
  SetText(Control::LabelInfo, status_.Text);
  // Any new status hides the updater's accepting list.
  SetVisible(Control::LabelCreateList, false);
}

void TForm1::ClearStatus(int level) {
  // Clearing works only at or above the current priority, and it resets that priority to 0.
  if (level < status_.Priority) return;
  status_ = StatusLineRecord{};
  SetColor(Control::LabelInfo, kButtonFace);
  SetText(Control::LabelInfo, "");
  SetVisible(Control::LabelCreateList, false);
}

void TForm1::TickStatus() {
  if (status_.Hold <= 0) return;
  // A hold of 160 clears on the 160th call, at level 100.
  if (--status_.Hold == 0) ClearStatus(100);
}

void TForm1::ShowHintText(const std::string& text) {
  // Hint text and progress bars share one area, so showing text hides the bars.
  SetVisible(Control::ProgressBarTotal, false);
  SetVisible(Control::ProgressBarPart, false);
  SetText(Control::LabelInfo1, text);
}

void TForm1::HideProgress() {
  ShowHintText("");
}

void TForm1::ShowProgress(int whole, int phase) {
  SetText(Control::LabelInfo1, "");
  auto bar = [&](Control c, int position) {
    ControlState& s = state_[Index(c)];
    // Positions are clamped to 0..1000: 1200 becomes 1000 and -5 becomes 0. The view hears of the
    // position only on a change.
    position = std::clamp(position, 0, 1000);
    if (s.Progress != position) {
      s.Progress = position;
      view_.SetProgress(c, position);
    }
    SetVisible(c, true);
  };
  bar(Control::ProgressBarPart, whole);
  bar(Control::ProgressBarTotal, phase);
}

void TForm1::EditChanged(Control c, const std::string& text) {
  // The view already shows the text; only the model learns it.
  state_[Index(c)].Text = text;
  // While auto mode is on, the field does not hold the manual file name, so typing there leaves
  // fileName_ alone.
  if (c == Control::EditFile && auto_ == 0) fileName_ = text;
  if (c == Control::EditNote) OnNoteChange();
}

}  // namespace zazedura
