/*
 * Qt front end: the options are parsed and the windowless cases handled first. Otherwise a
 * QApplication is created before StartUp, so that a failed start can be shown in a message box,
 * and the window then runs until its event loop ends.
 */
#include "app/window_main.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "app/startup.h"
#include "app/window_program.h"
#include "archive/embedded_startup.h"
#include "window/qt/qt_window.h"

namespace zazedura::app {

namespace {

// The start-up's verdict as the window shows it; the reason also went to stderr.
void ShowStartupFailure() {
  // Asks for the start-up verdict again, only to choose the icon and the text; the exit code is
  // the one StartUp returned.
  const bool cantOpen = EmbeddedStartup() == kStartupCantOpenSelf;
  QMessageBox box(cantOpen ? QMessageBox::NoIcon : QMessageBox::Critical, "Error",
                  cantOpen ? kCantOpenMyselfText : kCorruptedText, QMessageBox::Ok);
  box.exec();
}

int RunWindow(int argc, char** argv, const WindowOptions& options) {
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  if (const int code = StartUp(); code != 0) {
    ShowStartupFailure();
    return code;
  }
  // Any exception while the window is built or running ends in a message box and exit code 1; an
  // unknown exception shows an empty text.
  try {
    QtWindow window(ProgramWindowSetup(options));
    window.Start();
    window.show();
    return QApplication::exec();
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, "Error", e.what());
  } catch (...) {
    QMessageBox::critical(nullptr, "Error", QString());
  }
  return 1;
}

}  // namespace

int RunWindowProgram(int argc, char** argv) {
  const WindowOptions options = ParseWindowOptions(argc, argv);
  if (const std::optional<int> code = RunWithoutWindow(options, StartUp)) return *code;
  return RunWindow(argc, argv, options);
}

}  // namespace zazedura::app
