// The Win32 binding under Wine: the controls of every layout on the window and whole,
// model writes reaching the controls, the F11 hot key and the port-sharing message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/run_state.h"
#include "tests/win32/win32_fixture.h"

namespace zazedura::win32::testing {
namespace {

// The only port the window is offered; its number 250 comes back below as the WPARAM of the
// notices the sibling windows get and in the status text when opening it fails.
const std::vector<SerialPortEntry> kNoSuchPort = {{"COM250", "nothing behind it"}};
// The upper bound for each PumpUntil wait, in milliseconds.
constexpr int kWaitMs = 5000;

// Reads WS_VISIBLE from the control's own style, so a control counts as shown even while an
// ancestor is hidden; IsWindowVisible would also need every ancestor to be visible.
bool OwnFlagVisible(HWND hwnd) {
  return (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0;
}

// GetWindowRect gives screen coordinates; mapping from the screen (null source) to the parent
// treats the RECT as two POINTs and yields the parent's client coordinates.
RECT RectInParent(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// The room a control's own text needs: the text, plus the box of a check box and the
// frame of a button.
SIZE TextNeed(HWND hwnd, ControlKind kind) {
  const std::wstring text = Widen(WindowText(hwnd));
  HDC dc = GetDC(hwnd);
  // The control's own font is selected first so the measured text matches what the control draws;
  // the old object is put back before the DC is released.
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
  RECT need{0, 0, 0, 0};
  // DT_CALCRECT only measures: starting from an empty rectangle it widens right and bottom to the
  // single-line extent of the text.
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &need, DT_CALCRECT | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  int extra = 0;
  // A check box needs the width of its check mark plus a 3-pixel gap before the text.
  if (kind == ControlKind::CheckBox) extra = GetSystemMetrics(SM_CXMENUCHECK) + 3;
  if (kind == ControlKind::Button) extra = 4;
  return {need.right + extra, need.bottom};
}

// Every control the layout shows lies inside its parent's client area (the full height
// in the normal mode, which the window grows to once a unit is connected) and has room
// for its text.
void ExpectLayoutWhole(Win32Window& w, int runMode) {
  // In the normal mode the client area may still be short, so the room is the design height scaled
  // and rounded; e.g. a FullHeight of 400 at scale 1.25 gives 500.5, rounded to 500.
  RECT window{0, 0, w.ClientSize().cx, w.ClientSize().cy};
  if (runMode == kRunNormal)
    window.bottom = static_cast<LONG>(w.Form().FullHeight * w.Scale() + 0.5);
  for (const ControlDesign& d : ControlDesigns()) {
    HWND hwnd = w.Handle(d.Id);
    HWND parent = GetParent(hwnd);
    // Skips controls that are hidden themselves and those inside a hidden group box.
    if (!OwnFlagVisible(hwnd) || (parent != w.Handle() && !OwnFlagVisible(parent))) continue;
    RECT room = window;
    // A control inside a group box must fit the group's client area, not the window's.
    if (parent != w.Handle()) GetClientRect(parent, &room);
    const RECT r = RectInParent(hwnd);
    SCOPED_TRACE(std::string(d.Name) + " in run mode " + std::to_string(runMode));
    EXPECT_GE(r.left, room.left);
    EXPECT_GE(r.top, room.top);
    EXPECT_LE(r.right, room.right);
    EXPECT_LE(r.bottom, room.bottom);
    // Only controls that draw their own caption are checked for text room.
    if (d.Kind == ControlKind::Label || d.Kind == ControlKind::CheckBox ||
        d.Kind == ControlKind::Button) {
      const SIZE need = TextNeed(hwnd, d.Kind);
      EXPECT_LE(need.cx, r.right - r.left) << WindowText(hwnd);
      EXPECT_LE(need.cy, r.bottom - r.top) << WindowText(hwnd);
    }
  }
}

TEST(Win32Window, EveryLayoutShowsItsControlsWholeInsideTheWindow) {
  // Each run mode gets its own scratch folder and a new window.
  for (const int runMode : {kRunNormal, kRunSpecialUpdater, kRunFuseTester}) {
    Scratch scratch;
    Win32Window w(TestSetup(scratch, kNoSuchPort, runMode));
    w.Start();
    // A filled port list shows the window has finished its start-up.
    ASSERT_TRUE(PumpUntil([&] { return !w.Form().ComboItems().empty(); }, kWaitMs));
    ExpectLayoutWhole(w, runMode);
    // Only the normal layout shows the hardware group; the other layouts show Label1 instead.
    if (runMode != kRunNormal) {
      EXPECT_FALSE(OwnFlagVisible(w.Handle(Control::GroupHW)));
      EXPECT_TRUE(OwnFlagVisible(w.Handle(Control::Label1)));
    }
  }
}

TEST(Win32Window, ModelWritesReachTheControlsAndTypedTextTheModel) {
  Scratch scratch;
  Win32Window w(TestSetup(scratch, kNoSuchPort));
  w.Start();
  ASSERT_TRUE(PumpUntil([&] { return !w.Form().ComboItems().empty(); }, kWaitMs));
  HWND combo = w.Handle(Control::ComboBoxComPort);
  // The one listed port, COM250, is the selected item.
  EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 1);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 0);

  w.Form().ShowStatus("HEX succesfully uploaded", kLime, 40, 100);
  HWND info = w.Handle(Control::LabelInfo);
  EXPECT_EQ(WindowText(info), "HEX succesfully uploaded");
  HDC dc = GetDC(info);
  // Sends the colouring message the parent handles for static controls; the handler sets the DC's
  // background to the status colour, so kLime must come back as pure green.
  SendMessageW(w.Handle(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
               reinterpret_cast<LPARAM>(info));
  EXPECT_EQ(GetBkColor(dc), RGB(0, 0xFF, 0));
  ReleaseDC(info, dc);

  // Typing reaches the model once; the model's own writes are not echoed back to it.
  HWND address = w.Handle(Control::EditSTLDadr);
  // Clearing first makes the one typed character the whole text.
  SetWindowTextW(address, L"");
  SendMessageW(address, WM_CHAR, L'7', 0);
  EXPECT_EQ(w.Form().TextOf(Control::EditSTLDadr), "7");
  // A write made through the binding must not come back into the model as if it had been typed.
  w.SetText(Control::EditEEfrom, "0x0010");
  EXPECT_NE(w.Form().TextOf(Control::EditEEfrom), "0x0010");
}

TEST(Win32Window, F11IsHeldSystemWideWhileTheWindowLivesAndStartsTheUpload) {
  Scratch scratch;
  {
    Win32Window w(TestSetup(scratch, kNoSuchPort));
    w.Start();
    ASSERT_TRUE(w.HotKeyRegistered());
    // RegisterHotKey fails while the window holds F11, which proves the hold is system-wide.
    EXPECT_FALSE(RegisterHotKey(nullptr, 1, 0, VK_F11)) << "a second holder of F11";

    // A hot key with another id is ignored and starts no upload.
    SendMessageW(w.Handle(), WM_HOTKEY, kHotKeyId + 1, 0);
    EXPECT_NE(WindowText(w.Handle(Control::LabelInfo)), "Can't open file !");
    // With no file chosen, the upload F11 starts stops at once with the file error.
    SendMessageW(w.Handle(), WM_HOTKEY, kHotKeyId, MAKELPARAM(0, VK_F11));
    EXPECT_EQ(WindowText(w.Handle(Control::LabelInfo)), "Can't open file !");

    // Posted rather than sent, so the close runs inside the message pump that PumpUntil drives.
    PostMessageW(w.Handle(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return !IsWindow(w.Handle()); }, kWaitMs));
    EXPECT_FALSE(w.HotKeyRegistered());
    EXPECT_TRUE(fs::exists(w.Form().SettingsPath())) << "closing saves the settings";
  }
  // Once the window is gone F11 can be registered again; it is released right away so nothing
  // after this test finds it taken.
  EXPECT_TRUE(RegisterHotKey(nullptr, 1, 0, VK_F11)) << "closing gave F11 back";
  UnregisterHotKey(nullptr, 1);
}

// The sibling programs' windows, as the message reaches them.
struct Notice {
  std::wstring Class;
  WPARAM Port;
  LPARAM Code;
  bool operator==(const Notice&) const = default;
};
// Global because SiblingProc is a plain window procedure with no place to carry a context.
std::vector<Notice> notices;

LRESULT CALLBACK SiblingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kPortSharingMessage) {
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    notices.push_back({name, wParam, lParam});
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Registers a class under the given name with SiblingProc and creates one small, never-shown
// window of it.
HWND MakeSibling(const wchar_t* className) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = SiblingProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = className;
  RegisterClassW(&wc);
  return CreateWindowExW(0, className, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                         wc.hInstance, nullptr);
}

TEST(Win32Window, PortSharingMessageConnectsAndAFailedOpenAsksTheSiblings) {
  Scratch scratch;
  HWND hlav = MakeSibling(L"TFormHlav");
  HWND main = MakeSibling(L"TMainForm");
  Win32Window w(TestSetup(scratch, kNoSuchPort));
  w.Start();
  ASSERT_TRUE(PumpUntil([&] { return !w.Form().ComboItems().empty(); }, kWaitMs));
  // Drops any notices sent during start-up so the checks see only this test's messages.
  notices.clear();

  // A code other than kCalibrationRequest is ignored: nothing is stored and no sibling is told.
  SendMessageW(w.Handle(), kPortSharingMessage, 0x5A, 0x7FFFFFA4);
  Pump(50);
  EXPECT_EQ(w.Form().PendingCalibration, 0);
  EXPECT_TRUE(notices.empty());

  // The calibration request stores its WPARAM, tries COM250, fails, and tells each sibling with
  // kPortOpenFailedNotice and port 250, first TFormHlav and then TMainForm.
  SendMessageW(w.Handle(), kPortSharingMessage, 0x5A, kCalibrationRequest);
  Pump(50);
  EXPECT_EQ(w.Form().PendingCalibration, 0x5A);
  const std::vector<Notice> asked = {{L"TFormHlav", 250, kPortOpenFailedNotice},
                                     {L"TMainForm", 250, kPortOpenFailedNotice}};
  EXPECT_EQ(notices, asked);
  EXPECT_NE(WindowText(w.Handle(Control::LabelInfo)).find("COM250"), std::string::npos);
  DestroyWindow(hlav);
  DestroyWindow(main);
}

TEST(Win32Window, PortNumbersAndDialogFilters) {
  const struct {
    const char* Device;
    int Number;
  } ports[] = {{"COM7", 7},         {"\\\\.\\COM12", 12}, {"com3", 3},       {"COM", 0},
               {"/dev/ttyUSB0", 0}, {"XCOM5", 0},         {"COM99999999", 0}};
  for (const auto& p : ports) EXPECT_EQ(ComPortNumber(p.Device), p.Number) << p.Device;

  // The length is spelled out because the expected text holds NULs: 11+1 for the description, 5+1,
  // 3+1, 3+1, and a final NUL make 27.
  EXPECT_EQ(DialogFilter("HEX (*.hex)|*.hex|All|*.*"),
            std::wstring(L"HEX (*.hex)\0*.hex\0All\0*.*\0\0", 27));
  // A description without its pattern is dropped, not paired with nothing.
  EXPECT_EQ(DialogFilter("HEX|*.hex|Dangling"), std::wstring(L"HEX\0*.hex\0\0", 11));
  // Non-ASCII text survives the round trip from UTF-8 to UTF-16 and back.
  EXPECT_EQ(Narrow(Widen("Čas poslední")), "Čas poslední");
}

}  // namespace
}  // namespace zazedura::win32::testing
