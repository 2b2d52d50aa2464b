// info and upload against virtual units: main paths, questions, hard stops, errors.
#include <pty.h>
#include <stdlib.h>
#include <sys/file.h>

#include "cli_fixture.h"
#include "link/serial_port.h"

namespace zazedura::cli::testing {
namespace {

// True when part occurs anywhere in text; an empty part always matches.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each expected line is matched as a substring of stdout, so neither their order nor any extra
// output is checked.
TEST_F(Cli, InfoShowsTheUnitWithTheWindowTexts) {
  Unit unit("atmega128");
  const RunResult r = Run({"info", "-p", unit.Path(), "--wait", "10"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  for (const char* line : {
           "Processor:       0x07 - (Atmel) ATMega128 /pagesize: 256/  (Lock fuse:BLB1=1  BLB0=1"
           "   LB=3)[0-FL]0010_1110  [1-Lock]1111_1100  [2-FE]1111_1111  [3-FH]1100_1010  \n",
           "Customer:        0x00 - '0'\n",
           "HW key:          0x0105 - Stenvar Duo\n",
           "Bootloader:      2048 bytes\n",
           "Bootloader ver.: 0x0a (ADVANCED HS command set)\n",
           "Firmware:        ---CORRECT---\n",
           "Booting:         Go to run (stable HEX loaded)\n",
           "HEX version:     240317B+\n",
           "Note:            Bench unit 1: ATmega128, customer 0\n",
           "EEPROM:          EE:16kB (TWI)\n",
       }) {
    EXPECT_TRUE(Has(r.Out, line)) << line << "\nin\n" << r.Out;
  }
  // find equals rfind when the prompt occurs at most once, or not at all (both npos); the next
  // check rules out absence, so together they demand exactly one prompt.
  EXPECT_EQ(r.Err.find("Power off/on the ignition !"), r.Err.rfind("Power off/on the ignition !"));
  EXPECT_TRUE(Has(r.Err, "Power off/on the ignition !\n"));
}

// One virtual unit profile, the family and hw_key numbers its JSON must report, and whether that
// profile carries a note.
struct FamilyCase {
  const char* profile;
  int family;
  int hwKey;
  bool hasNote;
};

TEST_F(Cli, InfoJsonCarriesEveryFieldForEachFamily) {
  const FamilyCase cases[] = {{"atmega328", 0, 4232, true},
                              {"dspic30f4011", 1, 16523, false},
                              {"sh7047", 2, 21255, true},
                              {"atsamc21g18", 3, 28672, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    Unit unit(c.profile);
    const RunResult r = Run({"info", "-p", unit.Path(), "--json", "--wait", "10"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    const Json j = Parse(r);
    ASSERT_TRUE(j.is_object());
    for (const char* key :
         {"family",         "flash_top",         "hw_state",     "info_state",
          "fuse_state",     "command_set_level", "hw_key",       "customer_version",
          "processor_code", "processor_variant", "device_id",    "page_size",
          "boot_version",   "boot_length",       "boot_start",   "info_address",
          "image_size",     "protect_low",       "protect_high", "fuse_errors",
          "eeprom_type",    "eeprom_size",       "service_flags"}) {
      // Each key must be present and hold an integer, not a float or a string.
      EXPECT_TRUE(j.contains(key) && j[key].is_number_integer()) << key;
    }
    for (const char* key :
         {"command_set", "product_name", "processor_name", "serial", "hex_version", "prog_time"}) {
      EXPECT_TRUE(j.contains(key) && j[key].is_string()) << key;
    }
    EXPECT_TRUE(j["locked"].is_boolean());
    EXPECT_TRUE(j["via_tunnel"].is_boolean());
    // Raw byte fields come as lowercase hex, two digits per byte: 96 digits are a 48-byte info
    // block, 256 a 128-byte note, and 32 are 16 fuse bytes.
    for (auto [key, digits] : {std::pair{"info_block", 96u}, {"note", 256u}, {"fuse_bytes", 32u}}) {
      const std::string value = j[key].get<std::string>();
      EXPECT_EQ(value.size(), digits) << key;
      EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    }
    // note_address is null exactly when the profile has no note, as in the dspic30f4011 case.
    EXPECT_EQ(j["note_address"].is_null(), !c.hasNote);
    EXPECT_EQ(j["family"], c.family);
    EXPECT_EQ(j["hw_key"], c.hwKey);
    EXPECT_EQ(j["hw_state"], 0);
    EXPECT_EQ(j["exit_code"], 0);
  }
}

TEST_F(Cli, UploadProgramsTheUnitWritesTheNoteAndRecordsTheAttempt) {
  Unit unit = Lasting("atmega128");
  // dir is the fixture's scratch folder; the record file starts absent, so every line in it comes
  // from this test.
  const fs::path record = dir / "uploads.jsonl";
  const RunResult r = Run({"upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--note",
                           "serviced~by bench", "--record", record.string(), "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const Json j = Parse(r);
  EXPECT_EQ(j["result"], 0);
  EXPECT_EQ(j["lookup_bits"], 0);
  EXPECT_EQ(j["device_before"]["hex_version"], "240317B+");
  EXPECT_EQ(j["device"]["hex_version"], "240601A_");
  // The display form keeps the tilde as given on the command line, while the unit's dump checked
  // below shows the stored note without it.
  EXPECT_EQ(j["device"]["display"]["note"], "serviced~by bench");
  EXPECT_EQ(j["device"]["note"].get<std::string>().substr(0, 20), "7365727669636564ff62");
  EXPECT_TRUE(Has(r.Err, "HEX succesfully uploaded"));
  EXPECT_EQ(unit.Dump()["note"], "\"servicedby bench\"");

  std::ifstream lines(record);
  std::string line;
  // The first attempt must leave exactly one JSON line.
  ASSERT_TRUE(std::getline(lines, line));
  const Json rec = Json::parse(line);
  EXPECT_FALSE(std::getline(lines, line)) << "one line per attempt";
  std::string sha;
  // sha256sum prints 64 hex digits first; the zeroed 65-byte buffer keeps a terminator after them,
  // and if popen or the read fails, sha stays empty and the comparison fails.
  if (FILE* p = ::popen(("sha256sum " + std::string(ZAZEDURA_EXAMPLE)).c_str(), "r")) {
    char text[65] = {};
    if (std::fread(text, 1, 64, p) == 64) sha = text;
    ::pclose(p);
  }
  EXPECT_EQ(rec["sha256"], sha);
  EXPECT_EQ(rec["port"], unit.Path());
  EXPECT_EQ(rec["serial"], "240317-102030-0073c");
  EXPECT_EQ(rec["hw_key"], 261);
  EXPECT_EQ(rec["product_name"], "Stenvar Duo");
  EXPECT_EQ(rec["customer_version"], 0);
  EXPECT_EQ(rec["hex_version_before"], "240317B+");
  EXPECT_EQ(rec["hex_version_after"], "240601A_");
  EXPECT_EQ(rec["file"], ZAZEDURA_EXAMPLE);
  EXPECT_EQ(rec["result"], 0);
  EXPECT_EQ(rec["summary"], "HEX succesfully uploaded");
  EXPECT_TRUE(rec["seconds"].is_number());
  EXPECT_TRUE(rec["time"].is_string());

  // A second attempt, refused this time, appends its own line.
  unit.Restart();
  // The unit now holds 240601A_, so the older 240101A_ file raises the older-version question;
  // with neither --yes nor a terminal it is answered no, giving exit 3.
  const RunResult again =
      Run({"upload", "-p", unit.Path(), Firmware("240101A_stenduo2.hex").string(), "--record",
           record.string()});
  EXPECT_EQ(again.Code, 3);
  std::ifstream reread(record);
  std::vector<Json> all;
  while (std::getline(reread, line)) all.push_back(Json::parse(line));
  // The record file is appended to: the first line survives and the refused attempt adds a second.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["exit_code"], 3);
  EXPECT_TRUE(all[1]["result"].is_null()) << "no job ran";
  EXPECT_EQ(all[1]["hex_version_after"], nullptr);
}

// The unit's stored note must survive an upload given no --note; --yes answers any question the
// file might raise.
TEST_F(Cli, UploadWithoutNoteKeepsTheUnitsNote) {
  Unit unit("atmega328");
  const RunResult r =
      Run({"upload", "-p", unit.Path(), Firmware("240601A_brelan3p.hex").string(), "--yes"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(unit.Dump()["note"], "\"Bench unit 2: ATmega328\"");
  EXPECT_TRUE(Has(r.Out, "HEX version:     240601A_\n")) << r.Out;
}

TEST_F(Cli, DryRunLoadsAndPagesButWritesNothing) {
  Unit unit("atmega128");
  // Dump snapshots the unit's stored state; equality afterwards shows the dry run wrote nothing to
  // it.
  const auto before = unit.Dump();
  const RunResult r = Run({"upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--dry-run", "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const Json j = Parse(r);
  EXPECT_EQ(j["pages"]["used"], 12);  // 3 KiB of firmware in 256-byte pages
  EXPECT_EQ(j["pages"]["page_size"], 256);
  EXPECT_FALSE(j.contains("result")) << "no job was posted";
  EXPECT_EQ(unit.Dump(), before);
}

// One firmware file, the question it must raise, and the single lookup bit that question sets.
struct QuestionCase {
  const char* name;
  const char* question;
  int bits;
};

TEST_F(Cli, EachQuestionAnsweredNoRefusesAndYesGoesOn) {
  const QuestionCase cases[] = {
      {"240101A_stenduo2.hex", "You tray to upload an older version of HEX !!!\nProgram anyway ???",
       1},
      {"240601A_stenduo2_B.hex",
       "Customer subversion of HEX doesn't correspond HW customer subversion !!!\n"
       "Program anyway ???",
       2},
      {"240601A_brelan.hex", "Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???", 4},
      {"bootloader_stenduo2.hex", "Name of HEX is bootloader !!!\nProgram anyway ???", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unit unit("atmega128");
    const auto before = unit.Dump();
    const std::string file = Firmware(c.name).string();
    // Without --yes and with no terminal the question is answered no: stderr shows '-> No', the
    // exit code is 3 and the unit stays unchanged.
    const RunResult no = Run({"upload", "-p", unit.Path(), file, "--json"});
    EXPECT_EQ(no.Code, 3);
    EXPECT_TRUE(Has(no.Err, std::string("Warning: ") + c.question + "\n-> No")) << no.Err;
    const Json j = Parse(no);
    EXPECT_EQ(j["lookup_bits"], c.bits);
    // Exactly one check per file, so each file raises its own question and no other.
    ASSERT_EQ(j["checks"].size(), 1u);
    EXPECT_EQ(j["checks"][0]["text"], c.question);
    EXPECT_EQ(j["checks"][0]["answer"], "no");
    EXPECT_EQ(unit.Dump(), before) << "nothing was written";
  }

  // A fresh unit, since each loop unit went out of scope; with --yes the older file is programmed
  // and its version is reported.
  Unit unit("atmega128");
  const RunResult yes = Run(
      {"upload", "-p", unit.Path(), Firmware("240101A_stenduo2.hex").string(), "--yes", "--json"});
  ASSERT_EQ(yes.Code, 0) << yes.Err;
  EXPECT_EQ(Parse(yes)["device"]["hex_version"], "240101A_");
}

TEST_F(Cli, AnUnlockedUnitOrOneWithFuseErrorsIsRefusedEvenWithYes) {
  const std::pair<const char*, const char*> cases[] = {
      {"2e ff ff ca 1e 97 02 ff", "Ignition NOT Locked, programming disabled !"},
      {"2e fc ff 8a 1e 97 02 ff", "Ignition FUSE error, programming disabled !"},
  };
  // Each pair holds a fuse byte string given to the virtual unit and the refusal the program must
  // print for it; --yes does not get past either one.
  for (const auto& [fuses, refusal] : cases) {
    SCOPED_TRACE(refusal);
    Unit unit("atmega128", {"--fuses", fuses});
    const auto before = unit.Dump();
    const RunResult r = Run({"upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--yes", "--json"});
    EXPECT_EQ(r.Code, 3);
    const Json j = Parse(r);
    EXPECT_EQ(j["error"], refusal);
    // The refusal is the last check recorded, and it is marked as a hard stop rather than a
    // question.
    EXPECT_EQ(j["checks"].back()["kind"], "hard_stop");
    EXPECT_EQ(unit.Dump(), before) << "nothing was written";
  }
}

TEST_F(Cli, WithoutATerminalProgressIsOnePlainLinePerStatusAndTenPercent) {
  // eeprom-read is a service command, and service commands are refused without a workstation test
  // level (see the refusal test in cli_version_test.cpp).
  GrantTestLevel();
  Unit unit("atmega128");
  const RunResult r = Run({"eeprom-read", "-p", unit.Path(), "--from", "0", "--to", "0xFFF",
                           (dir / "ee.bin").string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // stderr is a pipe here, so neither carriage returns nor escape sequences may appear.
  EXPECT_EQ(r.Err.find('\r'), std::string::npos);
  EXPECT_EQ(r.Err.find('\033'), std::string::npos);
  // "%3d%%  status": each status once and each tenth of the job once, however fast the
  // job ran. The head is read twice: once to check the unit, once by the EEPROM job.
  std::vector<std::string> lines;
  std::istringstream in(r.Err);
  for (std::string line; std::getline(in, line);) {
    const auto percent = line.find("%  ");
    // Progress lines start with a '%3d%%' field, which puts '%  ' at index 3; a match further into
    // a line is some other output.
    if (percent != std::string::npos && percent <= 3) lines.push_back(line);
  }
  std::vector<std::string> expected = {"  0%  Read Head", "  0%  Read Head"};
  // 0x0000 to 0x0fff covers 4096 bytes, matching --from 0 --to 0xFFF.
  const std::string reading = "Downloading EE <0x0000-0x0fff>";
  expected.push_back("  0%  " + reading);
  for (int tenth = 10; tenth <= 90; tenth += 10) {
    char line[64];
    std::snprintf(line, sizeof line, "%3d%%  %s", tenth, reading.c_str());
    expected.push_back(line);
  }
  // The job ends on a 99% line for storing the file, not on 100%.
  expected.push_back(" 99%  Store BIN");
  EXPECT_EQ(lines, expected) << r.Err;
}

TEST_F(Cli, NoBootloaderWithinTheWaitExitsTwo) {
  int master = -1, slave = -1;
  char name[256] = {};
  // openpty gives a real terminal device; with the slave closed nothing can answer, so only the
  // 0.3 s --wait limit ends the search.
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::close(slave);
  const RunResult r = Run({"info", "-p", name, "--wait", "0.3", "--json"});
  ::close(master);
  // Exit 2 marks that no bootloader answered, distinct from exit 1, which the port-open failures
  // below give.
  EXPECT_EQ(r.Code, 2);
  EXPECT_TRUE(Has(Parse(r)["error"].get<std::string>(), "no bootloader answered on")) << r.Out;
}

TEST_F(Cli, APortThatCannotBeOpenedSaysWhy) {
  Unit unit("atmega8");
  // holder keeps the unit's port open through the whole loop, so the third case finds it held by
  // another program.
  SerialPortPtr holder = OpenPosixPort(unit.Path());
  ASSERT_NE(holder, nullptr);
  // A regular file exists but is not a terminal, which the program reports as 'not a serial
  // device'.
  WriteText(dir / "plain", "x");
  const std::pair<std::string, const char*> cases[] = {
      {(dir / "missing").string(), "no such device"},
      {(dir / "plain").string(), "not a serial device"},
      {unit.Path(), "busy: another program holds it"},
  };
  for (const auto& [port, reason] : cases) {
    SCOPED_TRACE(port);
    const RunResult r = Run({"info", "-p", port});
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(Has(r.Err, "COM Open - port " + port + " cann't be opened: " + reason)) << r.Err;
  }
}

TEST_F(Cli, APortWithoutPermissionNamesItsGroup) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::close(slave);
  // Mode 0 denies every access, so opening fails with a permission error for any user but root.
  ASSERT_EQ(::chmod(name, 0), 0);
  // Root opens every device: the command then runs as nobody.
  constexpr uid_t kNobody = 65534;
  Process cli(Args({"info", "-p", name}), Environment(), false, ::geteuid() == 0 ? kNobody : 0);
  const RunResult r = cli.Wait();
  ::close(master);
  // Exit 127 as nobody is taken to mean the program could not be started under that user, so the
  // test is skipped rather than failed.
  if (r.Code == 127 && ::geteuid() == 0) GTEST_SKIP() << "nobody cannot reach the program here";
  EXPECT_EQ(r.Code, 1);
  EXPECT_TRUE(Has(r.Err, "permission denied: the device belongs to group ")) << r.Err;
}

TEST_F(Cli, AFileThatCannotBeLoadedStopsBeforeTheUnitIsTouched) {
  std::string text = ReadText(ZAZEDURA_EXAMPLE);
  text[text.find('\n', 20) - 2] ^= 1;  // a checksum digit of the second record
  WriteText(dir / "240601A_stenduo2.hex", text);
  const std::pair<std::string, const char*> cases[] = {
      {(dir / "240601A_stenduo2.hex").string(), "LoadHex: Checksum error (line:2) !"},
      {(dir / "absent.hex").string(), "Can't open file !"},
  };
  for (const auto& [file, message] : cases) {
    // The port path does not exist, so reaching it would print a 'COM Open' error; the absence of
    // that error shows the file failed first.
    const RunResult r = Run({"upload", "-p", (dir / "no-port").string(), file});
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(Has(r.Err, message)) << r.Err;
    EXPECT_FALSE(Has(r.Err, "COM Open")) << "no port was opened";
  }
}

// Data past this unit's image parses alone; the job refuses it before the booting flag.
TEST_F(Cli, AFileBeyondTheUnitsImageEndsTheJobBeforeAnythingIsWritten) {
  Unit unit("atmega128");
  const auto before = unit.Dump();
  WriteText(dir / "240601A_stenduo2.hex", ":020000040001F9\n:04F8000001020304FA\n:00000001FF\n");
  const RunResult r =
      Run({"upload", "-p", unit.Path(), (dir / "240601A_stenduo2.hex").string(), "--json"});
  // The process exits 1 while the JSON result is 3, and the error names the file's second line,
  // the data record.
  EXPECT_EQ(r.Code, 1);
  const Json j = Parse(r);
  EXPECT_EQ(j["result"], 3);
  EXPECT_EQ(j["summary"], "HEX lodaing - failed...");
  EXPECT_EQ(j["detail"], "LoadHex: Address space overflow (line:2) !");
  EXPECT_TRUE(Has(r.Err, "HEX lodaing - failed...\n  LoadHex: Address space overflow")) << r.Err;
  EXPECT_EQ(unit.Dump(), before);
}

TEST_F(Cli, CtrlCDuringAJobStopsTheChannelAndExitsFour) {
  GrantTestLevel();
  Unit unit("atmega128");
  Process cli(Args({"eeprom-read", "-p", unit.Path(), "--from", "0", "--to", "0x3FFF",
                    (dir / "ee.bin").string()}),
              Environment());
  // Waiting for the first download progress line makes sure SIGINT arrives while the EEPROM job
  // runs, not before it starts.
  ASSERT_TRUE(cli.PumpUntil([&] { return Has(cli.err, "%  Downloading EE"); }));
  cli.Signal(SIGINT);
  const RunResult r = cli.Wait();
  EXPECT_EQ(r.Code, 4);
  EXPECT_TRUE(Has(r.Err, "interrupted")) << r.Err;
  // The target is never created, and HiddenFiles finds nothing, so an interrupted read leaves the
  // folder as it was.
  EXPECT_FALSE(fs::exists(dir / "ee.bin"));
  EXPECT_TRUE(HiddenFiles().empty()) << "no partial file left beside the target";
  // The farewell left the unit ready for the next connection.
  EXPECT_EQ(Run({"info", "-p", unit.Path(), "--quiet"}).Code, 0);
}

// On a terminal: the question is asked and answered, and progress redraws one line.
TEST_F(Cli, OnATerminalQuestionsAreAskedAndProgressIsRedrawn) {
  Unit unit("atmega128");
  int master = -1, slave = -1;
  // The slave end becomes the child's stdin and stderr, so the program sees a terminal there;
  // stdout goes to /dev/null, which leaves only prompts and progress on the screen read below.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string file = Firmware("240101A_stenduo2.hex").string();
  std::vector<std::string> args = Args({"upload", "-p", unit.Path(), file});
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    // The environment is set in the child after fork, so the test process's own environment stays
    // untouched.
    for (const auto& [key, value] : Environment()) ::setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string screen;
  bool answered = false;
  // The parent closed its copy of the slave, so once the child exits a read on master returns 0 or
  // an error and ends the loop; poll gives up after 20 s with no output.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n <= 0) break;
    screen.append(chunk, static_cast<std::size_t>(n));
    // The prompt may arrive split across chunks, so the whole screen is searched; the answer is
    // sent once, the first time the full prompt is present.
    if (!answered && Has(screen, "Program anyway ??? [y/N] ")) {
      ASSERT_EQ(::write(master, "y\n", 2), 2);
      answered = true;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(answered) << screen;
  EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
  // A carriage return followed by erase-to-end-of-line is how progress redraws its single line on
  // a terminal.
  EXPECT_TRUE(Has(screen, "\r\033[Kphase [")) << screen;
  EXPECT_TRUE(Has(screen, "HEX succesfully uploaded"));
}

TEST_F(Cli, UsageErrorsExitOne) {
  EXPECT_EQ(Run({}).Code, 1);
  EXPECT_EQ(Run({"upload", "-p", "/dev/null"}).Code, 1) << "the file is required";
  EXPECT_EQ(Run({"frobnicate"}).Code, 1);
  // --wait 0 is below the 0.1 s minimum, and even this usage error must print a JSON object
  // carrying exit_code 1.
  const RunResult json = Run({"info", "--json", "--wait", "0"});
  EXPECT_EQ(json.Code, 1);
  EXPECT_EQ(Parse(json)["exit_code"], 1);
  EXPECT_EQ(Run({"--help"}).Code, 0);
}

TEST_F(Cli, TheReadmesMainCommandUploadsTheSample) {
  // The script finds the built programs through ZAZEDURA_BIN_DIR.
  Process run({ZAZEDURA_RUN_SCRIPT}, {{"ZAZEDURA_BIN_DIR", ZAZEDURA_BIN_DIR}});
  const RunResult r = run.Wait();
  ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
  // Output before the echoed upload command must show the unit's first version, and output after
  // it the new one.
  const auto upload = r.Out.find("zazedura-cli upload");
  ASSERT_NE(upload, std::string::npos) << r.Out;
  EXPECT_TRUE(Has(r.Out.substr(0, upload), "HEX version:     240317B+\n"));
  EXPECT_TRUE(Has(r.Out.substr(upload), "HEX version:     240601A_\n")) << r.Out;
  EXPECT_TRUE(Has(r.Err, "HEX succesfully uploaded"));
}

}  // namespace
}  // namespace zazedura::cli::testing
