// The device information fields, the unit note and the service controls.
#include <cstring>

#include "device/eeprom.h"
#include "firmware/run_state.h"
#include "window/device_info.h"
#include "window/main_window.h"

namespace zazedura {

namespace {

// The 8 bytes at this offset of the info block are compared against noteOwner_ to tell which
// unit's note is loaded.
constexpr int kSerialOffset = 38;
// Bit of the EEPROM service flags that enables the single-byte load and store controls.
constexpr int kByteAccessFlag = 1;
// Bit that enables the EEPROM range read and write controls and shows the EEPROM label.
constexpr int kTransfersFlag = 2;

}  // namespace

void TForm1::ShowDeviceInfo() {
  const DeviceInfoTexts t = DescribeDevice(session_.Unit().Head);
  // Colours and the tunnel caption change only when HwState is 0; otherwise they keep whatever
  // they showed before.
  const bool hardware = session_.Unit().Head.HwState == 0;
  SetText(Control::EditProcessor, t.Processor);
  SetText(Control::EditCustomer, t.Customer);
  SetText(Control::EditHWKey, t.HwKey);
  SetText(Control::EditBLlen, t.BootLength);
  SetText(Control::EditBLver, t.BootVersion);
  if (hardware) {
    SetColor(Control::EditBLlen, t.ViaTunnelMark ? kLime : kButtonFace);
    SetColor(Control::EditBLver, t.HighSpeed ? kSkyBlue : kButtonFace);
    if (t.TunnelButton) SetText(Control::ButtonSpecTunnel, t.TunnelCaption);
  }
  // The updater modes hide the tunnel button with the other service controls.
  SetVisible(Control::ButtonSpecTunnel, hardware && t.TunnelButton && setup_.RunMode == kRunNormal);
  SetText(Control::LabelSetInfo, t.FirmwareState);
  for (Control c :
       {Control::EditBoot, Control::EditSN, Control::EditLastProg, Control::EditVerHex}) {
    SetVisible(c, t.FirmwareFieldsShown);
  }
  // EditNote is made visible here but is never hidden in this method.
  if (t.FirmwareFieldsShown) {
    SetVisible(Control::EditNote, true);
    SetText(Control::EditBoot, t.Booting);
    SetText(Control::EditSN, t.Serial);
    SetText(Control::EditLastProg, t.LastProgrammed);
    SetText(Control::EditVerHex, t.HexVersion);
  }
  ShowNote();
}

void TForm1::ShowNote() {
  const UnitSnapshot& unit = session_.Unit();
  const DEVICE_HEAD& h = unit.Head;
  const std::string display = NoteDisplay(h.Note);
  const bool jobRunning = session_.View().Busy;
  // A note is never reloaded or edited under a running job: the upload took its copy.
  SetReadOnly(Control::EditNote, jobRunning || !unit.Connected);
  // The note is reloaded only when those 8 bytes differ from the last owner's, so edits the user
  // makes survive repeated calls for the same unit.
  if (!jobRunning && std::memcmp(h.InfoBlock + kSerialOffset, noteOwner_.data(), 8) != 0) {
    // With InfoState 0 the unit's stored note is taken; any other state gives a buffer of 0xFF
    // bytes and an empty field.
    if (h.InfoState == 0) {
      std::memcpy(noteToWrite_.data(), h.Note, noteToWrite_.size());
      SetText(Control::EditNote, display);
    } else {
      noteToWrite_.fill(0xFF);
      SetText(Control::EditNote, "");
    }
    // The owner is recorded first, then OnNoteChange re-encodes the field text into noteToWrite_,
    // so the buffer ends up matching exactly what the field shows.
    std::memcpy(noteOwner_.data(), h.InfoBlock + kSerialOffset, 8);
    OnNoteChange();
  }
  // Silver while the field still equals the unit's stored note, white once the user's text differs
  // from it.
  SetColor(Control::EditNote, TextOf(Control::EditNote) == display ? kSilver : kWhite);
}

void TForm1::OnNoteChange() {
  NoteFromText(TextOf(Control::EditNote), noteToWrite_.data());
}

bool TForm1::ServiceCommandsOffered() const {
  return setup_.RunMode == kRunNormal && testLevel_ != 0;
}

void TForm1::UpdateServiceControls() {
  const Control service[] = {
      Control::ButtonDownload,     Control::ButtonLD,   Control::ButtonST,    Control::EditSTLDadr,
      Control::LabelSTLD2,         Control::LabelSTLD1, Control::EditSTLDdat, Control::ButtonAuto,
      Control::CheckBoxAutoUpload, Control::ButtonER,   Control::ButtonEW,    Control::EditEEfrom,
      Control::EditEEto,           Control::LabelEE1,   Control::LabelEEinfo};
  // When the run mode is not normal or testLevel_ is 0, all fifteen service controls are hidden.
  // Otherwise this method sets visibility only for LabelEEinfo and leaves the rest as they are.
  if (!ServiceCommandsOffered()) {
    for (Control c : service) SetVisible(c, false);
    SetAuto(0);
    return;
  }
  const EEPROM_DESC& e = session_.Unit().Eeprom;
  const bool bytes = (e.ServiceFlags & kByteAccessFlag) != 0;
  const bool transfers = (e.ServiceFlags & kTransfersFlag) != 0;
  for (Control c :
       {Control::ButtonLD, Control::ButtonST, Control::EditSTLDadr, Control::EditSTLDdat}) {
    SetEnabled(c, bytes);
  }
  // Labels cannot be disabled, so they are greyed to match the controls they belong to.
  SetFontColor(Control::LabelEE1, bytes ? kBlack : kGrey);
  SetFontColor(Control::LabelSTLD1, bytes ? kBlack : kGrey);
  SetText(Control::LabelEEinfo, EepromLabel(e.EepromType, e.EepromSize));
  SetVisible(Control::LabelEEinfo, transfers);
  for (Control c : {Control::ButtonER, Control::ButtonEW, Control::EditEEfrom, Control::EditEEto}) {
    SetEnabled(c, transfers);
  }
  SetFontColor(Control::LabelSTLD2, transfers ? kBlack : kGrey);
}

}  // namespace zazedura
