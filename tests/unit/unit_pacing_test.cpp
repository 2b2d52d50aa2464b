// The paced virtual unit seen from the host's end of its pseudo-terminal: no answer comes
// before its wire time, however late the answer before it was, and one command may follow
// another at once. Times are only ever bounded from below.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "link/serial_port.h"
#include "tool_process.h"
#include "unit_fixture.h"

extern char** environ;

namespace zazedura::unit::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBaud = 57600;
constexpr int kPageWriteMs = 20;
constexpr uint8_t kReadBytes = 128;

// Rounded down, so that the bound stays a bound.
Clock::duration WireTime(std::size_t bytes) {
  return std::chrono::nanoseconds(bytes * kBitsPerByte * 1'000'000'000ull / kBaud);
}

class PacedUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = tool.ReadLine();
    ASSERT_FALSE(path.empty());
    port = OpenPosixPort(path);
    ASSERT_NE(port, nullptr);
    port->ApplyLine(kBaud);
    port->SetTimeouts({2000, 0, 2000, 0, 0});
    uint8_t begin = 0;
    ASSERT_EQ(port->ReadByte(begin), 1);
    ASSERT_EQ(begin, kBeginByte);
  }

  void TearDown() override { ::kill(tool.Pid(), SIGCONT); }

  void Send(const Bytes& request) {
    sent = Clock::now();
    port->Write(request.data(), request.size());
  }

  // The answer's bytes and how long after the request's first byte its last one came.
  Bytes Answer(std::size_t count, Clock::duration& took) {
    Bytes answer;
    uint8_t byte = 0;
    while (answer.size() < count && port->ReadByte(byte) == 1) answer.push_back(byte);
    took = Clock::now() - sent;
    return answer;
  }

  ToolProcess tool{
      {"--profile", "atmega128", "--pace", "--page-write-ms", std::to_string(kPageWriteMs)}};
  SerialPortPtr port;
  Clock::time_point sent;
};

TEST_F(PacedUnit, NeverAnswersBeforeTheWireAndPageTimeOfItsExchange) {
  struct Exchange {
    const char* what;
    Bytes request;
    std::size_t answerBytes;
    int pageMs;
  };
  const Exchange exchanges[] = {
      {"check byte", {kCheckByte}, 1, 0},
      {"NOP", Frame(NOP, {0x00}), 1, 0},
      {"page read", Frame(GET_DATA, {kReadBytes}), kReadBytes + 5u, 0},
      {"page write", Frame(kWritePage | SND_DATA, Bytes(256, 0x5A)), 1, kPageWriteMs},
  };
  for (const Exchange& e : exchanges) {
    Send(e.request);
    Clock::duration took{};
    const Bytes answer = Answer(e.answerBytes, took);
    ASSERT_EQ(answer.size(), e.answerBytes) << e.what;
    if (e.answerBytes == 1) {
      EXPECT_NE(answer[0] & 0x10, 0) << e.what << ": an ACK, not a NACK";
    }
    EXPECT_GE(took,
              WireTime(e.request.size() + e.answerBytes) + std::chrono::milliseconds(e.pageMs))
        << e.what;
  }
}

// A unit held up past one answer's due time (a loaded machine) answers that one late, and
// the next one still no earlier than its own wire time: lateness is no credit.
TEST_F(PacedUnit, AnswerAfterALateOneStillTakesItsWireTime) {
  const Bytes nop = Frame(NOP, {0x00});
  ::kill(tool.Pid(), SIGSTOP);
  Send(nop);
  std::this_thread::sleep_until(sent + 10 * WireTime(nop.size() + 1));
  ::kill(tool.Pid(), SIGCONT);
  Clock::duration took{};
  ASSERT_EQ(Answer(1, took), Bytes{MakeAckByte(true, 1)});

  const Bytes read = Frame(GET_DATA, {kReadBytes});
  Send(read);
  ASSERT_EQ(Answer(kReadBytes + 5u, took).size(), kReadBytes + 5u);
  EXPECT_GE(took, WireTime(read.size() + kReadBytes + 5u));
}

// zazedura-cli with the workstation's marker files kept out; its exit code.
int RunCli(const std::vector<std::string>& args, const fs::path& root) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ZAZEDURA_SYSTEM_ROOT", root.c_str(), 1);
    ::setenv("ZAZEDURA_TESTBL", (root / "no-testbl").c_str(), 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<std::string> all = args;
    all.insert(all.begin(), ZAZEDURA_CLI);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(ZAZEDURA_CLI, argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each command ends with the farewell that restarts the unit while the port closes; the
// next one, opened at once, meets a unit already silent in its bootloader.
TEST(PacedUnitCommands, FollowEachOtherAtOnce) {
  const fs::path root =
      fs::temp_directory_path() / ("zazedura-unit-pacing-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::vector<std::vector<std::string>> units = {
      {"--profile", "atmega128", "--pace"},
      {"--profile", "atsamc21g18", "--pace", "--latency", "16"},
  };
  for (const auto& options : units) {
    ToolProcess tool(options);
    const std::string path = tool.ReadLine();
    ASSERT_FALSE(path.empty());
    for (int run = 0; run < 3; ++run) {
      EXPECT_EQ(RunCli({"info", "-p", path, "--wait", "10", "--quiet"}, root), 0)
          << options[1] << ", run " << run;
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace zazedura::unit::testing
