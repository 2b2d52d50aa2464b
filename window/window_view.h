// What the window model asks of a toolkit: set what controls show, put questions in
// message boxes, choose files, close. The model calls only on a change of what is
// shown; a binding implements this control by control and holds no logic.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "window/controls.h"
#include "window/settings.h"

namespace zazedura {

// Buttons pressed, as the message-box service returns them.
enum BoxAnswer : int { kBoxOk = 1, kBoxYes = 6, kBoxNo = 7 };

enum class BoxStyle {
  OkNoIcon,      // "Can't open myself !"
  OkError,       // OK with error icon
  YesNoWarning,  // Yes/No with warning icon
  OkWarning,     // OK with warning icon
};

// The port-sharing notices to sibling programs that may hold the same port.
inline constexpr int kPortOpenFailedNotice = 0x7FFFFFA2;  // please release it
inline constexpr int kPortReleasedNotice = 0x7FFFFFA4;    // we closed it

struct FileDialog {
  bool Save = false;
  std::string Folder;    // initial folder; empty: the dialog's own choice
  std::string FileName;  // initial file name or path
  // "Description (*.hex)|*.hex|..." pairs, first entry selected.
  std::string Filter;
  bool MustExist = false;         // open: path and file must exist
  bool ConfirmOverwrite = false;  // save: ask before overwriting
};

struct ComboItem {
  std::string Text;
  std::string Port;  // the device the item stands for
  bool operator==(const ComboItem&) const = default;
};

class WindowView {
 public:
  virtual ~WindowView() = default;

  virtual void SetText(Control c, const std::string& text) = 0;
  virtual void SetVisible(Control c, bool visible) = 0;
  virtual void SetEnabled(Control c, bool enabled) = 0;
  virtual void SetColor(Control c, Rgb background) = 0;
  virtual void SetFontColor(Control c, Rgb color) = 0;
  virtual void SetFontSize(Control c, int points) = 0;
  virtual void SetReadOnly(Control c, bool readOnly) = 0;
  virtual void SetChecked(Control c, bool checked) = 0;
  virtual void SetGeometry(Control c, const Geometry& place) = 0;
  // Progress bars: range 0..1000.
  virtual void SetProgress(Control c, int position) = 0;
  virtual void SetComboItems(const std::vector<ComboItem>& items, int selected) = 0;

  virtual void SetCaption(const std::string& caption) = 0;
  virtual void SetClientSize(int width, int height) = 0;
  // Outer window rectangle in screen pixels, and the monitors' full bounds.
  virtual ScreenRect WindowRect() const = 0;
  virtual void SetWindowRect(const ScreenRect& rect) = 0;
  virtual std::vector<ScreenRect> Monitors() const = 0;

  // Window-modal; returns a BoxAnswer.
  virtual int MessageBox(const std::string& text, const std::string& caption, BoxStyle style) = 0;
  // The chosen path, or none when cancelled.
  virtual std::optional<std::string> ChooseFile(const FileDialog& dialog) = 0;
  virtual void Close() = 0;
  // Posts a port-sharing notice about `port`; nothing where no sibling programs exist.
  virtual void NotifySiblings(const std::string& /*port*/, int /*code*/) {}
};

}  // namespace zazedura
