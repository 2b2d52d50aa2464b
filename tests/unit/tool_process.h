// zazedura-unit as a child process: its standard input and output on pipes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zazedura::unit::testing {

class ToolProcess {
 public:
  explicit ToolProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      args.insert(args.begin(), ZAZEDURA_UNIT_TOOL);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(ZAZEDURA_UNIT_TOOL, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~ToolProcess() { Finish(); }

  // One line of the tool's output; empty when none comes within the time.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    pollfd p{output_, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void Send(const std::string& text) {
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  pid_t Pid() const { return pid_; }
  // Ends the input, which ends the tool; its exit status.
  int Finish() {
    if (pid_ <= 0) return -1;
    ::close(input_);
    ::close(output_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace zazedura::unit::testing
