#include "window/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string_view>

#include "firmware/platform.h"
#include "firmware/run_state.h"
#include "window/port_scan.h"

namespace zazedura {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProductName = "Diridivu ZAZEDURA";
constexpr std::string_view kProductVersion = "2.2";
constexpr std::string_view kSettingsFolderName = "zazedura";
constexpr std::string_view kSectionName = "BOOTLOADER";

// The order in which they are written.
enum OwnKey : std::size_t {
  kLeft,
  kTop,
  kHeight,
  kWidth,
  kComPort,
  kAuto,
  kAutoDisconnect,
  kAutoUpload,
  kEEfromAdr,
  kEEtoAdr,
  kDir,
  kPort,
  kReadBack,
  kOwnKeyCount
};
constexpr std::array<std::string_view, kOwnKeyCount> kOwnKeyNames = {
    "Left",       "Top",       "Height",  "Width", "ComPort", "Auto",    "AutoDisconnect",
    "AutoUpload", "EEfromAdr", "EEtoAdr", "Dir",   "Port",    "ReadBack"};

// Window edges from the file stay far enough from the int limits that left + width and
// the monitor arithmetic of later steps cannot overflow.
constexpr int kMaxWindowCoordinate = 1'000'000;
constexpr int kAutoHighest = 2;  // 1 on while connected, 2 on while disconnected
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxTextLength = 4096;  // a path longer than PATH_MAX is of no use
constexpr mode_t kNewFileMode = ~mode_t{0};   // no mode to carry over: mkstemp's 0600
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t\v\f";
constexpr std::string_view kLineBreakChars = "\r\n";
constexpr std::string_view kUnstorableChars{"\r\n\0", 3};  // cannot stand in a one-line value

// ---- monitors ----

struct Rect64 {
  std::int64_t Left, Top, Right, Bottom;
};

Rect64 Widen(const ScreenRect& r) {
  return {r.Left, r.Top, r.Right, r.Bottom};
}

int Saturate(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

std::int64_t Overshoot(const Rect64& w, const Rect64& m) {
  std::int64_t sum = 0;
  if (w.Left < m.Left) sum += m.Left - w.Left;
  if (w.Right > m.Right) sum += w.Right - m.Right;
  if (w.Top < m.Top) sum += m.Top - w.Top;
  if (w.Bottom > m.Bottom) sum += w.Bottom - m.Bottom;
  return sum;
}

Rect64 MoveOnto(Rect64 w, const Rect64& m) {
  if (w.Right > m.Right) {
    w.Left -= w.Right - m.Right;
    w.Right = m.Right;
  }
  if (w.Bottom > m.Bottom) {
    w.Top -= w.Bottom - m.Bottom;
    w.Bottom = m.Bottom;
  }
  if (w.Left < m.Left) {
    w.Right += m.Left - w.Left;
    w.Left = m.Left;
  }
  if (w.Top < m.Top) {
    w.Bottom += m.Top - w.Top;
    w.Top = m.Top;
  }
  w.Right = std::min(w.Right, m.Right);  // wider than the monitor
  w.Bottom = std::min(w.Bottom, m.Bottom);
  return w;
}

// ---- reading the file ----

struct FileBytes {
  enum class State { kAbsent, kRead, kTooLarge, kUnusable };
  State Status = State::kAbsent;
  std::string Bytes;  // at most kMaxFileBytes
  mode_t Mode = 0;
};

// Non-blocking open and a regular-file check, so that a FIFO or a device put in the
// file's place can neither hang nor flood us.
FileBytes ReadCapped(const fs::path& file) {
  FileBytes result;
  const int fd = OpenForReading(file);
  if (fd < 0) {
    result.Status = errno == ENOENT ? FileBytes::State::kAbsent : FileBytes::State::kUnusable;
    return result;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    result.Status = FileBytes::State::kUnusable;
    return result;
  }
  result.Mode = info.st_mode & 07777;
  result.Bytes.resize(kMaxFileBytes + 1);
  std::size_t filled = 0;
  while (filled < result.Bytes.size()) {
    const ssize_t got = ::read(fd, result.Bytes.data() + filled, result.Bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return {FileBytes::State::kUnusable, {}, 0};
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  result.Status = filled > kMaxFileBytes ? FileBytes::State::kTooLarge : FileBytes::State::kRead;
  result.Bytes.resize(std::min(filled, kMaxFileBytes));
  return result;
}

// ---- INI lines ----

struct IniLine {
  std::string_view Text;       // without its line break
  std::string_view LineBreak;  // CR, LF, CRLF or none at the end of the file
};

// Takes the next line off the front of `rest`; false when nothing is left.
bool NextLine(std::string_view& rest, IniLine& line) {
  if (rest.empty()) return false;
  const std::size_t end = std::min(rest.find_first_of(kLineBreakChars), rest.size());
  std::size_t breakLength = 0;
  if (end < rest.size()) breakLength = rest.substr(end).starts_with("\r\n") ? 2 : 1;
  line = {rest.substr(0, end), rest.substr(end, breakLength)};
  rest.remove_prefix(end + breakLength);
  return true;
}

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

struct LineMeaning {
  enum class Kind { kOther, kSection, kEntry };
  Kind Type = Kind::kOther;
  std::string_view Name;   // section or key name
  std::string_view Value;  // trimmed, quotes still on
};

LineMeaning Classify(std::string_view text, bool firstLine) {
  if (firstLine && text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  text = Trim(text);
  if (text.starts_with('[')) {
    const std::size_t close = text.rfind(']');
    if (close != std::string_view::npos) {
      return {LineMeaning::Kind::kSection, text.substr(1, close - 1), {}};
    }
  }
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return {};
  return {LineMeaning::Kind::kEntry, Trim(text.substr(0, equals)), Trim(text.substr(equals + 1))};
}

std::optional<std::size_t> OwnKeyIndex(std::string_view name) {
  for (std::size_t i = 0; i < kOwnKeyCount; ++i) {
    if (SameIgnoringCase(name, kOwnKeyNames[i])) return i;
  }
  return std::nullopt;
}

using RawValues = std::array<std::optional<std::string_view>, kOwnKeyCount>;

// The first value of each of our keys in the first BOOTLOADER section; later sections of
// that name are not looked at, as by the profile service.
RawValues FindOwnValues(std::string_view content) {
  RawValues values;
  bool inSection = false;
  bool firstLine = true;
  IniLine line;
  while (NextLine(content, line)) {
    const LineMeaning meaning = Classify(line.Text, firstLine);
    firstLine = false;
    if (meaning.Type == LineMeaning::Kind::kSection) {
      if (inSection) break;
      inSection = SameIgnoringCase(meaning.Name, kSectionName);
    } else if (inSection && meaning.Type == LineMeaning::Kind::kEntry) {
      const std::optional<std::size_t> key = OwnKeyIndex(meaning.Name);
      if (key && !values[*key]) values[*key] = meaning.Value;
    }
  }
  return values;
}

// ---- values ----

bool IsQuote(char c) {
  return c == '"' || c == '\'';
}
bool IsBlank(char c) {
  return kBlanks.find(c) != std::string_view::npos;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// An optional sign and the leading decimal digits, as GetPrivateProfileInt takes them.
std::optional<int> ParseProfileInt(std::string_view value) {
  value = Unquote(value);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  const bool negative = value.starts_with('-');
  if (negative || value.starts_with('+')) value.remove_prefix(1);
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<int>::max()} + 1;
  std::int64_t magnitude = 0;
  std::size_t digits = 0;
  for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
    magnitude = magnitude * 10 + (value[digits] - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  const std::int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(signedValue);
}

bool IsStorableText(std::string_view text) {
  return text.size() <= kMaxTextLength && text.find_first_of(kUnstorableChars) == text.npos;
}

std::optional<std::string> ParseText(std::string_view value) {
  value = Unquote(value);
  if (!IsStorableText(value)) return std::nullopt;
  return std::string(value);
}

// Quoted when the reader would otherwise drop blanks at its ends or a pair of quotes.
std::string EncodeText(std::string_view text) {
  const bool needsQuotes = (!text.empty() && (IsBlank(text.front()) || IsBlank(text.back()))) ||
                           Unquote(text).size() != text.size();
  if (!needsQuotes) return std::string(text);
  std::string quoted = "\"";
  quoted.append(text);
  quoted += '"';
  return quoted;
}

std::optional<int> IntegerOf(const RawValues& raw, OwnKey key) {
  return raw[key] ? ParseProfileInt(*raw[key]) : std::nullopt;
}

std::optional<std::string> TextOf(const RawValues& raw, OwnKey key) {
  return raw[key] ? ParseText(*raw[key]) : std::nullopt;
}

SettingsValues ValuesFrom(const RawValues& raw) {
  SettingsValues v;
  v.Left = IntegerOf(raw, kLeft);
  v.Top = IntegerOf(raw, kTop);
  v.Height = IntegerOf(raw, kHeight).value_or(v.Height);
  v.Width = IntegerOf(raw, kWidth).value_or(v.Width);
  v.ComPort = IntegerOf(raw, kComPort).value_or(v.ComPort);
  v.Auto = IntegerOf(raw, kAuto).value_or(v.Auto);
  v.AutoDisconnect = IntegerOf(raw, kAutoDisconnect).value_or(v.AutoDisconnect);
  v.AutoUpload = IntegerOf(raw, kAutoUpload).value_or(v.AutoUpload);
  v.EEfromAdr = IntegerOf(raw, kEEfromAdr).value_or(v.EEfromAdr);
  v.EEtoAdr = IntegerOf(raw, kEEtoAdr).value_or(v.EEtoAdr);
  v.Dir = TextOf(raw, kDir).value_or(v.Dir);
  v.Port = TextOf(raw, kPort).value_or(v.Port);
  // A file of the Windows original names its port only by number.
  if (const std::optional<int> number = IntegerOf(raw, kComPort); number && !raw[kPort]) {
    v.Port = PortOfNumber(*number);
  }
  v.ReadBack = IntegerOf(raw, kReadBack).value_or(v.ReadBack);
  return NormalizeSettings(std::move(v));
}

// Our key lines, in order. A value we may not write falls back to the file's old one.
std::array<std::optional<std::string>, kOwnKeyCount> EncodeOwnValues(const SettingsValues& given,
                                                                     const RawValues& old) {
  const SettingsValues v = NormalizeSettings(given);
  const SettingsValues previous = ValuesFrom(old);
  std::array<std::optional<std::string>, kOwnKeyCount> out;
  const auto coordinate = [&](OwnKey key, std::optional<int> now, std::optional<int> before) {
    if (const std::optional<int> value = now ? now : before) out[key] = std::to_string(*value);
  };
  const auto text = [&](OwnKey key, const std::string& now, std::optional<std::string> before) {
    if (IsStorableText(now)) {
      out[key] = EncodeText(now);
    } else if (before) {
      out[key] = EncodeText(*before);
    }
  };
  coordinate(kLeft, v.Left, previous.Left);
  coordinate(kTop, v.Top, previous.Top);
  out[kHeight] = std::to_string(v.Height);
  out[kWidth] = std::to_string(v.Width);
  out[kComPort] = std::to_string(v.ComPort);
  out[kAuto] = std::to_string(v.Auto);
  out[kAutoDisconnect] = std::to_string(v.AutoDisconnect);
  out[kAutoUpload] = std::to_string(v.AutoUpload);
  out[kEEfromAdr] = std::to_string(v.EEfromAdr);
  out[kEEtoAdr] = std::to_string(v.EEtoAdr);
  text(kDir, v.Dir, TextOf(old, kDir));
  text(kPort, v.Port, TextOf(old, kPort));
  // Written only once used, so that files of the other platform stay as they were.
  if (v.ReadBack != 0 || TextOf(old, kReadBack)) out[kReadBack] = std::to_string(v.ReadBack);
  return out;
}

// ---- writing the file ----

class IniWriter {
 public:
  // A line that had no break (the old last line) gets one when more follows.
  void Line(std::string_view text, std::string_view lineBreak) {
    if (!out_.empty() && kLineBreakChars.find(out_.back()) == std::string_view::npos) out_ += '\n';
    out_.append(text);
    out_.append(lineBreak);
    lastText_ = text;
  }
  void OwnKeys(const std::array<std::optional<std::string>, kOwnKeyCount>& values) {
    for (std::size_t i = 0; i < kOwnKeyCount; ++i) {
      if (!values[i]) continue;
      std::string line(kOwnKeyNames[i]);
      line += '=';
      line += *values[i];
      Line(line, "\n");
    }
  }
  bool LastLineBlank() const { return Trim(lastText_).empty(); }
  const std::string& Text() const { return out_; }

 private:
  std::string out_;
  std::string lastText_;
};

std::string MergeSettings(std::string_view old, const SettingsValues& values) {
  const auto own = EncodeOwnValues(values, FindOwnValues(old));
  IniWriter writer;
  bool inSection = false;
  bool sectionWritten = false;
  bool firstLine = true;
  IniLine line;
  while (NextLine(old, line)) {
    const LineMeaning meaning = Classify(line.Text, firstLine);
    firstLine = false;
    if (meaning.Type == LineMeaning::Kind::kSection) {
      inSection = !sectionWritten && SameIgnoringCase(meaning.Name, kSectionName);
      writer.Line(line.Text, line.LineBreak);
      if (inSection) writer.OwnKeys(own);
      sectionWritten = sectionWritten || inSection;
    } else if (!(inSection && meaning.Type == LineMeaning::Kind::kEntry &&
                 OwnKeyIndex(meaning.Name))) {
      writer.Line(line.Text, line.LineBreak);
    }
  }
  if (!sectionWritten) {
    if (!writer.Text().empty() && !writer.LastLineBlank()) writer.Line("", "\n");
    std::string header = "[";
    header.append(kSectionName);
    header += ']';
    writer.Line(header, "\n");
    writer.OwnKeys(own);
  }
  return writer.Text();
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// A crash or a full disk at any point leaves either the old file or the new one, whole.
// `mode` kNewFileMode: the file is new and stays private to its owner.
bool ReplaceFile(const fs::path& target, std::string_view content, mode_t mode) {
  std::error_code error;
  const fs::path folder = target.parent_path();
  if (!folder.empty()) fs::create_directories(folder, error);
  if (error) return false;
  std::string temporaryName = ".";
  temporaryName += target.filename().string();
  temporaryName += ".XXXXXX";
  std::string temporary = (folder / temporaryName).string();
  const int fd = MakeTemporary(temporary);
  if (fd < 0) return false;
  bool ok = (mode == kNewFileMode || SetPermissions(fd, mode)) && WriteAll(fd, content) &&
            SyncDescriptor(fd);
  ok = ::close(fd) == 0 && ok;
  ok = ok && RenameOver(temporary, target);
  if (!ok) fs::remove(temporary, error);
  return ok;
}

// A settings file kept elsewhere through a symbolic link stays a link.
fs::path ResolveLink(const fs::path& file) {
  std::error_code error;
  if (!fs::is_symlink(file, error)) return file;
  const fs::path resolved = fs::weakly_canonical(file, error);
  return error ? file : resolved;
}

}  // namespace

ScreenRect FitToMonitor(ScreenRect window, std::span<const ScreenRect> monitors) {
  const Rect64 w = Widen(window);
  // The search starts above every possible overshoot, not at a fixed 1,000,000,000, so a
  // window however far away is still brought onto a monitor.
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  const ScreenRect* chosen = nullptr;
  for (const ScreenRect& monitor : monitors) {
    const std::int64_t overshoot = Overshoot(w, Widen(monitor));
    if (overshoot < least) {
      least = overshoot;
      chosen = &monitor;
    }
  }
  if (chosen == nullptr || least == 0) return window;
  const Rect64 fitted = MoveOnto(w, Widen(*chosen));
  return {Saturate(fitted.Left), Saturate(fitted.Top), Saturate(fitted.Right),
          Saturate(fitted.Bottom)};
}

SettingsValues NormalizeSettings(SettingsValues values) {
  for (std::optional<int>* edge : {&values.Left, &values.Top}) {
    if (*edge) *edge = std::clamp(**edge, -kMaxWindowCoordinate, kMaxWindowCoordinate);
  }
  if (values.Auto < 0 || values.Auto > kAutoHighest) values.Auto = 0;
  values.AutoDisconnect = values.AutoDisconnect != 0 ? 1 : 0;
  values.AutoUpload = values.AutoUpload != 0 ? 1 : 0;
  values.ReadBack = values.ReadBack != 0 ? 1 : 0;
  return values;
}

std::string SettingsFileName(int runMode) {
  std::string name(kProductName);
  name += "_v";
  name += kProductVersion;
  name += runMode == kRunNormal ? ".ini" : "_included.ini";
  return name;
}

fs::path SettingsFolder() {
  if (const char* own = std::getenv("ZAZEDURA_CONFIG_DIR"); own && *own) return own;
  return UserConfigFolder() / kSettingsFolderName;
}

SettingsValues ParseSettingsText(std::string_view content) {
  return ValuesFrom(FindOwnValues(content));
}

std::string MergeSettingsText(std::string_view old, const SettingsValues& values) {
  return MergeSettings(old, values);
}

SettingsValues LoadSettingsFile(const fs::path& file) {
  try {
    FileBytes content = ReadCapped(file);
    std::string_view text = content.Bytes;
    if (content.Status == FileBytes::State::kTooLarge) {
      // The cut-off line could hold a shortened number; only whole lines count.
      const std::size_t lastBreak = text.find_last_of(kLineBreakChars);
      text = lastBreak == text.npos ? std::string_view{} : text.substr(0, lastBreak + 1);
    }
    return ParseSettingsText(text);
  } catch (const std::exception&) {  // out of memory: start as without a file
    return {};
  }
}

bool SaveSettingsFile(const fs::path& file, const SettingsValues& values) {
  try {
    const fs::path target = ResolveLink(file);
    const FileBytes old = ReadCapped(target);
    // Rewriting a file we could not read whole would lose the lines that are not ours.
    if (old.Status == FileBytes::State::kTooLarge || old.Status == FileBytes::State::kUnusable) {
      return false;
    }
    const mode_t mode = old.Status == FileBytes::State::kRead ? old.Mode : kNewFileMode;
    return ReplaceFile(target, MergeSettingsText(old.Bytes, values), mode);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zazedura
