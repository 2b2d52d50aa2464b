// zazedura-cli station against several zazedura-unit units on pseudo-terminals.
#include <csignal>

#include "app/cli/station.h"
#include "cli_fixture.h"

namespace zazedura::cli::testing {
namespace {

// Helpers for the station tests: they build a station command line, read the JSONL record and
// filter the JSON events on stdout.
class Station : public Cli {
 protected:
  std::vector<std::string> StationArgs(const std::vector<std::string>& ports, int count) {
    // The argument list starts with the CLI binary, because Process runs it as given. The lists
    // passed to Run start with the command name instead. Each port gets its own -p, so ports {a,
    // b} add "-p a -p b".
    std::vector<std::string> args = {
        ZAZEDURA_CLI, "station",         ZAZEDURA_EXAMPLE, "--json",
        "--record",   Record().string(), "--count",        std::to_string(count)};
    for (const std::string& port : ports) args.insert(args.end(), {"-p", port});
    return args;
  }
  fs::path Record() const { return dir / "record.jsonl"; }

  // The record's lines by port; every line must be one JSON object.
  std::map<std::string, Json> RecordByPort(std::size_t expectedLines) {
    std::istringstream lines(ReadText(Record()));
    std::map<std::string, Json> byPort;
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
      // With allow_exceptions false, a malformed line yields a discarded value. It fails
      // is_object, is reported, and is counted but not mapped.
      const Json entry = Json::parse(line, nullptr, false);
      EXPECT_TRUE(entry.is_object()) << line;
      // A later line for the same port replaces an earlier one, so the map keeps each port's last
      // entry.
      if (entry.is_object()) byPort[entry["port"]] = entry;
      ++count;
    }
    // Every line is counted, parsed or not, so extra or missing lines show even when the map
    // merges ports.
    EXPECT_EQ(count, expectedLines);
    return byPort;
  }

  // Each stdout line must be a JSON object. Only objects whose "event" equals kind are kept, in
  // output order.
  static std::vector<Json> Events(const std::string& out, const std::string& kind) {
    std::vector<Json> events;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      const Json event = Json::parse(line, nullptr, false);
      EXPECT_TRUE(event.is_object()) << line;
      if (event.is_object() && event["event"] == kind) events.push_back(event);
    }
    return events;
  }
};

// The info block's version bytes of 240601A: day, month, year - 2000.
constexpr char kNewVersionBytes[] = " 01 06 18 ";

// Four ports with --count 4: two plain units, one started with --hw-key 300 and one started with
// --silent-after 60. Exit code 4 goes with totals of 2 good and 2 failed. The record must hold
// exactly one line per port.
TEST_F(Station, FourUnitsEachEndsOnItsOwn) {
  Unit good1("atmega128"), good2("atmega128");
  Unit foreign("atmega128", {"--hw-key", "300"});
  Unit silent("atmega128", {"--silent-after", "60"});
  const std::string foreignFlash = foreign.Dump()["flash"];
  Process station(StationArgs({good1.Path(), good2.Path(), foreign.Path(), silent.Path()}, 4),
                  Environment());
  const RunResult r = station.Wait();
  EXPECT_EQ(r.Code, 4) << r.Err;

  auto record = RecordByPort(4);
  const struct {
    Unit& unit;
    const char* result;
    const char* unitState;
  } cases[] = {{good1, "ok", "programmed"},
               {good2, "ok", "programmed"},
               {foreign, "refused", "unchanged"},
               {silent, "failed", "unchanged"}};
  for (const auto& c : cases) {
    const Json& line = record[c.unit.Path()];
    EXPECT_EQ(line["result"], c.result) << line;
    EXPECT_EQ(line["unit_state"], c.unitState) << line;
    // Only the foreign unit was started with --hw-key 300; the others are expected to report 261.
    EXPECT_EQ(line["hw_key"], &c.unit == &foreign ? 300 : 261);
    EXPECT_EQ(line["sha256"].get<std::string>().size(), 64u);
  }
  for (Unit* unit : {&good1, &good2}) {
    EXPECT_EQ(record[unit->Path()]["hex_version_after"].get<std::string>().substr(0, 7), "240601A");
    EXPECT_NE(unit->Dump()["info"].find(kNewVersionBytes), std::string::npos);
  }
  EXPECT_EQ(foreign.Dump()["flash"], foreignFlash);
  EXPECT_EQ(Events(r.Out, "finished").size(), 4u);
  const auto totals = Events(r.Out, "totals");
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0]["good"], 2);
  EXPECT_EQ(totals[0]["failed"], 2);
  EXPECT_FALSE(Events(r.Out, "progress").empty());
}

// One port path, --count 2. After the first "finished", the unit is destroyed and the station must
// report port_gone. A new unit on the same path must raise port_back exactly once. Both jobs end
// ok, and reaching the count ends the station with code 0.
TEST_F(Station, PortThatComesBackIsPickedUpAgain) {
  const std::string port = (dir / "ttyUSB7").string();
  auto first = std::make_unique<Unit>("atmega128", std::vector<std::string>{"--link", port});
  Process station(StationArgs({port}, 2), Environment());
  ASSERT_TRUE(
      station.PumpUntil([&] { return station.out.find("\"finished\"") != std::string::npos; }));
  first.reset();  // the adapter is pulled out
  ASSERT_TRUE(
      station.PumpUntil([&] { return station.out.find("port_gone") != std::string::npos; }));
  // This unit is created only after port_gone was seen, so the station meets a gap and a return,
  // not one unbroken link.
  Unit second("atmega128", {"--link", port});
  const RunResult r = station.Wait();
  EXPECT_EQ(r.Code, 0) << r.Err << r.Out;
  EXPECT_EQ(Events(r.Out, "port_back").size(), 1u);
  std::istringstream lines(ReadText(Record()));
  std::string line;
  int ok = 0;
  while (std::getline(lines, line)) ok += Json::parse(line)["result"] == "ok";
  EXPECT_EQ(ok, 2);
  EXPECT_NE(second.Dump()["info"].find(kNewVersionBytes), std::string::npos);
}

// --count 2 with one unit: the restarted unit is reported as unit_still_there and is not uploaded
// again. The station keeps waiting until SIGINT ends it. It exits with code 0, one ok record line
// and a single upload_started.
TEST_F(Station, TheUnitJustProgrammedIsNotProgrammedAgain) {
  Unit unit("atmega128");
  Process station(StationArgs({unit.Path()}, 2), Environment());
  // Its farewell restarts it: it is found again, and left alone.
  ASSERT_TRUE(
      station.PumpUntil([&] { return station.out.find("unit_still_there") != std::string::npos; }));
  station.Signal(SIGINT);
  const RunResult r = station.Wait();
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(RecordByPort(1)[unit.Path()]["result"], "ok");
  EXPECT_EQ(Events(r.Out, "upload_started").size(), 1u);
}

// --pace slows the unit, so the SIGINT lands after the first progress event while the upload runs.
// The record must say interrupted and stays_in_bootloader, the totals count one failure and the
// exit code is 4.
TEST_F(Station, CtrlCStopsTheRunningUploadAndSaysSo) {
  Unit paced("atmega128", {"--pace"});
  Process station(StationArgs({paced.Path()}, 5), Environment());
  ASSERT_TRUE(
      station.PumpUntil([&] { return station.out.find("\"progress\"") != std::string::npos; }));
  station.Signal(SIGINT);
  const RunResult r = station.Wait();
  EXPECT_EQ(r.Code, 4) << r.Err;
  const Json line = RecordByPort(1)[paced.Path()];
  EXPECT_EQ(line["result"], "interrupted");
  EXPECT_EQ(line["unit_state"], "stays_in_bootloader");
  ASSERT_EQ(Events(r.Out, "totals").size(), 1u);
  EXPECT_EQ(Events(r.Out, "totals")[0]["failed"], 1);
}

// Each argument list must fail with code 1 and name its cause: a port given twice, a missing HEX
// file, or a record file in a missing directory.
TEST_F(Station, RefusedBeforeAnyPortIsOpened) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"station", ZAZEDURA_EXAMPLE, "-p", "/dev/null", "-p", "/dev/null"}, "named twice"},
      {{"station", (dir / "missing.hex").string(), "-p", "/dev/null"}, "missing.hex"},
      {{"station", ZAZEDURA_EXAMPLE, "-p", "/dev/null", "--record", (dir / "no/such").string()},
       "record file"},
  };
  for (const auto& c : cases) {
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.Code, 1) << c.error;
    EXPECT_NE(r.Err.find(c.error), std::string::npos) << r.Err;
  }
}

// TakeFoundUnit is checked row by row against LastUnit flags. Identity is set only when a job
// finished, and the found unit is either the same identity or one with another serial. Row six,
// failed then went away, is taken again. Row four, succeeded then went away, is not. With KeyOnly,
// another serial is still refused until WentAway.
TEST(StationRule, TheUnitJustFinishedIsNotTakenAgainWhileItStays) {
  const UnitIdentity done{261, "Stenvar Duo", "240317-102030-0073c", "240601A_"};
  UnitIdentity other = done;
  // other differs from done only in Serial: hw key, name and version stay the same.
  other.Serial = "240317-102030-0074c";
  const struct {
    bool finished, succeeded, wentAway, keyOnly, same, taken;
  } cases[] = {
      {false, false, false, false, true, true},  // nothing finished yet
      {true, true, false, false, false, true},   // another unit
      {true, true, false, false, true, false},   // back after its farewell
      {true, true, true, false, true, false},    // programmed, restarted: still not again
      {true, false, false, false, true, false},  // failed, still there
      {true, false, true, false, true, true},    // failed, restarted: the operator retries
      {true, true, false, true, false, false},   // not read again: its key is enough
      {true, true, true, true, false, true},     // ... until it went away
  };
  for (const auto& c : cases) {
    LastUnit last;
    if (c.finished) last.Identity = done;
    last.Succeeded = c.succeeded;
    last.WentAway = c.wentAway;
    last.KeyOnly = c.keyOnly;
    // The flags are streamed so that a failing row can be identified.
    EXPECT_EQ(TakeFoundUnit(last, c.same ? done : other), c.taken)
        << c.finished << c.succeeded << c.wentAway << c.keyOnly << c.same;
  }
}

}  // namespace
}  // namespace zazedura::cli::testing
