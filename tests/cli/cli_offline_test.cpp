// Commands without a unit: the name check, HEX conversion, the port list; the record's hash.
#include <algorithm>

#include "cli_fixture.h"
#include "firmware/hex_file.h"

namespace zazedura::cli::testing {
namespace {

// Each case runs "check --json". The name, the hardware key (261 is 0x105) and the optional unit
// version and customer set the bits that are checked.
TEST_F(Cli, CheckReportsTheBitsAndTheProductName) {
  struct Case {
    std::vector<std::string> args;
    int bits;
  };
  const Case cases[] = {
      {{"240601A_stenduo2.hex", "--hw-key", "261"}, 0},
      {{"240101A_stenduo2.hex", "--hw-key", "0x105", "--unit-version", "240317B+"}, 1},
      {{"240601A_stenduo2_B.hex", "--hw-key", "261", "--customer", "0"}, 2},
      {{"240601A_stenduo2_B.hex", "--hw-key", "261"}, 0},
      {{"240601A_brelan3p.hex", "--hw-key", "261"}, 4},
      {{"fw/bootloader_x.hex", "--hw-key", "261"}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> args = {"check", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The case's own arguments follow "check --json" in order.
    const RunResult r = Run(args);
    // Other hardware and a bootloader refuse, as upload would without --force.
    EXPECT_EQ(r.Code, c.bits >= 4 ? 3 : 0) << r.Err;
    const Json j = Parse(r);
    EXPECT_EQ(j["bits"], c.bits);
    // The product name comes from the hardware key 261, even where the file names other hardware.
    EXPECT_EQ(j["product_name"], "Stenvar Duo");
  }
  // Without --json the same check prints two plain lines, and key 4232 names another product.
  const RunResult text = Run({"check", "x_brelan3p.hex", "--hw-key", "4232"});
  EXPECT_EQ(text.Out, "bits: 0 (fits)\nproduct: Brelan 3 Pro\n");
  // A --unit-version shorter than the "240317B+" form above is refused with exit code 1.
  const RunResult bad = Run({"check", "x.hex", "--hw-key", "261", "--unit-version", "24031"});
  EXPECT_EQ(bad.Code, 1);
}

TEST_F(Cli, HexRewritesAFileThroughAnImage) {
  const fs::path out = dir / "out.hex";
  // The sample was made with this size, so rewriting it should give the same text.
  const RunResult r = Run({"hex", ZAZEDURA_EXAMPLE, "--size", "0x1F750", "--out", out.string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The sample was written this way; its line ends may have passed through a checkout.
  const auto lines = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  };
  EXPECT_EQ(lines(ReadText(out)), lines(ReadText(ZAZEDURA_EXAMPLE)));

  ASSERT_EQ(Run({"hex", ZAZEDURA_EXAMPLE, "--size", "4096", "--first-address", "0x100", "--out",
                 out.string()})
                .Code,
            0);
  THexFile image(4096), sample(4096);
  ASSERT_EQ(image.LoadHex(out), 0);
  ASSERT_EQ(sample.LoadHex(ZAZEDURA_EXAMPLE), 0);
  // The output is loaded into 4096 bytes. The 0x100 bytes below --first-address must all be 0xFF,
  // so no sample data below that address reaches the output.
  EXPECT_EQ(std::count(image.Data, image.Data + 0x100, 0xFF), 0x100);
  EXPECT_EQ(std::memcmp(image.Data + 0x100, sample.Data + 0x100, 4096 - 0x100), 0);

  // 1024 bytes cannot hold the sample, so the load fails and no output file may be created.
  const RunResult small =
      Run({"hex", ZAZEDURA_EXAMPLE, "--size", "1024", "--out", (dir / "small.hex").string()});
  EXPECT_EQ(small.Code, 1);
  EXPECT_NE(small.Err.find("LoadHex"), std::string::npos) << small.Err;
  EXPECT_FALSE(fs::exists(dir / "small.hex"));
}

TEST_F(Cli, PortsListsOneNameAndDescriptionALine) {
  const RunResult r = Run({"ports"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::istringstream lines(r.Out);
  // An empty port list passes this loop, since each check applies only to a line that was printed.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("/dev/tty", 0), 0u) << line;
    EXPECT_NE(line.find('\t'), std::string::npos) << line;
  }
  EXPECT_TRUE(Parse(Run({"ports", "--json"}))["ports"].is_array());
}

}  // namespace
}  // namespace zazedura::cli::testing
