// Usage errors: the exit code and, with --json, exactly one JSON object, whatever bytes
// the arguments hold.
#include "app/cli/usage_rules.h"
#include "cli_fixture.h"

namespace zazedura::cli::testing {
namespace {

// Each case fails usage in a different way and carries bytes that are not valid UTF-8, yet stdout
// must still parse as one JSON object with exit_code 1 and a string error.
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

TEST_F(Cli, TheVersionAndAnUnknownCommandAreNamed) {
  for (const char* asked : {"version", "--version", "-V"}) {
    const RunResult r = Run({asked});
    EXPECT_EQ(r.Code, 0) << asked;
    // rfind from position 0 can match only at the start, so this checks that stdout begins with
    // the name and major version 2.
    EXPECT_EQ(r.Out.rfind("zazedura-cli 2.", 0), 0u) << r.Out;
  }
  const RunResult unknown = Run({"flash", "--json"});
  EXPECT_EQ(unknown.Code, 1);
  EXPECT_EQ(Parse(unknown)["error"].get<std::string>().rfind("unknown command 'flash'", 0), 0u)
      << unknown.Out;
}

// Each bad value is named, with a range a person can read, before any port is opened.
TEST_F(Cli, OptionsTakeStrictNumbersWithinTheirRanges) {
  // The loop appends --json to each case, and the message is matched as a substring of the JSON
  // error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"info", "-p", "/dev/null", "--wait", "0"}, "--wait: seconds from 0.1 to 3600, not '0'"},
      {{"info", "-p", "/dev/null", "--wait", "nan"}, "not 'nan'"},
      {{"info", "-p", "/dev/null", "--wait", "1e300"}, "not '1e300'"},
      {{"info", "-p", "/dev/null", "--wait", "99999999999999999999"}, "not '99999999999999999999'"},
      {{"check", "x.hex", "--hw-key", "-261"}, "--hw-key: '-261' is out of range 0..65535"},
      {{"check", "x.hex", "--hw-key", "1e3"}, "--hw-key: not a number: '1e3'"},
      {{"hex", "a.hex", "--size", "64k", "--out", "b.hex"}, "--size: not a number: '64k'"},
      {{"hex", "a.hex", "--size", "-1", "--out", "b.hex"}, "--size: '-1' is out of range"},
      {{"peek", "-p", "/dev/null", "99999999999999999999999"},
       "ADDR: '99999999999999999999999' is out of range"},
      {{"poke", "-p", "/dev/null", "0x10", "256"}, "VALUE: '256' is out of range 0..255"},
  };
  // peek and poke are service commands; a marker line PC7 gives a test level, so they get as far
  // as checking their numbers.
  WriteText(dir / "root" / "test_zedrik.txt", "PC7\n");
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> withJson = args;
    withJson.push_back("--json");
    const RunResult r = Run(withJson);
    EXPECT_EQ(r.Code, 1) << r.Err;
    EXPECT_NE(Parse(r)["error"].get<std::string>().find(message), std::string::npos) << r.Out;
    // 'Power off/on' reaches stderr once a unit is talked to (see the info test), so its absence
    // shows the value was refused first.
    EXPECT_EQ(r.Err.find("Power off/on"), std::string::npos) << "no port was opened";
  }
}

TEST(UsageRules, NumbersAreStrictAndPortsAreChosenOnlyWhenOneIsPresent) {
  // With range 0..65535, decimal, 0x or 0X hex and 0b binary are accepted; empty text, a bare
  // prefix, a trailing space, a sign, trailing letters and values past the range give no value.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> numbers = {
      {"0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0b101", 5},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"1 ", std::nullopt},
      {"+1", std::nullopt},
      {"12abc", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [text, value] : numbers) {
    EXPECT_EQ(ReadNumber(text, "n", 0, 0xFFFF).Value, value) << "'" << text << "'";
  }
  // A port is chosen only when exactly one is listed; with none or two, Port stays empty and
  // Problem explains, naming both ports in order.
  const SerialPortEntry usb{"/dev/ttyUSB0", "FT232R"}, acm{"/dev/ttyACM0", "CDC"};
  EXPECT_EQ(ChoosePort({usb}).Port, "/dev/ttyUSB0");
  EXPECT_NE(ChoosePort({}).Problem.find("no serial port is present"), std::string::npos);
  const PortChoice two = ChoosePort({usb, acm});
  EXPECT_TRUE(two.Port.empty());
  EXPECT_NE(two.Problem.find("/dev/ttyUSB0, /dev/ttyACM0"), std::string::npos);
}

}  // namespace
}  // namespace zazedura::cli::testing
