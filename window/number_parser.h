// The number syntax of the window's address and value fields: decimal by default, an
// "x" switches to hexadecimal and a "b" (while still decimal) to binary, at any point;
// characters that are not digits of the current base are skipped.
#pragma once

#include <optional>
#include <string_view>

namespace zazedura {

// The value of `text`, wrapping on overflow; 0 when it holds no digit.
int ParseNumber(std::string_view text);

// As ParseNumber, but none when the text holds no digit at all.
std::optional<int> ParseNumberStrict(std::string_view text);

}  // namespace zazedura
