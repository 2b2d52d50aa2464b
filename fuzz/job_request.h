// A job posted as a request would post it, from the head of a fuzzer's input, and the
// files the jobs read and write (in a folder of the process's own). The seed recorder
// uses the same, so that recorded jobs replay.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "firmware/hex_file.h"
#include "jobs/job_engine.h"
#include "link/link_channel.h"

namespace zazedura::fuzz {

struct JobFiles {
  std::filesystem::path Folder;
  std::filesystem::path Firmware;  // an upload's file
  std::filesystem::path Output;    // where a download or EEPROM read stores
  std::filesystem::path Eeprom;    // what an EEPROM write sends
};

// Two pages of firmware keep a recorded upload short enough for the fuzzer's length limit.
inline JobFiles MakeJobFiles() {
  constexpr uint32_t kFirst = 0x1000, kEnd = 0x1200;
  JobFiles f;
  f.Folder =
      std::filesystem::temp_directory_path() / ("zazedura-fuzz-jobs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(f.Folder);
  f.Firmware = f.Folder / "240601A_fuzz.hex";
  f.Output = f.Folder / "out.bin";
  f.Eeprom = f.Folder / "eeprom.bin";
  THexFile image(kEnd);
  for (uint32_t a = kFirst; a < kEnd; ++a) image.Data[a] = static_cast<uint8_t>(a * 7);
  if (image.StoreHex(f.Firmware) != 0) std::abort();
  std::ofstream(f.Eeprom, std::ios::binary) << std::string(512, '\x5A');
  return f;
}

inline const JobFiles& TheJobFiles() {
  static const JobFiles files = MakeJobFiles();
  return files;
}

// Head: job, flags (bits 0-3 the last answer index, bit 4 no verification, bit 5 a direct
// write without data), address (2 bytes), length or value (2 bytes); the script follows.
inline constexpr std::size_t kJobHeadSize = 6;
inline constexpr int kJobs[] = {JOB_RDHEAD, JOB_UPLOAD, JOB_DNLOAD, JOB_LD,      JOB_ST,
                                JOB_EERD,   JOB_EEWR,   JOB_TEST,   JOB_WRDIRECT};
inline void PostScriptedJob(CVRKchan& ch, const uint8_t* head) {
  const int job = kJobs[head[0] % std::size(kJobs)];
  const int address = head[2] << 8 | head[3];
  const int count = head[4] << 8 | head[5];
  NonVerify = (head[1] & 0x10) != 0 ? 1 : 0;
  ch.JobCode = job;
  ch.Step = 0;
  ch.TotalWeight = -1;
  ch.PhaseCount = 0;
  ch.Result = -1;
  ch.JobAddress = address;
  ch.JobValue = count;
  ch.BlockAddress = address;
  ch.BlockLength = std::min<int>(count, sizeof ch.BlockBuffer);
  ch.JobFileName = job == JOB_UPLOAD ? TheJobFiles().Firmware
                   : job == JOB_EEWR ? TheJobFiles().Eeprom
                                     : TheJobFiles().Output;
  if (job == JOB_WRDIRECT) {
    ch.BlockLength = count & 0xFF;
    std::memset(ch.DirectBuffer, 0xC3, sizeof ch.DirectBuffer);
    ch.DirectData = (head[1] & 0x20) != 0 ? nullptr : ch.DirectBuffer;
  }
  ch.Busy = 1;
}

}  // namespace zazedura::fuzz
