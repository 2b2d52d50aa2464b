// The 50 ms tick and the status refresh of the window model.
#include <algorithm>
#include <cctype>

#include "device/head_reader.h"
#include "firmware/run_state.h"
#include "window/main_window.h"

namespace zazedura {

namespace {

constexpr int kPortScanTicks = 20;
constexpr uint16_t kCalibratedKey = 0x1088;
constexpr int kCalibrationOffset = 29;
constexpr int kCalibrationCheckOffset = 27;

}  // namespace

// The whole tick is skipped while a message box is open. It runs in this order: advance the
// session, do the connected-only work, refresh the status, detect the version, tick the status,
// then the flash countdown and the port scan.
void TForm1::Timer1Timer() {
  if (boxOpen_) return;
  ++ticks_;
  const TickView v = session_.Tick();
  if (v.Connection == TickView::kConnected) TickConnected(v);
  try {
    RefreshStatus();
  } catch (const std::exception&) {
    // A refresh that failed is repeated at the next tick; the tick goes on.
  }
  // Checked again because the refresh can show a message box, and the steps below must not run
  // under it.
  if (boxOpen_) return;
  DetectVersion();
  TickStatus();
  // byteFlash_ counts ticks until both STLD edits go back to white; the > 0 test keeps it at 0
  // once it is done.
  if (byteFlash_ > 0 && --byteFlash_ == 0) {
    SetColor(Control::EditSTLDdat, kWhite);
    SetColor(Control::EditSTLDadr, kWhite);
  }
  // Scans on ticks 1, 21, 41 and so on, so the first scan comes on the first tick; the list is
  // rebuilt only when the scan reports a change.
  if (ticks_ % kPortScanTicks == 1 && ScanComPorts()) RebuildComPortList();
}

void TForm1::TickConnected(const TickView& v) {
  const UnitSnapshot& unit = session_.Unit();
  // requestTick_ records the tick only when the head read was actually posted.
  if (unit.Head.HwState == -1 && !v.Busy && v.JobCode == JOB_NONE) {
    // Refused while a job is still ending; asked again at the next tick.
    if (session_.PostReadHead() == kPosted) requestTick_ = ticks_;
    if (setup_.RunMode == kRunSpecialUpdater && uploadState_ == 0) uploadState_ = 1;
  }
  // State 2 marks a posted job; it drops back to 0 once the unit is idle with no job.
  if (uploadState_ == 2 && !v.Busy && v.JobCode == JOB_NONE) uploadState_ = 0;
  if (downloadState_ == 2 && !v.Busy && v.JobCode == JOB_NONE) downloadState_ = 0;
  RunCalibration(v);
  // Calibration may have disconnected, so the rest needs an open session.
  if (!session_.IsOpen()) return;
  const bool ready = unit.Head.HwState == 0 && !v.Busy && v.JobCode == JOB_NONE;
  if (uploadState_ == 1 && ready) {
    // Refreshed first so that the upload checks see the current head and version.
    RefreshStatus();
    DetectVersion();
    RunUploadChecks();
    if (setup_.RunMode == kRunSpecialUpdater && uploadState_ == 0) {
      Connect(false);
      SetText(Control::LabelInfo, "");
      SetText(Control::LabelInfo1, "");
    }
    return;
  }
  if (downloadState_ == 1 && ready) {
    RefreshStatus();
    StartDeferredDownload();
    return;
  }
  // Read again because the calls above may have changed the session. The armed disconnect fires
  // only when idle, with no upload pending and auto-disconnect on; it is disarmed either way.
  const TickView now = session_.View();
  if (!now.Busy) {
    if (uploadState_ == 0 && disconnectArmed_ && autoDisconnect_ == 1) Connect(false);
    disconnectArmed_ = false;
  } else if (session_.GiveUpSilentHeadRead(UnitSession::kGiveUpTicks)) {
    ShowStatus("Timeout operation", kRed, 80, 11);
  }
}

// Runs only when the unit is idle with head state 0. On the matching key it writes the low byte
// and its complement, e.g. 0x5A and 0xA5. Otherwise PendingCalibration stays set, yet the unit is
// disconnected in both cases.
void TForm1::RunCalibration(const TickView& v) {
  const UnitSnapshot& unit = session_.Unit();
  if (PendingCalibration == 0 || unit.Head.HwState != 0 || v.JobCode != JOB_NONE || v.Busy) {
    return;
  }
  if (unit.Head.HwKey == kCalibratedKey) {
    const auto value = static_cast<uint8_t>(PendingCalibration & 0xFF);
    const auto check = static_cast<uint8_t>(value ^ 0xFF);
    PendingCalibration = 0;
    session_.DirectWrite(unit.Head.InfoAddress + kCalibrationOffset, &value, 1);
    session_.DirectWrite(unit.Head.InfoAddress + kCalibrationCheckOffset, &check, 1);
  }
  Connect(false);
}

void TForm1::StartDeferredDownload() {
  const std::string target = DownloadTarget();
  fileName_ = target;
  if (auto_ == 0) SetText(Control::EditFile, target);
  // A refused post returns the state to 0. Success sets 2, which TickConnected clears once the
  // unit is idle.
  if (session_.PostDownload(target) != kPosted) {
    downloadState_ = 0;
    ShowStatus("Download not started - the unit is busy", kRed, 160, 20);
    return;
  }
  downloadState_ = 2;
  requestTick_ = ticks_;
  ClearStatus(10);
}

// ---- refresh ----

void TForm1::RefreshStatus() {
  // The new state is compared with shownState_, so each enter handler runs once per change. Going
  // from closed to waiting runs EnterSearchOrConnected and then EnterWaiting.
  const TickView v = session_.View();
  const int state = v.Connection;
  const int prev = shownState_;
  shownState_ = state;
  if (state == TickView::kClosed && prev != TickView::kClosed) EnterClosed();
  if (state != TickView::kClosed && prev != state) EnterSearchOrConnected();
  if (state == TickView::kWaiting && prev != TickView::kWaiting) EnterWaiting();
  if (state == TickView::kConnected) RefreshConnected(v, prev != TickView::kConnected);
  ShowDeviceInfo();
}

void TForm1::EnterClosed() {
  SetText(Control::ButtonConnect, "Connect");
  if (setup_.RunMode == kRunSpecialUpdater) SetText(Control::ButtonUpload, "Upload");
  if (setup_.RunMode == kRunFuseTester) {
    SetText(Control::ButtonUpload, "Test");
    SetText(Control::Label3, "3)Press Test button");
    Geometry place = state_[Index(Control::LabelInfo)].Place;
    // Keeps LabelInfo's other geometry but places it 30 below Label4's design top.
    place.Top = DesignOf(Control::Label4).Place.Top + 30;
    SetGeometry(Control::LabelInfo, place);
    SetText(Control::LabelInfo, "");
    SetVisible(Control::LabelInfo, true);
  }
  SetEnabled(Control::ButtonSpecial, true);
  HideProgress();
  if (setup_.RunMode == kRunNormal) SetClientHeight(CompactHeight);
  SetEnabled(Control::ButtonDownload, true);
  SetEnabled(Control::ButtonUpload, true);
  UpdateServiceControls();
  for (Control c : {Control::Label1, Control::Label2, Control::Label3, Control::Label4}) {
    SetFontColor(c, kBlack);
  }
}

void TForm1::EnterSearchOrConnected() {
  SetText(Control::ButtonConnect, "Disconnect");
  if (setup_.RunMode != kRunNormal) SetText(Control::ButtonUpload, "Disconnect");
  for (Control c : {Control::Label1, Control::Label2, Control::Label3, Control::Label4}) {
    SetFontColor(c, kGrey);
  }
}

void TForm1::EnterWaiting() {
  ShowHintText("Power off/on the ignition !");
  ShowStatus("Waiting for connection...", kButtonFace, 0, 10);
  if (setup_.RunMode == kRunNormal) SetClientHeight(CompactHeight);
  SetEnabled(Control::ButtonDownload, true);
  SetEnabled(Control::ButtonUpload, true);
  UpdateServiceControls();
}

void TForm1::RefreshConnected(const TickView& v, bool entering) {
  if (entering) {
    HideProgress();
    ClearStatus(10);
    if (setup_.RunMode == kRunNormal) SetClientHeight(CompactHeight);
  }
  // While busy the outcome is not read; ConsumeOutcome runs only once the job has ended.
  if (v.Busy) {
    ShowProgress(v.TotalPermille, v.PhasePermille);
    ShowStatus(v.StatusText, kButtonFace, 0, 9);
    SetEnabled(Control::ButtonSpecial, false);
    if (v.JobCode == JOB_DNLOAD && setup_.RunMode == kRunNormal) SetClientHeight(FullHeight);
    SetEnabled(Control::ButtonDownload, false);
    SetEnabled(Control::ButtonUpload, false);
    UpdateServiceControls();
    return;
  }
  SetEnabled(Control::ButtonSpecial, true);
  HideProgress();
  SetEnabled(Control::ButtonDownload, true);
  SetEnabled(Control::ButtonUpload, true);
  UpdateServiceControls();
  ConsumeOutcome(v);
}

// JOB_NONE, JOB_WRDIRECT and JOB_TEST are left unconsumed. Every other job is consumed before its
// outcome is shown, so each is handled once. Head reads go to ConsumeHeadRead even when they
// failed, and JOB_LD and JOB_ST show nothing.
void TForm1::ConsumeOutcome(const TickView& v) {
  switch (v.JobCode) {
    case JOB_NONE:
    case JOB_WRDIRECT:
    case JOB_TEST:
      return;
    default:
      break;
  }
  session_.ConsumeJob();
  const bool failed = v.Result != 0;
  if (v.JobCode == JOB_RDHEAD) {
    ConsumeHeadRead(v);
    return;
  }
  if (v.JobCode == JOB_LD || v.JobCode == JOB_ST) return;
  if (failed) {
    ShowStatus(v.SummaryText, kRed, 200, 11);
    if (v.Result == 3) ShowMessageBox(v.DetailText, "Error", BoxStyle::OkError);
    return;
  }
  // Download and EE-read jobs always post a head read; upload jobs post one only in normal mode.
  // requestTick_ is set in both cases.
  const auto rereadHead = [&](bool always) {
    if (always || setup_.RunMode == kRunNormal) session_.PostReadHead();
    requestTick_ = ticks_;
  };
  switch (v.JobCode) {
    case JOB_UPLOAD:
      ShowStatus("HEX succesfully uploaded", kLime, 200, 10);
      justFinished_ = true;
      // A locked unit arms the automatic disconnect; an unlocked one gets the warning instead.
      if (session_.Unit().Head.Locked != 0) {
        disconnectArmed_ = true;
      } else {
        ShowStatus("Ignition connected - NOT LOCKED", kYellow, 0, 10);
      }
      uploadState_ = 0;
      rereadHead(false);
      break;
    case JOB_DNLOAD:
      ShowStatus("HEX succesfully stored", kLime, 80, 10);
      justFinished_ = true;
      downloadState_ = 0;
      rereadHead(true);
      break;
    case JOB_EERD:
      ShowStatus("EE data (BIN) succesfully stored", kLime, 80, 10);
      justFinished_ = true;
      downloadState_ = 0;
      rereadHead(true);
      break;
    case JOB_EEWR:
      ShowStatus("EE data (BIN) succesfully uploaded", kLime, 200, 10);
      justFinished_ = true;
      uploadState_ = 0;
      rereadHead(false);
      break;
    default:
      break;
  }
}

void TForm1::ConsumeHeadRead(const TickView& v) {
  noteOwner_.fill(0);
  if (v.Result != 0) {
    ShowStatus(v.SummaryText, kRed, 80, 20);
    if (setup_.RunMode == kRunNormal) SetClientHeight(CompactHeight);
    return;
  }
  // justFinished_ keeps the success message of the job just ended from being overwritten by the
  // verdict. A failed read returns earlier and leaves the flag set.
  if (!justFinished_) {
    UpdateServiceControls();
    ShowConnectionVerdict();
  }
  justFinished_ = false;
  if (setup_.RunMode == kRunNormal) SetClientHeight(FullHeight);
}

void TForm1::ShowConnectionVerdict() {
  const DEVICE_HEAD& h = session_.Unit().Head;
  ShowStatus("Ignition connected", kButtonFace, 0, 10);
  // Same checks as ConnectionVerdicts, shown with colours. The fuse tester looks only at fuse bits
  // 0 and 1 (mask 3); normal mode reacts to any fuse error.
  if (setup_.RunMode == kRunFuseTester) {
    ShowStatus("Ignition connected - OK", kLime, 0, 10);
    if (h.Locked == 0) ShowStatus("Ignition connected - NOT LOCKED", kYellow, 0, 10);
    if ((h.FuseErrors & 3) != 0) {
      ShowStatus("Ignition connected - Fuse JTAG or BOD error", kRed, 0, 10);
    }
  } else if (setup_.RunMode == kRunNormal) {
    if (h.Locked == 0) ShowStatus("Ignition connected - NOT LOCKED", kYellow, 0, 10);
    if (h.FuseErrors != 0) ShowStatus("Ignition connected - Fuse error", kRed, 0, 10);
  }
}

}  // namespace zazedura
