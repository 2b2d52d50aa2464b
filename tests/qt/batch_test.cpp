// The window program without a window: batch build, options, and commands of the
// command line under the program's name. No display is needed for any of them.
#include "tests/qt/qt_fixture.h"

namespace zazedura::qt::testing {
namespace {

// Runs the built window program as a child process; the fixture supplies the per-test folder `dir`
// and removes it afterwards.
class Program : public GuiTest {
 protected:
  RunResult Run(std::vector<std::string> args) {
    // The program path becomes argv[0], ahead of the options.
    args.insert(args.begin(), ZAZEDURA_PROGRAM);
    // No display at all: a window or message box would fail the run.
    Process p(args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}});
    return p.Wait();
  }
  // Copies the example firmware under the given name, because the batch build judges a file by its
  // name: version mark first, then product.
  fs::path Firmware(const std::string& name) const {
    const fs::path path = dir / name;
    fs::copy_file(ZAZEDURA_EXAMPLE, path, fs::copy_options::overwrite_existing);
    return path;
  }
};

TEST_F(Program, BatchBuildWritesAVerifiedUpdaterThatStartsAsOne) {
  const fs::path firmware = Firmware("240601a_stenduo2.hex");
  const RunResult r = Run({"/UPLOADER_CREATE", firmware.string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  // The updater is written next to the firmware, named after its stem with "_uploader" appended.
  const fs::path updater = dir / "240601a_stenduo2_uploader";
  EXPECT_NE(r.Out.find("UPLOADER succesfully created\n" + updater.string() + "\n"),
            std::string::npos)
      << r.Out;
  // 0x0105 equals 261 in decimal; the text after the parenthesis is not checked.
  EXPECT_NE(r.Out.find("0x0105("), std::string::npos) << "hardware key 261 accepts it";
  ASSERT_TRUE(fs::exists(updater));

  // The separate command-line tool reads the archive attached to the updater, and run mode 1 must
  // be recorded there.
  Process listed({ZAZEDURA_CLI, "archive-list", updater.string(), "--json"});
  const RunResult l = listed.Wait();
  EXPECT_EQ(l.Code, 0) << l.Err;
  EXPECT_NE(l.Out.find("\"run_mode\":1"), std::string::npos) << l.Out;
}

struct Refusal {
  std::vector<std::string> args;
  std::string err;
};

TEST_F(Program, RefusalsEndNonZeroWithTheReasonOnStderr) {
  const std::string unnamed = Firmware("stenduo2.hex").string();
  const std::string unknown = Firmware("240601a_nosuchthing.hex").string();
  // Each refusal must exit with 1, put its reason on stderr and print nothing on stdout; a missing
  // version mark and an unknown product give different reasons.
  for (const Refusal& c : std::vector<Refusal>{
           {{"/UPLOADER_CREATE", unnamed}, "Hex name missing version mark - yymmddx-\n"},
           {{"/UPLOADER_CREATE", unknown}, "Hex name not accepted\n"},
           {{"/UPLOADER_CREATE"}, "/UPLOADER_CREATE needs an argument"},
           {{"/EXEDIR"}, "/EXEDIR needs an argument"},
           {{"/unknown"}, "unknown option /unknown"},
       }) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find(c.err), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
  // A refused build must leave no updater file behind.
  EXPECT_FALSE(fs::exists(dir / "240601a_nosuchthing_uploader"));
  EXPECT_FALSE(fs::exists(dir / "stenduo2_uploader"));
}

TEST_F(Program, HelpVersionAndCommandsNeedNoWindow) {
  const RunResult help = Run({"--help"});
  EXPECT_EQ(help.Code, 0);
  EXPECT_NE(help.Out.find("/UPLOADER_CREATE FIRMWARE"), std::string::npos) << help.Out;
  const RunResult version = Run({"--version"});
  EXPECT_EQ(version.Code, 0);
  EXPECT_TRUE(version.Out.starts_with("Diridivu ZAZEDURA 2.2")) << version.Out;
  // The check command accepts the upper-case mark 240601A too and still needs no window.
  const RunResult check =
      Run({"check", Firmware("240601A_stenduo2.hex").string(), "--hw-key", "261"});
  EXPECT_EQ(check.Code, 0) << check.Err;
}

}  // namespace
}  // namespace zazedura::qt::testing
