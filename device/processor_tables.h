// Processor identification: names and page sizes from the hardware record's codes,
// the page-size probe for processors the table does not know, and the AVR lock modes.
#pragma once

#include <cstdint>

namespace zazedura {

class CVRKchan;
struct DEVICE_HEAD;

// Sets ProcessorName and PageSize from the code, Family, ProcessorVariant and DeviceId.
void ProcessorLookup(DEVICE_HEAD& head, uint8_t code);

// Measures the unit's page buffer through page 0 without changing it.
// 0 with Head.PageSize set, 1 on failure.
int ProbePageSize(CVRKchan& ch);

// Modes of a lock-bit pair (the low two bits of the argument).
int LockBitMode(uint8_t bits);
int BootLockBitMode(uint8_t bits);

}  // namespace zazedura
