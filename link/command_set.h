// Bootloader opcodes, page flags and special codes. The command sequences with
// their retry rule are CVRKchan::SetAddress, ReadPage, WritePage and WriteBytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zazedura {

inline constexpr uint8_t NOP = 0;
inline constexpr uint8_t GET_HW_T = 1;
inline constexpr uint8_t SET_SPEED = 2;
inline constexpr uint8_t GET_ADR = 3;
inline constexpr uint8_t SET_ADR = 4;
inline constexpr uint8_t RD_FUSES = 5;
inline constexpr uint8_t LK_FUSES = 6;
inline constexpr uint8_t GET_DEBUG = 7;
inline constexpr uint8_t SND_DATA = 8;
inline constexpr uint8_t GET_DATA = 9;
inline constexpr uint8_t SND_SPEC = 10;
inline constexpr uint8_t GET_CRC = 11;
inline constexpr uint8_t ST = 12;
inline constexpr uint8_t LD = 13;
inline constexpr uint8_t RESET = 15;

inline constexpr uint8_t kReadPage = 0x10;
inline constexpr uint8_t kErasePage = 0x20;
inline constexpr uint8_t kWritePage = 0x40;

inline constexpr uint8_t kSpecLeaveTunnel = 0x20;
inline constexpr uint8_t kSpecTunnelOpen = 0x21;
inline constexpr uint8_t kSpecTunnelStart = 0x28;
inline constexpr uint8_t kSpecTunnelClose = 0x29;
inline constexpr uint8_t kSpecDoubleAck = 0x2F;
inline constexpr uint8_t kSpecBeginWrite = 0xA0;
inline constexpr uint8_t kSpecSh2Finish = 0xAA;
inline constexpr uint8_t kSpecSamcFinish = 0xB0;

// Bytes outside frames.
inline constexpr uint8_t kBeginByte = 0xEF;            // unit: its bootloader has started
inline constexpr uint32_t kBootloaderBaud = 57600;     // every bootloader starts at this speed
inline constexpr uint8_t kCheckByte = 0xBF;            // PC: answer with an acknowledge
inline constexpr std::size_t kCheckExchangeBytes = 2;  // the check byte and its answer

// SetSpeed codes from 128 change only the port's speed; the unit is not asked.
inline constexpr uint8_t kPcOnly57600 = 128;
inline constexpr uint8_t kPcOnly115200 = 129;

inline constexpr int kSequenceAttempts = 3;
inline constexpr int kRetryPauseMs = 30;

}  // namespace zazedura
