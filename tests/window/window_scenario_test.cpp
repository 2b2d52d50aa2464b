// Scenarios of the window: short scripts of ticks, clicks and answers against a unit.
#include <fstream>

#include "firmware/run_state.h"
#include "window_fixture.h"

namespace zazedura::testing {
namespace {

// Pages that take long enough to program for a job to be seen running.
unit::UnitOptions SlowPages() {
  // PageWriteMs is the virtual unit's time per page. At 40, an upload stays Busy across enough
  // ticks for a test to act while the job runs.
  unit::UnitOptions options;
  options.PageWriteMs = 40;
  return options;
}

// The box that Upload raises for an older file; SetFile raises a differently worded one.
constexpr char kOlderQuestion[] =
    "You tray to upload an older version of HEX !!!\nProgram anyway ???";

TEST_F(WindowTest, PowerOnPromptThenHeadReadThenConnected) {
  Create();
  // The first tick scans the ports and picks one, so Connect has a port to open.
  Tick();
  form->Connect(true);
  EXPECT_EQ(Shown(Control::LabelInfo1).Text, "Power off/on the ignition !");
  EXPECT_TRUE(StatusIs("Waiting for connection..."));
  EXPECT_EQ(Shown(Control::ButtonConnect).Text, "Disconnect");
  // The port cannot be changed while the session is open.
  EXPECT_FALSE(Shown(Control::ComboBoxComPort).Enabled);
  PowerOn("atmega128");
  // TickUntil gives false if the condition is not met within its tick limit; Status() is streamed
  // so a failure shows what the line said.
  ASSERT_TRUE(TickUntil([&] { return StatusIs("Ignition connected"); })) << Status();
  EXPECT_EQ(form->ClientHeight(), form->FullHeight);
  // 0x0105 is key 261, the key MakeReleases files its tree under.
  EXPECT_NE(Shown(Control::EditHWKey).Text.find("0x0105"), std::string::npos);
  EXPECT_EQ(Shown(Control::LabelSetInfo).Text, "---CORRECT---");
  EXPECT_EQ(Shown(Control::EditNote).Text, "Bench unit 1: ATmega128, customer 0");
  // Ten more ticks check that the connected message has no hold running out.
  for (int i = 0; i < 10; ++i) Tick();
  EXPECT_TRUE(StatusIs("Ignition connected"));  // no time limit
}

struct VerdictCase {
  const char* Name;
  uint8_t Lock;
  uint8_t HighFuse;
  const char* Status;
  Rgb Color;
};

TEST_F(WindowTest, HeadReadVerdictsByLockAndFuses) {
  // Fuses[1] is set from Lock and Fuses[3] from HighFuse. With both bad, the fuse error text and
  // red colour are expected, not the not-locked yellow.
  const VerdictCase cases[] = {
      {"locked", 0xFC, 0xCA, "Ignition connected", kButtonFace},
      {"not locked", 0xFF, 0xCA, "Ignition connected - NOT LOCKED", kYellow},
      {"fuse error", 0xFC, 0x8A, "Ignition connected - Fuse error", kRed},
      {"both: the last verdict stays", 0xFF, 0x8A, "Ignition connected - Fuse error", kRed},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // auto deduces a non-reference type, so this is a copy; editing its fuses leaves the profile
    // FindProfile returns untouched.
    auto profile = *unit::FindProfile("atmega128");
    profile.Fuses[1] = c.Lock;
    profile.Fuses[3] = c.HighFuse;
    Create();
    Tick();
    form->Connect(true);
    PowerOn(profile);
    // Waits until the head is read (HwState 0) and the status has moved past "Read Head", so the
    // verdict has been written.
    ASSERT_TRUE(TickUntil(
        [&] { return form->Session().Unit().Head.HwState == 0 && Status() != "Read Head"; }));
    EXPECT_EQ(Status(), c.Status);
    EXPECT_EQ(Shown(Control::LabelInfo).Color, c.Color);
    // Each case tears down the window and the unit, then installs a fresh line with instant
    // timeouts, so the next case does not reuse this link.
    form.reset();
    unit.reset();
    line = MemoryLine::Create();
    line->SetInstantTimeouts(true);
  }
}

TEST_F(WindowTest, EmptyInfoBlockShowsEmptyAndAnEmptyNote) {
  auto profile = *unit::FindProfile("atmega128");
  // The whole info block is 0xFF. The set label must read ---EMPTY---, the version field is hidden
  // and the note is empty.
  profile.InfoBlock.fill(0xFF);
  Create();
  Tick();
  form->Connect(true);
  PowerOn(profile);
  ASSERT_TRUE(TickUntil([&] { return form->Session().Unit().Head.HwState == 0; }));
  // One more tick after the head read lets the window show the results.
  Tick();
  EXPECT_EQ(Shown(Control::LabelSetInfo).Text, "---EMPTY---");
  EXPECT_FALSE(Shown(Control::EditVerHex).Visible);
  EXPECT_EQ(Shown(Control::EditNote).Text, "");
}

TEST_F(WindowTest, OlderFileAsksBeforeUploadAndNoStartsNothing) {
  Create();
  ConnectUnit("atmega128");
  const auto older = Firmware("230101A_stenduo2.hex");
  view.files.push_back(older.string());
  view.answers.push_back(kBoxYes);  // "This is an older version ... Choose anyway ???"
  // SetFile takes the next entry of view.files as the chosen file and raises the first box, which
  // answers the queued Yes.
  form->SetFile(false);
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0].Text, "This is an older version of HEX !!!\nChoose anyway ???");
  EXPECT_EQ(form->FileName(), older.string());

  // No to the upload question leaves UploadState 0 and programs no page, even after five more
  // ticks.
  view.answers.push_back(kBoxNo);
  form->Upload(true);
  Tick();
  ASSERT_EQ(view.boxes.size(), 2u);
  EXPECT_EQ(view.boxes[1].Text, kOlderQuestion);
  EXPECT_EQ(view.boxes[1].Caption, "Warning");
  EXPECT_EQ(form->UploadState(), 0);
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_FALSE(form->Session().View().Busy);
  EXPECT_EQ(unit->With([](unit::VirtualUnit& u) { return u.Counters().PagePrograms; }), 0);

  // Yes goes through to success, so three boxes in all have been shown.
  view.answers.push_back(kBoxYes);
  form->Upload(true);
  ASSERT_TRUE(TickUntil([&] { return StatusIs("HEX succesfully uploaded"); })) << Status();
  EXPECT_EQ(view.boxes.size(), 3u);
  EXPECT_EQ(Shown(Control::LabelInfo).Color, kLime);
  // The head is read again without its connection messages; no disconnect without the box ticked.
  ASSERT_TRUE(TickUntil([&] { return !form->Session().View().Busy && form->UploadState() == 0; }));
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_TRUE(StatusIs("HEX succesfully uploaded"));
  EXPECT_TRUE(form->Session().IsOpen());
  // After the head is read again, the version field shows "230101A_".
  EXPECT_EQ(Shown(Control::EditVerHex).Text, "230101A_");
}

TEST_F(WindowTest, LockedUnitDisconnectsByItselfKeepingTheSuccess) {
  Create();
  // Ticked before connecting, so the successful upload is followed by a disconnect the window
  // makes itself.
  form->CheckBoxAutoDisconnectClick(true);
  ConnectUnit("atmega128");
  view.files.push_back(Firmware("240601A_stenduo2.hex").string());
  form->SetFile(false);
  form->Upload(true);
  ASSERT_TRUE(TickUntil([&] { return !form->Session().IsOpen(); })) << Status();
  EXPECT_TRUE(StatusIs("HEX succesfully uploaded"));
  // After that disconnect the controls are back as for a closed session.
  EXPECT_EQ(Shown(Control::ButtonConnect).Text, "Connect");
  EXPECT_TRUE(Shown(Control::ComboBoxComPort).Enabled);
  const auto info = unit->With([](unit::VirtualUnit& u) { return u.InfoBlock(); });
  EXPECT_EQ(info[33], 24);  // 240601A
  EXPECT_EQ(info[47], 0xA5);
  // The success stays for its hold, then the line empties.
  ASSERT_TRUE(TickUntil([&] { return StatusIs(""); }, 250));
}

TEST_F(WindowTest, FailedUploadIsNotRetriedByItself) {
  Create();
  ConnectUnit("atmega128");
  // A 16384-byte file has enough pages for the fault below to strike mid-upload.
  view.files.push_back(Firmware("240601A_stenduo2.hex", 16384).string());
  form->SetFile(false);
  unit->With([](unit::VirtualUnit& u) {
    // The unit stops answering 60 frames from now, so the upload starts and then fails.
    u.Options().Faults.SilentAfterFrames = u.Counters().Frames + 60;
  });
  form->Upload(true);
  // First wait until the upload is running (state 2), then until the failure turns the status red
  // at priority 11.
  ASSERT_TRUE(TickUntil([&] { return form->UploadState() == 2; }));
  ASSERT_TRUE(TickUntil([&] { return form->StatusLine().Color == kRed; })) << Status();
  EXPECT_EQ(form->StatusLine().Priority, 11);
  // The unit answers again: a retry would now go through, and none may come.
  const int programs = unit->With([](unit::VirtualUnit& u) {
    u.Options().Faults.SilentAfterFrames = -1;
    return u.Counters().PagePrograms;
  });
  // For 40 ticks no job may be JOB_UPLOAD, and afterwards the page program count must be
  // unchanged.
  for (int i = 0; i < 40; ++i) {
    Tick();
    EXPECT_NE(form->Session().View().JobCode, JOB_UPLOAD);
  }
  EXPECT_EQ(form->UploadState(), 0);
  EXPECT_EQ(unit->With([](unit::VirtualUnit& u) { return u.Counters().PagePrograms; }), programs);
}

TEST_F(WindowTest, UpdaterUploadsAfterTheHeadReadAndDisconnects) {
  // The updater's included hex is given as a full path to a firmware file.
  setup.IncludedHexName = Firmware("240601A_stenduo2.hex").string();
  Create(kRunSpecialUpdater);
  Tick();
  // In the updater the upload button opens the session, and its caption turns to Disconnect.
  form->Upload(true);  // the button connects
  ASSERT_TRUE(form->Session().IsOpen());
  EXPECT_EQ(Shown(Control::ButtonUpload).Text, "Disconnect");
  PowerOn("atmega128");
  // After power-on the head read leads to the upload and then a disconnect, with no box shown.
  ASSERT_TRUE(TickUntil([&] { return !form->Session().IsOpen(); })) << Status();
  EXPECT_TRUE(view.boxes.empty());
  EXPECT_TRUE(StatusIs("HEX succesfully uploaded"));
  EXPECT_EQ(Shown(Control::ButtonUpload).Text, "Upload");
  EXPECT_EQ(unit->With([](unit::VirtualUnit& u) { return u.InfoBlock()[33]; }), 24);
}

TEST_F(WindowTest, UpdaterRefusesAnotherUnitAndDisconnects) {
  setup.IncludedHexName = Firmware("240601A_stenduo2.hex").string();
  Create(kRunSpecialUpdater);
  Tick();
  form->Upload(true);
  // Queued before power-on because the refusal box comes up during the ticks.
  view.answers.push_back(kBoxOk);
  PowerOn("atmega328");
  ASSERT_TRUE(TickUntil([&] { return !form->Session().IsOpen(); })) << Status();
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0].Text,
            "Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!");
  // The refusal empties both info labels, programs nothing and stays disconnected over five more
  // ticks.
  EXPECT_EQ(view.boxes[0].Style, BoxStyle::OkError);
  EXPECT_EQ(Shown(Control::LabelInfo).Text, "");
  EXPECT_EQ(Shown(Control::LabelInfo1).Text, "");
  EXPECT_EQ(unit->With([](unit::VirtualUnit& u) { return u.Counters().PagePrograms; }), 0);
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_FALSE(form->Session().IsOpen());
}

// Lock byte 0xFC gives the OK verdict and 0xFF the not-locked one.
TEST_F(WindowTest, FuseTesterGivesVerdictsAndStaysConnectedWithoutUploading) {
  const std::pair<uint8_t, const char*> cases[] = {{0xFC, "Ignition connected - OK"},
                                                   {0xFF, "Ignition connected - NOT LOCKED"}};
  for (const auto& [lock, verdict] : cases) {
    SCOPED_TRACE(verdict);
    auto profile = *unit::FindProfile("atmega128");
    profile.Fuses[1] = lock;
    Create(kRunFuseTester);
    Tick();
    // As in the updater, the button opens the session instead of uploading.
    form->Upload(true);
    ASSERT_TRUE(form->Session().IsOpen());
    PowerOn(profile);
    ASSERT_TRUE(TickUntil([&] { return StatusIs(verdict); })) << Status();
    // Thirty more ticks: the verdict stays, the session stays open and nothing is programmed.
    for (int i = 0; i < 30; ++i) Tick();
    EXPECT_TRUE(StatusIs(verdict));
    EXPECT_TRUE(form->Session().IsOpen());
    EXPECT_EQ(form->UploadState(), 0);
    EXPECT_EQ(unit->With([](unit::VirtualUnit& u) { return u.Counters().PagePrograms; }), 0);
    EXPECT_EQ(Shown(Control::ButtonUpload).Text, "Disconnect");
    // A second press disconnects at once, without a tick, and the caption returns to Test.
    form->Upload(true);
    EXPECT_FALSE(form->Session().IsOpen());
    EXPECT_EQ(Shown(Control::ButtonUpload).Text, "Test");
    form.reset();
    unit.reset();
    line = MemoryLine::Create();
    line->SetInstantTimeouts(true);
  }
}

TEST_F(WindowTest, VanishedPortDisconnectsOnce) {
  Create();
  ConnectUnit("atmega128");
  // An empty scan means the open port is gone.
  ports.clear();
  ASSERT_TRUE(TickUntil([&] { return !form->Session().IsOpen(); }, 25));
  EXPECT_TRUE(StatusIs("COM port dismounted"));
  EXPECT_EQ(Shown(Control::LabelInfo).Color, kRed);
  ASSERT_EQ(view.comboItems.size(), 1u);
  // The lost port stays in the list in parentheses with "-n/a" and stays selected.
  EXPECT_EQ(view.comboItems[0].Text, "(/dev/ttyUSB0-n/a)");
  EXPECT_EQ(view.comboSelected, 0);
  // Rescans without a change say nothing more; the message runs out.
  ASSERT_TRUE(TickUntil([&] { return StatusIs(""); }, 90));
  for (int i = 0; i < 45; ++i) Tick();
  EXPECT_TRUE(StatusIs(""));
}

// A port named by a link the scan does not list is still there while it exists.
TEST_F(WindowTest, APortOutsideTheScanStaysWhileItExists) {
  // The port exists though the scan does not list it; it is added after the scanned ports and
  // selected.
  outsideScan = kPort;
  Create();
  ConnectUnit("atmega128");
  ports = {{"/dev/ttyS0", "serial port"}};
  for (int i = 0; i < 25; ++i) Tick();
  EXPECT_TRUE(form->Session().IsOpen());
  ASSERT_EQ(view.comboItems.size(), 2u);
  EXPECT_EQ(view.comboItems[1].Text, kPort);
  EXPECT_EQ(view.comboSelected, 1);
  // Once it no longer exists either, the session closes as for a dismounted port.
  outsideScan.clear();
  ports.clear();
  ASSERT_TRUE(TickUntil([&] { return !form->Session().IsOpen(); }, 25));
  EXPECT_TRUE(StatusIs("COM port dismounted"));
}

// The Windows original's settings name the port by number only; a port chosen here is
// written back under that number too, so that both programs keep the same port.
TEST_F(WindowTest, ComPortsByNumberAsTheWindowsSettingsKeepThem) {
  {
    std::ofstream ini(setup.SettingsFolder / SettingsFileName(kRunNormal));
    // A number-only port that the scan below does not list.
    ini << "[BOOTLOADER]\nComPort=5\n";
  }
  // Two scanned ports: a name and a description each.
  ports = {{"COM1", "\\Device\\Serial0"}, {"COM3", "\\Device\\VCP0"}};
  Create();
  Tick();
  std::vector<std::string> texts;
  for (const ComboItem& item : view.comboItems) texts.push_back(item.Text);
#ifdef _WIN32
  EXPECT_EQ(texts, (std::vector<std::string>{"COM1", "COM3", "(COM5-n/a)"}));
  EXPECT_EQ(view.comboSelected, 2);
  EXPECT_EQ(form->ComPort(), "COM5");
#else
  // Numbers name no device here: the first port is taken.
  EXPECT_EQ(texts, (std::vector<std::string>{"COM1  \\Device\\Serial0", "COM3  \\Device\\VCP0"}));
  EXPECT_EQ(form->ComPort(), "COM1");
#endif
  // Index 1 is COM3 in both lists. It is saved both as its number in ComPort and by name in Port.
  form->ComChange(1);
  ASSERT_TRUE(form->CloseForm());
  std::ifstream ini(form->SettingsPath());
  const std::string text((std::istreambuf_iterator<char>(ini)), {});
  EXPECT_NE(text.find("ComPort=3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Port=COM3\n"), std::string::npos) << text;
}

TEST_F(WindowTest, VanishedPortDuringAJobAsksAndNoKeepsTheLink) {
  Create();
  // Slow pages keep the job running long enough for the port to vanish mid-job.
  ConnectUnit("atmega128", SlowPages());
  view.files.push_back(Firmware("240601A_stenduo2.hex", 16384).string());
  form->SetFile(false);
  form->Upload(true);
  // Waits until the job is both running (state 2) and Busy before pulling the port.
  ASSERT_TRUE(TickUntil([&] { return form->UploadState() == 2 && form->Session().View().Busy; }));
  ports.clear();
  view.answers.push_back(kBoxNo);
  ASSERT_TRUE(TickUntil([&] { return !view.boxes.empty(); }, 25));
  // With No the link stays open and the dismounted message is not shown.
  EXPECT_EQ(view.boxes[0].Text, "Connection is in procces...\nAre you sure to disconnect now ?");
  EXPECT_TRUE(form->Session().IsOpen());
  EXPECT_FALSE(StatusIs("COM port dismounted"));
}

// A release tree for key 261 (stenvar/duo2) with the given file names.
void MakeReleases(const std::filesystem::path& root, std::initializer_list<const char*> names) {
  // Files go under root/stenvar/duo2.
  const auto folder = root / "stenvar" / "duo2";
  std::filesystem::create_directories(folder);
  for (const char* name : names) {
    THexFile file(4096);
    // Every file gets the same 4096 bytes, i*7 truncated to a byte, so only the names differ.
    for (uint32_t i = 0; i < 4096; ++i) file.Data[i] = static_cast<uint8_t>(i * 7);
    // An ASSERT in this void helper returns only from the helper, so the calling test goes on.
    ASSERT_EQ(file.StoreHex(folder / name), 0);
  }
}

TEST_F(WindowTest, AutoModePicksTheNewestReleaseAndWarnsOfSeveral) {
  // Four files, three of them ending in "_stenduo2" or "_sten2b".
  MakeReleases(setup.ReleaseRoot, {"240601A_stenduo2.hex", "240101A_stenduo2.hex",
                                   "240301B_sten2b.hex", "250101A_other.hex"});
  Create();
  form->Automat(true);
  EXPECT_EQ(Shown(Control::EditFile).Text, "...automatic detection of actual version...");
  // Queued before connecting because the warning box comes up during the connection.
  view.answers.push_back(kBoxOk);
  ConnectUnit("atmega128");
  Tick();
  const auto newest = setup.ReleaseRoot / "stenvar" / "duo2" / "240601A_stenduo2.hex";
  // Of the names, 240601A_stenduo2.hex is chosen, not 250101A_other.hex.
  EXPECT_EQ(Shown(Control::EditFile).Text, newest.string());
  ASSERT_EQ(view.boxes.size(), 1u);
  // The box lists three build marks in ascending order; 250101A is not among them.
  EXPECT_EQ(view.boxes[0].Text,
            "There is more valid HEX files in directory !\n"
            "\n              240101A\n              240301B\n              240601A"
            "\n\nVerify correct version manually !");
  EXPECT_EQ(view.boxes[0].Caption, "Warning");
  // Without automatic upload nothing is programmed.
  for (int i = 0; i < 10; ++i) Tick();
  EXPECT_EQ(form->UploadState(), 0);
  EXPECT_EQ(view.boxes.size(), 1u);
  // Switched off, the found file stays chosen and is saved as the user's.
  form->Automat(true);
  EXPECT_EQ(form->FileName(), newest.string());
  // Leaving auto mode gives the edit its white, user-chosen look.
  EXPECT_EQ(Shown(Control::EditFile).Color, kWhite);
}

TEST_F(WindowTest, AutoUploadProgramsALaterReleaseOnce) {
  MakeReleases(setup.ReleaseRoot, {"240601A_stenduo2.hex"});
  Create();
  form->CheckBoxUploadClick(true);
  form->Automat(true);
  ConnectUnit("atmega128");
  ASSERT_TRUE(TickUntil([&] { return StatusIs("HEX succesfully uploaded"); })) << Status();
  // Waits for the head read again after the job, then checks that 40 ticks start no second upload.
  ASSERT_TRUE(TickUntil([&] { return !form->Session().View().Busy && form->UploadState() == 0; }));
  for (int i = 0; i < 40; ++i) {
    Tick();
    ASSERT_EQ(form->UploadState(), 0);
  }
  EXPECT_EQ(unit->With([](unit::VirtualUnit& u) { return u.InfoBlock()[33]; }), 24);
  // No box is raised by the automatic upload.
  EXPECT_TRUE(view.boxes.empty());
}

TEST_F(WindowTest, AutoUploadLeavesAnUpToDateUnitAlone) {
  MakeReleases(setup.ReleaseRoot, {"240101A_stenduo2.hex"});  // the unit runs 240317B+
  Create();
  form->CheckBoxUploadClick(true);
  form->Automat(true);
  ConnectUnit("atmega128");
  // Twenty ticks: the release is found and shown, yet no page is programmed.
  for (int i = 0; i < 20; ++i) Tick();
  EXPECT_EQ(Shown(Control::EditFile).Text,
            (setup.ReleaseRoot / "stenvar" / "duo2" / "240101A_stenduo2.hex").string());
  EXPECT_EQ(form->UploadState(), 0);
  EXPECT_EQ(unit->With([](unit::VirtualUnit& u) { return u.Counters().PagePrograms; }), 0);
}

TEST_F(WindowTest, AutoModeNotFoundTextIsNeverTheFile) {
  MakeReleases(setup.ReleaseRoot, {});
  Create();
  form->CheckBoxUploadClick(true);
  form->Automat(true);
  ConnectUnit("atmega128");
  Tick();
  // The not-found text is shown in the file edit, but Upload treats it as no file: UploadState
  // stays 0 and the status reads "Can't open file !".
  EXPECT_EQ(Shown(Control::EditFile).Text, "...not found HEX in specified dir..");
  form->Upload(true);
  EXPECT_EQ(form->UploadState(), 0);
  EXPECT_TRUE(StatusIs("Can't open file !"));
  form->Automat(true);
  // Leaving auto mode keeps the file name empty, and an empty Dir is saved.
  EXPECT_EQ(form->FileName(), "");
  ASSERT_TRUE(form->CloseForm());
  std::ifstream ini(form->SettingsPath());
  std::string text((std::istreambuf_iterator<char>(ini)), {});
  EXPECT_NE(text.find("Dir=\n"), std::string::npos) << text;
}

TEST_F(WindowTest, HandlersDoNothingWhileABoxIsOpen) {
  Create();
  ConnectUnit("atmega128");
  view.files.push_back(Firmware("230101A_stenduo2.hex").string());
  // Answers the box SetFile raises for the older file.
  view.answers.push_back(kBoxYes);
  form->SetFile(false);
  const std::string file = form->FileName();
  // Answers the upload question, during which duringBox runs.
  view.answers.push_back(kBoxNo);
  int ticksDuringBox = -1;
  // Clears itself first so that any box opened by the calls below does not run it again.
  view.duringBox = [&] {
    view.duringBox = nullptr;
    // Ticks() must not move while the box is open, even though Timer1Timer is called.
    const int ticks = form->Ticks();
    form->Timer1Timer();
    form->Connect(true);
    form->Upload(true);
    form->HotKey();
    form->Download();
    form->SetFile(false);
    form->ButtonLDClick();
    form->ButtonSTClick();
    form->ButtonERClick();
    form->ButtonEWClick();
    form->ButtonSpecClick();
    form->Automat(true);
    form->ComChange(0);
    // Closing is refused while a box is open.
    EXPECT_FALSE(form->CloseForm());
    ticksDuringBox = form->Ticks() - ticks;
  };
  form->Upload(true);
  Tick();
  EXPECT_EQ(ticksDuringBox, 0);
  // SetFile's box and the upload question, and the single dialog from the first SetFile; nothing
  // was added by the calls made during the box.
  EXPECT_EQ(view.boxes.size(), 2u);  // no other box, no dialog
  EXPECT_TRUE(view.dialogs.size() == 1u);
  EXPECT_TRUE(form->Session().IsOpen());
  EXPECT_EQ(form->FileName(), file);
  EXPECT_EQ(form->AutoValue(), 0);
  // "0x00" shows that the LD click did nothing.
  EXPECT_EQ(Shown(Control::EditSTLDdat).Text, "0x00");
  EXPECT_FALSE(view.closed);
  EXPECT_EQ(form->UploadState(), 0);
}

TEST_F(WindowTest, ClosingDuringAJobAsksAndNoKeepsTheWindowUnsaved) {
  Create();
  ConnectUnit("atmega128", SlowPages());
  view.files.push_back(Firmware("240601A_stenduo2.hex", 16384).string());
  form->SetFile(false);
  form->Upload(true);
  ASSERT_TRUE(TickUntil([&] { return form->Session().View().Busy && form->UploadState() == 2; }));
  view.answers.push_back(kBoxNo);
  // No keeps the window open and writes no settings file: settings are saved only when the close
  // goes through.
  EXPECT_FALSE(form->CloseForm());
  EXPECT_FALSE(view.closed);
  EXPECT_FALSE(std::filesystem::exists(form->SettingsPath()));
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0].Text, "Connection is in procces...\nAre you sure to disconnect now ?");
  view.answers.push_back(kBoxYes);
  // Yes closes the window and saves the settings.
  EXPECT_TRUE(form->CloseForm());
  EXPECT_TRUE(view.closed);
  EXPECT_TRUE(std::filesystem::exists(form->SettingsPath()));
}

}  // namespace
}  // namespace zazedura::testing

namespace zazedura::testing {
namespace {

TEST_F(WindowTest, EditedNoteGoesWithTheUploadAndIsLockedMeanwhile) {
  Create();
  ConnectUnit("atmega128", SlowPages());
  Tick();
  // Silver while the note matches the unit.
  EXPECT_EQ(Shown(Control::EditNote).Color, kSilver);
  EXPECT_FALSE(Shown(Control::EditNote).ReadOnly);
  // The view text is set as well, so the fake view holds what was typed.
  view.At(Control::EditNote).Text = "Hi~there";
  form->EditChanged(Control::EditNote, "Hi~there");
  Tick();
  // White once an edited note is waiting to be written.
  EXPECT_EQ(Shown(Control::EditNote).Color, kWhite);
  view.files.push_back(Firmware("240601A_stenduo2.hex").string());
  form->SetFile(false);
  form->Upload(true);
  ASSERT_TRUE(TickUntil([&] { return form->Session().View().Busy && form->UploadState() == 2; }));
  // The note edit is read-only during the upload but keeps its text.
  EXPECT_TRUE(Shown(Control::EditNote).ReadOnly);
  EXPECT_EQ(Shown(Control::EditNote).Text, "Hi~there");
  ASSERT_TRUE(TickUntil([&] { return StatusIs("HEX succesfully uploaded"); })) << Status();
  ASSERT_TRUE(TickUntil([&] { return !form->Session().View().Busy && form->UploadState() == 0; }));
  Tick();
  const auto note = unit->With([](unit::VirtualUnit& u) { return u.Note(); });
  // The unit holds 0xFF where the edit had '~'. The byte after the eight characters is 0xFF too,
  // and the edit shows '~' again once it is read back.
  const std::string expected = "Hi\xFFthere";
  EXPECT_EQ(std::string(note.begin(), note.begin() + 8), expected);
  EXPECT_EQ(note[8], 0xFF);
  EXPECT_EQ(Shown(Control::EditNote).Text, "Hi~there");
  // After the read-back the note matches the unit again, so it is silver and editable.
  EXPECT_EQ(Shown(Control::EditNote).Color, kSilver);
  EXPECT_FALSE(Shown(Control::EditNote).ReadOnly);
}

TEST_F(WindowTest, SlowHeadReadOnTheWireIsNotGivenUp) {
  // Real timeouts with a paced wire make the head read take many ticks.
  line->SetInstantTimeouts(false);
  Create();
  Tick();
  form->Connect(true);
  unit::UnitOptions options;
  options.PaceWire = true;
  PowerOn("atmega128", options);
  bool timedOut = false;
  int ticks = 0;
  ASSERT_TRUE(TickUntil(
      [&] {
        ++ticks;
        // Records any "Timeout operation" seen during the 400-tick wait, not just the last status.
        timedOut = timedOut || StatusIs("Timeout operation");
        return StatusIs("Ignition connected");
      },
      400))
      << Status();
  EXPECT_FALSE(timedOut);
}

// A disconnect ends what the finished job had left armed for its head read again.
TEST_F(WindowTest, DisconnectDuringTheHeadReadAfterAnUploadForgetsIt) {
  // With real timeouts and a paced wire, the head read after the upload is still running when the
  // disconnect comes.
  line->SetInstantTimeouts(false);
  Create();
  form->CheckBoxAutoDisconnectClick(true);
  unit::UnitOptions options;
  options.PaceWire = true;
  ConnectUnit("atmega128", options);
  // 512 bytes keep the upload short.
  view.files.push_back(Firmware("240601A_stenduo2.hex", 512).string());
  form->SetFile(false);
  form->Upload(true);
  ASSERT_TRUE(TickUntil([&] { return StatusIs("HEX succesfully uploaded"); })) << Status();
  ASSERT_TRUE(form->Session().View().Busy);  // the head read again
  // Answers the question the disconnect raises while Busy.
  view.answers.push_back(kBoxYes);
  form->Connect(true);
  ASSERT_FALSE(form->Session().IsOpen());
  form->Connect(true);
  ASSERT_TRUE(form->Session().IsOpen()) << Status();
  // The unit restarts, so the new session reads the head from scratch.
  unit->PowerCycle();
  ASSERT_TRUE(TickUntil(
      [&] { return form->Session().Unit().Head.HwState == 0 && !form->Session().View().Busy; },
      400));
  Tick();
  EXPECT_TRUE(StatusIs("Ignition connected")) << Status();
  // Five ticks later the session must still be open: the auto-disconnect set up for the old upload
  // must not fire.
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_TRUE(form->Session().IsOpen());
}

}  // namespace
}  // namespace zazedura::testing

namespace zazedura::testing {
namespace {

TEST_F(WindowTest, UploadWhileDisconnectedConnectsAndStartsAfterTheHeadRead) {
  Create();
  Tick();
  view.files.push_back(Firmware("240601A_stenduo2.hex").string());
  form->SetFile(false);
  EXPECT_TRUE(view.boxes.empty());
  // Upload with a chosen file opens the session and waits in state 1 for the head read, then
  // starts by itself.
  form->Upload(true);
  ASSERT_TRUE(form->Session().IsOpen());
  EXPECT_EQ(form->UploadState(), 1);
  PowerOn("atmega128");
  ASSERT_TRUE(TickUntil([&] { return StatusIs("HEX succesfully uploaded"); })) << Status();
  // No box is shown at any point.
  EXPECT_TRUE(view.boxes.empty());
}

TEST_F(WindowTest, AutoModeSearchesAgainForTheUnitBehindTheTunnel) {
  MakeReleases(setup.ReleaseRoot, {"240601A_stenduo2.hex"});
  auto outer = *unit::FindProfile("atsamc21g18");
  // With key 261 the outer unit finds the 240601A release, while the unit reached through the
  // tunnel has none.
  outer.HwKey = 261;  // an outer unit with a release, an inner one without
  Create();
  form->Automat(true);
  Tick();
  form->Connect(true);
  PowerOn(outer);
  ASSERT_TRUE(TickUntil([&] { return form->Session().Unit().Head.HwState == 0; }));
  Tick();
  ASSERT_NE(Shown(Control::EditFile).Text.find("240601A_stenduo2.hex"), std::string::npos)
      << Shown(Control::EditFile).Text;
  form->ButtonSpecClick();
  // Waits until the tunnel is up, shown by the button caption.
  ASSERT_TRUE(TickUntil([&] { return Shown(Control::ButtonSpecTunnel).Text == "END TUNNEL"; }));
  Tick();
  // One tick later the search has run again for the inner unit, and the file edit reports it is
  // not in the database.
  EXPECT_EQ(Shown(Control::EditFile).Text, "...ignition not in automatic database...");
}

}  // namespace
}  // namespace zazedura::testing
