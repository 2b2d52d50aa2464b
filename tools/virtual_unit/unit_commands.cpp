// The opcodes. Payload lengths are checked against the rule table before a handler runs.
#include <algorithm>

#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/serial_port.h"
#include "tools/virtual_unit/unit_core.h"

namespace zazedura::unit {

namespace {

constexpr std::size_t kMostEepromBytesPerLd = 253;  // the reply also carries 3 header bytes

uint32_t LittleEndian(const uint8_t* p, std::size_t n) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// With erase and write (dsPIC page 0) the buffer is programmed; the payload is ignored.
UnitCore::Answer UnitCore::Nop(uint8_t flags, const uint8_t*, std::size_t n) {
  if ((flags & kReadPage) != 0) LoadPages(Address);
  return PageFlags(flags, Address, 1, n) ? Ack() : Nack();
}

// AVR: the flash top alone (the record itself sits at the flash end); the others: the
// long-form record.
UnitCore::Answer UnitCore::GetHwT(uint8_t, const uint8_t*, std::size_t) {
  if (!traits_.LongHwRecord) return ShortHwReply();
  const uint32_t units = Profile.FlashBytes / 256;
  const uint8_t record[14] = {static_cast<uint8_t>(units),
                              static_cast<uint8_t>(units >> 8),
                              Profile.BootVersion,
                              Profile.BootLength,
                              static_cast<uint8_t>(Profile.HwKey),
                              static_cast<uint8_t>(Profile.HwKey >> 8),
                              0xFF,
                              Profile.CustomerVersion,
                              Profile.ProcessorCode,
                              Profile.ProcessorVariant,
                              static_cast<uint8_t>(Profile.DeviceId),
                              static_cast<uint8_t>(Profile.DeviceId >> 8),
                              0xFF,
                              0xFF};
  std::copy(record, record + 14, reply_.begin());
  return Reply(14);
}

UnitCore::Answer UnitCore::ShortHwReply() {
  const uint32_t top = Layout.FlashTop;
  if (Profile.HwReplyBytes == 1) {
    reply_[0] = static_cast<uint8_t>((top - 256) / 512);
    return Reply(1);
  }
  reply_[0] = static_cast<uint8_t>(top >> 8);
  reply_[1] = static_cast<uint8_t>(top >> 16);
  return Reply(2);
}

// The ACK still goes out at the old speed; the switch follows it.
UnitCore::Answer UnitCore::SetSpeed(uint8_t, const uint8_t* p, std::size_t) {
  if ((Layout.Level & 4) == 0 || p[0] >= 128) return Nack();
  nextBaud_ = SpeedToBaud(p[0]);
  return Ack(After::SwitchSpeed);
}

UnitCore::Answer UnitCore::GetAdr(uint8_t, const uint8_t*, std::size_t) {
  for (std::size_t i = 0; i < 4; ++i) reply_[i] = static_cast<uint8_t>(Address >> (8 * i));
  return Reply(4);
}

UnitCore::Answer UnitCore::SetAdr(uint8_t flags, const uint8_t* p, std::size_t n) {
  Address = LittleEndian(p, n);
  if ((flags & (kReadPage | kErasePage)) != 0 && Address >= Flash.size()) return Nack();
  if ((flags & kReadPage) != 0) LoadPages(Address);
  if ((flags & kErasePage) != 0) ErasePages(PageStart(Address), PageStart(Address));
  return Ack();
}

UnitCore::Answer UnitCore::RdFuses(uint8_t, const uint8_t*, std::size_t) {
  if (Layout.Level == 0 || Fuses.empty()) return Nack();
  const std::size_t n = std::min(Fuses.size(), reply_.size());
  std::copy(Fuses.begin(), Fuses.begin() + static_cast<std::ptrdiff_t>(n), reply_.begin());
  return Reply(n);
}

// Lock bits can only be programmed, never erased: the new byte is old AND requested.
UnitCore::Answer UnitCore::LkFuses(uint8_t, const uint8_t* p, std::size_t) {
  const int lock = traits_.LockByte;
  if (Layout.Level == 0 || lock < 0 || static_cast<std::size_t>(lock) >= Fuses.size())
    return Nack();
  if (p[1] != static_cast<uint8_t>(p[0] ^ 0xFF)) return Nack();
  Fuses[static_cast<std::size_t>(lock)] &= p[0];
  return Ack();
}

UnitCore::Answer UnitCore::GetDebug(uint8_t, const uint8_t*, std::size_t) {
  const uint8_t debug[6] = {static_cast<uint8_t>(Counters.Frames),
                            static_cast<uint8_t>(Counters.Frames >> 8),
                            static_cast<uint8_t>(Counters.Nacks),
                            static_cast<uint8_t>(Counters.Nacks >> 8),
                            lastCommand_,
                            static_cast<uint8_t>(Index)};
  std::copy(debug, debug + 6, reply_.begin());
  return Reply(6);
}

UnitCore::Answer UnitCore::SndData(uint8_t flags, const uint8_t* p, std::size_t n) {
  if ((flags & kReadPage) != 0) LoadPages(Address);
  const uint32_t start = Address;
  if (!FillBuffer(start, p, n)) return Nack();
  return PageFlags(flags, start, n, n) ? Ack() : Nack();
}

// The address stays: the host repeats a failed read without sending it again.
UnitCore::Answer UnitCore::GetData(uint8_t flags, const uint8_t* p, std::size_t) {
  if ((flags & kReadPage) != 0) LoadPages(Address);
  const std::size_t count = p[0] == 0 ? 256 : p[0];
  for (std::size_t i = 0; i < count; ++i) {
    reply_[i] = ReadThroughBuffer(static_cast<uint32_t>(Address + i));
  }
  return Reply(count);
}

UnitCore::Answer UnitCore::GetCrc(uint8_t, const uint8_t*, std::size_t) {
  const uint32_t page = PageStart(Address);
  std::array<uint8_t, 256> bytes;
  const auto size = static_cast<std::size_t>(Profile.PageSize);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = ReadThroughBuffer(page + static_cast<uint32_t>(i));
  const uint16_t crc = Checksum(bytes.data(), size);
  reply_[0] = static_cast<uint8_t>(crc);
  reply_[1] = static_cast<uint8_t>(crc >> 8);
  return Reply(2);
}

// [value]: one data-space byte. [low, high, n, n bytes]: an EEPROM block (revised set).
UnitCore::Answer UnitCore::St(uint8_t, const uint8_t* p, std::size_t n) {
  if (n == 1) return StoreData(Address, p[0]) ? Ack() : Nack();
  if (n < 3 || !DirectEeprom() || n != 3u + p[2]) return Nack();
  serialEeprom_.Write(LittleEndian(p, 2), p + 3, p[2]);
  return Ack();
}

// [0x00]: one data-space byte. [low, high, n]: n EEPROM bytes after an echo of the request.
UnitCore::Answer UnitCore::Ld(uint8_t, const uint8_t* p, std::size_t n) {
  if (n == 1) return LoadData(Address, reply_[0]) ? Reply(1) : Nack();
  if (n != 3 || !DirectEeprom() || p[2] > kMostEepromBytesPerLd) return Nack();
  std::copy(p, p + 3, reply_.begin());
  serialEeprom_.Read(LittleEndian(p, 2), reply_.data() + 3, p[2]);
  return Reply(3u + p[2]);
}

UnitCore::Answer UnitCore::Reset(uint8_t, const uint8_t*, std::size_t) {
  reply_[0] = 0x00;
  return Reply(1, After::Restart);
}

UnitCore::Answer UnitCore::Refuse(uint8_t, const uint8_t*, std::size_t) {
  return Nack();
}

// ---- data space ----

bool UnitCore::LoadData(uint32_t address, uint8_t& value) const {
  if (address >= DataSpace.size()) return false;
  value = twi_ && twi_->Owns(address) ? twi_->Load(address) : DataSpace[address];
  return true;
}

bool UnitCore::StoreData(uint32_t address, uint8_t value) {
  if (address >= DataSpace.size()) return false;
  if (twi_ && twi_->Owns(address)) {
    twi_->Store(address, value);
  } else {
    DataSpace[address] = value;
  }
  return true;
}

}  // namespace zazedura::unit
