// zazedura-cli as a user runs it: a child process against zazedura-unit serving a
// pseudo-terminal, with its own system root for the workstation's marker files.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zazedura::cli::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct RunResult {
  int Code = -1;
  std::string Out;
  std::string Err;
};

// A child with its standard streams on pipes (or stdin on /dev/null).
class Process {
 public:
  // `user`: when not 0, the child runs as that user (the test itself runs as root).
  Process(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
          bool keepInput = false, uid_t user = 0) {
    int in[2] = {-1, -1}, out[2], err[2];
    if ((keepInput && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
    }
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int input = keepInput ? in[0] : ::open("/dev/null", O_RDONLY);
      ::dup2(input, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : environment) envp.push_back(e.data());
      envp.push_back(nullptr);
      if (user != 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (keepInput) {
      ::close(in[0]);
      input_ = in[1];
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    CloseInput();
    if (pid_ > 0) Wait();
  }

  void Send(const std::string& text) {
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void Signal(int signal) { ::kill(pid_, signal); }

  // Reads until `done` holds or both streams end or the limit passes; true when done.
  template <class Done>
  bool PumpUntil(Done done, int limitMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      Drain(fds[0], out_, out);
      Drain(fds[1], err_, err);
    }
    return true;
  }

  // One line of standard output, without its line end; empty when none came.
  std::string ReadLine() {
    PumpUntil([&] { return out.find('\n') != std::string::npos; }, 10000);
    const auto end = out.find('\n');
    if (end == std::string::npos) return "";
    std::string line = out.substr(0, end);
    out.erase(0, end + 1);
    return line;
  }

  RunResult Wait() {
    PumpUntil([] { return false; }, 120000);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out, err};
  }

  std::string out;
  std::string err;

 private:
  static void Drain(const pollfd& p, int& fd, std::string& into) {
    if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// zazedura-unit serving one profile; it ends when its input closes. A unit reached again
// within moments of the last connection is found only by the slow probe for silent
// units, so tests that connect twice restart it from its state file instead, as if it
// had been powered off and on.
class Unit {
 public:
  explicit Unit(const std::string& profile, std::vector<std::string> extra = {},
                const std::string& state = "")
      : args_(Args(profile, std::move(extra), state)) {
    Start();
  }

  const std::string& Path() const { return path_; }

  // Flash, EEPROM and fuses survive (with a state file); the tunnel and RAM do not.
  void Restart() {
    process_.reset();
    Start();
  }

  // The unit's records and digests: "info ...", "note ...", "flash ..." and more.
  std::map<std::string, std::string> Dump() {
    process_->Send("dump\n");
    std::map<std::string, std::string> fields;
    while (fields.count("flash") == 0) {
      const std::string line = process_->ReadLine();
      if (line.empty()) break;
      const auto space = line.find(' ');
      fields[line.substr(0, space)] = line.substr(space + 1);
    }
    return fields;
  }

 private:
  static std::vector<std::string> Args(const std::string& profile, std::vector<std::string> extra,
                                       const std::string& state) {
    std::vector<std::string> args = {ZAZEDURA_UNIT_TOOL, "--profile", profile};
    if (!state.empty()) args.insert(args.end(), {"--state", state});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  void Start() {
    process_ = std::make_unique<Process>(args_, std::map<std::string, std::string>{}, true);
    path_ = process_->ReadLine();
  }

  std::vector<std::string> args_;
  std::unique_ptr<Process> process_;
  std::string path_;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zazedura-cli-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::map<std::string, std::string> Environment() const {
    return {{"ZAZEDURA_SYSTEM_ROOT", (dir / "root").string()},
            {"ZAZEDURA_TESTBL", (dir / "no-testbl").string()}};
  }

  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.insert(args.begin(), ZAZEDURA_CLI);
    return args;
  }

  RunResult Run(std::vector<std::string> args) {
    Process p(Args(std::move(args)), Environment());
    return p.Wait();
  }

  // The exactly one JSON object a --json run prints.
  static Json Parse(const RunResult& r) {
    std::istringstream lines(r.Out);
    std::string line, last;
    int count = 0;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      last = line;
      ++count;
    }
    EXPECT_EQ(count, 1) << r.Out;
    return Json::parse(last, nullptr, false);
  }

  // A unit that keeps its memories across Restart.
  Unit Lasting(const std::string& profile) const {
    return Unit(profile, {}, (dir / (profile + ".state")).string());
  }

  void GrantTestLevel() { WriteText(dir / "root" / "test_zedrik.txt", "PC7\n"); }

  static void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Temporary files left in the test's folder.
  std::vector<std::string> HiddenFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name[0] == '.') names.push_back(name);
    }
    return names;
  }

  // The sample firmware under another name.
  fs::path Firmware(const std::string& name) const {
    const fs::path path = dir / name;
    fs::copy_file(ZAZEDURA_EXAMPLE, path, fs::copy_options::overwrite_existing);
    return path;
  }

  fs::path dir;
};

}  // namespace zazedura::cli::testing
