/*
 * Checks what a user types before anything runs: ReadNumber parses a signed whole number through
 * Digits and then checks its range, WaitProblem checks a wait in seconds, and ChoosePort picks a
 * port when none was named. Each gives an empty problem text when the input is fine, or one
 * sentence that quotes the value.
 */
#include "app/cli/usage_rules.h"

#include <cmath>
#include <cstdlib>

namespace zazedura::cli {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every base used, so the caller's digit >= base test rejects any other character.
  return 99;
}

// Digits after an optional 0x/0b prefix; none when any character is not a digit of
// the base or the value passes `limit`.
std::optional<int64_t> Digits(const std::string& text, int64_t limit) {
  int base = 10;
  std::size_t at = 0;
  // "0x" or "0b" alone stays decimal and then fails on its letter; an empty text reaches the test
  // below and is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) base = 2;
  if (base != 10) at = 2;
  if (at == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; at < text.size(); ++at) {
    const int digit = DigitValue(text[at]);
    if (digit >= base) return std::nullopt;
    // Past the limit is out of range, however many digits follow.
    if (value > limit) continue;
    value = value * base + digit;
  }
  // Example with limit 255: "3000" grows 3, 30, 300, then the last 0 is skipped, so 300 comes back
  // and still fails the caller's range check.
  return value;
}

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

std::string Range(int64_t min, int64_t max) {
  return std::to_string(min) + ".." + std::to_string(max);
}

}  // namespace

NumberRead ReadNumber(const std::string& text, const char* what, int64_t min, int64_t max) {
  const bool negative = !text.empty() && text[0] == '-';
  // The limit is the larger magnitude allowed, so "-128" with min -128 and max 127 is read as 128
  // before the sign is applied.
  const auto digits = Digits(negative ? text.substr(1) : text, std::max<int64_t>(-min, max));
  if (!digits) {
    return {std::nullopt, std::string(what) + ": not a number: " + Quoted(text) +
                              " (decimal, 0x.. hexadecimal or 0b.. binary)"};
  }
  const int64_t value = negative ? -*digits : *digits;
  if (value < min || value > max) {
    return {std::nullopt,
            std::string(what) + ": " + Quoted(text) + " is out of range " + Range(min, max)};
  }
  return {value, ""};
}

std::string WaitProblem(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod gives 0 for an empty text with end on its terminator, hence the explicit empty test;
  // trailing characters, inf and nan are refused here.
  if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(seconds) ||
      seconds < kMinWaitSeconds || seconds > kMaxWaitSeconds) {
    return "seconds from 0.1 to 3600, not " + Quoted(text);
  }
  return "";
}

PortChoice ChoosePort(const std::vector<SerialPortEntry>& present) {
  // One port is taken without asking; with several, the message lists their names joined by ", ".
  if (present.size() == 1) return {present.front().Name, ""};
  if (present.empty()) return {"", "no serial port is present: connect one, or name it with -p"};
  std::string names;
  for (const SerialPortEntry& p : present) names += (names.empty() ? "" : ", ") + p.Name;
  return {"", "several serial ports are present (" + names + "): name one with -p"};
}

}  // namespace zazedura::cli
