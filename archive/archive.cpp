/*
 * Reads and writes a tree of files appended to a host file. The archive is the marker on a
 * kQuarnAlignment boundary, then the root record, then each directory's child records followed by
 * its children's contents, depth first. Every offset counts from the end of the marker.
 * OpenAppended finds the marker with FindMarker and loads the tree with TreeReader, and can leave
 * contents for FetchStored to load later; the Add methods change the tree in memory and log
 * refusals in ErrorLog. Save fetches what is missing, recomputes offsets with AssignOffsets and
 * rewrites everything from Start.
 */
#include "archive/archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "firmware/platform.h"

namespace zazedura {

namespace {

constexpr char kMarkerText[] = "##QUARN_HEADER##";
constexpr std::size_t kMarkerTextLength = sizeof kMarkerText - 1;
constexpr std::size_t kSearchChunk = 256 * 1024;
constexpr int64_t kUnixToFileTimeSeconds = 11644473600;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;
constexpr std::size_t kMaxSplitPart = 260;
// FileInfo reports larger files as absent, since record sizes are 32 bits.
constexpr uint64_t kLargestFileInfo = 0xFFFFFFFFull;

// Field offsets of the stored record.
constexpr std::size_t kOffsetField = 53;
constexpr std::size_t kSizeField = 57;
constexpr std::size_t kPackedField = 61;
constexpr std::size_t kTimeField = 65;
constexpr std::size_t kAttributesField = 73;

constexpr char kRefusedByDirectory[] = "ERROR - file name used already for directory:";
constexpr char kRefusedTooLarge[] = "ERROR - file >5M:";
constexpr char kRefusedCantOpen[] = "ERROR - can't open file:";
constexpr char kRefusedCantRead[] = "ERROR - can't read file:";
constexpr char kRefusedFull[] = "ERROR - directory full:";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

FileHandle OpenHost(const std::filesystem::path& path, const char* mode) {
  return FileHandle(OpenPathFile(path, mode));
}

// Leaves the position at the end; callers seek again before reading.
int64_t FileLength(std::FILE* f) {
  if (::fseeko(f, 0, SEEK_END) != 0) return -1;
  return ::ftello(f);
}

template <class T>
void PutLittle(uint8_t* at, T value) {
  // Example: a uint16_t 0x1234 becomes the bytes 0x34, 0x12.
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <class T>
T GetLittle(const uint8_t* at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(at[i]) << (8 * i);
  return value;
}

bool ReadExactly(std::FILE* f, void* into, std::size_t count) {
  // A zero count succeeds without calling fread, so empty contents need no buffer.
  return count == 0 || std::fread(into, 1, count, f) == count;
}

uint32_t GrownCapacity(uint32_t capacity, uint32_t count) {
  while (static_cast<uint64_t>(count) * kQuarnRecordSize > capacity) capacity += kQuarnChildBlock;
  return capacity;
}

// Splits at the first backslash: "a\b\c" yields "a" and leaves "b\c", and without a backslash the
// rest is taken and the path emptied. Components are cut to kQuarnMaxName so that they compare
// like stored names.
std::string_view NextComponent(std::string_view& path) {
  const auto cut = path.find('\\');
  std::string_view component = path.substr(0, cut);
  path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
  return component.substr(0, kQuarnMaxName);
}

// Where the walk of an open stands: a directory and its next child.
struct WalkFrame {
  QUARN_FILE* Directory;
  std::size_t Next;
  int Depth;
};

// Reads the tree in the order Save writes it: a directory's child records as one block, then each
// child in turn. A subdirectory's own records come before anything that follows it. position_
// tracks the host offset so that each read is checked against the host length.
class TreeReader {
 public:
  TreeReader(std::FILE* f, int64_t from, int64_t hostLength, bool skipContents)
      : file_(f), hostLength_(hostLength), skip_(skipContents), position_(from) {}

  bool Read(QUARN_FILE& root) {
    uint8_t bytes[kQuarnRecordSize];
    if (!Take(bytes, sizeof bytes)) return false;
    root = DecodeQuarnRecord(bytes);
    if (!root.IsDirectory() || !ReadChildren(root, 0)) return false;
    // Pointers to children stay valid: a directory's vector is filled completely before any of its
    // elements is pushed, and top is not used after push_back may move the stack.
    std::vector<WalkFrame> stack{{&root, 0, 0}};
    while (!stack.empty()) {
      WalkFrame& top = stack.back();
      if (top.Next == top.Directory->children.size()) {
        stack.pop_back();
        continue;
      }
      QUARN_FILE& child = top.Directory->children[top.Next++];
      const int depth = top.Depth + 1;
      if (child.IsDirectory()) {
        if (!ReadChildren(child, depth)) return false;
        stack.push_back({&child, 0, depth});
      } else if (!ReadContent(child)) {
        return false;
      }
    }
    return true;
  }

 private:
  // Refuses any read past the host's end, so a record that claims more than the file holds fails
  // the open instead of reading short.
  bool Take(void* into, uint64_t count) {
    if (count > Left()) return false;
    if (!ReadExactly(file_, into, static_cast<std::size_t>(count))) return false;
    position_ += static_cast<int64_t>(count);
    return true;
  }

  uint64_t Left() const {
    return position_ < hostLength_ ? static_cast<uint64_t>(hostLength_ - position_) : 0;
  }

  bool ReadChildren(QUARN_FILE& directory, int depth) {
    const uint32_t count = directory.ChildCount();
    // A directory with children at the depth limit fails the open, as does a record total over
    // kQuarnMaxRecords across the tree. Both bound what a damaged count can allocate before Take
    // compares it with the host.
    if (count != 0 && depth >= kQuarnMaxDepth) return false;
    records_ += count;
    if (records_ > kQuarnMaxRecords) return false;
    std::vector<uint8_t> bytes(static_cast<std::size_t>(count) * kQuarnRecordSize);
    if (!Take(bytes.data(), bytes.size())) return false;
    directory.children.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      directory.children.push_back(DecodeQuarnRecord(bytes.data() + i * kQuarnRecordSize));
    }
    // A directory that was read gets its exact record bytes as size: count times kQuarnRecordSize.
    directory.size = static_cast<uint32_t>(bytes.size());
    return true;
  }

  bool ReadContent(QUARN_FILE& file) {
    // Sizes are checked before allocating, so a damaged record cannot ask for more than
    // kQuarnMaxFile.
    if (file.size > kQuarnMaxFile || file.packedSize > kQuarnMaxFile) return false;
    const uint32_t length = file.StoredLength();
    if (!skip_) {
      std::vector<uint8_t> bytes(length);
      if (!Take(bytes.data(), length)) return false;
      file.stored = std::move(bytes);
      return true;
    }
    // A skipped file is not checked against the host: only a load notices a shortage.
    position_ += length;
    return ::fseeko(file_, position_, SEEK_SET) == 0;
  }

  std::FILE* file_;
  int64_t hostLength_;
  bool skip_;
  int64_t position_;
  std::size_t records_ = 0;
};

// Searches 256-byte blocks for the marker; the archive's start, or none with `end` set to
// where the search stopped (the host's length).
std::optional<int64_t> FindMarker(std::FILE* f, int64_t& end) {
  // Candidates are compared only at multiples of kQuarnAlignment from the file's start, which is
  // why Save rounds Start up. A block shorter than the alignment marks the file's end, and it can
  // still match when it holds the whole marker.
  const QuarnMarker marker = AssembleQuarnMarker();
  std::vector<uint8_t> chunk(kSearchChunk);
  int64_t position = 0;
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), f);
    for (std::size_t at = 0; at < got; at += kQuarnAlignment) {
      const std::size_t block = std::min<std::size_t>(kQuarnAlignment, got - at);
      if (block >= kQuarnMarkerSize &&
          std::memcmp(chunk.data() + at, marker.data(), kQuarnMarkerSize) == 0) {
        return position;
      }
      position += static_cast<int64_t>(block);
      if (block < kQuarnAlignment) {
        end = position;
        return std::nullopt;
      }
    }
    // A read of nothing at a chunk boundary also ends the search, with end at the bytes counted.
    if (got == 0) {
      end = position;
      return std::nullopt;
    }
  }
}

// Follows WriteContent's order. A directory's offset is where its child records begin, a file's
// offset is where its stored bytes begin, and the return is just past everything. Example: a
// directory at next n with one file of 10 stored bytes puts the file at n + kQuarnRecordSize and
// returns n + kQuarnRecordSize + 10.
uint64_t AssignOffsets(QUARN_FILE& directory, uint64_t next) {
  directory.offset = static_cast<uint32_t>(next);
  next += static_cast<uint64_t>(directory.children.size()) * kQuarnRecordSize;
  for (QUARN_FILE& child : directory.children) {
    if (child.IsDirectory()) {
      next = AssignOffsets(child, next);
    } else {
      child.offset = static_cast<uint32_t>(next);
      next += child.StoredLength();
    }
  }
  return next;
}

// Returns 1 for a short write so that callers can add up failures.
int WriteBytes(std::FILE* f, const void* bytes, std::size_t count) {
  return count == 0 || std::fwrite(bytes, 1, count, f) == count ? 0 : 1;
}

int WriteRecord(std::FILE* f, const QUARN_FILE& record) {
  const auto bytes = EncodeQuarnRecord(record);
  return WriteBytes(f, bytes.data(), bytes.size());
}

// All child records come first, then each child's content in order, recursing into subdirectories;
// TreeReader and AssignOffsets expect exactly this order.
int WriteContent(std::FILE* f, const QUARN_FILE& directory) {
  int failed = 0;
  for (const QUARN_FILE& child : directory.children) failed += WriteRecord(f, child);
  for (const QUARN_FILE& child : directory.children) {
    if (child.IsDirectory()) {
      failed += WriteContent(f, child);
    } else {
      // stored is present here because Save fetched every content before writing.
      failed += WriteBytes(f, child.stored->data(), child.stored->size());
    }
  }
  return failed;
}

int WriteZeros(std::FILE* f, int64_t count) {
  // Zeros go out in pieces of at most kQuarnAlignment bytes.
  static const uint8_t zeros[kQuarnAlignment] = {};
  int failed = 0;
  while (count > 0) {
    const auto piece = static_cast<std::size_t>(std::min<int64_t>(count, sizeof zeros));
    failed += WriteBytes(f, zeros, piece);
    count -= static_cast<int64_t>(piece);
  }
  return failed;
}

// Flushes and cuts the file at `length`: our own writes stay, nothing is renamed.
bool CutFile(std::FILE* f, int64_t length) {
  return std::fflush(f) == 0 && ::ftruncate(::fileno(f), length) == 0;
}

// The year is counted from March, so a leap day falls at its end; months 1 and 2 belong to the
// next calendar year, hence the added one. Example: days 0 gives dayOfEra 135080, yearOfEra 369,
// dayOfYear 306 and shifted 10, so day 1, month 1 and year 369 + 1600 + 1 = 1970.
int64_t CivilYear(int64_t days, unsigned& month, unsigned& day) {
  // Days since 1970-01-01 to a proleptic Gregorian date.
  days += 719468;
  // Floor division, so negative day counts land in the right era.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  month = shifted < 10 ? shifted + 3 : shifted - 9;
  return static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// Built the same way for searching and for writing, so both agree: the text, then bytes counting
// up from firstByte, then fixed values at positions 30 and 31.
QuarnMarker AssembleQuarnMarker() {
  // Read through volatile so the compiler cannot fold the marker into one constant.
  static volatile uint8_t firstByte = 0x21;
  QuarnMarker marker{};
  for (std::size_t i = 0; i < kMarkerTextLength; ++i) {
    marker[i] = static_cast<uint8_t>(kMarkerText[i]);
  }
  const uint8_t first = firstByte;
  for (std::size_t i = kMarkerTextLength; i < kQuarnMarkerSize; ++i) {
    marker[i] = static_cast<uint8_t>(first + (i - kMarkerTextLength));
  }
  marker[30] = 0x3A;
  marker[31] = 0x3E;
  return marker;
}

uint64_t FileTimeFromUnix(int64_t seconds) {
  const int64_t since1601 = seconds + kUnixToFileTimeSeconds;
  // Times at or before the file-time origin give 0 rather than wrapping.
  return since1601 <= 0 ? 0 : static_cast<uint64_t>(since1601) * kFileTimeUnitsPerSecond;
}

uint64_t FileTimeNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return FileTimeFromUnix(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string FileTimeIso8601(uint64_t fileTime) {
  const int64_t seconds =
      static_cast<int64_t>(fileTime / kFileTimeUnitsPerSecond) - kUnixToFileTimeSeconds;
  // Floor division keeps times before the Unix epoch on the right day: seconds -1 give days -1 and
  // secondOfDay 86399, printed as 23:59:59.
  const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const int64_t secondOfDay = seconds - days * 86400;
  unsigned month = 0, day = 0;
  const int64_t year = CivilYear(days, month, day);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(year),
                month, day, static_cast<int>(secondOfDay / 3600),
                static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
  return text;
}

std::string_view QUARN_FILE::Name() const {
  // strnlen bounds the length, so a full kQuarnMaxName name without a terminator still reads
  // correctly.
  return std::string_view(name, ::strnlen(name, kQuarnMaxName));
}

void QUARN_FILE::SetName(std::string_view text) {
  // Zero-filled first so that a shorter name leaves no old bytes, then cut to kQuarnMaxName.
  std::memset(name, 0, sizeof name);
  text = text.substr(0, kQuarnMaxName);
  std::memcpy(name, text.data(), text.size());
}

// The name fills the first kQuarnMaxName bytes. Offset, size and packed size follow as
// little-endian 32-bit values at 53, 57 and 61, then time as 64 bits at 65 and attributes as 16
// bits at 73; other bytes stay zero.
std::array<uint8_t, kQuarnRecordSize> EncodeQuarnRecord(const QUARN_FILE& record) {
  std::array<uint8_t, kQuarnRecordSize> bytes{};
  std::memcpy(bytes.data(), record.name, kQuarnMaxName);
  PutLittle(&bytes[kOffsetField], record.offset);
  PutLittle(&bytes[kSizeField], record.size);
  PutLittle(&bytes[kPackedField], record.packedSize);
  PutLittle(&bytes[kTimeField], record.time);
  PutLittle(&bytes[kAttributesField], record.attributes);
  return bytes;
}

QUARN_FILE DecodeQuarnRecord(const uint8_t* bytes) {
  QUARN_FILE record;
  std::memcpy(record.name, bytes, kQuarnMaxName);
  // The name array holds one byte more than is stored, so a full-length name still ends in a
  // terminator.
  record.name[kQuarnMaxName] = '\0';
  record.offset = GetLittle<uint32_t>(bytes + kOffsetField);
  record.size = GetLittle<uint32_t>(bytes + kSizeField);
  record.packedSize = GetLittle<uint32_t>(bytes + kPackedField);
  record.time = GetLittle<uint64_t>(bytes + kTimeField);
  record.attributes = GetLittle<uint16_t>(bytes + kAttributesField);
  return record;
}

std::optional<std::vector<uint8_t>> InflateEntry(const QUARN_FILE& file) {
  // Refuses directories, contents not fetched or of the wrong stored length, and sizes over
  // kQuarnMaxFile.
  if (file.IsDirectory() || !file.stored || file.stored->size() != file.StoredLength() ||
      file.size > kQuarnMaxFile) {
    return std::nullopt;
  }
  // A packed size of 0 means the bytes were kept uncompressed.
  if (file.packedSize == 0) return file.stored;
  std::vector<uint8_t> plain(file.size);
  uint8_t spare = 0;  // zlib wants somewhere to write even for an empty content
  uLongf length = file.size;
  const int result = ::uncompress(plain.empty() ? &spare : plain.data(), &length,
                                  file.stored->data(), file.packedSize);
  // A result shorter than the recorded size counts as damage too.
  if (result != Z_OK || length != file.size) return std::nullopt;
  return plain;
}

QuarnFileInfo FileInfo(const std::filesystem::path& path) {
#ifdef _WIN32
  struct _stat64 info {};
  if (::_wstat64(path.c_str(), &info) != 0) return {};
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
#endif
  const uint64_t time = FileTimeFromUnix(info.st_mtime);
  // The first field is 2 for a directory and 1 for a regular file. A failed stat, any other kind
  // of file, or a length over 32 bits gives the empty value.
  if (S_ISDIR(info.st_mode)) return {2, time, 0};
  const auto length = static_cast<uint64_t>(info.st_size);
  if (!S_ISREG(info.st_mode) || length > kLargestFileInfo) return {};
  return {1, time, length};
}

SplitName SplitPath(std::string_view path) {
  // Either separator splits at its last occurrence: "dir/a.txt." gives Directory "dir" and Name
  // "a.txt". A trailing separator leaves the name empty, and each part is cut to kMaxSplitPart
  // characters.
  const auto cut = path.find_last_of("\\/");
  SplitName split;
  if (cut != std::string_view::npos) {
    split.Directory = std::string(path.substr(0, std::min(cut, kMaxSplitPart)));
    path.remove_prefix(cut + 1);
  }
  if (!path.empty() && path.back() == '.') path.remove_suffix(1);
  split.Name = std::string(path.substr(0, kMaxSplitPart));
  return split;
}

CQuarn::CQuarn() {
  Clear();
}

// An empty root: its attributes are only the directory bit, with room for one block of records.
void CQuarn::Clear() {
  Root = QUARN_FILE{};
  Root.attributes = kQuarnDirectoryBit;
  Root.size = kQuarnChildBlock;
}

// Cleared first, so every failure leaves an empty root. Path is set once the host opens. Without a
// marker, Start becomes the host's length, so a later Save appends after the host's own bytes.
int CQuarn::OpenAppended(const std::filesystem::path& host, bool skipContents) {
  Clear();
  const FileHandle file = OpenHost(host, "rb");
  if (!file) return kQuarnNoHost;
  Path = host;
  Start = 0;
  int64_t end = 0;
  const std::optional<int64_t> found = FindMarker(file.get(), end);
  if (!found) {
    Start = end;
    return kQuarnNoArchive;
  }
  Start = *found;
  // FileLength moves the position to the end, so the seek to treeStart below has to follow it.
  const int64_t hostLength = FileLength(file.get());
  const int64_t treeStart = Start + static_cast<int64_t>(kQuarnMarkerSize);
  TreeReader reader(file.get(), treeStart, hostLength, skipContents);
  if (hostLength < 0 || ::fseeko(file.get(), treeStart, SEEK_SET) != 0 || !reader.Read(Root)) {
    // A damaged tree is dropped, but Start keeps the marker's position, so a Save rewrites from
    // there.
    Clear();
    return kQuarnDamaged;
  }
  return kQuarnOpened;
}

// Loads a skipped content on demand. The host is opened again, and the bytes at Start plus the
// marker size plus the record's offset are read once they are known to lie inside the host. The
// result is kept in the record, so later calls return at once.
bool CQuarn::FetchStored(QUARN_FILE& file) const {
  if (file.stored) return true;
  if (file.size > kQuarnMaxFile || file.packedSize > kQuarnMaxFile) return false;
  const FileHandle host = OpenHost(Path, "rb");
  if (!host) return false;
  const int64_t length = FileLength(host.get());
  const int64_t from =
      Start + static_cast<int64_t>(kQuarnMarkerSize) + static_cast<int64_t>(file.offset);
  const uint32_t count = file.StoredLength();
  if (length < 0 || from + static_cast<int64_t>(count) > length) return false;
  std::vector<uint8_t> bytes(count);
  if (::fseeko(host.get(), from, SEEK_SET) != 0 || !ReadExactly(host.get(), bytes.data(), count)) {
    return false;
  }
  file.stored = std::move(bytes);
  return true;
}

bool CQuarn::FetchAllStored(QUARN_FILE& directory) const {
  for (QUARN_FILE& child : directory.children) {
    const bool fetched = child.IsDirectory() ? FetchAllStored(child) : FetchStored(child);
    if (!fetched) return false;
  }
  return true;
}

int CQuarn::Save() {
  // Contents skipped at opening are fetched before the file changes: an archive is never
  // written with records whose bytes we do not hold.
  if (!FetchAllStored(Root)) return 1;
  FileHandle file = OpenHost(Path, "r+b");
  if (!file) return 1;
  const int64_t length = FileLength(file.get());
  if (length < 0) return 1;
  // total is where the written tree would end; equal to kQuarnRootOffset, it means the root has no
  // children, and the archive is removed instead of written.
  const uint64_t total = AssignOffsets(Root, kQuarnRootOffset);
  if (total > UINT32_MAX) return 1;
  if (total == kQuarnRootOffset) {
    // Start 0 is left alone, since cutting there would empty the whole file; Start at or past the
    // end means no archive is there to remove.
    if (Start == 0 || Start >= length) return 0;
    const bool cut = CutFile(file.get(), Start);
    return cut && std::fclose(file.release()) == 0 ? 0 : 1;
  }
  // Rounded up to a kQuarnAlignment boundary so that FindMarker can see it. With alignment A, a
  // host length of A + 1 gives Start 2A, and the A - 1 bytes between are written as zeros.
  Start = (Start + kQuarnAlignment - 1) / kQuarnAlignment * kQuarnAlignment;
  int failed = 0;
  // Old bytes past Start are cut, so a shorter archive leaves no tail behind.
  if (length > Start && !CutFile(file.get(), Start)) return 1;
  if (length < Start) {
    if (::fseeko(file.get(), length, SEEK_SET) != 0) return 1;
    failed += WriteZeros(file.get(), Start - length);
  }
  if (::fseeko(file.get(), Start, SEEK_SET) != 0) return 1;
  const QuarnMarker marker = AssembleQuarnMarker();
  failed += WriteBytes(file.get(), marker.data(), marker.size());
  // Only the root's time changes on saving: it records when the archive was written.
  Root.time = FileTimeNow();
  failed += WriteRecord(file.get(), Root);
  failed += WriteContent(file.get(), Root);
  // Buffered bytes reach the file only now; a failed close is a lost archive.
  if (std::fclose(file.release()) != 0) ++failed;
  // The number of failed writes, 0 on success.
  return failed;
}

int CQuarn::Refuse(const char* reason, std::string_view name) {
  // Each refusal adds one line, the reason followed by the name, and the add counts as failed.
  ErrorLog.append(reason).append(name).append("\n");
  return 1;
}

// Keeps the count bits of the attributes in step with the children, grows the capacity and counts
// the item. The returned pointer lasts only until the next append to the same directory moves its
// vector.
QUARN_FILE* CQuarn::Append(QUARN_FILE& directory, QUARN_FILE record) {
  const uint32_t count = directory.ChildCount() + 1;
  directory.size = GrownCapacity(directory.size, count);
  directory.children.push_back(std::move(record));
  directory.attributes =
      static_cast<uint16_t>((directory.attributes & ~kQuarnCountMask) | (count & kQuarnCountMask));
  ++Items;
  return &directory.children.back();
}

int CQuarn::AddEmpty(std::string_view directory, std::string_view name) {
  QUARN_FILE* into = FindDirectory(nullptr, directory);
  if (into == nullptr) return 1;
  if (const QUARN_FILE* existing = FindChild(into, name)) {
    // Adding an empty file over an existing file of that name changes nothing and succeeds.
    return existing->IsDirectory() ? Refuse(kRefusedByDirectory, name) : 0;
  }
  // The 4096th child would wrap the 12-bit count and lose the whole directory.
  if (into->ChildCount() >= kQuarnMaxChildren) return Refuse(kRefusedFull, name);
  QUARN_FILE record;
  record.SetName(name);
  record.time = FileTimeNow();
  // An empty content that is present, so Save has bytes to write and no fetch is tried.
  record.stored.emplace();
  Append(*into, std::move(record));
  return 0;
}

int CQuarn::AddFile(std::string_view directory, const std::filesystem::path& source,
                    std::string_view name, std::optional<uint64_t> time, bool sourceIsDirectory,
                    uint64_t length) {
  QUARN_FILE* into = FindDirectory(nullptr, directory);
  if (into == nullptr) return 1;
  QUARN_FILE* existing = FindChild(into, name);
  // A name held by a directory is refused; one held by a file is replaced in place below.
  if (existing != nullptr && existing->IsDirectory()) return Refuse(kRefusedByDirectory, name);
  if (sourceIsDirectory || length > kQuarnMaxFile) return Refuse(kRefusedTooLarge, name);
  const FileHandle file = OpenHost(source, "rb");
  if (!file) return Refuse(kRefusedCantOpen, name);
  // The length given may be stale; what is read must be what the file holds now.
  const int64_t real = FileLength(file.get());
  if (real < 0 || ::fseeko(file.get(), 0, SEEK_SET) != 0) return Refuse(kRefusedCantOpen, name);
  if (real > kQuarnMaxFile) return Refuse(kRefusedTooLarge, name);
  std::vector<uint8_t> content(static_cast<std::size_t>(real));
  if (!ReadExactly(file.get(), content.data(), content.size())) {
    return Refuse(kRefusedCantRead, name);
  }
  // The full check comes after reading and only for a new name, since a replacement takes no new
  // slot.
  if (existing == nullptr && into->ChildCount() >= kQuarnMaxChildren) {
    return Refuse(kRefusedFull, name);
  }

  QUARN_FILE record;
  record.SetName(name);
  record.size = static_cast<uint32_t>(content.size());
  record.time = time.value_or(FileTimeNow());
  // Contents larger than kQuarnStoredRaw are compressed into a buffer the size of the original.
  // When the packed form does not fit, compress fails and the bytes are kept raw with packed size
  // 0.
  if (content.size() > kQuarnStoredRaw) {
    std::vector<uint8_t> packed(content.size());
    uLongf packedLength = packed.size();
    if (::compress(packed.data(), &packedLength, content.data(), content.size()) == Z_OK) {
      packed.resize(packedLength);
      record.packedSize = static_cast<uint32_t>(packedLength);
      content = std::move(packed);
    }
  }
  record.stored = std::move(content);
  if (existing != nullptr) {
    *existing = std::move(record);
    // A replacement is counted in Items too, as each Append is.
    ++Items;
  } else {
    Append(*into, std::move(record));
  }
  return 0;
}

// Names are compared after cutting to kQuarnMaxName, the length of stored names; the first match
// wins.
QUARN_FILE* CQuarn::FindChild(QUARN_FILE* directory, std::string_view name) {
  if (directory == nullptr || !directory->IsDirectory()) return nullptr;
  name = name.substr(0, kQuarnMaxName);
  for (QUARN_FILE& child : directory->children) {
    if (child.Name() == name) return &child;
  }
  return nullptr;
}

// Walks backslash-separated components from start, or from the root. A component naming a file
// ends the walk at the directory holding it and ignores the rest, so "a\f\x" with f a file gives
// a; a missing component gives null.
QUARN_FILE* CQuarn::FindDirectory(QUARN_FILE* start, std::string_view path) {
  QUARN_FILE* current = start != nullptr ? start : &Root;
  if (!current->IsDirectory()) return nullptr;
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty()) {
    QUARN_FILE* child = FindChild(current, NextComponent(path));
    if (child == nullptr) return nullptr;
    if (!child->IsDirectory()) return current;
    current = child;
  }
  return current;
}

// Like FindDirectory, but returns a file when it is the last component; a file in the middle of
// the path gives the directory holding it.
QUARN_FILE* CQuarn::FindEntry(QUARN_FILE* start, std::string_view path) {
  QUARN_FILE* current = start != nullptr ? start : &Root;
  if (!current->IsDirectory()) return nullptr;
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty()) {
    QUARN_FILE* child = FindChild(current, NextComponent(path));
    if (child == nullptr) return nullptr;
    if (!child->IsDirectory()) return path.empty() ? child : current;
    current = child;
  }
  return current;
}

QUARN_FILE* CQuarn::FindFile(std::string_view directory, std::string_view name) {
  QUARN_FILE* in = FindDirectory(nullptr, directory);
  if (in == nullptr) return nullptr;
  // name may itself be a path, resolved from the directory found; only a file is returned.
  QUARN_FILE* entry = FindEntry(in, name);
  return entry != nullptr && !entry->IsDirectory() ? entry : nullptr;
}

const QUARN_FILE* CQuarn::FindFile(std::string_view directory, std::string_view name) const {
  // The lookups only read; the non-const ones exist for the adds.
  return const_cast<CQuarn*>(this)->FindFile(directory, name);
}

// Fetches a skipped content if needed and returns it unpacked; nothing when the file is missing,
// its bytes cannot be read or they fail to inflate.
std::optional<std::vector<uint8_t>> CQuarn::ReadEntry(std::string_view directory,
                                                      std::string_view name) {
  QUARN_FILE* file = FindFile(directory, name);
  if (file == nullptr || !FetchStored(*file)) return std::nullopt;
  return InflateEntry(*file);
}

}  // namespace zazedura
