// termios2 access kept in its own translation unit: <asm/termbits.h>, which has the
// arbitrary-baud record, cannot share one with <termios.h>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zazedura::posix {

// Raw 8N1 without any flow control, both directions at `baud` (any rate the driver takes).
bool SetRawLine(int fd, uint32_t baud);
bool GetBaud(int fd, uint32_t& baud);

// The whole line-settings record as opaque bytes; `size` is set to the record's size.
bool GetLineRecord(int fd, unsigned char* bytes, std::size_t capacity, std::size_t& size);
bool SetLineRecord(int fd, const unsigned char* bytes, std::size_t size);

}  // namespace zazedura::posix
