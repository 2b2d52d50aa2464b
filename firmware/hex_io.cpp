// LoadHex and StoreHex: Intel HEX and Motorola S-record files in and out of the image.
#include "firmware/hex_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>

#include "firmware/hex_file.h"
#include "firmware/line_source.h"

namespace zazedura {

namespace {

// Intel files reach 1 MiB here: TakesFormatFrom stores this as AddressLimit, and IntelData drops
// data records whose base lies at or above it.
constexpr uint32_t kIntelAddressLimit = 0x100000;
// Kept apart from every HexReadCode value; only the record handlers return it, and Read turns it
// into kHexRead.
constexpr int kEndRecord = -100;  // internal: the record ended the text
// The stop check runs on the 4096th line and each later multiple, so its cost stays small.
constexpr int kLinesPerStopCheck = 4096;

// Digit values by character, -1 for anything else: the scan runs for every byte of a file.
constexpr auto kHexDigits = [] {
  std::array<int8_t, 256> digits{};
  digits.fill(-1);
  for (int i = 0; i < 10; ++i) digits['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    digits['A' + i] = static_cast<int8_t>(10 + i);
    digits['a' + i] = static_cast<int8_t>(10 + i);
  }
  return digits;
}();

// The cast to unsigned char keeps bytes above 0x7F at table entries 128 to 255.
int HexDigit(char c) {
  return kHexDigits[static_cast<unsigned char>(c)];
}

// Reads the `width` characters from 1-based `column` like a hexadecimal scan: leading
// spaces are skipped and the first other non-digit ends the value. Characters beyond
// the line are absent, so a field cut off by the line end is read as far as it goes.
bool ScanHex(const TextLine& line, std::size_t column, std::size_t width, uint32_t& value) {
  // Example: on the line ":10" (length 3), column 2 with width 4 is clipped to the two characters
  // "10" and yields 0x10; "1G" yields 1 and still counts as read.
  const std::size_t begin = column - 1;
  const std::size_t end = std::min(begin + width, line.Length);
  std::size_t i = begin;
  while (i < end && line.Text[i] == ' ') ++i;
  value = 0;
  const std::size_t firstDigit = i;
  for (int digit; i < end && (digit = HexDigit(line.Text[i])) >= 0; ++i) {
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  // True once at least one digit was read; a field of spaces alone, or one starting with a
  // non-digit, fails.
  return i > firstDigit;
}

// Bytes no text file holds; tab, form feed and the line ends are text.
bool HoldsControlBytes(const TextLine& line) {
  // Read only for lines skipped before a format is known; the result becomes the Binary flag that
  // SetEndDetail reports.
  return std::any_of(line.Text, line.Text + line.Length, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t' && byte != '\f' && byte != '\v' && byte != '\r') ||
           byte == 0x7F;
  });
}

// Holds the state of one pass over a text: base_ and segmentMode_ from the last Intel base record,
// dataRecords_ counted for the S5 check, and bytes_ with the data bytes of the current record.
class RecordReader {
 public:
  RecordReader(THexFile& image, StopCheck stop) : image_(image), stop_(stop) {}
  HexReadResult Read(LineSource& source);

 private:
  bool TakesFormatFrom(const TextLine& line);
  // Each returns 0 to go on, kEndRecord, or a HexReadCode fault.
  int IntelRecord(const TextLine& line);
  int IntelData(uint32_t offset, uint32_t count);
  int IntelBase(uint32_t type, uint32_t count);
  int MotorolaRecord(const TextLine& line);
  int MotorolaAction(char type, uint32_t address, uint32_t count);
  int ReadBytes(const TextLine& line, std::size_t column, uint32_t count, uint32_t& sum);
  int Store(uint64_t address, uint8_t value);
  int BadField(std::size_t column);
  void ClearBelowFirstAddress();

  THexFile& image_;
  StopCheck stop_;
  bool binary_ = false;
  int column_ = 0;
  uint32_t base_ = 0;
  bool segmentMode_ = false;
  uint32_t dataRecords_ = 0;
  // Count fields are two hex digits, so a record carries at most 255 bytes and this buffer always
  // has room.
  uint8_t bytes_[256] = {};
};

HexReadResult RecordReader::Read(LineSource& source) {
  // Rewinding first lets a source that was already read be parsed from its start; on failure the
  // image buffer is not touched.
  if (!source.Rewind()) return {kHexNoRewind};
  // Bytes that no record covers stay 0xFF, the value PageHex counts as unused.
  std::memset(image_.Data, 0xFF, image_.Size);
  TextLine line;
  int lineNumber = 0;
  while (source.ReadLine(line)) {
    if (lineNumber < INT_MAX) ++lineNumber;  // a number past INT_MAX would need a 2 GiB file
    if (lineNumber % kLinesPerStopCheck == 0 && stop_ != nullptr && stop_()) return {kHexStopped};
    // Lines before the first one starting with ':' or 'S' are skipped, and only they are checked
    // for control bytes. Once Format is set, every later line, blank ones included, goes to that
    // format's parser, so a blank line in an Intel file fails at column 1.
    if (image_.Format == 0 && !TakesFormatFrom(line)) {
      binary_ = binary_ || HoldsControlBytes(line);
      continue;
    }
    const int code = image_.Format == 1 ? IntelRecord(line) : MotorolaRecord(line);
    // Clearing below FirstAddress happens only after an end record; a failed read leaves the bytes
    // stored so far.
    if (code == kEndRecord) {
      ClearBelowFirstAddress();
      return {kHexRead};
    }
    // A column is reported only for bad fields; the other faults carry just the line.
    if (code != 0) return {code, lineNumber, code == kHexBadField ? column_ : 0};
  }
  // The source ran out without an end record; Line tells SetEndDetail how many lines were read,
  // zero for an empty text.
  return {kHexNoEndRecord, lineNumber, 0, binary_};
}

// Only Intel sets AddressLimit; for S-records it keeps its earlier value, which no Motorola path
// reads.
bool RecordReader::TakesFormatFrom(const TextLine& line) {
  if (line.Length == 0) return false;
  if (line.Text[0] == ':') {
    image_.Format = 1;
    image_.AddressLimit = kIntelAddressLimit;
  } else if (line.Text[0] == 'S') {
    image_.Format = 2;
  }
  return image_.Format != 0;
}

// Returns the code so callers can return BadField(column) directly, while Read reports where the
// fault was.
int RecordReader::BadField(std::size_t column) {
  column_ = static_cast<int>(column);
  return kHexBadField;
}

// Reads count bytes of two characters each from column, then the checksum byte right after them,
// adding all of them to sum. For an Intel record with two data bytes, the data sit at columns 10
// and 12 and the checksum at 14.
int RecordReader::ReadBytes(const TextLine& line, std::size_t column, uint32_t count,
                            uint32_t& sum) {
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t value = 0;
    if (!ScanHex(line, column + 2 * k, 2, value)) return BadField(column + 2 * k);
    bytes_[k] = static_cast<uint8_t>(value);
    sum += value;
  }
  uint32_t checksum = 0;
  if (!ScanHex(line, column + 2 * count, 2, checksum)) return BadField(column + 2 * count);
  sum += checksum;
  return 0;
}

// The 64-bit address keeps base plus offset from wrapping; any address at or past Size stops the
// whole read as an overflow.
int RecordReader::Store(uint64_t address, uint8_t value) {
  if (address >= image_.Size) return kHexAddressOverflow;
  image_.Data[address] = value;
  return 0;
}

// Layout: ':' at 1, count at 2, offset at 4, type at 8, data from 10. All bytes, the checksum
// included, must sum to 0 in the low byte: ":0100000041BE" sums 0x01+0x41=0x42, and adding 0xBE
// gives 0x100. The checksum is tested before the type, so an unknown type with a bad checksum
// reports the checksum.
int RecordReader::IntelRecord(const TextLine& line) {
  if (line.Length == 0 || line.Text[0] != ':') return BadField(1);
  uint32_t count = 0;
  uint32_t offset = 0;
  uint32_t type = 0;
  if (!ScanHex(line, 2, 2, count)) return BadField(2);
  if (!ScanHex(line, 4, 4, offset)) return BadField(4);
  if (!ScanHex(line, 8, 2, type)) return BadField(8);
  uint32_t sum = count + (offset >> 8) + (offset & 0xFF) + type;
  if (const int fault = ReadBytes(line, 10, count, sum)) return fault;
  if ((sum & 0xFF) != 0) return kHexChecksum;
  switch (type) {
    case 0:
      return IntelData(offset, count);
    case 1:
      return kEndRecord;
    case 2:
    case 4:
      return IntelBase(type, count);
    // Type 3 passes its checksum and is ignored; types 5 and above are unknown here.
    case 3:
      return 0;
    default:
      return kHexUnknownType;
  }
}

int RecordReader::IntelData(uint32_t offset, uint32_t count) {
  // Data under a base at or above AddressLimit is skipped without a fault.
  if (base_ >= image_.AddressLimit) return 0;
  for (uint32_t k = 0; k < count; ++k) {
    // Segment mode wraps the offset within 64 KiB, so offset 0xFFFF plus one byte lands back at
    // base_; linear mode runs on past the 64 KiB boundary.
    const uint64_t address =
        segmentMode_ ? base_ + ((offset + k) & 0xFFFF) : uint64_t{base_} + offset + k;
    if (const int fault = Store(address, bytes_[k])) return fault;
  }
  return 0;
}

// A base record without exactly its two bytes is broken; taking bytes left over from an
// earlier record would move the data silently.
int RecordReader::IntelBase(uint32_t type, uint32_t count) {
  if (count != 2) return BadField(2);
  const uint32_t high = bytes_[0];
  const uint32_t low = bytes_[1];
  segmentMode_ = type == 2;
  // Segment bytes 12 34 give base 0x12340 (0x1234 times 16); linear bytes 00 08 give base 0x80000.
  base_ = segmentMode_ ? high * 4096 + low * 16 : high << 24 | low << 16;
  return 0;
}

// Address bytes per S-record type; 0 for any other character, including '4' and '6', which
// MotorolaRecord rejects as a bad field at column 2.
uint32_t MotorolaAddressLength(char type) {
  switch (type) {
    case '0':
    case '1':
    case '5':
    case '9':
      return 2;
    case '2':
    case '8':
      return 3;
    case '3':
    case '7':
      return 4;
    default:
      return 0;
  }
}

// Layout: 'S', the type, count at 3, address at 5, then data and checksum. The count covers the
// address, data and checksum bytes, so an S1 record with count 0x13 holds 2 address bytes and 16
// data bytes.
int RecordReader::MotorolaRecord(const TextLine& line) {
  const char type = line.Length >= 2 ? line.Text[1] : '\0';
  const uint32_t addressLength = MotorolaAddressLength(type);
  if (addressLength == 0) return BadField(2);
  uint32_t count = 0;
  uint32_t address = 0;
  if (!ScanHex(line, 3, 2, count)) return BadField(3);
  // Too short a count for its own address would leave a negative number of data bytes.
  if (count < addressLength + 1) return BadField(3);
  if (!ScanHex(line, 5, 2 * addressLength, address)) return BadField(5);
  const uint32_t dataCount = count - 1 - addressLength;
  // Unused upper address bytes are zero, so adding all four bytes works for every address length.
  uint32_t sum =
      count + (address >> 24) + (address >> 16 & 0xFF) + (address >> 8 & 0xFF) + (address & 0xFF);
  if (const int fault = ReadBytes(line, 5 + 2 * addressLength, dataCount, sum)) return fault;
  // With the checksum added, the low byte of the sum must be 0xFF here rather than 0.
  if ((sum & 0xFF) != 0xFF) return kHexChecksum;
  return MotorolaAction(type, address, dataCount);
}

// S0 fills Header with its bytes (at most 252, so they fit) and restarts the data record count. S5
// compares its address field with the number of S1, S2 or S3 records since then. S7, S8 and S9 end
// the text without using their address, and data types are counted and stored.
int RecordReader::MotorolaAction(char type, uint32_t address, uint32_t count) {
  switch (type) {
    case '0':
      std::memset(image_.Header, 0, sizeof image_.Header);
      std::memcpy(image_.Header, bytes_, count);
      dataRecords_ = 0;
      return 0;
    case '5':
      return address == dataRecords_ ? 0 : kHexCountMismatch;
    case '7':
    case '8':
    case '9':
      return kEndRecord;
    default:
      break;
  }
  ++dataRecords_;
  for (uint32_t k = 0; k < count; ++k) {
    if (const int fault = Store(uint64_t{address} + k, bytes_[k])) return fault;
  }
  return 0;
}

// FirstAddress may exceed a small image (a bootloader comparison image, say).
void RecordReader::ClearBelowFirstAddress() {
  // Runs only after a successful read and resets every byte below FirstAddress to 0xFF; the min
  // keeps it inside the buffer.
  if (image_.FirstAddress <= 0) return;
  const uint32_t end = std::min(static_cast<uint32_t>(image_.FirstAddress), image_.Size);
  std::memset(image_.Data, 0xFF, end);
}

// Writes the image in rows of 16 bytes. base_ holds the segment last written, so a new segment
// record goes out only when data leave its 64 KiB window.
class RecordWriter {
 public:
  RecordWriter(const THexFile& image, std::FILE* file) : image_(image), file_(file) {}
  bool WriteAll();

 private:
  int FirstDataColumn(uint64_t row) const;  // -1 for an empty row
  int LastDataColumn(uint64_t row) const;
  bool WriteRow(uint64_t row, int firstData, bool previousEmpty, bool nextEmpty);
  bool WriteSegment(uint32_t start);
  bool WriteRecord(const uint8_t* bytes, std::size_t count);
  uint8_t At(uint64_t offset) const { return offset < image_.Size ? image_.Data[offset] : 0xFF; }

  const THexFile& image_;
  std::FILE* file_;
  bool haveBase_ = false;
  uint32_t base_ = 0;
};

bool RecordWriter::WriteAll() {
  // Rounds up: Size 40 gives 3 rows. An image without data gives none, and only the end record is
  // written.
  const uint64_t rows = image_.Data == nullptr ? 0 : (uint64_t{image_.Size} + 15) / 16;
  // Each row's FirstDataColumn is computed once and carried into the next pass as current, so
  // WriteRow learns from next whether the run ends here.
  int current = rows > 0 ? FirstDataColumn(0) : -1;
  bool previousEmpty = true;
  for (uint64_t row = 0; row < rows; ++row) {
    const int next = row + 1 < rows ? FirstDataColumn(row + 1) : -1;
    if (current >= 0 && !WriteRow(row, current, previousEmpty, next < 0)) return false;
    previousEmpty = current < 0;
    current = next;
  }
  // Count 0, offset 0, type 1, written as ":00000001FF".
  static constexpr uint8_t kEnd[] = {0x00, 0x00, 0x00, 0x01};
  return WriteRecord(kEnd, sizeof kEnd) && std::fflush(file_) == 0;
}

int RecordWriter::FirstDataColumn(uint64_t row) const {
  for (int column = 0; column < 16; ++column) {
    if (At(row * 16 + column) != 0xFF) return column;
  }
  return -1;
}

// Called only for rows that hold data, so returning 0 means column 0 holds the row's only byte.
int RecordWriter::LastDataColumn(uint64_t row) const {
  for (int column = 15; column > 0; --column) {
    if (At(row * 16 + column) != 0xFF) return column;
  }
  return 0;
}

// A run of non-empty rows goes out as whole 16-byte records, trimmed only at the run's
// first data byte (never in row 0) and after its last one.
bool RecordWriter::WriteRow(uint64_t row, int firstData, bool previousEmpty, bool nextEmpty) {
  // Example: with row 1 empty and row 2 holding data from column 5, the record starts at address
  // 0x25. A row inside a run starts at column 0 even where it holds 0xFF bytes.
  const int first = row == 0 || !previousEmpty ? 0 : firstData;
  const int last = nextEmpty ? LastDataColumn(row) : 15;
  const uint64_t start = row * 16 + first;
  const uint32_t count = static_cast<uint32_t>(last - first + 1);
  // A segment record goes out before the first data record and whenever this record would end past
  // base_ + 0xFFFF.
  if (!haveBase_ || start + count - 1 > uint64_t{base_} + 0xFFFF) {
    if (!WriteSegment(static_cast<uint32_t>(start))) return false;
  }
  // Segment records reach 1 MiB only; data above it would land at a wrong address.
  if (start + count - 1 - base_ > 0xFFFF) return false;
  const uint32_t offset = static_cast<uint32_t>(start - base_);
  // Count, offset high byte, offset low byte, type 00, then the data bytes.
  uint8_t record[4 + 16] = {static_cast<uint8_t>(count), static_cast<uint8_t>(offset >> 8),
                            static_cast<uint8_t>(offset), 0x00};
  std::memcpy(record + 4, image_.Data + start, count);
  return WriteRecord(record, 4 + count);
}

bool RecordWriter::WriteSegment(uint32_t start) {
  // Rounds start down to 16 within the first 1 MiB: start 0x12345 gives base 0x12340, sent as
  // segment 0x1234. Start 0x100000 masks to base 0, so the range check in WriteRow then returns
  // false.
  base_ = start & 0xFFFF0;
  haveBase_ = true;
  const uint8_t record[] = {
      0x02, 0x00, 0x00, 0x02, static_cast<uint8_t>(base_ >> 12), static_cast<uint8_t>(base_ >> 4)};
  return WriteRecord(record, sizeof record);
}

bool RecordWriter::WriteRecord(const uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Room for ':', the longest record (4 header, 16 data and 1 checksum byte) at two digits per
  // byte, and CR LF.
  char text[1 + 2 * (4 + 16 + 1) + 2];
  std::size_t length = 0;
  text[length++] = ':';
  uint8_t sum = 0;
  auto put = [&](uint8_t value) {
    text[length++] = kDigits[value >> 4];
    text[length++] = kDigits[value & 0x0F];
  };
  for (std::size_t i = 0; i < count; ++i) {
    put(bytes[i]);
    sum = static_cast<uint8_t>(sum + bytes[i]);
  }
  // The two's complement of the byte sum, so a reader adding every byte gets 0; the end record's
  // bytes sum to 1, which gives FF.
  put(static_cast<uint8_t>(-sum));
  text[length++] = '\r';
  text[length++] = '\n';
  return std::fwrite(text, 1, length, file_) == length;
}

// Binary mode everywhere: CR LF handling is ours, so Linux and Windows read and write
// the same bytes.
std::FILE* CreateOutputFile(const std::filesystem::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

// Turns an errno value into the system's message text through the generic category.
std::string SystemReason(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The end of the text hides four different files: tell them apart.
void SetEndDetail(THexFile& image, const HexReadResult& result) {
  // The checks run in this order: no line at all, then no format with control bytes, then no
  // format, then which format was cut short.
  char* text = image.ErrorDetail;
  const std::size_t room = sizeof image.ErrorDetail;
  if (result.Line == 0) {
    std::snprintf(text, room, "the file is empty");
  } else if (image.Format == 0 && result.Binary) {
    std::snprintf(text, room, "binary data, not Intel HEX or S-record text");
  } else if (image.Format == 0) {
    std::snprintf(text, room, "none of its %d lines starts with ':' or 'S': no HEX records",
                  result.Line);
  } else if (image.Format == 1) {
    std::snprintf(text, room,
                  "Intel HEX cut short: the text ends after line %d without the end record "
                  ":00000001FF",
                  result.Line);
  } else {
    std::snprintf(text, room,
                  "S-record text ends after line %d without an end record (S7, S8 or S9)",
                  result.Line);
  }
}

// kHexBadField and any other code fall to the default, the only message that carries a column.
void SetLoadError(THexFile& image, const HexReadResult& result) {
  char* text = image.ErrorText;
  const std::size_t room = sizeof image.ErrorText;
  switch (result.Code) {
    case kHexNoText:
      std::snprintf(text, room, "LoadHex: Not enought memory !");
      break;
    case kHexNoRewind:
      std::snprintf(text, room, "LoadHex: Fail access to file !");
      break;
    case kHexNoEndRecord:
      std::snprintf(text, room, "LoadHex: Unexpected end of file !");
      SetEndDetail(image, result);
      break;
    case kHexStopped:
      std::snprintf(text, room, "LoadHex: Interrupted !");
      break;
    case kHexAddressOverflow:
      std::snprintf(text, room, "LoadHex: Address space overflow (line:%i) !", result.Line);
      break;
    case kHexChecksum:
      std::snprintf(text, room, "LoadHex: Checksum error (line:%i) !", result.Line);
      break;
    case kHexUnknownType:
      std::snprintf(text, room, "LoadHex: Unknown rectype (line:%i) !", result.Line);
      break;
    case kHexCountMismatch:
      std::snprintf(text, room, "LoadHex: Record count error (line:%i) !", result.Line);
      break;
    default:
      std::snprintf(text, room, "LoadHex: Error in file (line:%i, char:%i) !", result.Line,
                    result.Column);
  }
}

}  // namespace

HexReadResult ReadHexRecords(THexFile& image, LineSource* source, StopCheck stop) {
  // Format is reset before the checks, so Read detects the format anew and a failure here leaves
  // Format 0.
  image.Format = 0;
  if (image.Data == nullptr || source == nullptr) return {kHexNoText};
  return RecordReader(image, stop).Read(*source);
}

int WriteHexRecords(const THexFile& image, std::FILE* file) {
  return RecordWriter(image, file).WriteAll() ? 0 : 1;
}

int THexFile::Loaded(const HexReadResult& result) {
  if (result.Code != kHexRead) {
    SetLoadError(*this, result);
    return 1;
  }
  // Pages are 16 bytes; an image that is all 0xFF counts as a failure and is reported as empty.
  const int used = PageHex(16);
  if (used < 0) SetError("LoadHex: PageHex - Not enought memory !");
  if (used == 0) SetError("LoadHex: PageHex - Empty hex file !");
  return used > 0 ? 0 : 1;
}

int THexFile::LoadHex(const std::filesystem::path& path) {
  SetDetail("");
  // With a provider installed and not disabled on this thread, the text comes from the provider
  // and path is ignored.
  if (const HexTextProvider provider = LoadHexSource()) {
    return Loaded(ReadHexRecords(*this, provider().get()));
  }
  // Otherwise the file is read whole and parsed from memory; when the read fails, the system's
  // reason becomes the detail.
  const WholeFile file = ReadWholeFile(path);
  if (!file) {
    SetError("LoadHex: Can't open file !");
    SetDetail(file.Reason.c_str());
    return 1;
  }
  return LoadHex(file.Bytes);
}

int THexFile::LoadHex(std::span<const uint8_t> text, StopCheck stop) {
  SetDetail("");
  // The source reads the caller's bytes in place, so they must stay alive for the call;
  // LineEnds::Text lets a lone CR end a line too.
  ViewLineSource source(reinterpret_cast<const char*>(text.data()), text.size(), LineEnds::Text);
  return Loaded(ReadHexRecords(*this, &source, stop));
}

int THexFile::StoreHex(const std::filesystem::path& path) {
  SetDetail("");
  std::FILE* file = CreateOutputFile(path);
  if (file == nullptr) {
    SetError("StoreHex: Can't create file !");
    // errno is read right after the failed open, before anything else can change it.
    SetDetail(SystemReason(errno).c_str());
    return 1;
  }
  const int written = WriteHexRecords(*this, file);
  // Buffered records reach the disk only at the close; a failed close is a lost file.
  const bool closed = std::fclose(file) == 0;
  if (written != 0 || !closed) {
    SetError("StoreHex: error writing to hex file !");
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- whole files

namespace {

// A refused file carries no bytes, only the fault and its reason.
WholeFile Refused(WholeFileFault fault, std::string reason) {
  WholeFile file;
  file.Fault = fault;
  file.Reason = std::move(reason);
  return file;
}

std::string TooLargeReason() {
  // kMaxInputFileBytes >> 20 gives 64, so the text reads "larger than 64 MiB: no firmware is".
  return "larger than " + std::to_string(kMaxInputFileBytes >> 20) + " MiB: no firmware is";
}

#ifndef _WIN32
std::string NotRegularReason(mode_t mode) {
  // A directory gets the system's own words for EISDIR; the other types get fixed text.
  if (S_ISDIR(mode)) return SystemReason(EISDIR);
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
  return "not a regular file";
}

// Closes the descriptor on every return from ReadWholeFile; copying is deleted so one descriptor
// is never closed twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};
#endif

}  // namespace

WholeFile ReadWholeStream(int fd, StopCheck stop) {
  constexpr std::size_t kChunk = std::size_t{1} << 16;
#ifdef _WIN32
  _setmode(fd, _O_BINARY);  // a firmware file's bytes, not text with CR LF folded
#endif
  WholeFile file;
  std::vector<uint8_t>& bytes = file.Bytes;
  for (;;) {
    // Stop and size are checked before each read, so a stream of exactly 64 MiB still reaches its
    // end: after 1024 chunks, have equals the limit and one more read returns 0.
    if (stop != nullptr && stop()) return Refused(WholeFileFault::kStopped, "interrupted");
    const std::size_t have = bytes.size();
    if (have > kMaxInputFileBytes) return Refused(WholeFileFault::kTooLarge, TooLargeReason());
    // Grows the buffer by one chunk, reads into its tail, then shrinks it to the bytes actually
    // read; a failed read adds none.
    bytes.resize(have + kChunk);
    const ssize_t got = ::read(fd, bytes.data() + have, kChunk);
    bytes.resize(have + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    // A zero-byte read is the end of the stream.
    if (got == 0) return file;
    // An interrupted read comes round to the stop check.
    if (got < 0 && errno != EINTR) {
      return Refused(WholeFileFault::kReadFailed, SystemReason(errno));
    }
  }
}

#ifndef _WIN32
WholeFile ReadWholeFile(const std::filesystem::path& path, StopCheck stop) {
  // O_NONBLOCK: opening a FIFO nobody writes to would wait for a writer.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return Refused(WholeFileFault::kCannotOpen, SystemReason(errno));
  struct stat st {};
  // fstat on the opened descriptor checks the very file that was opened, not whatever the path
  // names later.
  if (::fstat(fd.Get(), &st) != 0) return Refused(WholeFileFault::kCannotOpen, SystemReason(errno));
  if (!S_ISREG(st.st_mode))
    return Refused(WholeFileFault::kNotRegular, NotRegularReason(st.st_mode));
  // The size check refuses a large file before any read; ReadWholeStream still bounds a file that
  // grows while it is read.
  if (static_cast<uint64_t>(st.st_size) > kMaxInputFileBytes) {
    return Refused(WholeFileFault::kTooLarge, TooLargeReason());
  }
  return ReadWholeStream(fd.Get(), stop);
}
#else
WholeFile ReadWholeFile(const std::filesystem::path& path, StopCheck stop) {
  std::error_code error;
  // Type and existence are checked by path before opening; an error from the check is reported as
  // cannot open.
  if (!std::filesystem::is_regular_file(path, error)) {
    if (error) return Refused(WholeFileFault::kCannotOpen, error.message());
    return Refused(WholeFileFault::kNotRegular, "not a regular file");
  }
  std::FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return Refused(WholeFileFault::kCannotOpen, SystemReason(errno));
  WholeFile whole;
  uint8_t chunk[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    whole.Bytes.insert(whole.Bytes.end(), chunk, chunk + got);
    // Reading stops once the limit is passed or the stop check fires. The checks after the close
    // choose the fault: too large first, then stopped, then read failed.
    if (whole.Bytes.size() > kMaxInputFileBytes || (stop != nullptr && stop())) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (whole.Bytes.size() > kMaxInputFileBytes)
    return Refused(WholeFileFault::kTooLarge, TooLargeReason());
  if (stop != nullptr && stop()) return Refused(WholeFileFault::kStopped, "interrupted");
  if (failed) return Refused(WholeFileFault::kReadFailed, "read failed");
  return whole;
}
#endif

}  // namespace zazedura
