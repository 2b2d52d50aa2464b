// Drives the Win32 window into the states the README shows and saves each as a PNG:
//   zazedura-win32-screenshot --screenshot OUT.png --scenario NAME [--port COMn]
//                             [--firmware FILE]
// NAME: compact, connected, upload, updater, fuse. The unit is a zazedura-unit behind
// the COM port the script maps. The updater and fuse scenarios build a copy of this program
// with an archive attached and let the copy take the picture, so that its own start-up
// decides the run mode as the real program's does. The upload starts with the F11 key,
// pressed system-wide.
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>

#include "app/startup.h"
#include "app/window_program.h"
#include "archive/archive.h"
#include "archive/embedded_startup.h"
#include "archive/updater_builder.h"
#include "firmware/run_state.h"
#include "tests/win32/win32_fixture.h"

namespace {

using namespace zazedura;
using namespace zazedura::win32::testing;

// Upper limit for waiting on the port scan, the connection and upload progress.
constexpr int kJobLimitMs = 90000;
// Default time the window gets to paint before its picture is taken.
constexpr int kSettleMs = 400;
// Scenario names that the built copies are started with; main sends both to Self.
constexpr char kSelfScenario[] = "self";
constexpr char kFuseSelfScenario[] = "fuse-self";
// A single port with no unit behind it, used by scenarios that never connect.
const std::vector<SerialPortEntry> kIdlePort = {{"COM1", "Communications Port (COM1)"}};

// Command-line options as flag-to-value pairs; a missing flag reads as an empty string, which main
// treats as absent.
struct Args {
  std::map<std::string, std::string> Values;
  std::string operator[](const std::string& key) const {
    const auto found = Values.find(key);
    return found == Values.end() ? std::string() : found->second;
  }
};

// ---- the picture ----

void Chunk(std::ofstream& out, const char* type, const std::string& data) {
  // A PNG chunk: the data length as a 4-byte big-endian number, then the type and the data, then a
  // CRC-32 taken over the type and the data together.
  const auto length = static_cast<uint32_t>(data.size());
  const unsigned char size[4] = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  out.write(reinterpret_cast<const char*>(size), 4);
  const std::string body = std::string(type, 4) + data;
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  const unsigned char sum[4] = {
      static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
      static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  out.write(reinterpret_cast<const char*>(sum), 4);
}

std::string BigEndian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// 24-bit RGB rows, top first, as an unfiltered PNG.
bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& bgra) {
  // Each row begins with filter byte 0 (none), and every pixel is reordered from BGRA to RGB,
  // dropping alpha.
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    for (int x = 0; x < width; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
      raw += {static_cast<char>(bgra[at + 2]), static_cast<char>(bgra[at + 1]),
              static_cast<char>(bgra[at])};
    }
  }
  // compressBound sizes the buffer for the worst case, and compress then updates packedSize to the
  // size it actually used.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
               reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size())) != Z_OK) {
    return false;
  }
  packed.resize(packedSize);
  std::ofstream out(path, std::ios::binary);
  out.write("\x89PNG\r\n\x1a\n", 8);
  // IHDR holds width, height, bit depth 8, colour type 2 (truecolour RGB) and zero compression,
  // filter and interlace methods.
  Chunk(out, "IHDR",
        BigEndian(static_cast<uint32_t>(width)) + BigEndian(static_cast<uint32_t>(height)) +
            std::string("\x08\x02\x00\x00\x00", 5));
  Chunk(out, "IDAT", packed);
  Chunk(out, "IEND", "");
  // The stream's state reports whether any of the writes failed.
  return static_cast<bool>(out);
}

// The client area under a plain title bar carrying the caption, as a window manager
// would draw it (Xvfb runs none); nothing lies over the window there, so the picture
// comes from the screen (Wine's PrintWindow leaves the controls out).
bool Save(Win32Window& w, const std::string& out, int settleMs = kSettleMs) {
  constexpr int kTitleBarHeight = 26;
  // Messages are pumped first so the window has painted itself before the screen is read.
  Pump(settleMs);
  RECT client{};
  GetClientRect(w.Handle(), &client);
  POINT origin{0, 0};
  ClientToScreen(w.Handle(), &origin);
  const int width = client.right;
  // The picture is the client height plus the drawn title bar, e.g. a client height of 400 gives a
  // 426-pixel picture.
  const int height = client.bottom + kTitleBarHeight;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ oldBitmap = SelectObject(memory, bitmap);
  RECT bar{0, 0, width, kTitleBarHeight};
  HBRUSH barBrush = CreateSolidBrush(RGB(0x3c, 0x3f, 0x45));
  FillRect(memory, &bar, barBrush);
  DeleteObject(barBrush);
  HFONT font = CreateFontW(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0,
                           0, L"Tahoma");
  HGDIOBJ oldFont = SelectObject(memory, font);
  SetTextColor(memory, RGB(0xFF, 0xFF, 0xFF));
  SetBkMode(memory, TRANSPARENT);
  const std::wstring caption = Widen(WindowText(w.Handle()));
  // The caption is drawn 10 pixels in from the left edge of the bar and centred vertically.
  bar.left = 10;
  DrawTextW(memory, caption.c_str(), static_cast<int>(caption.size()), &bar,
            DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  SelectObject(memory, oldFont);
  DeleteObject(font);
  // The client area is copied from its position on the screen into the bitmap, below the bar.
  const bool copied = BitBlt(memory, 0, kTitleBarHeight, width, client.bottom, screen, origin.x,
                             origin.y, SRCCOPY) != 0;
  // The bitmap is taken out of the memory DC before GetDIBits reads it, since that call needs the
  // bitmap unselected.
  SelectObject(memory, oldBitmap);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height makes the rows come out top first, the order WritePng expects.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  // The save fails when either the screen copy or the PNG write failed.
  const bool saved = copied && WritePng(out, width, height, pixels);
  if (!saved) std::cerr << "zazedura-win32-screenshot: cannot write " << out << "\n";
  return saved;
}

// ---- driving ----

WindowSetup Setup(const Scratch& scratch, std::vector<SerialPortEntry> ports) {
  // The program's own set-up, including the run mode its start-up chose, is kept; only the
  // folders, the test level, the port scan and the device check come from the test set-up.
  WindowSetup setup = app::ProgramWindowSetup({});
  const WindowSetup test = TestSetup(scratch, std::move(ports), setup.RunMode);
  setup.SettingsFolder = test.SettingsFolder;
  setup.ReleaseRoot = test.ReleaseRoot;
  setup.ReadTestLevel = test.ReadTestLevel;
  setup.ScanPorts = test.ScanPorts;
  setup.DeviceExists = test.DeviceExists;
  return setup;
}

std::vector<SerialPortEntry> UnitPort(const Args& a) {
  return {{a["--port"], "Communications Port (" + a["--port"] + ")"}};
}

// The port list is filled once the scan has run, so a non-empty combo box means the window is
// ready.
bool WaitForPorts(Win32Window& w) {
  return PumpUntil([&] { return !w.Form().ComboItems().empty(); }, kJobLimitMs);
}

// Connected means the session reports a connection, is not busy, and has filled the hardware key
// field.
bool WaitConnected(Win32Window& w) {
  return PumpUntil(
      [&] {
        const TickView v = w.Form().Session().View();
        return v.Connection == TickView::kConnected && !v.Busy &&
               !w.Form().TextOf(Control::EditHWKey).empty();
      },
      kJobLimitMs);
}

void Click(Win32Window& w, Control c) {
  // SendMessageW handles the click before it returns.
  SendMessageW(w.Handle(c), BM_CLICK, 0, 0);
}

// F11 as the keyboard gives it, to whichever program is in front.
void PressF11() {
  // A key-down followed by a key-up; SendInput delivers them to the foreground window, so the
  // window has to be shown first.
  INPUT keys[2] = {};
  for (INPUT& key : keys) {
    key.type = INPUT_KEYBOARD;
    key.ki.wVk = VK_F11;
  }
  keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, keys, sizeof(INPUT));
}

int Compact(const Args& a) {
  Scratch scratch;
  Win32Window w(Setup(scratch, kIdlePort));
  w.Start();
  w.Show();
  return WaitForPorts(w) && Save(w, a["--screenshot"]) ? 0 : 1;
}

int Connected(const Args& a) {
  Scratch scratch;
  Win32Window w(Setup(scratch, UnitPort(a)));
  w.Start();
  w.Show();
  if (!WaitForPorts(w)) return 1;
  Click(w, Control::ButtonConnect);
  if (!WaitConnected(w)) return 1;
  return Save(w, a["--screenshot"]) ? 0 : 1;
}

int Upload(const Args& a) {
  Scratch scratch;
  Win32Window w(Setup(scratch, UnitPort(a)));
  // Message boxes are answered yes and the file dialog returns the firmware path, so no dialog
  // waits for a person.
  w.AnswerBox = [](const std::string&, const std::string&, BoxStyle) { return kBoxYes; };
  const std::string firmware = a["--firmware"];
  w.AnswerFile = [firmware](const FileDialog&) { return firmware; };
  w.Start();
  w.Show();
  if (!WaitForPorts(w)) return 1;
  Click(w, Control::ButtonSetFile);
  PressF11();
  // The upload has to start within 5000 ms of the key press.
  if (!PumpUntil([&] { return w.Form().UploadState() != 0; }, 5000)) {
    std::cerr << "zazedura-win32-screenshot: F11 did not start the upload\n";
    return 1;
  }
  // The picture is taken while both bars are midway, with the overall bar between 300 and 800.
  const bool midway = PumpUntil(
      [&] {
        const int whole = w.Form().ProgressOf(Control::ProgressBarTotal);
        return w.Form().UploadState() == 2 && w.Form().ProgressOf(Control::ProgressBarPart) > 300 &&
               whole > 300 && whole < 800;
      },
      kJobLimitMs);
  // A short settle time of 150 keeps the upload from moving far past that point before the
  // capture.
  return midway && Save(w, a["--screenshot"], 150) ? 0 : 1;
}

int RunCopy(const fs::path& copy, const Args& a, const std::string& scenario) {
  // The paths are quoted in case they contain spaces; --firmware is not passed on.
  std::wstring command = L"\"" + copy.wstring() + L"\" --screenshot \"" + Widen(a["--screenshot"]) +
                         L"\" --scenario " + Widen(scenario) + L" --port " + Widen(a["--port"]);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION process{};
  // CreateProcessW may modify the command-line buffer, which is why it gets the writable data of a
  // non-const string.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start,
                      &process)) {
    std::cerr << "zazedura-win32-screenshot: cannot start " << copy.string() << "\n";
    return 1;
  }
  // The copy's exit code becomes this program's result; code starts at 1 so a failed
  // GetExitCodeProcess still counts as a failure.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

int Updater(const Args& a) {
  Scratch scratch;
  // The firmware is copied into the scratch folder under the fixed file name the updater is built
  // from.
  const fs::path firmware = scratch.dir / "240601a_stenduo2.hex";
  fs::copy_file(fs::path(Widen(a["--firmware"])), firmware);
  UpdaterRequest request;
  request.Firmware = firmware;
  request.Executable = OwnExecutablePath();
  request.BuildMark = BuildMark;
  const UpdaterResult built = CreateUpdater(request);
  if (built.Code != 0) {
    std::cerr << "zazedura-win32-screenshot: " << built.Message << "\n";
    return 1;
  }
  // The built updater is started with the self scenario, so its own start-up decides its run mode.
  return RunCopy(built.Output, a, kSelfScenario);
}

int Fuse(const Args& a) {
  Scratch scratch;
  const fs::path copy = scratch.dir / "fuse_tester.exe";
  // A copy of this executable gets an archive appended that holds two empty entries with the names
  // below.
  fs::copy_file(OwnExecutablePath(), copy);
  CQuarn archive;
  archive.OpenAppended(copy, true);
  if (archive.AddEmpty("", "fuse_test2.tst") != 0 ||
      archive.AddEmpty("", BuildMark + "_VRK.exe") != 0 || archive.Save() != 0) {
    std::cerr << "zazedura-win32-screenshot: cannot attach the fuse-test archive\n";
    return 1;
  }
  return RunCopy(copy, a, kFuseSelfScenario);
}

// This copy's own run mode: an updater waits for a unit; a fuse tester tests one, which
// the Upload button connects to.
int Self(const Args& a, bool testUnit) {
  Scratch scratch;
  // Only the fuse tester is given the unit's port; the updater sees the idle port.
  Win32Window w(Setup(scratch, testUnit ? UnitPort(a) : kIdlePort));
  w.Start();
  w.Show();
  if (!WaitForPorts(w)) return 1;
  if (testUnit) {
    Click(w, Control::ButtonUpload);
    if (!WaitConnected(w)) return 1;
  }
  return Save(w, a["--screenshot"]) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  // Arguments are read in pairs, so a trailing unpaired argument is ignored and a repeated flag
  // keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) a.Values[argv[i]] = argv[i + 1];
  const std::string scenario = a["--scenario"];
  // Exit code 2 marks a usage error, as does an unknown scenario at the end.
  if (a["--screenshot"].empty() || scenario.empty()) {
    std::cerr << "usage: zazedura-win32-screenshot --screenshot OUT.png --scenario "
                 "compact|connected|upload|updater|fuse [--port COMn] [--firmware FILE]\n";
    return 2;
  }
  // A non-zero start-up result ends the program before any scenario runs.
  if (const int code = app::StartUp(); code != 0) return code;
  // The process is made DPI-aware so client sizes and screen coordinates come in physical pixels,
  // matching the pixels that BitBlt copies.
  SetProcessDPIAware();
  if (scenario == "compact") return Compact(a);
  if (scenario == "connected") return Connected(a);
  if (scenario == "upload") return Upload(a);
  if (scenario == "updater") return Updater(a);
  if (scenario == "fuse") return Fuse(a);
  if (scenario == kSelfScenario) return Self(a, false);
  if (scenario == kFuseSelfScenario) return Self(a, true);
  std::cerr << "zazedura-win32-screenshot: unknown scenario " << scenario << "\n";
  return 2;
}
