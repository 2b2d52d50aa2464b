// Files in and out of zazedura-cli: why a firmware file cannot be read, line ends and
// byte-order marks, "-" for the standard streams, output targets that are no regular
// file, temporaries after a kill, and a firmware file replaced during an upload.
#include <sys/stat.h>

#include "app/cli/sha256.h"
#include "cli_fixture.h"
#include "firmware/hex_file.h"

namespace zazedura::cli::testing {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

constexpr uint32_t kImage = 0x20000;     // an ATmega128's image
constexpr uint32_t kCompared = 0x1F750;  // below its bootloader

// Closing the pipe gives the child end of input. A child reading "-" would otherwise keep waiting
// for more.
RunResult RunWithInput(Process& p, const std::string& input) {
  p.Send(input);
  p.CloseInput();
  return p.Wait();
}

// Every listed message must appear in standard error; two are listed where the system's own reason
// is expected after the tool's.
struct UnreadableCase {
  const char* name;
  std::string file;
  std::vector<const char*> messages;
};

// Each of these once ended in the same "Unexpected end of file", or never ended at all.
TEST_F(Cli, AFirmwareFileThatCannotBeUsedSaysWhyBeforeThePortIsOpened) {
  const std::string example = ReadText(ZAZEDURA_EXAMPLE);
  WriteText(dir / "empty.hex", "");
  // These bytes hold binary data and no HEX record.
  WriteText(dir / "binary.hex", std::string("\x7F"
                                            "ELF\x02\x01\x01\0\0\0\n\x03\0",
                                            14));
  // This keeps the sample up to its Intel HEX end-of-file record and drops that record, so the
  // text stops short.
  WriteText(dir / "cut.hex", example.substr(0, example.rfind(":00000001FF")));
  WriteText(dir / "s19.hex", "S00600004844521B\nS107000001020304EE\n");
  // Nobody ever writes to this FIFO, so opening it to read would wait for a writer. It must be
  // refused by its file type first.
  ASSERT_EQ(::mkfifo((dir / "fifo.hex").c_str(), 0600), 0);
  const auto d = [&](const char* name) { return (dir / name).string(); };
  const UnreadableCase cases[] = {
      {"missing", d("absent.hex"), {"Can't open file !", "No such file or directory"}},
      {"directory", d("root"), {"Can't open file !", "Is a directory"}},
      {"FIFO", d("fifo.hex"), {"a FIFO, not a regular file (use - for standard input)"}},
      {"endless device", "/dev/zero", {"a device, not a regular file"}},
      {"empty", d("empty.hex"), {"LoadHex: Unexpected end of file !\n  the file is empty"}},
      {"binary", d("binary.hex"), {"Unexpected end of file !\n  binary data"}},
      {"truncated", d("cut.hex"), {"Unexpected end of file !\n  Intel HEX cut short"}},
      {"S-record without end",
       d("s19.hex"),
       {"Unexpected end of file !\n  S-record text ends after line 2 without an end record"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port path never exists, so each failure must come from the file. With --yes no question
    // waits on an answer.
    const RunResult r = Run({"upload", "-p", (dir / "no-port").string(), c.file, "--yes"});
    EXPECT_EQ(r.Code, 1);
    for (const char* message : c.messages) EXPECT_TRUE(Has(r.Err, message)) << r.Err;
    // The absence of "COM Open" shows the file was refused before any port was tried.
    EXPECT_FALSE(Has(r.Err, "COM Open")) << "no port was opened";
  }
}

// A byte-order mark once hid the first record; CR-only lines were one long line.
TEST_F(Cli, MarkedAndCarriageReturnFilesConvertLikeTheOriginal) {
  const std::string original = ReadText(ZAZEDURA_EXAMPLE);
  ASSERT_EQ(
      Run({"hex", ZAZEDURA_EXAMPLE, "--size", "0x20000", "--out", (dir / "ref.hex").string()}).Code,
      0);
  // CRs are removed first, so both variants come out the same whatever line ends the checked-out
  // sample has. For example "a\r\nb\n" becomes "a\rb\r" and "a\r\nb\r\n".
  std::string crOnly, crLf;
  for (char c : original) {
    if (c == '\r') continue;
    crOnly += c == '\n' ? '\r' : c;
    crLf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  const std::pair<const char*, std::string> variants[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + original},
      {"CR only", crOnly},
      {"CR LF with a mark", "\xEF\xBB\xBF" + crLf},
  };
  for (const auto& [name, text] : variants) {
    SCOPED_TRACE(name);
    WriteText(dir / "in.hex", text);
    const RunResult r = Run({"hex", (dir / "in.hex").string(), "--size", "0x20000", "--out",
                             (dir / "out.hex").string()});
    ASSERT_EQ(r.Code, 0) << r.Err;
    // Each variant must convert to the very same bytes as the plain sample.
    EXPECT_EQ(ReadText(dir / "out.hex"), ReadText(dir / "ref.hex"));
  }
}

TEST_F(Cli, DashIsStandardInputAndStandardOutputForHex) {
  ASSERT_EQ(
      Run({"hex", ZAZEDURA_EXAMPLE, "--size", "0x20000", "--out", (dir / "ref.hex").string()}).Code,
      0);
  // The last argument `true` puts standard input on a pipe, so the test can feed the sample
  // through "-".
  Process p(Args({"hex", "-", "--size", "0x20000", "--out", "-"}), Environment(), true);
  const RunResult r = RunWithInput(p, ReadText(ZAZEDURA_EXAMPLE));
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, ReadText(dir / "ref.hex")) << "standard output carries only the data";
  // The summary line goes to standard error, so standard output holds only the converted data.
  EXPECT_TRUE(Has(r.Err, "standard output: ")) << r.Err;

  // JSON and data cannot share standard output, so this run must fail, and its single JSON line
  // must name --json.
  const RunResult json =
      Run({"hex", ZAZEDURA_EXAMPLE, "--size", "0x20000", "--out", "-", "--json"});
  EXPECT_EQ(json.Code, 1);
  EXPECT_TRUE(Has(Parse(json)["error"].get<std::string>(), "--json")) << json.Out;
}

// The hash is taken from standard input before the unit is reached.
TEST_F(Cli, AnUploadFromStandardInputHashesWhatItRead) {
  Process p(Args({"upload", "-p", (dir / "no-port").string(), "-", "--json"}), Environment(), true);
  const RunResult r = RunWithInput(p, ReadText(ZAZEDURA_EXAMPLE));
  EXPECT_EQ(r.Code, 1) << "the port does not exist";
  // The port fails, but the reported hash is still that of the bytes read from standard input, so
  // the hash was taken before the port was tried.
  EXPECT_EQ(Parse(r)["sha256"], *FileSha256(ZAZEDURA_EXAMPLE));
}

struct TargetCase {
  const char* name;
  std::string target;
  const char* message;
};

// Renaming over these once turned a device, a FIFO or a link into a regular file.
TEST_F(Cli, OutputTargetsThatAreNoRegularFileAreRefusedBeforeTheUnitIsTouched) {
  // This writes the test-level marker into the fixture's own system root, not into the real
  // system.
  GrantTestLevel();
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "null-link");
  fs::create_directory(dir / "folder");
  const TargetCase targets[] = {
      {"FIFO", (dir / "fifo").string(),
       "it is a FIFO, not a regular file (use - for standard output)"},
      {"link to a device", (dir / "null-link").string(), "it is a device, not a regular file"},
      {"directory", (dir / "folder").string(), "it is a directory"},
      {"missing folder", (dir / "no/such/out").string(), "No such file or directory"},
  };
  const std::string port = (dir / "no-port").string();
  for (const auto& t : targets) {
    // The three commands write a file in three different ways, and each must refuse every target
    // in the same way.
    const std::vector<std::vector<std::string>> commands = {
        {"download", "-p", port, t.target},
        {"eeprom-read", "-p", port, "--from", "0", "--to", "15", t.target},
        {"hex", ZAZEDURA_EXAMPLE, "--size", "0x20000", "--out", t.target},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(t.name) + " / " + command[0]);
      const RunResult r = Run(command);
      EXPECT_EQ(r.Code, 1);
      EXPECT_TRUE(Has(r.Err, "cannot write " + t.target + ": ")) << r.Err;
      EXPECT_TRUE(Has(r.Err, t.message)) << r.Err;
      EXPECT_FALSE(Has(r.Err, "COM Open")) << "refused before the port";
    }
  }
  // After all twelve refused runs, each target is still the kind of file it was, and no hidden
  // temporary is left.
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_TRUE(fs::is_symlink(dir / "null-link"));
  EXPECT_EQ(fs::read_symlink(dir / "null-link"), "/dev/null");
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_TRUE(HiddenFiles().empty());
}

TEST_F(Cli, WritingThroughALinkReplacesTheFileItNamesAndKeepsItsMode) {
  fs::create_directory(dir / "real");
  WriteText(dir / "real" / "out.hex", "old");
  ::chmod((dir / "real" / "out.hex").c_str(), 0640);
  fs::create_symlink("real/out.hex", dir / "link.hex");
  const RunResult r =
      Run({"hex", ZAZEDURA_EXAMPLE, "--size", "0x20000", "--out", (dir / "link.hex").string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The link itself stays a link, and the file it names gets the new content.
  EXPECT_TRUE(fs::is_symlink(dir / "link.hex"));
  THexFile back(kImage);
  ASSERT_EQ(back.LoadHex(dir / "real" / "out.hex"), 0) << back.ErrorText;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "real" / "out.hex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Only out.hex remains in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1)
      << "no temporary beside the file";
}

TEST_F(Cli, AKilledDownloadLeavesNeitherATemporaryNorABrokenTarget) {
  GrantTestLevel();
  Unit unit("atmega128");
  WriteText(dir / "back.hex", "old");
  Process cli(Args({"download", "-p", unit.Path(), (dir / "back.hex").string()}), Environment());
  // The kill waits until the download is in progress, past any check made at the start.
  ASSERT_TRUE(cli.PumpUntil([&] { return Has(cli.err, "Downloading data"); })) << cli.err;
  cli.Signal(SIGKILL);
  // Process::Wait reports death by a signal as 128 plus the signal number.
  EXPECT_EQ(cli.Wait().Code, 128 + SIGKILL);
  EXPECT_TRUE(HiddenFiles().empty());
  // The target keeps its old content after the kill.
  EXPECT_EQ(ReadText(dir / "back.hex"), "old");
}

// The unit once got whatever the file held when the job loaded it, and the record the
// hash of what it held before.
TEST_F(Cli, TheUnitGetsTheBytesThatWereHashedThoughTheFileIsReplaced) {
  GrantTestLevel();
  // Lasting gives the unit a state file, so the flash written here survives the Restart before the
  // read-back.
  Unit unit = Lasting("atmega128");
  const fs::path firmware = Firmware("240601A_stenduo2.hex");
  THexFile other(kImage);
  ASSERT_EQ(other.LoadHex(firmware), 0);
  // Flipping the byte at 0x100 makes other.hex differ inside the range compared at the end.
  other.Data[0x100] ^= 0xFF;
  ASSERT_EQ(other.StoreHex(dir / "other.hex"), 0);

  Process cli(Args({"upload", "-p", unit.Path(), firmware.string(), "--yes", "--json"}),
              Environment());
  // The power-cycle prompt comes after the file was read and before anything is written. Renaming
  // at that point tests the bytes taken at read time.
  ASSERT_TRUE(cli.PumpUntil([&] { return Has(cli.err, "Power off/on the ignition !"); }));
  fs::rename(dir / "other.hex", firmware);
  const RunResult r = cli.Wait();
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(Parse(r)["sha256"], *FileSha256(ZAZEDURA_EXAMPLE));

  unit.Restart();
  // "-" sends the downloaded HEX to standard output, which is saved below so it can be loaded.
  const RunResult back = Run({"download", "-p", unit.Path(), "-"});
  ASSERT_EQ(back.Code, 0) << back.Err;
  WriteText(dir / "back.hex", back.Out);
  THexFile sample(kImage), read(kImage);
  ASSERT_EQ(sample.LoadHex(ZAZEDURA_EXAMPLE), 0);
  ASSERT_EQ(read.LoadHex(dir / "back.hex"), 0) << read.ErrorText;
  // Only the range below the bootloader is compared, and the flipped byte at 0x100 lies inside it.
  EXPECT_EQ(std::memcmp(sample.Data, read.Data, kCompared), 0);
}

TEST_F(Cli, EepromMovesThroughTheStandardStreams) {
  GrantTestLevel();
  Unit unit = Lasting("atmega328");
  std::string data(32, '\0');
  // 0x40 to 0x5F is 32 bytes, one for each value. They run from 0xF0 (i = 0) down to 0x93 (i =
  // 31).
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(0xF0 - i * 3);
  Process w(Args({"eeprom-write", "-p", unit.Path(), "--from", "0x40", "--to", "0x5F", "-"}),
            Environment(), true);
  const RunResult written = RunWithInput(w, data);
  ASSERT_EQ(written.Code, 0) << written.Err;
  // A second connection right after the first needs a restarted unit, as the Unit class explains.
  unit.Restart();
  const RunResult r =
      Run({"eeprom-read", "-p", unit.Path(), "--from", "0x40", "--to", "0x5F", "-"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, data);
  EXPECT_TRUE(Has(r.Err, "EE data (BIN) succesfully stored")) << r.Err;
}

}  // namespace
}  // namespace zazedura::cli::testing
