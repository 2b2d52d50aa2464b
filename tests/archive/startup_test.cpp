// What the start-up makes of an archive, and the firmware text it hands LoadHex.
#include "archive/embedded_startup.h"
#include "archive_fixture.h"
#include "firmware/line_source.h"
#include "firmware/platform.h"

namespace zazedura::testing {
namespace {

TEST(StartupDetection, EntryNamesDecideTheRunMode) {
  // The name is 52 characters long: 8 + 40 + 4.
  const std::string name52 = "230524c_" + std::string(40, 'n') + ".hex";
  struct Case {
    std::vector<ArchiveEntryName> entries;
    int mode;
    const char* hex;
    const char* mark;
    bool corrupted;
  };
  // Order does not matter, and .mot is accepted. Upper case in the hex name's prefix or extension
  // clears the hex name. Upper case or a digit in the mark's seventh place clears the mark. Either
  // case, a missing underscore, a lone hex entry, a directory entry or an unknown name marks the
  // archive corrupted. A lone test2.tst beside valid entries is ignored.
  const Case cases[] = {
      {{}, 0, "", "", false},
      {{{"230524c_x.hex"}, {"230207b_VRK.exe"}}, 1, "230524c_x.hex", "230207b", false},
      {{{"230207b_VRK.exe"}, {"230524c_x.mot"}}, 1, "230524c_x.mot", "230207b", false},
      {{{"230524_x.hex"}, {"230207@_VRK.exe"}}, 1, "230524_x.hex", "230207@", false},
      {{{name52}, {"230207b_VRK.exe"}}, 1, name52.c_str(), "230207b", false},
      {{{"230524c_x.HEX"}, {"230207b_VRK.exe"}}, 0, "", "230207b", true},
      {{{"230524C_x.hex"}, {"230207b_VRK.exe"}}, 0, "", "230207b", true},
      {{{"230524c_x.hex"}, {"230207B_VRK.exe"}}, 0, "230524c_x.hex", "", true},
      {{{"230524c_x.hex"}, {"2302071_VRK.exe"}}, 0, "230524c_x.hex", "", true},
      {{{"230524cx.hex"}, {"230207b_VRK.exe"}}, 0, "", "230207b", true},
      {{{"230524c_x.hex"}}, 0, "230524c_x.hex", "", true},
      {{{"fuse_test2.tst"}}, 2, "", "", false},
      {{{"fuse_test2.tst"}, {"230207b_VRK.exe"}}, 2, "", "230207b", false},
      {{{"test2.tst"}, {"230524c_x.hex"}, {"230207b_VRK.exe"}},
       1,
       "230524c_x.hex",
       "230207b",
       false},
      // A later firmware entry replaces an earlier one, even by an unusable name.
      {{{"230524c_x.hex"}, {"bad.hex"}, {"230207b_VRK.exe"}}, 0, "", "230207b", true},
      {{{"230524c_x.hex", true}, {"230207b_VRK.exe"}}, 0, "", "230207b", true},
      {{{"readme.txt"}}, 0, "", "", true},
  };
  for (const Case& c : cases) {
    std::string names;
    // Directories are shown with "/" in the trace, so cases that differ only in the directory flag
    // can be told apart.
    for (const auto& e : c.entries) names += e.Name + (e.Directory ? "/ " : " ");
    SCOPED_TRACE(names);
    const RunDetection d = DetectRunMode(c.entries);
    EXPECT_EQ(d.RunMode, c.mode);
    EXPECT_EQ(d.IncludedHexName, c.hex);
    EXPECT_EQ(d.BuildMark, c.mark);
    EXPECT_EQ(d.Corrupted, c.corrupted);
  }
}

TEST(StartupDetection, BuildMarkFromTheProgramsName) {
  struct Case {
    const char* name;
    const char* mark;
  };
  // A file name gives a mark only when six digits and one more character are followed by an
  // underscore. Here, unlike in archive entry names, the seventh character may be upper case or a
  // digit.
  const Case cases[] = {
      {"230207b_VRK.exe", "230207b"},
      {"230207B_uploader", "230207B"},
      {"2302071_x", "2302071"},
      {"230207bb_x", ""},
      {"23020xb_x", ""},
      {"zazedura", ""},
      {"230207b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildMarkFromFileName(c.name), c.mark) << c.name;
  EXPECT_TRUE(IsArchiveBuildMark(CompiledBuildMark())) << CompiledBuildMark();
  // The compiled mark must itself pass the stricter archive rule, and it is seven characters long.
  EXPECT_EQ(std::string(CompiledBuildMark()).size(), 7u);
}

TEST_F(ArchiveTest, TheQuarnDirectoryServesAsContainer) {
  CQuarn archive;
  QUARN_FILE quarn;
  quarn.SetName("QUARN");
  quarn.attributes = kQuarnDirectoryBit;
  archive.Root.children.push_back(quarn);
  // The root holds just the QUARN directory at this point, which is what lets ContainerPath pick
  // it.
  archive.Root.attributes = kQuarnDirectoryBit | 1;
  ASSERT_EQ(archive.AddFile("QUARN", File("fw", Bytes(5, 1)), "230524c_x.hex"), 0);
  ASSERT_EQ(archive.AddEmpty("QUARN", "230207b_VRK.exe"), 0);
  EXPECT_EQ(ContainerPath(archive.Root), "QUARN");
  const RunDetection d = DetectRunMode(archive.Root);
  EXPECT_EQ(d.RunMode, 1);
  EXPECT_EQ(d.IncludedHexName, "230524c_x.hex");
  ASSERT_NE(archive.FindFile(ContainerPath(archive.Root), d.IncludedHexName), nullptr);

  // Beside another entry the directory is just a directory, and the archive unusable.
  ASSERT_EQ(archive.AddEmpty("", "230207b_VRK.exe"), 0);
  EXPECT_EQ(ContainerPath(archive.Root), "");
  // The QUARN directory now counts as an ordinary entry, and detection finds the archive
  // corrupted.
  EXPECT_TRUE(DetectRunMode(archive.Root).Corrupted);
}

TEST_F(ArchiveTest, InspectingExecutables) {
  const fs::path plain = File("230101k_tool", RandomBytes(3000, 1));
  const fs::path updater =
      HostWith("updater", 3000, {{"230524c_x.hex", Bytes(10, 'x')}, {"230207b_VRK.exe", Bytes()}});
  const fs::path wrong =
      HostWith("wrong", 3000, {{"230524c_x.HEX", Bytes(10, 'x')}, {"230207b_VRK.exe", Bytes()}});
  Bytes cut = ReadAll(updater);
  ASSERT_FALSE(cut.empty());
  cut.pop_back();
  const fs::path damaged = File("damaged", cut);

  struct Case {
    fs::path file;
    const char* name;
    int outcome;
    int mode;
    std::string mark;
  };
  // A plain program takes its mark from its own name, or the compiled mark when run as zazedura. A
  // wrong archive keeps its mark but is corrupted. A damaged one yields no mark, and a missing
  // file cannot be opened.
  const Case cases[] = {
      {plain, "230101k_tool", kStartupReady, 0, "230101k"},
      {plain, "zazedura", kStartupReady, 0, CompiledBuildMark()},
      {updater, "anything", kStartupReady, 1, "230207b"},
      {wrong, "anything", kStartupCorrupted, 0, "230207b"},
      {damaged, "anything", kStartupCorrupted, 0, ""},
      {dir / "missing", "missing", kStartupCantOpenSelf, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " as " + c.name);
    CQuarn archive;
    const StartupReport r = InspectExecutable(c.file, c.name, archive);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Detection.RunMode, c.mode);
    EXPECT_EQ(r.Detection.BuildMark, c.mark);
  }
}

// Collects each line as Length bytes of Text, until ReadLine reports no more.
std::vector<std::string> Lines(LineSource& source) {
  std::vector<std::string> lines;
  TextLine line;
  while (source.ReadLine(line)) lines.emplace_back(line.Text, line.Length);
  return lines;
}

// A firmware proven from disk must load the same from the archive.
TEST_F(ArchiveTest, ArchiveTextFollowsTheFileLineRules) {
  // The texts cover CRLF, bare LF with blank lines and no final newline, a truncated record after
  // a comment, a 300-character line, and lone CRs.
  const std::string texts[] = {
      ":020000020000FC\r\n:0400000001020304F2\r\n:00000001FF\r\n",
      "\n\n:020000020000FC\n\n:0400000001020304F2\n:00000001FF",
      ":0400000001020304F2\r\n\r\n:00000001FF\r\n",
      "; comment\r\n:04000000010203\r\n",
      std::string(300, 'x') + "\n:00000001FF\n",
      "a\rb\r\n\rc\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const fs::path path = File("fw.hex", TextBytes(text));
    std::FILE* file = OpenPathFile(path, "rb");
    ASSERT_NE(file, nullptr);
    FileLineSource fromFile(file, LineEnds::Text);
    const auto archive = ArchiveLineSource(TextBytes(text));
    // The archive source must split lines exactly as the file source does in LineEnds::Text mode.
    EXPECT_EQ(Lines(*archive), Lines(fromFile));
    std::fclose(file);

    THexFile disk(0x100), embedded(0x100);
    const int loaded = disk.LoadHex(path);
    const auto again = ArchiveLineSource(TextBytes(text));
    const HexReadResult r = ReadHexRecords(embedded, again.get());
    // The disk load succeeds exactly when the archive read returns kHexRead and PageHex(16) finds
    // data.
    EXPECT_EQ(loaded == 0, r.Code == kHexRead && embedded.PageHex(16) > 0);
    // Both images are 0x100 bytes, so the embedded image's first 0x100 bytes are the whole image.
    EXPECT_EQ(Bytes(disk.Data, disk.Data + disk.Size), Bytes(embedded.Data, embedded.Data + 0x100));
  }
}

}  // namespace
}  // namespace zazedura::testing
