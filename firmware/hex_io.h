// Files read whole into memory: a firmware file is read once, so that its hash, its
// checks and the image programmed all come from the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "firmware/hex_file.h"

namespace zazedura {

// No unit's firmware text comes near this; more is a wrong file (or an endless one).
inline constexpr std::size_t kMaxInputFileBytes = std::size_t{64} << 20;

enum class WholeFileFault {
  kNone,
  kCannotOpen,  // Reason: the system's words (no such file, permission denied)
  kNotRegular,  // a directory, a device, a FIFO or a socket; nothing was read
  kTooLarge,    // more than kMaxInputFileBytes
  kReadFailed,
  kStopped,  // the stop check asked for it
};

struct WholeFile {
  std::vector<uint8_t> Bytes;
  WholeFileFault Fault = WholeFileFault::kNone;
  std::string Reason;  // empty without a fault

  explicit operator bool() const { return Fault == WholeFileFault::kNone; }
};

// A regular file, whole. Anything else is refused before a byte is read: a FIFO or
// /dev/zero would never end.
WholeFile ReadWholeFile(const std::filesystem::path& path, StopCheck stop = nullptr);

// An open descriptor to its end, whatever it is (standard input: a pipe, a terminal).
WholeFile ReadWholeStream(int fd, StopCheck stop = nullptr);

}  // namespace zazedura
