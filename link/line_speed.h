// What a UART makes of bytes sent at another speed than its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zazedura {

// Bytes sent back to back as 8N1 frames at `sentBaud`, as a receiver at `heardBaud` takes
// them: each frame starts at a falling edge and is sampled in the middle of its own bits.
// A frame whose stop bit reads low comes out as 0x00, as a terminal line without IGNPAR
// passes a framing error on.
std::vector<uint8_t> HeardAt(std::span<const uint8_t> sent, uint32_t sentBaud, uint32_t heardBaud);

}  // namespace zazedura
