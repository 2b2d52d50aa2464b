// Whatever a unit answers while it is identified, the head read ends with 0, 1 or 3,
// and a head it accepts describes a memory map a job can use.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "device/device_head.h"
#include "device/head_reader.h"
#include "link/link_channel.h"
#include "scripted_replies.h"
#include "sleepless.h"

using namespace zazedura;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Terminated(const char* text, std::size_t size) {
  return std::memchr(text, '\0', size) != nullptr;
}

// A released bootloader for hardware key 261, so that the reference comparison runs on
// whatever bootloader bytes and map the script makes up.
void ProvideReference() {
  static const auto folder = std::filesystem::temp_directory_path() /
                             ("zazedura-fuzz-testbl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "0x0105-fuzz.hex") << ":10F00000000102030405060708090A0B0C0D0E0F88\n"
                                               ":00000001FF\n";
  ::setenv("ZAZEDURA_TESTBL", folder.c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ProvideReference();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  CVRKchan chan;
  fuzz::ScriptedUnit unit(chan, data + 1, size - 1);
  chan.LastIndex = data[0] & 0x0F;
  chan.Connected = 1;
  int r;
  {
    fuzz::SleeplessScope sleepless;
    r = ReadHead(chan);
  }
  Check(r == 0 || r == 1 || r == 3);
  const DEVICE_HEAD& h = chan.Head;
  Check(Terminated(chan.LastError, sizeof chan.LastError));
  Check(Terminated(h.ProductName, sizeof h.ProductName));
  Check(Terminated(h.ProcessorName, sizeof h.ProcessorName));
  Check(h.BootCopyLength >= 0 && h.BootCopyLength <= static_cast<int>(sizeof h.BootCopy));
  if (r == 0) {
    Check(h.HwState == 0);
    Check(MemoryMapUsable(h));
    Check(chan.Image.Size == static_cast<uint32_t>(h.ImageSize));
  }
  return 0;
}
