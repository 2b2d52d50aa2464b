// What a link observer sees: every frame sent and answered, every byte outside a frame,
// the retries of the command sequences and of job steps, speed and status changes.
// A trace file and the command line's -v are built on it; the wire is the same with or
// without one.
//
// Threads. The channel calls its observer on the worker thread, and on the thread that
// stops the channel for the farewell, after the worker has ended; never on two threads
// at once. Calls must return quickly: the unit keeps talking meanwhile. Pointers in the
// events are valid only during the call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zazedura {

struct LinkFrame {
  enum Kind : int {
    kCommand = 0,  // PC to unit
    kAck = 1,      // unit to PC: an acknowledge byte, or nothing where one was due
    kReply = 2,    // unit to PC: a reply frame, or the part of it that came
  };
  Kind Type = kCommand;
  // Command byte sent or answered; kCheckByteAnswer for the answer to a check byte.
  int Command = 0;
  // Command: the answer index expected for it. Answer: the index it carried, -1 none.
  int Index = -1;
  int Code = 0;                      // frame-layer code of an answer; 0 for a command
  const char* Error = "";            // LastError of an answer that failed
  const uint8_t* Payload = nullptr;  // command: plain payload; reply: its unscrambled data
  std::size_t PayloadCount = 0;
  const uint8_t* Wire = nullptr;  // the bytes as they crossed the line
  std::size_t WireCount = 0;

  static constexpr int kCheckByteAnswer = -1;
};

struct LinkRetry {
  // The command byte of the failed attempt; kJobStep for a retry of a job step.
  int Command = kJobStep;
  int Attempt = 0;          // the attempt that failed, from 1; 0 for a job step
  int Attempts = 0;         // attempts the sequence makes at most
  int Code = -1;            // frame-layer code of the failure; -1 for a job step
  const char* Reason = "";  // LastError at the time

  static constexpr int kJobStep = -1;
};

class LinkObserver {
 public:
  virtual ~LinkObserver() = default;
  virtual void OnFrame(const LinkFrame& frame) = 0;
  // A byte outside any frame: the check byte, the unit's begin byte, noise, leftovers.
  virtual void OnRawByte(bool toUnit, uint8_t byte) = 0;
  virtual void OnRetry(const LinkRetry& retry) = 0;
  // The port was (re)opened at this speed.
  virtual void OnSpeed(uint32_t baud) = 0;
  // The worker's status line changed (a job step began).
  virtual void OnStatus(const char* text) = 0;
};

}  // namespace zazedura
