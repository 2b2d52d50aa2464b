/*
 * Builds and runs the program's top-level window on the Win32 API. The constructor registers the
 * class, creates every control from ControlDesigns() scaled to the screen's dpi and font, and then
 * makes the TForm1 model. Messages come in through WindowProc, or through GroupProc for controls
 * inside group boxes, and are mapped from child ids back to Control values. Each is then passed to
 * the model inside Guarded, so an exception becomes an error box. The model writes back through
 * the Set* methods, which keep per-control colour and font-height arrays that the colour and
 * drawing handlers read.
 */
#include "window/win32/win32_window.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cwchar>
#include <exception>
#include <stdexcept>
#include <vector>

namespace zazedura {

namespace {

// WM_TIMER is matched on this id. With kTickMs the model's Timer1Timer runs about twenty times a
// second (1000 / 50).
constexpr UINT_PTR kTickTimerId = 1;
constexpr UINT kTickMs = 50;
// Progress bars get the range 0..1000, so a SetProgress position of 500 fills half the bar.
constexpr int kProgressMax = 1000;
// A control's child-window id is this plus its Control value, so Control value 5 gets id 1005.
// OnCommand, OnControlColor and DrawButton subtract it again to get the index back.
constexpr int kFirstControlId = 1000;
// The design font, Tahoma 8 pt at 96 dpi: 11 px characters, 13 px a line, and the widest
// caption beside its box in this many pixels. A font that needs more scales the design.
constexpr int kDesignDpi = 96;
constexpr int kDesignFontHeight = 11;
// One candidate for scale_ is the real font's line height over this. A 16 px line gives 16 / 13 ≈
// 1.23.
constexpr double kDesignLineHeight = 13.0;
constexpr double kDesignPointSize = 8.0;
constexpr wchar_t kDesignFace[] = L"Tahoma";
constexpr wchar_t kWidestCaption[] = L"Automatic disconnect after succesfully upload";
// The measured width of kWidestCaption over this value is another scale_ candidate. A 285 px
// caption gives 285 / 228 = 1.25.
constexpr double kWidestCaptionDesignWidth = 228.0;
// Room a button's frame takes from its caption, both sides together.
constexpr int kButtonTextMargin = 6;
// Edit margins in plain pixels, not scaled. ApplyFont sets them again after every font change.
constexpr int kEditMargin = 1;
// The open list of the port box below its field, in design pixels.
constexpr int kComboListHeight = 200;
// Design pixels, scaled by scale_, added to each item's text width when SetComboItems sizes the
// open list.
constexpr int kComboListMargin = 32;
// Size of the file dialog's path buffer in characters. The initial name is clipped one short of
// it, which keeps room for the terminating null.
constexpr DWORD kPathBufferChars = 32768;
constexpr int kClassNameChars = 64;
// Registered at most once per module instance, because RegisterWindowClass returns early when the
// class already exists.
constexpr wchar_t kWindowClass[] = L"TForm1";
// NotifySiblings posts kPortSharingMessage to top-level windows of exactly these classes.
constexpr const wchar_t* kSiblingClasses[] = {L"TFormHlav", L"TMainForm"};
// There is no WS_THICKFRAME and no maximize box, so the size set by SetClientSize stays.
// WS_CLIPCHILDREN keeps the window's own painting off its controls.
constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// kButtonFace is a marker, not a colour: it maps to the current system button colour. Any other
// value is read as 0xRRGGBB, so 0xFF0000 becomes RGB(255, 0, 0).
COLORREF ToColorRef(Rgb rgb) {
  if (rgb == kButtonFace) return GetSysColor(COLOR_BTNFACE);
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Only these labels get SS_CENTER; every other label is left aligned.
bool Centred(Control c) {
  return c == Control::LabelInfo || c == Control::LabelInfo1 || c == Control::LabelSetInfo;
}

// The EEPROM write button overwrites the unit: the design draws it red, bold and italic,
// which a standard push button cannot show.
bool OwnerDrawn(Control c) {
  return c == Control::ButtonEW;
}

// The buffer has one extra character for the null that GetWindowTextW writes. The string is then
// cut to the count actually copied.
std::wstring TextOf(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// OkNoIcon leaves the switch and gets plain MB_OK.
UINT BoxFlags(BoxStyle style) {
  switch (style) {
    case BoxStyle::OkError:
      return MB_OK | MB_ICONERROR;
    case BoxStyle::YesNoWarning:
      return MB_YESNO | MB_ICONWARNING;
    case BoxStyle::OkWarning:
      return MB_OK | MB_ICONWARNING;
    case BoxStyle::OkNoIcon:
      break;
  }
  return MB_OK;
}

// Carries one post through EnumWindows' LPARAM. It lives on NotifySiblings' stack, which outlasts
// the enumeration because EnumWindows returns only when it has finished.
struct SiblingPost {
  const wchar_t* ClassName;
  WPARAM Port;
  LPARAM Code;
};

// Posts rather than sends, so the caller never waits on another process. Returning TRUE goes on
// through every top-level window, so each window of the class is reached.
BOOL CALLBACK PostToSibling(HWND hwnd, LPARAM param) {
  const auto& post = *reinterpret_cast<const SiblingPost*>(param);
  wchar_t name[kClassNameChars] = {};
  if (GetClassNameW(hwnd, name, kClassNameChars) > 0 && std::wcscmp(name, post.ClassName) == 0) {
    PostMessageW(hwnd, kPortSharingMessage, post.Port, post.Code);
  }
  return TRUE;
}

// Collects each monitor's full rectangle (rcMonitor, taskbar area included). A monitor whose info
// cannot be read is skipped, and enumeration goes on.
BOOL CALLBACK AddMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info)) {
    const RECT& r = info.rcMonitor;
    reinterpret_cast<std::vector<ScreenRect>*>(param)->push_back(
        {r.left, r.top, r.right, r.bottom});
  }
  return TRUE;
}

// The class procedure is DefWindowProcW. The constructor swaps in WindowProc right after creation,
// so messages sent during CreateWindowExW get default handling.
void RegisterWindowClass(HINSTANCE instance) {
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof existing;
  if (GetClassInfoExW(instance, kWindowClass, &existing)) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  wc.lpfnWndProc = DefWindowProcW;
  RegisterClassExW(&wc);
}

// Uses the screen's vertical logical dpi. A zero or failed value falls back to 96, which makes
// dpiScale_ exactly 1.
int DpiOfScreen() {
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : kDesignDpi;
}

}  // namespace

// Converts UTF-8 to UTF-16 in two passes: the first asks for the needed length, the second
// converts into a buffer of that size. Input beyond INT_MAX / 2 bytes is cut off. If the first
// call fails it returns 0, and the result is empty.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX / 2));
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
  return wide;
}

// The same two-pass conversion from UTF-16 to UTF-8. Input is capped at INT_MAX / 4 units, and a
// failed length query gives an empty string.
std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX / 4));
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(std::max(size, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), size, nullptr, nullptr);
  return narrow;
}

// Turns "Text|*.txt|All|*.*" into the list OPENFILENAMEW expects: "Text\0*.txt\0All\0*.*\0\0". For
// the last part, bar is npos, so substr takes the rest of the string.
std::wstring DialogFilter(const std::string& filter) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = filter.find('|', start);
    parts.push_back(Widen(filter.substr(start, bar - start)));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::wstring result;
  // Pairs only: a description without a pattern would shift every later pair.
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    result += parts[i] + L'\0' + parts[i + 1] + L'\0';
  }
  // With fewer than two parts, such as an empty filter, the result is a single null of size 1,
  // which ChooseFile treats as no filter.
  return result + L'\0';
}

// Returns the number at the end of a COM device name, matching the letters in any case, optionally
// after a backslash. "COM7" gives 7, "\\.\com12" gives 12, and "COM", "XCOM3" or "COM1234567" give
// 0. At most six digits keep stoi in range.
int ComPortNumber(const std::string& device) {
  constexpr std::size_t kMaxDigits = 6;
  // For an all-digit string, npos + 1 wraps to 0, and the length check below rejects it.
  const std::size_t digits = device.find_last_not_of("0123456789") + 1;
  if (digits < 3 || digits == device.size() || device.size() - digits > kMaxDigits) return 0;
  std::string prefix = device.substr(digits - 3, 3);
  std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                 [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  if (prefix != "COM") return 0;
  // A character right before "COM" must be a backslash, so "\\.\COM3" passes but "XCOM3" does not.
  if (digits > 3 && device[digits - 4] != '\\') return 0;
  return std::stoi(device.substr(digits));
}

// ---- construction ----

Win32Window::Win32Window(WindowSetup setup) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX common{sizeof(INITCOMMONCONTROLSEX),
                              ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&common);
  RegisterWindowClass(instance);
  // The window is created without WS_VISIBLE and at default size. BuildControls sizes it
  // afterwards.
  hwnd_ = CreateWindowExW(0, kWindowClass, L"", kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  if (hwnd_ == nullptr) throw std::runtime_error("the window could not be created");
  // The pointer must be stored before the procedure is swapped, because WindowProc reads it and
  // falls back to DefWindowProcW while it is null.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc));
  // The controls exist before the model is made, so every Set* call from then on has a window
  // handle to act on.
  BuildControls();
  form_ = std::make_unique<TForm1>(*this, std::move(setup));
}

Win32Window::~Win32Window() {
  // The model (and with it the channel and its worker) goes before the controls.
  form_.reset();
  if (IsWindow(hwnd_)) {
    // Fonts and brushes are deleted below, only after DestroyWindow has taken down the controls
    // that still use them.
    closeApproved_ = true;
    DestroyWindow(hwnd_);
  }
  for (auto& [key, font] : fonts_) DeleteObject(font);
  for (auto& [color, brush] : brushes_) DeleteObject(brush);
}

void Win32Window::Start() {
  // A failure in CreateForm shows an error box, but the hot key and the timer are still set up.
  Guarded([this] { form_->CreateForm(); });
  // A second copy of the program may hold F11 already: this one then goes without it.
  hotKeyRegistered_ = RegisterHotKey(hwnd_, kHotKeyId, 0, VK_F11) != 0;
  // The timer starts only after CreateForm, so the first Timer1Timer call finds a created form.
  SetTimer(hwnd_, kTickTimerId, kTickMs, nullptr);
}

// Lets the message loop give Tab and arrow keys to dialog navigation. Once the window is gone this
// returns false and messages are dispatched normally.
bool Win32Window::DialogMessage(MSG& message) const {
  return IsWindow(hwnd_) && IsDialogMessageW(hwnd_, &message);
}

// With scale_ 1.5, 100 design pixels become 150. lround rounds halves away from zero.
int Win32Window::Scaled(int designPixels) const {
  return static_cast<int>(std::lround(designPixels * scale_));
}

// scale_ ends as the largest of 1, the dpi ratio, the line-height ratio, the widest-caption ratio
// and each button's or check box's own caption need. At 120 dpi, dpiScale_ is 1.25. If the widest
// caption measures 300 px, its ratio 300 / 228 ≈ 1.32 wins. dpiScale_ must be set first, because
// FontFor uses it.
void Win32Window::BuildControls() {
  const int dpi = DpiOfScreen();
  dpiScale_ = static_cast<double>(dpi) / kDesignDpi;
  HFONT design = FontFor(kDesignFontHeight, false, false);
  HDC dc = GetDC(hwnd_);
  HGDIOBJ old = SelectObject(dc, design);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SIZE widest{};
  GetTextExtentPoint32W(dc, kWidestCaption, static_cast<int>(std::wcslen(kWidestCaption)), &widest);
  scale_ = std::max({1.0, dpiScale_, metrics.tmHeight / kDesignLineHeight,
                     widest.cx / kWidestCaptionDesignWidth});
  // A button or check box whose caption would touch its frame scales the design too.
  for (const ControlDesign& d : ControlDesigns()) {
    // A control without a design width sizes itself, so there is no width to test its caption
    // against.
    if (d.Place.Width == 0) continue;
    int frame = 0;
    if (d.Kind == ControlKind::Button)
      frame = kButtonTextMargin;
    else if (d.Kind == ControlKind::CheckBox)
      frame = GetSystemMetrics(SM_CXMENUCHECK) + kButtonTextMargin;
    else
      continue;
    const std::wstring caption = Widen(d.Caption);
    SelectObject(dc, FontFor(d.FontHeight, false, false));
    SIZE text{};
    GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &text);
    // An 80 px caption on a 75 px button gives (80 + 6) / 75 ≈ 1.15.
    scale_ = std::max(scale_, static_cast<double>(text.cx + frame) / d.Place.Width);
  }
  // The DC's own font is put back before the DC is released.
  SelectObject(dc, old);
  ReleaseDC(hwnd_, dc);

  // Caption and size are set only once scale_ is final, since SetClientSize and SetGeometry
  // multiply by it.
  SetCaption(kDesignCaption);
  SetClientSize(kDesignClientWidth, kDesignClientHeight);
  for (const ControlDesign& d : ControlDesigns()) {
    // kCount marks a top-level control. Any other parent must come earlier in ControlDesigns(), or
    // its handle here would still be null.
    HWND parent = d.Parent == Control::kCount ? hwnd_ : controls_[Index(d.Parent)];
    controls_[Index(d.Id)] = MakeControl(d, parent);
    background_[Index(d.Id)] = d.Kind == ControlKind::Edit ? kWhite : kButtonFace;
    foreground_[Index(d.Id)] = OwnerDrawn(d.Id) ? kRed : kBlack;
    fontHeight_[Index(d.Id)] = d.FontHeight;
    // ApplyFont comes before SetGeometry, because SetGeometry's FitLabel measures text with the
    // control's current font.
    ApplyFont(d.Id);
    SetGeometry(d.Id, d.Place);
  }
}

// Maps the design kind to a window class and styles. The control is made at 0, 0 with zero size,
// and BuildControls places it through SetGeometry.
HWND Win32Window::MakeControl(const ControlDesign& d, HWND parent) {
  const wchar_t* type = WC_STATICW;
  DWORD style = WS_CHILD | (d.Visible ? WS_VISIBLE : 0);
  DWORD exStyle = 0;
  switch (d.Kind) {
    case ControlKind::Label:
      style |= SS_NOPREFIX | (Centred(d.Id) ? SS_CENTER : SS_LEFT);
      break;
    case ControlKind::Edit:
      type = WC_EDITW;
      style |= WS_TABSTOP | ES_AUTOHSCROLL | (d.ReadOnly ? ES_READONLY : 0);
      exStyle = WS_EX_CLIENTEDGE;
      break;
    case ControlKind::Button:
      type = WC_BUTTONW;
      style |= WS_TABSTOP | (OwnerDrawn(d.Id) ? BS_OWNERDRAW : BS_PUSHBUTTON);
      break;
    case ControlKind::CheckBox:
      type = WC_BUTTONW;
      style |= WS_TABSTOP | BS_AUTOCHECKBOX;
      break;
    case ControlKind::ComboBox:
      type = WC_COMBOBOXW;
      style |= WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL;
      break;
    case ControlKind::ProgressBar:
      type = PROGRESS_CLASSW;
      style |= PBS_SMOOTH;
      break;
    case ControlKind::Bevel:
      // A bevel is an etched static line: horizontal when at least as wide as tall, else vertical.
      style |= d.Place.Width >= d.Place.Height ? SS_ETCHEDHORZ : SS_ETCHEDVERT;
      break;
    case ControlKind::GroupBox:
      type = WC_BUTTONW;
      style |= BS_GROUPBOX | WS_CLIPCHILDREN;
      // WS_EX_CONTROLPARENT lets dialog navigation step into the group box's own child controls.
      exStyle = WS_EX_CONTROLPARENT;
      break;
  }
  const auto id = static_cast<INT_PTR>(kFirstControlId + static_cast<int>(d.Id));
  HWND hwnd = CreateWindowExW(exStyle, type, Widen(d.Caption).c_str(), style, 0, 0, 0, 0, parent,
                              reinterpret_cast<HMENU>(id), GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) throw std::runtime_error(std::string("cannot create the control ") + d.Name);
  // Sets the 0..kProgressMax range once, at creation.
  if (d.Kind == ControlKind::ProgressBar) SendMessageW(hwnd, PBM_SETRANGE32, 0, kProgressMax);

  // The controls inside a group box tell the group box about clicks and colours: it hands
  // them on to the window.
  if (d.Kind == ControlKind::GroupBox) {
    SetWindowSubclass(hwnd, &GroupProc, 0, reinterpret_cast<DWORD_PTR>(this));
  }
  return hwnd;
}

HFONT Win32Window::FontFor(int designHeight, bool bold, bool italic) {
  const int pixels = static_cast<int>(std::lround(designHeight * dpiScale_));
  const auto key = std::make_tuple(pixels, bold, italic);
  if (const auto found = fonts_.find(key); found != fonts_.end()) return found->second;
  HFONT font = CreateFontW(-pixels, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, italic, FALSE, FALSE,
                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                           DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, kDesignFace);
  fonts_.emplace(key, font);
  return font;
}

// The system button-face brush is returned as is and kept out of the cache, so the destructor
// never deletes it. Each other colour gets one brush for the window's lifetime.
HBRUSH Win32Window::BrushFor(Rgb color) {
  if (color == kButtonFace) return GetSysColorBrush(COLOR_BTNFACE);
  if (const auto found = brushes_.find(color); found != brushes_.end()) return found->second;
  HBRUSH brush = CreateSolidBrush(ToColorRef(color));
  brushes_.emplace(color, brush);
  return brush;
}

void Win32Window::ApplyFont(Control c) {
  const bool emphasised = OwnerDrawn(c);
  // Only the owner-drawn button gets bold italic; every other control gets the normal face.
  HFONT font = FontFor(fontHeight_[Index(c)], emphasised, emphasised);
  SendMessageW(controls_[Index(c)], WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  // The design's narrow fields ("0x0000") have room for their text only with thin margins;
  // a new font brings back the wide ones.
  if (DesignOf(c).Kind == ControlKind::Edit) {
    SendMessageW(controls_[Index(c)], EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                 MAKELPARAM(kEditMargin, kEditMargin));
  }
}

// ---- messages ----

LRESULT CALLBACK Win32Window::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The pointer is null until the constructor stores it, so early messages take default handling.
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  return self->OnMessage(message, wParam, lParam);
}

// Controls inside a group box report to the group box as their parent. This forwards those
// messages to OnMessage, which identifies each control by its id, not by the window that relayed
// it.
LRESULT CALLBACK Win32Window::GroupProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                        UINT_PTR, DWORD_PTR self) {
  switch (message) {
    case WM_COMMAND:
    case WM_DRAWITEM:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      return reinterpret_cast<Win32Window*>(self)->OnMessage(message, wParam, lParam);
    case WM_ERASEBKGND: {
      // A group box paints only its frame: its inside is the dialog's.
      RECT inside{};
      GetClientRect(hwnd, &inside);
      FillRect(reinterpret_cast<HDC>(wParam), &inside, GetSysColorBrush(COLOR_BTNFACE));
      return TRUE;
    }
    default:
      return DefSubclassProc(hwnd, message, wParam, lParam);
  }
}

// form_ is checked because messages can arrive while the model is still being made and after the
// destructor has reset it.
LRESULT Win32Window::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_TIMER:
      if (wParam == kTickTimerId && form_) Guarded([this] { form_->Timer1Timer(); });
      return 0;
    case WM_HOTKEY: {
      // Default processing runs first, and its result is returned after the model has handled the
      // key.
      const LRESULT result = DefWindowProcW(hwnd_, message, wParam, lParam);
      if ((wParam & 0xFFFF) == kHotKeyId && form_) Guarded([this] { form_->HotKey(); });
      return result;
    }
    case kPortSharingMessage:
      // Taken here and never passed on, whatever it asks.
      if (lParam == kCalibrationRequest && form_) {
        // wParam carries the port number that NotifySiblings derives with ComPortNumber, 0 if the
        // name did not parse.
        form_->PendingCalibration = static_cast<int>(wParam);
        Guarded([this] { form_->Connect(false); });
      }
      return 0;
    case WM_COMMAND:
      // The low word is the child id and the high word is the notification code. lParam is the
      // control's handle, which is null for menu and accelerator commands, and OnCommand ignores
      // those.
      OnCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
      return 0;
    case WM_DRAWITEM:
      DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return TRUE;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      return OnControlColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_DESTROY:
      KillTimer(hwnd_, kTickTimerId);
      if (hotKeyRegistered_) UnregisterHotKey(hwnd_, kHotKeyId);
      hotKeyRegistered_ = false;
      // Ends the program's message loop.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd_, message, wParam, lParam);
  }
}

// Maps a child id back to a Control and hands the event to the model by kind. Ids outside the
// control range are ignored.
void Win32Window::OnCommand(int id, int code, HWND from) {
  const int index = id - kFirstControlId;
  if (!form_ || from == nullptr || index < 0 || index >= kControlCount) return;
  const auto c = static_cast<Control>(index);
  switch (DesignOf(c).Kind) {
    case ControlKind::Button:
      if (code != BN_CLICKED) return;
      Guarded([this, c] {
        TForm1& f = *form_;
        switch (c) {
          case Control::ButtonConnect:
            f.Connect(true);
            break;
          case Control::ButtonUpload:
            f.Upload(true);
            break;
          case Control::ButtonSetFile:
            f.SetFile(false);
            break;
          case Control::ButtonSetFileExe:
            f.SetFile(true);
            break;
          case Control::ButtonAuto:
            f.Automat(true);
            break;
          case Control::ButtonSpecial:
            f.CreateUpdater();
            break;
          case Control::ButtonSpecTunnel:
            f.ButtonSpecClick();
            break;
          case Control::ButtonDownload:
            f.Download();
            break;
          case Control::ButtonST:
            f.ButtonSTClick();
            break;
          case Control::ButtonLD:
            f.ButtonLDClick();
            break;
          case Control::ButtonER:
            f.ButtonERClick();
            break;
          case Control::ButtonEW:
            f.ButtonEWClick();
            break;
          default:
            break;
        }
      });
      return;
    case ControlKind::CheckBox: {
      if (code != BN_CLICKED) return;
      // An auto check box has already toggled at BN_CLICKED, so this reads the new state.
      const bool checked = SendMessageW(from, BM_GETCHECK, 0, 0) == BST_CHECKED;
      Guarded([this, c, checked] {
        if (c == Control::CheckBoxAutoDisconnect) form_->CheckBoxAutoDisconnectClick(checked);
        if (c == Control::CheckBoxAutoUpload) form_->CheckBoxUploadClick(checked);
      });
      return;
    }
    case ControlKind::ComboBox:
      if (code != CBN_SELCHANGE) return;
      Guarded([this, from] {
        // CB_GETCURSEL gives the new zero-based index, or CB_ERR (-1) when nothing is selected.
        form_->ComChange(static_cast<int>(SendMessageW(from, CB_GETCURSEL, 0, 0)));
      });
      return;
    case ControlKind::Edit:
      // settingText_ drops the EN_CHANGE that SetText itself causes, so the model hears only edits
      // made by the user.
      if (code == EN_CHANGE && !settingText_) OnEditChange(c);
      return;
    default:
      return;
  }
}

void Win32Window::OnEditChange(Control c) {
  const std::string text = Narrow(TextOf(controls_[Index(c)]));
  // Capturing text by reference is sound here, because Guarded runs the handler before returning.
  Guarded([this, c, &text] { form_->EditChanged(c, text); });
}

LRESULT Win32Window::OnControlColor(HDC dc, HWND from) {
  const int index = GetDlgCtrlID(from) - kFirstControlId;
  // The handle check keeps any window whose id only happens to fall in range on the default
  // system-face brush.
  if (index < 0 || index >= kControlCount || controls_[static_cast<std::size_t>(index)] != from) {
    return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
  }
  const auto c = static_cast<Control>(index);
  const Rgb background = background_[Index(c)];
  // Disabled controls draw in the system gray-text colour, whatever foreground_ holds.
  SetTextColor(
      dc, IsWindowEnabled(from) ? ToColorRef(foreground_[Index(c)]) : GetSysColor(COLOR_GRAYTEXT));
  SetBkColor(dc, ToColorRef(background));
  return reinterpret_cast<LRESULT>(BrushFor(background));
}

// Draws the owner-drawn button: a standard push frame, centred single-line text in foreground_,
// and a focus rectangle inset 3 px. When pushed, the text shifts 1 px right and down.
void Win32Window::DrawButton(const DRAWITEMSTRUCT& item) const {
  const int index = static_cast<int>(item.CtlID) - kFirstControlId;
  if (index < 0 || index >= kControlCount) return;
  RECT rect = item.rcItem;
  const bool pushed = (item.itemState & ODS_SELECTED) != 0;
  DrawFrameControl(item.hDC, &rect, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));
  const bool enabled = (item.itemState & ODS_DISABLED) == 0;
  SetTextColor(item.hDC, enabled ? ToColorRef(foreground_[static_cast<std::size_t>(index)])
                                 : GetSysColor(COLOR_GRAYTEXT));
  SetBkMode(item.hDC, TRANSPARENT);
  const std::wstring text = TextOf(item.hwndItem);
  if (pushed) OffsetRect(&rect, 1, 1);
  DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &rect,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  if ((item.itemState & ODS_FOCUS) != 0) {
    RECT focus = item.rcItem;
    InflateRect(&focus, -3, -3);
    DrawFocusRect(item.hDC, &focus);
  }
}

// A close already approved by Close, or one with no model, destroys at once. Otherwise CloseForm
// decides. If it throws, closes stays false and the window stays open.
void Win32Window::OnClose() {
  if (closeApproved_ || !form_) {
    DestroyWindow(hwnd_);
    return;
  }
  // While set, Close knows it is being called from inside CloseForm and posts no extra WM_CLOSE.
  inClose_ = true;
  bool closes = false;
  Guarded([&] { closes = form_->CloseForm(); });
  inClose_ = false;
  if (closes) DestroyWindow(hwnd_);
}

// Catches everything a model handler throws, so no exception leaves a window procedure. The box
// title is the window's current caption.
void Win32Window::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    MessageBoxW(hwnd_, Widen(e.what()).c_str(), TextOf(hwnd_).c_str(), MB_OK | MB_ICONERROR);
  } catch (...) {
    MessageBoxW(hwnd_, L"", TextOf(hwnd_).c_str(), MB_OK | MB_ICONERROR);
  }
}

// ---- control writes ----

void Win32Window::SetText(Control c, const std::string& text) {
  settingText_ = true;
  SetWindowTextW(controls_[Index(c)], Widen(text).c_str());
  settingText_ = false;
  // Labels may need resizing for the new text.
  FitLabel(c);
}

void Win32Window::SetVisible(Control c, bool visible) {
  // SW_SHOWNA shows the control without activating it.
  ShowWindow(controls_[Index(c)], visible ? SW_SHOWNA : SW_HIDE);
}

void Win32Window::SetEnabled(Control c, bool enabled) {
  EnableWindow(controls_[Index(c)], enabled ? TRUE : FALSE);
}

void Win32Window::SetColor(Control c, Rgb background) {
  background_[Index(c)] = background;
  // The repaint makes the control ask for its colours again through WM_CTLCOLOR*, which reads the
  // new value.
  InvalidateRect(controls_[Index(c)], nullptr, TRUE);
}

void Win32Window::SetFontColor(Control c, Rgb color) {
  foreground_[Index(c)] = color;
  InvalidateRect(controls_[Index(c)], nullptr, TRUE);
}

// Converts points to design pixels before dpi scaling: 8 pt gives 11, 10 pt gives lround(13.75) =
// 14, and 12 pt gives lround(16.5) = 17.
void Win32Window::SetFontSize(Control c, int points) {
  fontHeight_[Index(c)] =
      static_cast<int>(std::lround(kDesignFontHeight * points / kDesignPointSize));
  ApplyFont(c);
  FitLabel(c);
}

void Win32Window::SetReadOnly(Control c, bool readOnly) {
  if (DesignOf(c).Kind != ControlKind::Edit) return;
  SendMessageW(controls_[Index(c)], EM_SETREADONLY, readOnly ? TRUE : FALSE, 0);
}

void Win32Window::SetChecked(Control c, bool checked) {
  SendMessageW(controls_[Index(c)], BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

// Positions are scaled. A design width of 0 moves the control without sizing it, and FitLabel then
// sizes labels to their text.
void Win32Window::SetGeometry(Control c, const Geometry& place) {
  HWND hwnd = controls_[Index(c)];
  constexpr UINT kPlace = SWP_NOZORDER | SWP_NOACTIVATE;
  if (place.Width == 0) {
    SetWindowPos(hwnd, nullptr, Scaled(place.Left), Scaled(place.Top), 0, 0, kPlace | SWP_NOSIZE);
  } else {
    // A drop-down box's height includes its open list.
    const int extra = DesignOf(c).Kind == ControlKind::ComboBox ? kComboListHeight : 0;
    SetWindowPos(hwnd, nullptr, Scaled(place.Left), Scaled(place.Top), Scaled(place.Width),
                 Scaled(place.Height + extra), kPlace);
  }
  FitLabel(c);
}

// A label without a design width is as wide as its text, growing from its left edge; one
// with a width is never narrower than its text.
void Win32Window::FitLabel(Control c) {
  if (DesignOf(c).Kind != ControlKind::Label) return;
  HWND hwnd = controls_[Index(c)];
  const std::wstring text = TextOf(hwnd);
  // An empty label is measured as one space, so it keeps a line's height.
  HDC dc = GetDC(hwnd);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
  RECT need{0, 0, 0, 0};
  DrawTextW(dc, text.empty() ? L" " : text.c_str(),
            text.empty() ? 1 : static_cast<int>(text.size()), &need, DT_CALCRECT | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  RECT now{};
  GetWindowRect(hwnd, &now);
  int width = now.right - now.left;
  int height = now.bottom - now.top;
  if (DesignOf(c).Place.Width == 0) {
    // DT_CALCRECT from an origin rectangle leaves the needed width and height in right and bottom.
    width = need.right;
    height = need.bottom;
  } else {
    width = std::max<int>(width, need.right);
    height = std::max<int>(height, need.bottom);
  }
  SetWindowPos(hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(hwnd, nullptr, TRUE);
}

void Win32Window::SetProgress(Control c, int position) {
  if (DesignOf(c).Kind != ControlKind::ProgressBar) return;
  // Calls for any control other than a progress bar are ignored.
  SendMessageW(controls_[Index(c)], PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

// Rebuilds the port list. The open list is made as wide as the widest item text plus a margin, but
// never narrower than the field.
void Win32Window::SetComboItems(const std::vector<ComboItem>& items, int selected) {
  HWND combo = controls_[Index(Control::ComboBoxComPort)];
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  RECT field{};
  GetWindowRect(combo, &field);
  int widest = field.right - field.left;
  HDC dc = GetDC(combo);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(combo, WM_GETFONT, 0, 0)));
  for (const ComboItem& item : items) {
    const std::wstring text = Widen(item.Text);
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    widest = std::max<int>(widest, size.cx + Scaled(kComboListMargin));
  }
  SelectObject(dc, old);
  ReleaseDC(combo, dc);
  // Long port texts show their beginning, the device; the open list shows them whole.
  SendMessageW(combo, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(widest), 0);
  SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
  // Puts the caret at the start, so the field shows the beginning of a long text.
  SendMessageW(combo, CB_SETEDITSEL, 0, MAKELPARAM(0, 0));
}

// ---- the window ----

void Win32Window::SetCaption(const std::string& caption) {
  SetWindowTextW(hwnd_, Widen(caption).c_str());
}

void Win32Window::SetClientSize(int width, int height) {
  // The client size is scaled first. AdjustWindowRectEx then adds frame and caption for the style,
  // without a menu.
  clientSize_ = {Scaled(width), Scaled(height)};
  RECT outer{0, 0, clientSize_.cx, clientSize_.cy};
  AdjustWindowRectEx(&outer, kWindowStyle, FALSE, 0);
  SetWindowPos(hwnd_, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

ScreenRect Win32Window::WindowRect() const {
  RECT r{};
  GetWindowRect(hwnd_, &r);
  return {r.left, r.top, r.right, r.bottom};
}

// Only moves the window; the rectangle's right and bottom are ignored.
void Win32Window::SetWindowRect(const ScreenRect& rect) {
  SetWindowPos(hwnd_, nullptr, rect.Left, rect.Top, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

std::vector<ScreenRect> Win32Window::Monitors() const {
  std::vector<ScreenRect> monitors;
  EnumDisplayMonitors(nullptr, nullptr, &AddMonitor, reinterpret_cast<LPARAM>(&monitors));
  return monitors;
}

int Win32Window::MessageBox(const std::string& text, const std::string& caption, BoxStyle style) {
  // When the AnswerBox hook is set, it answers instead of a real box. Any button other than Yes or
  // No maps to kBoxOk.
  if (AnswerBox) return AnswerBox(text, caption, style);
  // No owner, as the original's boxes: task-modal keeps the window from taking clicks.
  const int pressed = MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(),
                                  BoxFlags(style) | MB_TASKMODAL | MB_SETFOREGROUND);
  switch (pressed) {
    case IDYES:
      return kBoxYes;
    case IDNO:
      return kBoxNo;
    default:
      return kBoxOk;
  }
}

// The AnswerFile hook, when set, replaces the dialog. Otherwise the initial name is copied into a
// fixed buffer the dialog writes into. Cancelling or failing gives nullopt.
std::optional<std::string> Win32Window::ChooseFile(const FileDialog& dialog) {
  if (AnswerFile) return AnswerFile(dialog);
  std::wstring path(kPathBufferChars, L'\0');
  const std::wstring initial = Widen(dialog.FileName).substr(0, kPathBufferChars - 1);
  std::copy(initial.begin(), initial.end(), path.begin());
  const std::wstring filter = DialogFilter(dialog.Filter);
  const std::wstring folder = Widen(dialog.Folder);
  OPENFILENAMEW chooser{};
  chooser.lStructSize = sizeof chooser;
  chooser.hwndOwner = hwnd_;
  // A filter of size 1 is only the final null, with no pairs, so the dialog gets none.
  chooser.lpstrFilter = filter.size() > 1 ? filter.c_str() : nullptr;
  chooser.nFilterIndex = 1;
  chooser.lpstrFile = path.data();
  chooser.nMaxFile = kPathBufferChars;
  chooser.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  chooser.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_HIDEREADONLY |
                  (dialog.MustExist ? OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST : 0) |
                  (dialog.ConfirmOverwrite ? OFN_OVERWRITEPROMPT : 0);
  const BOOL chosen = dialog.Save ? GetSaveFileNameW(&chooser) : GetOpenFileNameW(&chooser);
  if (!chosen) return std::nullopt;
  // The buffer is cut at the first null, leaving just the chosen path.
  path.resize(std::wcslen(path.c_str()));
  return Narrow(path);
}

void Win32Window::Close() {
  // Makes the next OnClose destroy the window without asking the model. The timer stops at once,
  // so no more ticks reach the model.
  closeApproved_ = true;
  KillTimer(hwnd_, kTickTimerId);
  // The model asks from inside its own handlers: the window goes once they returned.
  if (!inClose_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

void Win32Window::NotifySiblings(const std::string& port, int code) {
  // The port name becomes its number, or 0 if it does not parse. Each sibling class is enumerated
  // on its own.
  const auto number = static_cast<WPARAM>(ComPortNumber(port));
  for (const wchar_t* siblingClass : kSiblingClasses) {
    SiblingPost post{siblingClass, number, static_cast<LPARAM>(code)};
    EnumWindows(&PostToSibling, reinterpret_cast<LPARAM>(&post));
  }
}

}  // namespace zazedura
