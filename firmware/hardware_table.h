// The hardware table: which display name a unit's hardware key shows and which name
// stems its firmware files must carry.
#pragma once

#include <cstdint>
#include <span>

namespace zazedura {

inline constexpr int kNoSecondKey = -1;

struct HardwareRow {
  uint16_t Key;
  int SecondKey;            // a second key served by the same row, else kNoSecondKey
  const char* DisplayName;  // also the only stem when Stems is empty
  const char* Stems;        // ';'-separated, "" when none
};

std::span<const HardwareRow> HardwareTable();

// The row of `key`, or null.
const HardwareRow* FindHardwareRow(uint16_t key);

}  // namespace zazedura
