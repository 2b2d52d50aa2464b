#include "window/number_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace zazedura {
namespace {

TEST(ParseNumber, TheWindowsSyntax) {
  const std::pair<std::string, int> cases[] = {
      {"0x3FFF", 16383},  // the leading 0 is decimal, then x switches to hexadecimal
      {"0b101", 5},       {"12x3", 195},
      {"1b1", 3},         {"0X10", 10},  // the upper-case X is skipped
      {"0x0b", 11},                      // b is a digit once the base is 16
      {"-5", 5},          {" 1 2 ", 12},
      {"0xFFFFFFFF", -1},                                    // wraps into a signed 32-bit value
      {"0x100000001", 1}, {std::string(98, 'z') + "12", 1},  // only the first 99 characters count
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseNumber(text), value) << text;
}

TEST(ParseNumber, TextWithoutDigits) {
  EXPECT_EQ(ParseNumber("none"), 0);  // 'e' is no decimal digit
  EXPECT_EQ(ParseNumberStrict("none"), std::nullopt);
  EXPECT_EQ(ParseNumberStrict(""), std::nullopt);
  EXPECT_EQ(ParseNumberStrict("x-"), std::nullopt);
  EXPECT_EQ(ParseNumberStrict("0"), 0);
}

}  // namespace
}  // namespace zazedura
