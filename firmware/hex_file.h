// The firmware memory image: a flat 0xFF-filled byte array from address 0, with a
// page map and the text of the last file-operation failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

namespace zazedura {

class LineSource;
struct HexReadResult;

// Looked at now and then during long reads; true stops them (Ctrl-C in a front end).
using StopCheck = bool (*)();

class THexFile {
 public:
  THexFile() = default;
  explicit THexFile(uint32_t size);
  ~THexFile();
  THexFile(const THexFile&) = delete;
  THexFile& operator=(const THexFile&) = delete;

  // Frees the data and allocates `n` bytes of 0xFF. When the allocation fails the
  // image is left without data and with Size 0.
  void SetSize(uint32_t n);
  static constexpr uint32_t kMaxSize = 32u << 20;  // far above any unit; sizes come from the unit
  // Rebuilds the page map; returns the number of used pages, -1 without memory.
  int PageHex(int pageSize);

  void SetError(const char* text);
  void SetDetail(const char* text);

  // Reads an Intel HEX or Motorola S-record file (in a special updater: the embedded
  // firmware, whatever the path) and rebuilds the page map in 16-byte pages.
  // 0, or 1 with ErrorText set (and ErrorDetail where the text alone hides the cause).
  int LoadHex(const std::filesystem::path& path);
  // The same from a file's bytes held by the caller, in any run mode.
  int LoadHex(std::span<const uint8_t> text, StopCheck stop = nullptr);
  // Writes the whole image as Intel HEX; 0, or 1 with ErrorText set.
  int StoreHex(const std::filesystem::path& path);

  uint32_t Format = 0;  // 0 none, 1 Intel HEX, 2 Motorola S-record
  int32_t FirstAddress = 0;
  uint32_t Size = 0;
  uint8_t* Data = nullptr;
  int32_t UsedPages = 0;
  int32_t PageCount = 0;
  int32_t PageSize = 0;
  uint32_t AddressLimit = 0;
  uint8_t* PageMap = nullptr;
  uint8_t Header[256] = {};
  char ErrorText[256] = {};
  // Why, when ErrorText names only the symptom: the system's reason a file did not
  // open, or what the text held when it ended early. Empty otherwise.
  char ErrorDetail[256] = {};

 private:
  // The page map and the texts after a parse.
  int Loaded(const HexReadResult& result);
};

// What ReadHexRecords made of a text.
enum HexReadCode : int {
  kHexRead = 0,
  kHexNoText = -1,       // no image buffer, or no source
  kHexNoRewind = -2,     // the source cannot go back to its start
  kHexNoEndRecord = -3,  // the text ended, or a read failed, before an end record
  kHexStopped = -4,      // the stop check asked for it
  kHexAddressOverflow = 1,
  kHexChecksum = 2,
  kHexUnknownType = 3,
  kHexBadField = 4,  // missing ':', unreadable field, S-record type not accepted
  kHexCountMismatch = 5,
};

struct HexReadResult {
  int Code = kHexRead;
  int Line = 0;         // 1-based, for the positive codes; lines read, for kHexNoEndRecord
  int Column = 0;       // 1-based, for kHexBadField
  bool Binary = false;  // kHexNoEndRecord: a skipped line held control bytes
};

// The record parser: fills the image's whole buffer with 0xFF, then stores the records
// of `source` up to the end record. On a fault the bytes stored so far stay.
HexReadResult ReadHexRecords(THexFile& image, LineSource* source, StopCheck stop = nullptr);

// Writes the image as Intel HEX records with CR LF line ends, flushing at the end.
// 0, or 1 when a write failed or data lie beyond the 1 MiB that segment records reach.
int WriteHexRecords(const THexFile& image, std::FILE* file);

}  // namespace zazedura
