// --trace and -v: the trace of a real upload read back by a parser of its own, retries
// on stderr and in the trace, and a trace that cannot be written.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "cli_fixture.h"
#include "firmware/hex_file.h"

namespace zazedura::cli::testing {
namespace {

// One tab-separated trace row: time in ms, direction, kind, name, index, result, space-separated
// key=value fields, and the bytes.
struct TraceLine {
  double Ms = 0;
  std::string Dir, Kind, Name, Index, Result, Fields, Bytes;
};

// Empty parts are kept: "a,,b" gives {"a", "", "b"} and "" gives {""}. A trailing separator yields
// a trailing empty part, which ReadTrace uses to see the final newline.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    // When end is npos, end - start wraps to a huge count, and substr then takes the rest of the
    // text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// "-" means no bytes and gives an empty vector. Otherwise each space-separated token must be
// exactly two lowercase hex digits: "0a ff" gives {10, 255}. "0A", "a", or a doubled space gives
// nullopt.
std::optional<std::vector<uint8_t>> HexBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  if (text == "-") return bytes;
  for (const std::string& pair : Split(text, ' ')) {
    if (pair.size() != 2 || pair.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(pair, nullptr, 16)));
  }
  return bytes;
}

// The value is accepted only when strtol consumed all the text. "12x" and "" give nullopt, while
// "-3" gives -3.
std::optional<long> Number(const std::string& text, int base = 10) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, base);
  if (*end != '\0') return std::nullopt;
  return value;
}

// The value of key=value among the fields; none when absent.
std::optional<std::string> Field(const TraceLine& line, const std::string& key) {
  for (const std::string& word : Split(line.Fields, ' ')) {
    // rfind at position 0 is a prefix test on "key=". With fields "at=1f00 length=256", key "at"
    // gives "1f00". The first matching word wins.
    if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
  }
  return std::nullopt;
}

// A name is an opcode from the set, optionally followed by +read, +erase or +write parts, such as
// "SND_DATA+erase+write". Answers may also be named "check". An empty name splits to {""} and
// fails the lookup.
bool IsCommandName(const std::string& name, bool answer) {
  static const std::set<std::string> kOpcodes = {"NOP",      "GET_HW_T", "SET_SPEED", "GET_ADR",
                                                 "SET_ADR",  "RD_FUSES", "LK_FUSES",  "GET_DEBUG",
                                                 "SND_DATA", "GET_DATA", "SND_SPEC",  "GET_CRC",
                                                 "ST",       "LD",       "RESET"};
  const auto parts = Split(name, '+');
  if (answer && name == "check") return true;
  if (kOpcodes.count(parts[0]) == 0) return false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] != "read" && parts[i] != "erase" && parts[i] != "write") return false;
  }
  return true;
}

bool IsAnswer(const TraceLine& line) {
  // Rows coming from the unit that are raw are not answers.
  return line.Dir == "<" && line.Kind != "raw";
}

// One line in the documented shape, or why not.
std::string Check(const TraceLine& line) {
  // An empty string means the line is valid; otherwise the label of the first broken rule is
  // returned. Commands go ">", carry index 1..15 and result "-", and any length field must match
  // the byte count. Answers go "<" with index "-" or 0..15, and a result of "ok" or "e" plus a
  // number before any space. Replies must carry a matching length. Raw rows need a direction other
  // than "-", and notes need "-".
  static const std::set<std::string> kAnswers = {"ack", "nack", "reply", "timeout", "bad"};
  static const std::set<std::string> kNotes = {"retry", "status", "speed"};
  if (!HexBytes(line.Bytes)) return "bytes";
  if (line.Kind == "cmd") {
    if (line.Dir != ">" || !IsCommandName(line.Name, false)) return "command";
    const auto index = Number(line.Index);
    if (!index || *index < 1 || *index > 15 || line.Result != "-") return "command index";
    const auto length = Field(line, "length");
    if (length && Number(*length) != static_cast<long>(HexBytes(line.Bytes)->size())) {
      return "command length";
    }
    return "";
  }
  if (kAnswers.count(line.Kind) != 0) {
    if (line.Dir != "<" || !IsCommandName(line.Name, true)) return "answer";
    const auto index = Number(line.Index);
    if (line.Index != "-" && (!index || *index < 0 || *index > 15)) return "answer index";
    if (line.Result != "ok" &&
        (line.Result[0] != 'e' || !Number(Split(line.Result, ' ')[0].substr(1)))) {
      return "answer result";
    }
    const auto length = Field(line, "length");
    if (line.Kind == "reply" &&
        (!length || Number(*length) != static_cast<long>(HexBytes(line.Bytes)->size()))) {
      return "reply length";
    }
    return "";
  }
  if (line.Kind == "raw") return line.Dir == "-" ? "raw direction" : "";
  if (kNotes.count(line.Kind) != 0) return line.Dir == "-" ? "" : "note direction";
  return "kind";
}

// The first row must be a "# " comment, and the text must end with a newline, so the last split
// part is empty. Only rows 1 to size - 2 are parsed. Each needs 8 tab-separated columns and a time
// no earlier than the row before.
std::vector<TraceLine> ReadTrace(const std::string& text) {
  std::vector<TraceLine> lines;
  const auto rows = Split(text, '\n');
  EXPECT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].rfind("# ", 0), 0u) << "a comment heads the trace";
  EXPECT_TRUE(rows.back().empty()) << "the last line is complete";
  double last = 0;
  for (std::size_t r = 1; r + 1 < rows.size(); ++r) {
    const auto c = Split(rows[r], '\t');
    if (c.size() != 8) {
      ADD_FAILURE() << "columns in line " << r << ": " << rows[r];
      continue;
    }
    char* end = nullptr;
    // strtod leaves end at the first unparsed character, so a time column counts only when it is
    // fully numeric.
    TraceLine line{std::strtod(c[0].c_str(), &end), c[1], c[2], c[3], c[4], c[5], c[6], c[7]};
    EXPECT_TRUE(*end == '\0' && line.Ms >= last) << "time in line " << r << ": " << rows[r];
    last = line.Ms;
    const std::string fault = Check(line);
    EXPECT_EQ(fault, "") << "line " << r << ": " << rows[r];
    lines.push_back(line);
  }
  return lines;
}

int NextIndex(int index) {
  // The cycle runs 2..15 after a wrap: NextIndex(15) is 2 and NextIndex(3) is 4.
  return index + 1 >= 16 ? 2 : index + 1;
}

TEST_F(Cli, TraceOfAnUploadDecodesWithIndexesInSequence) {
  Unit unit("atmega128");
  const fs::path trace = dir / "upload.trace";
  const RunResult r = Run({"upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--yes", "--wait", "10",
                           "--trace", trace.string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Err.find("step: "), std::string::npos) << "steps only with -v";
  const std::vector<TraceLine> lines = ReadTrace(ReadText(trace));

  // Every answer from the first good one on is good and carries the next index; each
  // command announces the index its answer then carries.
  int last = -1, wraps = 0, toUnit = 0, toHost = 0;
  const TraceLine* command = nullptr;
  for (const TraceLine& line : lines) {
    toUnit += line.Dir == ">";
    toHost += line.Dir == "<";
    if (line.Kind == "cmd") command = &line;
    if (!IsAnswer(line) || (last < 0 && line.Result != "ok")) continue;
    ASSERT_EQ(line.Result, "ok") << line.Name << " at " << line.Ms;
    const int index = static_cast<int>(*Number(line.Index));
    EXPECT_EQ(index, last < 0 ? index : NextIndex(last)) << line.Name << " at " << line.Ms;
    EXPECT_EQ(command != nullptr ? command->Index : "", line.Index)
        << line.Name << " at " << line.Ms;
    wraps += last == 15;
    last = index;
  }
  EXPECT_GT(toUnit, 0);
  EXPECT_GT(toHost, 0);
  EXPECT_GT(wraps, 0) << "an upload goes round the index cycle";

  // The page writes carry the firmware's bytes, plain, at the pages they program.
  THexFile sample(0x20000);
  ASSERT_EQ(sample.LoadHex(ZAZEDURA_EXAMPLE), 0);
  std::map<long, std::vector<uint8_t>> writes;
  // Only full 256-byte page writes are collected, keyed by their hex "at" address.
  for (const TraceLine& line : lines) {
    const auto at = Field(line, "at");
    if (line.Kind == "cmd" && line.Name == "SND_DATA+erase+write" && at &&
        Field(line, "length") == "256") {
      writes[*Number(*at, 16)] = *HexBytes(line.Bytes);
    }
  }
  int pages = 0;
  // Each page below 0x1F000 that is not all 0xFF must have been written exactly once with the same
  // 256 bytes. Blank pages may be missing from the trace.
  for (long page = 0; page < 0x1F000; page += 256) {
    const uint8_t* data = sample.Data + page;
    if (std::all_of(data, data + 256, [](uint8_t b) { return b == 0xFF; })) continue;
    ++pages;
    ASSERT_EQ(writes.count(page), 1u) << "page " << page;
    EXPECT_TRUE(std::equal(data, data + 256, writes[page].begin())) << "page " << page;
  }
  EXPECT_GT(pages, 0);
}

// A unit that garbles a few of its bytes (seeded, so always the same ones): -v tells each
// retry with its reason, and the trace holds the same retries.
TEST_F(Cli, VerboseShowsStepsAndRetries) {
  // Seed 2 fixes which bytes toward the host are corrupted, at a rate of 0.0005.
  Unit unit("atmega128", {"--seed", "2", "--corrupt-to-host", "0.0005"});
  const fs::path trace = dir / "noisy.trace";
  const RunResult r = Run({"upload", "-p", unit.Path(), ZAZEDURA_EXAMPLE, "--yes", "--wait", "10",
                           "-v", "--trace", trace.string()});
  ASSERT_EQ(r.Code, 0) << r.Err;

  std::vector<std::string> steps, retries;
  for (const std::string& line : Split(r.Err, '\n')) {
    if (line.rfind("step: ", 0) == 0) steps.push_back(line.substr(6));
    if (line.rfind("retry", 0) == 0) retries.push_back(line);
  }
  const std::vector<std::string> upload = {"Load HEX",           "Lock sign of BOOT",
                                           "Uploading firmware", "Veryfying firmware",
                                           "LOCK processor",     "Finish BOOT"};
  // std::search requires the six upload steps to appear consecutively in this order among the -v
  // steps.
  auto at = std::search(steps.begin(), steps.end(), upload.begin(), upload.end());
  EXPECT_NE(at, steps.end()) << r.Err;

  int commandRetries = 0;
  for (const std::string& line : retries) {
    // Only "retry: " lines are command retries, and each must report " of 3 failed: <". Any line
    // starting with "retry" still counts toward the total compared with the trace's retry rows.
    if (line.rfind("retry: ", 0) != 0) continue;
    ++commandRetries;
    EXPECT_NE(line.find(" of 3 failed: <"), std::string::npos) << line;
  }
  EXPECT_GT(commandRetries, 0) << r.Err;

  std::size_t traced = 0;
  for (const TraceLine& line : ReadTrace(ReadText(trace))) traced += line.Kind == "retry";
  EXPECT_EQ(traced, retries.size());
}

TEST_F(Cli, UnwritableTraceIsRefusedBeforeThePortOpens) {
  Unit unit("atmega128");
  const fs::path blocker = dir / "file";
  WriteText(blocker, "x");
  // Three unwritable targets: a path under a missing directory, the directory itself, and a path
  // under a regular file. Each must fail with code 1 naming the path. The ignition prompt must not
  // appear, so the port stage was not reached.
  for (const fs::path& target : {dir / "no/such/dir/t.trace", dir, blocker / "t.trace"}) {
    SCOPED_TRACE(target);
    const RunResult r =
        Run({"info", "-p", unit.Path(), "--wait", "10", "--trace", target.string()});
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find("cannot write the trace " + target.string() + ": "), std::string::npos)
        << r.Err;
    EXPECT_EQ(r.Err.find("Power off/on the ignition !"), std::string::npos) << r.Err;
  }
}

// A full disk does not fail the job, but the trace is not passed off as complete.
TEST_F(Cli, TraceThatCouldNotBeWrittenIsReported) {
  // /dev/full opens, but writes to it fail with "No space left on device". info must still exit 0
  // and warn that the trace is incomplete.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Unit unit("atmega128");
  const RunResult r = Run({"info", "-p", unit.Path(), "--wait", "10", "--trace", "/dev/full"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Err.find("Warning: the trace /dev/full is incomplete: No space left on device"),
            std::string::npos)
      << r.Err;
}

}  // namespace
}  // namespace zazedura::cli::testing
