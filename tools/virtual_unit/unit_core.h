// The inside of a virtual unit: bootloader state, memories and the command handlers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "tools/virtual_unit/families.h"
#include "tools/virtual_unit/frame_reader.h"
#include "tools/virtual_unit/two_wire.h"
#include "tools/virtual_unit/virtual_unit.h"

namespace zazedura::unit {

class UnitCore {
 public:
  UnitCore(UnitProfile profile, UnitOptions options);

  void PowerOn();
  void Receive(const uint8_t* bytes, std::size_t count, uint32_t senderBaud);
  void LineIdle();
  bool HalfFrame() const;

  std::array<uint8_t, 48> InfoBlock() const;
  std::array<uint8_t, 128> Note() const;
  std::vector<uint8_t> SaveState() const;
  bool LoadState(std::span<const uint8_t> state);

  UnitProfile Profile;
  UnitOptions Options;
  UnitLayout Layout;
  VirtualUnit::Output Output;
  std::vector<uint8_t> Flash;
  std::vector<uint8_t> Eeprom;
  std::vector<uint8_t> DataSpace;
  std::vector<uint8_t> Fuses;
  UnitCounters Counters;
  uint32_t Baud = VirtualUnit::kStartBaud;
  int Index = 0;
  uint32_t Address = 0;
  std::unique_ptr<VirtualUnit> Inner;  // set while the tunnel is open

 private:
  // The page buffer covers a window of two of the largest pages. Reads go to flash except
  // for bytes the host sent and nobody programmed yet.
  enum class Cell : uint8_t { Empty, Loaded, Sent };
  enum class After { Nothing, SwitchSpeed, Restart, StartInner };
  struct Answer {
    enum class Kind { Ack, Nack, Reply } Type;
    std::size_t Length = 0;  // reply data in reply_
    After Then = After::Nothing;
  };
  using Handler = Answer (UnitCore::*)(uint8_t flags, const uint8_t* payload, std::size_t length);
  struct OpcodeRule {
    std::size_t MinPayload;
    std::size_t MaxPayload;
    Handler Run;
  };
  struct SpecialRule {
    uint8_t Code;
    int NeedsLevel;  // level bits the bootloader must have
    bool FamilyOwn;  // only the family whose closing code it is
    Answer (UnitCore::*Run)();
  };

  static const OpcodeRule& RuleFor(uint8_t opcode);
  static const SpecialRule* SpecialFor(uint8_t code);
  static Answer Ack(After then = After::Nothing) { return {Answer::Kind::Ack, 0, then}; }
  static Answer Nack() { return {Answer::Kind::Nack, 0, After::Nothing}; }
  static Answer Reply(std::size_t n, After then = After::Nothing) {
    return {Answer::Kind::Reply, n, then};
  }

  // Memory set-up.
  void FillMemory();
  void StampBootloader();
  void StoreInfoBlock(const std::array<uint8_t, 48>& plain);
  void PutFlash(uint32_t address, const uint8_t* bytes, std::size_t count);

  // Byte and frame intake.
  bool FaultByte(uint8_t& byte, double lose, double corrupt);
  void HandleByte(uint8_t byte);
  void TunnelByte(uint8_t byte);
  bool TunnelIntercepts();
  void OnFrame();
  bool FaultsTakeFrame();
  void Run(uint8_t command, const uint8_t* payload, std::size_t length);
  void SendAnswer(uint8_t opcode, const Answer& answer);
  void Finish(After then);
  void StartInner();
  void CloseTunnel();
  // The unit behind the tunnel keeps its memories while the tunnel is closed.
  std::unique_ptr<VirtualUnit> innerResting_;

  // Opcodes.
  Answer Nop(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer GetHwT(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer ShortHwReply();
  Answer SetSpeed(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer GetAdr(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer SetAdr(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer RdFuses(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer LkFuses(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer GetDebug(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer SndData(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer GetData(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer SndSpec(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer GetCrc(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer St(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer Ld(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer Reset(uint8_t flags, const uint8_t* p, std::size_t n);
  Answer Refuse(uint8_t flags, const uint8_t* p, std::size_t n);

  // Special codes.
  Answer SpecialAck() { return Ack(); }
  Answer OpenTunnel();
  Answer StartTunnel();

  // Flash and its page buffer.
  uint32_t PageStart(uint32_t address) const;
  const Cell* CellAt(uint32_t address) const;
  bool FitBuffer(uint32_t address, std::size_t count);
  void LoadPages(uint32_t address);
  bool FillBuffer(uint32_t address, const uint8_t* data, std::size_t count);
  bool PageFlags(uint8_t flags, uint32_t start, std::size_t span, std::size_t advance);
  void ErasePages(uint32_t first, uint32_t last);
  void ProgramPage(uint32_t page);
  bool Protected(uint32_t page) const;
  uint8_t ReadThroughBuffer(uint32_t address) const;

  // Data space and EEPROM.
  bool LoadData(uint32_t address, uint8_t& value) const;
  bool StoreData(uint32_t address, uint8_t value);
  bool DirectEeprom() const { return (Layout.Level & 2) != 0 && !Eeprom.empty(); }

  // Output and its pacing.
  using Clock = std::chrono::steady_clock;
  void Emit(const uint8_t* bytes, std::size_t count);
  void EmitAcknowledge(bool ack);
  bool Paced() const { return Options.PaceWire || Options.PageWriteMs > 0; }
  Clock::duration WireTime(std::size_t bytes, uint32_t baud) const;
  void TakeIncoming(std::size_t count, uint32_t baud);
  void ReleaseAnswer(std::size_t count);

  const FamilyTraits& traits_;
  FrameReader reader_;
  SerialEeprom serialEeprom_;
  std::optional<TwoWireInterface> twi_;
  std::mt19937 random_;
  uint32_t seededWith_ = 0;

  static constexpr std::size_t kBufferBytes = 512;
  std::array<uint8_t, kBufferBytes> buffer_{};
  std::array<Cell, kBufferBytes> cells_{};
  uint32_t bufferBase_ = 0;

  std::array<uint8_t, 256> reply_{};
  std::array<uint8_t, 8> firmwareHead_{};  // the application's own first 8 bytes
  uint32_t nextBaud_ = VirtualUnit::kStartBaud;
  bool tunnelArmed_ = false;
  bool wasArmed_ = false;
  bool silent_ = false;
  uint8_t lastCommand_ = 0;

  Clock::time_point requestEnd_{};  // the last host byte's end on the wire
  Clock::time_point answerEnd_{};   // the last answer's release
  Clock::duration programming_{};   // page programs not yet waited for
  bool answering_ = false;          // a request came since the last answer
};

}  // namespace zazedura::unit
