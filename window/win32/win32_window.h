// The window model on screen with the native Win32 controls. Each WindowView call is one
// control operation and each control notification one handler call of TForm1; the model
// decides everything else. The design geometry (Tahoma 8 pt at 96 dpi) is scaled to the
// font and resolution in use, as the Qt binding does.
//
// Bound here, unlike on Linux: the system-wide F11 hot key and the port-sharing message
// 0x8309 with the sibling programs that may hold the same COM port.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The view's own MessageBox, not the system's ANSI/wide macro.
#undef MessageBox

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "window/main_window.h"
#include "window/window_view.h"

namespace zazedura {

// The message sibling programs and this window exchange about a shared COM port.
inline constexpr UINT kPortSharingMessage = 0x8309;
// Its second parameter when a sibling hands over a calibration value and asks us to connect.
inline constexpr LPARAM kCalibrationRequest = 0x7FFFFFB0;
inline constexpr int kHotKeyId = 0xB005;

// UTF-8 from the model to UTF-16 for the system, and back.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

// "Description|pattern|..." as the double-NUL-terminated filter of the file dialogs.
std::wstring DialogFilter(const std::string& filter);
// The port number of "COM7" or "\\.\COM12"; 0 for anything else.
int ComPortNumber(const std::string& device);

class Win32Window : public WindowView {
 public:
  // Builds the window and its controls from ControlDesigns() and the model over them;
  // CreateForm runs in Start, so that a caller can set the hooks first.
  explicit Win32Window(WindowSetup setup);
  ~Win32Window() override;
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // CreateForm, the F11 hot key and the 50 ms tick.
  void Start();
  void Show() const {
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
  }
  // Lets the dialog keys (Tab, Enter) work; true when the message was taken.
  bool DialogMessage(MSG& message) const;

  TForm1& Form() { return *form_; }
  HWND Handle() const { return hwnd_; }
  HWND Handle(Control c) const { return controls_[Index(c)]; }
  // Design pixels to screen pixels.
  double Scale() const { return scale_; }
  bool HotKeyRegistered() const { return hotKeyRegistered_; }
  // The client size last asked for, in screen pixels.
  SIZE ClientSize() const { return clientSize_; }

  // Tests answer message boxes and file dialogs here instead of showing them.
  std::function<int(const std::string& text, const std::string& caption, BoxStyle style)> AnswerBox;
  std::function<std::optional<std::string>(const FileDialog& dialog)> AnswerFile;

  // --- WindowView ---
  void SetText(Control c, const std::string& text) override;
  void SetVisible(Control c, bool visible) override;
  void SetEnabled(Control c, bool enabled) override;
  void SetColor(Control c, Rgb background) override;
  void SetFontColor(Control c, Rgb color) override;
  void SetFontSize(Control c, int points) override;
  void SetReadOnly(Control c, bool readOnly) override;
  void SetChecked(Control c, bool checked) override;
  void SetGeometry(Control c, const Geometry& place) override;
  void SetProgress(Control c, int position) override;
  void SetComboItems(const std::vector<ComboItem>& items, int selected) override;
  void SetCaption(const std::string& caption) override;
  void SetClientSize(int width, int height) override;
  ScreenRect WindowRect() const override;
  void SetWindowRect(const ScreenRect& rect) override;
  std::vector<ScreenRect> Monitors() const override;
  int MessageBox(const std::string& text, const std::string& caption, BoxStyle style) override;
  std::optional<std::string> ChooseFile(const FileDialog& dialog) override;
  void Close() override;
  void NotifySiblings(const std::string& port, int code) override;

 private:
  static std::size_t Index(Control c) { return static_cast<std::size_t>(c); }
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK GroupProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                    UINT_PTR id, DWORD_PTR self);
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

  void BuildControls();
  HWND MakeControl(const ControlDesign& design, HWND parent);
  void OnCommand(int id, int code, HWND from);
  void OnEditChange(Control c);
  LRESULT OnControlColor(HDC dc, HWND from);
  void DrawButton(const DRAWITEMSTRUCT& item) const;
  void OnClose();
  void ApplyFont(Control c);
  void FitLabel(Control c);
  HFONT FontFor(int pixelHeight, bool bold, bool italic);
  HBRUSH BrushFor(Rgb color);
  int Scaled(int designPixels) const;
  // The model's handlers run here: an exception becomes a message box, as the
  // application's standard exception display did.
  void Guarded(const std::function<void()>& handler);

  HWND hwnd_ = nullptr;
  std::array<HWND, kControlCount> controls_{};
  std::array<Rgb, kControlCount> background_{};
  std::array<Rgb, kControlCount> foreground_{};
  std::array<int, kControlCount> fontHeight_{};  // design pixels
  std::map<std::tuple<int, bool, bool>, HFONT> fonts_;
  std::map<Rgb, HBRUSH> brushes_;
  double scale_ = 1.0;
  double dpiScale_ = 1.0;  // screen dpi over the design's 96
  SIZE clientSize_{};
  bool hotKeyRegistered_ = false;
  bool settingText_ = false;  // our own writes raise the edits' change notices too
  bool closeApproved_ = false;
  bool inClose_ = false;
  std::unique_ptr<TForm1> form_;
};

}  // namespace zazedura
