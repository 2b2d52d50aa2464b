// Cross-checks with an independent reader and writer in Python (struct + zlib only).
#include <cstdio>
#include <nlohmann/json.hpp>

#include "archive/embedded_startup.h"
#include "archive/updater_builder.h"
#include "archive_fixture.h"

namespace zazedura::testing {
namespace {

using Json = nlohmann::json;

// Writes two lower-case hex digits per byte, the text form that the Python plan and dump use. pair
// holds two digits plus the terminator.
std::string HexText(const Bytes& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

class PythonCross : public ArchiveTest {
 protected:
  void SetUp() override {
    // Skips before the base SetUp runs, so no fixture state is built when Python is absent.
    if (std::string(ZAZEDURA_PYTHON).empty()) GTEST_SKIP() << "python3 not found";
    ArchiveTest::SetUp();
  }

  std::string Python(const std::string& arguments) {
    const std::string command =
        std::string(ZAZEDURA_PYTHON) + " " + ZAZEDURA_QUARN_PY + " " + arguments + " 2>&1";
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
      char chunk[4096];
      std::size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
      // A nonzero exit status fails the test and prints the whole output. If popen fails, the
      // empty string comes back, and Json::parse then throws.
      EXPECT_EQ(::pclose(pipe), 0) << out;
    }
    return out;
  }
};

TEST_F(PythonCross, PythonReadsWhatTheBuilderWrote) {
  const fs::path exe = File("zazedura", RandomBytes(3000, 4));
  const fs::path firmware = Firmware("240601a_stenduo2.hex");
  const UpdaterResult r = CreateUpdater({firmware, exe, {}, "230207b"});
  ASSERT_EQ(r.Code, 0) << r.Message;

  const Json dump = Json::parse(Python("dump " + r.Output.string()));
  // The 3000-byte exe rounds up to 3072, the next multiple of 256.
  EXPECT_EQ(dump["start"], 3072);
  EXPECT_EQ(dump["root_offset"], 79);
  EXPECT_EQ(dump["root_attributes"], 0x8002);
  const Json& entries = dump["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["path"], "240601a_stenduo2.hex");
  EXPECT_EQ(entries[0]["offset"], 237);
  EXPECT_GT(entries[0]["packed"].get<int>(), 0);
  // Python unpacks the entry itself, and its bytes must equal the firmware file.
  EXPECT_EQ(entries[0]["hex"], HexText(ReadAll(firmware)));
  EXPECT_EQ(entries[1]["path"], "230207b_VRK.exe");
  // The second entry starts right after the first entry's packed bytes. Being empty, it adds
  // nothing to the length below.
  EXPECT_EQ(entries[1]["offset"], 237 + entries[0]["packed"].get<int>());
  EXPECT_EQ(entries[1]["size"], 0);
  EXPECT_EQ(dump["length"], 3072 + 32 + 237 + entries[0]["packed"].get<int>());
}

TEST_F(PythonCross, WeReadWhatPythonWrote) {
  const Bytes firmware = ReadAll(Firmware("230524c_stenduo2.hex"));
  const Bytes raw = RandomBytes(90, 5);
  const Bytes packed(5000, 'z');
  // The tree mixes packed and unpacked entries, an empty entry and two levels of subdirectory.
  const Json plan = {
      {"time", FileTimeFromUnix(1717243200)},
      {"entries",
       {{{"name", "QUARN"},
         {"dir",
          {{{"name", "230524c_stenduo2.hex"}, {"hex", HexText(firmware)}, {"pack", true}},
           {{"name", "230207b_VRK.exe"}, {"hex", ""}},
           {{"name", "sub"},
            {"dir",
             {{{"name", "raw.bin"}, {"hex", HexText(raw)}, {"pack", false}},
              {{"name", "deeper"},
               {"dir", {{{"name", "z.bin"}, {"hex", HexText(packed)}, {"pack", true}}}}}}}}}}}}}};
  const fs::path planFile = File("plan.json", TextBytes(plan.dump()));
  const fs::path host = File("host", RandomBytes(1111, 6));
  // The 1111-byte host gives a start of 1280, since 5*256 is the first multiple of 256 at or above
  // it.
  Python("write " + host.string() + " " + planFile.string());

  CQuarn archive;
  ASSERT_EQ(archive.OpenAppended(host, false), kQuarnOpened);
  EXPECT_EQ(archive.Start, 1280);
  EXPECT_EQ(archive.ReadEntry("QUARN", "230524c_stenduo2.hex"), firmware);
  EXPECT_EQ(archive.ReadEntry("QUARN\\sub", "raw.bin"), raw);
  // A leading backslash on the directory path finds the same entry.
  EXPECT_EQ(archive.ReadEntry("\\QUARN\\sub\\deeper", "z.bin"), packed);
  // An entry stored unpacked reports a packed size of 0.
  EXPECT_EQ(archive.FindFile("QUARN\\sub", "raw.bin")->packedSize, 0u);
  EXPECT_EQ(FileTimeIso8601(archive.FindFile("QUARN\\sub", "raw.bin")->time),
            "2024-06-01T12:00:00Z");

  // The same tree with contents skipped, fetched by offset on demand.
  CQuarn skipped;
  // With the second argument true, contents are skipped at open and fetched by offset when read.
  ASSERT_EQ(skipped.OpenAppended(host, true), kQuarnOpened);
  EXPECT_EQ(skipped.ReadEntry("QUARN\\sub\\deeper", "z.bin"), packed);

  CQuarn inspected;
  // QUARN is the only root entry, so it serves as the container and its hex plus VRK entries give
  // mode 1.
  const StartupReport report = InspectExecutable(host, "host", inspected);
  EXPECT_EQ(report.Container, "QUARN");
  EXPECT_EQ(report.Detection.RunMode, 1);
  EXPECT_EQ(report.Detection.IncludedHexName, "230524c_stenduo2.hex");

  // Rewritten by us, Python still reads every entry.
  ASSERT_EQ(archive.AddEmpty("QUARN\\sub", "added"), 0);
  ASSERT_EQ(archive.Save(), 0);
  const Json dump = Json::parse(Python("dump " + host.string()));
  std::vector<std::string> paths;
  for (const Json& e : dump["entries"]) paths.push_back(e["path"]);
  // The dump lists entries depth-first, and the entry added to sub comes after sub's existing
  // children.
  EXPECT_EQ(paths, (std::vector<std::string>{"QUARN", "QUARN\\230524c_stenduo2.hex",
                                             "QUARN\\230207b_VRK.exe", "QUARN\\sub",
                                             "QUARN\\sub\\raw.bin", "QUARN\\sub\\deeper",
                                             "QUARN\\sub\\deeper\\z.bin", "QUARN\\sub\\added"}));
}

}  // namespace
}  // namespace zazedura::testing
