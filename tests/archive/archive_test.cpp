// The archive's bytes and its operations, including archives we did not write.
#include <cstdio>
#include <cstring>

#include "archive_fixture.h"

namespace zazedura::testing {
namespace {

// Uppercase, two digits per byte, no separators; pair holds the two digits and the terminator.
std::string Hex(const uint8_t* bytes, std::size_t count) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

// The offsets the format fixes, checked on the bytes one save writes.
TEST_F(ArchiveTest, SavedBytesFollowTheFormat) {
  // 3000 repeated bytes and four more make the 3004-byte size checked below, and the repetition
  // lets the content pack smaller.
  const Bytes firmware = TextBytes(std::string(3000, 'A') + "tail");
  const fs::path host = HostWith("host.bin", 1000, {{"230524c_x.hex", firmware}});
  CQuarn archive;
  ASSERT_EQ(archive.OpenAppended(host, true), kQuarnOpened);
  ASSERT_EQ(archive.AddEmpty("", "230207b_VRK.exe"), 0);
  ASSERT_EQ(archive.Save(), 0);
  const Bytes b = ReadAll(host);
  // r skips the 32-byte marker; records are 79 bytes each, so the root is at r, the firmware
  // record at r + 79 and the build record at r + 158.
  const std::size_t s = 1024, r = s + 32;  // 1000 rounded up to 256
  // The firmware's packed size is read from offset 61 of its own record, since its exact value
  // depends on the packer.
  const uint32_t packed = Little32(b, r + 79 + 61);

  struct Field {
    const char* what;
    std::size_t at;
    uint32_t expected;
    bool twoBytes = false;
  };
  // In a record the name fills 0 to 52, then offset at 53, size at 57, packed size at 61, time at
  // 65 and attributes at 73. Data offsets count from the root record: 79 skips the root, 237 is 3
  // × 79 and skips all three records, and the build data would follow the firmware's packed bytes.
  // Root attributes 0x8002 are the directory bit with two children.
  const Field fields[] = {
      {"root offset", r + 53, 79},
      {"root packed size", r + 61, 0},
      {"root attributes", r + 73, 0x8002, true},
      {"firmware offset", r + 79 + 53, 237},
      {"firmware size", r + 79 + 57, 3004},
      {"firmware attributes", r + 79 + 73, 0, true},
      {"build offset", r + 158 + 53, 237 + packed},
      {"build size", r + 158 + 57, 0},
      {"build packed size", r + 158 + 61, 0},
  };
  for (const Field& f : fields) {
    const uint32_t value = f.twoBytes ? (b[f.at] | b[f.at + 1] << 8) : Little32(b, f.at);
    EXPECT_EQ(value, f.expected) << f.what;
  }
  EXPECT_GT(packed, 0u);
  EXPECT_LT(packed, 3004u);
  // The file is 1024 host bytes, the marker, three records (237) and the packed firmware; the
  // empty build entry adds no data.
  EXPECT_EQ(b.size(), s + 32 + 237 + packed);
  EXPECT_EQ(Bytes(b.begin() + 1000, b.begin() + 1024), Bytes(24, 0)) << "gap filled with zeros";
  EXPECT_EQ(Hex(&b[s], 32),
            "2323515541524E5F4845414445522323"
            "2122232425262728292A2B2C2D2E3A3E");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[r + 79])), "230524c_x.hex");
  // After the 13-character name, the remaining 40 bytes of the 53-byte name field are zero.
  EXPECT_EQ(Bytes(&b[r + 79 + 13], &b[r + 79 + 53]), Bytes(40, 0)) << "name padding is zero";
  EXPECT_EQ(Little32(b, r + 79 + 75), 0u) << "link";
}

TEST_F(ArchiveTest, RecordEncodingRoundTripsAndNamesEndAtByte52) {
  QUARN_FILE record;
  // A 60-character name has to be cut to fit the field, which leaves byte 52 as its terminator.
  record.SetName(std::string(60, 'n'));
  record.offset = 0x11223344;
  record.size = 0x55667788;
  record.packedSize = 0x99AABBCC;
  record.time = 0x0102030405060708;
  record.attributes = 0x8FFF;
  auto bytes = EncodeQuarnRecord(record);
  ASSERT_EQ(bytes.size(), 79u);
  // Byte 52 is the terminator, followed by offset, size, packed size, time and attributes in
  // little-endian order and a zero link.
  EXPECT_EQ(Hex(&bytes[52], 27),
            "00"
            "44332211"
            "88776655"
            "CCBBAA99"
            "0807060504030201"
            "FF8F"
            "00000000");
  bytes[52] = 'x';  // a hostile name without its terminator
  const QUARN_FILE back = DecodeQuarnRecord(bytes.data());
  // Decoding stops the name at 52 characters whatever byte 52 holds, and stores a terminator
  // there.
  EXPECT_EQ(back.Name(), std::string(52, 'n'));
  EXPECT_EQ(back.name[52], '\0');
  // Attributes 0x8FFF: the low twelve bits give the child count 4095, and the 0x8000 bit marks a
  // directory.
  EXPECT_EQ(back.ChildCount(), 0xFFFu);
  EXPECT_TRUE(back.IsDirectory());
  EXPECT_EQ(back.time, record.time);
}

TEST_F(ArchiveTest, StorageRuleBy100Bytes) {
  struct Case {
    const char* what;
    Bytes content;
    bool packed;
  };
  // More than 100 bytes are packed only when the packed stream comes out shorter; packedSize 0
  // means the bytes are stored raw.
  const Case cases[] = {
      {"100 zeros stay raw", Bytes(100, 0), false},
      {"101 zeros are packed", Bytes(101, 0), true},
      {"101 random bytes stay raw: the stream is longer", RandomBytes(101, 3), false},
      {"empty", Bytes(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CQuarn archive;
    const fs::path source = File("source", c.content);
    ASSERT_EQ(archive.AddFile("", source, "e"), 0);
    const QUARN_FILE* e = archive.FindFile("", "e");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, c.content.size());
    EXPECT_EQ(e->packedSize != 0, c.packed);
    // Raw or packed, the entry inflates back to exactly the original bytes.
    EXPECT_EQ(InflateEntry(*e), c.content);
  }
}

TEST_F(ArchiveTest, MarkerOnlyCountsAt256ByteBoundaries) {
  // A 512-byte host puts the archive exactly at 512, a 256-byte boundary.
  const fs::path host = HostWith("host.bin", 512, {{"a", Bytes(5, 1)}});
  Bytes moved = ReadAll(host);
  moved.insert(moved.begin() + 512, 16, 0);  // now at 528
  const fs::path shifted = File("shifted.bin", moved);
  CQuarn archive;
  EXPECT_EQ(archive.OpenAppended(host, false), kQuarnOpened);
  EXPECT_EQ(archive.Start, 512);
  // 528 is not a multiple of 256, so no marker is looked for there, and Start falls back to the
  // end of the file.
  EXPECT_EQ(archive.OpenAppended(shifted, false), kQuarnNoArchive);
  EXPECT_EQ(archive.Start, static_cast<int64_t>(moved.size()));
  EXPECT_EQ(archive.Root.ChildCount(), 0u) << "no tree survives";
}

TEST_F(ArchiveTest, NoArchiveThenSaveAppendsAtTheNext256) {
  const fs::path host = File("host.bin", RandomBytes(300, 1));
  CQuarn archive;
  ASSERT_EQ(archive.OpenAppended(host, true), kQuarnNoArchive);
  // Without an archive, Start is the host's length.
  EXPECT_EQ(archive.Start, 300);
  ASSERT_EQ(archive.AddEmpty("", "e"), 0);
  ASSERT_EQ(archive.Save(), 0);
  // Saving moves Start up to the next 256-byte boundary after 300.
  EXPECT_EQ(archive.Start, 512);
  // 512, the marker, the root record and one empty entry record; the empty entry adds no data.
  EXPECT_EQ(fs::file_size(host), 512u + 32 + 79 + 79);
  CQuarn again;
  ASSERT_EQ(again.OpenAppended(host, false), kQuarnOpened);
  EXPECT_EQ(again.Start, 512);
  ASSERT_NE(again.FindFile("", "e"), nullptr);
}

TEST_F(ArchiveTest, ClearedArchiveSavedCutsTheHostBack) {
  const fs::path host = HostWith("host.bin", 700, {{"a", RandomBytes(500, 2)}});
  CQuarn archive;
  ASSERT_EQ(archive.OpenAppended(host, true), kQuarnOpened);
  archive.Clear();
  EXPECT_EQ(archive.Save(), 0);
  // 700 rounds up to a start of 768 (3 × 256), and saving an empty archive cuts the host back to
  // that start, with no marker left.
  EXPECT_EQ(fs::file_size(host), 768u);
  EXPECT_EQ(archive.OpenAppended(host, true), kQuarnNoArchive);
  // No .tmp file may remain next to the host after the save.
  EXPECT_FALSE(fs::exists(host.string() + ".tmp"));
}

TEST_F(ArchiveTest, ShorterArchiveRewrittenCutsTheOldTail) {
  const fs::path host = HostWith("host.bin", 256, {{"big", RandomBytes(4000, 2)}});
  CQuarn archive;
  ASSERT_EQ(archive.OpenAppended(host, false), kQuarnOpened);
  const fs::path small = File("small", Bytes(10, 3));
  // Adding under the existing name replaces the 4000-byte entry with 10 bytes.
  ASSERT_EQ(archive.AddFile("", small, "big"), 0);
  ASSERT_EQ(archive.Save(), 0);
  // Ten bytes are not over 100, so they stay raw, and the file now ends right after them.
  EXPECT_EQ(fs::file_size(host), 256u + 32 + 79 + 79 + 10);
  CQuarn again;
  ASSERT_EQ(again.OpenAppended(host, false), kQuarnOpened);
  EXPECT_EQ(again.ReadEntry("", "big"), Bytes(10, 3));
}

TEST_F(ArchiveTest, CutShortLastFileFailsOnlyWhenLoaded) {
  const fs::path host =
      HostWith("host.bin", 256, {{"a", Bytes(50, 1)}, {"b", RandomBytes(400, 4)}});
  // One byte short: the last entry's data no longer fits in the host.
  fs::resize_file(host, fs::file_size(host) - 1);
  CQuarn archive;
  // With true the contents are not read at open, so the shortage only shows when b is fetched.
  ASSERT_EQ(archive.OpenAppended(host, true), kQuarnOpened);
  EXPECT_EQ(archive.ReadEntry("", "a"), Bytes(50, 1));
  EXPECT_EQ(archive.ReadEntry("", "b"), std::nullopt) << "fetching finds the shortage";
  // With false every content is read at open, so the same shortage fails the whole open.
  EXPECT_EQ(archive.OpenAppended(host, false), kQuarnDamaged);
  EXPECT_EQ(archive.Root.ChildCount(), 0u) << "a stale tree never survives a failed open";
  EXPECT_EQ(archive.FindFile("", "a"), nullptr);
}

TEST_F(ArchiveTest, AddsReplaceFilesAndRespectDirectories) {
  CQuarn archive;
  ASSERT_EQ(archive.AddFile("", File("one", Bytes(3, 1)), "x"), 0);
  // The same name again replaces the entry rather than adding a second child.
  ASSERT_EQ(archive.AddFile("", File("two", Bytes(4, 2)), "x"), 0);
  EXPECT_EQ(archive.Root.ChildCount(), 1u);
  EXPECT_EQ(archive.ReadEntry("", "x"), Bytes(4, 2));
  EXPECT_EQ(archive.AddEmpty("", "x"), 0);
  EXPECT_EQ(archive.ReadEntry("", "x"), Bytes(4, 2)) << "AddEmpty leaves the file";
  EXPECT_EQ(archive.Items, 2);

  QUARN_FILE sub;
  sub.SetName("d");
  sub.attributes = kQuarnDirectoryBit;
  // A directory is inserted by hand, and the root's count field is raised to 2 to match.
  archive.Root.children.push_back(sub);
  archive.Root.attributes = kQuarnDirectoryBit | 2;
  EXPECT_EQ(archive.AddEmpty("", "d"), 1);
  EXPECT_EQ(archive.AddFile("", File("three", Bytes(1, 1)), "d"), 1);
  EXPECT_EQ(archive.AddFile("", dir, "y", std::nullopt, true), 1);
  EXPECT_EQ(archive.AddFile("", dir / "missing", "y"), 1);
  EXPECT_EQ(archive.AddFile("nowhere", File("four", Bytes(1, 1)), "y"), 1);
  // The log has one line per refused call except the one naming an unknown directory, which fails
  // without a line.
  EXPECT_EQ(archive.ErrorLog,
            "ERROR - file name used already for directory:d\n"
            "ERROR - file name used already for directory:d\n"
            "ERROR - file >5M:y\n"
            "ERROR - can't open file:y\n");
}

TEST_F(ArchiveTest, AddFileTrustsTheSourceNotTheGivenLength) {
  CQuarn archive;
  const fs::path source = File("grown", RandomBytes(300, 5));
  // The length argument 10 is not used: all 300 bytes come from the source.
  ASSERT_EQ(archive.AddFile("", source, "g", std::nullopt, false, 10), 0);
  EXPECT_EQ(archive.ReadEntry("", "g"), RandomBytes(300, 5));
  // Grown past kQuarnMaxFile, the source is refused even though the given length is still 10.
  fs::resize_file(source, kQuarnMaxFile + 1);
  EXPECT_EQ(archive.AddFile("", source, "h", std::nullopt, false, 10), 1);
  EXPECT_EQ(archive.ErrorLog, "ERROR - file >5M:h\n");
}

TEST_F(ArchiveTest, TheDirectoryKeeps4095Children) {
  const fs::path host = File("host.bin", Bytes(10, 0));
  CQuarn archive;
  ASSERT_EQ(archive.OpenAppended(host, true), kQuarnNoArchive);
  // 4095 is the largest count the twelve-bit field holds.
  for (int i = 0; i < 4095; ++i) ASSERT_EQ(archive.AddEmpty("", std::to_string(i)), 0);
  // 1580 is 20 records of 79 bytes, and 205 such steps give room for 4100 records, the first
  // multiple of 20 at or above 4095.
  EXPECT_EQ(archive.Root.size, 205u * 1580u) << "capacity grows in 20-record steps";
  // A new name past 4095 is refused, empty or with content.
  EXPECT_EQ(archive.AddEmpty("", "one more"), 1);
  EXPECT_EQ(archive.AddFile("", File("f", Bytes(1, 0)), "one more"), 1);
  EXPECT_EQ(archive.AddFile("", File("f", Bytes(2, 0)), "17"), 0) << "replacing still works";
  EXPECT_EQ(archive.Root.ChildCount(), 4095u);
  ASSERT_EQ(archive.Save(), 0);
  CQuarn again;
  ASSERT_EQ(again.OpenAppended(host, false), kQuarnOpened);
  EXPECT_EQ(again.Root.ChildCount(), 4095u);
  // After a reload the directory size is the exact record length, 4095 × 79, not the grown
  // capacity.
  EXPECT_EQ(again.Root.size, 4095u * 79u);
  EXPECT_EQ(again.ReadEntry("", "17"), Bytes(2, 0));
}

TEST_F(ArchiveTest, SavingSkippedContentsFetchesThemFirst) {
  const fs::path host = HostWith("host.bin", 256, {{"a", RandomBytes(900, 8)}});
  CQuarn archive;
  ASSERT_EQ(archive.OpenAppended(host, true), kQuarnOpened);
  // The contents of a were not read at open, so Save has to fetch them from the host before
  // rewriting it.
  ASSERT_EQ(archive.AddEmpty("", "b"), 0);
  ASSERT_EQ(archive.Save(), 0);
  CQuarn again;
  ASSERT_EQ(again.OpenAppended(host, false), kQuarnOpened);
  EXPECT_EQ(again.ReadEntry("", "a"), RandomBytes(900, 8));

  // Bytes that cannot be fetched: the save refuses and the host stays as it was.
  ASSERT_EQ(archive.OpenAppended(host, true), kQuarnOpened);
  // Cutting 100 bytes off the end leaves a's stored bytes unfetchable.
  fs::resize_file(host, fs::file_size(host) - 100);
  const Bytes before = ReadAll(host);
  ASSERT_EQ(archive.AddEmpty("", "c"), 0);
  EXPECT_NE(archive.Save(), 0);
  EXPECT_EQ(ReadAll(host), before);
}

TEST_F(ArchiveTest, FindsByPath) {
  CQuarn archive;
  QUARN_FILE sub;
  sub.SetName("sub");
  sub.attributes = kQuarnDirectoryBit | 1;
  QUARN_FILE leaf;
  leaf.SetName("leaf");
  // stored is set to empty content, so leaf is a file that reads back as zero bytes.
  leaf.stored.emplace();
  sub.children.push_back(leaf);
  archive.Root.children.push_back(sub);
  archive.Root.attributes = kQuarnDirectoryBit | 1;
  QUARN_FILE* root = &archive.Root;
  QUARN_FILE* subDir = &archive.Root.children[0];
  QUARN_FILE* leafFile = &subDir->children[0];

  EXPECT_EQ(archive.FindDirectory(nullptr, ""), root);
  EXPECT_EQ(archive.FindDirectory(nullptr, "\\"), root);
  EXPECT_EQ(archive.FindDirectory(nullptr, "\\sub"), subDir);
  // A path through a file ends at the last directory reached before it.
  EXPECT_EQ(archive.FindDirectory(nullptr, "sub\\leaf\\deeper"), subDir) << "through a file";
  EXPECT_EQ(archive.FindDirectory(nullptr, "Sub"), nullptr) << "case matters";
  EXPECT_EQ(archive.FindEntry(nullptr, "sub\\leaf"), leafFile);
  EXPECT_EQ(archive.FindEntry(nullptr, "sub"), subDir);
  EXPECT_EQ(archive.FindFile("sub", "leaf"), leafFile);
  EXPECT_EQ(archive.FindFile("", "sub"), nullptr) << "a directory is not a file";
  EXPECT_EQ(archive.ReadEntry("sub", "leaf"), Bytes());
}

TEST_F(ArchiveTest, ReadEntryRefusesStreamsThatDoNotFillTheSize) {
  CQuarn archive;
  ASSERT_EQ(archive.AddFile("", File("s", Bytes(500, 'a')), "s"), 0);
  QUARN_FILE* s = archive.FindFile("", "s");
  ASSERT_NE(s, nullptr);
  // The 500 bytes are valid, but a size one above or one below what the stream yields makes
  // ReadEntry refuse them.
  s->size = 501;
  EXPECT_EQ(archive.ReadEntry("", "s"), std::nullopt);
  s->size = 499;
  EXPECT_EQ(archive.ReadEntry("", "s"), std::nullopt);
}

// Archives written by someone else: every length is checked before it is believed.
class HostileArchive : public ArchiveTest {
 protected:
  // Marker, root with the given children, then `tail`.
  fs::path Host(const std::vector<QUARN_FILE>& children, const Bytes& tail) {
    // The layout is built by hand: marker, a root record whose offset 79 points just past itself,
    // the child records, then the raw tail.
    const QuarnMarker marker = AssembleQuarnMarker();
    Bytes bytes(marker.begin(), marker.end());
    QUARN_FILE root;
    // The child count goes in the low bits beside the directory bit, as the format stores it.
    root.attributes = static_cast<uint16_t>(kQuarnDirectoryBit | children.size());
    root.offset = 79;
    const auto put = [&](const QUARN_FILE& r) {
      const auto b = EncodeQuarnRecord(r);
      bytes.insert(bytes.end(), b.begin(), b.end());
    };
    put(root);
    for (const QUARN_FILE& c : children) put(c);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return File("hostile.bin", bytes);
  }

  static QUARN_FILE Entry(uint32_t size, uint32_t packed, uint16_t attributes = 0) {
    QUARN_FILE r;
    r.SetName("e");
    r.size = size;
    r.packedSize = packed;
    r.attributes = attributes;
    return r;
  }
};

TEST_F(HostileArchive, LengthsBeyondTheHostOrTheLimitAreDamage) {
  struct Case {
    const char* what;
    QUARN_FILE entry;
    Bytes tail;
    int loaded;
    int skipped;
  };
  // loaded is the result when contents are read at open, skipped when they are not. A size over
  // the limit or a child count the host cannot hold fails both ways, while a length running past
  // the host only fails when loading.
  const Case cases[] = {
      {"size beyond the host", Entry(1000, 0), Bytes(10, 0), kQuarnDamaged, kQuarnOpened},
      {"packed beyond the host", Entry(10, 4000), Bytes(10, 0), kQuarnDamaged, kQuarnOpened},
      {"size above 5 MiB", Entry(kQuarnMaxFile + 1, 10), Bytes(10, 0), kQuarnDamaged,
       kQuarnDamaged},
      {"huge size", Entry(0xFFFFFFFF, 0), Bytes(10, 0), kQuarnDamaged, kQuarnDamaged},
      {"4095 children on 10 bytes", Entry(0, 0, 0x8FFF), Bytes(10, 0), kQuarnDamaged,
       kQuarnDamaged},
      {"packed larger than size is read whole", Entry(2, 8), Bytes(8, 0), kQuarnOpened,
       kQuarnOpened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path host = Host({c.entry}, c.tail);
    CQuarn archive;
    EXPECT_EQ(archive.OpenAppended(host, false), c.loaded);
    EXPECT_EQ(archive.OpenAppended(host, true), c.skipped);
    // Where the open succeeds, fetching e still fails for each of these entries.
    if (c.skipped == kQuarnOpened) {
      EXPECT_EQ(archive.ReadEntry("", "e"), std::nullopt);
    }
  }
}

TEST_F(HostileArchive, DeepNestingStopsAtTheDepthLimit) {
  // chain(n) gives n nested directory levels: the root's child, then n - 1 records in the tail,
  // each holding one child except the last.
  const auto chain = [&](int depth) {
    // Each directory holds one directory; the last one is empty.
    Bytes tail;
    for (int level = 1; level < depth; ++level) {
      QUARN_FILE d = Entry(0, 0, kQuarnDirectoryBit | (level + 1 < depth ? 1 : 0));
      const auto b = EncodeQuarnRecord(d);
      tail.insert(tail.end(), b.begin(), b.end());
    }
    return Host({Entry(0, 0, kQuarnDirectoryBit | (depth > 1 ? 1 : 0))}, tail);
  };
  CQuarn archive;
  // Exactly kQuarnMaxDepth levels open; one more level is damage, and so is a chain of 5000.
  EXPECT_EQ(archive.OpenAppended(chain(kQuarnMaxDepth), false), kQuarnOpened);
  EXPECT_EQ(archive.OpenAppended(chain(kQuarnMaxDepth + 1), false), kQuarnDamaged);
  EXPECT_EQ(archive.OpenAppended(chain(5000), false), kQuarnDamaged);
}

TEST(ArchivePaths, SplitPathAtEitherSeparator) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  // The split falls at the last separator of either kind; Name keeps the extension, and only a
  // trailing dot is dropped, so "plain." gives "plain".
  const Case cases[] = {
      {"C:\\fw\\230524c_fw.hex", "C:\\fw", "230524c_fw.hex"},
      {"/home/fw/230524c_fw.hex", "/home/fw", "230524c_fw.hex"},
      {"mixed/a\\b.mot", "mixed/a", "b.mot"},
      {"plain.", "", "plain"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const SplitName split = SplitPath(c.path);
    EXPECT_EQ(split.Directory, c.directory) << c.path;
    EXPECT_EQ(split.Name, c.name) << c.path;
  }
}

TEST_F(ArchiveTest, FileInfoTellsFilesFromDirectories) {
  const fs::path file = File("f", Bytes(42, 0));
  // Kind is 1 for a file, 2 for a directory and 0 for a missing path.
  EXPECT_EQ(FileInfo(file).Kind, 1);
  EXPECT_EQ(FileInfo(file).Length, 42u);
  // Time is a file time, compared through FileTimeFromUnix.
  EXPECT_GT(FileInfo(file).Time, FileTimeFromUnix(1600000000));
  EXPECT_EQ(FileInfo(dir).Kind, 2);
  EXPECT_EQ(FileInfo(dir / "missing").Kind, 0);
}

TEST(ArchiveTimes, FileTimesAsIso8601) {
  EXPECT_EQ(FileTimeIso8601(FileTimeFromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FileTimeIso8601(FileTimeFromUnix(1717243200)), "2024-06-01T12:00:00Z");
  // File time 0 is the start of the file-time epoch, and the largest value gives a five-digit year
  // without failing.
  EXPECT_EQ(FileTimeIso8601(0), "1601-01-01T00:00:00Z");
  EXPECT_EQ(FileTimeIso8601(UINT64_MAX).substr(0, 6), "60056-");
}

}  // namespace
}  // namespace zazedura::testing
