/*
 * Emulates a serial EEPROM's byte-level bus protocol and the AVR two-wire registers that drive it.
 * Register accesses arrive through Store and Load. A store to the control register runs Control,
 * which turns START, STOP and flag-clearing writes into calls to the EEPROM's Start, Send, Receive
 * and Stop, and sets the status register to the matching hardware code. The EEPROM moves through
 * device address, two address bytes, then writing or reading, and holds written bytes in a page
 * latch until STOP commits them. Write and Read run whole transactions through those same calls.
 */
#include "tools/virtual_unit/two_wire.h"

namespace zazedura::unit {

namespace {

constexpr uint8_t TWINT = 0x80;
constexpr uint8_t TWEA = 0x40;
constexpr uint8_t TWSTA = 0x20;
constexpr uint8_t TWSTO = 0x10;
constexpr uint8_t TWEN = 0x04;

// Status codes of the AVR TWI hardware.
constexpr uint8_t kStarted = 0x08;
constexpr uint8_t kRestarted = 0x10;
constexpr uint8_t kWriteAddressAck = 0x18;
constexpr uint8_t kWriteAddressNack = 0x20;
constexpr uint8_t kDataSentAck = 0x28;
constexpr uint8_t kDataSentNack = 0x30;
constexpr uint8_t kReadAddressAck = 0x40;
constexpr uint8_t kReadAddressNack = 0x48;
constexpr uint8_t kDataReadAck = 0x50;
constexpr uint8_t kDataReadNack = 0x58;
constexpr uint8_t kBusIdle = 0xF8;

}  // namespace

// ---- serial EEPROM ----

void SerialEeprom::Start() {
  // A repeated START without STOP abandons the latched page: no write cycle runs.
  latched_.reset();
  phase_ = Phase::DeviceAddress;
}

bool SerialEeprom::Send(uint8_t byte) {
  switch (phase_) {
    case Phase::DeviceAddress:
      // A missing chip (no cells) or another device address gets no acknowledge and drops to Idle,
      // so every later byte is refused until the next START.
      if (!Present() || (byte & 0xFE) != kBusAddress) {
        phase_ = Phase::Idle;
        return false;
      }
      // The low address bit picks the direction: 0xA1 reads from the current pointer at once,
      // while 0xA0 expects the two address bytes.
      phase_ = (byte & 1) != 0 ? Phase::Reading : Phase::AddressHigh;
      return true;
    case Phase::AddressHigh:
      pointer_ = static_cast<uint32_t>(byte) << 8;
      phase_ = Phase::AddressLow;
      return true;
    case Phase::AddressLow:
      // The address wraps into the cell array; for example, 0x1234 in a 4096-cell array becomes
      // 0x234.
      pointer_ = (pointer_ | byte) % cells_.size();
      phase_ = Phase::Writing;
      return true;
    case Phase::Writing:
      return Latch(byte);
    default:
      return false;
  }
}

bool SerialEeprom::Latch(uint8_t byte) {
  // For example, pointer 130 with 64-byte pages gives page 128 and offset 2, and the pointer
  // becomes 131. After offset 63 it returns to 128 instead of entering the next page.
  const uint32_t page = pointer_ - pointer_ % kPageBytes;
  // The first latched byte fixes the page that STOP commits. Because the pointer wraps inside that
  // page, later bytes stay in it.
  if (latched_.none()) latchPage_ = page;
  const std::size_t offset = pointer_ % kPageBytes;
  latch_[offset] = byte;
  latched_.set(offset);
  pointer_ = page + static_cast<uint32_t>((offset + 1) % kPageBytes);
  return true;
}

uint8_t SerialEeprom::Receive() {
  // Only a read-direction address reaches Reading; in any other phase the bus reads as all ones.
  if (phase_ != Phase::Reading) return 0xFF;
  const uint8_t value = cells_[pointer_];
  pointer_ = static_cast<uint32_t>((pointer_ + 1) % cells_.size());
  return value;
}

void SerialEeprom::Stop() {
  if (phase_ == Phase::Writing) {
    for (std::size_t i = 0; i < kPageBytes; ++i) {
      // The bound check matters when the array size is not a multiple of 64, since a page that
      // starts inside the array can then run past its end.
      if (latched_.test(i) && latchPage_ + i < cells_.size()) cells_[latchPage_ + i] = latch_[i];
    }
  }
  latched_.reset();
  phase_ = Phase::Idle;
}

void SerialEeprom::Write(uint32_t address, const uint8_t* data, std::size_t count) {
  Start();
  Send(kBusAddress);
  Send(static_cast<uint8_t>(address >> 8));
  Send(static_cast<uint8_t>(address));
  for (std::size_t i = 0; i < count; ++i) Send(data[i]);
  Stop();
}

void SerialEeprom::Read(uint32_t address, uint8_t* out, std::size_t count) {
  Start();
  Send(kBusAddress);
  Send(static_cast<uint8_t>(address >> 8));
  Send(static_cast<uint8_t>(address));
  // The repeated START keeps the pointer set by the address bytes. It also clears the empty latch,
  // so this dummy write commits nothing.
  Start();
  Send(kBusAddress | 1);
  for (std::size_t i = 0; i < count; ++i) out[i] = Receive();
  Stop();
}

// ---- two-wire interface registers ----

bool TwoWireInterface::Owns(uint32_t address) const {
  return address == set_.Twbr || address == set_.Twsr || address == set_.Twdr ||
         address == set_.Twcr || address == set_.Twar;
}

uint8_t TwoWireInterface::Load(uint32_t address) const {
  if (address == set_.Twbr) return twbr_;
  if (address == set_.Twsr) return static_cast<uint8_t>(twsr_ | prescaler_);
  if (address == set_.Twdr) return twdr_;
  if (address == set_.Twcr) return twcr_;
  return twar_;
}

void TwoWireInterface::Store(uint32_t address, uint8_t value) {
  if (address == set_.Twbr) twbr_ = value;
  // Only the two prescaler bits are writable; the status code itself comes from the emulated bus.
  if (address == set_.Twsr) prescaler_ = value & 0x03;
  if (address == set_.Twdr) twdr_ = value;
  if (address == set_.Twar) twar_ = value;
  if (address == set_.Twcr) Control(value);
}

void TwoWireInterface::Control(uint8_t value) {
  // Clearing TWEN resets the interface's own bus state without telling the EEPROM.
  if ((value & TWEN) == 0) {
    twcr_ = value;
    mode_ = Mode::Idle;
    started_ = false;
    return;
  }
  // START takes precedence over STOP and over a data step in the same write. A second START before
  // STOP reports the repeated-start status.
  if ((value & TWSTA) != 0) {
    eeprom_.Start();
    twsr_ = started_ ? kRestarted : kStarted;
    started_ = true;
    mode_ = Mode::SendAddress;
    // The emulated bus finishes instantly, so TWINT is set at once and the polling firmware sees
    // completion on its next read.
    twcr_ = static_cast<uint8_t>((value | TWINT) & ~TWSTO);
    return;
  }
  if ((value & TWSTO) != 0) {
    eeprom_.Stop();
    twsr_ = kBusIdle;
    started_ = false;
    mode_ = Mode::Idle;
    // After a STOP, TWINT stays clear.
    twcr_ = static_cast<uint8_t>(value & ~(TWSTO | TWINT));
    return;
  }
  // Writing TWINT triggers the next step. That step completes at once, so the flag reads as set
  // again.
  if ((value & TWINT) != 0) Step(value);
  twcr_ = static_cast<uint8_t>(value | TWINT);
}

// One bus step: the hardware sends TWDR or clocks in the next byte.
void TwoWireInterface::Step(uint8_t value) {
  switch (mode_) {
    case Mode::SendAddress: {
      const bool read = (twdr_ & 1) != 0;
      const bool ack = eeprom_.Send(twdr_);
      if (read) twsr_ = ack ? kReadAddressAck : kReadAddressNack;
      if (!read) twsr_ = ack ? kWriteAddressAck : kWriteAddressNack;
      // A NACK leaves the mode Idle, so later steps do nothing until a new START.
      mode_ = !ack ? Mode::Idle : read ? Mode::Receive : Mode::Transmit;
      break;
    }
    case Mode::Transmit:
      twsr_ = eeprom_.Send(twdr_) ? kDataSentAck : kDataSentNack;
      break;
    case Mode::Receive:
      twdr_ = eeprom_.Receive();
      // TWEA only chooses the reported status; the EEPROM's pointer advances either way.
      twsr_ = (value & TWEA) != 0 ? kDataReadAck : kDataReadNack;
      break;
    case Mode::Idle:
      break;
  }
}

}  // namespace zazedura::unit
