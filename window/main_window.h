// The main window as a model without any toolkit: every field of the window, every
// handler, the 50 ms tick and the status refresh. A toolkit binding implements
// WindowView, forwards its events to the handlers below and calls Timer1Timer every
// 50 ms; it holds no logic of its own.
//
// Threads: everything here runs on the window's thread. The unit is read only through
// the session's snapshot (unit_session.h), never while a job runs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window/auto_mode.h"
#include "window/controls.h"
#include "window/port_scan.h"
#include "window/settings.h"
#include "window/unit_session.h"
#include "window/upload_checks.h"
#include "window/window_view.h"

namespace zazedura {

// What the updater builder reports to the window.
struct UpdaterOutcome {
  bool Built = false;         // a verified updater exists
  std::string Error;          // why not, for a box captioned "Error"; empty when built
  std::string AcceptingList;  // "0x%04x(%s) " per accepting key
};

// Everything fixed at start-up, and the seams a test replaces.
struct WindowSetup {
  int RunMode = 0;
  std::string BuildMark;
  std::string IncludedHexName;
  bool NonVerify = false;
  std::filesystem::path ExeFolder;                          // start folder of the file dialogs
  std::optional<std::string> ExeDir;                        // the "/EXEDIR" folder
  std::filesystem::path SettingsFolder;                     // empty: SettingsFolder()
  std::filesystem::path ReleaseRoot;                        // empty: ReleaseRoot()
  std::function<int()> ReadTestLevel;                       // empty: the workstation's marker file
  std::function<std::vector<SerialPortEntry>()> ScanPorts;  // empty: sysfs
  // A device the scan does not list (a /dev/serial/by-id link, a pseudo-terminal) still
  // counts as present while it exists. Empty: the file system is asked.
  std::function<bool(const std::string& device)> DeviceExists;
  PortOpener Opener;  // empty: POSIX ports
  std::function<UpdaterOutcome(const std::string& firmware)> BuildUpdater;
};

struct StatusLineRecord {
  std::string Text;
  Rgb Color = kButtonFace;
  int Hold = 0;
  int Priority = 0;
};

class TForm1 {
 public:
  TForm1(WindowView& view, WindowSetup setup);
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // --- lifecycle ---
  void CreateForm();
  // True when the window may close (settings saved); false keeps it open.
  bool CloseForm();

  // --- timer and refresh ---
  void Timer1Timer();
  void RefreshStatus();

  // --- user commands (`sender`: the user clicked; false for calls made by the program) ---
  void Connect(bool sender);
  void Upload(bool sender);
  void HotKey() { Upload(false); }
  void Download();
  void ButtonLDClick();
  void ButtonSTClick();
  void ButtonERClick();
  void ButtonEWClick();
  void ButtonSpecClick();
  void ComChange(int index);
  void CheckBoxAutoDisconnectClick(bool checked);
  void CheckBoxUploadClick(bool checked);
  void SetFile(bool fromExeFolder);
  void Automat(bool sender);
  void CreateUpdater();
  // The user typed into an edit field.
  void EditChanged(Control c, const std::string& text);

  // --- what the window shows, for bindings and tests ---
  const std::string& TextOf(Control c) const { return state_[Index(c)].Text; }
  bool VisibleOf(Control c) const { return state_[Index(c)].Visible; }
  bool EnabledOf(Control c) const { return state_[Index(c)].Enabled; }
  Rgb ColorOf(Control c) const { return state_[Index(c)].Color; }
  Rgb FontColorOf(Control c) const { return state_[Index(c)].FontColor; }
  bool ReadOnlyOf(Control c) const { return state_[Index(c)].ReadOnly; }
  int ProgressOf(Control c) const { return state_[Index(c)].Progress; }
  const std::vector<ComboItem>& ComboItems() const { return comboItems_; }
  int ComboSelected() const { return comboSelected_; }
  const std::string& Caption() const { return caption_; }
  int ClientHeight() const { return clientHeight_; }
  int ClientWidth() const { return clientWidth_; }

  // --- fields of the window ---
  const StatusLineRecord& StatusLine() const { return status_; }
  const std::string& FileName() const { return fileName_; }
  int UploadState() const { return uploadState_; }
  int DownloadState() const { return downloadState_; }
  int AutoValue() const { return auto_; }
  int TestLevelValue() const { return testLevel_; }
  const std::string& ComPort() const { return comPort_; }
  bool BoxOpen() const { return boxOpen_; }
  bool Created() const { return created_; }
  int Ticks() const { return ticks_; }
  const uint8_t* NoteToWrite() const { return noteToWrite_.data(); }
  std::filesystem::path SettingsPath() const;
  UnitSession& Session() { return session_; }

  // Layout sizes computed at creation.
  int CompactWidth = 0;
  int CompactHeight = 0;
  int FullHeight = 0;
  int UpdaterHeight = 0;
  int PendingCalibration = 0;

  // --- status line (also used by the builder's progress) ---
  void ShowStatus(const std::string& text, Rgb color, int hold, int priority);
  void ClearStatus(int level);

 private:
  struct ControlState {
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
  static std::size_t Index(Control c) { return static_cast<std::size_t>(c); }

  // Control writes that reach the view only on a change.
  void SetText(Control c, const std::string& text);
  void SetVisible(Control c, bool visible);
  void SetEnabled(Control c, bool enabled);
  void SetColor(Control c, Rgb color);
  void SetFontColor(Control c, Rgb color);
  void SetFontSize(Control c, int points);
  void SetReadOnly(Control c, bool readOnly);
  void SetChecked(Control c, bool checked);
  void SetGeometry(Control c, const Geometry& place);
  void SetClientHeight(int height);
  void SetClientSize(int width, int height);
  int ShowMessageBox(const std::string& text, const std::string& caption, BoxStyle style);

  // creation and settings
  void ApplyLayout();
  void BuildCaption();
  void LoadSettings();
  void SaveSettings();

  // status refresh
  void TickStatus();
  void ShowHintText(const std::string& text);
  void HideProgress();
  void ShowProgress(int whole, int phase);
  void TickConnected(const TickView& v);
  void RunCalibration(const TickView& v);
  void StartDeferredDownload();
  void EnterClosed();
  void EnterSearchOrConnected();
  void EnterWaiting();
  void RefreshConnected(const TickView& v, bool entering);
  void ConsumeOutcome(const TickView& v);
  void ConsumeHeadRead(const TickView& v);
  void ShowConnectionVerdict();

  // commands
  void Disconnect(bool sender);
  void OpenAndStart();
  std::string DialogFolder() const;
  bool FileReadable(const std::string& path) const;
  std::string DownloadTarget() const;
  bool ServiceCommandsOffered() const;

  // device display
  void ShowDeviceInfo();
  void ShowHardwareFields();
  void ShowFirmwareGroup();
  void ShowNote();
  void OnNoteChange();
  void UpdateServiceControls();

  // file choice, checks, auto mode
  void RunUploadChecks();
  bool UnitStillReady();
  void SetAuto(int value);
  void ApplyAutoLook(bool on);
  void DetectVersion();
  std::string FirmwareForUpload() const;

  // port list
  bool ScanComPorts();
  bool DeviceExists(const std::string& device) const;
  void RebuildComPortList();

  WindowView& view_;
  WindowSetup setup_;
  UnitSession session_;
  AutoMode autoMode_;
  std::array<ControlState, kControlCount> state_{};
  std::vector<ComboItem> comboItems_;
  int comboSelected_ = -1;
  std::string caption_;
  int clientWidth_ = 0;
  int clientHeight_ = 0;

  std::string fileName_;
  std::string comPort_;  // the selected port's device
  int comPortNumber_ = 1;
  std::vector<SerialPortEntry> comPresent_;
  bool created_ = false;
  int shownState_ = -1;
  std::array<uint8_t, 8> noteOwner_{};
  std::array<uint8_t, 128> noteToWrite_{};
  StatusLineRecord status_;
  int testLevel_ = 0;
  int auto_ = 0;
  int autoDisconnect_ = 0;
  int autoUpload_ = 0;
  int readBack_ = 0;  // from the settings file only: no control shows it
  bool justFinished_ = false;
  bool disconnectArmed_ = false;
  int ticks_ = 0;
  int requestTick_ = 0;
  int uploadState_ = 0;
  int downloadState_ = 0;
  bool boxOpen_ = false;
  int byteFlash_ = 0;
  std::string downloadChoice_;  // the path chosen in the download dialog
  std::string autoUnit_;        // the unit the auto mode's last search was for
};

}  // namespace zazedura
