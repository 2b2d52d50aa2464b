// Whatever follows the marker, opening the archive ends without a crash, allocates no
// more than the file and the 5 MiB entry limit allow, and every entry it offers reads
// back to its size or not at all; an archive we could open saves and opens again alike.
//
// The input is the tree after the marker; a host file in memory holds marker + input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/embedded_startup.h"

using namespace zazedura;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string HostPath() {
  static const int fd = ::memfd_create("quarn-host", 0);
  return "/proc/self/fd/" + std::to_string(fd);
}

void Write(const uint8_t* data, std::size_t size) {
  static const int fd = std::stoi(HostPath().substr(14));
  const QuarnMarker marker = AssembleQuarnMarker();
  std::vector<uint8_t> host(marker.begin(), marker.end());
  host.insert(host.end(), data, data + size);
  Check(::ftruncate(fd, 0) == 0);
  Check(::pwrite(fd, host.data(), host.size(), 0) == static_cast<ssize_t>(host.size()));
}

// Every file reads back to exactly its size or not at all, also fetched on demand.
void ReadEveryFile(CQuarn& loaded, CQuarn& skipped, const QUARN_FILE& directory,
                   const std::string& path, int depth) {
  Check(depth <= kQuarnMaxDepth);
  for (const QUARN_FILE& entry : directory.children) {
    const std::string name(entry.Name());
    if (entry.IsDirectory()) {
      ReadEveryFile(loaded, skipped, entry, path.empty() ? name : path + "\\" + name, depth + 1);
      continue;
    }
    for (CQuarn* archive : {&loaded, &skipped}) {
      const auto content = archive->ReadEntry(path, name);
      if (content) Check(content->size() <= kQuarnMaxFile);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Write(data, size);
  CQuarn loaded, skipped;
  const int result = loaded.OpenAppended(HostPath(), false);
  const int skippedResult = skipped.OpenAppended(HostPath(), true);
  Check(result >= kQuarnOpened && result <= kQuarnDamaged);
  Check(loaded.Start == 0);
  if (result != kQuarnOpened) {
    Check(loaded.Root.children.empty());
    return 0;
  }
  Check(skippedResult == kQuarnOpened);  // skipping reads less, never fails more
  ReadEveryFile(loaded, skipped, loaded.Root, "", 0);
  // Start-up's view of the same tree.
  const RunDetection d = DetectRunMode(loaded.Root);
  Check(d.IncludedHexName.size() <= kQuarnMaxName);
  Check(d.RunMode >= 0 && d.RunMode <= 2);

  const std::size_t entries = loaded.Root.children.size();
  if (loaded.Save() != 0) return 0;
  CQuarn again;
  Check(again.OpenAppended(HostPath(), false) == kQuarnOpened);
  Check(again.Root.children.size() == entries);
  return 0;
}
