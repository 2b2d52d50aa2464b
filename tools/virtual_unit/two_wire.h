// The unit's serial EEPROM on its I2C bus, and the AVR two-wire interface registers
// through which the host drives that bus one register access at a time.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/virtual_unit/families.h"

namespace zazedura::unit {

// Bus address 0xA0/0xA1, two address bytes high first, 64-byte write pages committed at
// STOP (a write that runs past a page end wraps to the page start, as the chips do).
class SerialEeprom {
 public:
  static constexpr uint8_t kBusAddress = 0xA0;
  static constexpr std::size_t kPageBytes = 64;

  explicit SerialEeprom(std::vector<uint8_t>& cells) : cells_(cells) {}

  void Start();
  bool Send(uint8_t byte);  // false: not acknowledged
  uint8_t Receive();
  void Stop();

  // Whole bus transactions, as the bootloader's direct access runs them.
  void Write(uint32_t address, const uint8_t* data, std::size_t count);
  void Read(uint32_t address, uint8_t* out, std::size_t count);

 private:
  enum class Phase { Idle, DeviceAddress, AddressHigh, AddressLow, Writing, Reading };

  bool Present() const { return !cells_.empty(); }
  bool Latch(uint8_t byte);

  std::vector<uint8_t>& cells_;
  Phase phase_ = Phase::Idle;
  uint32_t pointer_ = 0;
  uint32_t latchPage_ = 0;
  std::array<uint8_t, kPageBytes> latch_{};
  std::bitset<kPageBytes> latched_;
};

class TwoWireInterface {
 public:
  TwoWireInterface(const TwiRegisterSet& set, SerialEeprom& eeprom) : set_(set), eeprom_(eeprom) {}

  bool Owns(uint32_t address) const;
  uint8_t Load(uint32_t address) const;
  void Store(uint32_t address, uint8_t value);

 private:
  enum class Mode { Idle, SendAddress, Transmit, Receive };
  void Control(uint8_t value);
  void Step(uint8_t value);

  const TwiRegisterSet& set_;
  SerialEeprom& eeprom_;
  uint8_t twbr_ = 0;
  uint8_t twsr_ = 0xF8;
  uint8_t prescaler_ = 0;
  uint8_t twdr_ = 0xFF;
  uint8_t twcr_ = 0;
  uint8_t twar_ = 0xFE;
  Mode mode_ = Mode::Idle;
  bool started_ = false;
};

}  // namespace zazedura::unit
