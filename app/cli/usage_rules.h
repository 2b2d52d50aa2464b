// Rules for what a user types: strict numbers with ranges, the wait, the port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "window/port_scan.h"

namespace zazedura::cli {

// A whole number, decimal, 0x.. hexadecimal or 0b.. binary, within [min, max]; else why
// not, naming `what` and the value.
struct NumberRead {
  std::optional<int64_t> Value;
  std::string Problem;
};
NumberRead ReadNumber(const std::string& text, const char* what, int64_t min, int64_t max);

// Seconds to wait for a bootloader: a finite number in range; empty when fine.
inline constexpr double kMinWaitSeconds = 0.1;
inline constexpr double kMaxWaitSeconds = 3600;
std::string WaitProblem(const std::string& text);

// The port to use when none was named: the only one present, else why none is chosen.
struct PortChoice {
  std::string Port;
  std::string Problem;
};
PortChoice ChoosePort(const std::vector<SerialPortEntry>& present);

}  // namespace zazedura::cli
