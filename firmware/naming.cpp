#include "firmware/naming.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "firmware/hardware_table.h"
#include "firmware/run_state.h"

namespace zazedura {

namespace {

constexpr std::size_t kMarkLength = 7;
constexpr uint8_t kDatedLetter = '@';  // sorts below every build letter
constexpr uint8_t kPlusBuild = 0x80;
constexpr uint16_t kFirstDeviceKey = 0x8000;

// Paths may come from Windows users, so both separators count on every platform.
bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

std::string_view FileNamePart(std::string_view path) {
  const auto last = std::find_if(path.rbegin(), path.rend(), IsSeparator);
  return path.substr(static_cast<std::size_t>(path.rend() - last));
}

// Only A..Z: stems and names are compared byte for byte beyond that.
char FoldAz(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string FoldCase(std::string_view text) {
  std::string folded(text);
  std::transform(folded.begin(), folded.end(), folded.begin(), FoldAz);
  return folded;
}

// Folded, with every separator written as '\'.
std::string ComparableName(std::string_view name) {
  std::string folded = FoldCase(name);
  std::replace(folded.begin(), folded.end(), '/', '\\');
  return folded;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Two decimal digits; a leading 0 is just a digit here, never an octal prefix.
std::optional<int> TwoDigits(std::string_view field, int low, int high) {
  if (!IsDigit(field[0]) || !IsDigit(field[1])) return std::nullopt;
  const int value = (field[0] - '0') * 10 + (field[1] - '0');
  if (value < low || value > high) return std::nullopt;
  return value;
}

// `yymmddx[+]` at the start of `name`. The letter stays within 7 bits because bit 7
// carries the "+".
std::optional<HexVersionMark> ParseVersionMark(std::string_view name) {
  if (name.size() < kMarkLength) return std::nullopt;
  const auto year = TwoDigits(name.substr(0, 2), 6, 99);
  const auto month = TwoDigits(name.substr(2, 2), 1, 12);
  const auto day = TwoDigits(name.substr(4, 2), 1, 31);
  const auto letter = static_cast<uint8_t>(name[6]);
  if (!year || !month || !day || letter < 'A' || letter >= kPlusBuild) return std::nullopt;
  const bool plus = name.size() > kMarkLength && name[kMarkLength] == '+';
  return HexVersionMark{static_cast<uint8_t>(plus ? letter | kPlusBuild : letter),
                        static_cast<uint8_t>(*day), static_cast<uint8_t>(*month),
                        static_cast<uint8_t>(*year)};
}

// The year byte holds year - 2000 only from 2000 on, and 0xFF means unset: a date
// outside that range would wrap into a far-future or half-unset version.
std::optional<HexVersionMark> FileDateVersion(const std::filesystem::path& path) {
  namespace chr = std::chrono;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  if (!std::ifstream(path, std::ios::binary).is_open()) return std::nullopt;
  const auto written = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  // Whole seconds first: nanosecond arithmetic overflows for far-future file times.
  const auto utc = chr::file_clock::to_sys(chr::floor<chr::seconds>(written));
  const chr::year_month_day date{chr::floor<chr::days>(utc)};
  const int year = static_cast<int>(date.year());
  if (year < 2000 || year > 2254) return std::nullopt;
  return HexVersionMark{kDatedLetter, static_cast<uint8_t>(static_cast<unsigned>(date.day())),
                        static_cast<uint8_t>(static_cast<unsigned>(date.month())),
                        static_cast<uint8_t>(year - 2000)};
}

std::string PathText(const std::filesystem::path& path) {
  try {
    return path.string();
  } catch (...) {  // a Windows name without a narrow spelling
    return {};
  }
}

bool NamesBootloader(const std::string& comparable) {
  // A bare name starts a component too.
  const std::string name = "\\" + comparable;
  return name.find("\\bootloader") != std::string::npos ||
         name.find("\\bl128w") != std::string::npos;
}

// The first stem, in list order, that occurs anywhere in the name.
std::optional<std::string_view> FirstFoundStem(std::string_view name, std::string_view stems) {
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(stems.find(';', start), stems.size());
    const std::string_view stem = stems.substr(start, end - start);
    if (name.find(stem) != std::string_view::npos) return stem;
    if (end == stems.size()) return std::nullopt;
    start = end + 1;
  }
}

bool IsStemLead(char c) {
  return c == '\\' || c == '_' || c == '-' || c == '+';
}
bool IsStemTail(char c) {
  return c == '_' || c == '-' || c == '.';
}

// Judged at the stem's last occurrence; an empty stem stands at the very start.
bool InAcceptedPosition(std::string_view name, std::string_view stem) {
  const std::size_t at = stem.empty() ? 0 : name.rfind(stem);
  const std::size_t after = at + stem.size();
  const bool leadOk = at == 0 || IsStemLead(name[at - 1]);
  return leadOk && after < name.size() && IsStemTail(name[after]);
}

bool IsUnknownVersion(const uint8_t* version) {
  return std::all_of(version, version + 4, [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

HexVersionMark HexVersion(const std::filesystem::path& path, const char* name) {
  const std::string pathText = PathText(path);
  const bool nameGiven = name != nullptr && std::strlen(name) >= kMarkLength;
  const std::string_view examined = nameGiven ? std::string_view(name) : FileNamePart(pathText);
  if (const auto mark = ParseVersionMark(examined)) return *mark;
  // The embedded firmware of a special updater has no file date of its own.
  if (RunMode.load(std::memory_order_relaxed) != kRunNormal) return kUnknownVersion;
  return FileDateVersion(path).value_or(kUnknownVersion);
}

int HexSubversion(std::string_view name) {
  const std::string_view file = FileNamePart(name);
  const std::size_t end = std::min(file.rfind('.'), file.size());
  if (end < 2 || file[end - 2] != '_') return -1;
  const char c = file[end - 1];
  if (IsDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'Z') return 200 + (c - 'A');
  if (c >= 'a' && c <= 'z') return 200 + (c - 'a');
  return -1;
}

int MatchHexName(std::string_view name, std::optional<std::string_view> stems, int unitSubversion) {
  if (!stems) return 0;
  const std::string comparable = ComparableName(name);
  if (NamesBootloader(comparable)) return kHexBootloader;
  const std::string foldedStems = FoldCase(*stems);
  const auto stem = FirstFoundStem(comparable, foldedStems);
  if (!stem || !InAcceptedPosition(comparable, *stem)) return kHexWrongHardware;
  const int subversion = HexSubversion(name);
  return subversion < 0 || subversion == unitSubversion ? 0 : kHexCustomerDiffers;
}

int CompareVersions(const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] == 0xFF && b[i] != 0xFF) return -1;
    if (a[i] != 0xFF && b[i] == 0xFF) return 1;
  }
  for (int i = 3; i >= 0; --i) {  // year, month, day, letter
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

HardwareMatch LookupHardware(uint16_t key, uint8_t customer, const uint8_t* unitVersion,
                             const char* path) {
  HardwareMatch match;
  match.Customer = customer;
  match.ProductName = key >= kFirstDeviceKey ? "unknown device" : "unknown ignition";
  if (const HardwareRow* row = FindHardwareRow(key)) {
    match.ProductName = row->DisplayName;
    match.Stems = row->Stems;
  }
  if (match.Stems.empty()) match.Stems = match.ProductName;
  if (path == nullptr) return match;

  if (unitVersion != nullptr && !IsUnknownVersion(unitVersion) &&
      CompareVersions(unitVersion, HexVersion(path).data()) == 1) {
    match.Bits |= kHexOlder;
  }
  match.Bits |= MatchHexName(FileNamePart(path), match.Stems, customer);
  return match;
}

}  // namespace zazedura
