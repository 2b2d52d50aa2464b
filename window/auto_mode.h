// Auto mode of the window without any view: on every tick (and when the mode is switched
// on) it looks for the newest released firmware of the identified unit and says what the
// firmware field shows, which warning to show and whether an upload is due. The caller
// applies the outcome to its controls and its upload state. The search hands its warning
// back instead of showing it, so no tick can run inside a search and no guard is needed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "firmware/release_search.h"

namespace zazedura {

inline constexpr std::size_t kInfoBlockBytes = 48;

// What detection needs to know of the connected unit, taken from the unit record.
struct AutoUnit {
  bool Identified = false;  // connected, HwState >= 0 and InfoState >= 0
  uint16_t HwKey = 0xFFFF;
  int InfoState = -1;
  std::array<uint8_t, kInfoBlockBytes> InfoBlock{};
  std::string Stems;       // accepted stems of the unit's hardware key
  int LookupCustomer = 0;  // the unit's customer byte
};

struct AutoDetectInput {
  AutoUnit Unit;
  bool DownloadPending = false;
  bool JobRunning = false;
  int UploadState = 0;  // 0 idle, 1 requested, 2 posted
  bool AutoUpload = false;
};

struct AutoDetectOutcome {
  std::optional<std::string> EditFileText;  // new text of the firmware field, if any
  std::optional<std::string> Warning;       // message box text (caption "Warning", OK)
  bool RequestUpload = false;               // set UploadState to 1
};

class AutoMode {
 public:
  explicit AutoMode(std::filesystem::path releaseRoot = ReleaseRoot());

  // Mode switched on (button or settings): forgets the last choice; run Detect next.
  void SwitchOn();
  // Mode switched off: the file the search found, to become the user's file. Never a
  // message text.
  std::optional<std::string> SwitchOff();

  AutoDetectOutcome Detect(const AutoDetectInput& in);

  bool IsOn() const { return on_; }
  bool Done() const { return autoDone_; }
  bool DirFailed() const { return autoDirFailed_; }
  // The path found by the last search; empty unless a real file was found.
  const std::string& ChosenFile() const { return autoFile_; }

 private:
  AutoDetectOutcome Search(const AutoDetectInput& in);
  static bool UploadDue(const AutoDetectInput& in, const HexVersionMark& fileVersion);

  std::filesystem::path releaseRoot_;
  bool on_ = false;
  bool autoDone_ = false;
  bool autoDirFailed_ = false;  // sticky: a share that vanished stays suspect until restart
  std::string autoFile_;
  HexVersionMark autoFileVersion_{};
};

}  // namespace zazedura
