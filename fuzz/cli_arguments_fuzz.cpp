// Whatever the command line holds, the program ends with one of its exit codes. The
// arguments are split at NUL bytes. They run in an empty folder of their own with every
// '/' taken out, so that no file outside it can be read, written or opened as a port.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/cli/run_cli.h"

extern "C" void __sanitizer_set_report_fd(void* fd);

namespace {

constexpr std::size_t kMaxArguments = 64;
constexpr int kHighestExitCode = 4;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Sandbox {
  Sandbox() {
    Folder = std::filesystem::temp_directory_path() /
             ("zazedura-fuzz-cli-" + std::to_string(::getpid()));
    std::filesystem::create_directories(Folder / "root");
    // A workstation test level lets the service commands get past their gate.
    std::ofstream(Folder / "root" / "test_zedrik.txt") << "PC7\n";
    ::setenv("ZAZEDURA_SYSTEM_ROOT", (Folder / "root").c_str(), 1);
    // Sanitizer reports must still be seen while the program's own output is muted.
    ReportFd = ::dup(STDERR_FILENO);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(ReportFd)));
    Null = ::open("/dev/null", O_WRONLY);
    if (ReportFd < 0 || Null < 0) std::abort();
  }
  std::filesystem::path Folder;
  int ReportFd = -1;
  int Null = -1;
};

Sandbox& TheSandbox() {
  static Sandbox sandbox;
  return sandbox;
}

// The command's stdout and stderr go nowhere, its signal handlers are undone, and the
// working folder is the sandbox's for as long as it runs.
class Muted {
 public:
  explicit Muted(const Sandbox& box) {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = ::dup(STDOUT_FILENO);
    err_ = ::dup(STDERR_FILENO);
    ::dup2(box.Null, STDOUT_FILENO);
    ::dup2(box.Null, STDERR_FILENO);
    sigaction(SIGINT, nullptr, &int_);
    sigaction(SIGTERM, nullptr, &term_);
    sigaction(SIGPIPE, nullptr, &pipe_);
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(box.Folder);
  }
  ~Muted() {
    std::filesystem::current_path(cwd_);
    sigaction(SIGINT, &int_, nullptr);
    sigaction(SIGTERM, &term_, nullptr);
    sigaction(SIGPIPE, &pipe_, nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    ::close(out_);
    ::close(err_);
  }
  Muted(const Muted&) = delete;
  Muted& operator=(const Muted&) = delete;

 private:
  int out_ = -1;
  int err_ = -1;
  struct sigaction int_ {};
  struct sigaction term_ {};
  struct sigaction pipe_ {};
  std::filesystem::path cwd_;
};

std::vector<std::string> Arguments(const uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"zazedura-cli"};
  std::string current;
  for (std::size_t i = 0; i < size && args.size() < kMaxArguments; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c == '/' ? '_' : c);
    }
  }
  if (!current.empty() && args.size() < kMaxArguments) args.push_back(current);
  return args;
}

void ClearFolder(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() != "root") std::filesystem::remove_all(entry.path());
  }
}

// Crash files are written into the working folder, which is the sandbox while a command
// runs: unless told otherwise, they go where the fuzzer was started.
void KeepArtifactsInStartFolder(int& argc, char**& argv) {
  constexpr std::string_view kFlag = "-artifact_prefix=";
  static std::vector<char*> args(argv, argv + argc);
  static std::string flag = std::string(kFlag) + std::filesystem::current_path().string() + "/";
  for (const char* a : args) {
    if (std::string_view(a).substr(0, kFlag.size()) == kFlag) return;
  }
  args.push_back(flag.data());
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  KeepArtifactsInStartFolder(*argc, *argv);
  TheSandbox();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(TheSandbox().Folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Sandbox& box = TheSandbox();
  std::vector<std::string> args = Arguments(data, size);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int code;
  {
    Muted muted(box);
    code = zazedura::cli::RunCli(static_cast<int>(args.size()), argv.data());
  }
  Check(code >= 0 && code <= kHighestExitCode);
  ClearFolder(box.Folder);
  return 0;
}
