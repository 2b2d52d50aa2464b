#include "tools/virtual_unit/virtual_unit.h"

#include <cstdio>

#include "tools/virtual_unit/unit_core.h"

namespace zazedura::unit {

VirtualUnit::VirtualUnit(UnitProfile profile, UnitOptions options)
    : core_(std::make_unique<UnitCore>(std::move(profile), options)) {}

VirtualUnit::~VirtualUnit() = default;

void VirtualUnit::SetOutput(Output output) {
  core_->Output = std::move(output);
}
void VirtualUnit::PowerOn() {
  core_->PowerOn();
}

void VirtualUnit::Receive(const uint8_t* bytes, std::size_t count, uint32_t senderBaud) {
  core_->Receive(bytes, count, senderBaud);
}

void VirtualUnit::LineIdle() {
  core_->LineIdle();
}
bool VirtualUnit::HalfFrame() const {
  return core_->HalfFrame();
}
const UnitProfile& VirtualUnit::Profile() const {
  return core_->Profile;
}
const UnitLayout& VirtualUnit::Layout() const {
  return core_->Layout;
}
uint32_t VirtualUnit::Baud() const {
  return core_->Baud;
}
int VirtualUnit::Index() const {
  return core_->Index;
}
uint32_t VirtualUnit::Address() const {
  return core_->Address;
}
const UnitCounters& VirtualUnit::Counters() const {
  return core_->Counters;
}
UnitOptions& VirtualUnit::Options() {
  return core_->Options;
}
const UnitOptions& VirtualUnit::Options() const {
  return core_->Options;
}
std::span<uint8_t> VirtualUnit::Flash() {
  return core_->Flash;
}
std::span<uint8_t> VirtualUnit::Eeprom() {
  return core_->Eeprom;
}
std::span<uint8_t> VirtualUnit::DataSpace() {
  return core_->DataSpace;
}
std::vector<uint8_t>& VirtualUnit::Fuses() {
  return core_->Fuses;
}
std::array<uint8_t, 48> VirtualUnit::InfoBlock() const {
  return core_->InfoBlock();
}
std::array<uint8_t, 128> VirtualUnit::Note() const {
  return core_->Note();
}
bool VirtualUnit::Tunnelling() const {
  return core_->Inner != nullptr;
}
VirtualUnit* VirtualUnit::Inner() {
  return core_->Inner.get();
}
std::vector<uint8_t> VirtualUnit::SaveState() const {
  return core_->SaveState();
}
bool VirtualUnit::LoadState(std::span<const uint8_t> state) {
  return core_->LoadState(state);
}

// ---- on a memory line ----

AttachedUnit::AttachedUnit(std::shared_ptr<MemoryLine> line, UnitProfile profile,
                           UnitOptions options)
    : AttachedUnit(std::move(line), std::move(profile), options, Setup{}) {}

AttachedUnit::AttachedUnit(std::shared_ptr<MemoryLine> line, UnitProfile profile,
                           UnitOptions options, Setup setup)
    : line_(std::move(line)),
      unit_(std::make_unique<VirtualUnit>(std::move(profile), options)),
      setup_(setup) {
  // A byte sent while the host's port is closed or at another speed never arrives.
  unit_->SetOutput([this](const uint8_t* bytes, std::size_t count, uint32_t baud) {
    if (line_->IsOpen(0) && line_->Baud(0) == baud) line_->Feed(0, bytes, count);
  });
  line_->SetWriteHook(0,
                      [this](const uint8_t* bytes, std::size_t count) { FromHost(bytes, count); });
  if (setup_.PowerOn) PowerCycle();
}

AttachedUnit::~AttachedUnit() {
  line_->SetWriteHook(0, nullptr);
}

void AttachedUnit::PowerCycle() {
  std::lock_guard lock(mutex_);
  unit_->PowerCycle();
}

void AttachedUnit::FromHost(const uint8_t* bytes, std::size_t count) {
  std::lock_guard lock(mutex_);
  unit_->Receive(bytes, count, line_->Baud(0));
  if (setup_.WriteIsBurst) unit_->LineIdle();
}

std::string Digest(std::span<const uint8_t> bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace zazedura::unit
