// Rules of the service commands as values: the EEPROM range a transfer may move.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zazedura {

struct EepromRange {
  int From = 0;
  int Length = 0;
};

struct EepromRangeRule {
  std::optional<EepromRange> Range;  // none: refused, Refusal tells why
  bool Cut = false;                  // the range was cut at the EEPROM's end
  std::string Refusal;
};

// What can be said of the typed addresses before the unit is known: a first address
// below 0 or a last one before the first. None when they may go on.
std::optional<std::string> RefuseEepromRange(int from, int to);

// The range from the first to the last address, cut at the EEPROM's end; refused when
// the first address lies outside the EEPROM. Computed in 64 bits: typed addresses may
// be anything a 32-bit number holds.
EepromRangeRule FitEepromRange(int from, int to, int eepromSize);

// The status lines a finished head read gives, in order; of equal priority the last one
// shown stays. Run mode 1 says only "Ignition connected".
std::vector<std::string> ConnectionVerdicts(int runMode, int locked, int fuseErrors);

}  // namespace zazedura
