// The handlers behind the window's buttons, fields and check boxes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "device/head_reader.h"
#include "device/workstation.h"
#include "firmware/run_state.h"
#include "window/main_window.h"
#include "window/number_parser.h"
#include "window/service_rules.h"

namespace zazedura {

namespace {

// Loaded into byteFlash_ after each single-byte read or write.
constexpr int kByteFlashTicks = 25;
// Pause between asking sibling programs to release the port and the one retry of Open.
constexpr auto kReopenPause = std::chrono::milliseconds(800);
// Tunnel test codes, chosen by the snapshot's ViaTunnel: leave when set, enter when not.
constexpr int kLeaveTunnel = 255;
constexpr int kEnterTunnel = 0;
constexpr char kBusyQuestion[] = "Connection is in procces...\nAre you sure to disconnect now ?";

// A file name may not carry what the unit wrote: keep letters, digits and a few marks.
std::string SafeForFileName(const std::string& text) {
  std::string safe;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Every byte outside 0-9, A-Z, a-z and _ + - . becomes '_', one for one, so the length is
    // kept: "V1 2/3" gives "V1_2_3".
    const bool keep = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                      c == '_' || c == '+' || c == '-' || c == '.';
    safe += keep ? c : '_';
  }
  return safe;
}

bool HasDot(const std::string& path) {
  // A path with a dot is taken to carry its own extension.
  return path.find('.') != std::string::npos;
}

std::string Hex2(int value) {
  char text[16];
  // Only the low byte is printed as two lowercase hex digits: 300 gives "0x2c".
  std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(value) & 0xFF);
  return text;
}

}  // namespace

// ---- connect and disconnect ----

void TForm1::Connect(bool sender) {
  // A user click is ignored while a dialog is up, but internal calls (sender false) still go
  // through.
  if (boxOpen_ && sender) return;
  // The same action toggles the link: an open session is disconnected.
  if (session_.IsOpen()) {
    Disconnect(sender);
    return;
  }
  ClearStatus(100);
  OpenAndStart();
}

void TForm1::OpenAndStart() {
  int opened = session_.Open(comPort_);
  // Only a failed port open is retried. A worker start failure is not.
  if (opened == 1) {
    // A sibling program may hold the port: ask it to let go, then try once more.
    view_.NotifySiblings(comPort_, kPortOpenFailedNotice);
    std::this_thread::sleep_for(kReopenPause);
    opened = session_.Open(comPort_);
  }
  if (opened == 1) {
    ShowStatus(session_.SummaryText(), kRed, 160, 20);
    return;
  }
  // Any other nonzero result means the worker did not start.
  if (opened != 0) {
    ShowStatus("intrenal error #1", kRed, 160, 20);
    return;
  }
  ClearStatus(100);
  RefreshStatus();
  // An active auto mode goes to 1 on connect and to 2 on disconnect, and 0 stays off.
  if (auto_ != 0) auto_ = 1;
  // The port choice is locked while the session is open.
  SetEnabled(Control::ComboBoxComPort, false);
}

void TForm1::Disconnect(bool sender) {
  // Disconnecting during a job needs a Yes. Any other answer keeps the session.
  if (session_.View().Busy &&
      ShowMessageBox(kBusyQuestion, "Warning", BoxStyle::YesNoWarning) != kBoxYes) {
    return;
  }
  // When the worker does not stop, the session stays open and the window keeps its state.
  if (session_.Close() != 0) {
    ShowStatus(session_.SummaryText(), kRed, 160, 20);
    return;
  }
  if (sender) ClearStatus(100);
  RefreshStatus();
  if (auto_ != 0) auto_ = 2;
  view_.NotifySiblings(comPort_, kPortReleasedNotice);
  SetEnabled(Control::ComboBoxComPort, true);
  uploadState_ = 0;
  downloadState_ = 0;
  // Both wait for the head read again after a job; a closed link never brings it, and a
  // later unit must neither lose its connection messages nor be disconnected for it.
  justFinished_ = false;
  disconnectArmed_ = false;
}

// ---- upload and download ----

bool TForm1::FileReadable(const std::string& path) const {
  std::ifstream file(path);
  return file.is_open();
}

void TForm1::Upload(bool sender) {
  if (boxOpen_) return;
  // Outside normal mode, the button disconnects an open session instead of uploading.
  if (setup_.RunMode != kRunNormal && session_.IsOpen()) {
    Connect(sender);
    return;
  }
  if (downloadState_ != 0 || uploadState_ != 0) return;
  if (setup_.RunMode == kRunNormal) {
    std::optional<std::string> check;
    // The hand-picked name is checked, or in auto mode the chosen file once a valid hardware
    // record has been read. Otherwise nothing is checked here.
    if (auto_ == 0) {
      check = fileName_;
    } else if (session_.Unit().Head.HwState == 0) {
      check = autoMode_.ChosenFile();
    }
    if (check && !FileReadable(*check)) {
      ShowStatus("Can't open file !", kRed, 160, 20);
      return;
    }
  }
  // If the session is still closed after Connect, the upload is not armed.
  if (!session_.IsOpen()) Connect(false);
  if (!session_.IsOpen()) return;
  // Arms the upload. This handler posts no request itself.
  uploadState_ = 1;
}

std::string TForm1::DialogFolder() const {
  // A set ExeDir overrides ExeFolder.
  return setup_.ExeDir ? *setup_.ExeDir : setup_.ExeFolder.string();
}

void TForm1::Download() {
  if (boxOpen_ || downloadState_ != 0 || uploadState_ != 0) return;
  // The setup hook supplies the read test level when set. 0 makes the download a no-op.
  if ((setup_.ReadTestLevel ? setup_.ReadTestLevel() : ReadTestLevel()) == 0) return;
  FileDialog dialog;
  dialog.Save = true;
  dialog.Folder = DialogFolder();
  dialog.Filter = "Intel hex (*.hex)|*.HEX";
  dialog.ConfirmOverwrite = true;
  // boxOpen_ makes the other handlers return at once while the dialog is up.
  boxOpen_ = true;
  const auto chosen = view_.ChooseFile(dialog);
  boxOpen_ = false;
  if (!chosen || chosen->empty()) return;
  std::string path = *chosen;
  // "dump" becomes "dump.hex".
  if (!HasDot(path)) path += ".hex";
  downloadChoice_ = path;
  fileName_ = path;
  if (auto_ == 0) SetText(Control::EditFile, path);
  if (!session_.IsOpen()) Connect(false);
  if (!session_.IsOpen()) return;
  downloadState_ = 1;
}

std::string TForm1::DownloadTarget() const {
  const std::filesystem::path chosen(downloadChoice_);
  const DEVICE_HEAD& h = session_.Unit().Head;
  // The version of the unit's record, not a field that may show an earlier unit.
  const bool versioned = h.InfoState == 0 && h.InfoBlock[33] != 0xFF;
  // Without a version the prefix starts with "noversion_". Both parts pass through
  // SafeForFileName.
  const std::string version = versioned ? FormatHexVersion(h.InfoBlock + 30) : "noversion_";
  const std::string prefix = SafeForFileName(version) + SafeForFileName(h.ProductName);
  const std::string name = chosen.filename().string();
  // Names already carrying the prefix are kept, so that a second download does not stack it.
  if (name.rfind(prefix, 0) == 0) return chosen.string();
  return (chosen.parent_path() / (prefix + "_" + name)).string();
}

// ---- single bytes ----

void TForm1::ButtonLDClick() {
  if (boxOpen_) return;
  const int address = ParseNumber(TextOf(Control::EditSTLDadr));
  uint8_t value = 0;
  // ReadByte waits for the job, so the value is final when kPosted returns.
  const int r = session_.ReadByte(address, value);
  if (r == kPosted) {
    SetText(Control::EditSTLDdat, Hex2(value));
    SetColor(Control::EditSTLDdat, kLime);
  } else if (r == kRefusedBusy) {
    SetText(Control::EditSTLDdat, "bussy");
    SetColor(Control::EditSTLDdat, kYellow);
  } else if (r == kNoWorker) {
    SetText(Control::EditSTLDdat, "ncon");
    SetColor(Control::EditSTLDdat, kRed);
  } else {
    // A failed read must not leave the previous value looking like this address's.
    SetText(Control::EditSTLDdat, "fail");
    SetColor(Control::EditSTLDdat, kRed);
  }
  byteFlash_ = kByteFlashTicks;
}

void TForm1::ButtonSTClick() {
  if (boxOpen_) return;
  const int address = ParseNumber(TextOf(Control::EditSTLDadr));
  // Only the low 8 bits are written: a typed 511 writes 255.
  const auto value = static_cast<uint8_t>(ParseNumber(TextOf(Control::EditSTLDdat)) & 0xFF);
  const int r = session_.WriteByte(address, value);
  // Only the colour reports the outcome, and the typed text is kept.
  SetColor(Control::EditSTLDdat, r != kPosted ? kRed : kLime);
  byteFlash_ = kByteFlashTicks;
}

// ---- EEPROM ----

void TForm1::ButtonERClick() {
  if (boxOpen_) return;
  const int from = ParseNumber(TextOf(Control::EditEEfrom));
  const int to = ParseNumber(TextOf(Control::EditEEto));
  // The range is judged against the EEPROM size of the last snapshot.
  const EepromRangeRule rule = FitEepromRange(from, to, session_.Unit().Eeprom.EepromSize);
  if (!rule.Range) {
    ShowStatus(rule.Refusal, kRed, 160, 20);
    return;
  }
  FileDialog dialog;
  dialog.Save = true;
  dialog.Folder = DialogFolder();
  dialog.Filter = "Binary (*.bin)|*.BIN";
  dialog.ConfirmOverwrite = true;
  boxOpen_ = true;
  const auto chosen = view_.ChooseFile(dialog);
  boxOpen_ = false;
  if (!chosen || chosen->empty()) return;
  const std::string path = HasDot(*chosen) ? *chosen : *chosen + ".bin";
  // Any result other than kPosted gets the same status.
  if (session_.PostEepromRead(rule.Range->From, rule.Range->Length, path) != kPosted) {
    ShowStatus("EEPROM read not started - no unit ready", kRed, 160, 20);
    return;
  }
  requestTick_ = ticks_;
}

void TForm1::ButtonEWClick() {
  if (boxOpen_) return;
  const int from = ParseNumber(TextOf(Control::EditEEfrom));
  const int to = ParseNumber(TextOf(Control::EditEEto));
  const EepromRangeRule rule = FitEepromRange(from, to, session_.Unit().Eeprom.EepromSize);
  if (!rule.Range) {
    ShowStatus(rule.Refusal, kRed, 160, 20);
    return;
  }
  FileDialog dialog;
  dialog.Folder = DialogFolder();
  dialog.Filter = "Binary (*.bin)|*.BIN";
  // The file must exist because it supplies the bytes to write.
  dialog.MustExist = true;
  boxOpen_ = true;
  const auto chosen = view_.ChooseFile(dialog);
  boxOpen_ = false;
  if (!chosen || chosen->empty()) return;
  const std::string path = HasDot(*chosen) ? *chosen : *chosen + ".bin";
  if (session_.PostEepromWrite(rule.Range->From, rule.Range->Length, path) != kPosted) {
    ShowStatus("EEPROM write not started - no unit ready", kRed, 160, 20);
    return;
  }
  requestTick_ = ticks_;
}

// ---- tunnel, port, check boxes ----

void TForm1::ButtonSpecClick() {
  if (boxOpen_) return;
  int result = 0;
  // The result is not shown. The new tunnel state appears through the snapshot that Waited renews.
  session_.Tunnel(session_.Unit().Head.ViaTunnel != 0 ? kLeaveTunnel : kEnterTunnel, result);
}

void TForm1::ComChange(int index) {
  // An out-of-range index, including -1, leaves the port unchanged.
  if (boxOpen_ || index < 0 || index >= static_cast<int>(comboItems_.size())) return;
  comPort_ = comboItems_[static_cast<std::size_t>(index)].Port;
  comboSelected_ = index;
}

void TForm1::CheckBoxAutoDisconnectClick(bool checked) {
  // The check box state is mirrored into state_ as well as into the flag.
  state_[Index(Control::CheckBoxAutoDisconnect)].Checked = checked;
  autoDisconnect_ = checked ? 1 : 0;
}

void TForm1::CheckBoxUploadClick(bool checked) {
  state_[Index(Control::CheckBoxAutoUpload)].Checked = checked;
  autoUpload_ = checked ? 1 : 0;
}

}  // namespace zazedura
