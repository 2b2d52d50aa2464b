// Identification of a connected unit: the head read and the rules that judge what
// it found. Runs on the channel's worker; the text forms serve the window.
#pragma once

#include <cstdint>
#include <string>

namespace zazedura {

class CVRKchan;
struct DEVICE_HEAD;

inline constexpr int kInfoBlockSize = 48;
inline constexpr int kWordInfoBlockSize = 44;
inline constexpr int kNoteSize = 128;
inline constexpr int kShortRecordSize = 6;

// 0 success; 1 failure (the job retries); 3 the bootloader matches no reference file.
int ReadHead(CVRKchan& ch);

// Reads n (1..256) flash bytes at address into ch.RxData; 0 success, 1 failure.
int ReadBlock(CVRKchan& ch, uint32_t address, int n);

int CheckHwRecord(const DEVICE_HEAD& head);
int CommandSetLevelOf(int family, uint8_t bootVersion);
void ComputeMemoryMap(DEVICE_HEAD& head);
// False when the map derived from the record cannot be a real unit's.
bool MemoryMapUsable(const DEVICE_HEAD& head);
int CheckInfoBlock(const uint8_t* block);
void AssessFuses(DEVICE_HEAD& head);

// The short-form hardware record rebuilt from the head's fields.
void ShortRecord(const DEVICE_HEAD& head, uint8_t* record);

// Word form: two data bytes per 4-byte word, padded with 0xFF, 0x00.
void WordFormToPlain(const uint8_t* word, uint8_t* plain);
void PlainToWordForm(const uint8_t* plain, const uint8_t* firstEightImageBytes, uint8_t* word);

std::string FormatSerial(const uint8_t* serial);
std::string FormatHexVersion(const uint8_t* mark);
std::string FormatProgTime(uint32_t seconds);

}  // namespace zazedura
