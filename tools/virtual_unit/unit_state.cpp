// What survives between runs of the tool: flash, EEPROM and fuses, tagged sections after a
// magic line. The profile name guards against loading another unit's memory.
#include <cstring>
#include <string_view>

#include "tools/virtual_unit/unit_core.h"

namespace zazedura::unit {

namespace {

constexpr std::string_view kMagic = "ZAZEDURA-UNIT 1\n";

void PutSection(std::vector<uint8_t>& out, const char (&tag)[5], const uint8_t* data,
                std::size_t n) {
  out.insert(out.end(), tag, tag + 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), data, data + n);
}

struct Section {
  std::string_view Tag;
  std::span<const uint8_t> Data;
};

// The next section, or nothing when the rest is too short for what it claims.
std::optional<Section> TakeSection(std::span<const uint8_t>& rest) {
  if (rest.size() < 8) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n |= std::size_t{rest[4 + i]} << (8 * i);
  if (n > rest.size() - 8) return std::nullopt;
  Section s{std::string_view(reinterpret_cast<const char*>(rest.data()), 4), rest.subspan(8, n)};
  rest = rest.subspan(8 + n);
  return s;
}

}  // namespace

std::vector<uint8_t> UnitCore::SaveState() const {
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  PutSection(out, "NAME", reinterpret_cast<const uint8_t*>(Profile.Name.data()),
             Profile.Name.size());
  PutSection(out, "FLSH", Flash.data(), Flash.size());
  PutSection(out, "EEPR", Eeprom.data(), Eeprom.size());
  PutSection(out, "FUSE", Fuses.data(), Fuses.size());
  return out;
}

bool UnitCore::LoadState(std::span<const uint8_t> state) {
  if (state.size() < kMagic.size() ||
      std::memcmp(state.data(), kMagic.data(), kMagic.size()) != 0) {
    return false;
  }
  std::span<const uint8_t> rest = state.subspan(kMagic.size());
  std::span<const uint8_t> name, flash, eeprom, fuses;
  while (!rest.empty()) {
    const std::optional<Section> s = TakeSection(rest);
    if (!s) return false;
    if (s->Tag == "NAME") name = s->Data;
    if (s->Tag == "FLSH") flash = s->Data;
    if (s->Tag == "EEPR") eeprom = s->Data;
    if (s->Tag == "FUSE") fuses = s->Data;
  }
  const bool fits =
      std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == Profile.Name &&
      flash.size() == Flash.size() && eeprom.size() == Eeprom.size() && !fuses.empty() &&
      fuses.size() <= 256;
  if (!fits) return false;
  Flash.assign(flash.begin(), flash.end());
  Eeprom.assign(eeprom.begin(), eeprom.end());
  Fuses.assign(fuses.begin(), fuses.end());
  cells_.fill(Cell::Empty);
  StampBootloader();
  return true;
}

}  // namespace zazedura::unit
