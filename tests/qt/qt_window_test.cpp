// The window on screen: upload, download and the close question through the widgets.
#include <QCloseEvent>
#include <QLineEdit>
#include <QProgressBar>

#include "firmware/hex_file.h"
#include "tests/qt/qt_fixture.h"

namespace zazedura::qt::testing {
namespace {

// Compared exactly with the info label's text, spelling included.
constexpr char kUploaded[] = "HEX succesfully uploaded";
// Upper bound for each upload or download wait; qWaitFor keeps the event loop running meanwhile.
constexpr int kJobLimitMs = 60000;

// Every byte the sample firmware sets is in the HEX file `flash`.
void ExpectHoldsTheSample(const fs::path& flash) {
  // Both files load into 1 MiB images, so an address in one is the same address in the other.
  constexpr uint32_t kImage = 1u << 20;
  THexFile sample(kImage), read(kImage);
  ASSERT_EQ(sample.LoadHex(ZAZEDURA_EXAMPLE), 0);
  ASSERT_EQ(read.LoadHex(flash), 0) << read.ErrorText;
  int compared = 0;
  for (uint32_t a = 0; a < sample.Size; ++a) {
    // 0xFF bytes are skipped as unset, so only what the sample actually writes must match;
    // requiring more than 1000 compared bytes keeps an empty or failed load from passing.
    if (sample.Data[a] == 0xFF) continue;
    ASSERT_EQ(read.Data[a], sample.Data[a]) << "address " << a;
    ++compared;
  }
  EXPECT_GT(compared, 1000);
}

TEST_F(GuiTest, UploadThroughTheWindowProgramsTheFile) {
  Unit unit = LastingUnit();
  const std::string before = unit.Dump()["flash"];
  // The window lists only the unit's pseudo-terminal, so SelectPort later picks it.
  Open(unit.Path());
  chosenFile = ZAZEDURA_EXAMPLE;
  Click(Control::ButtonSetFile);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_FALSE(dialogs[0].Save);
  EXPECT_EQ(static_cast<QLineEdit*>(At(Control::EditFile))->text().toStdString(), ZAZEDURA_EXAMPLE);
  SelectPort();
  Click(Control::ButtonUpload);

  bool sawBars = false;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The bars are sampled on every poll, because they may be hidden again by the time the
        // status reads uploaded.
        sawBars = sawBars || At(Control::ProgressBarTotal)->isVisible();
        return Shown(Control::LabelInfo) == kUploaded;
      },
      kJobLimitMs))
      << "status: " << Shown(Control::LabelInfo);
  EXPECT_TRUE(sawBars) << "the progress bars showed during the upload";
  EXPECT_TRUE(WaitIdleConnected());
  EXPECT_EQ(window->Form().TextOf(Control::EditVerHex).substr(0, 7), "240601A")
      << "the head was read again after the upload";
  EXPECT_NE(unit.Dump()["flash"], before);

  // The window must go first so the port is free; Restart then simulates a power cycle before the
  // command-line tool reads the flash back without the window.
  window.reset();  // releases the port
  unit.Restart();
  const fs::path flash = dir / "read-back.hex";
  Process download({ZAZEDURA_CLI, "download", "-p", unit.Path(), flash.string()});
  ASSERT_EQ(download.Wait().Code, 0) << download.err;
  ExpectHoldsTheSample(flash);
}

TEST_F(GuiTest, DownloadWritesTheUnitsFlashIntoAHexFile) {
  Unit unit = LastingUnit();
  Process upload({ZAZEDURA_CLI, "upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--yes"});
  ASSERT_EQ(upload.Wait().Code, 0);
  unit.Restart();  // freshly powered: found at once instead of by the slow probe

  Open(unit.Path());
  SelectPort();
  chosenFile = (dir / "flash.hex").string();
  Click(Control::ButtonDownload);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].Save);
  EXPECT_TRUE(dialogs[0].ConfirmOverwrite);

  fs::path written;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The saved name is not the chosen one: the program prefixes it, so the folder is scanned
        // for any file ending in "_flash.hex", and names starting with a dot are ignored.
        for (const auto& e : fs::directory_iterator(dir)) {
          const std::string name = e.path().filename().string();
          if (name.ends_with("_flash.hex") && name[0] != '.') written = e.path();
        }
        return !written.empty() && window->Form().DownloadState() == 0 &&
               !window->Form().Session().View().Busy;
      },
      kJobLimitMs))
      << "status: " << Shown(Control::LabelInfo);
  EXPECT_TRUE(written.filename().string().starts_with("240601A")) << written;

  ExpectHoldsTheSample(written);
}

TEST_F(GuiTest, ClosingDuringAJobAsksAndNoKeepsTheWindowAndTheSettings) {
  // --pace slows the unit, keeping the upload running long enough to try closing the window.
  Unit unit("atmega128", {"--pace"});
  Open(unit.Path());
  chosenFile = ZAZEDURA_EXAMPLE;
  Click(Control::ButtonSetFile);
  SelectPort();
  Click(Control::ButtonUpload);
  // Upload state 2 is waited for as the point where the job is under way.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->Form().UploadState() == 2; }, kJobLimitMs));
  const fs::path settings = window->Form().SettingsPath();

  boxes.clear();
  answer = kBoxNo;
  // Answering No makes close return false after exactly one question, leaves the window up and
  // writes no settings; Yes closes it and saves settings that include the port.
  EXPECT_FALSE(window->close());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Connection is in procces...\nAre you sure to disconnect now ?");
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(fs::exists(settings));

  answer = kBoxYes;
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
  ASSERT_TRUE(fs::exists(settings));
  EXPECT_NE(ReadText(settings).find(std::string("Port=") + unit.Path()), std::string::npos)
      << ReadText(settings);
}

TEST_F(GuiTest, ControlsFollowTheDesignScaledToTheFont) {
  Open("/dev/null-port");
  const double s = window->Scale();
  EXPECT_GE(s, 1.0);
  const QRect file = At(Control::EditFile)->geometry();
  // Design coordinates are multiplied by the scale and may round by one pixel; with s = 1.25 the
  // file edit is expected at x = 70.
  EXPECT_NEAR(file.x(), 56 * s, 1);
  EXPECT_NEAR(file.width(), 681 * s, 1);
  // Inside its group, relative to it.
  EXPECT_NEAR(At(Control::EditProcessor)->geometry().x(), 117 * s, 1);
  EXPECT_EQ(At(Control::EditProcessor)->parentWidget(), At(Control::GroupHW));
  // The compact layout: up to the check box below the Connect button.
  EXPECT_NEAR(window->height(), 121 * s, 1);
  EXPECT_NEAR(window->width(), 862 * s, 1);
  EXPECT_EQ(static_cast<QProgressBar*>(At(Control::ProgressBarTotal))->maximum(), 1000);
  EXPECT_TRUE(window->windowTitle().startsWith("Diridivu ZAZEDURA 2.2 REV"));
  // Every caption fits into its control.
  for (const ControlDesign& d : ControlDesigns()) {
    if (auto* label = qobject_cast<QLabel*>(At(d.Id))) {
      EXPECT_GE(label->width(), label->sizeHint().width()) << d.Name;
    }
    auto* button = qobject_cast<QAbstractButton*>(At(d.Id));
    // Buttons placed with zero design width are skipped by the caption check.
    if (button == nullptr || d.Place.Width == 0) continue;
    EXPECT_LT(button->fontMetrics().horizontalAdvance(button->text()), button->width()) << d.Name;
  }
}

}  // namespace
}  // namespace zazedura::qt::testing
