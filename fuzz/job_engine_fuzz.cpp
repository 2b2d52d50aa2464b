// Whatever a unit answers, every job ends within a bounded number of passes, with a
// result, and never touches memory outside the channel's buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "job_request.h"
#include "jobs/job_engine.h"
#include "link/link_channel.h"
#include "scripted_replies.h"
#include "sleepless.h"

using namespace zazedura;

namespace {

// Far more than the retries of the longest job allow.
constexpr int kPassLimit = 2000;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Made before the exit handler is registered, so that it is still there when it runs.
  fuzz::TheJobFiles();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(fuzz::TheJobFiles().Folder, ignored);
  });
  ::setenv("ZAZEDURA_TESTBL", (fuzz::TheJobFiles().Folder / "no-references").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < fuzz::kJobHeadSize) return 0;
  CVRKchan chan;
  fuzz::ScriptedUnit unit(chan, data + fuzz::kJobHeadSize, size - fuzz::kJobHeadSize);
  chan.LastIndex = data[1] & 0x0F;
  chan.Connected = 1;
  fuzz::PostScriptedJob(chan, data);
  int passes = 0;
  {
    fuzz::SleeplessScope sleepless;
    while (chan.Busy != 0 && chan.Connected != 0) {
      Check(++passes <= kPassLimit);
      RunJobPass(chan);
      unit.TakeWritten();
    }
  }
  Check(chan.Busy == 1 || chan.Result != -1);
  Check(std::memchr(chan.LastError, '\0', sizeof chan.LastError) != nullptr);
  return 0;
}
