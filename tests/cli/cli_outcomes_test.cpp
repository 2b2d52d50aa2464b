// What an upload tells the user and the script that ran it: which answers were given
// by whom, what state a failed upload left the unit in, and what a good one wrote.
#include <csignal>

#include "cli_fixture.h"

namespace zazedura::cli::testing {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(Cli, YesAnswersVersionQuestionsButAFileOfOtherHardwareNeedsForceAsWell) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int code;
    const char* answeredBy;
  };
  const Case cases[] = {
      {"240601A_brelan.hex", {"--yes"}, 3, "needs --force"},
      {"bootloader_stenduo2.hex", {"--yes"}, 3, "needs --force"},
      {"240601A_brelan.hex", {"--force"}, 3, "no terminal"},
      {"240601A_brelan.hex", {"--yes", "--force"}, 0, "--yes --force"},
      {"240601A_stenduo2_B.hex", {"--yes"}, 0, "--yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.flags[0]);
    Unit unit("atmega128");
    const auto before = unit.Dump();
    std::vector<std::string> args = {"upload", "-p", unit.Path(), Firmware(c.name).string(),
                                     "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.Code, c.code) << r.Err;
    const Json j = Parse(r);
    ASSERT_EQ(j["checks"].size(), 1u) << r.Out;
    EXPECT_EQ(j["checks"][0]["answered_by"], c.answeredBy);
    EXPECT_EQ(j["checks"][0]["answer"], c.code == 0 ? "yes" : "no");
    if (c.code != 0) {
      EXPECT_EQ(unit.Dump(), before) << "nothing was written";
      EXPECT_EQ(j["unit_state"], "unchanged");
      EXPECT_TRUE(Has(r.Err, "the unit was not changed")) << r.Err;
    }
  }
}

// A unit that falls silent after so many frames: in the head read, or mid-upload.
TEST_F(Cli, AFailedUploadSaysWhetherTheUnitWasLeftInItsBootloader) {
  const std::pair<int, const char*> cases[] = {{60, "unchanged"}, {300, "stays_in_bootloader"}};
  for (const auto& [frames, state] : cases) {
    SCOPED_TRACE(frames);
    Unit unit("atmega128", {"--silent-after", std::to_string(frames)},
              (dir / "unit.state").string());
    const RunResult r =
        Run({"upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--json", "--wait", "1"});
    EXPECT_EQ(r.Code, 4);
    EXPECT_EQ(Parse(r)["unit_state"], state) << r.Out;
    if (std::string(state) == "stays_in_bootloader") {
      EXPECT_TRUE(Has(r.Err, "the unit stays in its bootloader and will not start any firmware"))
          << r.Err;
      unit.Restart();
      const RunResult info = Run({"info", "-p", unit.Path()});
      EXPECT_TRUE(Has(info.Out, "stays in its bootloader")) << info.Out;
    }
  }
}

TEST_F(Cli, CtrlCMidUploadSaysTheUnitStaysInItsBootloader) {
  Unit unit("atmega128", {"--pace", "--page-write-ms", "40"});
  Process cli(Args({"upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--json"}), Environment());
  ASSERT_TRUE(cli.PumpUntil([&] { return Has(cli.err, "Uploading firmware"); })) << cli.err;
  cli.Signal(SIGINT);
  const RunResult r = cli.Wait();
  EXPECT_EQ(r.Code, 4);
  const Json j = Parse(r);
  EXPECT_EQ(j["error"], "interrupted");
  EXPECT_EQ(j["unit_state"], "stays_in_bootloader");
  EXPECT_FALSE(Has(r.Err, "Deathlock")) << r.Err;
}

TEST_F(Cli, CtrlCDuringAnEepromReadSaysInterrupted) {
  GrantTestLevel();
  Unit unit("atmega128", {"--pace"});
  Process cli(Args({"eeprom-read", "-p", unit.Path(), "--from", "0", "--to", "0x3FFF",
                    (dir / "ee.bin").string()}),
              Environment());
  ASSERT_TRUE(cli.PumpUntil([&] { return Has(cli.err, "Downloading EE"); })) << cli.err;
  cli.Signal(SIGINT);
  const RunResult r = cli.Wait();
  EXPECT_EQ(r.Code, 4);
  EXPECT_TRUE(Has(r.Err, "zazedura-cli: interrupted")) << r.Err;
  EXPECT_FALSE(Has(r.Err, "Deathlock")) << r.Err;
  EXPECT_FALSE(fs::exists(dir / "ee.bin"));
}

struct RestartCase {
  const char* name;
  const char* profile;
  std::vector<std::string> unitArgs;
  const char* file;
};

// Its begin byte where an answer was due: the job ends at once, saying so, and the next
// command finds the unit in its bootloader without a power cycle. A unit whose session ran
// at 115200 says it at 57600, which the port hears as two other bytes.
TEST_F(Cli, AUnitThatRestartsMidUploadIsRecognisedAndFoundAgain) {
  const RestartCase cases[] = {
      {"session at 57600", "atmega8", {"--power-cycle-at", "150"}, "240601A_brelan3p.hex"},
      {"session at 115200",
       "atmega128",
       {"--boot-version", "0x0A", "--power-cycle-at", "150"},
       "240601A_stenduo2.hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unit unit(c.profile, c.unitArgs);
    const std::string file = Firmware(c.file).string();
    const RunResult r = Run({"upload", "-p", unit.Path(), file, "--yes", "--force", "--json"});
    EXPECT_EQ(r.Code, 4);
    const Json j = Parse(r);
    EXPECT_EQ(j["detail"], "the unit restarted (its begin byte came in the middle of the job)");
    EXPECT_EQ(j["unit_state"], "stays_in_bootloader");
    const RunResult info = Run({"info", "-p", unit.Path(), "--json", "--wait", "5"});
    ASSERT_EQ(info.Code, 0) << info.Err;
    EXPECT_EQ(Parse(info)["unit_state"], "stays_in_bootloader");
  }
}

TEST_F(Cli, SuccessSumsUpWhatWasWritten) {
  Unit unit("atmega128");
  const RunResult r = Run({"upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const Json j = Parse(r);
  EXPECT_EQ(j["unit_state"], "programmed");
  const Json& w = j["written"];
  EXPECT_GT(w["pages"].get<int>(), 0);
  EXPECT_EQ(w["bytes"].get<int>(), w["pages"].get<int>() * w["page_size"].get<int>());
  EXPECT_GT(w["bytes_per_second"].get<double>(), 0);
  EXPECT_TRUE(Has(r.Err, " bytes in ")) << r.Err;
}

// Wherever the unit falls silent after the upload, a correctly programmed unit never
// turns into a failure: at worst a warning that it could not be read back.
TEST_F(Cli, AGoodUploadWhoseReReadFailsStaysAGoodUpload) {
  bool warned = false;
  for (int frames = 600; frames <= 640; frames += 10) {
    SCOPED_TRACE(frames);
    Unit unit("atmega128", {"--silent-after", std::to_string(frames)});
    const RunResult r =
        Run({"upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--json", "--wait", "1"});
    if (!Has(r.Err, "HEX succesfully uploaded")) continue;
    EXPECT_EQ(r.Code, 0) << r.Err;
    const Json j = Parse(r);
    if (j.contains("warning")) {
      warned = true;
      EXPECT_TRUE(Has(j["warning"], "could not be read back")) << r.Out;
    }
  }
  EXPECT_TRUE(warned) << "no case fell silent between the upload and its re-read";
}

TEST_F(Cli, ARecordThatCannotBeWrittenIsRefusedBeforeTheUnitIsTouched) {
  Unit unit("atmega128");
  const auto before = unit.Dump();
  const RunResult r = Run({"upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--record",
                           (dir / "no-such-folder" / "record.jsonl").string()});
  EXPECT_EQ(r.Code, 1);
  EXPECT_TRUE(Has(r.Err, "cannot append to the record file")) << r.Err;
  EXPECT_FALSE(Has(r.Err, "Power off/on")) << "the port was not even opened";
  EXPECT_EQ(unit.Dump(), before);
}

}  // namespace
}  // namespace zazedura::cli::testing

namespace zazedura::cli::testing {
namespace {

// An advanced bootloader checks its own writes, so a page it got wrong passes unseen;
// --readback reads every page back and programs the whole image again when one differs.
TEST_F(Cli, ReadbackFindsAPageTheUnitWroteWrong) {
  const std::string file = Firmware("240601A_brelan3p.hex").string();  // the ATmega328's name
  // Progress lines repeat a status for each tenth; count the times it was entered.
  const auto uploads = [](const RunResult& r) {
    int count = 0;
    std::string previous;
    std::istringstream lines(r.Err);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("%  ");
      if (at == std::string::npos || at > 3) continue;
      const std::string status = line.substr(at + 3);
      if (status == "Uploading firmware" && previous != status) ++count;
      previous = status;
    }
    return count;
  };
  const auto wrongWrites = [] { return std::vector<std::string>{"--wrong-writes", "3"}; };
  Unit unchecked("atmega328", wrongWrites());
  const RunResult plain = Run({"upload", "-p", unchecked.Path(), file});
  ASSERT_EQ(plain.Code, 0) << plain.Err;
  EXPECT_EQ(uploads(plain), 1) << plain.Err;

  Unit checked("atmega328", wrongWrites());
  const RunResult r = Run({"upload", "-p", checked.Path(), file, "--readback", "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(uploads(r), 2) << "the wrong page was found and the image programmed again\n" << r.Err;
  EXPECT_EQ(Parse(r)["written"]["verification"], "every page read back (--readback)");

  Unit always("atmega328", {"--wrong-writes", "1000"});
  const RunResult bad = Run({"upload", "-p", always.Path(), file, "--readback", "--json"});
  EXPECT_EQ(bad.Code, 4);
  const Json j = Parse(bad);
  EXPECT_EQ(j["summary"], "Verifying - doesn't match (repeatly), UNFINISHED...");
  EXPECT_EQ(j["unit_state"], "stays_in_bootloader");
}

}  // namespace
}  // namespace zazedura::cli::testing
