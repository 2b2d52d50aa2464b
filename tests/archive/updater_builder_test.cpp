// The special updater builder: what it writes, what it refuses, and what it leaves behind.
#include "archive/updater_builder.h"

#include <sys/stat.h>

#include "archive/embedded_startup.h"
#include "archive_fixture.h"
#include "firmware/line_source.h"

namespace zazedura::testing {
namespace {

// An updater is a program of the system it is built on.
#ifdef _WIN32
constexpr char kProgram[] = ".exe";
#else
constexpr char kProgram[] = "";
#endif

// The expected names show the output rule: everything from the first dot of the file name on is
// dropped (".mot.hex", ".hex.bak"), a dot in a folder name is kept, a trailing _HW1 becomes
// _Al_box and _HW2 becomes _plastic_box, then "_uploader" and the platform's program suffix are
// added.
TEST(UpdaterOutput, NamesByTheRules) {
  struct Case {
    const char* firmware;
    const char* output;
  };
  const Case cases[] = {
      {"/fw/230524c_fw_v109.hex", "/fw/230524c_fw_v109_uploader"},
      {"/fw/x_HW1.mot", "/fw/x_Al_box_uploader"},
      {"/fw/x_HW2.mot", "/fw/x_plastic_box_uploader"},
      {"/fw/x.mot", "/fw/x_uploader"},
      {"/fw/x_HW1.mot.hex", "/fw/x_Al_box_uploader"},
      {"/fw/x.hex.bak", "/fw/x_uploader"},
      {"/fw/noextension", "/fw/noextension_uploader"},
      {"/releases.hex/x.mot", "/releases.hex/x_uploader"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpdaterOutputPath(c.firmware), c.output + std::string(kProgram)) << c.firmware;
  }
}

class Builder : public ArchiveTest {
 protected:
  // The program is 5000 bytes, so an archive appended after it cannot start at 0. Its unusual 0751
  // mode lets WritesAProvenUpdater see that the updater's mode is copied from the program.
  void SetUp() override {
    ArchiveTest::SetUp();
    exe = File("zazedura", RandomBytes(5000, 9));
    fs::permissions(exe, fs::perms(0751));
  }

  // An empty output path makes CreateUpdater choose the name itself, which WritesAProvenUpdater
  // expects to be UpdaterOutputPath's name beside the firmware.
  UpdaterResult Build(const fs::path& firmware, const std::string& mark = "230207b",
                      const fs::path& output = {}) {
    return CreateUpdater({firmware, exe, output, mark});
  }

  // Files in the folder other than `keep`.
  std::vector<std::string> Others(std::initializer_list<fs::path> keep) {
    std::vector<std::string> others;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (std::find(keep.begin(), keep.end(), e.path()) == keep.end()) {
        others.push_back(e.path().filename().string());
      }
    }
    return others;
  }

  fs::path exe;
};

TEST_F(Builder, WritesAProvenUpdater) {
  const fs::path firmware = Firmware("240601a_stenduo2.hex");
  const UpdaterResult r = Build(firmware);
  ASSERT_EQ(r.Code, 0) << r.Message;
  EXPECT_EQ(r.Message, "UPLOADER succesfully created");
  EXPECT_EQ(r.Output, dir / ("240601a_stenduo2_uploader" + std::string(kProgram)));
  EXPECT_EQ(r.AcceptingList, "0x0105(Stenvar Duo) ");
  ASSERT_EQ(r.Accepted.size(), 1u);
  EXPECT_EQ(r.Accepted[0].Key, 261);

  // The updater must begin with the program's bytes unchanged, and the archive must follow them.
  const Bytes out = ReadAll(r.Output);
  const Bytes program = ReadAll(exe);
  EXPECT_TRUE(std::equal(program.begin(), program.end(), out.begin()));
#ifndef _WIN32  // Windows keeps no permission bits
  EXPECT_EQ(fs::status(r.Output).permissions(), fs::perms(0751));
#endif
  CQuarn archive;
  const StartupReport report = InspectExecutable(r.Output, "x", archive);
  // The archive starts at 5120, past the 5000 bytes of the program.
  EXPECT_EQ(report.ArchiveStart, 5120);
  EXPECT_EQ(report.Detection.RunMode, 1);
  EXPECT_EQ(report.Detection.IncludedHexName, "240601a_stenduo2.hex");
  EXPECT_EQ(report.Detection.BuildMark, "230207b");
  EXPECT_EQ(archive.ReadEntry("", "240601a_stenduo2.hex"), ReadAll(firmware));
  // The stored entry keeps the firmware file's own time, not the time of the build.
  EXPECT_EQ(archive.FindFile("", "240601a_stenduo2.hex")->time, FileInfo(firmware).Time);
  // No temporary or extra file is left beside the three expected ones.
  EXPECT_EQ(Others({exe, firmware, r.Output}), std::vector<std::string>{});
}

TEST_F(Builder, CopiesOnlyTheProgramBeforeItsOwnArchive) {
  const UpdaterResult first = Build(Firmware("240601a_stenduo2.hex"));
  ASSERT_EQ(first.Code, 0) << first.Message;
  // The second build's program is itself an updater that already carries an archive.
  exe = first.Output;
  const UpdaterResult second = Build(Firmware("240701b_stenduo2.hex", 0, 0x1000, 2));
  ASSERT_EQ(second.Code, 0) << second.Message;
  CQuarn archive;
  ASSERT_EQ(archive.OpenAppended(second.Output, false), kQuarnOpened);
  // The start is still 5120, so only the bytes before the first archive were copied; a copied
  // archive would push this start further out.
  EXPECT_EQ(archive.Start, 5120);
  EXPECT_EQ(archive.Root.ChildCount(), 2u);
  EXPECT_EQ(archive.Root.children[0].Name(), "240701b_stenduo2.hex");
}

TEST_F(Builder, ProvesFirmwareUpToTheLargestFlash) {
  const UpdaterResult r = Build(Firmware("240601a_stenduo2.hex", 0x3FF00, kLargestFlash));
  EXPECT_EQ(r.Code, 0) << r.Message;
}

TEST_F(Builder, ProvesTheFileEvenInsideAnUpdater) {
  // As in a running updater: LoadHex would read the firmware it carries.
  SetLoadHexSource([]() -> std::unique_ptr<LineSource> { return nullptr; });
  const UpdaterResult r = Build(Firmware("240601a_stenduo2.hex"));
  // The source is reset straight after the build, so the override reaches only this one call and
  // is gone before the checks run.
  SetLoadHexSource(nullptr);
  EXPECT_EQ(r.Code, 0) << r.Message;
}

TEST_F(Builder, LongNamesAreCheckedAsStored) {
  const std::string longName = "240601a_stenduo2_" + std::string(40, 'v') + ".hex";
  const UpdaterResult r = Build(Firmware(longName));
  EXPECT_EQ(r.Code, 1) << "the stored name would lose its .hex";
  EXPECT_EQ(r.Message.rfind("Hex name not recognised by the updater", 0), 0u) << r.Message;
}

TEST_F(Builder, RefusalsLeaveTheOutputAndNothingElse) {
  // This file stands where every refused build would write. Each case checks that it still holds
  // its old text.
  const fs::path output = File("existing_uploader", TextBytes("old updater"));
  // A folder of its own: where case is ignored, 240601A_stenduo2.hex below would replace it.
  fs::create_directory(dir / "broken");
  const fs::path broken = File("broken/240601a_stenduo2.hex", TextBytes(":0400000001020304F3\n"));
  struct Case {
    fs::path firmware;
    std::string mark;
    const char* message;
  };
  // Each case gets past the checks before it and fails on its own. The .mot cases have a valid
  // name, so they reach the build-mark check, which refuses both an empty mark and an uppercase
  // one.
  const Case cases[] = {
      {Firmware("stenduo2.hex"), "230207b",
       "Hex name missing version mark - yymmddx-\nstenduo2.hex"},
      {Firmware("240601a_other.hex"), "230207b", "Hex name not accepted\n240601a_other.hex"},
      {Firmware("240601a_stenduo2_c.hex"), "230207b",
       "Hex name not accepted\n240601a_stenduo2_c.hex"},
      {Firmware("240601A_stenduo2.hex"), "230207b", "Hex name not recognised by the updater"},
      {Firmware("240601a_stenduo2.HEX"), "230207b", "Hex name not recognised by the updater"},
      {Firmware("240601a_stenduo2.mot"), "", "Exe name missing version mark - yymmddx\n"},
      {Firmware("240601a_stenduo2.mot"), "230207B", "Exe build mark not recognised"},
      {broken, "230207b", "HEX load error\nLoadHex: Checksum error (line:1) !"},
      {dir / "240601a_stenduo2_missing.hex", "230207b", "Hex file can't be open ! \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firmware.filename().string() + " / " + c.mark);
    // This snapshot is taken after the cases were built. A refusal must neither add nor remove a
    // file in the folder.
    const auto before = Others({});
    const UpdaterResult r = Build(c.firmware, c.mark, output);
    EXPECT_EQ(r.Code, 1);
    // rfind(..., 0) == 0 makes the expected message a prefix, so a refusal may add detail after
    // it.
    EXPECT_EQ(r.Message.rfind(c.message, 0), 0u) << r.Message;
    EXPECT_EQ(ReadAll(output), TextBytes("old updater"));
    EXPECT_EQ(Others({}), before);
  }
}

// An output path equal to the program or to the firmware is refused, and the program's bytes stay
// as they were.
TEST_F(Builder, NeverWritesOverTheProgramOrTheFirmware) {
  const fs::path firmware = Firmware("240601a_stenduo2.hex");
  const Bytes program = ReadAll(exe);
  EXPECT_EQ(Build(firmware, "230207b", exe).Code, 1);
  EXPECT_EQ(Build(firmware, "230207b", firmware).Code, 1);
  EXPECT_EQ(ReadAll(exe), program);
}

}  // namespace
}  // namespace zazedura::testing
