// The description of the connected unit, filled by the head read and read by the
// programming steps, the memory services, the compatibility rules and the window.
// A plain record: the link channel holds one by value.
#pragma once

#include <cstdint>

namespace zazedura {

enum Family : int { kFamilyAvr = 0, kFamilyDspic = 1, kFamilySh2 = 2, kFamilySamc = 3 };

struct DEVICE_HEAD {
  int Family = kFamilyAvr;
  int FlashTop = 0;
  uint8_t BootVersion = 0xFF;
  uint8_t BootLength = 0xFF;
  uint16_t HwKey = 0xFFFF;
  uint8_t CustomerVersion = 0xFF;
  uint8_t ProcessorCode = 0xFF;
  uint16_t FlashUnits = 0;
  uint8_t ProcessorVariant = 0;
  uint16_t DeviceId = 0;
  int HwState = -1;  // -1 not read, 0 valid, 8 corrupted, 255 empty
  int CommandSetLevel =
      -1;  // -1 not read, else bits: 1 advanced, 2 revised, 4 high speed, 8 tunnel
  int BootStart = 0;
  int InfoAddress = 0;
  int NoteAddress = 0;
  int ImageSize = 0;
  int ProtectLow = 0;
  int ProtectHigh = 0;
  uint8_t InfoBlock[48] = {};
  int InfoState = -1;  // -1 not read, 0 valid, 255 empty, else finding bits
  uint8_t Note[128] = {};
  uint8_t NoteToWrite[128] = {};
  uint8_t FuseBytes[16] = {};
  int FuseState = -1;
  int Locked = 1;
  uint8_t FuseErrors = 0;
  int ViaTunnel = 0;
  char ProcessorName[100] = {};
  char ProductName[100] = {};
  int PageSize = -1;
  uint8_t BootCopy[8192] = {};
  int BootCopyLength = 0;
};

// Fields of the firmware info block in its plain 48-byte form.
inline constexpr int kInfoCalibrationCheck = 27;  // complement of the calibration byte
inline constexpr int kInfoCalibration = 29;
inline constexpr int kInfoHexVersion = 30;  // 4 bytes: letter, day, month, year - 2000
inline constexpr int kInfoProgTime = 34;    // 4 bytes: seconds since 1970, UTC
inline constexpr int kInfoSerial = 38;      // 8 bytes
inline constexpr int kInfoSerialBytes = 8;
inline constexpr int kInfoStatus = 46;
inline constexpr int kInfoBootFlag = 47;
inline constexpr int kLevelTunnel = 8;           // CommandSetLevel bit: a tunnel to a unit behind
inline constexpr uint8_t kBootsFirmware = 0xA5;  // the booting flag: start the firmware

// Data-space addresses of an AVR's port and two-wire interface registers.
struct TWI_REGISTERS {
  bool Known = false;  // none is chosen until a unit with a listed processor comes
  uint8_t Port = 0;
  uint8_t Twbr = 0;
  uint8_t Twsr = 0;
  uint8_t Twdr = 0;
  uint8_t Twcr = 0;
  uint8_t Twar = 0;
};

// What the EEPROM capability check found; kept in the channel beside the head.
struct EEPROM_DESC {
  int ServiceFlags = 0;  // 1 single-byte access offered, 2 EEPROM transfers possible
  int EepromType = 0;    // 0 none, 1 and 2 TWI, 3 SPI, 4 other, 255 direct
  int EepromSize = 0;
  int ProcessorKey = 0;
  TWI_REGISTERS Twi;            // stays as last chosen when a later unit's processor is not listed
  bool TwiForThisUnit = false;  // the current unit's processor is in the register table
};

}  // namespace zazedura
