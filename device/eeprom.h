// Memory services of a connected unit: single data-space bytes and EEPROM blocks,
// moved over the processor's two-wire interface or by the bootloader itself.
#pragma once

#include <cstdint>

#include "device/device_head.h"

namespace zazedura {

class CVRKchan;

// 0 success, 3 the address was not accepted, 4 the LD or ST failed.
int StoreByte(CVRKchan& ch, uint32_t address, uint8_t value);
int LoadByte(CVRKchan& ch, uint32_t address, uint8_t& value);

// Job bodies of the single-byte jobs, with the same codes.
int RunLoadByteJob(CVRKchan& ch);
int RunStoreByteJob(CVRKchan& ch);

// What the unit offers: ServiceFlags (1 byte access, 2 EEPROM transfers), kind and size.
// The two-wire registers stay as `previous` had them when the processor is not listed.
EEPROM_DESC EvaluateEeprom(const DEVICE_HEAD& head, bool connected, const EEPROM_DESC& previous);

// The worker's form: evaluates into ch.Eeprom and returns its ServiceFlags.
int EepromCapability(CVRKchan& ch);

// BlockLength bytes between EEPROM BlockAddress and BlockBuffer. 0 success (or stopped),
// 1 not possible, other values failure codes of the transfer.
int EepromRead(CVRKchan& ch);
int EepromWrite(CVRKchan& ch);

}  // namespace zazedura
