// A window view that records what the model shows and answers message boxes and file
// dialogs from a script, so that tests read the window as a user would see it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "window/window_view.h"

namespace zazedura::testing {

// One message box as the model asked for it.
struct ShownBox {
  std::string Text;
  std::string Caption;
  BoxStyle Style;
};

class FakeView : public WindowView {
 public:
  // The last state the model wrote to one control, starting from its design.
  struct Shown {
    std::string Text;
    bool Visible = true;
    bool Enabled = true;
    bool ReadOnly = false;
    bool Checked = false;
    Rgb Color = kButtonFace;
    Rgb FontColor = kBlack;
    int FontSize = 8;
    int Progress = 0;
    Geometry Place;
  };

  // Seeded from the design table so untouched controls read as designed: edit boxes white, the
  // rest button face.
  FakeView() {
    for (const ControlDesign& d : ControlDesigns()) {
      Shown& s = At(d.Id);
      s.Text = d.Caption;
      s.Visible = d.Visible;
      s.ReadOnly = d.ReadOnly;
      s.Place = d.Place;
      s.Color = d.Kind == ControlKind::Edit ? kWhite : kButtonFace;
    }
  }

  // Indexes by the enum's value, which must be below kControlCount.
  Shown& At(Control c) { return shown[static_cast<std::size_t>(c)]; }
  const Shown& At(Control c) const { return shown[static_cast<std::size_t>(c)]; }

  void SetText(Control c, const std::string& text) override { At(c).Text = text; }
  void SetVisible(Control c, bool visible) override { At(c).Visible = visible; }
  void SetEnabled(Control c, bool enabled) override { At(c).Enabled = enabled; }
  void SetColor(Control c, Rgb color) override { At(c).Color = color; }
  void SetFontColor(Control c, Rgb color) override { At(c).FontColor = color; }
  void SetFontSize(Control c, int points) override { At(c).FontSize = points; }
  void SetReadOnly(Control c, bool readOnly) override { At(c).ReadOnly = readOnly; }
  void SetChecked(Control c, bool checked) override { At(c).Checked = checked; }
  void SetGeometry(Control c, const Geometry& place) override { At(c).Place = place; }
  void SetProgress(Control c, int position) override { At(c).Progress = position; }
  void SetComboItems(const std::vector<ComboItem>& items, int selected) override {
    comboItems = items;
    comboSelected = selected;
  }
  void SetCaption(const std::string& text) override { caption = text; }
  // Keeps the window's top-left corner and adds the frame; e.g. width 500 makes Right = Left +
  // 506.
  void SetClientSize(int width, int height) override {
    clientWidth = width;
    clientHeight = height;
    rect.Right = rect.Left + width + frameWidth;
    rect.Bottom = rect.Top + height + frameHeight;
  }
  ScreenRect WindowRect() const override { return rect; }
  void SetWindowRect(const ScreenRect& r) override { rect = r; }
  std::vector<ScreenRect> Monitors() const override { return monitors; }

  // Records every box and returns the next scripted answer; with none scripted the test fails and
  // kBoxNo comes back. duringBox runs while the box is counted as open.
  int MessageBox(const std::string& text, const std::string& boxCaption, BoxStyle style) override {
    boxes.push_back({text, boxCaption, style});
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected message box: " << text;
      return kBoxNo;
    }
    const int answer = answers.front();
    answers.pop_front();
    if (duringBox) duringBox();
    return answer;
  }
  // A nullopt entry in files answers as a cancelled dialog; with none scripted the test fails.
  std::optional<std::string> ChooseFile(const FileDialog& dialog) override {
    dialogs.push_back(dialog);
    if (files.empty()) {
      ADD_FAILURE() << "unexpected file dialog";
      return std::nullopt;
    }
    auto file = files.front();
    files.pop_front();
    return file;
  }
  void Close() override { closed = true; }

  std::array<Shown, kControlCount> shown{};
  std::vector<ComboItem> comboItems;
  int comboSelected = -1;
  std::string caption;
  int clientWidth = kDesignClientWidth;
  int clientHeight = kDesignClientHeight;
  int frameWidth = 6;
  int frameHeight = 29;
  // Starts at 100,100 with the design client size plus the frame sizes above.
  ScreenRect rect{100, 100, 100 + kDesignClientWidth + 6, 100 + kDesignClientHeight + 29};
  std::vector<ScreenRect> monitors{{0, 0, 1920, 1080}};
  std::vector<ShownBox> boxes;
  // Consumed one per box, front first.
  std::deque<int> answers;  // scripted buttons, in order
  std::function<void()> duringBox;
  std::vector<FileDialog> dialogs;
  std::deque<std::optional<std::string>> files;
  bool closed = false;
};

}  // namespace zazedura::testing
