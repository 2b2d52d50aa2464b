// Flash contents, the records in it, and the page buffer.
#include <algorithm>
#include <chrono>

#include "link/command_set.h"
#include "tools/virtual_unit/unit_core.h"

namespace zazedura::unit {

namespace {

// Deterministic stand-in contents: never all 0xFF, different per address and seed.
uint8_t PatternByte(uint32_t address, uint32_t seed) {
  uint32_t x = address * 2654435761u ^ (seed + 1) * 40503u;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  return static_cast<uint8_t>(x >> 24);
}

constexpr int kWordPairs = 9;  // plain bytes 30..47, two per 4-byte word

std::array<uint8_t, 44> ToWordForm(const std::array<uint8_t, 48>& plain,
                                   const std::array<uint8_t, 8>& head) {
  std::array<uint8_t, 44> word;
  word.fill(0xFF);
  if (std::all_of(plain.begin(), plain.end(), [](uint8_t b) { return b == 0xFF; })) return word;
  std::copy(head.begin(), head.end(), word.begin());
  for (int k = 0; k < kWordPairs; ++k) {
    word[8 + 4 * k] = plain[30 + 2 * k];
    word[9 + 4 * k] = plain[31 + 2 * k];
    word[10 + 4 * k] = 0xFF;
    word[11 + 4 * k] = 0x00;
  }
  return word;
}

std::array<uint8_t, 48> FromWordForm(const uint8_t* word) {
  std::array<uint8_t, 48> plain;
  plain.fill(0xFF);
  for (int k = 0; k < kWordPairs; ++k) {
    plain[30 + 2 * k] = word[8 + 4 * k];
    plain[31 + 2 * k] = word[9 + 4 * k];
  }
  return plain;
}

}  // namespace

// ---- contents ----

void UnitCore::FillMemory() {
  Flash.assign(Profile.FlashBytes, 0xFF);
  Eeprom.assign(Profile.EepromBytes, 0xFF);
  DataSpace.assign(0x10000, 0x00);
  Fuses = Profile.Fuses;
  uint64_t end =
      std::min<uint64_t>(uint64_t{Layout.AppStart} + Profile.FirmwareBytes, Flash.size());
  for (uint32_t record : {Layout.BootStart, Layout.InfoAddress, Layout.NoteAddress.value_or(0)}) {
    if (record > Layout.AppStart) end = std::min<uint64_t>(end, record);
  }
  for (uint64_t a = Layout.AppStart; a < end; ++a) {
    Flash[a] = PatternByte(static_cast<uint32_t>(a), Profile.HwKey ^ 0x5A5Au);
  }
  for (std::size_t i = 0; i < firmwareHead_.size(); ++i) {
    const std::size_t a = Layout.AppStart + i;
    firmwareHead_[i] = a < Flash.size() ? Flash[a] : 0xFF;
  }
  StampBootloader();
  StoreInfoBlock(Profile.InfoBlock);
  if (Layout.NoteAddress) PutFlash(*Layout.NoteAddress, Profile.Note.data(), Profile.Note.size());
}

// The bootloader's own bytes: its region, the AVR hardware record at the flash end and,
// on families that start through it, the reset vector at address 0.
void UnitCore::StampBootloader() {
  const uint32_t seed = Profile.BootVersion * 131u + Profile.HwKey;
  const uint64_t end = std::min<uint64_t>(Layout.BootEnd, Flash.size());
  for (uint64_t a = Layout.BootStart; a < end; ++a) {
    Flash[a] = PatternByte(static_cast<uint32_t>(a), seed);
  }
  if (Layout.HwRecordAddress) {
    const auto record = HwRecordOf(Profile);
    PutFlash(*Layout.HwRecordAddress, record.data(), record.size());
  }
  const uint32_t b = Layout.BootStart;
  const uint8_t vector[8] = {0x04,
                             static_cast<uint8_t>(b),
                             static_cast<uint8_t>(b >> 8),
                             0x00,
                             static_cast<uint8_t>(b >> 16),
                             0x00,
                             0x00,
                             0x00};
  PutFlash(0, vector, static_cast<std::size_t>(traits_.VectorBytes));
}

void UnitCore::StoreInfoBlock(const std::array<uint8_t, 48>& plain) {
  if (traits_.WordInfo) {
    const auto word = ToWordForm(plain, firmwareHead_);
    PutFlash(Layout.InfoAddress, word.data(), word.size());
  } else {
    PutFlash(Layout.InfoAddress, plain.data(), plain.size());
  }
}

void UnitCore::PutFlash(uint32_t address, const uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count && address + i < Flash.size(); ++i)
    Flash[address + i] = bytes[i];
}

std::array<uint8_t, 48> UnitCore::InfoBlock() const {
  std::array<uint8_t, 48> raw;
  raw.fill(0xFF);
  for (int i = 0; i < Layout.InfoBytes; ++i) {
    const std::size_t a = std::size_t{Layout.InfoAddress} + static_cast<std::size_t>(i);
    if (a < Flash.size()) raw[static_cast<std::size_t>(i)] = Flash[a];
  }
  return traits_.WordInfo ? FromWordForm(raw.data()) : raw;
}

std::array<uint8_t, 128> UnitCore::Note() const {
  std::array<uint8_t, 128> note{};
  if (!Layout.NoteAddress) return note;
  for (std::size_t i = 0; i < note.size(); ++i) {
    const std::size_t a = std::size_t{*Layout.NoteAddress} + i;
    if (a < Flash.size()) note[i] = Flash[a];
  }
  return note;
}

// ---- page buffer ----

uint32_t UnitCore::PageStart(uint32_t address) const {
  const auto page = static_cast<uint32_t>(Profile.PageSize);
  return address - address % page;
}

const UnitCore::Cell* UnitCore::CellAt(uint32_t address) const {
  if (address < bufferBase_ || address - bufferBase_ >= kBufferBytes) return nullptr;
  return &cells_[address - bufferBase_];
}

// Makes the window hold [address, address + count), moving it (and forgetting its
// contents) when it does not.
bool UnitCore::FitBuffer(uint32_t address, std::size_t count) {
  const uint64_t end = uint64_t{address} + count;
  if (address >= bufferBase_ && end <= uint64_t{bufferBase_} + kBufferBytes) return true;
  bufferBase_ = PageStart(address);
  cells_.fill(Cell::Empty);
  return end <= uint64_t{bufferBase_} + kBufferBytes;
}

void UnitCore::LoadPages(uint32_t address) {
  const uint32_t start = PageStart(address);
  const auto span = static_cast<std::size_t>(Profile.PageSize * traits_.ReadSpanPages);
  if (!FitBuffer(start, span)) return;
  for (std::size_t i = 0; i < span; ++i) {
    const std::size_t a = std::size_t{start} + i;
    buffer_[a - bufferBase_] = a < Flash.size() ? Flash[a] : 0xFF;
    cells_[a - bufferBase_] = Cell::Loaded;
  }
}

bool UnitCore::FillBuffer(uint32_t address, const uint8_t* data, std::size_t count) {
  if (!FitBuffer(address, count)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    buffer_[address - bufferBase_ + i] = data[i];
    cells_[address - bufferBase_ + i] = Cell::Sent;
  }
  return true;
}

uint8_t UnitCore::ReadThroughBuffer(uint32_t address) const {
  const Cell* cell = CellAt(address);
  if (cell != nullptr && *cell == Cell::Sent) return buffer_[address - bufferBase_];
  return address < Flash.size() ? Flash[address] : 0xFF;
}

// Erase and write act on every page from the one holding `start` to the one holding the
// last of `span` bytes; after a write the address continues at page start + `advance`.
bool UnitCore::PageFlags(uint8_t flags, uint32_t start, std::size_t span, std::size_t advance) {
  if ((flags & (kErasePage | kWritePage)) == 0) return true;
  const uint32_t first = PageStart(start);
  if (first >= Flash.size()) return false;
  const uint64_t lastByte =
      std::min<uint64_t>(uint64_t{start} + std::max<std::size_t>(span, 1) - 1, Flash.size() - 1);
  const uint32_t last = PageStart(static_cast<uint32_t>(lastByte));
  if ((flags & kErasePage) != 0) ErasePages(first, last);
  if ((flags & kWritePage) != 0) {
    for (uint64_t page = first; page <= last; page += static_cast<uint32_t>(Profile.PageSize)) {
      ProgramPage(static_cast<uint32_t>(page));
    }
    Address = first + static_cast<uint32_t>(advance);
  }
  return true;
}

void UnitCore::ErasePages(uint32_t first, uint32_t last) {
  const auto size = static_cast<uint32_t>(Profile.PageSize);
  for (uint64_t page = first; page <= last; page += size) {
    if (Protected(static_cast<uint32_t>(page))) continue;
    const uint64_t end = std::min<uint64_t>(page + size, Flash.size());
    const uint64_t kept = page == 0 && traits_.GuardsVector ? traits_.VectorBytes : 0;
    const uint64_t from = std::min(page + kept, end);
    std::fill(Flash.begin() + static_cast<std::ptrdiff_t>(from),
              Flash.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
  }
}

// Programming only clears bits; bytes the buffer does not hold stay as the flash has them.
void UnitCore::ProgramPage(uint32_t page) {
  ++Counters.PagePrograms;
  const bool locked = Protected(page);
  std::optional<uint32_t> written;
  const uint64_t end = std::min<uint64_t>(uint64_t{page} + Profile.PageSize, Flash.size());
  for (uint64_t a = page; a < end; ++a) {
    const Cell* cell = CellAt(static_cast<uint32_t>(a));
    if (cell == nullptr || *cell == Cell::Empty) continue;
    cells_[a - bufferBase_] = Cell::Empty;
    if (locked || (traits_.GuardsVector && a < static_cast<uint64_t>(traits_.VectorBytes)))
      continue;
    Flash[a] &= buffer_[a - bufferBase_];
    written = static_cast<uint32_t>(a);
  }
  if (written && Options.Faults.WrongPageWrites > 0) {
    --Options.Faults.WrongPageWrites;
    Flash[*written] ^= 0x01;
  }
  // Waited for when the answer goes out, so that one wait covers the whole exchange.
  if (Options.PageWriteMs > 0) programming_ += std::chrono::milliseconds(Options.PageWriteMs);
}

bool UnitCore::Protected(uint32_t page) const {
  return page >= Layout.BootStart && page < Layout.BootEnd;
}

}  // namespace zazedura::unit
