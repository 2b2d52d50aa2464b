/*
 * Tests the firmware image reader and writer. Line sources split text into lines; ReadHexRecords
 * places Intel HEX and S-record data into a THexFile; LoadHex loads from a file, from bytes or
 * from an installed source and reports errors by line and column. ReadWholeFile refuses
 * non-regular and oversized inputs, and StoreHex's Intel output is compared byte for byte. The
 * Intel and Srec helpers build records with correct checksums, so each case breaks only what it
 * tests, and TempDir gives every test its own scratch directory. The last group, when objcopy or
 * srec_cat is found, round-trips seeded random sparse images through them.
 */
#include "firmware/hex_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "firmware/hex_file.h"
#include "firmware/line_source.h"
#include "firmware/platform.h"

namespace zazedura {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- helpers

std::string Hex(uint32_t value, int digits) {
  // Sixteen characters hold up to eight digits and the terminator, enough for any 32-bit value.
  char text[16];
  // Upper-case hex padded with zeros to the given width, as Hex(0x1A, 4) gives "001A".
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// An Intel record with a correct checksum.
std::string Intel(uint8_t type, uint16_t offset, const Bytes& data) {
  // Sums the count, both offset bytes, the type and each data byte. The checksum is the two's
  // complement of the low byte, so ":0100000001" gets 0x100 - 2 = 0xFE. The final mask turns a low
  // byte of 0 into "00" instead of 0x100.
  uint32_t sum = static_cast<uint32_t>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
  std::string line(1, ':');
  line += Hex(static_cast<uint32_t>(data.size()), 2) + Hex(offset, 4) + Hex(type, 2);
  for (uint8_t b : data) {
    line += Hex(b, 2);
    sum += b;
  }
  return line + Hex((0x100 - (sum & 0xFF)) & 0xFF, 2) + "\n";
}

// An S-record with a correct checksum; the address width follows the type.
std::string Srec(char type, uint32_t address, const Bytes& data) {
  // Two address bytes for S0, S1, S5 and S9, three for S2 and S8, and four for S3 and S7. The
  // count covers address, data and the checksum byte. The checksum is the one's complement of the
  // sum's low byte, so Srec('9', 0, {}) has count 3 and gives "S9030000FC".
  const int width = type == '2' || type == '8' ? 3 : type == '3' || type == '7' ? 4 : 2;
  const uint32_t count = static_cast<uint32_t>(data.size()) + width + 1;
  uint32_t sum = count;
  for (int i = 0; i < width; ++i) sum += (address >> (8 * i)) & 0xFF;
  std::string line = std::string("S") + type + Hex(count, 2) + Hex(address, 2 * width);
  for (uint8_t b : data) {
    line += Hex(b, 2);
    sum += b;
  }
  return line + Hex(~sum & 0xFF, 2) + "\n";
}

// Count 0, offset 0, type 1: the sum 1 makes the checksum FF.
const std::string kIntelEnd = ":00000001FF\n";

// Puts a CR before each LF and leaves any lone CR as it is.
std::string CrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Read in binary mode so CR bytes reach the comparison unchanged.
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& path, const std::string& text) {
  // Binary mode keeps the stream from translating line feeds, so the file holds exactly the bytes
  // of the test's text.
  std::ofstream(path, std::ios::binary) << text;
}

// A directory of the running test's own, removed with everything in it afterwards.
class TempDir {
 public:
  // The suite name, test name and a random number keep repeated or concurrent runs out of each
  // other's directories.
  TempDir() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ =
        fs::temp_directory_path() / ("zazedura-" + std::string(test->test_suite_name()) + "-" +
                                     test->name() + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

Bytes ImageBytes(const THexFile& image) {
  return Bytes(image.Data, image.Data + image.Size);
}

// ---------------------------------------------------------------- line sources

struct SplitCase {
  const char* name;
  std::string text;
  LineEnds ends;
  std::vector<std::string> lines;
};

std::vector<std::string> ReadLines(LineSource& source) {
  std::vector<std::string> lines;
  TextLine line;
  while (source.ReadLine(line)) lines.emplace_back(line.Text, line.Length);
  return lines;
}

TEST(LineSources, SplitAtEveryKindOfLineEnd) {
  // 254 characters, the longest line a TextLine holds whole; the 300-character case shows a longer
  // line returned as 254 and then 46.
  const std::string full(254, 'a');
  // Text mode drops the CR before an LF and lets a lone CR end a line. Byte-exact mode keeps CRs
  // and ends lines only at LF, so a CR that falls past 254 characters comes back as a line of its
  // own. A byte-order mark is skipped only at the very start of the text.
  const SplitCase cases[] = {
      {"last line without line feed", "one\ntwo", LineEnds::Text, {"one", "two"}},
      {"empty text", "", LineEnds::Text, {}},
      {"empty lines count", "\n\nx\n", LineEnds::Text, {"", "", "x"}},
      {"CR LF in text mode", "a\r\nb\r\n", LineEnds::Text, {"a", "b"}},
      {"CR LF byte-exact", "a\r\nb\r\n", LineEnds::ByteExact, {"a\r", "b\r"}},
      {"lone CR ends a line", "a\rb\n\r", LineEnds::Text, {"a", "b", ""}},
      {"CR only, as old Macs wrote", "a\rb\r", LineEnds::Text, {"a", "b"}},
      {"CR CR LF is an empty line between", "a\r\r\nb", LineEnds::Text, {"a", "", "b"}},
      {"lone CR byte-exact", "a\rb\n", LineEnds::ByteExact, {"a\rb"}},
      {"byte-order mark before the first line",
       "\xEF\xBB\xBF"
       "a\nb",
       LineEnds::Text,
       {"a", "b"}},
      {"byte-order mark byte-exact",
       "\xEF\xBB\xBF"
       "a\r\n",
       LineEnds::ByteExact,
       {"a\r"}},
      {"only a byte-order mark", "\xEF\xBB\xBF", LineEnds::Text, {}},
      {"a mark further on is text", "a\n\xEF\xBB\xBF", LineEnds::Text, {"a", "\xEF\xBB\xBF"}},
      {"half a mark is text",
       "\xEF\xBB"
       "x",
       LineEnds::Text,
       {"\xEF\xBB"
        "x"}},
      {"NUL is a character", std::string("a\0b\n", 4), LineEnds::Text, {std::string("a\0b", 3)}},
      {"longest line is one line", full + "\nx", LineEnds::Text, {full, "x"}},
      {"longest line with CR LF", full + "\r\nx", LineEnds::Text, {full, "x"}},
      {"CR LF just inside the longest line",
       full.substr(1) + "\r\nx",
       LineEnds::Text,
       {full.substr(1), "x"}},
      {"CR past the longest line byte-exact",
       full + "\r\nx",
       LineEnds::ByteExact,
       {full, "\r", "x"}},
      {"longer line continues",
       std::string(300, 'b') + "\n",
       LineEnds::Text,
       {std::string(254, 'b'), std::string(46, 'b')}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferLineSource buffer(c.text, c.ends);
    EXPECT_EQ(ReadLines(buffer), c.lines);
    // Each source is read twice with a rewind between, so a rewind must restart the text, mark
    // skipping included.
    ASSERT_TRUE(buffer.Rewind());
    EXPECT_EQ(ReadLines(buffer), c.lines);
    WriteAll(dir / "lines.txt", c.text);
    // Tiny chunks put every line end and CR LF pair across a refill.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(chunk);
      std::FILE* file = OpenPathFile(dir / "lines.txt", "rb");
      ASSERT_NE(file, nullptr);
      // The last argument sets how many bytes each refill reads from the file.
      FileLineSource source(file, c.ends, chunk);
      EXPECT_EQ(ReadLines(source), c.lines);
      ASSERT_TRUE(source.Rewind());
      EXPECT_EQ(ReadLines(source), c.lines);
      std::fclose(file);
    }
  }
}

// ---------------------------------------------------------------- record parser

struct PlaceCase {
  const char* name;
  std::string text;
  uint32_t size;
  int32_t firstAddress;
  // Each pair is an address and the bytes expected from it.
  std::vector<std::pair<uint32_t, Bytes>> expected;  // everything else stays 0xFF
  LineEnds ends = LineEnds::Text;
};

TEST(ReadHexRecords, PlacesEveryRecordWhereItBelongs) {
  // Segment 0x1000 gives base 0x10000, so offset 0x10 lands at 0x10010. In segment mode, offset
  // 0xFFFF puts 01 at 0x1FFFF and wraps 02 to offset 0, at 0x10000. Linear base 0x0001 puts the
  // same record at 0x1FFFF and 0x20000. The data under linear base 0x100000 is dropped rather than
  // reported. With FirstAddress 0xC000, the bytes at 0x8000 and 0xBFFF are erased at the end
  // record and only 0xC000 keeps its 3. After an S0, the count in S5 restarts, so S5 with count 1
  // matches the single S1 that follows.
  const PlaceCase cases[] = {
      {"16-bit offset without extended records",
       Intel(0, 0x1234, {0xAA, 0xBB}) + kIntelEnd,
       0x20000,
       0,
       {{0x1234, {0xAA, 0xBB}}}},
      {"segment 0x1000 moves offset 0x10 to 0x10010",
       Intel(2, 0, {0x10, 0x00}) + Intel(0, 0x0010, {0x01}) + kIntelEnd,
       0x20000,
       0,
       {{0x10010, {0x01}}}},
      {"segment mode wraps at the offset's end",
       Intel(2, 0, {0x10, 0x00}) + Intel(0, 0xFFFF, {0x01, 0x02}) + kIntelEnd,
       0x20000,
       0,
       {{0x10000, {0x02}}, {0x1FFFF, {0x01}}}},
      {"linear mode runs on past the offset's end",
       Intel(4, 0, {0x00, 0x01}) + Intel(0, 0xFFFF, {0x01, 0x02}) + kIntelEnd,
       0x30000,
       0,
       {{0x1FFFF, {0x01, 0x02}}}},
      {"linear base 0x100000 is ignored without overflow",
       Intel(4, 0, {0x00, 0x10}) + Intel(0, 0xFFF0, Bytes(16, 0x11)) + Intel(4, 0, {0, 0}) +
           Intel(0, 0x0001, {0x22}) + kIntelEnd,
       0x100,
       0,
       {{0x0001, {0x22}}}},
      {"a linear record after segment mode",
       Intel(2, 0, {0x10, 0x00}) + Intel(4, 0, {0x00, 0x02}) + Intel(0, 0xFFFF, {1, 2}) + kIntelEnd,
       0x40000,
       0,
       {{0x2FFFF, {1, 2}}}},
      {"odd byte count, start address ignored",
       Intel(3, 0, {0, 0, 0x12, 0x34}) + Intel(0, 0x0100, {1, 2, 3}) + kIntelEnd,
       0x20000,
       0,
       {{0x0100, {1, 2, 3}}}},
      {"comments before the first record, spaces and lower case in fields",
       "; made by hand\n\n: 1000000AA55\n:01000100bb43\n" + kIntelEnd,
       0x100,
       0,
       {{0, {0xAA, 0xBB}}}},
      {"nothing after the end record is read",
       Intel(0, 0, {0x5A}) + kIntelEnd + "garbage\n:zz\n",
       0x100,
       0,
       {{0, {0x5A}}}},
      {"CR LF read byte-exact: the CR trails the checksum",
       ":0100000055AA\r\n:00000001FF\r\n",
       0x100,
       0,
       {{0, {0x55}}},
       LineEnds::ByteExact},
      {"bytes below FirstAddress are erased at the end record",
       Intel(0, 0x8000, {1}) + Intel(0, 0xBFFF, {2, 3}) + kIntelEnd,
       0x10000,
       0xC000,
       {{0xC000, {3}}}},
      {"FirstAddress beyond a small image", Intel(0, 0x10, {1}) + kIntelEnd, 0x100, 0xC000, {}},
      {"S-record: S0 header, three S1, count 3",
       Srec('0', 0, {'H', 'D', 'R'}) + Srec('1', 0x10, {1}) + Srec('1', 0x11, {2}) +
           Srec('1', 0x20, {}) + Srec('5', 3, {}) + Srec('9', 0, {}),
       0x100,
       0,
       {{0x10, {1, 2}}}},
      {"S-record: S2 and S3 addresses, S8 ends",
       Srec('2', 0x012345, {7, 8}) + Srec('3', 0x00000100, {9}) + Srec('8', 0, {}),
       0x20000,
       0,
       {{0x100, {9}}, {0x12345, {7, 8}}}},
      {"S-record: S0 restarts the count, S7 ends, column 1 is any character",
       Srec('1', 0, {1}) + Srec('0', 0, {}) + "X" + Srec('1', 1, {2}).substr(1) + Srec('5', 1, {}) +
           Srec('7', 0, {}) + "S5030005F7\n",
       0x100,
       0,
       {{0, {1, 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THexFile image(c.size);
    image.FirstAddress = c.firstAddress;
    BufferLineSource source(c.text, c.ends);
    const HexReadResult result = ReadHexRecords(image, &source);
    ASSERT_EQ(result.Code, kHexRead) << "line " << result.Line << " column " << result.Column;
    // The parser erases the image to 0xFF, so every address outside the listed runs must read
    // 0xFF.
    Bytes expected(c.size, 0xFF);
    for (const auto& [address, bytes] : c.expected) {
      std::copy(bytes.begin(), bytes.end(), expected.begin() + address);
    }
    EXPECT_EQ(ImageBytes(image), expected);
  }
}

TEST(ReadHexRecords, KeepsFormatLimitAndHeader) {
  THexFile image(0x100);
  // Zero here proves that the 0x100000 checked below is set by the parse itself.
  image.AddressLimit = 0;  // a value set beforehand must not matter
  BufferLineSource intel(Intel(0, 0, {1}) + kIntelEnd, LineEnds::Text);
  ASSERT_EQ(ReadHexRecords(image, &intel).Code, kHexRead);
  EXPECT_EQ(image.Format, 1u);
  EXPECT_EQ(image.AddressLimit, 0x100000u);

  // The second, shorter S0 must replace the first completely, leaving "new" with nothing of the
  // longer name after it.
  const std::string text = Srec('0', 0, {'o', 'l', 'd', '-', 'n', 'a', 'm', 'e'}) +
                           Srec('0', 0, {'n', 'e', 'w'}) + Srec('1', 0, {1}) + Srec('9', 0, {});
  BufferLineSource motorola(text, LineEnds::Text);
  ASSERT_EQ(ReadHexRecords(image, &motorola).Code, kHexRead);
  EXPECT_EQ(image.Format, 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(image.Header), "new");
}

// A source whose rewind fails, to reach kHexNoRewind; it never yields a line.
class NoRewind : public LineSource {
 public:
  bool Rewind() override { return false; }
  bool ReadLine(TextLine&) override { return false; }
};

TEST(ReadHexRecords, ResultCodesCarryLineAndColumn) {
  THexFile unsized;
  BufferLineSource valid(Intel(0, 0, {1}) + kIntelEnd, LineEnds::Text);
  // An image with no buffer is refused even with valid text, and its Format is reset from 2 to 0.
  unsized.Format = 2;
  EXPECT_EQ(ReadHexRecords(unsized, &valid).Code, kHexNoText);
  EXPECT_EQ(unsized.Format, 0u);

  THexFile image(0x100);
  EXPECT_EQ(ReadHexRecords(image, nullptr).Code, kHexNoText);
  NoRewind stuck;
  EXPECT_EQ(ReadHexRecords(image, &stuck).Code, kHexNoRewind);
  BufferLineSource unended(Intel(0, 0, {1}), LineEnds::Text);
  EXPECT_EQ(ReadHexRecords(image, &unended).Code, kHexNoEndRecord);

  BufferLineSource broken("#\n" + Intel(0, 0, {1}) + ":01zzzz0001FE\n", LineEnds::Text);
  const HexReadResult result = ReadHexRecords(image, &broken);
  EXPECT_EQ(result.Code, kHexBadField);
  EXPECT_EQ(result.Line, 3);
  EXPECT_EQ(result.Column, 4);
}

TEST(ReadHexRecords, AFaultKeepsTheBytesStoredBeforeIt) {
  THexFile image(0x100);
  // Zero fill proves the parser erases the buffer to 0xFF before reading.
  std::memset(image.Data, 0x00, image.Size);  // the parser erases first
  // Three bytes from 0xFE in a 0x100 image: 1 and 2 fill 0xFE and 0xFF, and the third passes the
  // end.
  BufferLineSource source(Intel(0, 0x00FE, {1, 2, 3}) + kIntelEnd, LineEnds::Text);
  EXPECT_EQ(ReadHexRecords(image, &source).Code, kHexAddressOverflow);
  Bytes expected(0x100, 0xFF);
  expected[0xFE] = 1;
  expected[0xFF] = 2;
  EXPECT_EQ(ImageBytes(image), expected);
}

// ---------------------------------------------------------------- LoadHex

class HexFiles : public ::testing::Test {
 protected:
  // Clears any installed source so it cannot reach a later test.
  void TearDown() override { SetLoadHexSource(nullptr); }

  int LoadText(THexFile& image, const std::string& text) {
    WriteAll(dir / "in.hex", text);
    return image.LoadHex(dir / "in.hex");
  }

  TempDir dir;
};

struct FailCase {
  const char* name;
  std::string text;
  const char* error;
};

TEST_F(HexFiles, LoadFailuresNameTheirLineAndColumn) {
  const std::string longComment(300, '#');  // read as two lines
  const FailCase cases[] = {
      {"empty file", "", "LoadHex: Unexpected end of file !"},
      {"comments only", "; nothing\n\n", "LoadHex: Unexpected end of file !"},
      {"no end record", Intel(0, 0, {1}), "LoadHex: Unexpected end of file !"},
      {"skipped lines count", longComment + "\n\n" + ":0100000001FF\n",
       "LoadHex: Checksum error (line:4) !"},
      {"line without colon", Intel(0, 0, {1}) + "0100000001FE\n",
       "LoadHex: Error in file (line:2, char:1) !"},
      {"empty line between records", Intel(0, 0, {1}) + "\n" + kIntelEnd,
       "LoadHex: Error in file (line:2, char:1) !"},
      {"byte count", ":zz00000001FE\n", "LoadHex: Error in file (line:1, char:2) !"},
      {"address", ":01zzzz0001FE\n", "LoadHex: Error in file (line:1, char:4) !"},
      {"record type", ":010000zz01FE\n", "LoadHex: Error in file (line:1, char:8) !"},
      {"third data byte", ":03000000AABBzz00\n", "LoadHex: Error in file (line:1, char:14) !"},
      {"checksum", ":0100000001\n", "LoadHex: Error in file (line:1, char:12) !"},
      {"record cut by the line end", ":1000000000112233445566778899\n",
       "LoadHex: Error in file (line:1, char:30) !"},
      {"record longer than a line", Intel(0, 0, Bytes(0x80, 0x11)) + kIntelEnd,
       "LoadHex: Error in file (line:1, char:256) !"},
      {"wrong checksum", ":0100000001FF\n", "LoadHex: Checksum error (line:1) !"},
      {"type 05", Intel(5, 0, {0, 0, 0, 0}) + kIntelEnd, "LoadHex: Unknown rectype (line:1) !"},
      {"segment record with one byte", Intel(2, 0, {0x10}) + kIntelEnd,
       "LoadHex: Error in file (line:1, char:2) !"},
      {"linear record with three bytes", Intel(4, 0, {0, 1, 0}) + kIntelEnd,
       "LoadHex: Error in file (line:1, char:2) !"},
      {"data beyond the image", Intel(0, 0, {1}) + Intel(0, 0xFFFF, {1, 2}) + kIntelEnd,
       "LoadHex: Address space overflow (line:2) !"},
      {"only erased bytes", Intel(0, 0, {0xFF, 0xFF}) + kIntelEnd,
       "LoadHex: PageHex - Empty hex file !"},
      {"S type 4", "S4030000FC\n", "LoadHex: Error in file (line:1, char:2) !"},
      {"S type 6", Srec('1', 0, {1}) + "S6030000FC\n", "LoadHex: Error in file (line:2, char:2) !"},
      {"S type missing", Srec('1', 0, {1}) + "S\n", "LoadHex: Error in file (line:2, char:2) !"},
      {"S byte count", "S1zz0000FC\n", "LoadHex: Error in file (line:1, char:3) !"},
      {"S count shorter than its address", "S1020000FD\n",
       "LoadHex: Error in file (line:1, char:3) !"},
      {"S count zero", "S300\n", "LoadHex: Error in file (line:1, char:3) !"},
      {"S address", "S104zz0001FA\n", "LoadHex: Error in file (line:1, char:5) !"},
      {"S1 second data byte", "S105000001zzF9\n", "LoadHex: Error in file (line:1, char:11) !"},
      {"S2 first data byte", "S20500000zzzF9\n", "LoadHex: Error in file (line:1, char:11) !"},
      {"S3 first data byte", "S30600000000zzF9\n", "LoadHex: Error in file (line:1, char:13) !"},
      {"S checksum", "S104000001\n", "LoadHex: Error in file (line:1, char:11) !"},
      {"S wrong checksum", "S1040000010A\n", "LoadHex: Checksum error (line:1) !"},
      {"S5 count differs",
       Srec('1', 0, {1}) + Srec('1', 1, {2}) + Srec('5', 3, {}) + Srec('9', 0, {}),
       "LoadHex: Record count error (line:3) !"},
      {"S data beyond the image", Srec('3', 0xFFFFFFFF, {1}) + Srec('7', 0, {}),
       "LoadHex: Address space overflow (line:1) !"},
      {"S without end record", Srec('1', 0, {1}) + Srec('5', 1, {}),
       "LoadHex: Unexpected end of file !"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THexFile image(0x10000);
    // LoadHex returns 1 on every failure here and leaves the message in ErrorText.
    EXPECT_EQ(LoadText(image, c.text), 1);
    EXPECT_STREQ(image.ErrorText, c.error);
  }
}

TEST_F(HexFiles, LoadReadsCrLfTextAndBuildsSixteenBytePages) {
  // The CR of a line of the longest length must not push its line feed to a line of its own.
  const std::string longest = Srec('3', 0x1000, Bytes(120, 0x42));
  // The S3 record with 120 bytes is 254 characters plus its line feed. With CrLf, the CR is
  // character 255, one past the limit.
  ASSERT_EQ(longest.size(), TextLine::kMaxChars + 1);
  const std::string text = CrLf(Srec('0', 0, {'x'}) + longest + Srec('1', 0x0020, {1}) +
                                Srec('5', 2, {}) + Srec('7', 0, {}));
  THexFile image(0x2000);
  ASSERT_EQ(LoadText(image, text), 0) << image.ErrorText;
  EXPECT_EQ(image.PageSize, 16);
  // 0x0020 fills one 16-byte page, and 120 bytes from 0x1000 reach 0x1077 across eight pages.
  EXPECT_EQ(image.UsedPages, 1 + 8);  // 0x0020, and 120 bytes from 0x1000
  EXPECT_EQ(image.Data[0x1000 + 119], 0x42);
}

struct DetailCase {
  const char* name;
  std::string text;
  const char* detail;
};

// Four different files end the text early; the detail tells which.
TEST_F(HexFiles, AnEarlyEndSaysWhatTheFileHeld) {
  // The explicit length keeps the embedded NUL bytes in the string.
  const std::string binary(
      "\x7F"
      "ELF\x02\x01\x01\0\0\0\n\x03\0>\0",
      16);
  // The detail separates an empty file (also one holding only the mark), binary data, text with no
  // record lines, Intel text without its end record and S-record text without one.
  const DetailCase cases[] = {
      {"empty", "", "the file is empty"},
      {"only a byte-order mark", "\xEF\xBB\xBF", "the file is empty"},
      {"binary", binary, "binary data, not Intel HEX or S-record text"},
      {"text without records", "hello\nworld\n",
       "none of its 2 lines starts with ':' or 'S': no HEX records"},
      {"truncated Intel HEX", Intel(0, 0, {1}) + Intel(0, 1, {2}),
       "Intel HEX cut short: the text ends after line 2 without the end record :00000001FF"},
      {"S-record without end record", Srec('0', 0, {}) + Srec('1', 0, {1}),
       "S-record text ends after line 2 without an end record (S7, S8 or S9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THexFile image(0x100);
    EXPECT_EQ(LoadText(image, c.text), 1);
    EXPECT_STREQ(image.ErrorText, "LoadHex: Unexpected end of file !");
    EXPECT_STREQ(image.ErrorDetail, c.detail);
  }
  THexFile image(0x100);
  ASSERT_EQ(LoadText(image, Intel(0, 0, {1}) + kIntelEnd), 0);
  // A successful load must clear the detail a failed one left.
  EXPECT_STREQ(image.ErrorDetail, "") << "a later load leaves no stale detail";
}

// The mark once hid the first record, and the file loaded without its data.
TEST_F(HexFiles, AByteOrderMarkDoesNotHideTheFirstRecord) {
  const std::string mark = "\xEF\xBB\xBF";
  const std::string texts[] = {
      mark + Intel(0, 0x10, {0xA1, 0xA2}) + Intel(0, 0x40, {0xB1}) + kIntelEnd,
      mark + Srec('1', 0x10, {0xA1, 0xA2}) + Srec('1', 0x40, {0xB1}) + Srec('9', 0, {}),
      CrLf(mark + Intel(0, 0x10, {0xA1, 0xA2}) + Intel(0, 0x40, {0xB1}) + kIntelEnd),
  };
  for (const std::string& text : texts) {
    // Skips the three mark bytes so the trace shows the start of the record.
    SCOPED_TRACE(text.substr(3, 12));
    THexFile image(0x100);
    ASSERT_EQ(LoadText(image, text), 0) << image.ErrorText;
    EXPECT_EQ(image.Data[0x10], 0xA1);
    EXPECT_EQ(image.Data[0x11], 0xA2);
    EXPECT_EQ(image.Data[0x40], 0xB1);
  }
}

TEST_F(HexFiles, EveryLineEndLoadsTheSameImage) {
  const std::string lf = Intel(2, 0, {0x10, 0x00}) + Intel(0, 0x10, {1, 2, 3}) + kIntelEnd;
  THexFile reference(0x20000);
  ASSERT_EQ(LoadText(reference, lf), 0);
  std::string cr = lf;
  // Replaces every LF with CR, so the records are separated by CR only.
  for (char& c : cr) c = c == '\n' ? '\r' : c;
  // CR LF, CR only, and CR only with no line end after the end record must each load the same
  // bytes as the LF text.
  for (const std::string& text : {CrLf(lf), cr, cr.substr(0, cr.size() - 1)}) {
    THexFile image(0x20000);
    ASSERT_EQ(LoadText(image, text), 0) << image.ErrorText;
    EXPECT_EQ(ImageBytes(image), ImageBytes(reference));
  }
}

// The bytes a caller holds are what it programs, whatever a special updater has installed.
TEST_F(HexFiles, LoadFromBytesReadsTheseBytesAndNothingElse) {
  const std::string text = Intel(0, 0x20, {0x5A}) + kIntelEnd;
  const Bytes bytes(text.begin(), text.end());
  // Installs a source with different data, which loading from bytes must not read.
  static const std::string embedded = Intel(0, 0x10, {0x77}) + kIntelEnd;
  SetLoadHexSource([]() -> std::unique_ptr<LineSource> {
    return std::make_unique<BufferLineSource>(embedded, LineEnds::Text);
  });
  THexFile image(0x100);
  ASSERT_EQ(image.LoadHex(bytes), 0) << image.ErrorText;
  EXPECT_EQ(image.Data[0x20], 0x5A);
  EXPECT_EQ(image.Data[0x10], 0xFF);
  EXPECT_EQ(image.UsedPages, 1);

  THexFile cut(0x100);
  // Drops the end record and the data record's line feed. The data record still reads, so the
  // failure is the missing end record.
  EXPECT_EQ(cut.LoadHex(std::span(bytes).first(bytes.size() - 1 - kIntelEnd.size())), 1);
  EXPECT_STREQ(cut.ErrorText, "LoadHex: Unexpected end of file !");
}

TEST_F(HexFiles, AStopCheckEndsALongParse) {
  std::string text;
  // Twenty thousand comment lines before the records.
  for (int i = 0; i < 20000; ++i) text += "; comment\n";
  text += Intel(0, 0, {1}) + kIntelEnd;
  const Bytes bytes(text.begin(), text.end());
  THexFile image(0x100);
  // A stop check that reports true ends the parse with "Interrupted"; one that reports false lets
  // the same bytes load.
  EXPECT_EQ(image.LoadHex(bytes, [] { return true; }), 1);
  EXPECT_STREQ(image.ErrorText, "LoadHex: Interrupted !");
  EXPECT_EQ(image.LoadHex(bytes, [] { return false; }), 0) << image.ErrorText;
}

TEST_F(HexFiles, LoadSourceProblems) {
  THexFile image(0x100);
  EXPECT_EQ(image.LoadHex(dir / "missing.hex"), 1);
  EXPECT_STREQ(image.ErrorText, "LoadHex: Can't open file !");
  // The detail carries the system's text for the failed open.
  EXPECT_STREQ(image.ErrorDetail, "No such file or directory");

  THexFile unsized;
  // The image has no buffer, so the load fails with the memory message before any data is placed.
  EXPECT_EQ(LoadText(unsized, Intel(0, 0, {1}) + kIntelEnd), 1);
  EXPECT_STREQ(unsized.ErrorText, "LoadHex: Not enought memory !");
}

TEST_F(HexFiles, AnInstalledSourceReplacesTheFile) {
  static const std::string embedded = Intel(0, 0x10, {0x77}) + kIntelEnd;
  SetLoadHexSource([]() -> std::unique_ptr<LineSource> {
    return std::make_unique<BufferLineSource>(embedded, LineEnds::Text);
  });
  THexFile image(0x100);
  // With a source installed, the path is never opened and the embedded record fills 0x10.
  ASSERT_EQ(image.LoadHex(dir / "never-opened.hex"), 0) << image.ErrorText;
  EXPECT_EQ(image.Data[0x10], 0x77);

  // A factory that returns no source gives the memory message.
  SetLoadHexSource([]() -> std::unique_ptr<LineSource> { return nullptr; });
  EXPECT_EQ(image.LoadHex(dir / "never-opened.hex"), 1);
  EXPECT_STREQ(image.ErrorText, "LoadHex: Not enought memory !");

  SetLoadHexSource(nullptr);
  // With the source cleared, LoadHex opens the path again, and this file does not exist.
  EXPECT_EQ(image.LoadHex(dir / "never-opened.hex"), 1);
  EXPECT_STREQ(image.ErrorText, "LoadHex: Can't open file !");
}

// ---------------------------------------------------------------- whole files

struct RefusalCase {
  const char* name;
  fs::path path;
  WholeFileFault fault;
  const char* reason;
};

#ifndef _WIN32  // FIFOs and devices
// Only regular files are read: a FIFO or a device would never end.
TEST(WholeFiles, OnlyRegularFilesAreRead) {
  TempDir dir;
  WriteAll(dir / "fw.hex", "abc");
  // A FIFO with no writer, which the reader must refuse rather than wait on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const RefusalCase cases[] = {
      {"missing", dir / "missing", WholeFileFault::kCannotOpen, "No such file or directory"},
      {"directory", dir / "", WholeFileFault::kNotRegular, "Is a directory"},
      {"FIFO without a writer", dir / "fifo", WholeFileFault::kNotRegular,
       "a FIFO, not a regular file"},
      {"endless device", "/dev/zero", WholeFileFault::kNotRegular, "a device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WholeFile file = ReadWholeFile(c.path);
    EXPECT_FALSE(file);
    EXPECT_EQ(file.Fault, c.fault);
    EXPECT_EQ(file.Reason, c.reason);
    EXPECT_TRUE(file.Bytes.empty());
  }
  const WholeFile file = ReadWholeFile(dir / "fw.hex");
  ASSERT_TRUE(file) << file.Reason;
  EXPECT_EQ(std::string(file.Bytes.begin(), file.Bytes.end()), "abc");
  // A stop check that reports true gives kStopped even for a readable file.
  EXPECT_EQ(ReadWholeFile(dir / "fw.hex", [] { return true; }).Fault, WholeFileFault::kStopped);
}
#endif

TEST(WholeFiles, AFileBeyondTheLimitIsRefusedUnread) {
  TempDir dir;
  WriteAll(dir / "big", "");
  // One byte past the limit. The file is refused by its size, so its contents are never read.
  fs::resize_file(dir / "big", kMaxInputFileBytes + 1);  // sparse: nothing is written
  const WholeFile file = ReadWholeFile(dir / "big");
  EXPECT_EQ(file.Fault, WholeFileFault::kTooLarge);
  EXPECT_EQ(file.Reason, "larger than 64 MiB: no firmware is");

#ifndef _WIN32
  // A stream has no size to look at: it is cut off once it passes the limit.
  std::FILE* zero = std::fopen("/dev/zero", "rb");
  ASSERT_NE(zero, nullptr);
  // /dev/zero never ends, so it is read until it passes the limit.
  EXPECT_EQ(ReadWholeStream(fileno(zero)).Fault, WholeFileFault::kTooLarge);
  std::fclose(zero);
#endif
}

// ---------------------------------------------------------------- StoreHex

struct StoreCase {
  const char* name;
  uint32_t size;
  std::vector<std::pair<uint32_t, Bytes>> data;
  std::string lines;
};

TEST_F(HexFiles, StoreWritesTheseRecordsExactly) {
  Bytes row(16, 0x07);
  // An erased byte inside a run stays inside its record rather than splitting it.
  row[5] = 0xFF;  // kept inside a record
  // Each run gets a segment record of its first data address rounded down to 16, divided by 16.
  // 0x25 gives segment 0x0002, base 0x20, and offset 5, and 0x10100 gives segment 0x1010 at offset
  // 0. In the first case, row 0 starts at column 0, so bytes 5 and 7 go out as FF x5, 12, FF, 34,
  // with checksum 0x100 - 0x48 = 0xB8. From segment 0x0FFF, 0x10000 is offset 0x10, so both rows
  // share one segment.
  const StoreCase cases[] = {
      {"row 0 starts at column 0",
       64,
       {{5, {0x12}}, {7, {0x34}}},
       ":020000020000FC\n:08000000FFFFFFFFFF12FF34B8\n:00000001FF\n"},
      {"a run across 0x10000 stays in one segment",
       0x20000,
       {{0xFFF0, Bytes(32, 0x00)}},
       ":020000020FFFEE\n" + Intel(0, 0x0000, Bytes(16, 0)) + Intel(0, 0x0010, Bytes(16, 0)) +
           kIntelEnd},
      {"a far record takes a new segment",
       0x20000,
       {{0x100, {0xAA, 0xAA, 0xAA, 0xAA}}, {0x10100, {0x55, 0x55}}},
       ":020000020010EC\n:04000000AAAAAAAA54\n:020000021010DC\n:02000000555554\n:00000001FF\n"},
      {"an erased image is just the end record", 0x1000, {}, kIntelEnd},
      {"a run starts at its first byte, fills whole rows and ends at its last byte",
       0x100,
       {{0x25, {1}}, {0x30, row}, {0x40, {2, 0xFF, 3}}, {0x60, {4}}},
       Intel(2, 0, {0x00, 0x02}) +
           Intel(0, 0x0005, {1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) +
           Intel(0, 0x0010, row) + Intel(0, 0x0020, {2, 0xFF, 3}) + Intel(0, 0x0040, {4}) +
           kIntelEnd},
      {"a short last row",
       21,
       {{19, {9}}},
       Intel(2, 0, {0x00, 0x01}) + Intel(0, 3, {9}) + kIntelEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THexFile image(c.size);
    for (const auto& [address, bytes] : c.data) {
      std::copy(bytes.begin(), bytes.end(), image.Data + address);
    }
    ASSERT_EQ(image.StoreHex(dir / "out.hex"), 0) << image.ErrorText;
    // StoreHex ends each line with CR LF.
    EXPECT_EQ(ReadAll(dir / "out.hex"), CrLf(c.lines));
  }
}

TEST_F(HexFiles, StoreFailuresAreReported) {
  THexFile image(0x100010);
  image.Data[0x10] = 1;
  EXPECT_EQ(image.StoreHex(dir / "no-such-dir" / "out.hex"), 1);
  EXPECT_STREQ(image.ErrorText, "StoreHex: Can't create file !");
  EXPECT_STREQ(image.ErrorDetail, "No such file or directory");

  // Sets a byte that segment records cannot address, so the second store fails while writing.
  image.Data[0x100000] = 2;  // beyond what segment records address
  EXPECT_EQ(image.StoreHex(dir / "out.hex"), 1);
  EXPECT_STREQ(image.ErrorText, "StoreHex: error writing to hex file !");

  // Without /dev/full, the disk-full check is skipped.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  THexFile small(64);
  small.Data[0] = 1;  // a few buffered records: only the flush or close sees the full disk
  // Cleared so the expected text must come from this store.
  std::memset(small.ErrorText, 0, sizeof small.ErrorText);
  EXPECT_EQ(small.StoreHex("/dev/full"), 1);
  EXPECT_STREQ(small.ErrorText, "StoreHex: error writing to hex file !");
}

// ---------------------------------------------------------------- real tools

struct Chunk {
  uint32_t address;
  Bytes bytes;
};

// Random blocks over the image, some sitting across a 64 KiB boundary so that files
// need extended address records in the middle of a run.
std::vector<Chunk> SparseChunks(uint32_t seed, uint32_t size) {
  // A given seed gives the same chunks on each run with the same standard library.
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(rng);
  };
  std::vector<Chunk> chunks;
  uint32_t next = 0;
  uint32_t boundary = 0x10000;
  for (;;) {
    // Each chunk starts 0 to 0x2000 bytes after the previous one ends and is 1 to 0x500 bytes
    // long.
    uint32_t start = next + pick(0, 0x2000);
    uint32_t length = pick(1, 0x500);
    // A chunk that would reach the next 64 KiB boundary is moved to start 1 to 0x20 bytes before
    // it, but not before the previous chunk's end, and to end 1 to 0x20 bytes after it. With next
    // 0xFF00 and picks 0x10 and 8, it runs from 0xFFF0 to 0x10008.
    if (boundary < size && start + length >= boundary) {
      start = std::max(next, boundary - pick(1, 0x20));
      length = boundary + pick(1, 0x20) - start;
      boundary += 0x10000;
    }
    // Ends at the first chunk that would not fit. Chunks never overlap because each starts at or
    // after next.
    if (start + length > size) break;
    Chunk chunk{start, Bytes(length)};
    for (auto& b : chunk.bytes) b = static_cast<uint8_t>(pick(0, 255));
    chunks.push_back(std::move(chunk));
    next = start + length;
  }
  return chunks;
}

Bytes ImageOf(const std::vector<Chunk>& chunks, uint32_t size) {
  // Bytes outside the chunks stay erased at 0xFF, as a load leaves them.
  Bytes image(size, 0xFF);
  for (const auto& c : chunks) std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + c.address);
  return image;
}

std::string Quote(const fs::path& path) {
  // Single quotes keep the shell from splitting the temp paths used here.
  std::string quoted(1, '\'');
  quoted += path.string();
  quoted += '\'';
  return quoted;
}

class ToolFiles : public HexFiles {
 protected:
  // Only an absolute configured path that exists counts as a tool to run.
  static bool Usable(const char* tool) { return tool[0] == '/' && fs::exists(tool); }

  // Each block as a binary file of its own, named by its index.
  std::vector<fs::path> WriteChunks(const std::vector<Chunk>& chunks) {
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      paths.push_back(dir / std::to_string(i));
      WriteAll(paths.back(), std::string(chunks[i].bytes.begin(), chunks[i].bytes.end()));
    }
    return paths;
  }

  // Returns the std::system status; the tests require 0.
  static int Run(const std::string& command) { return std::system(command.c_str()); }
};

TEST_F(ToolFiles, ObjcopyIntelHexLoadsToTheSameBytes) {
  if (!Usable(ZAZEDURA_OBJCOPY)) GTEST_SKIP() << "objcopy not found";
  constexpr uint32_t kSize = 0x40000;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const auto chunks = SparseChunks(seed, kSize);
    const auto paths = WriteChunks(chunks);
    // One section per block, the first one moved by --change-addresses (which also
    // makes objcopy write a start address record), the others placed absolutely.
    std::ostringstream command;
    command << ZAZEDURA_OBJCOPY << " -I binary -O ihex --change-addresses=0x" << std::hex
            << chunks[0].address << " " << Quote(paths[0]);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
      const std::string section = ".c" + std::to_string(i);
      command << " --add-section " << section << "=" << Quote(paths[i]) << " --set-section-flags "
              << section << "=alloc,load,contents --change-section-address " << section << "=0x"
              << chunks[i].address;
    }
    command << " " << Quote(dir / "objcopy.hex");
    ASSERT_EQ(Run(command.str()), 0);
    const std::string text = ReadAll(dir / "objcopy.hex");
    // Without a segment record, the case would not reach the extended-address path it is meant to
    // test.
    ASSERT_NE(text.find(":02000002"), std::string::npos) << "no extended record to test";

    THexFile image(kSize);
    ASSERT_EQ(image.LoadHex(dir / "objcopy.hex"), 0) << image.ErrorText;
    EXPECT_EQ(ImageBytes(image), ImageOf(chunks, kSize));
  }
}

struct SrecCatCase {
  const char* name;
  bool motorola;
  const char* options;
  uint32_t size;
  const char* recordMark;  // a record the file must hold for the case to mean anything
};

TEST_F(ToolFiles, SrecCatFilesLoadToTheSameBytes) {
  if (!Usable(ZAZEDURA_SREC_CAT)) GTEST_SKIP() << "srec_cat not found";
  // Adds an S0 header, an S5 data count and a start address record. The header and S5 are checked
  // below.
  const char* kMotorolaExtras = " -header zazedura -enable=data-count -execution-start-address=0";
  // The address length picks S1, S2 or S3, and a line length of 254 gives records at the longest
  // line. Intel output uses linear records unless the address length is 3, which gives segment
  // records.
  const SrecCatCase cases[] = {
      {"S1", true, " -address-length=2", 0x10000, "\nS1"},
      {"S2", true, " -address-length=3", 0x40000, "\nS2"},
      {"S3 in lines of the longest length", true, " -address-length=4 -Line_Length=254", 0x40000,
       "\nS3"},
      {"Intel linear", false, "", 0x40000, ":02000004"},
      {"Intel segment", false, " -address-length=3", 0x40000, ":02000002"},
  };
  for (const auto& c : cases) {
    const bool motorola = c.motorola;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      // Multiplied by 97 so these seeds differ from the objcopy test's.
      const auto chunks = SparseChunks(seed * 97, c.size);
      const auto paths = WriteChunks(chunks);
      std::ostringstream command;
      command << ZAZEDURA_SREC_CAT;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        command << " " << Quote(paths[i]) << " -binary -offset 0x" << std::hex << chunks[i].address;
      }
      command << " -o " << Quote(dir / "srec.txt") << (motorola ? " -Motorola" : " -Intel")
              << c.options << (motorola ? kMotorolaExtras : "");
      ASSERT_EQ(Run(command.str()), 0);
      const std::string text = ReadAll(dir / "srec.txt");
      ASSERT_NE(text.find(c.recordMark), std::string::npos);
      if (motorola) {
        ASSERT_NE(text.find("\nS5"), std::string::npos);
      }

      THexFile image(c.size);
      ASSERT_EQ(image.LoadHex(dir / "srec.txt"), 0) << image.ErrorText;
      EXPECT_EQ(ImageBytes(image), ImageOf(chunks, c.size));
      if (motorola) {
        EXPECT_STREQ(reinterpret_cast<const char*>(image.Header), "zazedura");
      }
    }
  }
}

TEST_F(ToolFiles, ObjcopyReadsBackWhatStoreWrites) {
  if (!Usable(ZAZEDURA_OBJCOPY)) GTEST_SKIP() << "objcopy not found";
  struct Sample {
    uint32_t size;
    std::vector<Chunk> chunks;
  };
  std::vector<Sample> samples;
  for (uint32_t seed = 11; seed <= 16; ++seed)
    samples.push_back({0x40000, SparseChunks(seed, 0x40000)});
  // A byte at 0 and the last 16-byte row of a 1 MiB image, the highest row these records reach.
  samples.push_back(
      {0x100000, {{0x0000, {0x01}}, {0xFFFF0, Bytes(16, 0x5A)}}});  // 1 MiB's last row
  for (const auto& [size, chunks] : samples) {
    THexFile image(size);
    const Bytes bytes = ImageOf(chunks, size);
    std::copy(bytes.begin(), bytes.end(), image.Data);
    ASSERT_EQ(image.StoreHex(dir / "store.hex"), 0) << image.ErrorText;

    THexFile again(size);
    // LoadHex must read back exactly what StoreHex wrote.
    ASSERT_EQ(again.LoadHex(dir / "store.hex"), 0) << again.ErrorText;
    EXPECT_EQ(ImageBytes(again), bytes);

    // Gaps are filled with 0xFF so the binary matches the erased image.
    ASSERT_EQ(Run(std::string(ZAZEDURA_OBJCOPY) + " -I ihex -O binary --gap-fill=0xff " +
                  Quote(dir / "store.hex") + " " + Quote(dir / "back.bin")),
              0);
    // objcopy's binary runs from the first record's address to the last data byte; the
    // first record starts at the first data byte, or at 0 when row 0 holds data.
    std::size_t first = 0;
    while (bytes[first] == 0xFF) ++first;
    std::size_t last = bytes.size() - 1;
    while (bytes[last] == 0xFF) --last;
    // First data at 0x25 starts the binary at 0x25. First data at 5 starts it at 0, because row
    // 0's record begins at column 0.
    const std::size_t from = first < 16 ? 0 : first;
    const std::string back = ReadAll(dir / "back.bin");
    EXPECT_EQ(Bytes(back.begin(), back.end()),
              Bytes(bytes.begin() + from, bytes.begin() + last + 1));
  }
}

}  // namespace
}  // namespace zazedura
