#include "link/frame_layer.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "link/command_set.h"
#include "link/line_speed.h"
#include "link/link_channel.h"

namespace zazedura {

uint16_t Checksum(const uint8_t* bytes, std::size_t count, uint16_t polynomial) {
  uint32_t r = 0x0001;
  for (std::size_t k = 0; k < count; ++k) {
    for (int bit = 0; bit < 8; ++bit) {
      const uint32_t top = r & 0x8000u;
      r = ((r << 1) | ((bytes[k] >> bit) & 1u)) & 0xFFFFu;
      if (top != 0) r ^= polynomial;
    }
  }
  return static_cast<uint16_t>(r);
}

uint8_t ScrambleOut(uint8_t plain, std::size_t i) {
  return static_cast<uint8_t>(((plain ^ 0xB5u) + i + 1u) & 0xFFu);
}

uint8_t UnscrambleOut(uint8_t wire, std::size_t i) {
  return static_cast<uint8_t>(((wire - i - 1u) & 0xFFu) ^ 0xB5u);
}

uint8_t UnscrambleIn(uint8_t wire, std::size_t i, std::size_t n) {
  return static_cast<uint8_t>(((wire - ((n - i) & 0xFFu)) & 0xFFu) ^ 0xB5u);
}

uint8_t ScrambleIn(uint8_t plain, std::size_t i, std::size_t n) {
  return static_cast<uint8_t>(((plain ^ 0xB5u) + ((n - i) & 0xFFu)) & 0xFFu);
}

uint8_t AckCheckBits(uint8_t byte) {
  uint8_t bits = 0;
  for (int b : {0, 2, 4}) {
    if (byte & (1u << b)) bits ^= 0x40;
  }
  for (int b : {1, 3}) {
    if (byte & (1u << b)) bits ^= 0x20;
  }
  return bits;
}

uint8_t MakeAckByte(bool ack, int index) {
  const uint8_t low = static_cast<uint8_t>((ack ? 0x10 : 0x00) | (index & 0x0F));
  return static_cast<uint8_t>(0x80 | AckCheckBits(low) | low);
}

// ---- exchanges on the channel ----

void CVRKchan::WriteCommand(uint8_t command, int length, const uint8_t* payload) {
  static const uint8_t kZero = 0x00;  // n = 0 sends one zero byte, never the caller's buffer
  int n = length;
  if (n <= 0 || payload == nullptr) {
    payload = &kZero;
    n = 1;
  }
  if (n > 256) n = 256;
  TxFrame[0] = command;
  TxFrame[1] = static_cast<uint8_t>(n & 0xFF);
  const bool scrambled = (command & 0x0F) == SND_DATA;
  for (int i = 0; i < n; ++i) {
    TxFrame[2 + i] = scrambled ? ScrambleOut(payload[i], static_cast<std::size_t>(i)) : payload[i];
  }
  const uint16_t crc = Checksum(TxFrame, static_cast<std::size_t>(n) + 2);
  TxFrame[n + 2] = static_cast<uint8_t>(crc & 0xFF);
  TxFrame[n + 3] = static_cast<uint8_t>(crc >> 8);
  const bool outer = InFrame_;
  InFrame_ = true;
  WriteFrame(TxFrame, static_cast<std::size_t>(n) + 4);
  if (LinkObserver* observer = Observed()) NoteCommand(*observer, payload, n);
  InFrame_ = outer;
}

int CVRKchan::SendCommand(uint8_t command, int length, const uint8_t* payload) {
  WriteCommand(command, length, payload);
  const uint8_t first = length > 0 && payload != nullptr ? payload[0] : 0x00;
  char context[32];
  std::snprintf(context, sizeof context, " [%02x|%02x|%02x..]", command, TxFrame[1], first);
  InFrame_ = true;
  Answering_ = command;
  const int code = (command & 0x01) != 0 ? ReadReply() : ReadAck();
  Answering_ = LinkFrame::kCheckByteAnswer;
  InFrame_ = false;
  if (code != kFrameOk) {
    const std::size_t used = std::strlen(LastError);
    std::snprintf(LastError + used, sizeof LastError - used, "%s", context);
  }
  return code;
}

int CVRKchan::ReadAckOf(uint8_t command) {
  Answering_ = command;
  const int code = ReadAck();
  Answering_ = LinkFrame::kCheckByteAnswer;
  return code;
}

// The answer's bytes are kept for the observer, which hears it as one frame.
int CVRKchan::ReadAnswer(LinkFrame::Kind expected, int (CVRKchan::*receive)()) {
  const bool outer = InFrame_;
  InFrame_ = true;
  AnswerWireCount_ = 0;
  const int code = (this->*receive)();
  InFrame_ = outer;
  if (LinkObserver* observer = Observed()) NoteAnswer(*observer, expected, code);
  return code;
}

int CVRKchan::ReadAck() {
  return ReadAnswer(LinkFrame::kAck, &CVRKchan::ReceiveAck);
}

int CVRKchan::ReceiveAck() {
  uint8_t byte = 0;
  int got = ReadByte(byte);
  if (got != 0 && RestartSignalled(byte)) BeginHeard = true;
  if (DoubleAckProbe == 1 && got != 0) {
    uint8_t second = 0;
    SetTimeoutMode(100);
    const int more = ReadByte(second);
    SetTimeoutMode(800);
    if (more != 0) {
      byte = second;
      DoubleAckProbe = 2;
    } else {
      DoubleAckProbe = 0;
    }
  }
  if (got == 0) {
    NoteMissing("<NO ack/nack>");
    return kFrameTimeout;
  }
  return DecodeAck(byte);
}

void CVRKchan::NoteMissing(const char* text) {
  std::snprintf(LastError, sizeof LastError, "%s", PortGone() ? kDeviceGoneText : text);
}

int CVRKchan::DecodeAck(uint8_t byte) {
  const int index = byte & 0x0F;
  const bool ack = (byte & 0x10) != 0;
  // Every acknowledge has bit 7 set. Without it, a damaged NACK would pass as the ACK that
  // follows it one time in 128, and a page the unit refused would count as written.
  if ((byte & 0x80) == 0 || (byte & 0x60) != AckCheckBits(byte)) {
    std::snprintf(LastError, sizeof LastError,
                  ack ? "<BAD ACK %i (0x%02x)>" : "<BAD NACK %i (0x%02x)>", index, byte);
    return kFrameNack;
  }
  RxIndex = index;
  if (ack) {
    std::snprintf(LastError, sizeof LastError, "[ACK %i]", index);
    if (index == LastIndex) AnswerBehind = true;
    LastIndex = NextIndex(LastIndex);
    if (index == LastIndex) return kFrameOk;
    std::snprintf(LastError, sizeof LastError, "<ACK index error %i <= %i>", LastIndex, index);
    LastIndex = index;
    return kFrameAckIndex;
  }
  std::snprintf(LastError, sizeof LastError, "[NACK %i]", index);
  if (index == LastIndex) return kFrameNack;
  std::snprintf(LastError, sizeof LastError, "<NACK index error %i <= %i>", LastIndex, index);
  LastIndex = index;
  return kFrameNackIndex;
}

int CVRKchan::RequireReply(int needed) {
  if (RxLength >= needed) return 0;
  std::snprintf(LastError, sizeof LastError, "<error rdmsg D %i>", RxLength);
  return 1;
}

int CVRKchan::ReadReply() {
  return ReadAnswer(LinkFrame::kReply, &CVRKchan::ReceiveReply);
}

// A reply that came damaged or cut short was still sent: the unit has counted it. Counting
// it here too keeps the next attempt's answer in step, instead of spending that attempt
// on an index error.
int CVRKchan::DamagedReply(int code) {
  LastIndex = NextIndex(LastIndex);
  return code;
}

bool CVRKchan::SilenceFollows() {
  const int mode = TimeoutMode;
  SetTimeoutMode(kAdapterMarginMs);
  uint8_t next = 0;
  const bool silent = ReadByte(next) == 0;
  if (mode >= 0) SetTimeoutMode(mode);
  return silent;
}

// A restarted bootloader announces itself at its start speed, whatever speed the session
// ran at: its begin byte comes as this port hears it (or unchanged, where the line keeps no
// speed, as a pseudo-terminal), then nothing. Noise can make an acknowledge look like it,
// so the check byte asks: a unit still in the session answers with its running index,
// never 0; a fresh bootloader with index 0, or, at another speed than the port's, not at
// all.
bool CVRKchan::RestartSignalled(uint8_t first) {
  static constexpr uint8_t kBegin[1] = {kBeginByte};
  const std::vector<uint8_t> heard = HeardAt(kBegin, kBootloaderBaud, PortBaud);
  bool begun = first == kBeginByte;
  if (!begun && !heard.empty() && first == heard[0]) {
    const int mode = TimeoutMode;
    SetTimeoutMode(kAdapterMarginMs);
    begun = true;
    for (std::size_t i = 1; i < heard.size() && begun; ++i) {
      uint8_t next = 0;
      begun = ReadByte(next) != 0 && next == heard[i];
    }
    if (mode >= 0) SetTimeoutMode(mode);
  }
  return begun && SilenceFollows() && !AnswersInSession();
}

bool CVRKchan::AnswersInSession() {
  const int mode = TimeoutMode;
  WriteByte(kCheckByte);
  // Sent in the middle of an answer, where raw bytes are not told on their own.
  if (LinkObserver* observer = Observed(); observer != nullptr && InFrame_) {
    observer->OnRawByte(true, kCheckByte);
  }
  SetTimeoutMode(ExchangeWaitMs(kCheckExchangeBytes, PortBaud));
  uint8_t answer = 0;
  const bool answered = ReadByte(answer) != 0;
  if (mode >= 0) SetTimeoutMode(mode);
  const bool acknowledge = (answer & 0x90) == 0x90 && (answer & 0x60) == AckCheckBits(answer);
  return answered && acknowledge && (answer & 0x0F) != 0;
}

namespace {

// Once the unit answers, the rest of its reply follows at wire speed: a byte that does
// not come within the adapter's margin was lost, and waiting the whole timeout for it
// only puts the retry off.
class ReplyGapTimeout {
 public:
  explicit ReplyGapTimeout(CVRKchan& ch) : ch_(ch), mode_(ch.TimeoutMode) {
    if (mode_ > kReplyGapMs) ch_.SetTimeoutMode(kReplyGapMs);
  }
  ~ReplyGapTimeout() {
    if (mode_ > kReplyGapMs) ch_.SetTimeoutMode(mode_);
  }
  ReplyGapTimeout(const ReplyGapTimeout&) = delete;
  ReplyGapTimeout& operator=(const ReplyGapTimeout&) = delete;

 private:
  static constexpr int kReplyGapMs = kAdapterMarginMs;
  CVRKchan& ch_;
  int mode_;
};

}  // namespace

int CVRKchan::ReceiveReply() {
  uint8_t byte = 0;
  if (ReadByte(byte) == 0) {
    NoteMissing("<error rdmsg WHAT>");
    return kFrameTimeout;
  }
  RxWhat = byte;
  RxFrame[0] = byte;
  if (RestartSignalled(byte)) BeginHeard = true;
  if ((byte & 0x80) != 0) return DecodeAck(byte) + kFrameAckForReply;
  const ReplyGapTimeout gap(*this);

  if (ReadByte(byte) == 0) {
    NoteMissing("<error rdmsg INDEX>");
    return kFrameNack;
  }
  RxIndex = byte;
  RxFrame[1] = byte;
  if (ReadByte(byte) == 0) {
    NoteMissing("<error rdmsg DLEN>");
    return DamagedReply(kFrameNoDlen);
  }
  RxFrame[2] = byte;
  RxLength = byte == 0 ? 256 : byte;
  // RxData has room for exactly 256 bytes, the most a DLEN byte can promise.
  for (int i = 0; i < RxLength; ++i) {
    if (ReadByte(RxData[i]) == 0) {
      char text[32];
      std::snprintf(text, sizeof text, "<error rdmsg D %i>", i);
      NoteMissing(text);
      return DamagedReply(kFrameNoData);
    }
  }
  uint8_t crcLo = 0;
  uint8_t crcHi = 0;
  if (ReadByte(crcLo) == 0) {
    NoteMissing("<error rdmsg CRCLO>");
    return DamagedReply(kFrameNoCrcLo);
  }
  if (ReadByte(crcHi) == 0) {
    NoteMissing("<error rdmsg CRCHI>");
    return DamagedReply(kFrameNoCrcHi);
  }
  if (crcLo + 256 * crcHi != Checksum(RxFrame, static_cast<std::size_t>(RxLength) + 3)) {
    std::snprintf(LastError, sizeof LastError, "<CRC_ER>");
    return DamagedReply(kFrameChecksum);
  }
  const auto n = static_cast<std::size_t>(RxLength);
  for (std::size_t i = 0; i < n; ++i) RxData[i] = UnscrambleIn(RxData[i], i, n);

  if (RxIndex == LastIndex) AnswerBehind = true;
  LastIndex = NextIndex(LastIndex);
  if (RxIndex != LastIndex) {
    std::snprintf(LastError, sizeof LastError, "<DATA index error %i <- %i>", LastIndex, RxIndex);
    LastIndex = RxIndex;
    return kFrameDataIndex;
  }
  return kFrameOk;
}

// ---- what the observer is told ----

void CVRKchan::NoteByteIn(LinkObserver& observer, uint8_t byte) {
  if (!InFrame_) {
    observer.OnRawByte(false, byte);
  } else if (AnswerWireCount_ < sizeof AnswerWire_) {
    AnswerWire_[AnswerWireCount_++] = byte;
  }
}

void CVRKchan::NoteCommand(LinkObserver& observer, const uint8_t* payload, int length) {
  LinkFrame frame;
  frame.Type = LinkFrame::kCommand;
  frame.Command = TxFrame[0];
  frame.Index = NextIndex(LastIndex);
  frame.Payload = payload;
  frame.PayloadCount = static_cast<std::size_t>(length);
  frame.Wire = TxFrame;
  frame.WireCount = static_cast<std::size_t>(length) + 4;
  observer.OnFrame(frame);
}

// An acknowledge byte may come where a reply was due: it is told as what it is.
void CVRKchan::NoteAnswer(LinkObserver& observer, LinkFrame::Kind expected, int code) {
  LinkFrame frame;
  frame.Command = Answering_;
  frame.Code = code;
  frame.Error = code != kFrameOk ? LastError : "";
  frame.Wire = AnswerWire_;
  frame.WireCount = AnswerWireCount_;
  const bool any = AnswerWireCount_ > 0;
  const uint8_t first = AnswerWire_[0];
  frame.Type = any && (first & 0x80) != 0 ? LinkFrame::kAck : expected;
  if (frame.Type == LinkFrame::kAck && any) {
    const uint8_t used = AnswerWire_[AnswerWireCount_ - 1];
    if ((used & 0x60) == AckCheckBits(used)) frame.Index = used & 0x0F;
  } else if (AnswerWireCount_ >= 2) {
    frame.Index = AnswerWire_[1];
  }
  if (frame.Type == LinkFrame::kReply && (code == kFrameOk || code == kFrameDataIndex)) {
    frame.Payload = RxData;
    frame.PayloadCount = static_cast<std::size_t>(RxLength);
  }
  observer.OnFrame(frame);
}

int CVRKchan::SendCmd(uint8_t command) {
  return SendCommand(command, 1, nullptr);
}

int CVRKchan::SendCmd8(uint8_t command, uint32_t v) {
  const uint8_t p[1] = {static_cast<uint8_t>(v)};
  return SendCommand(command, 1, p);
}

int CVRKchan::SendCmd16(uint8_t command, uint32_t v) {
  const uint8_t p[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  return SendCommand(command, 2, p);
}

int CVRKchan::SendCmd24(uint8_t command, uint32_t v) {
  const uint8_t p[3] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16)};
  return SendCommand(command, 3, p);
}

int CVRKchan::SendCmd32(uint8_t command, uint32_t v) {
  const uint8_t p[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return SendCommand(command, 4, p);
}

}  // namespace zazedura
