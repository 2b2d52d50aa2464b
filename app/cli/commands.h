// The commands of zazedura-cli. Each returns the process exit code and prints its
// result (text, or one JSON object with --json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/cli/cli.h"

namespace CLI {
class App;
}

namespace zazedura::cli {

struct UploadOptions {
  std::string File;
  bool Yes = false;
  bool Force = false;     // with Yes: also a file that may be made for other hardware
  bool ReadBack = false;  // read every written page back
  std::optional<std::string> Note;
  bool DryRun = false;
  std::string Record;
};

struct RangeOptions {
  std::string From;
  std::string To;
  std::string File;
};

struct CheckOptions {
  std::string File;
  std::string HwKey;
  std::optional<std::string> Customer;
  std::optional<std::string> UnitVersion;
};

struct HexOptions {
  std::string In;
  std::string Size;
  std::string FirstAddress = "0";
  std::string Out;
};

int Info(const CommonOptions& o);
int Upload(const CommonOptions& o, const UploadOptions& u);
int Download(const CommonOptions& o, const std::string& file);
int EepromRead(const CommonOptions& o, const RangeOptions& r);
int EepromWrite(const CommonOptions& o, const RangeOptions& r);
int Peek(const CommonOptions& o, const std::string& address);
int Poke(const CommonOptions& o, const std::string& address, const std::string& value);
int Tunnel(const CommonOptions& o, const std::string& direction);
int Check(const CommonOptions& o, const CheckOptions& c);
int Hex(const CommonOptions& o, const HexOptions& h);
int Ports(const CommonOptions& o);
// updater-create and archive-list; RunUpdaterCommand answers when one of them was given.
void AddUpdaterCommands(CLI::App& app, CommonOptions& o);
std::optional<int> RunUpdaterCommand(const CommonOptions& o);

// Runs `body`, turning a Failure (or anything thrown) into its exit code and message.
template <class Body>
int Guarded(Output& out, Body&& body) {
  try {
    body();
    return out.Finish(kExitOk);
  } catch (const Failure& f) {
    return out.Finish(f.Code(), f.what());
  } catch (const std::exception& e) {
    return out.Finish(kExitBadInput, std::string("unexpected error: ") + e.what());
  }
}

// Failure 1 unless the workstation has a test level (service commands, --tunnel).
void RequireTestLevel();

// A whole number in [min, max]; Failure 1 naming `what` and the value otherwise.
int Number(const std::string& text, const char* what, int64_t min, int64_t max);
inline constexpr int64_t kMaxAddress = 0x7FFFFFFF;

}  // namespace zazedura::cli
