// How the four processor families differ on the uploader's side, in one table looked
// up by family number: the record forms the bootloader uses, where the application
// starts, and which steps of an upload apply.
#pragma once

#include <cstdint>

#include "device/device_head.h"

namespace zazedura {

struct FamilyFacts {
  int Family;
  const char* Maker;
  bool LongHwRecord;      // GET_HW_T answers with the long form
  bool WordInfo;          // the info block travels two bytes per 4-byte word (44 bytes)
  bool HasNote;           // a 128-byte note lies below the info block
  bool VectorInPageZero;  // flash bytes 0..7 hold the bootloader's reset vector
  bool LockBits;          // the upload locks the boot section with lock fuses
  uint32_t AppStart;      // first byte of the application area in the image
};

inline constexpr FamilyFacts kFamilyFacts[] = {
    {kFamilyAvr, "Atmel AVR", false, false, true, false, true, 0},
    {kFamilyDspic, "Microchip dsPIC30F", true, true, false, true, false, 0},
    {kFamilySh2, "Renesas SH-2", true, true, true, true, false, 0},
    {kFamilySamc, "ATSAMC21", true, false, true, false, false, 0xC000},
};

// An unknown family number reads as AVR, the family of the short hardware record.
inline const FamilyFacts& FactsOf(int family) {
  for (const FamilyFacts& f : kFamilyFacts) {
    if (f.Family == family) return f;
  }
  return kFamilyFacts[0];
}

}  // namespace zazedura
