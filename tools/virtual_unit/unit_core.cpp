/*
 * Emulates a bootloader unit's side of the link. Host bytes pass through optional fault injection
 * into a frame reader. Each complete frame is checked against a per-opcode payload-length table
 * and dispatched to a handler. The handler's Answer is framed and emitted, and only then is its
 * After action (speed switch, restart or tunnel start) carried out. While a tunnel is open, bytes
 * are relayed to an inner unit whose output is emitted as this unit's own; when pacing is on, Emit
 * blocks until the answer is due and records timing in Counters.
 */
#include "tools/virtual_unit/unit_core.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/serial_port.h"

namespace zazedura::unit {

namespace {

// Every page computation divides by the page size; one that CheckProfile would refuse
// falls back to the largest page rather than to undefined behaviour.
UnitProfile Usable(UnitProfile p) {
  // x & (x-1) clears the lowest set bit, so it gives 0 only for a power of two. For example, 96 &
  // 95 = 64, so a 96-byte page is refused.
  const bool power = p.PageSize >= 8 && p.PageSize <= 256 && (p.PageSize & (p.PageSize - 1)) == 0;
  if (!power) p.PageSize = 256;
  return p;
}

}  // namespace

UnitCore::UnitCore(UnitProfile profile, UnitOptions options)
    : Profile(Usable(std::move(profile))),
      Options(options),
      Layout(LayoutOf(Profile)),
      traits_(TraitsOf(Profile.Family)),
      serialEeprom_(Eeprom) {
  FillMemory();
}

void UnitCore::PowerOn() {
  // Any half frame is dropped, and an open tunnel is parked rather than destroyed so that a later
  // StartInner can resume it.
  reader_.Discard();
  CloseTunnel();
  tunnelArmed_ = false;
  silent_ = false;
  Baud = VirtualUnit::kStartBaud;
  Index = 0;
  Address = 0;
  cells_.fill(Cell::Empty);
  // The two-wire registers are rebuilt only for families that have a register set. Other families
  // leave twi_ empty, so their data-space accesses reach plain memory.
  twi_.reset();
  if (const TwiRegisterSet* set = TwiSetOf(Profile.Family, Profile.ProcessorCode)) {
    twi_.emplace(*set, serialEeprom_);
  }
  ++Counters.BeginBytes;
  const uint8_t begin = kBeginByte;
  Emit(&begin, 1);
}

// ---- intake ----

void UnitCore::LineIdle() {
  reader_.Discard();
  if (Inner) Inner->LineIdle();
}

bool UnitCore::HalfFrame() const {
  return reader_.Partial() || (Inner && Inner->HalfFrame());
}

void UnitCore::Receive(const uint8_t* bytes, std::size_t count, uint32_t senderBaud) {
  // Wire time is counted even for bytes sent at a wrong speed. A senderBaud of 0 means the bytes
  // arrive at the unit's own speed.
  TakeIncoming(count, senderBaud == 0 ? Baud : senderBaud);
  // Bytes at another speed are garbage, so they are dropped after being timed.
  if (senderBaud != 0 && senderBaud != Baud) return;
  for (std::size_t i = 0; i < count; ++i) {
    uint8_t byte = bytes[i];
    if (!FaultByte(byte, Options.Faults.LoseToUnit, Options.Faults.CorruptToUnit)) continue;
    if (Inner) {
      TunnelByte(byte);
    } else {
      HandleByte(byte);
    }
  }
}

// False when the byte is lost on the wire; a corrupted byte is changed in place.
bool UnitCore::FaultByte(uint8_t& byte, double lose, double corrupt) {
  if (lose <= 0 && corrupt <= 0) return true;
  // The generator is reseeded on first use and whenever the plan's seed differs from the one last
  // applied; a seed of 0 is applied as 1.
  if (seededWith_ != Options.Faults.Seed || seededWith_ == 0) {
    seededWith_ = Options.Faults.Seed == 0 ? 1 : Options.Faults.Seed;
    random_.seed(seededWith_);
  }
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  if (lose > 0 && chance(random_) < lose) return false;
  if (corrupt > 0 && chance(random_) < corrupt) {
    // XOR with a value from 1 to 255 always changes the byte, so a corrupted byte never passes
    // through unchanged.
    byte ^= static_cast<uint8_t>(1 + random_() % 255);
  }
  return true;
}

void UnitCore::HandleByte(uint8_t byte) {
  // After a silence fault, everything is ignored until PowerOn clears silent_.
  if (silent_) return;
  switch (reader_.Push(byte)) {
    case FrameReader::Event::None:
      return;
    case FrameReader::Event::CheckByte:
      EmitAcknowledge(true);
      return;
    case FrameReader::Event::BadChecksum:
      ++Counters.Nacks;
      EmitAcknowledge(false);
      return;
    case FrameReader::Event::Frame:
      OnFrame();
      return;
  }
}

// While tunnelling the unit only relays, but it still watches the host's frames: it adds
// its own acknowledge to the double-acknowledge probe, closes the tunnel on 0x29 and
// follows a speed change of the unit behind it.
void UnitCore::TunnelByte(uint8_t byte) {
  const bool complete = reader_.Push(byte) == FrameReader::Event::Frame;
  if (complete && TunnelIntercepts()) return;
  // The inner speed is read before forwarding, so a SET_SPEED that the inner unit carries out on
  // this byte shows up as a change. This unit then follows it, so later bytes reach the inner unit
  // at its new speed.
  const uint32_t innerBaud = Inner->Baud();
  Inner->Receive(&byte, 1, 0);
  const bool speedFrame = complete && (reader_.Command() & 0x0F) == SET_SPEED;
  if (Inner && speedFrame && Inner->Baud() != innerBaud) Baud = Inner->Baud();
}

bool UnitCore::TunnelIntercepts() {
  // Only a one-byte SND_SPEC payload is examined.
  const bool special = reader_.Command() == SND_SPEC && reader_.PayloadLength() == 1;
  if (special && reader_.Payload()[0] == kSpecTunnelClose) {
    CloseTunnel();
    SendAnswer(SND_SPEC, Ack());
    return true;
  }
  if (special && reader_.Payload()[0] == kSpecDoubleAck) {
    SendAnswer(SND_SPEC, Ack());  // the unit behind adds the second
  }
  return false;
}

void UnitCore::OnFrame() {
  if (!FaultsTakeFrame()) return;
  // Arming lasts exactly one frame: only the frame right after OpenTunnel sees wasArmed_ true, and
  // StartTunnel requires that.
  wasArmed_ = tunnelArmed_;
  tunnelArmed_ = false;
  Run(reader_.Command(), reader_.Payload(), reader_.PayloadLength());
}

// False when a planned fault swallows the frame.
bool UnitCore::FaultsTakeFrame() {
  FaultPlan& f = Options.Faults;
  ++Counters.Frames;
  // With PowerCycleAtFrame 5, the fifth frame is swallowed and the unit restarts and sends a begin
  // byte. Setting the value to -1 makes the fault one-shot.
  if (f.PowerCycleAtFrame >= 0 && Counters.Frames >= f.PowerCycleAtFrame) {
    f.PowerCycleAtFrame = -1;
    PowerOn();
    return false;
  }
  // With SilentAfterFrames 5, frames 1 to 5 are served, and the sixth frame and everything after
  // it are ignored.
  if (f.SilentAfterFrames >= 0 && Counters.Frames > f.SilentAfterFrames) {
    f.SilentAfterFrames = -1;
    silent_ = true;
    return false;
  }
  return true;
}

// ---- dispatch ----

const UnitCore::OpcodeRule& UnitCore::RuleFor(uint8_t opcode) {
  static constexpr OpcodeRule kRules[16] = {
      {1, 256, &UnitCore::Nop},   {1, 1, &UnitCore::GetHwT},   {1, 1, &UnitCore::SetSpeed},
      {1, 1, &UnitCore::GetAdr},  {2, 4, &UnitCore::SetAdr},   {1, 1, &UnitCore::RdFuses},
      {2, 2, &UnitCore::LkFuses}, {1, 1, &UnitCore::GetDebug}, {1, 256, &UnitCore::SndData},
      {1, 1, &UnitCore::GetData}, {1, 1, &UnitCore::SndSpec},  {1, 1, &UnitCore::GetCrc},
      {1, 256, &UnitCore::St},    {1, 3, &UnitCore::Ld},       {1, 256, &UnitCore::Refuse},
      {1, 1, &UnitCore::Reset},
  };
  // Only the low nibble selects the rule; the upper bits carry the page flags.
  return kRules[opcode & 0x0F];
}

void UnitCore::Run(uint8_t command, const uint8_t* payload, std::size_t length) {
  const uint8_t opcode = command & 0x0F;
  const uint8_t flags = command & (kReadPage | kErasePage | kWritePage);
  lastCommand_ = command;
  ++Counters.FramesByOpcode[opcode];
  if (opcode == SND_SPEC && length == 1 && payload[0] == kSpecDoubleAck) {
    ++Counters.DoubleAckProbes;
  }
  const OpcodeRule& rule = RuleFor(opcode);
  std::array<uint8_t, 256> plain;
  for (std::size_t i = 0; i < length; ++i) {
    // Only SND_DATA payloads are unscrambled, byte by byte according to their position.
    plain[i] = opcode == SND_DATA ? UnscrambleOut(payload[i], i) : payload[i];
  }
  Answer answer = Nack();
  // A length outside the rule's range gets a NACK without running the handler. Handlers can
  // therefore read up to MinPayload bytes without checking.
  if (length >= rule.MinPayload && length <= rule.MaxPayload) {
    answer = (this->*rule.Run)(flags, plain.data(), length);
  }
  SendAnswer(opcode, answer);
  Finish(answer.Then);
}

void UnitCore::SendAnswer(uint8_t opcode, const Answer& answer) {
  if (answer.Type == Answer::Kind::Nack) {
    ++Counters.Nacks;
    EmitAcknowledge(false);
    return;
  }
  // A NACK keeps the index, while an ACK or a reply first advances it and then carries the new
  // value.
  Index = NextIndex(Index);
  if (answer.Type == Answer::Kind::Ack) {
    const uint8_t ack = MakeAckByte(true, Index);
    Emit(&ack, 1);
    return;
  }
  const std::size_t n = answer.Length;
  // The frame holds at most 256 payload bytes plus opcode, index and length, plus two CRC bytes:
  // 261 bytes.
  std::array<uint8_t, 256 + 5> frame;
  frame[0] = opcode;
  frame[1] = static_cast<uint8_t>(Index);
  // A 256-byte reply carries 0 in its length byte.
  frame[2] = static_cast<uint8_t>(n & 0xFF);
  for (std::size_t i = 0; i < n; ++i) frame[3 + i] = ScrambleIn(reply_[i], i, n);
  // The checksum covers the header and the scrambled payload, and is sent low byte first.
  const uint16_t crc = Checksum(frame.data(), n + 3);
  frame[n + 3] = static_cast<uint8_t>(crc & 0xFF);
  frame[n + 4] = static_cast<uint8_t>(crc >> 8);
  Emit(frame.data(), n + 5);
}

// Finish runs after SendAnswer, so the answer leaves at the old speed and before any restart or
// tunnel start.
void UnitCore::Finish(After then) {
  switch (then) {
    case After::Nothing:
      return;
    case After::SwitchSpeed:
      Baud = nextBaud_;
      return;
    case After::Restart:
      PowerOn();
      return;
    case After::StartInner:
      StartInner();
      return;
  }
}

void UnitCore::CloseTunnel() {
  if (Inner) innerResting_ = std::move(Inner);
}

void UnitCore::StartInner() {
  if (innerResting_) {
    Inner = std::move(innerResting_);
  } else {
    std::optional<UnitProfile> profile = FindProfile(Profile.Inner);
    if (!profile) return;
    // The inner profile's own inner is cleared, so the inner unit cannot open a further tunnel.
    profile->Inner.clear();  // one tunnel deep
    Inner = std::make_unique<VirtualUnit>(std::move(*profile));
  }
  // Inner output goes through this unit's Emit, so it is subject to this unit's faults, pacing and
  // Baud.
  Inner->SetOutput(
      [this](const uint8_t* bytes, std::size_t count, uint32_t) { Emit(bytes, count); });
  Inner->PowerOn();
}

// ---- special codes ----

const UnitCore::SpecialRule* UnitCore::SpecialFor(uint8_t code) {
  static constexpr SpecialRule kSpecials[] = {
      {kSpecLeaveTunnel, 0, false, &UnitCore::SpecialAck},
      {kSpecTunnelOpen, 8, false, &UnitCore::OpenTunnel},
      {kSpecTunnelStart, 8, false, &UnitCore::StartTunnel},
      {kSpecTunnelClose, 0, false, &UnitCore::SpecialAck},
      {kSpecDoubleAck, 0, false, &UnitCore::SpecialAck},
      {kSpecBeginWrite, 0, false, &UnitCore::SpecialAck},
      {kSpecSh2Finish, 0, true, &UnitCore::SpecialAck},
      {kSpecSamcFinish, 0, true, &UnitCore::SpecialAck},
  };
  for (const auto& rule : kSpecials) {
    if (rule.Code == code) return &rule;
  }
  return nullptr;
}

UnitCore::Answer UnitCore::SndSpec(uint8_t, const uint8_t* p, std::size_t) {
  const SpecialRule* rule = SpecialFor(p[0]);
  // Every bit of NeedsLevel must be present in Layout.Level.
  if (rule == nullptr || (Layout.Level & rule->NeedsLevel) != rule->NeedsLevel) return Nack();
  // A family's finish code is accepted only by the family whose traits name that code.
  if (rule->FamilyOwn && traits_.FinishSpecial != p[0]) return Nack();
  return (this->*rule->Run)();
}

UnitCore::Answer UnitCore::OpenTunnel() {
  tunnelArmed_ = true;
  return Ack();
}

UnitCore::Answer UnitCore::StartTunnel() {
  if (!wasArmed_ || !FindProfile(Profile.Inner)) return Nack();
  return Ack(After::StartInner);
}

// ---- output ----

void UnitCore::Emit(const uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  Counters.BytesToHost += static_cast<int64_t>(count);
  Counters.WireSeconds += std::chrono::duration<double>(WireTime(count, Baud)).count();
  if (Paced()) ReleaseAnswer(count);
  Counters.LastByteOut = std::chrono::system_clock::now();
  const FaultPlan& f = Options.Faults;
  std::array<uint8_t, 512> out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    uint8_t byte = bytes[i];
    if (FaultByte(byte, f.LoseToHost, f.CorruptToHost)) out[kept++] = byte;
    // Output is flushed in chunks of 512 and at the end. Lost bytes are skipped, and a call whose
    // bytes are all lost emits nothing.
    if (kept == out.size() || (i + 1 == count && kept != 0)) {
      if (Output) Output(out.data(), kept, Baud);
      kept = 0;
    }
  }
}

// The answer to the check byte and a NACK carry the index unchanged.
void UnitCore::EmitAcknowledge(bool ack) {
  const uint8_t byte = MakeAckByte(ack, Index);
  Emit(&byte, 1);
}

// Rounded up: a paced answer is never due before its last bit.
UnitCore::Clock::duration UnitCore::WireTime(std::size_t bytes, uint32_t baud) const {
  if (baud == 0) return {};
  constexpr uint64_t kNanosPerBit = 1'000'000'000;
  // The time is bytes times bits per byte times 1e9 divided by baud, rounded up. For example, 30
  // bits at 115200 baud give 260417 ns rather than 260416.
  const uint64_t nanos = (bytes * kBitsPerByte * kNanosPerBit + baud - 1) / baud;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

// Bytes that come while earlier ones are still on the wire queue behind them.
void UnitCore::TakeIncoming(std::size_t count, uint32_t baud) {
  if (Counters.BytesToUnit == 0) Counters.FirstByteIn = std::chrono::system_clock::now();
  Counters.BytesToUnit += static_cast<int64_t>(count);
  const Clock::duration wire = WireTime(count, baud);
  Counters.WireSeconds += std::chrono::duration<double>(wire).count();
  if (!Paced()) return;
  // Arrival is counted from now or from the end of bytes still arriving, whichever is later.
  requestEnd_ = std::max(Clock::now(), requestEnd_) + (Options.PaceWire ? wire : Clock::duration{});
  answering_ = true;
}

// Due when the request has arrived, its page programs are done and the answer has crossed
// the wire behind whatever the unit sent before it.
void UnitCore::ReleaseAnswer(std::size_t count) {
  const Clock::duration wire = Options.PaceWire ? WireTime(count, Baud) : Clock::duration{};
  // For example, if the request ends at t and a page program takes p, an answer due after an
  // earlier one ending at e leaves at max(t+p, e) plus its own wire time.
  const Clock::time_point due = std::max(requestEnd_ + programming_, answerEnd_) + wire;
  // Programming time is charged to one answer only.
  programming_ = {};
  // A timer wakes tens of microseconds late, more on a loaded machine; short exchanges
  // would pay that every time.
  const Clock::time_point wake = due - std::chrono::microseconds(Options.SpinMicros);
  Clock::time_point now = Clock::now();
  while (now < wake) {
    std::this_thread::sleep_until(wake);
    now = Clock::now();
  }
  while (now < due) now = Clock::now();
  // The actual send time becomes the point the next answer must queue behind.
  answerEnd_ = now;
  // A begin byte at power-on answers nothing and so is never late.
  if (!std::exchange(answering_, false)) return;
  const double late = std::chrono::duration<double>(now - due).count();
  ++Counters.PacedAnswers;
  Counters.LateSeconds += late;
  Counters.MostLateSeconds = std::max(Counters.MostLateSeconds, late);
}

}  // namespace zazedura::unit
