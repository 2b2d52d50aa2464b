// The window without a unit: status line rules, caption, layouts and the settings that
// creation reads and closing writes.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "window_fixture.h"

namespace zazedura::testing {
namespace {

// One scripted call on the status line. Show puts Text up with a hold and a priority. Clear
// empties the line only when its level is at least the priority now shown: Clear 10 keeps a
// priority 20 text but empties a priority 10 one.
struct StatusCall {
  // Selects which form method the case loop calls. Text and Hold are read only for Show.
  enum Kind { Show, Clear } What;
  std::string Text;
  // Counted in Timer1Timer ticks. With Hold 3 the text is still there after 2 ticks and gone after
  // 3. With Hold 0 it is still there after 5 ticks.
  int Hold;
  int Priority;  // the level for Clear
};

// Each case is checked twice: ShownAfterCalls right after its calls, then ShownAfterTicks after
// Ticks calls to Timer1Timer.
struct StatusCase {
  const char* Name;
  std::vector<StatusCall> Calls;
  std::string ShownAfterCalls;
  int Ticks;
  std::string ShownAfterTicks;
};

TEST_F(WindowTest, StatusLineKeepsPriorityAndHold) {
  using C = StatusCall;
  // Rows read as (calls, text after calls, ticks, text after ticks). In "after the hold anything
  // shows", priority 20 does not keep the text once its 2-tick hold has run out. In "text cut at
  // 99", a 150-character text is shown as its first 99 characters.
  const StatusCase cases[] = {
      {"lower priority is ignored", {{C::Show, "A", 0, 20}, {C::Show, "B", 0, 11}}, "A", 5, "A"},
      {"equal priority replaces", {{C::Show, "A", 0, 10}, {C::Show, "B", 0, 10}}, "B", 5, "B"},
      {"higher priority replaces", {{C::Show, "A", 0, 9}, {C::Show, "B", 0, 10}}, "B", 5, "B"},
      {"hold runs out", {{C::Show, "A", 3, 11}}, "A", 3, ""},
      {"hold not yet out", {{C::Show, "A", 3, 11}}, "A", 2, "A"},
      {"after the hold anything shows", {{C::Show, "A", 2, 20}}, "A", 2, ""},
      {"clear below the priority keeps",
       {{C::Show, "A", 0, 20}, {C::Clear, "", 0, 10}},
       "A",
       1,
       "A"},
      {"clear at the priority empties", {{C::Show, "A", 0, 10}, {C::Clear, "", 0, 10}}, "", 1, ""},
      {"text cut at 99",
       {{C::Show, std::string(150, 'x'), 0, 10}},
       std::string(99, 'x'),
       1,
       std::string(99, 'x')},
  };
  Create();
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A Clear at level 100 is above every priority in the table, so whatever the previous case
    // left is removed and cannot block this case's first Show.
    form->ClearStatus(100);
    for (const StatusCall& call : c.Calls) {
      if (call.What == C::Show) {
        // Every scripted Show uses kRed; colour is checked separately after the loop.
        form->ShowStatus(call.Text, kRed, call.Hold, call.Priority);
      } else {
        form->ClearStatus(call.Priority);
      }
    }
    EXPECT_EQ(Shown(Control::LabelInfo).Text, c.ShownAfterCalls);
    for (int i = 0; i < c.Ticks; ++i) form->Timer1Timer();
    EXPECT_EQ(Shown(Control::LabelInfo).Text, c.ShownAfterTicks);
    // The fixture's Status() must agree with the label, so both readings of the line are compared.
    EXPECT_EQ(Status(), c.ShownAfterTicks);
  }
  // The label colour follows the colour given to the last Show that got through.
  form->ShowStatus("lime", kLime, 0, 10);
  EXPECT_EQ(Shown(Control::LabelInfo).Color, kLime);
  // After a level-100 clear the label returns to kButtonFace and the stored priority to 0, so any
  // later Show can replace it.
  form->ClearStatus(100);
  EXPECT_EQ(Shown(Control::LabelInfo).Color, kButtonFace);
  EXPECT_EQ(form->StatusLine().Priority, 0);
}

// The controls that exist only in the normal run mode with a test level.
constexpr Control kServiceControls[] = {
    Control::ButtonDownload,     Control::ButtonLD,   Control::ButtonST,    Control::EditSTLDadr,
    Control::LabelSTLD2,         Control::LabelSTLD1, Control::EditSTLDdat, Control::ButtonAuto,
    Control::CheckBoxAutoUpload, Control::ButtonER,   Control::ButtonEW,    Control::EditEEfrom,
    Control::EditEEto,           Control::LabelEE1,   Control::LabelEEinfo};

// All of these are hidden in run modes 1 and 2. In mode 0 the test expects all but three of them
// visible: ButtonSpecTunnel, ButtonAuto and CheckBoxAutoUpload, whose visibility is left to the
// test level.
constexpr Control kUpdaterHidden[] = {Control::ButtonSetFile,    Control::ButtonSetFileExe,
                                      Control::LabelPSWD,        Control::EditFile,
                                      Control::ButtonAuto,       Control::ButtonSpecial,
                                      Control::ButtonSpecTunnel, Control::CheckBoxAutoUpload,
                                      Control::ButtonConnect,    Control::CheckBoxAutoDisconnect,
                                      Control::GroupHW,          Control::GroupSet};

// Labels and bevels that are visible exactly when the run mode is not 0.
constexpr Control kGuide[] = {Control::Label1, Control::Label2, Control::Label3, Control::Label4,
                              Control::Bevel1, Control::Bevel2, Control::Bevel3, Control::Bevel4};

// ServiceShown is the expected visibility of kServiceControls for this run mode and test level.
struct LayoutCase {
  int RunMode;
  int TestLevel;
  bool ServiceShown;
};

TEST_F(WindowTest, LayoutByRunModeAndTestLevel) {
  // Only run mode 0 with a nonzero test level shows the service controls; modes 1 and 2 hide them
  // even at level 3, so the test level alone does not decide.
  const LayoutCase cases[] = {{0, 0, false}, {0, 3, true}, {1, 3, false}, {2, 3, false}};
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE("run mode " + std::to_string(c.RunMode) + ", test level " +
                 std::to_string(c.TestLevel));
    // A fresh FakeView per case keeps control state from the previous window out of this one.
    view = FakeView{};
    // Set before Create because the layout and the Auto value are decided at creation.
    testLevel = c.TestLevel;
    {
      // Auto mode saved while connected must not survive a window that may not use it.
      std::ofstream ini(dir / "config" / SettingsFileName(c.RunMode));
      // Auto=2 is written for every case. Only layouts that show the service controls keep it
      // (AutoValue 2); the others must read it back as 0.
      ini << "[BOOTLOADER]\nAuto=2\n";
    }
    Create(c.RunMode);
    for (Control s : kServiceControls) {
      // The EEPROM label waits for a unit that can move EEPROM data.
      if (s != Control::LabelEEinfo) {
        EXPECT_EQ(Shown(s).Visible, c.ServiceShown);
      }
    }
    if (!c.ServiceShown) {
      // When the service controls are shown, LabelEEinfo is left unchecked; it is only required to
      // be hidden otherwise.
      EXPECT_FALSE(Shown(Control::LabelEEinfo).Visible);
    }
    for (Control g : kGuide) EXPECT_EQ(Shown(g).Visible, c.RunMode != 0);
    if (c.ServiceShown) {
      EXPECT_EQ(form->AutoValue(), 2);
      // Auto mode 2 shows EditFile as aqua and read-only with a size-15 ButtonAuto. Without it the
      // edit is white and editable, ButtonSetFile is enabled and the font is 8.
      EXPECT_EQ(Shown(Control::EditFile).Color, kAqua);
      EXPECT_TRUE(Shown(Control::EditFile).ReadOnly);
      EXPECT_EQ(Shown(Control::ButtonAuto).FontSize, 15);
    } else {
      EXPECT_EQ(form->AutoValue(), 0);
      EXPECT_EQ(Shown(Control::EditFile).Color, kWhite);
      EXPECT_FALSE(Shown(Control::EditFile).ReadOnly);
      EXPECT_TRUE(Shown(Control::ButtonSetFile).Enabled);
      EXPECT_EQ(Shown(Control::ButtonAuto).FontSize, 8);
    }
    if (c.RunMode == 0) {
      // 862 by 121 is the mode 0 window with no unit connected.
      EXPECT_EQ(form->ClientWidth(), 862);
      EXPECT_EQ(form->ClientHeight(), 121);
      for (Control h : kUpdaterHidden) {
        if (h != Control::ButtonSpecTunnel && h != Control::ButtonAuto &&
            h != Control::CheckBoxAutoUpload) {
          EXPECT_TRUE(Shown(h).Visible);
        }
      }
    } else {
      for (Control h : kUpdaterHidden) EXPECT_FALSE(Shown(h).Visible);
      // Modes 1 and 2 use a fixed 800 by 260 client area with the controls moved to the positions
      // below; both progress bars share Top 215.
      EXPECT_EQ(form->ClientWidth(), 800);
      EXPECT_EQ(form->ClientHeight(), 260);
      EXPECT_EQ(Shown(Control::ComboBoxComPort).Place.Left, 20);
      EXPECT_EQ(Shown(Control::ButtonUpload).Place.Width, 600);
      EXPECT_EQ(Shown(Control::ProgressBarTotal).Place.Top, 215);
      EXPECT_EQ(Shown(Control::ProgressBarPart).Place.Top, 215);
      EXPECT_EQ(Shown(Control::LabelInfo).Place.Top, 165);
      EXPECT_EQ(Shown(Control::LabelInfo1).Place.Left, 400);
    }
    // The window is destroyed before its settings file is removed, so the next case starts with
    // only its own file.
    form.reset();
    std::filesystem::remove(dir / "config" / SettingsFileName(c.RunMode));
  }
}

TEST_F(WindowTest, FirstRefreshCaptionsTheButtonsByRunMode) {
  // Expected upload button caption per run mode. The Connect caption is the same in every mode.
  const std::pair<int, const char*> cases[] = {{0, "Upload (F11)"}, {1, "Upload"}, {2, "Test"}};
  for (const auto& [runMode, upload] : cases) {
    SCOPED_TRACE(runMode);
    view = FakeView{};
    Create(runMode);
    // The captions are checked after the first Timer1Timer call, the first refresh, not straight
    // after Create.
    form->Timer1Timer();
    EXPECT_EQ(Shown(Control::ButtonUpload).Text, upload);
    EXPECT_EQ(Shown(Control::ButtonConnect).Text, "Connect");
    form.reset();
  }
}

struct CaptionCase {
  int RunMode;
  std::string BuildMark;
  bool NonVerify;
  std::string Caption;
};

TEST_F(WindowTest, CaptionByRunModeBuildMarkAndNonVerify) {
  // An empty build mark leaves "REV " with nothing after it. A mark adds "/build:mark/" after
  // padding. NonVerify appends " <non verify>". Mode 1 drops REV and names the included hex. Mode
  // 2 reads FUSE TESTER.
  const CaptionCase cases[] = {
      {0, "", false, "Diridivu ZAZEDURA 2.2 REV "},
      {0, "240601A", false, "Diridivu ZAZEDURA 2.2 REV       /build:240601A/"},
      {0, "", true, "Diridivu ZAZEDURA 2.2 REV  <non verify>"},
      {1, "240601A", false,
       "Diridivu ZAZEDURA 2.2      /build:240601A/      (included: 240601A_stenduo2.hex)"},
      {2, "240601A", true, "Diridivu ZAZEDURA FUSE TESTER       /build:240601A/ <non verify>"},
  };
  for (const CaptionCase& c : cases) {
    SCOPED_TRACE(c.Caption);
    view = FakeView{};
    setup.BuildMark = c.BuildMark;
    setup.NonVerify = c.NonVerify;
    // Set in every case, but only the mode 1 row expects it in the caption.
    setup.IncludedHexName = "240601A_stenduo2.hex";
    Create(c.RunMode);
    EXPECT_EQ(view.caption, c.Caption);
    // The caption the view received and the one the form reports must be the same text.
    EXPECT_EQ(form->Caption(), c.Caption);
    form.reset();
  }
}

// Splits each line at its first '=' and skips lines without one, such as the section header. A
// later duplicate key overwrites the map entry, while order records every occurrence. A missing
// file yields an empty map, so a later at() throws.
std::map<std::string, std::string> IniKeys(const std::filesystem::path& file,
                                           std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first '=' splits, so a value that itself holds '=' stays whole.
    keys[line.substr(0, eq)] = line.substr(eq + 1);
    if (order != nullptr) order->push_back(line.substr(0, eq));
  }
  return keys;
}

TEST_F(WindowTest, SettingsRoundTripThroughCreateAndClose) {
  {
    std::ofstream ini(dir / "config" / SettingsFileName(0));
    // Left=-3000 lies off any monitor. EEfromAdr 16 and EEtoAdr 1023 are decimal and must be shown
    // as four-digit lowercase hex: 0x0010 and 0x03ff.
    ini << "[BOOTLOADER]\nLeft=-3000\nTop=40\nAuto=2\nAutoDisconnect=1\nAutoUpload=0\n"
           "EEfromAdr=16\nEEtoAdr=1023\nDir=/tmp/fw/240601A_stenduo2.hex\nPort=/dev/ttyUSB0\n";
  }
  Create();
  EXPECT_EQ(view.rect.Left, 0);  // fitted onto the monitor
  EXPECT_EQ(view.rect.Top, 40);
  EXPECT_EQ(Shown(Control::EditEEfrom).Text, "0x0010");
  EXPECT_EQ(Shown(Control::EditEEto).Text, "0x03ff");
  EXPECT_EQ(form->FileName(), "/tmp/fw/240601A_stenduo2.hex");
  EXPECT_EQ(form->AutoValue(), 2);
  // Auto=2 is taken over as the value but does not open the session at creation.
  EXPECT_FALSE(form->Session().IsOpen());  // Auto=2 does not connect
  EXPECT_TRUE(Shown(Control::CheckBoxAutoDisconnect).Checked);
  EXPECT_EQ(form->ComPort(), kPort);
  // Editing EEto to "0x10" is saved as decimal 16. Ticking the upload box turns AutoUpload=0 from
  // the file into 1.
  form->EditChanged(Control::EditEEto, "0x10");
  form->CheckBoxUploadClick(true);
  // CloseForm returns true when the window goes ahead and closes; the settings are checked only
  // after that.
  ASSERT_TRUE(form->CloseForm());
  EXPECT_TRUE(view.closed);

  std::vector<std::string> order;
  const auto keys = IniKeys(dir / "config" / SettingsFileName(0), &order);
  // The file may hold more keys than these, Port among them. Only the relative order of these
  // eleven is compared.
  const std::vector<std::string> expected{
      "Left",           "Top",        "Height",    "Width",   "ComPort", "Auto",
      "AutoDisconnect", "AutoUpload", "EEfromAdr", "EEtoAdr", "Dir"};
  // Keeps the listed keys in file order, dropping any others.
  std::vector<std::string> ours;
  for (const std::string& k : order) {
    if (std::find(expected.begin(), expected.end(), k) != expected.end()) ours.push_back(k);
  }
  EXPECT_EQ(ours, expected);
  // The fitted Left of 0 is saved, not the -3000 that was read.
  EXPECT_EQ(keys.at("Left"), "0");
  EXPECT_EQ(keys.at("Auto"), "2");
  EXPECT_EQ(keys.at("AutoDisconnect"), "1");
  EXPECT_EQ(keys.at("AutoUpload"), "1");
  EXPECT_EQ(keys.at("EEfromAdr"), "16");
  EXPECT_EQ(keys.at("EEtoAdr"), "16");
  EXPECT_EQ(keys.at("Dir"), "/tmp/fw/240601A_stenduo2.hex");
  EXPECT_EQ(keys.at("Port"), kPort);
}

// Without a settings file the EEPROM range defaults to 0x0000..0x3fff, no file is chosen, auto is
// off, and the window stays at its compact height.
TEST_F(WindowTest, NoSettingsFileGivesTheDefaults) {
  Create();
  EXPECT_EQ(Shown(Control::EditEEfrom).Text, "0x0000");
  EXPECT_EQ(Shown(Control::EditEEto).Text, "0x3fff");
  EXPECT_EQ(form->FileName(), "");
  EXPECT_EQ(form->AutoValue(), 0);
  EXPECT_EQ(form->ClientHeight(), form->CompactHeight);
  Tick();  // a workstation that never chose a port takes the first one listed
  EXPECT_EQ(form->ComPort(), kPort);
  // The fake scan lists one port, and it is the one selected.
  ASSERT_EQ(view.comboItems.size(), 1u);
  EXPECT_EQ(view.comboSelected, 0);
}

// At test level 1, Auto=1 connects at creation and stays 1. At level 0 it neither connects nor
// survives (AutoValue 0).
TEST_F(WindowTest, SavedAutoOneConnectsAtStartOnlyWithATestLevel) {
  for (const int level : {1, 0}) {
    SCOPED_TRACE(level);
    view = FakeView{};
    testLevel = level;
    {
      std::ofstream ini(dir / "config" / SettingsFileName(0));
      ini << "[BOOTLOADER]\nAuto=1\nPort=/dev/ttyUSB0\n";
    }
    Create();
    EXPECT_EQ(form->Session().IsOpen(), level != 0);
    EXPECT_EQ(form->AutoValue(), level != 0 ? 1 : 0);
    form.reset();
  }
}

// In modes 1 and 2 the saved Auto=1 does not connect. On close, Auto 0, AutoDisconnect 1,
// AutoUpload 1 and an empty Dir are written whatever the file held.
TEST_F(WindowTest, UpdaterModesForceAutoDisconnectAndUseTheIncludedIni) {
  for (const int runMode : {1, 2}) {
    SCOPED_TRACE(runMode);
    view = FakeView{};
    {
      std::ofstream ini(dir / "config" / SettingsFileName(runMode));
      ini << "[BOOTLOADER]\nAuto=1\nAutoDisconnect=0\nAutoUpload=0\nDir=/x.hex\n";
    }
    Create(runMode);
    EXPECT_FALSE(form->Session().IsOpen());
    ASSERT_TRUE(form->CloseForm());
    const auto path = dir / "config" / SettingsFileName(runMode);
    // These modes read and write a settings file whose name contains "_included.ini".
    EXPECT_NE(path.filename().string().find("_included.ini"), std::string::npos);
    const auto keys = IniKeys(path);
    EXPECT_EQ(keys.at("Auto"), "0");
    EXPECT_EQ(keys.at("AutoDisconnect"), "1");
    EXPECT_EQ(keys.at("AutoUpload"), "1");
    EXPECT_EQ(keys.at("Dir"), "");
    form.reset();
  }
}

}  // namespace
}  // namespace zazedura::testing
