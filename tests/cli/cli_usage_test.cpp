// Usage errors: the exit code and, with --json, exactly one JSON object, whatever bytes
// the arguments hold.
#include "cli_fixture.h"

namespace zazedura::cli::testing {
namespace {

TEST_F(Cli, UsageErrorInJsonModeSurvivesArgumentsThatAreNotUtf8) {
  const std::vector<std::vector<std::string>> cases = {
      {"check", "--json", "--hw-key", "261"},                    // missing FILE
      {"check", "--json", "x.hex", "--hw-key", "\xff\xfe"},      // bad number
      {"info", "--json", "-p", "x", "--wait", "\xc0"},           // bad seconds
      {"upload", "--json", "--\xe9t\xe9", "-p", "x", "fw.hex"},  // unknown option
      {"tunnel", "--json", "-p", "x", "\xc3\x28"},               // not a member
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const RunResult r = Run(args);
    EXPECT_EQ(r.Code, 1) << r.Err;
    const Json j = Parse(r);
    ASSERT_TRUE(j.is_object()) << r.Out;
    EXPECT_EQ(j["exit_code"], 1);
    EXPECT_TRUE(j["error"].is_string());
  }
}

}  // namespace
}  // namespace zazedura::cli::testing
