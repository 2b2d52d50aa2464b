// What an installed program tells about itself: its version, and where a service command
// looked for the workstation's marker file when it refuses.
#include "cli_fixture.h"

namespace zazedura::cli::testing {
namespace {

// Output must be exactly the program name, one space, the build's version and a newline, with
// stderr empty, for both tools and both flag spellings.
TEST_F(Cli, VersionFlagsPrintTheProgramAndVersionAndSucceed) {
  struct Case {
    std::string Program;
    std::string Flag;
    std::string Name;
  };
  const std::vector<Case> cases = {
      {ZAZEDURA_CLI, "--version", "zazedura-cli"},
      {ZAZEDURA_CLI, "-V", "zazedura-cli"},
      {ZAZEDURA_UNIT_TOOL, "--version", "zazedura-unit"},
      {ZAZEDURA_UNIT_TOOL, "-V", "zazedura-unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name + " " + c.Flag);
    Process p({c.Program, c.Flag}, Environment());
    const RunResult r = p.Wait();
    EXPECT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(r.Out, c.Name + " " + ZAZEDURA_VERSION + "\n");
    EXPECT_EQ(r.Err, "");
  }
}

TEST_F(Cli, ServiceRefusalNamesTheSystemRootAndWhatItFoundThere) {
  const fs::path marker = dir / "root" / "test_zedrik.txt";
  struct Case {
    const char* Content;  // nullptr: no marker file
    std::string Finding;
  };
  // The marker can fail in two ways: it is absent, or it is present with no PC line carrying a
  // number.
  const std::vector<Case> cases = {
      {nullptr, "(not found)"},
      {"PC\nnothing here\n", "(no line PC<n> with a level)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Finding);
    // remove clears any marker left by the previous case; a file that is already missing is not an
    // error.
    fs::remove(marker);
    if (c.Content != nullptr) WriteText(marker, c.Content);
    // The refusal must appear even though the port path does not exist, and the command exits 1.
    const RunResult r = Run({"peek", "-p", (dir / "no-port").string(), "0"});
    EXPECT_EQ(r.Code, 1);
    const std::string root = (dir / "root").string();
    EXPECT_NE(r.Err.find("service commands need a workstation test level (a line PC<n> in " +
                         marker.string() + ")\n"),
              std::string::npos)
        << r.Err;
    EXPECT_NE(r.Err.find("marker file looked for: " + marker.string() + " " + c.Finding +
                         "; its folder is ZAZEDURA_SYSTEM_ROOT=" + root),
              std::string::npos)
        << r.Err;
  }
}

}  // namespace
}  // namespace zazedura::cli::testing
