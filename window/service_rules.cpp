/*
 * Turns the service command rules into plain values. RefuseEepromRange checks the typed addresses
 * alone. FitEepromRange runs that check first, then tests the first address against the EEPROM
 * size and cuts the range at its end. ConnectionVerdicts lists the status lines of a finished head
 * read for a run mode.
 */
#include "window/service_rules.h"

#include <cstdint>
#include <cstdio>

namespace zazedura {

namespace {

std::string Hex4(int value) {
  char text[16];
  // A negative value goes through unsigned, so -1 prints as 0xffffffff; the 16-byte buffer holds
  // "0x", eight digits and the terminator.
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

std::optional<std::string> RefuseEepromRange(int from, int to) {
  if (from < 0) return "first address below 0: " + Hex4(from);
  if (to < from) {
    return "empty range: the last address " + Hex4(to) + " lies before the first " + Hex4(from);
  }
  return std::nullopt;
}

EepromRangeRule FitEepromRange(int from, int to, int eepromSize) {
  EepromRangeRule rule;
  if (const auto refused = RefuseEepromRange(from, to)) {
    rule.Refusal = *refused;
    return rule;
  }
  if (from >= eepromSize) {
    rule.Refusal = "first address " + Hex4(from) + " lies outside the EEPROM (" +
                   std::to_string(eepromSize) + " bytes)";
    return rule;
  }
  // Kept in 64 bits because from 0 to INT_MAX gives a length one past int's range.
  int64_t length = static_cast<int64_t>(to) - from + 1;
  // For example, from 0x3FF0, to 0x400F and size 0x4000 gives length 32; 0x4010 passes the end, so
  // length becomes 16 and Cut is set.
  if (from + length > eepromSize) {
    length = static_cast<int64_t>(eepromSize) - from;
    rule.Cut = true;
  }
  rule.Range = EepromRange{from, static_cast<int>(length)};
  return rule;
}

std::vector<std::string> ConnectionVerdicts(int runMode, int locked, int fuseErrors) {
  std::vector<std::string> lines{"Ignition connected"};
  // Any run mode other than 2 or 0 gets only the first line.
  if (runMode == 2) {
    lines.push_back("Ignition connected - OK");
    if (locked == 0) lines.push_back("Ignition connected - NOT LOCKED");
    if ((fuseErrors & 3) != 0) lines.push_back("Ignition connected - Fuse JTAG or BOD error");
  } else if (runMode == 0) {
    if (locked == 0) lines.push_back("Ignition connected - NOT LOCKED");
    if (fuseErrors != 0) lines.push_back("Ignition connected - Fuse error");
  }
  return lines;
}

}  // namespace zazedura
