// The release table, kept as data: edit a row here when a unit gets a release folder.
// Folders are relative to the release root so that a workstation mounts the maker's share
// wherever it likes.
#include "firmware/release_search.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace zazedura {

namespace {

constexpr char kHex[] = "hex";
constexpr char kMot[] = "mot";

constexpr char kLomirak3Folder[] = "lomirak/lomirak3";
constexpr char kKorvaneE2Folder[] = "korvane/e2";

constexpr int kAny = kAnyCustomer;

constexpr std::array kRows = {
    ReleaseDirRow{72, kAny, "tirsel/duplex", kHex},
    ReleaseDirRow{100, kAny, "ulmaro/twin", kHex},
    ReleaseDirRow{103, kAny, "kavro/kavro2s", kHex},
    ReleaseDirRow{133, kAny, "stenvar/duo", kHex},
    ReleaseDirRow{134, kAny, "gessavo/2k", kHex},
    ReleaseDirRow{153, kAny, "vandrek/single", kHex},
    ReleaseDirRow{261, kAny, "stenvar/duo2", kHex},
    ReleaseDirRow{265, kAny, "kavro/kavro2s-r2", kHex},
    ReleaseDirRow{4215, kAny, "gessavo/2k-r2", kHex},
    // Brelan 3 ships one line per customer; other customers have no release here.
    ReleaseDirRow{4224, 0, "brelan/brelan3", kHex},
    ReleaseDirRow{4224, 2, "brelan/brelan3-c2", kHex},
    ReleaseDirRow{4224, 3, "brelan/brelan3-c3", kHex},
    ReleaseDirRow{16451, kAny, "hurvon/race", kHex},
    ReleaseDirRow{16489, kAny, "hurvon/street", kHex},
    ReleaseDirRow{16515, kAny, "quentar/quentar2", kHex},
    ReleaseDirRow{16521, kAny, "dravel/dravel6", kHex},
    ReleaseDirRow{16522, kAny, "dravel/dravel8", kHex},
    ReleaseDirRow{16771, kAny, "veskora", kHex},
    // The three Lomirak 3 revisions run the same firmware.
    ReleaseDirRow{17027, kAny, kLomirak3Folder, kHex},
    ReleaseDirRow{17283, kAny, kLomirak3Folder, kHex},
    ReleaseDirRow{17539, kAny, kLomirak3Folder, kHex},
    ReleaseDirRow{17795, kAny, "lomirak/lomirak4", kHex},
    // The Korvane ECUs are Renesas parts, released as S-records.
    ReleaseDirRow{21253, kAny, "korvane/e1", kMot},
    ReleaseDirRow{21255, kAny, kKorvaneE2Folder, kMot},
    ReleaseDirRow{21257, kAny, kKorvaneE2Folder, kMot},
    ReleaseDirRow{24578, kAny, "peluna/t2", kHex},
};

constexpr uint8_t kPlusBuild = 0x80;

bool HasUnsetByte(const HexVersionMark& version) {
  return std::find(version.begin(), version.end(), 0xFF) != version.end();
}

// Exactly ".ext": the release share is case-sensitive, and so are we.
bool HasExtension(const std::filesystem::path& path, std::string_view extension) {
  const std::string dotted = path.extension().string();
  return !dotted.empty() && std::string_view(dotted).substr(1) == extension;
}

// Names in byte order, so that the choice among equal versions and the warning list do
// not depend on the file system.
std::vector<std::string> CandidateNames(const std::filesystem::path& dir,
                                        std::string_view extension) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const fs::path& path = it->path();
    if (!HasExtension(path, extension)) continue;
    names.push_back(path.filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::span<const ReleaseDirRow> ReleaseDirTable() {
  return kRows;
}

ReleaseDirLookup FindReleaseDir(uint16_t key, int customer) {
  ReleaseDirLookup lookup;
  for (const ReleaseDirRow& row : kRows) {
    if (row.Key != key) continue;
    lookup.Status = ReleaseDirStatus::NoRowForCustomer;
    if (row.Customer == kAnyCustomer || row.Customer == customer)
      return {ReleaseDirStatus::Found, &row};
  }
  return lookup;
}

std::filesystem::path ReleaseRoot() {
  const char* root = std::getenv("ZAZEDURA_RELEASE_ROOT");
  return root != nullptr && *root != '\0' ? root : kDefaultReleaseRoot;
}

ReleaseSearchResult SearchReleases(const std::filesystem::path& dir, std::string_view extension,
                                   std::string_view stems, int customer) {
  ReleaseSearchResult result;
  std::error_code error;
  if (!std::filesystem::exists(dir, error)) {
    result.DirMissing = true;
    return result;
  }
  for (const std::string& name : CandidateNames(dir, extension)) {
    // The file name alone: a folder of the tree must not lend its name to the files in it.
    if (MatchHexName(name, stems, customer) != 0) continue;
    const std::filesystem::path path = dir / name;
    const HexVersionMark version = HexVersion(path);
    ++result.ValidCount;
    if (result.Kept.size() < kKeptVersionTexts) result.Kept.push_back(ReleaseVersionText(version));
    if (CompareVersions(version, result.BestVersion) == 1) {
      result.Found = true;
      result.Best = path;
      result.BestVersion = version;
    }
  }
  return result;
}

std::string ReleaseVersionText(const HexVersionMark& version) {
  if (HasUnsetByte(version)) return "(no version)";
  const auto [letter, day, month, year] = version;
  char text[16];
  std::snprintf(text, sizeof text, "%02i%02i%02i%c%s", year, month, day, letter & ~kPlusBuild,
                letter & kPlusBuild ? "+" : "");
  return text;
}

std::string MultipleReleasesWarning(const std::vector<std::string>& kept) {
  std::string text = "There is more valid HEX files in directory !\n";
  for (const std::string& version : kept) text += "\n              " + version;
  return text + "\n\nVerify correct version manually !";
}

std::string DirNotAccessibleText(const std::filesystem::path& dir) {
  return "...Directory " + dir.string() +
         " not accesible, autodetection failed, reconnect network and restart application...";
}

}  // namespace zazedura
