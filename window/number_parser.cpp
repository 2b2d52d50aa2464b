/*
 * Reads an integer from free text: decimal at first, hexadecimal after any 'x', binary after a 'b'
 * seen while still decimal, skipping each character that is not a digit of the current base.
 */
#include "window/number_parser.h"

#include <cstdint>

namespace zazedura {

namespace {

constexpr std::size_t kMaxCharacters = 99;

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // 99 exceeds every base, so such a character is always skipped.
  return 99;
}

}  // namespace

std::optional<int> ParseNumberStrict(std::string_view text) {
  if (text.size() > kMaxCharacters) text = text.substr(0, kMaxCharacters);
  uint32_t base = 10;
  uint32_t result = 0;  // unsigned: overflow wraps instead of being undefined
  bool digitSeen = false;
  for (char c : text) {
    // 'b' is also the hex digit 11, hence the decimal test before switching; "12x1F" gives 12,
    // then 12*16+1=193, then 193*16+15=3103.
    if (c == 'x') {
      base = 16;
    } else if (c == 'b' && base == 10) {
      base = 2;
    }
    const int digit = DigitValue(c);
    if (digit >= static_cast<int>(base)) continue;
    if (!digitSeen) result = 0;
    digitSeen = true;
    result = result * base + static_cast<uint32_t>(digit);
  }
  if (!digitSeen) return std::nullopt;
  return static_cast<int>(result);
}

int ParseNumber(std::string_view text) {
  return ParseNumberStrict(text).value_or(0);
}

}  // namespace zazedura
