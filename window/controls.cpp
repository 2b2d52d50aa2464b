/*
 * Describes the main window as a constexpr table holding one ControlDesign per Control, in enum
 * order, so a control's row can be found by its enum value alone. Row supplies the usual defaults:
 * the window as parent, the window's font height, visible and editable. Rows under a group box
 * give their place relative to that group. A width of 0 in a short geometry such as {8, 13} means
 * the label is sized by its text. ControlDesigns hands the whole table out read-only for a binding
 * to build its widgets, and DesignOf looks up one row.
 */
#include "window/controls.h"

#include <array>

namespace zazedura {

namespace {

using C = Control;
using K = ControlKind;
// kCount stands in as the parent marker for the window itself; no row describes it.
constexpr C kWindow = C::kCount;
// Font height in pixels used by every row that does not pass its own, such as the 20-pixel info
// labels.
constexpr int kFont = 11;

// The trailing arguments come in a fixed order: parent, font, visible, readOnly. A row that wants
// readOnly must also spell out the earlier three, as the read-only edits in both group boxes do
// with their group, kFont and true.
constexpr ControlDesign Row(C id, K kind, const char* name, const char* caption, Geometry place,
                            C parent = kWindow, int font = kFont, bool visible = true,
                            bool readOnly = false) {
  // Fields follow the declaration order of ControlDesign, so Place comes before Parent here as
  // well.
  return {id, kind, name, caption, place, parent, font, visible, readOnly};
}

// In the order of the enum; a test checks it.
constexpr std::array kDesigns = {
    Row(C::LabelPSWD, K::Label, "LabelPSWD", "HEX File:", {8, 13}),
    Row(C::EditFile, K::Edit, "EditFile", "...", {56, 10, 681, 21}),
    Row(C::ButtonSetFile, K::Button, "ButtonSetFile", "Open File", {743, 8, 52, 25}),
    Row(C::ButtonSetFileExe, K::Button, "ButtonSetFileExe", "from EXE", {797, 8, 57, 25}),
    Row(C::ButtonUpload, K::Button, "ButtonUpload", "Upload (F11)", {120, 37, 145, 25}),
    Row(C::ComboBoxComPort, K::ComboBox, "ComboBoxComPort", "ComboBoxComPort", {8, 39, 106, 21}),
    Row(C::ButtonConnect, K::Button, "ButtonConnect", "Connect", {8, 71, 106, 25}),
    Row(C::CheckBoxAutoDisconnect, K::CheckBox, "CheckBoxAutoDisconnect",
        "Automatic disconnect after succesfully upload", {8, 99, 249, 17}),
    Row(C::ProgressBarTotal, K::ProgressBar, "ProgressBarTotal", "", {280, 35, 577, 20}),
    Row(C::ProgressBarPart, K::ProgressBar, "ProgressBarPart", "", {280, 58, 577, 8}),
    Row(C::LabelInfo1, K::Label, "LabelInfo1", "Info", {280, 38}, kWindow, 20),
    Row(C::LabelInfo, K::Label, "LabelInfo", "Info", {120, 69}, kWindow, 20),
    Row(C::ButtonAuto, K::Button, "ButtonAuto", "AUTO", {808, 72, 46, 25}),
    Row(C::CheckBoxAutoUpload, K::CheckBox, "CheckBoxAutoUpload",
        "Automatic upload of later HEX in Auto mode", {616, 99, 236, 17}),
    Row(C::ButtonSpecial, K::Button, "ButtonSpecial", "Create special updater", {616, 72, 97, 21},
        kWindow, 9),
    Row(C::ButtonSpecTunnel, K::Button, "ButtonSpecTunnel", "Test1", {719, 72, 83, 21}, kWindow,
        kFont, false),
    Row(C::ButtonDownload, K::Button, "ButtonDownload", "Download", {560, 72, 50, 21}, kWindow, 9),
    Row(C::LabelSTLD1, K::Label, "LabelSTLD1", "[", {277, 96}, kWindow, 15),
    Row(C::EditSTLDadr, K::Edit, "EditSTLDadr", "0x00", {283, 97, 58, 21}),
    Row(C::LabelSTLD2, K::Label, "LabelSTLD2", "]=", {342, 96}, kWindow, 15),
    Row(C::EditSTLDdat, K::Edit, "EditSTLDdat", "0x00", {360, 97, 36, 21}),
    Row(C::ButtonST, K::Button, "ButtonST", "ST", {400, 96, 24, 21}),
    Row(C::ButtonLD, K::Button, "ButtonLD", "LD", {426, 96, 24, 21}),
    Row(C::LabelEEinfo, K::Label, "LabelEEinfo", "eeprom ", {466, 83}, kWindow, 9),
    Row(C::EditEEfrom, K::Edit, "EditEEfrom", "0x0000", {464, 96, 42, 21}),
    Row(C::LabelEE1, K::Label, "LabelEE1", "-", {505, 96}, kWindow, 15),
    Row(C::EditEEto, K::Edit, "EditEEto", "0x3FFF", {512, 96, 47, 21}),
    Row(C::ButtonER, K::Button, "ButtonER", "ER", {560, 97, 25, 20}),
    Row(C::ButtonEW, K::Button, "ButtonEW", "EW", {585, 97, 25, 20}),
    Row(C::LabelCreateList, K::Label, "LabelCreateList", "create list", {298, 100}, kWindow, kFont,
        false),
    Row(C::Label1, K::Label, "Label1", "1) Connect ignition (serial cable) & Power off", {53, 47},
        kWindow, 17),
    Row(C::Label2, K::Label, "Label2", "2) Set used COM port", {55, 76}, kWindow, 17),
    Row(C::Label3, K::Label, "Label3", "3) Press upload button", {53, 105}, kWindow, 17),
    Row(C::Label4, K::Label, "Label4", "4) Power on", {53, 134, 90, 21}, kWindow, 17),
    Row(C::Bevel1, K::Bevel, "Bevel1", "", {246, 118, 251, 2}),
    Row(C::Bevel2, K::Bevel, "Bevel2", "", {495, 38, 2, 80}),
    Row(C::Bevel3, K::Bevel, "Bevel3", "", {29, 37, 2, 52}),
    Row(C::Bevel4, K::Bevel, "Bevel4", "", {29, 88, 20, 2}),
    Row(C::GroupHW, K::GroupBox, "GroupHW", "Hardware informations", {8, 123, 844, 140}),
    Row(C::LabelProcessor, K::Label, "LabelProcessor", "Processor type:", {35, 26}, C::GroupHW),
    Row(C::EditProcessor, K::Edit, "EditProcessor", "", {117, 23, 721, 21}, C::GroupHW, kFont, true,
        true),
    Row(C::LabelCustomer, K::Label, "LabelCustomer", "Customer version:", {23, 48}, C::GroupHW),
    Row(C::EditCustomer, K::Edit, "EditCustomer", "", {117, 45, 721, 21}, C::GroupHW, kFont, true,
        true),
    Row(C::LabelHWKey, K::Label, "LabelHWKey", "HW Key:", {69, 70}, C::GroupHW),
    Row(C::EditHWKey, K::Edit, "EditHWKey", "", {117, 67, 721, 21}, C::GroupHW, kFont, true, true),
    Row(C::LabelBLlen, K::Label, "LabelBLlen", "Bootloader length:", {22, 92}, C::GroupHW),
    Row(C::EditBLlen, K::Edit, "EditBLlen", "", {117, 89, 721, 21}, C::GroupHW, kFont, true, true),
    Row(C::LabelBLver, K::Label, "LabelBLver", "Bootloader version:", {17, 114}, C::GroupHW),
    Row(C::EditBLver, K::Edit, "EditBLver", "", {117, 111, 721, 21}, C::GroupHW, kFont, true, true),
    Row(C::GroupSet, K::GroupBox, "GroupSet", "Firmware informations", {8, 269, 844, 164}),
    Row(C::LabelSetInfo, K::Label, "LabelSetInfo", "Firmware info", {117, 14}, C::GroupSet, 17),
    Row(C::LabelBoot, K::Label, "LabelBoot", "Booting flag:", {50, 45}, C::GroupSet),
    Row(C::EditBoot, K::Edit, "EditBoot", "", {117, 42, 721, 21}, C::GroupSet, kFont, true, true),
    Row(C::LabelSN, K::Label, "LabelSN", "Serial number:", {42, 67}, C::GroupSet),
    Row(C::EditSN, K::Edit, "EditSN", "", {117, 64, 721, 21}, C::GroupSet, kFont, true, true),
    Row(C::LabelLastProg, K::Label, "LabelLastProg", "Time of last prog.:", {23, 89}, C::GroupSet),
    Row(C::EditLastProg, K::Edit, "EditLastProg", "", {117, 86, 721, 21}, C::GroupSet, kFont, true,
        true),
    Row(C::LabelVerHex, K::Label, "LabelVerHex", "Time/Ver of HEX:", {30, 114}, C::GroupSet),
    Row(C::EditVerHex, K::Edit, "EditVerHex", "", {116, 111, 721, 21}, C::GroupSet, kFont, true,
        true),
    Row(C::Label5, K::Label, "Label5", "Note:", {84, 139}, C::GroupSet),
    Row(C::EditNote, K::Edit, "EditNote", "", {117, 136, 721, 21}, C::GroupSet, kFont, true, true),
};
// Only the count is checked at compile time, so a row added without an enum entry fails to build.
// A row that is merely out of order still compiles and would make DesignOf return another
// control's design.
static_assert(kDesigns.size() == static_cast<std::size_t>(kControlCount));

}  // namespace

// The span views static storage, so it stays valid for the whole run and always has kControlCount
// entries.
std::span<const ControlDesign> ControlDesigns() {
  return kDesigns;
}

// Indexes directly by the enum value, which gives the right row only while the table keeps enum
// order. The id must be a real control, because kCount has no row.
const ControlDesign& DesignOf(Control id) {
  return kDesigns[static_cast<std::size_t>(id)];
}

}  // namespace zazedura
