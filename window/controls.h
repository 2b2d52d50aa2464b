// The controls of the main window as data: one id per control, its kind, its design
// caption and geometry. The model addresses controls by id; a toolkit binding builds
// its widgets from this table.
#pragma once

#include <cstdint>
#include <span>

namespace zazedura {

enum class Control : int {
  LabelPSWD,
  EditFile,
  ButtonSetFile,
  ButtonSetFileExe,
  ButtonUpload,
  ComboBoxComPort,
  ButtonConnect,
  CheckBoxAutoDisconnect,
  ProgressBarTotal,
  ProgressBarPart,
  LabelInfo1,
  LabelInfo,
  ButtonAuto,
  CheckBoxAutoUpload,
  ButtonSpecial,
  ButtonSpecTunnel,
  ButtonDownload,
  LabelSTLD1,
  EditSTLDadr,
  LabelSTLD2,
  EditSTLDdat,
  ButtonST,
  ButtonLD,
  LabelEEinfo,
  EditEEfrom,
  LabelEE1,
  EditEEto,
  ButtonER,
  ButtonEW,
  LabelCreateList,
  Label1,
  Label2,
  Label3,
  Label4,
  Bevel1,
  Bevel2,
  Bevel3,
  Bevel4,
  GroupHW,
  LabelProcessor,
  EditProcessor,
  LabelCustomer,
  EditCustomer,
  LabelHWKey,
  EditHWKey,
  LabelBLlen,
  EditBLlen,
  LabelBLver,
  EditBLver,
  GroupSet,
  LabelSetInfo,
  LabelBoot,
  EditBoot,
  LabelSN,
  EditSN,
  LabelLastProg,
  EditLastProg,
  LabelVerHex,
  EditVerHex,
  Label5,
  EditNote,
  kCount
};

inline constexpr int kControlCount = static_cast<int>(Control::kCount);

enum class ControlKind { Label, Edit, Button, CheckBox, ComboBox, ProgressBar, Bevel, GroupBox };

// 24-bit RGB; kButtonFace stands for the system's dialog background.
using Rgb = uint32_t;
inline constexpr Rgb kRed = 0xFF0000;
inline constexpr Rgb kLime = 0x00FF00;
inline constexpr Rgb kYellow = 0xFFFF00;
inline constexpr Rgb kWhite = 0xFFFFFF;
inline constexpr Rgb kSilver = 0xC0C0C0;
inline constexpr Rgb kGrey = 0x808080;
inline constexpr Rgb kSkyBlue = 0xA6CAF0;
inline constexpr Rgb kAqua = 0x00FFFF;
inline constexpr Rgb kBlack = 0x000000;
inline constexpr Rgb kButtonFace = 0x1000000;

struct Geometry {
  int Left = 0;
  int Top = 0;
  int Width = 0;  // 0: sized by its text
  int Height = 0;
  bool operator==(const Geometry&) const = default;
};

struct ControlDesign {
  Control Id;
  ControlKind Kind;
  const char* Name;
  const char* Caption;
  Geometry Place;  // relative to Parent when it has one
  Control Parent;  // Control::kCount: the window itself
  int FontHeight;  // character height in pixels; 11 is the window's font
  bool Visible;
  bool ReadOnly;
};

// Every control, in the order of the enum.
std::span<const ControlDesign> ControlDesigns();
const ControlDesign& DesignOf(Control id);

inline constexpr int kDesignClientWidth = 862;
inline constexpr int kDesignClientHeight = 441;
inline constexpr char kDesignCaption[] = "Diridivu ZAZEDURA (All)";

}  // namespace zazedura
