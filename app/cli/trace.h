// --trace FILE and -v: what went over the link, for a service engineer and for scripts.
//
// Trace file: a comment line starting with '#', then one line per event with eight
// tab-separated columns, "-" where a column has nothing to say:
//
//   ms      milliseconds since the command started, three decimals
//   dir     ">" PC to unit, "<" unit to PC, "-" neither (status, retry, speed)
//   kind    cmd | ack | nack | reply | timeout | bad | raw | retry | status | speed
//   name    opcode with its page flags (SND_DATA+erase+write); for answers the command
//           answered, "check" for the answer to a check byte; raw: check, begin or
//           bytes; retry: the command retried or "step"; status: the text; speed: baud
//   index   cmd: the answer index it expects; answers: the index carried
//   result  answers and retries: "ok", or "e<code> <text>" with the frame-layer code
//   fields  decoded payload as key=value words (address=0x001000 count=256 ...)
//   bytes   payload in hex, plain (unscrambled both ways); ack, raw, timeout and bad
//           lines: the bytes as they crossed the line
//
// "timeout" is an answer that did not come (complete); "bad" one that came but failed
// its checks (checksum, check bits). -v prints the job steps and retries on stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "link/link_observer.h"

namespace zazedura::cli {

class LinkLog : public LinkObserver {
 public:
  using Clock = std::chrono::steady_clock;

  // `trace`: the open trace file (taken over), or null; `verbose`: where -v lines go, or
  // null; `traceName` names the file in a warning when writing it failed.
  LinkLog(std::FILE* trace, std::string traceName, std::FILE* verbose, Clock::time_point start);
  ~LinkLog() override;
  LinkLog(const LinkLog&) = delete;
  LinkLog& operator=(const LinkLog&) = delete;

  void OnFrame(const LinkFrame& frame) override;
  void OnRawByte(bool toUnit, uint8_t byte) override;
  void OnRetry(const LinkRetry& retry) override;
  void OnSpeed(uint32_t baud) override;
  void OnStatus(const char* text) override;

  // Writes what is still held back and the file's buffer; empty, or why writing failed.
  std::string Flush();

 private:
  struct Columns;
  void Write(const Columns& columns);
  void Emit(const Columns& columns);
  void FlushRawIn();
  void NoteAddress(const LinkFrame& frame);
  std::string CommandFields(const LinkFrame& frame) const;
  void Verbose(const std::string& line);
  void NoteWriteError();
  double Elapsed() const;  // ms since the start

  std::mutex lock_;
  std::FILE* trace_;
  std::string traceName_;
  std::FILE* verbose_;
  Clock::time_point start_;
  std::string line_;            // reused for every line
  std::vector<uint8_t> rawIn_;  // unit bytes outside frames, held to share one line
  double rawInMs_ = 0;
  std::optional<uint32_t> address_;  // the unit's address as the traffic tells it
  std::size_t sentLength_ = 0;       // payload of the last command
  std::string status_;
  int writeError_ = 0;  // errno of the first failed write
};

// The log the options ask for, or null for none. Failure 1 when the trace file cannot
// be written, before any port is touched.
std::shared_ptr<LinkLog> OpenLinkLog(const CommonOptions& options);

// An opcode with its page flags, e.g. "GET_DATA+read"; the command byte's bit 7 as "+bit7".
std::string CommandName(int command);

}  // namespace zazedura::cli
