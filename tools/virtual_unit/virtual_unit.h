// A stand-in for a unit's bootloader, for tests and for trying the uploader without a unit.
//
// VirtualUnit is driven byte by byte: Receive() takes what the host sends, answers go out
// through the output callback. It holds flash with a page buffer, fuses, a data space, an
// I2C EEPROM and, on tunnel-capable units, a second unit behind the tunnel.
//
// Answer index: 0 after the begin byte; each ACK and each reply frame advances it in the
// cycle 1..15, 2..15, 2..; a NACK and the answer to the check byte carry it unchanged.
//
// Framing: a frame ends where its length byte says; a complete frame with a bad checksum
// gets a NACK and is gone. LineIdle() tells the unit the line has gone quiet (a real
// bootloader's inter-byte timeout), which drops a half-received frame: the pty server
// calls it after a quiet gap, AttachedUnit after every write of the host.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/command_set.h"
#include "link/memory_port.h"

namespace zazedura::unit {

struct UnitProfile {
  std::string Name;
  std::string Title;
  int Family = 0;  // 0 AVR, 1 dsPIC, 2 SH-2, 3 SAMC21
  uint8_t ProcessorCode = 0;
  uint8_t ProcessorVariant = 0;
  uint16_t DeviceId = 0;
  uint32_t FlashBytes = 0;
  int PageSize = 256;
  int HwReplyBytes = 2;  // AVR: flash top in 1 or 2 GET_HW_T bytes
  uint16_t HwKey = 0;
  uint8_t CustomerVersion = 0;
  uint8_t BootVersion = 0;  // its bits give the command-set level
  uint8_t BootLength = 0;   // in 256-byte units
  std::vector<uint8_t> Fuses;
  std::array<uint8_t, 48> InfoBlock{};  // plain form; stored in the family's form
  std::array<uint8_t, 128> Note{};
  uint32_t EepromBytes = 0;
  uint32_t FirmwareBytes = 0;  // a stand-in firmware at the start of the application area
  std::string Inner;           // profile of the unit behind the tunnel; empty: none
};

const std::vector<UnitProfile>& Profiles();
std::optional<UnitProfile> FindProfile(std::string_view name);
// Empty when a (possibly overridden) profile describes a unit that can exist.
std::string CheckProfile(const UnitProfile& profile);

// Command-set level bits: 1 advanced, 2 revised, 4 high speed, 8 tunnel.
int CapabilityLevel(int family, uint8_t bootVersion);

// Where a unit keeps its records, computed as the uploader computes them.
struct UnitLayout {
  uint32_t FlashBytes = 0;
  uint32_t FlashTop = 0;  // AVR: start of the last 256-byte block; others: flash size
  uint32_t BootStart = 0;
  uint32_t BootEnd = 0;  // first byte after the bootloader
  uint32_t InfoAddress = 0;
  int InfoBytes = 48;
  std::optional<uint32_t> NoteAddress;
  std::optional<uint32_t> HwRecordAddress;  // AVR short form only
  uint32_t AppStart = 0;
  int Level = 0;
};

UnitLayout LayoutOf(const UnitProfile& profile);

// The AVR's short hardware record as the profile describes it.
std::array<uint8_t, 6> HwRecordOf(const UnitProfile& profile);
// An AVR info block carries a copy of that record and of the customer byte.
void CopyRecordIntoInfoBlock(UnitProfile& profile);

struct FaultPlan {
  uint32_t Seed = 1;
  double CorruptToUnit = 0;  // per-byte rates
  double LoseToUnit = 0;
  double CorruptToHost = 0;
  double LoseToHost = 0;
  int SilentAfterFrames = -1;  // stop answering after this many good frames
  int WrongPageWrites = 0;     // the next page programs store a wrong byte
  int PowerCycleAtFrame = -1;  // this good frame restarts the unit instead of running
};

// Pacing: each answer is released at the end of the request on the wire plus the page
// programs it caused plus its own wire time, measured from when the request's bytes came
// in. The due time is absolute and per exchange: a late wake-up makes that answer late and
// the next exchange starts from its own request, so lateness neither adds up nor is paid
// back by answering a later request early.
struct UnitOptions {
  FaultPlan Faults;
  bool PaceWire = false;  // answers wait for the wire time, 10 bits per byte
  int PageWriteMs = 0;    // time one page program takes
  int SpinMicros = 0;     // the last stretch before a due answer is spun, not slept
};

struct UnitCounters {
  int Frames = 0;  // good frames taken
  int Nacks = 0;
  int PagePrograms = 0;
  int BeginBytes = 0;
  std::array<int, 16> FramesByOpcode{};
  int DoubleAckProbes = 0;  // answered alone: the host waits out its read for a second byte
  int64_t BytesToUnit = 0;  // whatever their speed
  int64_t BytesToHost = 0;  // lost ones too: they took their time on the wire
  double WireSeconds = 0;   // both ways, 10 bits a byte at the speed each went at
  int PacedAnswers = 0;
  double LateSeconds = 0;  // paced answers released after their due time, summed
  double MostLateSeconds = 0;
  // Wall clock, to set the exchanges against a process timed from outside.
  std::chrono::system_clock::time_point FirstByteIn{};
  std::chrono::system_clock::time_point LastByteOut{};
};

class UnitCore;

class VirtualUnit {
 public:
  // Bytes for the host and the speed they go out at.
  using Output = std::function<void(const uint8_t* bytes, std::size_t count, uint32_t baud)>;

  static constexpr uint32_t kStartBaud = kBootloaderBaud;

  explicit VirtualUnit(UnitProfile profile, UnitOptions options = {});
  ~VirtualUnit();
  VirtualUnit(const VirtualUnit&) = delete;
  VirtualUnit& operator=(const VirtualUnit&) = delete;

  void SetOutput(Output output);

  // The bootloader starts: index 0, start speed, begin byte. Memory is kept.
  void PowerOn();
  void PowerCycle() { PowerOn(); }

  // senderBaud 0: sent at the unit's own speed. At any other speed the bytes are garbage.
  void Receive(const uint8_t* bytes, std::size_t count, uint32_t senderBaud = 0);
  void LineIdle();
  bool HalfFrame() const;

  const UnitProfile& Profile() const;
  const UnitLayout& Layout() const;
  uint32_t Baud() const;
  int Index() const;
  uint32_t Address() const;
  const UnitCounters& Counters() const;
  UnitOptions& Options();
  const UnitOptions& Options() const;

  std::span<uint8_t> Flash();
  std::span<uint8_t> Eeprom();
  std::span<uint8_t> DataSpace();
  std::vector<uint8_t>& Fuses();
  std::array<uint8_t, 48> InfoBlock() const;  // plain form, from flash
  std::array<uint8_t, 128> Note() const;

  bool Tunnelling() const;
  VirtualUnit* Inner();

  // Flash, EEPROM and fuses, for keeping a unit between runs. The bootloader's own bytes
  // are not taken from a state: they always come from the profile.
  std::vector<uint8_t> SaveState() const;
  bool LoadState(std::span<const uint8_t> state);

 private:
  std::unique_ptr<UnitCore> core_;
};

// A unit on the unit side of a MemoryLine: every write of the host (side 0) reaches it at
// once, its answers are fed back to side 0 when the host's port runs at the unit's speed.
// The line's hook runs on the writing thread, so access the unit through With().
class AttachedUnit {
 public:
  struct Setup {
    bool PowerOn = true;  // announce with the begin byte right away
    // Each host write is one burst followed by a quiet line. The channel writes a frame
    // with one call, so this lets the unit drop a damaged frame as a real one does after
    // its inter-byte timeout. Turn it off for a host that writes a frame in pieces.
    bool WriteIsBurst = true;
  };

  AttachedUnit(std::shared_ptr<MemoryLine> line, UnitProfile profile, UnitOptions options = {});
  AttachedUnit(std::shared_ptr<MemoryLine> line, UnitProfile profile, UnitOptions options,
               Setup setup);
  ~AttachedUnit();
  AttachedUnit(const AttachedUnit&) = delete;
  AttachedUnit& operator=(const AttachedUnit&) = delete;

  template <class F>
  decltype(auto) With(F&& f) {
    std::lock_guard lock(mutex_);
    return f(*unit_);
  }
  void PowerCycle();

 private:
  void FromHost(const uint8_t* bytes, std::size_t count);

  std::shared_ptr<MemoryLine> line_;
  std::unique_ptr<VirtualUnit> unit_;
  Setup setup_;
  std::mutex mutex_;
};

// Hex digest of a byte range (64-bit FNV-1a), for comparing memories at a glance.
std::string Digest(std::span<const uint8_t> bytes);

}  // namespace zazedura::unit
