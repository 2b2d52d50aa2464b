// The window on screen as a technician uses it, against zazedura-unit on a
// pseudo-terminal: a temporary settings folder and system root, message boxes and file
// dialogs answered by the test, waits on what the window shows.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "tests/cli/cli_fixture.h"
#include "window/qt/qt_window.h"

namespace zazedura::qt::testing {

using cli::testing::Process;
using cli::testing::RunResult;
using cli::testing::Unit;
namespace fs = std::filesystem;

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zazedura-qt-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "config");
    std::ofstream(dir / "root" / "test_zedrik.txt") << "PC7\n";
    ::setenv("ZAZEDURA_SYSTEM_ROOT", (dir / "root").c_str(), 1);
    ::setenv("ZAZEDURA_TESTBL", (dir / "no-testbl").c_str(), 1);
  }
  void TearDown() override {
    window.reset();
    fs::remove_all(dir);
  }

  // A window of run mode 0 that lists only `port`.
  void Open(const std::string& port) {
    WindowSetup setup;
    setup.SettingsFolder = dir / "config";
    setup.ReleaseRoot = dir / "releases";
    setup.ExeFolder = dir;
    setup.ScanPorts = [port] { return std::vector<SerialPortEntry>{{port, "pseudo-terminal"}}; };
    window = std::make_unique<QtWindow>(std::move(setup));
    window->AnswerBox = [this](const std::string& text, const std::string&, BoxStyle) {
      boxes.push_back(text);
      return answer;
    };
    window->AnswerFile = [this](const FileDialog& d) {
      dialogs.push_back(d);
      return chosenFile;
    };
    window->Start();
    window->show();
  }

  // An ATmega128 unit whose memories survive Restart, as if powered off and on.
  Unit LastingUnit(std::vector<std::string> extra = {}) const {
    return Unit("atmega128", std::move(extra), (dir / "unit.state").string());
  }

  QWidget* At(Control c) const { return window->Widget(c); }
  std::string Shown(Control c) const {
    if (auto* label = qobject_cast<QLabel*>(At(c))) return label->text().toStdString();
    return qobject_cast<QAbstractButton*>(At(c))->text().toStdString();
  }
  void Click(Control c) { QTest::mouseClick(At(c), Qt::LeftButton); }

  // Picks the port the way a user does: opens the list and takes the first entry.
  void SelectPort() {
    auto* combo = static_cast<QComboBox*>(At(Control::ComboBoxComPort));
    ASSERT_TRUE(QTest::qWaitFor([&] { return combo->count() > 0; }, 5000));
    emit combo->activated(0);
  }

  // Waits until the unit is connected and idle with its head read.
  bool WaitIdleConnected(int limitMs = 30000) {
    return QTest::qWaitFor(
        [&] {
          const TickView v = window->Form().Session().View();
          return v.Connection == TickView::kConnected && !v.Busy &&
                 window->Form().UploadState() == 0 && window->Form().DownloadState() == 0 &&
                 !window->Form().TextOf(Control::EditHWKey).empty();
        },
        limitMs);
  }

  static std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir;
  std::unique_ptr<QtWindow> window;
  std::vector<std::string> boxes;
  std::vector<FileDialog> dialogs;
  int answer = kBoxYes;
  std::optional<std::string> chosenFile;
};

}  // namespace zazedura::qt::testing
