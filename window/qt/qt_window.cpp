/*
 * Shows TForm1's window with Qt widgets: the controls are built from the design table, scaled by
 * how much larger the running font is than the design font, and each click, check, port choice and
 * user edit reaches a TForm1 handler through Guarded, so an exception becomes an error box. TForm1
 * in turn writes controls back through the Set* methods and asks this window for message boxes,
 * file choices and closing. The widgets exist before the model is made, and the 50 ms timer that
 * drives the model starts only once Start has created the form.
 */
#include "window/qt/qt_window.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <exception>

namespace zazedura {

namespace {

constexpr int kTickMs = 50;
// SetProgress positions run from 0 to 1000.
constexpr int kProgressMax = 1000;
// The design font, Tahoma 8 pt: 11 px characters, 13 px a line, and the widest caption
// beside its box in this many pixels. A font that needs more scales the whole design.
constexpr double kDesignFontHeight = 11.0;
constexpr double kDesignLineHeight = 13.0;
constexpr double kDesignPointSize = 8.0;
constexpr char kWidestCaption[] = "Automatic disconnect after succesfully upload";
constexpr double kWidestCaptionDesignWidth = 228.0;

QString ToQt(const std::string& text) {
  return QString::fromStdString(text);
}

QColor ToColor(Rgb rgb) {
  return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// The larger of the line-height ratio and the widest caption's width ratio, never below 1: a font
// with 16 px lines gives 16/13 ≈ 1.23, so 100 design pixels become 123.
double DesignScale(const QFont& font) {
  const QFontMetricsF metrics(font);
  const double byHeight = metrics.height() / kDesignLineHeight;
  const double byWidth = metrics.horizontalAdvance(kWidestCaption) / kWidestCaptionDesignWidth;
  return std::max({1.0, byHeight, byWidth});
}

bool Centred(Control c) {
  return c == Control::LabelInfo || c == Control::LabelInfo1 || c == Control::LabelSetInfo;
}

// "Description|pattern;pattern|..." as Qt's "Description (pattern pattern)" filters.
QStringList NameFilters(const std::string& filter) {
  const QStringList parts = ToQt(filter).split('|');
  QStringList filters;
  // Parts come in description and pattern pairs; a last description without patterns is dropped.
  // "Hex|*.hex;*.ihx" becomes "Hex (*.hex *.ihx)".
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    filters << parts[i] + " (" + patterns + ")";
  }
  return filters;
}

QMessageBox::Icon IconOf(BoxStyle style) {
  switch (style) {
    case BoxStyle::OkError:
      return QMessageBox::Critical;
    case BoxStyle::YesNoWarning:
    case BoxStyle::OkWarning:
      return QMessageBox::Warning;
    case BoxStyle::OkNoIcon:
      break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

QtWindow::QtWindow(WindowSetup setup, QWidget* parent) : QWidget(parent) {
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
  scale_ = DesignScale(font());
  // pointSizeF is -1 for a font sized in pixels; then the member's initial size stays.
  basePointSize_ = font().pointSizeF() > 0 ? font().pointSizeF() : basePointSize_;
  BuildControls();
  form_ = std::make_unique<TForm1>(*this, std::move(setup));
  ConnectEvents();
  timer_ = new QTimer(this);
  timer_->setInterval(kTickMs);
  connect(timer_, &QTimer::timeout, this, [this] { Guarded([this] { form_->Timer1Timer(); }); });
  auto* hotKey = new QShortcut(QKeySequence(Qt::Key_F11), this);
  // F11 reaches HotKey while any window of the application is active.
  hotKey->setContext(Qt::ApplicationShortcut);
  connect(hotKey, &QShortcut::activated, this, [this] { Guarded([this] { form_->HotKey(); }); });
}

QtWindow::~QtWindow() {
  // Stopping first keeps a tick from reaching the model while it is destroyed.
  timer_->stop();
  // The model (and with it the channel and its worker) goes before the widgets.
  form_.reset();
}

void QtWindow::Start() {
  Guarded([this] { form_->CreateForm(); });
  timer_->start();
}

// Rounds to the nearest pixel: at scale 1.23, 13 design pixels become 16.
int QtWindow::Scaled(int designPixels) const {
  return static_cast<int>(std::lround(designPixels * scale_));
}

// ---- building ----

void QtWindow::BuildControls() {
  SetCaption(kDesignCaption);
  SetClientSize(kDesignClientWidth, kDesignClientHeight);
  for (const ControlDesign& d : ControlDesigns()) {
    // Control::kCount as parent means the window itself; any other parent must come earlier in the
    // table, as its widget is looked up here.
    QWidget* parent = d.Parent == Control::kCount ? this : widgets_[Index(d.Parent)];
    QWidget* w = MakeWidget(d, parent);
    w->setObjectName(d.Name);
    widgets_[Index(d.Id)] = w;
    // Edits start white; kButtonFace stands for the inherited colours in ApplyPalette.
    background_[Index(d.Id)] = d.Kind == ControlKind::Edit ? kWhite : kButtonFace;
    foreground_[Index(d.Id)] = kBlack;
    // Other font heights scale the point size in proportion: a height of 22 doubles the base size.
    if (d.FontHeight != static_cast<int>(kDesignFontHeight)) {
      QFont f = w->font();
      f.setPointSizeF(basePointSize_ * d.FontHeight / kDesignFontHeight);
      w->setFont(f);
    }
    SetGeometry(d.Id, d.Place);
    w->setVisible(d.Visible);
    ApplyPalette(d.Id);
  }
  // The design draws the EEPROM write button red, bold and italic: it overwrites the unit.
  QWidget* write = widgets_[Index(Control::ButtonEW)];
  QFont f = write->font();
  f.setBold(true);
  f.setItalic(true);
  write->setFont(f);
  SetFontColor(Control::ButtonEW, kRed);
  // Enter presses Upload; the other buttons are built without auto-default, so focus does not move
  // the default.
  static_cast<QPushButton*>(widgets_[Index(Control::ButtonUpload)])->setDefault(true);
}

QWidget* QtWindow::MakeWidget(const ControlDesign& d, QWidget* parent) {
  const QString caption = d.Caption;
  switch (d.Kind) {
    case ControlKind::Label: {
      auto* label = new QLabel(caption, parent);
      if (Centred(d.Id)) label->setAlignment(Qt::AlignCenter);
      return label;
    }
    case ControlKind::Edit: {
      auto* edit = new QLineEdit(caption, parent);
      edit->setReadOnly(d.ReadOnly);
      // Shows the start of the text, not its end.
      edit->setCursorPosition(0);
      return edit;
    }
    case ControlKind::Button: {
      auto* button = new QPushButton(caption, parent);
      button->setAutoDefault(false);
      return button;
    }
    case ControlKind::CheckBox:
      return new QCheckBox(caption, parent);
    case ControlKind::ComboBox: {
      auto* combo = new QComboBox(parent);
      // The port can be typed, but typing adds no list item.
      combo->setEditable(true);
      combo->setInsertPolicy(QComboBox::NoInsert);
      combo->setEditText(caption);
      return combo;
    }
    case ControlKind::ProgressBar: {
      auto* bar = new QProgressBar(parent);
      bar->setRange(0, kProgressMax);
      bar->setTextVisible(false);
      return bar;
    }
    case ControlKind::Bevel: {
      auto* line = new QFrame(parent);
      // A bevel wider than tall is a horizontal line, otherwise a vertical one.
      line->setFrameShape(d.Place.Width >= d.Place.Height ? QFrame::HLine : QFrame::VLine);
      line->setFrameShadow(QFrame::Sunken);
      return line;
    }
    case ControlKind::GroupBox:
      return new QGroupBox(caption, parent);
  }
  return new QWidget(parent);
}

void QtWindow::ConnectEvents() {
  // Generic lambda: each handler is a lambda taking the model, copied into its connection.
  auto onClick = [this](Control c, auto handler) {
    connect(static_cast<QPushButton*>(widgets_[Index(c)]), &QPushButton::clicked, this,
            [this, handler] { Guarded([this, handler] { handler(*form_); }); });
  };
  onClick(Control::ButtonConnect, [](TForm1& f) { f.Connect(true); });
  onClick(Control::ButtonUpload, [](TForm1& f) { f.Upload(true); });
  onClick(Control::ButtonSetFile, [](TForm1& f) { f.SetFile(false); });
  onClick(Control::ButtonSetFileExe, [](TForm1& f) { f.SetFile(true); });
  onClick(Control::ButtonAuto, [](TForm1& f) { f.Automat(true); });
  onClick(Control::ButtonSpecial, [](TForm1& f) { f.CreateUpdater(); });
  onClick(Control::ButtonSpecTunnel, [](TForm1& f) { f.ButtonSpecClick(); });
  onClick(Control::ButtonDownload, [](TForm1& f) { f.Download(); });
  onClick(Control::ButtonST, [](TForm1& f) { f.ButtonSTClick(); });
  onClick(Control::ButtonLD, [](TForm1& f) { f.ButtonLDClick(); });
  onClick(Control::ButtonER, [](TForm1& f) { f.ButtonERClick(); });
  onClick(Control::ButtonEW, [](TForm1& f) { f.ButtonEWClick(); });

  auto onCheck = [this](Control c, void (TForm1::*handler)(bool)) {
    connect(static_cast<QCheckBox*>(widgets_[Index(c)]), &QCheckBox::clicked, this,
            [this, handler](bool checked) { Guarded([&] { (form_.get()->*handler)(checked); }); });
  };
  onCheck(Control::CheckBoxAutoDisconnect, &TForm1::CheckBoxAutoDisconnectClick);
  onCheck(Control::CheckBoxAutoUpload, &TForm1::CheckBoxUploadClick);

  // activated fires only on a user's choice, so rebuilding the list does not call ComChange.
  connect(static_cast<QComboBox*>(widgets_[Index(Control::ComboBoxComPort)]), &QComboBox::activated,
          this, [this](int index) { Guarded([&] { form_->ComChange(index); }); });

  for (const ControlDesign& d : ControlDesigns()) {
    if (d.Kind != ControlKind::Edit) continue;
    const Control c = d.Id;
    // textEdited, unlike textChanged, fires only for typing, so SetText from the model does not
    // echo back into EditChanged.
    connect(static_cast<QLineEdit*>(widgets_[Index(c)]), &QLineEdit::textEdited, this,
            [this, c](const QString& text) {
              Guarded([&] { form_->EditChanged(c, text.toStdString()); });
            });
  }
}

// An exception escaping a handler is shown in an error box titled with the window's caption
// instead of reaching Qt's event loop; one that is not a std::exception shows an empty message.
void QtWindow::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    QMessageBox::critical(this, windowTitle(), e.what());
  } catch (...) {
    QMessageBox::critical(this, windowTitle(), QString());
  }
}

// ---- control writes ----

void QtWindow::SetText(Control c, const std::string& text) {
  QWidget* w = widgets_[Index(c)];
  const QString value = ToQt(text);
  // A label is refitted to its new text, an edit shows its text's start, QAbstractButton covers
  // both push buttons and check boxes, and a combo box changes only its edit text, not its items.
  if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(value);
    FitLabel(c);
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    edit->setText(value);
    edit->setCursorPosition(0);
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setText(value);
  } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
    group->setTitle(value);
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    combo->setEditText(value);
  }
}

void QtWindow::SetVisible(Control c, bool visible) {
  widgets_[Index(c)]->setVisible(visible);
}

void QtWindow::SetEnabled(Control c, bool enabled) {
  widgets_[Index(c)]->setEnabled(enabled);
}

void QtWindow::SetColor(Control c, Rgb background) {
  background_[Index(c)] = background;
  ApplyPalette(c);
}

void QtWindow::SetFontColor(Control c, Rgb color) {
  foreground_[Index(c)] = color;
  ApplyPalette(c);
}

void QtWindow::ApplyPalette(Control c) {
  QWidget* w = widgets_[Index(c)];
  // Starting from the parent's palette, any role not set here follows the window.
  QPalette palette = w->parentWidget()->palette();
  const Rgb background = background_[Index(c)];
  // Any other colour fills the window, base and button roles; kButtonFace keeps the inherited ones
  // and gives Base the window colour.
  if (background != kButtonFace) {
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) {
      palette.setColor(role, ToColor(background));
    }
  } else {
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  }
  if (DesignOf(c).Kind == ControlKind::Edit && background == kWhite) {
    palette.setColor(QPalette::Base, Qt::white);
  }
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    // Only the active and inactive groups take the text colour, so disabled controls keep the
    // style's greyed text.
    palette.setColor(QPalette::Active, role, ToColor(foreground_[Index(c)]));
    palette.setColor(QPalette::Inactive, role, ToColor(foreground_[Index(c)]));
  }
  w->setPalette(palette);
  // Labels paint a background only when given their own colour.
  w->setAutoFillBackground(DesignOf(c).Kind == ControlKind::Label && background != kButtonFace);
}

void QtWindow::SetFontSize(Control c, int points) {
  QWidget* w = widgets_[Index(c)];
  QFont f = w->font();
  // Points are relative to the 8 pt design font: 12 points gives 1.5 times the base size.
  f.setPointSizeF(basePointSize_ * points / kDesignPointSize);
  w->setFont(f);
  FitLabel(c);
}

void QtWindow::SetReadOnly(Control c, bool readOnly) {
  if (auto* edit = qobject_cast<QLineEdit*>(widgets_[Index(c)])) edit->setReadOnly(readOnly);
}

void QtWindow::SetChecked(Control c, bool checked) {
  if (auto* box = qobject_cast<QAbstractButton*>(widgets_[Index(c)])) box->setChecked(checked);
}

void QtWindow::SetGeometry(Control c, const Geometry& place) {
  QWidget* w = widgets_[Index(c)];
  // A zero width keeps the widget's size and only moves it; a label then takes its text's width in
  // FitLabel.
  if (place.Width == 0) {
    w->move(Scaled(place.Left), Scaled(place.Top));
    FitLabel(c);
    return;
  }
  w->setGeometry(Scaled(place.Left), Scaled(place.Top), Scaled(place.Width), Scaled(place.Height));
  FitLabel(c);
}

// A label without a design width is as wide as its text, growing from its left edge; one
// with a width is never narrower than its text, which our font draws wider than Tahoma.
void QtWindow::FitLabel(Control c) {
  auto* label = qobject_cast<QLabel*>(widgets_[Index(c)]);
  if (label == nullptr) return;
  label->ensurePolished();  // the style's font, not the one before it
  if (DesignOf(c).Place.Width == 0) {
    label->adjustSize();
  } else if (label->width() < label->sizeHint().width()) {
    label->resize(label->sizeHint().width(), label->height());
  }
}

void QtWindow::SetProgress(Control c, int position) {
  if (auto* bar = qobject_cast<QProgressBar*>(widgets_[Index(c)])) bar->setValue(position);
}

void QtWindow::SetComboItems(const std::vector<ComboItem>& items, int selected) {
  auto* combo = static_cast<QComboBox*>(widgets_[Index(Control::ComboBoxComPort)]);
  // No signal leaves the combo box while it is cleared and refilled.
  const QSignalBlocker quiet(combo);
  combo->clear();
  for (const ComboItem& item : items) combo->addItem(ToQt(item.Text), ToQt(item.Port));
  combo->setCurrentIndex(selected);
  // Long port texts show their beginning, the device; the open list shows them whole.
  combo->lineEdit()->setCursorPosition(0);
  int widest = combo->width();
  const QFontMetrics metrics(combo->view()->font());
  for (int i = 0; i < combo->count(); ++i) {
    // The open list is at least as wide as the box and as each item's text plus 32 pixels: a 250
    // px text makes it 282.
    widest = std::max(widest, metrics.horizontalAdvance(combo->itemText(i)) + 32);
  }
  combo->view()->setMinimumWidth(widest);
  for (int i = 0; i < combo->count(); ++i) {
    // Each item's tooltip holds its whole text.
    combo->setItemData(i, combo->itemText(i), Qt::ToolTipRole);
  }
}

// ---- the window ----

void QtWindow::SetCaption(const std::string& caption) {
  setWindowTitle(ToQt(caption));
}

void QtWindow::SetClientSize(int width, int height) {
  setFixedSize(Scaled(width), Scaled(height));
}

ScreenRect QtWindow::WindowRect() const {
  // The frame geometry includes the title bar and borders; the last two values are one past the
  // right and bottom edges.
  const QRect r = frameGeometry();
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void QtWindow::SetWindowRect(const ScreenRect& rect) {
  // Only the top-left corner is used, as the window's size is fixed.
  move(rect.Left, rect.Top);
}

std::vector<ScreenRect> QtWindow::Monitors() const {
  std::vector<ScreenRect> monitors;
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect r = screen->geometry();
    monitors.push_back({r.left(), r.top(), r.left() + r.width(), r.top() + r.height()});
  }
  return monitors;
}

int QtWindow::MessageBox(const std::string& text, const std::string& caption, BoxStyle style) {
  // When AnswerBox is set, it answers instead of a dialog.
  if (AnswerBox) return AnswerBox(text, caption, style);
  const auto buttons = style == BoxStyle::YesNoWarning
                           ? QMessageBox::Yes | QMessageBox::No
                           : QMessageBox::StandardButtons(QMessageBox::Ok);
  QMessageBox box(IconOf(style), ToQt(caption), ToQt(text), buttons, this);
  box.setWindowModality(Qt::WindowModal);
  switch (box.exec()) {
    case QMessageBox::Yes:
      return kBoxYes;
    case QMessageBox::No:
      return kBoxNo;
    // Ok, and any other way the box ends, counts as kBoxOk.
    default:
      return kBoxOk;
  }
}

std::optional<std::string> QtWindow::ChooseFile(const FileDialog& dialog) {
  // AnswerFile, when set, replaces the dialog.
  if (AnswerFile) return AnswerFile(dialog);
  QFileDialog chooser(this);
  chooser.setAcceptMode(dialog.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  chooser.setFileMode(dialog.MustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  // The overwrite question is asked only when the request asks for it.
  chooser.setOption(QFileDialog::DontConfirmOverwrite, !dialog.ConfirmOverwrite);
  chooser.setOption(QFileDialog::HideNameFilterDetails, true);
  if (!dialog.Folder.empty()) chooser.setDirectory(ToQt(dialog.Folder));
  if (!dialog.FileName.empty()) chooser.selectFile(ToQt(dialog.FileName));
  chooser.setNameFilters(NameFilters(dialog.Filter));
  chooser.setWindowModality(Qt::WindowModal);
  // Cancel, or an accepted dialog with no file, gives none.
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return chooser.selectedFiles().front().toStdString();
}

void QtWindow::Close() {
  // With closeApproved_ set, closeEvent closes without asking the model again.
  closeApproved_ = true;
  timer_->stop();
  // The model asks from inside its own handlers: the window goes once they returned.
  if (!inCloseEvent_) QTimer::singleShot(0, this, [this] { close(); });
}

void QtWindow::closeEvent(QCloseEvent* event) {
  if (closeApproved_) {
    event->accept();
    return;
  }
  // inCloseEvent_ tells Close, should CloseForm call it, that this event already closes the
  // window, so no second close is queued.
  inCloseEvent_ = true;
  bool closes = false;
  // A throwing CloseForm leaves closes false, so the window stays open.
  Guarded([&] { closes = form_->CloseForm(); });
  inCloseEvent_ = false;
  if (closes) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace zazedura
