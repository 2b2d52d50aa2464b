// How the four processor families differ inside a unit: where the records lie, what the
// bootloader keeps for itself, which replies it gives. Looked up by family number.
#pragma once

#include <cstdint>

namespace zazedura::unit {

struct FamilyTraits {
  int Family;
  const char* Maker;
  bool LongHwRecord;       // GET_HW_T answers with the 14-byte long form
  bool WordInfo;           // the info block travels two bytes per 4-byte word
  int64_t FixedBootStart;  // -1: the bootloader sits at the flash top
  int64_t FixedInfo;       // -1: right below the bootloader
  int64_t FixedNote;       // -1: right below the info block
  bool HasNote;
  uint32_t AppStart;      // first byte an application occupies
  int LockByte;           // fuse byte LK_FUSES programs; -1: none
  int VectorBytes;        // flash bytes 0.. holding the bootloader's reset vector
  bool GuardsVector;      // page programs keep those bytes whatever the host sends
  int ReadSpanPages;      // pages one read-page flag loads into the buffer
  bool ExtendedLevels;    // version > 18 gives the revised set, >= 48 the tunnel
  uint8_t FinishSpecial;  // the family's own closing special code; 0: none
};

// The dsPIC host rewrites page 0 around the vector itself; the SH-2 host sends the whole
// page, so that bootloader guards it. The SH-2 note straddles a 128-byte page boundary
// and the buffer must hold both halves, so its read-page loads two pages.
inline constexpr FamilyTraits kFamilies[] = {
    {0, "Atmel AVR", false, false, -1, -1, -1, true, 0, 1, 0, false, 1, false, 0},
    {1, "Microchip dsPIC30F", true, true, -1, -1, -1, false, 0, 10, 8, false, 1, false, 0},
    {2, "Renesas SH-2", true, true, 0x3D000, 0xFD4, 0xF54, true, 0, -1, 8, true, 2, true, 0xAA},
    {3, "ATSAMC21", true, false, 0, 0x8000, 0x8030, true, 0xC000, -1, 0, false, 1, true, 0xB0},
};

inline const FamilyTraits& TraitsOf(int family) {
  for (const auto& t : kFamilies) {
    if (t.Family == family) return t;
  }
  return kFamilies[0];
}

// AVR data-space addresses of the port and two-wire registers, by processor code.
struct TwiRegisterSet {
  uint8_t ProcessorCode;
  uint8_t Port;
  uint8_t Twbr;
  uint8_t Twsr;
  uint8_t Twdr;
  uint8_t Twcr;
  uint8_t Twar;
};

inline constexpr TwiRegisterSet kTwiSets[] = {
    {4, 0x35, 0x20, 0x21, 0x23, 0x56, 0x22},  {5, 0x35, 0x20, 0x21, 0x23, 0x56, 0x22},
    {6, 0x35, 0x70, 0x71, 0x73, 0x74, 0x72},  {7, 0x35, 0x70, 0x71, 0x73, 0x74, 0x72},
    {21, 0x28, 0xB8, 0xB9, 0xBB, 0xBC, 0xBD}, {39, 0x28, 0xB8, 0xB9, 0xBB, 0xBC, 0xBD},
    {22, 0x2B, 0xB8, 0xB9, 0xBB, 0xBC, 0xBD}, {23, 0x2B, 0xB8, 0xB9, 0xBB, 0xBC, 0xBD},
};

inline const TwiRegisterSet* TwiSetOf(int family, uint8_t code) {
  if (family != 0) return nullptr;
  for (const auto& s : kTwiSets) {
    if (s.ProcessorCode == code) return &s;
  }
  return nullptr;
}

// ATmega328 and 328PB keep their note a whole 256 bytes below the bootloader.
inline bool NoteBelowBoot(int family, uint8_t code) {
  return family == 0 && (code == 21 || code == 25);
}

}  // namespace zazedura::unit
