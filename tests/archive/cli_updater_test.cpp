// updater-create and archive-list as a user runs them, and the start-up of the copies
// they make: zazedura-cli carrying an archive is itself a special updater.
#include "../cli/cli_fixture.h"
#include "archive/archive.h"
#include "archive/embedded_startup.h"
#include "firmware/hex_file.h"

namespace zazedura::cli::testing {
namespace {

// Fixture for the command-line tests that build, list and run copies of zazedura-cli. It adds a
// way to append a hand-made archive to a copy, and a way to start a program other than the
// fixture's own.
class UpdaterCli : public Cli {
 protected:
  // zazedura-cli with an archive of the given entries appended (empty ones).
  fs::path CliWithEntries(const std::string& name, const std::vector<std::string>& entries) {
    // Each copy lives in the fixture's `dir` under the given name. A fresh copy has no archive
    // yet, so OpenAppended must report kQuarnNoArchive before entries go in at the root path "".
    const fs::path copy = dir / name;
    fs::copy_file(ZAZEDURA_CLI, copy);
    CQuarn archive;
    EXPECT_EQ(archive.OpenAppended(copy, true), kQuarnNoArchive);
    for (const auto& entry : entries) EXPECT_EQ(archive.AddEmpty("", entry), 0);
    // EXPECT rather than ASSERT, so the path is still returned after a failed step and the
    // caller's run shows the damage.
    EXPECT_EQ(archive.Save(), 0);
    return copy;
  }

  // args is taken by value, so putting the program path in front never changes the caller's
  // vector.
  static RunResult RunProgram(const fs::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    Process p(args);
    return p.Wait();
  }
};

TEST_F(UpdaterCli, ProgramsNeverCarryTheMarker) {
  // The marker is compared as raw bytes. find over the whole file text must fail for both the
  // command line and the window program.
  const QuarnMarker marker = AssembleQuarnMarker();
  const std::string needle(marker.begin(), marker.end());
  for (const fs::path& program :
       {fs::path(ZAZEDURA_CLI), fs::path(ZAZEDURA_BIN_DIR) / "zazedura"}) {
    EXPECT_EQ(ReadText(program).find(needle), std::string::npos) << program;
  }
}

TEST_F(UpdaterCli, BuildsAnUpdaterThatStartsAsOne) {
  const fs::path firmware = Firmware("240601a_stenduo2.hex");
  const RunResult built =
      Run({"updater-create", firmware.string(), "--exe", ZAZEDURA_CLI, "--json"});
  ASSERT_EQ(built.Code, 0) << built.Err;
  const Json made = Parse(built);
  // The output name is the hex file's stem plus "_uploader", placed in the fixture directory.
  const fs::path updater = dir / "240601a_stenduo2_uploader";
  EXPECT_EQ(made["output"], updater.string());
  // The accepting list keeps its trailing space.
  EXPECT_EQ(made["accepting_list"], "0x0105(Stenvar Duo) ");
  EXPECT_EQ(made["build_mark"], CompiledBuildMark());
  // No hidden files may be left behind after the build.
  EXPECT_TRUE(HiddenFiles().empty());

  // The copy lists its own archive, so it must start normally despite carrying one.
  const RunResult listed = RunProgram(updater, {"archive-list", updater.string(), "--json"});
  ASSERT_EQ(listed.Code, 0) << listed.Err;
  const Json list = Parse(listed);
  // The archive starts at the CLI size rounded up to a multiple of 256. For example, 3000 bytes
  // gives (3000+255)/256 = 12, and 12*256 = 3072.
  EXPECT_EQ(list["start"], (fs::file_size(ZAZEDURA_CLI) + 255) / 256 * 256);
  // Mode 1 comes from a hex entry plus a "<mark>_VRK.exe" entry, as the detection table in the
  // start-up tests shows.
  EXPECT_EQ(list["run_mode"], 1);
  EXPECT_EQ(list["included_hex"], "240601a_stenduo2.hex");
  EXPECT_EQ(list["build_mark"], CompiledBuildMark());
  ASSERT_EQ(list["entries"].size(), 2u);
  EXPECT_EQ(list["entries"][0]["offset"], 237);
  // size is the unpacked size, equal to the firmware file on disk.
  EXPECT_EQ(list["entries"][0]["size"], fs::file_size(firmware));
  EXPECT_EQ(list["entries"][1]["path"], std::string(CompiledBuildMark()) + "_VRK.exe");

  // The window program beside the command line is the default copy.
  fs::remove(updater);
  // Without --exe or --json, the output is plain text: the output path, then the accepting list,
  // each on its own line.
  const RunResult byDefault = Run({"updater-create", firmware.string()});
  ASSERT_EQ(byDefault.Code, 0) << byDefault.Err;
  EXPECT_EQ(byDefault.Out, updater.string() + "\n0x0105(Stenvar Duo) \n");
  const std::string window = ReadText(fs::path(ZAZEDURA_BIN_DIR) / "zazedura");
  // The updater begins with the window program byte for byte, and the archive follows it.
  EXPECT_EQ(ReadText(updater).substr(0, window.size()), window);
}

TEST_F(UpdaterCli, RefusesWhatWouldNotStart) {
  // Only the letter's case differs from the valid name. An upper-case letter in the hex prefix
  // makes detection report corruption, so no updater would start.
  const fs::path firmware = Firmware("240601A_stenduo2.hex");
  const RunResult r = Run({"updater-create", firmware.string(), "--exe", ZAZEDURA_CLI});
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("Hex name not recognised by the updater"), std::string::npos) << r.Err;
  // A refused build leaves neither the output file nor hidden files.
  EXPECT_FALSE(fs::exists(dir / "240601A_stenduo2_uploader"));
  EXPECT_TRUE(HiddenFiles().empty());
}

TEST_F(UpdaterCli, CorruptedUpdatersStopWithAnError) {
  // wrongName fails on its upper-case extension. cut is a valid archive with its last byte
  // removed.
  const fs::path wrongName = CliWithEntries("wrong", {"230524c_x.HEX", "230207b_VRK.exe"});
  const fs::path cut = CliWithEntries("cut", {"230524c_x.hex", "230207b_VRK.exe"});
  fs::resize_file(cut, fs::file_size(cut) - 1);
  for (const fs::path& program : {wrongName, cut}) {
    // Even the unrelated "ports" command exits 1 with nothing on stdout, so the start-up check
    // runs before any command.
    const RunResult r = RunProgram(program, {"ports"});
    EXPECT_EQ(r.Code, 1) << program;
    EXPECT_NE(r.Err.find("Application is corrupted !!!"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
  const fs::path fuseTester = CliWithEntries("fuse", {"fuse_test2.tst"});
  // A lone fuse_test2.tst entry is a valid archive of mode 2, not a corrupted one.
  const RunResult listed = RunProgram(fuseTester, {"archive-list", fuseTester.string(), "--json"});
  EXPECT_EQ(listed.Code, 0) << listed.Err;
  EXPECT_EQ(Parse(listed)["run_mode"], 2);
}

TEST_F(UpdaterCli, ArchiveListNamesWhatIsWrong) {
  const fs::path cut = CliWithEntries("cut", {"230524c_x.hex", "230207b_VRK.exe"});
  fs::resize_file(cut, fs::file_size(cut) - 1);
  struct Case {
    fs::path file;
    const char* message;
  };
  // Three different failures each exit 1, and each has its own message fragment.
  const Case cases[] = {
      {ZAZEDURA_CLI, "carries no archive"},
      {cut, "is damaged"},
      {dir / "missing", "cannot open"},
  };
  for (const Case& c : cases) {
    const RunResult r = Run({"archive-list", c.file.string()});
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find(c.message), std::string::npos) << r.Err;
  }
}

// Reads a downloaded hex file back into a 0x20000-byte image and zeroes 48 bytes at infoAddress.
// Two flashes that differ only there then compare equal.
std::vector<uint8_t> FlashWithoutInfoBlock(const fs::path& hex, uint32_t infoAddress) {
  constexpr uint32_t kFlash = 0x20000;
  constexpr uint32_t kInfoBytes = 48;
  THexFile image(kFlash);
  EXPECT_EQ(image.LoadHex(hex), 0) << image.ErrorText;
  std::vector<uint8_t> bytes(image.Data, image.Data + image.Size);
  // Stops at whichever comes first, the end of the block or the end of the image, so an address
  // near the top cannot index past the vector.
  for (uint32_t a = infoAddress; a < infoAddress + kInfoBytes && a < bytes.size(); ++a)
    bytes[a] = 0;
  return bytes;
}

// A copy of the command line carrying an archive programs exactly what a plain upload of
// its firmware programs, and leaves a unit of other hardware untouched.
TEST_F(UpdaterCli, HeadlessUpdaterProgramsLikeAPlainUploadAndRefusesOtherHardware) {
  const fs::path firmware = Firmware("240601a_stenduo2.hex");
  ASSERT_EQ(Run({"updater-create", firmware.string(), "--exe", ZAZEDURA_CLI}).Code, 0);
  const std::string updater = (dir / "240601a_stenduo2_uploader").string();
  // Unlike RunProgram, this passes the fixture's Environment() to the child.
  const auto runUpdater = [&](std::vector<std::string> args) {
    args.insert(args.begin(), updater);
    Process p(args, Environment());
    return p.Wait();
  };

  Unit plain("atmega128");
  const RunResult direct = Run({"upload", "-p", plain.Path(), firmware.string(), "--yes"});
  ASSERT_EQ(direct.Code, 0) << direct.Err;
  Unit viaUpdater("atmega128");
  // No hex path is given; the updater uses the firmware it carries.
  const RunResult embedded = runUpdater({"upload", "-p", viaUpdater.Path(), "--yes", "--json"});
  ASSERT_EQ(embedded.Code, 0) << embedded.Err;
  const Json after = Parse(embedded)["device"];
  // hex_version is the first eight characters of the carried hex name.
  EXPECT_EQ(after["hex_version"], "240601a_");
  // Both flashes read back; they differ only in the time of programming in the info block.
  GrantTestLevel();
  const fs::path plainHex = dir / "plain.hex", updaterHex = dir / "updater.hex";
  ASSERT_EQ(Run({"download", "-p", plain.Path(), plainHex.string()}).Code, 0);
  ASSERT_EQ(Run({"download", "-p", viaUpdater.Path(), updaterHex.string()}).Code, 0);
  EXPECT_EQ(FlashWithoutInfoBlock(plainHex, after["info_address"]),
            FlashWithoutInfoBlock(updaterHex, after["info_address"]));

  // Naming a firmware file to the updater is refused with exit 1.
  const RunResult withFile =
      runUpdater({"upload", "-p", viaUpdater.Path(), firmware.string(), "--yes"});
  EXPECT_EQ(withFile.Code, 1) << withFile.Err;

  Unit other("atmega328");
  const std::string before = other.Dump()["flash"];
  // A unit of other hardware gets exit 3, and its flash is compared before and after to prove
  // nothing was written.
  const RunResult refused = runUpdater({"upload", "-p", other.Path(), "--yes", "--json"});
  EXPECT_EQ(refused.Code, 3) << refused.Err;
  EXPECT_NE(refused.Err.find("Hardware doesn't correspond to this updater"), std::string::npos)
      << refused.Err;
  EXPECT_EQ(other.Dump()["flash"], before);

  // info still works on foreign hardware and reports the updater's own run mode and hex.
  const RunResult info = runUpdater({"info", "-p", other.Path(), "--json"});
  ASSERT_EQ(info.Code, 0) << info.Err;
  const Json shown = Parse(info);
  EXPECT_EQ(shown["run_mode"], 1);
  EXPECT_EQ(shown["included_hex"], "240601a_stenduo2.hex");
}

TEST_F(UpdaterCli, FuseTesterReportsVerdictsAndRefusesUploads) {
  const fs::path tester = CliWithEntries(
      "fuse_tester", {"fuse_test2.tst", std::string(CompiledBuildMark()) + "_VRK.exe"});
  Unit unit("atmega128");
  const std::string before = unit.Dump()["flash"];
  // The fuse tester refuses an upload with exit 3 and leaves the flash as it was.
  Process upload({tester.string(), "upload", "-p", unit.Path(), "--yes"}, Environment());
  EXPECT_EQ(upload.Wait().Code, 3);
  EXPECT_EQ(unit.Dump()["flash"], before);

  Process info({tester.string(), "info", "-p", unit.Path(), "--json"}, Environment());
  const RunResult shown = info.Wait();
  ASSERT_EQ(shown.Code, 0) << shown.Err;
  const Json j = Parse(shown);
  EXPECT_EQ(j["run_mode"], 2);
  ASSERT_TRUE(j["verdicts"].is_array());
  // The second verdict is checked by its exact text.
  EXPECT_EQ(j["verdicts"][1], "Ignition connected - OK");
}

}  // namespace
}  // namespace zazedura::cli::testing
