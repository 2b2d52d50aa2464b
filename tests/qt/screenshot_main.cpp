// Drives the window into the states the README shows and saves each as a PNG:
//   zazedura-screenshot --screenshot OUT.png --scenario NAME
// NAME: compact, connected, upload, updater, fuse. The updater and fuse scenarios
// build a copy of this program with an archive attached and let the copy take the
// picture, so that its own start-up decides the run mode as the real program's does.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <iostream>

#include "app/startup.h"
#include "app/window_program.h"
#include "archive/archive.h"
#include "archive/embedded_startup.h"
#include "archive/updater_builder.h"
#include "firmware/run_state.h"
#include "tests/cli/cli_fixture.h"
#include "window/qt/qt_window.h"

namespace {

using namespace zazedura;
using cli::testing::Process;
using cli::testing::Unit;
namespace fs = std::filesystem;

constexpr int kJobLimitMs = 60000;
constexpr int kTitleBarHeight = 26;
constexpr char kSelfScenario[] = "self";
constexpr char kFuseSelfScenario[] = "fuse-self";

struct Args {
  std::string Out;
  std::string Scenario;
};

// A scratch folder for settings and copies, gone at the end.
struct Scratch {
  Scratch() : dir(fs::temp_directory_path() / ("zazedura-shot-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir / "config");
  }
  ~Scratch() { fs::remove_all(dir); }
  fs::path dir;
};

WindowSetup Setup(const Scratch& scratch, std::vector<SerialPortEntry> ports) {
  WindowSetup setup = app::ProgramWindowSetup({});
  setup.SettingsFolder = scratch.dir / "config";
  setup.ReleaseRoot = scratch.dir / "releases";
  setup.ScanPorts = [ports] { return ports; };
  setup.ReadTestLevel = [] { return 7; };
  return setup;
}

// The client area under a plain title bar carrying the caption, as a window manager
// would draw it (Xvfb runs none).
bool Save(QtWindow& window, const std::string& out, int settleMs = 300) {
  QTest::qWait(settleMs);
  const QPixmap client = window.grab();
  QImage shot(client.width(), client.height() + kTitleBarHeight, QImage::Format_RGB32);
  shot.fill(QColor(0x3c, 0x3f, 0x45));
  QPainter painter(&shot);
  painter.setPen(Qt::white);
  painter.drawText(QRect(10, 0, client.width() - 20, kTitleBarHeight),
                   Qt::AlignVCenter | Qt::AlignLeft, window.windowTitle());
  painter.drawPixmap(0, kTitleBarHeight, client);
  painter.end();
  const bool saved = shot.save(QString::fromStdString(out));
  if (!saved) std::cerr << "zazedura-screenshot: cannot write " << out << "\n";
  return saved;
}

bool WaitConnected(QtWindow& w) {
  return QTest::qWaitFor(
      [&] {
        const TickView v = w.Form().Session().View();
        return v.Connection == TickView::kConnected && !v.Busy &&
               !w.Form().TextOf(Control::EditHWKey).empty();
      },
      kJobLimitMs);
}

void Click(QtWindow& w, Control c) {
  QTest::mouseClick(w.Widget(c), Qt::LeftButton);
}

// The port list fills on the first ticks.
bool WaitForPorts(QtWindow& w) {
  return QTest::qWaitFor([&] { return !w.Form().ComboItems().empty(); }, kJobLimitMs);
}

int Compact(const Args& a) {
  Scratch scratch;
  QtWindow w(Setup(scratch, {{"/dev/ttyUSB0", "FT232R USB UART (FTDI, 0403:6001)"}}));
  w.Start();
  w.show();
  return Save(w, a.Out) ? 0 : 1;
}

int Connected(const Args& a) {
  Scratch scratch;
  Unit unit("atmega128");
  QtWindow w(Setup(scratch, {{unit.Path(), "pseudo-terminal"}}));
  w.Start();
  w.show();
  if (!WaitForPorts(w)) return 1;
  Click(w, Control::ButtonConnect);
  if (!WaitConnected(w)) return 1;
  return Save(w, a.Out) ? 0 : 1;
}

int Upload(const Args& a) {
  Scratch scratch;
  Unit unit("atmega128", {"--pace"});
  QtWindow w(Setup(scratch, {{unit.Path(), "pseudo-terminal"}}));
  w.AnswerBox = [](const std::string&, const std::string&, BoxStyle) { return kBoxYes; };
  w.AnswerFile = [](const FileDialog&) { return std::string(ZAZEDURA_EXAMPLE); };
  w.Start();
  w.show();
  if (!WaitForPorts(w)) return 1;
  Click(w, Control::ButtonSetFile);
  Click(w, Control::ButtonUpload);
  const bool midway = QTest::qWaitFor(
      [&] {
        const int phase = w.Form().ProgressOf(Control::ProgressBarTotal);
        return w.Form().UploadState() == 2 && w.Form().ProgressOf(Control::ProgressBarPart) > 300 &&
               phase > 300 && phase < 800;
      },
      kJobLimitMs);
  return midway && Save(w, a.Out, 0) ? 0 : 1;
}

// A copy of this program with `entries` attached runs the `scenario` itself.
int RunCopy(const fs::path& copy, const Args& a, const std::string& scenario) {
  Process child({copy.string(), "--screenshot", a.Out, "--scenario", scenario});
  const auto r = child.Wait();
  std::cerr << r.Err;
  return r.Code;
}

int Updater(const Args& a) {
  Scratch scratch;
  const fs::path firmware = scratch.dir / "240601a_stenduo2.hex";
  fs::copy_file(ZAZEDURA_EXAMPLE, firmware);
  UpdaterRequest request;
  request.Firmware = firmware;
  request.Executable = OwnExecutablePath();
  request.BuildMark = BuildMark;
  const UpdaterResult built = CreateUpdater(request);
  if (built.Code != 0) {
    std::cerr << "zazedura-screenshot: " << built.Message << "\n";
    return 1;
  }
  return RunCopy(built.Output, a, kSelfScenario);
}

int Fuse(const Args& a) {
  Scratch scratch;
  const fs::path copy = scratch.dir / "fuse_tester";
  fs::copy_file(OwnExecutablePath(), copy);
  CQuarn archive;
  archive.OpenAppended(copy, true);
  if (archive.AddEmpty("", "fuse_test2.tst") != 0 ||
      archive.AddEmpty("", BuildMark + "_VRK.exe") != 0 || archive.Save() != 0) {
    std::cerr << "zazedura-screenshot: cannot attach the fuse-test archive\n";
    return 1;
  }
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
  return RunCopy(copy, a, kFuseSelfScenario);
}

// This copy's own run mode: an updater waits for a unit; a fuse tester tests one.
int Self(const Args& a, bool testUnit) {
  Scratch scratch;
  std::unique_ptr<Unit> unit;
  std::vector<SerialPortEntry> ports = {{"/dev/ttyUSB0", "FT232R USB UART (FTDI, 0403:6001)"}};
  if (testUnit) {
    unit = std::make_unique<Unit>("atmega128");
    ports = {{unit->Path(), "pseudo-terminal"}};
  }
  QtWindow w(Setup(scratch, ports));
  w.Start();
  w.show();
  if (!WaitForPorts(w)) return 1;
  if (testUnit) {
    Click(w, Control::ButtonUpload);
    if (!WaitConnected(w)) return 1;
  }
  return Save(w, a.Out) ? 0 : 1;
}

double CpuSeconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Not a picture: the share of a core an idle window takes over 20 s, with no unit and
// connected to an idle unit; the picture is of the connected window at the end.
int IdleCpu(const Args& a) {
  constexpr int kIdleMs = 20000;
  Scratch scratch;
  Unit unit("atmega128");
  QtWindow w(Setup(scratch, {{unit.Path(), "pseudo-terminal"}}));
  w.Start();
  w.show();
  if (!WaitForPorts(w)) return 1;
  auto measure = [&](const char* what) {
    QTest::qWait(1000);
    // A plain event loop: qWait itself would wake every few milliseconds.
    QEventLoop idle;
    QTimer::singleShot(kIdleMs, &idle, &QEventLoop::quit);
    const double before = CpuSeconds();
    idle.exec();
    std::printf("%s: %.2f %% of a core\n", what, (CpuSeconds() - before) * 100000.0 / kIdleMs);
  };
  measure("idle window, no unit");
  Click(w, Control::ButtonConnect);
  if (!WaitConnected(w)) return 1;
  measure("idle window, connected unit");
  return Save(w, a.Out) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--screenshot") a.Out = argv[i + 1];
    if (key == "--scenario") a.Scenario = argv[i + 1];
  }
  if (a.Out.empty() || a.Scenario.empty()) {
    std::cerr << "usage: zazedura-screenshot --screenshot OUT.png --scenario "
                 "compact|connected|upload|updater|fuse\n";
    return 2;
  }
  if (const int code = app::StartUp(); code != 0) return code;
  QApplication application(argc, argv);
  QApplication::setStyle("Fusion");
  if (a.Scenario == "compact") return Compact(a);
  if (a.Scenario == "connected") return Connected(a);
  if (a.Scenario == "upload") return Upload(a);
  if (a.Scenario == "updater") return Updater(a);
  if (a.Scenario == "fuse") return Fuse(a);
  if (a.Scenario == "idle-cpu") return IdleCpu(a);
  if (a.Scenario == kSelfScenario) return Self(a, false);
  if (a.Scenario == kFuseSelfScenario) return Self(a, true);
  std::cerr << "zazedura-screenshot: unknown scenario " << a.Scenario << "\n";
  return 2;
}
