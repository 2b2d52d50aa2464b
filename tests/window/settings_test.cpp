/*
 * Tests the settings layer: moving a window rectangle onto the nearest monitor, choosing the
 * settings file name by run mode and its folder from environment variables, and loading and saving
 * the [BOOTLOADER] section of an INI file. The SettingsFile fixture gives each test its own
 * temporary folder and removes it afterwards, and LoadText writes raw bytes and loads them back.
 * The load cases check defaults, range limits and tolerant parsing. The save cases check that
 * foreign lines keep their bytes and that our keys come out in one fixed order.
 * SettingsFileWithPython uses a Python helper script as a second reader and writer of the format.
 */
#include "window/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "window/port_scan.h"
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "firmware/run_state.h"
#include "window/number_parser.h"

namespace zazedura {
namespace {

namespace fs = std::filesystem;

TEST(FitToMonitor, MovesOntoTheNearestMonitorThenShrinks) {
  const ScreenRect fullHd{0, 0, 1920, 1080};
  const ScreenRect rightOfIt{1920, 0, 3840, 1080};
  const ScreenRect leftOfIt{-1280, 0, 0, 1024};
  struct Case {
    const char* what;
    ScreenRect window;
    std::vector<ScreenRect> monitors;
    ScreenRect expected;
  };
  // With the window at 1800..2200, it sticks 280 past fullHd's right edge but only 120 before
  // rightOfIt's left edge, so it is shifted by 120 onto rightOfIt. At 1720..2120 both overshoots
  // are 200, and whichever monitor is listed first wins. A window larger than the monitor is cut
  // to it. The last three cases use rectangles at the int limits and billions of pixels away. The
  // 10x10 window at INT_MAX-10 ends up at 1910..1920.
  const Case cases[] = {
      {"left of the only monitor", {-3000, 100, -2600, 400}, {fullHd}, {0, 100, 400, 400}},
      {"overlaps two, the second less",
       {1800, 100, 2200, 400},
       {fullHd, rightOfIt},
       {1920, 100, 2320, 400}},
      {"equal overshoot: the first",
       {1720, 100, 2120, 400},
       {fullHd, rightOfIt},
       {1520, 100, 1920, 400}},
      {"equal overshoot, other order",
       {1720, 100, 2120, 400},
       {rightOfIt, fullHd},
       {1920, 100, 2320, 400}},
      {"above the top", {100, -50, 500, 250}, {fullHd}, {100, 0, 500, 300}},
      {"larger than the monitor", {-10, -10, 2000, 1200}, {fullHd}, {0, 0, 1920, 1080}},
      {"fully on the second monitor",
       {2000, 10, 2400, 310},
       {fullHd, rightOfIt},
       {2000, 10, 2400, 310}},
      {"monitor at negative coordinates",
       {-1500, 10, -1100, 310},
       {fullHd, leftOfIt},
       {-1280, 10, -880, 310}},
      {"no monitors", {-3000, -3000, -2600, -2700}, {}, {-3000, -3000, -2600, -2700}},
      {"the whole int range", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {fullHd}, fullHd},
      {"at the int limit",
       {INT_MAX - 10, INT_MAX - 10, INT_MAX, INT_MAX},
       {fullHd},
       {1910, 1070, 1920, 1080}},
      {"billions away", {-2'000'000'000, 5, -1'999'999'600, 305}, {fullHd}, {0, 5, 400, 305}},
  };
  for (const Case& c : cases) {
    const ScreenRect got = FitToMonitor(c.window, c.monitors);
    // ScreenRect is printed edge by edge, so a failure shows the rectangle that was actually
    // returned.
    EXPECT_EQ(got, c.expected) << c.what << ": " << got.Left << "," << got.Top << "," << got.Right
                               << "," << got.Bottom;
  }
}

TEST(SettingsFileName, ByRunMode) {
  EXPECT_EQ(SettingsFileName(kRunNormal), "Diridivu ZAZEDURA_v2.2.ini");
  EXPECT_EQ(SettingsFileName(kRunSpecialUpdater), "Diridivu ZAZEDURA_v2.2_included.ini");
  EXPECT_EQ(SettingsFileName(kRunFuseTester), "Diridivu ZAZEDURA_v2.2_included.ini");
}

TEST(SettingsFolder, FromTheEnvironment) {
#ifdef _WIN32
  const char* const names[] = {"ZAZEDURA_CONFIG_DIR", "APPDATA", "USERPROFILE"};
#else
  const char* const names[] = {"ZAZEDURA_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"};
#endif
  // Keeps the current values so the loop at the end can restore them; a variable that was unset is
  // kept as nullopt and unset again.
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  struct Case {
    const char* own;
    const char* xdg;
    const char* home;
    fs::path expected;
  };
#ifdef _WIN32
  // The project's own variable wins when it is set and non-empty, and an empty value counts as
  // unset. Next comes the per-user base with zazedura appended, and last the home folder with the
  // usual per-user subfolder.
  const Case cases[] = {
      {"C:\\own", "C:\\roam", "C:\\u", "C:\\own"},
      {nullptr, "C:\\roam", "C:\\u", "C:\\roam\\zazedura"},
      {"", "C:\\roam", "C:\\u", "C:\\roam\\zazedura"},
      {nullptr, nullptr, "C:\\u", "C:\\u\\AppData\\Roaming\\zazedura"},
  };
#else
  const Case cases[] = {
      {"/tmp/own", "/xdg", "/home/u", "/tmp/own"},
      {nullptr, "/xdg", "/home/u", "/xdg/zazedura"},
      {"", "/xdg", "/home/u", "/xdg/zazedura"},
      {nullptr, "relative", "/home/u", "/home/u/.config/zazedura"},  // ignored by XDG rules
      {nullptr, nullptr, "/home/u", "/home/u/.config/zazedura"},
  };
#endif
  for (const Case& c : cases) {
    // values lines up with names, so a null entry unsets that variable for this case.
    const char* values[] = {c.own, c.xdg, c.home};
    for (std::size_t i = 0; i < std::size(names); ++i) {
      if (values[i]) {
        ::setenv(names[i], values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    EXPECT_EQ(SettingsFolder(), c.expected);
  }
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

// Sets every key that is saved, with Left negative to show that off-screen positions are kept;
// kSampleKeys is exactly what saving it writes.
SettingsValues Sample() {
  SettingsValues v;
  v.Left = -20;
  v.Top = 30;
  v.Height = 500;
  v.Width = 600;
  v.ComPort = 3;
  v.Port = "/dev/ttyUSB0";
  v.Auto = 2;
  v.AutoDisconnect = 1;
  // ParseNumber reads the hex form here, and the file must show it as the decimal 16, as
  // kSampleKeys does.
  v.EEfromAdr = ParseNumber("0x10");
  v.Dir = "/home/service/fw/240601A_stenduo2.hex";
  return v;
}

// These are the exact bytes SaveSettingsFile writes for Sample(): each key in this order, each
// line ended by a bare LF. AutoUpload and EEtoAdr are at their defaults, 0 and 16383 (0x3FFF).
const std::string kSampleKeys =
    "Left=-20\nTop=30\nHeight=500\nWidth=600\nComPort=3\nAuto=2\nAutoDisconnect=1\n"
    "AutoUpload=0\nEEfromAdr=16\nEEtoAdr=16383\nDir=/home/service/fw/240601A_stenduo2.hex\n"
    "Port=/dev/ttyUSB0\n";
const std::string kSampleSection = "[BOOTLOADER]\n" + kSampleKeys;

// Starts from the defaults and applies one change, so each expected case names only the fields
// that differ.
SettingsValues With(const std::function<void(SettingsValues&)>& change) {
  SettingsValues v;
  change(v);
  return v;
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Joining the process id and the test name keeps parallel test processes and different tests
    // out of each other's folders; a leftover from an earlier run is removed first.
    folder = fs::temp_directory_path() /
             ("zazedura-settings-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    file = folder / SettingsFileName(kRunNormal);
  }
  void TearDown() override { fs::remove_all(folder); }

  static void Write(const fs::path& path, const std::string& bytes) {
    // The temporary stream writes the bytes unchanged and is closed at the end of the statement,
    // before any load reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  SettingsValues LoadText(const std::string& bytes) {
    Write(file, bytes);
    return LoadSettingsFile(file);
  }

  fs::path folder, file;
};

// Anything that is not a readable regular file loads as the defaults, and saving onto a fifo, onto
// a folder or below a plain file reports failure.
TEST_F(SettingsFile, MissingOrUnusableFilesGiveTheDefaults) {
  const SettingsValues defaults;
  EXPECT_EQ(defaults.ComPort, 1);
  EXPECT_EQ(defaults.EEtoAdr, 0x3FFF);
  EXPECT_EQ(LoadSettingsFile(file), defaults);
  EXPECT_EQ(LoadSettingsFile(folder), defaults);
#ifndef _WIN32
  const fs::path fifo = folder / "fifo";  // would block a plain open for ever
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(LoadSettingsFile(fifo), defaults);
  EXPECT_FALSE(SaveSettingsFile(fifo, Sample()));
#endif
  EXPECT_FALSE(SaveSettingsFile(folder, Sample()));
  // /dev/zero never ends, yet loading it must still return the defaults.
  if (fs::exists("/dev/zero")) {
    EXPECT_EQ(LoadSettingsFile("/dev/zero"), defaults);
  }
  Write(folder / "plain", "x");  // a file where the folder should be
  EXPECT_FALSE(SaveSettingsFile(folder / "plain" / "settings.ini", Sample()));
}

TEST_F(SettingsFile, WritesOurKeysInOrderIntoANewFolder) {
  const fs::path nested = folder / "a" / "b" / SettingsFileName(kRunSpecialUpdater);
  ASSERT_TRUE(SaveSettingsFile(nested, Sample()));
  EXPECT_EQ(Read(nested), kSampleSection);
  EXPECT_EQ(LoadSettingsFile(nested), Sample());
  // Counts the entries in the new folder: only the settings file may be there after the save.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), {}), 1)
      << "no temporary file left behind";
}

TEST_F(SettingsFile, NumbersRoundTrip) {
  for (const int value : {0, 1, -1, 16, 0x3FFF, 65535, INT_MAX, INT_MIN}) {
    SettingsValues saved;
    saved.Left = saved.Top = value;
    saved.Height = saved.Width = saved.ComPort = saved.EEfromAdr = saved.EEtoAdr = value;
    ASSERT_TRUE(SaveSettingsFile(file, saved));
    EXPECT_NE(Read(file).find("\nEEfromAdr=" + std::to_string(value) + "\n"), std::string::npos);
    // The file holds the exact decimal value, but loading applies the same range rules as
    // NormalizeSettings. For example, INT_MAX as Left comes back as 1000000.
    EXPECT_EQ(LoadSettingsFile(file), NormalizeSettings(saved)) << value;
  }
}

TEST_F(SettingsFile, ReadsIntegersAsTheProfileServiceDoes) {
  // Only a leading decimal number is taken, after blanks, one sign and enclosing quotes, so "0x10"
  // gives 0 because reading stops at the x. Text with no digits, or a value outside int, falls
  // back to 1, the ComPort default.
  const std::pair<const char*, int> cases[] = {
      {"12abc", 12},  // the leading number counts
      {"1e3", 1},
      {"0x10", 0},
      {" 7 ", 7},
      {"+5", 5},
      {"-5", -5},
      {"\"42\"", 42},  // enclosing quotes are dropped
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"abc", 1},  // no number: the default
      {"", 1},
      {"-", 1},
      {"2147483648", 1},  // beyond int
      {"-2147483649", 1},
      {"99999999999999999999999999", 1},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(LoadText("[BOOTLOADER]\nComPort=" + std::string(text) + "\n").ComPort, expected)
        << text;
  }
}

TEST_F(SettingsFile, KeepsWhatItReadsInRange) {
  // An Auto value outside 0..2 leaves the default. AutoDisconnect and AutoUpload turn both 5 and
  // -1 into 1. Left and Top are clamped to ±1,000,000, and text with no number leaves them unset.
  const std::pair<const char*, SettingsValues> cases[] = {
      {"Auto=3", {}},
      {"Auto=-1", {}},
      {"Auto=2", With([](SettingsValues& v) { v.Auto = 2; })},
      {"AutoDisconnect=5\nAutoUpload=-1", With([](SettingsValues& v) {
         v.AutoDisconnect = 1;
         v.AutoUpload = 1;
       })},
      {"Left=5000000\nTop=-2147483648", With([](SettingsValues& v) {
         v.Left = 1'000'000;
         v.Top = -1'000'000;
       })},
      {"Left=abc\nTop=", {}},
  };
  for (const auto& [lines, expected] : cases) {
    EXPECT_EQ(LoadText("[BOOTLOADER]\n" + std::string(lines) + "\n"), expected) << lines;
  }
}

TEST_F(SettingsFile, ReadsLikeTheWindowsProfileService) {
  // A leading BOM is skipped, and keys before any section are ignored. Section and key names match
  // in any case, and blanks around names and values are trimmed. Single quotes around a value are
  // dropped but their inner blanks kept. With no Port key, Port follows ComPort through
  // PortOfNumber.
  const SettingsValues got = LoadText(
      "\xEF\xBB\xBF; written by hand\r\n"
      "Left=1\r\n"  // before any section
      "[Other]\r\n"
      "ComPort=2\r\n"
      "[bootloader]\r\n"
      "  LEFT  =  -5  \r\n"
      "comport=4\r\n"
      "ComPort=9\r\n"  // the first one wins
      "Dir = ' /with blanks/ '\r\n"
      "Auto\r\n"           // no equals sign: no value
      "EEtoAdr=\"256\"\r"  // a lone CR ends a line too
      "[BOOTLOADER]\n"
      "Top=8\n");  // only the first section of the name counts
  EXPECT_EQ(got, With([](SettingsValues& v) {
              v.Left = -5;
              v.ComPort = 4;
              v.Port = PortOfNumber(4);  // Windows: COM4
              v.Dir = " /with blanks/ ";
              v.EEtoAdr = 256;
            }));
}

TEST_F(SettingsFile, SaveKeepsForeignLinesByteForByte) {
  // In our section, the old lines for our keys are removed and the whole key block goes right
  // after the header. The block uses LF line ends even in a CRLF file, and other lines follow in
  // their old order. A missing section is appended after one blank line, adding a line end first
  // when the file lacks one and not doubling a blank line that is already there. A BOM is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"; made by hand\r\n"
       "[Other]\r\n"
       "Left=999\r\n"
       "x = y\r\n"
       "\r\n"
       "[bootloader]\r\n"
       "# comment\r\n"
       "left=5\r\n"
       "Extra=keep me\r\n"
       "DIR=/old.hex\r\n"
       "Top = 7\r\n"
       "\r\n"
       "[Later]\r\n"
       "z=1",
       "; made by hand\r\n"
       "[Other]\r\n"
       "Left=999\r\n"
       "x = y\r\n"
       "\r\n"
       "[bootloader]\r\n" +
           kSampleKeys +
           "# comment\r\n"
           "Extra=keep me\r\n"
           "\r\n"
           "[Later]\r\n"
           "z=1"},
      {"[Other]\nk=v", "[Other]\nk=v\n\n" + kSampleSection},
      {"[Other]\nk=v\n\n", "[Other]\nk=v\n\n" + kSampleSection},
      {"", kSampleSection},
      {"[BOOTLOADER]", kSampleSection},
      {"\xEF\xBB\xBF[BOOTLOADER]\nLeft=1\n", "\xEF\xBB\xBF" + kSampleSection},
  };
  for (const auto& [before, after] : cases) {
    Write(file, before);
    ASSERT_TRUE(SaveSettingsFile(file, Sample()));
    EXPECT_EQ(Read(file), after) << before;
    // Loading after each save gives Sample() back, whatever the file held before.
    EXPECT_EQ(LoadSettingsFile(file), Sample()) << before;
  }
}

// The page read-back key is written once it is on, so other files keep their bytes.
TEST_F(SettingsFile, ReadBackIsWrittenOnlyOnceUsed) {
  SettingsValues values;
  ASSERT_TRUE(SaveSettingsFile(file, values));
  // The default value 0 writes no ReadBack line.
  EXPECT_EQ(Read(file).find("ReadBack"), std::string::npos);
  values.ReadBack = 1;
  ASSERT_TRUE(SaveSettingsFile(file, values));
  // Once set, ReadBack is the last key of the block, after Port.
  EXPECT_TRUE(Read(file).ends_with("\nPort=\nReadBack=1\n")) << Read(file);
  EXPECT_EQ(LoadSettingsFile(file).ReadBack, 1);
  values.ReadBack = 0;
  ASSERT_TRUE(SaveSettingsFile(file, values));
  // Set back to 0, the key is still written because the file already has it.
  EXPECT_TRUE(Read(file).ends_with("\nReadBack=0\n")) << "kept once present";
  // Any nonzero value is read as 1.
  EXPECT_EQ(LoadText("[BOOTLOADER]\nReadBack=7\n").ReadBack, 1);
}

TEST_F(SettingsFile, TextsReadBackAsSaved) {
  for (const char* text :
       {"", "trail\t", "\"quoted\"", "'single'", "\"", "'x\"", "a = b ; # [c]", " lead"}) {
    SettingsValues saved;
    saved.Dir = saved.Port = text;
    ASSERT_TRUE(SaveSettingsFile(file, saved));
    EXPECT_EQ(LoadSettingsFile(file), saved) << text;
  }
  // Only the last text is left in the file. Its leading blank would be trimmed on reading, so it
  // is written inside double quotes.
  EXPECT_NE(Read(file).find("\nDir=\" lead\"\n"), std::string::npos) << "quoted";
}

TEST_F(SettingsFile, UnwritableTextsKeepTheOldValue) {
  // Texts with a CR, an LF or a NUL, or 5000 characters long, cannot go on one line. Saving keeps
  // the file's old value, and a new file gets no line for that key.
  for (const std::string& text :
       {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3), std::string(5000, 'x')}) {
    SettingsValues saved;
    saved.Dir = saved.Port = text;
    Write(file, "[BOOTLOADER]\nDir=/old.hex\nPort=/dev/ttyS0\n");
    ASSERT_TRUE(SaveSettingsFile(file, saved));
    const SettingsValues got = LoadSettingsFile(file);
    EXPECT_EQ(got.Dir, "/old.hex");
    EXPECT_EQ(got.Port, "/dev/ttyS0");
    fs::remove(file);
    ASSERT_TRUE(SaveSettingsFile(file, saved));
    const std::string written = Read(file);
    EXPECT_EQ(written.find("Dir="), std::string::npos) << written;
    // Searches for the newline form because the ComPort line also contains "Port=".
    EXPECT_EQ(written.find("\nPort="), std::string::npos) << written;
  }
}

// Left is unset in the defaults, meaning no known position: saving keeps the file's Left=40 and
// writes no Left at all into a new file.
TEST_F(SettingsFile, UnknownPositionKeepsTheFilesValue) {
  SettingsValues saved;
  saved.Top = 5'000'000;  // saved as it will be read
  Write(file, "[BOOTLOADER]\nLeft=40\nTop=50\n");
  ASSERT_TRUE(SaveSettingsFile(file, saved));
  EXPECT_TRUE(Read(file).starts_with("[BOOTLOADER]\nLeft=40\nTop=1000000\n"));
  fs::remove(file);
  ASSERT_TRUE(SaveSettingsFile(file, saved));
  EXPECT_EQ(LoadSettingsFile(file).Left, std::nullopt);
}

#ifndef _WIN32  // symbolic links and file modes
// Saving through a symbolic link writes the target, and the link stays a link. The target keeps
// its 0640 mode.
TEST_F(SettingsFile, KeepsTheLinkAndTheFileMode) {
  const fs::path real = folder / "elsewhere" / "real.ini";
  fs::create_directories(real.parent_path());
  Write(real, "[Other]\nk=v\n");
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, file);
  ASSERT_TRUE(SaveSettingsFile(file, Sample()));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(Read(real), "[Other]\nk=v\n\n" + kSampleSection);
  EXPECT_EQ(fs::status(real).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}
#endif

TEST_F(SettingsFile, BinaryGarbage) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    std::string garbage(256 * 1024, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    const SettingsValues got = LoadText(garbage);
    // Whatever the bytes, the loaded values already keep the range rules, so normalizing changes
    // nothing.
    EXPECT_EQ(NormalizeSettings(got), got);
    ASSERT_TRUE(SaveSettingsFile(file, Sample()));
    const std::string written = Read(file);
    // The garbage is kept as the file's start, and the section is appended after it.
    EXPECT_TRUE(written.starts_with(garbage)) << seed;
    EXPECT_TRUE(written.ends_with(kSampleSection)) << seed;
    EXPECT_EQ(LoadSettingsFile(file), Sample()) << seed;
  }
}

TEST_F(SettingsFile, HugeFiles) {
  const std::string longLine =
      "[BOOTLOADER]\nComPort=7\nDir=" + std::string(5 << 20, 'x') + "\nAuto=1\n";
  // Only keys before the 5 MiB line count: ComPort=7 is taken, but Dir and the Auto after it keep
  // their defaults.
  EXPECT_EQ(LoadText(longLine), With([](SettingsValues& v) {
              v.ComPort = 7;
              v.Port = PortOfNumber(7);
            }));
  EXPECT_FALSE(SaveSettingsFile(file, Sample())) << "would lose what it could not read";
  EXPECT_EQ(Read(file), longLine);

  // The first MiB ends inside "EEtoAdr=12345": the cut number must not count as 12.
  const std::string head = "[BOOTLOADER]\nPad=";
  const std::size_t cut = std::size_t{1} << 20;
  // The x padding ends 11 bytes before the 1 MiB mark. The newline therefore sits at cut-11, and
  // "EEtoAdr=12" fills the last ten bytes, as the assertion checks. The cut value is dropped, so
  // EEtoAdr keeps its default 0x3FFF.
  const std::string cutNumber = head + std::string(cut - head.size() - 11, 'x') +
                                "\nEEtoAdr=12345\n" + std::string(100, '\n');
  ASSERT_EQ(cutNumber.substr(cut - 10, 10), "EEtoAdr=12");
  EXPECT_EQ(LoadText(cutNumber).EEtoAdr, 0x3FFF);
}

// Python's configparser as a second, independent reader and writer of the format.
class SettingsFileWithPython : public SettingsFile {
 protected:
  void SetUp() override {
    const std::string python = ZAZEDURA_PYTHON3;
    // ZAZEDURA_PYTHON3 must be an absolute path to an existing file, or the whole test is skipped
    // before any folder is made.
    if (!python.starts_with('/') || !fs::exists(python)) GTEST_SKIP() << "python3 not found";
    SettingsFile::SetUp();
  }

  // Quotes for the shell. Each single quote becomes '\'' (close, escaped quote, reopen), so it's
  // turns into 'it'\''s'.
  static std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }

  // Runs the helper script and gives its output; fails the test when the script does.
  static std::string Python(const std::vector<std::string>& args) {
    std::string command = Quoted(ZAZEDURA_PYTHON3);
    command += ' ';
    command += Quoted(ZAZEDURA_SETTINGS_INI_PY);
    for (const std::string& arg : args) {
      command += ' ';
      command += Quoted(arg);
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot run " << command;
      return {};
    }
    std::string output;
    char buffer[4096];
    // Reads until fread returns 0, so all of the script's output is kept even when it is longer
    // than the buffer.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    // pclose gives the wait status, so the script must have exited normally with code 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return output;
  }
};

TEST_F(SettingsFileWithPython, ReadsOurKeysInOrderBesideTheForeignOnes) {
  // Builds a file holding [Other] k=v and a [BOOTLOADER] section with only Extra=keep.
  Python({"write", file.string(), "Other", "k", "v", "BOOTLOADER", "Extra", "keep"});
  ASSERT_TRUE(SaveSettingsFile(file, Sample()));
  // Our keys come first in the section, and the foreign Extra key stays after them.
  EXPECT_EQ(Python({"dump", file.string()}), "[Other]\nk=v\n" + kSampleSection + "Extra=keep\n");
}

TEST_F(SettingsFileWithPython, WeReadWhatPythonWrites) {
  struct Case {
    std::vector<std::string> triples;  // after the file name
    SettingsValues expected;
  };
  // Text that is not a number leaves the default. ComPort and Left beyond int fall back to their
  // defaults, and Top is clamped to 1,000,000. INT_MAX is kept for EEfromAdr. Lowercase names and
  // CRLF line ends are read, and keys outside our section or unknown to us are ignored.
  const Case cases[] = {
      {{"BOOTLOADER", "ComPort", "5"}, With([](SettingsValues& v) {
         v.ComPort = 5;
         v.Port = PortOfNumber(5);
       })},
      {{"BOOTLOADER", "Left", "abc", "BOOTLOADER", "Auto", "zz", "BOOTLOADER", "EEtoAdr", "x"}, {}},
      {{"BOOTLOADER", "ComPort", "99999999999999999999", "BOOTLOADER", "Left", "-99999999999",
        "BOOTLOADER", "Top", "2000000", "BOOTLOADER", "EEfromAdr", "2147483647"},
       With([](SettingsValues& v) {
         v.Top = 1'000'000;
         v.EEfromAdr = INT_MAX;
       })},
      {{"--crlf", "bootloader", "left", "3", "bootloader", "COMPORT", "4", "bootloader", "dir",
        "/x/y z.hex", "bootloader", "port", "/dev/ttyACM0"},
       With([](SettingsValues& v) {
         v.Left = 3;
         v.ComPort = 4;
         v.Dir = "/x/y z.hex";
         v.Port = "/dev/ttyACM0";
       })},
      {{"Other", "Auto", "1", "BOOTLOADER", "Extra", "1", "BOOTLOADER", "AutoUpload", "1"},
       With([](SettingsValues& v) { v.AutoUpload = 1; })},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"write", file.string()};
    args.insert(args.end(), c.triples.begin(), c.triples.end());
    Python(args);
    EXPECT_EQ(LoadSettingsFile(file), c.expected) << c.triples[1];
  }
}

}  // namespace
}  // namespace zazedura
