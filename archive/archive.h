// The QUARN archive: a small tree of named files and directories appended to a host file
// (in practice a copy of our own executable), found again by a 32-byte marker at a
// 256-byte boundary. Entry contents are zlib streams when that pays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zazedura {

inline constexpr std::size_t kQuarnMarkerSize = 32;
inline constexpr std::size_t kQuarnRecordSize = 79;
inline constexpr std::size_t kQuarnNameField = 53;
inline constexpr std::size_t kQuarnMaxName = kQuarnNameField - 1;
inline constexpr uint32_t kQuarnAlignment = 256;
inline constexpr uint32_t kQuarnMaxFile = 0x500000;  // the most an entry may hold
inline constexpr uint16_t kQuarnDirectoryBit = 0x8000;
inline constexpr uint16_t kQuarnCountMask = 0x0FFF;
inline constexpr uint32_t kQuarnMaxChildren = kQuarnCountMask;
inline constexpr uint32_t kQuarnChildBlock = 20 * kQuarnRecordSize;  // child arrays grow by this
inline constexpr uint32_t kQuarnStoredRaw = 100;  // files up to this length are never packed
// Offsets in records count from the root record, which itself sits right behind the marker.
inline constexpr uint32_t kQuarnRootOffset = kQuarnRecordSize;

// Guards for archives we did not write: no real archive comes near these.
inline constexpr int kQuarnMaxDepth = 64;
inline constexpr std::size_t kQuarnMaxRecords = 1u << 16;

using QuarnMarker = std::array<uint8_t, kQuarnMarkerSize>;
// Put together at run time, so the program never carries the marker as one byte string
// and a search through its own executable finds only a real archive.
QuarnMarker AssembleQuarnMarker();

// Windows FILETIME: 100-nanosecond units since 1 January 1601, UTC.
uint64_t FileTimeFromUnix(int64_t seconds);
uint64_t FileTimeNow();
// "2024-06-01T12:00:00Z"; any 64-bit value gives a readable text.
std::string FileTimeIso8601(uint64_t fileTime);

// One entry: the 79 stored bytes, with the in-memory tree in place of the `link` field.
struct QUARN_FILE {
  char name[kQuarnNameField] = {};
  uint32_t offset = 0;
  uint32_t size = 0;  // file: content length; directory: child capacity in bytes
  uint32_t packedSize = 0;
  uint64_t time = 0;
  uint16_t attributes = 0;

  std::vector<QUARN_FILE> children;
  // The stored bytes (the zlib stream when packedSize is not 0); none when the contents
  // were skipped at opening.
  std::optional<std::vector<uint8_t>> stored;

  bool IsDirectory() const { return (attributes & kQuarnDirectoryBit) != 0; }
  uint32_t ChildCount() const { return attributes & kQuarnCountMask; }
  uint32_t StoredLength() const { return packedSize != 0 ? packedSize : size; }
  std::string_view Name() const;
  void SetName(std::string_view text);  // cut to kQuarnMaxName characters
};

// The 79 bytes of a record as stored; `link` is written as 0.
std::array<uint8_t, kQuarnRecordSize> EncodeQuarnRecord(const QUARN_FILE& record);
// The fields of a stored record; the name always ends by byte 52.
QUARN_FILE DecodeQuarnRecord(const uint8_t* bytes);

// The plain content of a file record whose stored bytes are in memory; none when they
// are not, or when a stream does not inflate to exactly `size` bytes.
std::optional<std::vector<uint8_t>> InflateEntry(const QUARN_FILE& file);

enum QuarnOpenResult : int {
  kQuarnOpened = 0,
  kQuarnNoHost = 1,
  kQuarnNoArchive = 2,
  kQuarnDamaged = 3,
};

// What the file system says of a path.
struct QuarnFileInfo {
  int Kind = 0;  // 0 none (or 4 GiB and larger), 1 a file, 2 a directory
  uint64_t Time = 0;
  uint64_t Length = 0;
};
QuarnFileInfo FileInfo(const std::filesystem::path& path);

// Directory part and file name, cut at the last `\` or `/`; a trailing `.` leaves the name.
struct SplitName {
  std::string Directory;
  std::string Name;
};
SplitName SplitPath(std::string_view path);

class CQuarn {
 public:
  CQuarn();

  // Frees the tree: an empty root directory. Path, Start and Items stay.
  void Clear();

  // Finds the archive appended to `host` and reads its tree; QuarnOpenResult. Any
  // failure leaves an empty tree; without an archive Start is the host's length.
  int OpenAppended(const std::filesystem::path& host, bool skipContents);

  // Writes the tree into Path at Start (raised to a 256-byte boundary) and cuts the file
  // behind it; an empty tree removes the archive. 0, or the number of failed writes.
  int Save();

  // 0 added (or a file of that name already there), 1 refused.
  int AddEmpty(std::string_view directory, std::string_view name);
  // `time` none: now. `length` 0: the source's own. 0 added or replaced, 1 refused.
  int AddFile(std::string_view directory, const std::filesystem::path& source,
              std::string_view name, std::optional<uint64_t> time = std::nullopt,
              bool sourceIsDirectory = false, uint64_t length = 0);

  QUARN_FILE* FindDirectory(QUARN_FILE* start, std::string_view path);
  QUARN_FILE* FindEntry(QUARN_FILE* start, std::string_view path);
  static QUARN_FILE* FindChild(QUARN_FILE* directory, std::string_view name);
  QUARN_FILE* FindFile(std::string_view directory, std::string_view name);
  const QUARN_FILE* FindFile(std::string_view directory, std::string_view name) const;

  // The plain content of a file entry, fetched from the host when it was skipped.
  std::optional<std::vector<uint8_t>> ReadEntry(std::string_view directory, std::string_view name);

  std::filesystem::path Path;
  int64_t Start = 0;
  int Items = 0;
  QUARN_FILE Root;
  // Refusals of the adds, a line each: reason and entry name.
  std::string ErrorLog;

 private:
  int Refuse(const char* reason, std::string_view name);
  QUARN_FILE* Append(QUARN_FILE& directory, QUARN_FILE record);
  bool FetchStored(QUARN_FILE& file) const;
  bool FetchAllStored(QUARN_FILE& directory) const;
};

}  // namespace zazedura
