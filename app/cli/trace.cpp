/*
 * Writes a tab-separated trace of the serial link's traffic and, when verbose output is on, step
 * and retry lines to stderr. The link layer calls OnRawByte, OnFrame, OnRetry, OnSpeed and
 * OnStatus, each under lock_; each turns its event into a Columns row and prints it with Write.
 * Incoming raw bytes collect in rawIn_ and become one row when another row, a begin byte or a full
 * line of bytes comes, so rows keep the order of arrival. NoteAddress follows the unit's address
 * from SET_ADR and page writes, so command rows can show where the data went. The first write
 * error is kept and reported by Flush and the destructor, and OpenLinkLog builds a LinkLog only
 * when a trace file or verbose output is asked for.
 */
#include "app/cli/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/cli/system.h"
#include "firmware/platform.h"
#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/serial_port.h"

namespace zazedura::cli {

namespace {

// Taken when the program starts, so that the trace counts from the command's start.
const LinkLog::Clock::time_point kProgramStart = LinkLog::Clock::now();

constexpr std::size_t kTraceBuffer = 64 * 1024;  // the worker never waits on the disk
// The most incoming raw bytes one row holds; the 33rd starts a new row.
constexpr std::size_t kRawBytesPerLine = 32;
constexpr const char* kTraceHeader =
    "# zazedura-cli trace: ms\tdir\tkind\tname\tindex\tresult\tfields\tbytes\n";

struct Named {
  uint8_t Code;
  const char* Name;
};

constexpr Named kOpcodes[] = {
    {NOP, "NOP"},
    {GET_HW_T, "GET_HW_T"},
    {SET_SPEED, "SET_SPEED"},
    {GET_ADR, "GET_ADR"},
    {SET_ADR, "SET_ADR"},
    {RD_FUSES, "RD_FUSES"},
    {LK_FUSES, "LK_FUSES"},
    {GET_DEBUG, "GET_DEBUG"},
    {SND_DATA, "SND_DATA"},
    {GET_DATA, "GET_DATA"},
    {SND_SPEC, "SND_SPEC"},
    {GET_CRC, "GET_CRC"},
    {ST, "ST"},
    {LD, "LD"},
    {RESET, "RESET"},
};

constexpr Named kSpecialCodes[] = {
    {kSpecLeaveTunnel, "leave-tunnel"},   {kSpecTunnelOpen, "tunnel-open"},
    {kSpecTunnelStart, "tunnel-start"},   {kSpecTunnelClose, "tunnel-close"},
    {kSpecDoubleAck, "double-ack-probe"}, {kSpecBeginWrite, "begin-write"},
    {kSpecSh2Finish, "sh2-finish"},       {kSpecSamcFinish, "samc-finish"},
};

// Linear search that returns null for a code not in the table, which the callers then show by
// number.
template <std::size_t N>
const char* NameOf(const Named (&table)[N], int code) {
  for (const Named& entry : table) {
    if (entry.Code == code) return entry.Name;
  }
  return nullptr;
}

// For example, the bytes 0a and ff give "0a ff".
std::string Hex(const uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// snprintf into 64 bytes truncates rather than overflows. b is ignored by formats with a single
// conversion.
std::string Format(const char* format, unsigned a, unsigned b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// Reads count bytes least significant first: 00 10 02 gives 0x021000. The callers keep count at 4
// or less so the value fits 32 bits.
uint32_t LittleEndian(const uint8_t* bytes, std::size_t count) {
  uint32_t value = 0;
  for (std::size_t i = count; i > 0; --i) value = value << 8 | bytes[i - 1];
  return value;
}

// A column never holds the separators of the format.
std::string Column(std::string text) {
  // An empty field becomes "-", so every column of a row shows something and no two tabs sit
  // together.
  if (text.empty()) return "-";
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string Result(int code, const char* error) {
  if (code == kFrameOk) return "ok";
  char text[300];
  // For example, code 5 with the text "no reply" gives "e5 no reply".
  std::snprintf(text, sizeof text, "e%d %s", code, error);
  return text;
}

bool AckCheckBitsHold(uint8_t byte) {
  // An acknowledge is valid only when the check bits it carries equal those AckCheckBits derives
  // from the same byte.
  return (byte & 0x60) == AckCheckBits(byte);
}

// Codes 2 to 6 of a reply mean bytes that did not come; an acknowledge's 2 is a NACK.
bool Incomplete(const LinkFrame& frame) {
  // No wire bytes at all counts as a timeout, whatever the frame type.
  if (frame.WireCount == 0) return true;
  return frame.Type == LinkFrame::kReply && frame.Code >= kFrameNack && frame.Code <= kFrameNoCrcHi;
}

const char* AnswerKind(const LinkFrame& frame) {
  if (Incomplete(frame)) return "timeout";
  if (frame.Type == LinkFrame::kReply) return frame.Code == kFrameChecksum ? "bad" : "reply";
  // An acknowledge is judged by its last wire byte, with bit 0x10 telling ack from nack.
  const uint8_t used = frame.Wire[frame.WireCount - 1];
  if (!AckCheckBitsHold(used)) return "bad";
  return (used & 0x10) != 0 ? "ack" : "nack";
}

std::string AnsweredName(int command) {
  return command == LinkFrame::kCheckByteAnswer ? "check" : CommandName(command);
}

}  // namespace

std::string CommandName(int command) {
  // The low four bits pick the opcode, and an unknown one shows as OP12, for example. The page
  // flags and bit 7 are then appended, so SND_DATA with the write flag shows as SND_DATA+write.
  const char* base = NameOf(kOpcodes, command & 0x0F);
  std::string name = base != nullptr ? base : "OP" + std::to_string(command & 0x0F);
  if ((command & kReadPage) != 0) name += "+read";
  if ((command & kErasePage) != 0) name += "+erase";
  if ((command & kWritePage) != 0) name += "+write";
  if ((command & 0x80) != 0) name += "+bit7";
  return name;
}

struct LinkLog::Columns {
  double Ms = 0;
  const char* Dir = "-";
  const char* Kind = "";
  std::string Name, Index, Result, Fields, Bytes;
};

LinkLog::LinkLog(std::FILE* trace, std::string traceName, std::FILE* verbose,
                 Clock::time_point start)
    : trace_(trace), traceName_(std::move(traceName)), verbose_(verbose), start_(start) {
  if (trace_ == nullptr) return;
  // A full 64 KiB buffer keeps most rows in memory. They reach the file on Flush, when the buffer
  // fills, or at close.
  std::setvbuf(trace_, nullptr, _IOFBF, kTraceBuffer);
  std::fputs(kTraceHeader, trace_);
}

LinkLog::~LinkLog() {
  // Flush runs first so buffered raw bytes become a row and write errors are known before fclose.
  // The earlier error is the one reported.
  std::string failure = Flush();
  if (trace_ != nullptr && std::fclose(trace_) != 0 && failure.empty()) {
    failure = std::strerror(errno);
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "Warning: the trace %s is incomplete: %s\n", traceName_.c_str(),
                 failure.c_str());
  }
}

std::string LinkLog::Flush() {
  std::lock_guard lock(lock_);
  FlushRawIn();
  if (trace_ == nullptr) return "";
  if (std::fflush(trace_) != 0) NoteWriteError();
  return writeError_ != 0 ? std::strerror(writeError_) : "";
}

// The first error is the one worth telling; the file stays as far as it got.
void LinkLog::NoteWriteError() {
  // When errno is zero, EIO is recorded instead, so a failure is never kept as 0.
  if (writeError_ == 0) writeError_ = errno != 0 ? errno : EIO;
}

double LinkLog::Elapsed() const {
  // Milliseconds since start_ as a double, shown with three decimals by Emit, for example 1.500.
  return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
}

void LinkLog::Write(const Columns& c) {
  // Pending raw input is printed first because it arrived before this event.
  FlushRawIn();
  Emit(c);
}

// Emit prints without touching rawIn_, which lets FlushRawIn use it directly. line_ is reused from
// row to row.
void LinkLog::Emit(const Columns& c) {
  if (trace_ == nullptr) return;
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3f", c.Ms);
  line_.assign(ms).append("\t").append(c.Dir).append("\t").append(c.Kind);
  for (const std::string* part : {&c.Name, &c.Index, &c.Result, &c.Fields, &c.Bytes}) {
    line_.append("\t").append(Column(*part));
  }
  line_ += '\n';
  if (std::fputs(line_.c_str(), trace_) == EOF) NoteWriteError();
}

void LinkLog::FlushRawIn() {
  if (rawIn_.empty()) return;
  Columns c;
  // The row carries the time of its first byte, not the time of the flush.
  c.Ms = rawInMs_;
  c.Dir = "<";
  c.Kind = "raw";
  const bool begin = rawIn_.size() == 1 && rawIn_[0] == kBeginByte;
  c.Name = begin ? "begin" : "bytes";
  c.Bytes = Hex(rawIn_.data(), rawIn_.size());
  rawIn_.clear();
  Emit(c);
}

void LinkLog::OnRawByte(bool toUnit, uint8_t byte) {
  std::lock_guard lock(lock_);
  const double ms = Elapsed();
  if (toUnit) {
    Columns c;
    c.Ms = ms;
    c.Dir = ">";
    c.Kind = "raw";
    // Outgoing bytes get one row each, with the check byte named.
    c.Name = byte == kCheckByte ? "check" : "bytes";
    c.Bytes = Hex(&byte, 1);
    Write(c);
    return;
  }
  // The begin byte gets a line of its own: it is what an engineer looks for.
  if (byte == kBeginByte || rawIn_.size() >= kRawBytesPerLine) FlushRawIn();
  // The time is taken only for the first byte of a row.
  if (rawIn_.empty()) rawInMs_ = ms;
  rawIn_.push_back(byte);
  // Flushing again after the begin byte gives it a row of its own: incoming 01 02, the begin byte,
  // then 03 give the rows "01 02", the begin byte, and later "03".
  if (byte == kBeginByte) FlushRawIn();
}

void LinkLog::OnFrame(const LinkFrame& frame) {
  std::lock_guard lock(lock_);
  Columns c;
  c.Ms = Elapsed();
  // An index of -1 leaves the field empty, which Column shows as "-".
  c.Index = frame.Index >= 0 ? std::to_string(frame.Index) : "";
  if (frame.Type == LinkFrame::kCommand) {
    c.Dir = ">";
    c.Kind = "cmd";
    c.Name = CommandName(frame.Command);
    c.Fields = CommandFields(frame);
    c.Bytes = Hex(frame.Payload, frame.PayloadCount);
  } else {
    c.Dir = "<";
    c.Kind = AnswerKind(frame);
    c.Name = AnsweredName(frame.Command);
    c.Result = Result(frame.Code, frame.Error);
    // An answer with a payload shows its data and length; one without shows the raw wire bytes.
    if (frame.Payload != nullptr) {
      c.Fields = "length=" + std::to_string(frame.PayloadCount);
      c.Bytes = Hex(frame.Payload, frame.PayloadCount);
    } else {
      c.Bytes = Hex(frame.Wire, frame.WireCount);
    }
  }
  Write(c);
  // NoteAddress runs after the row is written, so a command's row shows the address as it was
  // before the command.
  NoteAddress(frame);
}

// The unit's address: set by SET_ADR, moved on by a page write, unknown after anything
// that may move it in ways the traffic does not show.
void LinkLog::NoteAddress(const LinkFrame& frame) {
  const int opcode = frame.Command & 0x0F;
  if (frame.Type == LinkFrame::kCommand) {
    // Kept for the answer: a successful page write moves the address on by the length that was
    // sent.
    sentLength_ = frame.PayloadCount;
    if (opcode == SET_ADR) {
      address_ = LittleEndian(frame.Payload, std::min<std::size_t>(sentLength_, 4));
    }
    return;
  }
  // Check-byte answers and the answers to SET_ADR and NOP leave the address as it is.
  if (frame.Command == LinkFrame::kCheckByteAnswer || opcode == SET_ADR || opcode == NOP) return;
  const bool pageWritten = opcode == SND_DATA && (frame.Command & kWritePage) != 0;
  // For example, address 0x1000 with 256 bytes sent under the write flag becomes 0x1100 once the
  // answer is ok.
  if (pageWritten && frame.Code == kFrameOk && address_) {
    *address_ += static_cast<uint32_t>(sentLength_);
    return;
  }
  // Any other answer, a failed write included, makes the address unknown, so later rows leave out
  // at=.
  address_.reset();
}

std::string LinkLog::CommandFields(const LinkFrame& frame) const {
  const uint8_t* p = frame.Payload;
  const std::size_t n = frame.PayloadCount;
  const std::string at = address_ ? Format("at=0x%06x ", *address_) : "";
  switch (frame.Command & 0x0F) {
    case SET_ADR:
      return Format("address=0x%06x", LittleEndian(p, std::min<std::size_t>(n, 4)));
    case SND_DATA:
      return at + "length=" + std::to_string(n);
    case GET_DATA:
      // A count byte of 0 means 256.
      return at + "count=" + std::to_string(p[0] == 0 ? 256 : p[0]);
    case SET_SPEED:
      return Format("code=%u baud=%u", p[0], SpeedToBaud(p[0]));
    case LK_FUSES:
      return Format("lock=0x%02x", p[0]);
    case SND_SPEC: {
      const char* name = NameOf(kSpecialCodes, p[0]);
      return Format("code=0x%02x", p[0]) + (name != nullptr ? std::string(" ") + name : "");
    }
    case ST:
    case LD:
      // Three or more payload bytes are read as a two-byte EEPROM address and a count; shorter
      // payloads show the tracked address.
      if (n >= 3) return Format("eeprom=0x%04x count=%u", LittleEndian(p, 2), p[2]);
      return (frame.Command & 0x0F) == ST ? at + Format("value=0x%02x", p[0]) : at;
    case NOP:
      return n > 1 ? at + "length=" + std::to_string(n) : "";
    default:
      return "";
  }
}

void LinkLog::OnRetry(const LinkRetry& retry) {
  std::lock_guard lock(lock_);
  Columns c;
  c.Ms = Elapsed();
  c.Kind = "retry";
  // A retry of a whole job step is marked by kJobStep and described by the last status text.
  const bool step = retry.Command == LinkRetry::kJobStep;
  c.Name = step ? "step" : CommandName(retry.Command);
  c.Result = step ? std::string(retry.Reason) : Result(retry.Code, retry.Reason);
  c.Fields = step ? "during=\"" + status_ + "\""
                  : Format("attempt=%u of=%u", static_cast<unsigned>(retry.Attempt),
                           static_cast<unsigned>(retry.Attempts));
  Write(c);
  if (step) {
    Verbose("retry of the step \"" + status_ + "\": " + retry.Reason);
  } else {
    Verbose("retry: " + c.Name + " attempt " + std::to_string(retry.Attempt) + " of " +
            std::to_string(retry.Attempts) + " failed: " + retry.Reason);
  }
}

void LinkLog::OnSpeed(uint32_t baud) {
  std::lock_guard lock(lock_);
  Columns c;
  c.Ms = Elapsed();
  c.Kind = "speed";
  c.Name = std::to_string(baud);
  Write(c);
}

void LinkLog::OnStatus(const char* text) {
  std::lock_guard lock(lock_);
  status_ = text;
  Columns c;
  c.Ms = Elapsed();
  c.Kind = "status";
  c.Name = text;
  Write(c);
  Verbose("step: " + status_);
}

void LinkLog::Verbose(const std::string& line) {
  if (verbose_ == nullptr) return;
  std::fprintf(verbose_, "%s\n", line.c_str());
  std::fflush(verbose_);
}

std::shared_ptr<LinkLog> OpenLinkLog(const CommonOptions& options) {
  // Returns null when neither a trace file nor verbose output is asked for.
  if (options.Trace.empty() && !options.Verbose) return nullptr;
  std::FILE* trace = nullptr;
  if (!options.Trace.empty()) {
    trace = OpenPathFile(options.Trace, "we");
    if (trace == nullptr) {
      throw Failure(kExitBadInput,
                    "cannot write the trace " + options.Trace + ": " + std::strerror(errno));
    }
  }
  // Verbose lines go to stderr, and the shared start time makes the trace count from the program's
  // start.
  return std::make_shared<LinkLog>(trace, options.Trace, options.Verbose ? stderr : nullptr,
                                   kProgramStart);
}

}  // namespace zazedura::cli
