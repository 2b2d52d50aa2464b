// Service commands: test level, download, EEPROM transfers and their ranges, single
// bytes, the tunnel.
#include "cli_fixture.h"
#include "firmware/hex_file.h"

namespace zazedura::cli::testing {
namespace {

// An empty part always matches, since find of an empty string returns 0.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each service command runs without GrantTestLevel and against a port path that does not exist.
// The test requires exit code 1 with the test-level refusal, not a port error. SCOPED_TRACE names
// the command whose check failed.
TEST_F(Cli, ServiceCommandsNeedATestLevel) {
  const std::string port = (dir / "no-port").string();
  const std::string file = (dir / "file").string();
  // The input file exists, so a missing file cannot be what refuses download or eeprom-write.
  WriteText(file, "data");
  const std::vector<std::vector<std::string>> commands = {
      {"download", "-p", port, file},
      {"eeprom-read", "-p", port, "--from", "0", "--to", "15", file},
      {"eeprom-write", "-p", port, "--from", "0", "--to", "15", file},
      {"peek", "-p", port, "0x100"},
      {"poke", "-p", port, "0x100", "1"},
      {"tunnel", "-p", port, "enter"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    const RunResult r = Run(command);
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(Has(r.Err, "service commands need a workstation test level")) << r.Err;
  }
}

// The example firmware is uploaded, the unit restarted and the firmware downloaded back with
// --json. The test checks the result code, the stderr notice and that dir holds no hidden file
// afterwards. It then compares the first 0x1F750 bytes of the downloaded HEX with the source HEX.
TEST_F(Cli, DownloadWritesExactlyTheFileWithTheUnitsFirmware) {
  GrantTestLevel();
  Unit unit = Lasting("atmega128");
  ASSERT_EQ(Run({"upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--quiet"}).Code, 0);
  unit.Restart();
  const fs::path target = dir / "back.hex";
  const RunResult r = Run({"download", "-p", unit.Path(), target.string(), "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(Parse(r)["result"], 0);
  EXPECT_TRUE(Has(r.Err, "HEX succesfully stored"));
  EXPECT_TRUE(HiddenFiles().empty()) << "no temporary file is left";

  // Both images are 0x20000 bytes. LoadHex must return 0, and ErrorText is printed when the
  // download's HEX does not load.
  THexFile sample(0x20000), back(0x20000);
  ASSERT_EQ(sample.LoadHex(ZAZEDURA_EXAMPLE), 0);
  ASSERT_EQ(back.LoadHex(target), 0) << back.ErrorText;
  EXPECT_EQ(std::memcmp(sample.Data, back.Data, 0x1F750), 0);

  // A target inside a directory that does not exist must end with code 1 and "cannot write".
  const RunResult nowhere =
      Run({"download", "-p", unit.Path(), (dir / "no/such/dir.hex").string()});
  EXPECT_EQ(nowhere.Code, 1);
  EXPECT_TRUE(Has(nowhere.Err, "cannot write")) << nowhere.Err;
}

TEST_F(Cli, EepromWrittenFromAFileReadsBackTheSame) {
  GrantTestLevel();
  Unit unit = Lasting("atmega328");
  // Byte i holds (i * 7 + 3) mod 256, so 3, 10, 17, and so on. A shifted, reordered or truncated
  // read-back differs from it.
  std::string data(64, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  WriteText(dir / "in.bin", data);
  // The range is inclusive: 0x13F - 0x100 + 1 = 64, which is the "written" count expected from the
  // 64-byte file.
  const RunResult w = Run({"eeprom-write", "-p", unit.Path(), "--from", "0x100", "--to", "0x13F",
                           (dir / "in.bin").string(), "--json"});
  ASSERT_EQ(w.Code, 0) << w.Err;
  EXPECT_EQ(Parse(w)["written"], 64);
  unit.Restart();
  const RunResult r = Run({"eeprom-read", "-p", unit.Path(), "--from", "0x100", "--to", "0x13F",
                           (dir / "out.bin").string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(ReadText(dir / "out.bin"), data);
}

// Each case reads from a fresh atmega328 unit and expects an exit code and a stderr fragment.
// 0x3FF0..0xFFFF is cut at the end, giving 0x4000 - 0x3FF0 = 16 bytes; it is the only success.
// 0x4000 starts past the last address. 0x10..0x0F is empty. 0xFFFFFFFF exceeds 2147483647 and is
// rejected while --from is parsed. "none" is not a number.
TEST_F(Cli, EepromRangesFollowTheWindowAndRefuseWhatCannotBe) {
  GrantTestLevel();
  struct Case {
    const char* from;
    const char* to;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"0x3FF0", "0xFFFF", 0, "range cut at the EEPROM's end: 16 bytes"},
      {"0x4000", "0x4001", 1, "first address 0x4000 lies outside the EEPROM (16384 bytes)"},
      {"0x10", "0x0F", 1, "empty range: the last address 0x000f lies before the first 0x0010"},
      {"0xFFFFFFFF", "0x10", 1, "--from: '0xFFFFFFFF' is out of range 0..2147483647"},
      {"none", "0x10", 1, "--from: not a number: 'none'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Unit unit("atmega328");  // 16 KiB of EEPROM
    const fs::path out = dir / "ee.bin";
    const RunResult r =
        Run({"eeprom-read", "-p", unit.Path(), "--from", c.from, "--to", c.to, out.string()});
    EXPECT_EQ(r.Code, c.code) << r.Err;
    EXPECT_TRUE(Has(r.Err, c.message)) << r.Err;
    // The output file must exist exactly when the command succeeded, so a refused range leaves no
    // file behind.
    EXPECT_EQ(fs::exists(out), c.code == 0);
    if (c.code == 0) {
      EXPECT_EQ(fs::file_size(out), 16u);
    }
    // Removing the file keeps each case's existence check independent of the case before.
    fs::remove(out);
  }
}

TEST_F(Cli, AUnitWithoutTheServiceIsRefused) {
  GrantTestLevel();
  const fs::path out = dir / "ee.bin";
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"eeprom-read", "--from", "0", "--to", "15", out.string()},
       "this unit offers no EEPROM transfers"},
      {{"peek", "0x100"}, "this unit offers no single-byte access"},
      {{"tunnel", "enter"}, "this bootloader has no tunnel"},
  };
  for (const auto& [command, refusal] : cases) {
    SCOPED_TRACE(command[0]);
    Unit unit("atmega8");  // no EEPROM, no single-byte access, no tunnel
    std::vector<std::string> args = command;
    args.insert(args.begin() + 1, {"-p", unit.Path()});
    const RunResult r = Run(args);
    // Code 3 marks a refusal by the unit, apart from the code 1 that argument and level errors
    // give in these tests.
    EXPECT_EQ(r.Code, 3);
    EXPECT_TRUE(Has(r.Err, refusal)) << r.Err;
  }
}

// 0x15A is 346, too big for a byte, so it is refused with code 1. 0x5A is then poked at 0x100 and
// peeked back from 0b100000000, which is 256 or 0x100. The same address is thus accepted in hex
// and binary. With --quiet, stdout holds only the lowercase value and stderr stays empty.
TEST_F(Cli, PokedBytesArePeekedBack) {
  GrantTestLevel();
  Unit unit("atmega128");
  const RunResult tooBig = Run({"poke", "-p", unit.Path(), "0x100", "0x15A"});
  EXPECT_EQ(tooBig.Code, 1);
  EXPECT_TRUE(Has(tooBig.Err, "VALUE: '0x15A' is out of range 0..255")) << tooBig.Err;
  ASSERT_EQ(Run({"poke", "-p", unit.Path(), "0x100", "0x5A"}).Code, 0);
  const RunResult r = Run({"peek", "-p", unit.Path(), "0b100000000", "--quiet"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "0x5a\n");
  EXPECT_EQ(r.Err, "");
}

// tunnel enter must report the inner device: via_tunnel, hw_key 4232 and the tunnel tag in the
// boot_length display text.
TEST_F(Cli, TunnelEnterShowsTheUnitBehind) {
  GrantTestLevel();
  Unit unit("atsamc21g18");  // an ATmega328 behind it
  const RunResult r = Run({"tunnel", "-p", unit.Path(), "enter", "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const Json j = Parse(r);
  EXPECT_EQ(j["result"], 0);
  EXPECT_EQ(j["device"]["via_tunnel"], true);
  EXPECT_EQ(j["device"]["hw_key"], 4232);
  EXPECT_TRUE(Has(j["device"]["display"]["boot_length"].get<std::string>(),
                  "\t\t\t\t(CONNECTED VIA TUNNEL)"));
  // The farewell closed the tunnel: the next connection meets the outer unit again.
  const RunResult info = Run({"info", "-p", unit.Path(), "--json"});
  ASSERT_EQ(info.Code, 0) << info.Err;
  // A plain info afterwards must again report the outer unit's hw_key 28672.
  EXPECT_EQ(Parse(info)["hw_key"], 28672);
}

// --tunnel keeps the tunnel open for the command's own job; its farewell closes it.
TEST_F(Cli, UnitCommandsWorkOnTheUnitBehindTheTunnel) {
  // An upload with --tunnel reports outer_device and device side by side. The hex_version
  // "240601A_" comes from the uploaded file's name.
  GrantTestLevel();
  Unit unit("atsamc21g18");  // an ATmega328, hardware key 4232, behind it
  const std::string file = Firmware("240601A_brelan3p.hex").string();
  const RunResult up = Run({"upload", "--tunnel", "-p", unit.Path(), file, "--json"});
  ASSERT_EQ(up.Code, 0) << up.Err;
  const Json j = Parse(up);
  EXPECT_EQ(j["outer_device"]["hw_key"], 28672);
  EXPECT_EQ(j["device"]["hw_key"], 4232);
  EXPECT_EQ(j["device"]["via_tunnel"], true);
  EXPECT_EQ(j["device"]["hex_version"], "240601A_");

  const RunResult outer = Run({"info", "-p", unit.Path(), "--json"});
  EXPECT_EQ(Parse(outer)["hw_key"], 28672) << "the farewell left the tunnel";
  // Only info with --tunnel reaches the inner unit that now holds the new firmware.
  const RunResult inner = Run({"info", "--tunnel", "-p", unit.Path(), "--json"});
  EXPECT_EQ(Parse(inner)["hex_version"], "240601A_") << inner.Out;
}

// Without GrantTestLevel, --tunnel fails with code 1 even on a unit that has no tunnel, so the
// level check comes first. Once the level is granted, the same command reaches the unit's refusal
// with code 3.
TEST_F(Cli, TunnelOptionIsRefusedWhereItCannotWork) {
  Unit plain("atmega128");
  const RunResult noLevel = Run({"info", "--tunnel", "-p", plain.Path()});
  EXPECT_EQ(noLevel.Code, 1);
  EXPECT_TRUE(Has(noLevel.Err, "need a workstation test level")) << noLevel.Err;
  GrantTestLevel();
  const RunResult noTunnel = Run({"info", "--tunnel", "-p", plain.Path()});
  EXPECT_EQ(noTunnel.Code, 3);
  EXPECT_TRUE(Has(noTunnel.Err, "--tunnel: this bootloader has no tunnel")) << noTunnel.Err;
}

}  // namespace
}  // namespace zazedura::cli::testing
