#include "window/auto_mode.h"

#include <algorithm>
#include <utility>

#include "device/device_head.h"

namespace zazedura {

namespace {

constexpr std::size_t kHexVersionOffset = kInfoHexVersion;
constexpr std::size_t kBootingFlagOffset = kInfoBootFlag;
constexpr int kUploadIdle = 0;

HexVersionMark UnitVersion(const AutoUnit& unit) {
  HexVersionMark version;
  std::copy_n(unit.InfoBlock.begin() + kHexVersionOffset, version.size(), version.begin());
  return version;
}

bool HasUnsetByte(const HexVersionMark& version) {
  return std::find(version.begin(), version.end(), 0xFF) != version.end();
}

// Only a unit that starts a known, valid firmware at least as new as the file is left
// alone.
bool UnitUpToDate(const AutoUnit& unit, const HexVersionMark& fileVersion) {
  const HexVersionMark unitVersion = UnitVersion(unit);
  return unit.InfoState == 0 && unit.InfoBlock[kBootingFlagOffset] == kBootsFirmware &&
         !HasUnsetByte(unitVersion) && CompareVersions(fileVersion, unitVersion) != 1;
}

AutoDetectOutcome Shown(std::string text) {
  AutoDetectOutcome outcome;
  outcome.EditFileText = std::move(text);
  return outcome;
}

}  // namespace

AutoMode::AutoMode(std::filesystem::path releaseRoot) : releaseRoot_(std::move(releaseRoot)) {}

void AutoMode::SwitchOn() {
  on_ = true;
  autoDone_ = false;  // applied again while on: search afresh so field and choice agree
  autoFile_.clear();
}

std::optional<std::string> AutoMode::SwitchOff() {
  on_ = false;
  autoDone_ = false;
  if (autoFile_.empty()) return std::nullopt;
  return std::exchange(autoFile_, {});
}

AutoDetectOutcome AutoMode::Detect(const AutoDetectInput& in) {
  if (!on_) return {};
  if (!in.Unit.Identified) {
    autoFile_.clear();
    autoDone_ = false;
    return Shown(kAutoDetectingText);
  }
  if (autoDone_ || in.DownloadPending) return {};
  AutoDetectOutcome outcome = Search(in);
  autoDone_ = true;
  // Only a real file is ever uploaded; a message in the field is no firmware path.
  if (!autoFile_.empty()) outcome.RequestUpload = UploadDue(in, autoFileVersion_);
  return outcome;
}

AutoDetectOutcome AutoMode::Search(const AutoDetectInput& in) {
  autoFile_.clear();
  const AutoUnit& unit = in.Unit;
  const ReleaseDirLookup lookup = FindReleaseDir(unit.HwKey, unit.LookupCustomer);
  if (lookup.Status == ReleaseDirStatus::NoRowForCustomer) return {};
  if (lookup.Status == ReleaseDirStatus::NotInTable) return Shown(kNotInDatabaseText);

  // The table's folders use '/': shown on Windows with its own separator.
  const std::filesystem::path dir =
      releaseRoot_ / std::filesystem::path(lookup.Row->Folder).make_preferred();
  if (autoDirFailed_) return Shown(DirNotAccessibleText(dir));
  const ReleaseSearchResult found =
      SearchReleases(dir, lookup.Row->Extension, unit.Stems, unit.LookupCustomer);
  if (found.DirMissing) {
    autoDirFailed_ = true;
    return Shown(DirNotAccessibleText(dir));
  }

  AutoDetectOutcome outcome;
  if (found.ValidCount > 1) outcome.Warning = MultipleReleasesWarning(found.Kept);
  if (!found.Found) {
    outcome.EditFileText = kReleaseNotFoundText;
    return outcome;
  }
  autoFile_ = found.Best.string();
  autoFileVersion_ = found.BestVersion;
  outcome.EditFileText = autoFile_;
  return outcome;
}

// A running or requested upload is never requested again: the state only moves forward.
bool AutoMode::UploadDue(const AutoDetectInput& in, const HexVersionMark& fileVersion) {
  return in.AutoUpload && !in.JobRunning && in.UploadState == kUploadIdle &&
         !UnitUpToDate(in.Unit, fileVersion);
}

}  // namespace zazedura
