// The window model on screen with Qt 6 Widgets. Each WindowView call is one widget
// operation and each widget event one handler call of TForm1; the model decides
// everything else. The design geometry (Tahoma 8 pt) is scaled to the font in use.
//
// Not bound on Linux: the system-wide F11 grab (F11 is an application shortcut here;
// Wayland offers no global grab at all) and the port-sharing message with sibling
// programs, which have no counterpart on this platform.
#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "window/main_window.h"
#include "window/window_view.h"

class QTimer;

namespace zazedura {

class QtWindow : public QWidget, public WindowView {
 public:
  // Builds the widgets from ControlDesigns() and the model over them; CreateForm runs in
  // Start, so that a caller can set the hooks first.
  explicit QtWindow(WindowSetup setup, QWidget* parent = nullptr);
  ~QtWindow() override;

  // CreateForm, then the 50 ms tick.
  void Start();

  TForm1& Form() { return *form_; }
  QWidget* Widget(Control c) const { return widgets_[Index(c)]; }
  // Design pixels to screen pixels.
  double Scale() const { return scale_; }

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

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  static std::size_t Index(Control c) { return static_cast<std::size_t>(c); }
  void BuildControls();
  QWidget* MakeWidget(const ControlDesign& design, QWidget* parent);
  void ConnectEvents();
  void ApplyPalette(Control c);
  void FitLabel(Control c);
  int Scaled(int designPixels) const;
  // The model's handlers run here: an exception becomes a message box, as the
  // application's standard exception display did.
  void Guarded(const std::function<void()>& handler);

  std::array<QWidget*, kControlCount> widgets_{};
  std::array<Rgb, kControlCount> background_{};
  std::array<Rgb, kControlCount> foreground_{};
  double scale_ = 1.0;
  double basePointSize_ = 9.0;
  QTimer* timer_ = nullptr;
  bool closeApproved_ = false;
  bool inCloseEvent_ = false;
  std::unique_ptr<TForm1> form_;
};

}  // namespace zazedura
