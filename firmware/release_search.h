// The released firmware of every unit auto mode knows: which folder of the release tree
// holds it, and the search that picks the newest file there that fits the unit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/naming.h"

namespace zazedura {

// Texts shown in the firmware field instead of a path.
inline constexpr char kAutoDetectingText[] = "...automatic detection of actual version...";
inline constexpr char kNotInDatabaseText[] = "...ignition not in automatic database...";
inline constexpr char kReleaseNotFoundText[] = "...not found HEX in specified dir..";

// The release tree's root when ZAZEDURA_RELEASE_ROOT is unset or empty.
inline constexpr char kDefaultReleaseRoot[] = "/srv/zazedura/releases";

inline constexpr int kAnyCustomer = -1;

struct ReleaseDirRow {
  uint16_t Key;
  int Customer;           // the unit's customer byte this row serves, or kAnyCustomer
  const char* Folder;     // relative to the release root
  const char* Extension;  // without the dot, matched case-sensitively
};

std::span<const ReleaseDirRow> ReleaseDirTable();

enum class ReleaseDirStatus {
  Found,
  NotInTable,
  NoRowForCustomer,  // the key has rows, none for this customer: no search, nothing shown
};

struct ReleaseDirLookup {
  ReleaseDirStatus Status = ReleaseDirStatus::NotInTable;
  const ReleaseDirRow* Row = nullptr;  // set when Found
};

ReleaseDirLookup FindReleaseDir(uint16_t key, int customer);

// ZAZEDURA_RELEASE_ROOT, else kDefaultReleaseRoot.
std::filesystem::path ReleaseRoot();

// How many valid files the warning lists at most.
inline constexpr std::size_t kKeptVersionTexts = 8;

struct ReleaseSearchResult {
  bool DirMissing = false;
  bool Found = false;
  std::filesystem::path Best;              // set when Found
  HexVersionMark BestVersion{0, 0, 0, 0};  // set when Found
  int ValidCount = 0;
  std::vector<std::string> Kept;  // version texts of the first valid files, in name order
};

// Searches `dir` for regular files ending in exactly "." + `extension` whose file names
// pass MatchHexName with `stems` and `customer`, in name order, and picks the newest;
// on equal versions the first stays. A file of unknown version counts as valid but never
// wins. Never throws: an unlistable folder finds nothing.
ReleaseSearchResult SearchReleases(const std::filesystem::path& dir, std::string_view extension,
                                   std::string_view stems, int customer);

// "yymmddx" of a version; a "+" build prints its letter without bit 7 followed by '+'
// ("230524c+"), a version with unset bytes prints "(no version)".
std::string ReleaseVersionText(const HexVersionMark& version);

// The message box text listing the kept versions; asked for when more than one file was
// valid.
std::string MultipleReleasesWarning(const std::vector<std::string>& kept);

std::string DirNotAccessibleText(const std::filesystem::path& dir);

}  // namespace zazedura
