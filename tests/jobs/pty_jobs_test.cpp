// Whole jobs through the real POSIX port: the channel's worker and job engine on one side
// of a pseudo-terminal, a virtual unit of each family served by PtyServer on the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/device_head.h"
#include "firmware/hex_file.h"
#include "job_waits.h"
#include "jobs/job_engine.h"
#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"
#include "link/serial_port.h"
#include "tools/virtual_unit/pty_server.h"
#include "tools/virtual_unit/virtual_unit.h"

namespace zazedura {
namespace {

using unit::PtyServer;
using unit::UnitOptions;
using unit::UnitProfile;
using unit::VirtualUnit;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A virtual unit on a pseudo-terminal, served by a thread of its own. While it serves, the
// unit belongs to that thread; Inspect pauses the serving to look at it.
class ServedUnit {
 public:
  ServedUnit(UnitProfile profile, UnitOptions options, unit::PtyOptions pty = {})
      : unit_(std::move(profile), options), server_(unit_, std::move(pty)) {}
  ~ServedUnit() {
    Pause();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  ServedUnit(const ServedUnit&) = delete;
  ServedUnit& operator=(const ServedUnit&) = delete;

  bool Open(std::string& error) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = "no wake pipe";
      return false;
    }
    if (!server_.Open(error)) return false;
    Serve();
    return true;
  }
  const std::string& Path() const { return server_.SlavePath(); }

  // Only while the channel is idle: a pause holds back the unit's answers.
  template <class F>
  auto Inspect(F&& f) {
    Pause();
    auto result = f(unit_);
    Serve();
    return result;
  }

 private:
  void Serve() {
    stop_.store(false);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd wake{wake_[0], POLLIN, 0};
        server_.Step({&wake, 1}, 1000);
      }
    });
  }
  void Pause() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
    thread_.join();
    char drop[8];
    while (::read(wake_[0], drop, sizeof drop) > 0) {
    }
  }

  VirtualUnit unit_;
  PtyServer server_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PtyJobBase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zazedura-pty-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    chan.Stop();  // while the unit is still served, so the farewell is answered
    served.reset();
    std::filesystem::remove_all(dir);
  }

  void Connect(const std::string& profile, UnitOptions options = {}, const Bytes& fuses = {}) {
    UnitProfile p = ProfileNamed(profile);
    if (!fuses.empty()) p.Fuses = fuses;
    served = std::make_unique<ServedUnit>(std::move(p), options);
    std::string error;
    ASSERT_TRUE(served->Open(error)) << error;
    AttachJobEngine(chan);
    chan.Opener = PosixPortOpener();
    // Opening and configuring the port plugs the unit in: it powers on and announces itself.
    ASSERT_EQ(chan.Open(served->Path(), 57600), 0);
    StartAndConnect(chan);
  }

  template <class Post>
  int Run(Post post) {
    return RunJob(chan, post);
  }
  int ReadHead() {
    return Run([&] { return chan.RequestReadHead(); });
  }
  std::string Texts() const { return chan.DetailText.Get() + " / " + chan.SummaryText.Get(); }

  template <class F>
  auto Inspect(F&& f) {
    return served->Inspect(std::forward<F>(f));
  }
  Bytes Flash(uint32_t from, uint32_t to) {
    return Inspect([&](VirtualUnit& u) {
      auto f = u.Flash();
      return Bytes(f.begin() + from, f.begin() + to);
    });
  }

  // The SH-2's image spans its whole flash, bootloader included; firmware stays below it.
  uint32_t ApplicationEnd() const {
    const DEVICE_HEAD& h = chan.Head;
    return static_cast<uint32_t>(h.Family == kFamilySh2 ? h.BootStart : h.ImageSize);
  }

  // A sparse random firmware for the application area, written by StoreHex.
  std::filesystem::path MakeFirmware(const std::string& name, Bytes& image, uint32_t seed) {
    THexFile file(static_cast<uint32_t>(chan.Head.ImageSize));
    std::mt19937 rng(seed);
    const auto page = static_cast<uint32_t>(chan.Head.PageSize);
    const uint32_t end = ApplicationEnd();
    for (uint32_t a = static_cast<uint32_t>(std::max(0, chan.Image.FirstAddress)); a < end;
         a += page) {
      if (rng() % 3 == 0) continue;  // some pages stay empty and are only erased
      for (uint32_t i = a; i < std::min(end, a + page); ++i) {
        file.Data[i] = static_cast<uint8_t>(rng());
      }
    }
    image.assign(file.Data, file.Data + file.Size);
    const auto path = dir / name;
    EXPECT_EQ(file.StoreHex(path), 0) << file.ErrorText;
    return path;
  }

  std::filesystem::path dir;
  std::unique_ptr<ServedUnit> served;
  CVRKchan chan;
};

struct FamilyCase {
  const char* profile;
  const char* processor;
  int level;
  int pageSize;
  int bootStart, infoAddress, noteAddress, imageSize;
  uint32_t baudAfterHead;
  Bytes fuses;  // empty: the profile's own
  int locked;
  int fuseErrors;
};

void PrintTo(const FamilyCase& c, std::ostream* os) {
  *os << c.profile;
}

// clang-format off
const FamilyCase kFamilies[] = {
    // profile, processor, level, page size, BootStart, InfoAddress, NoteAddress, ImageSize,
    // speed after the head read, fuses, Locked, FuseErrors
    // Lock bits open and JTAG enabled:
    {"atmega128", "(Atmel) ATMega128", 5, 256, 0x1F800, 0x1F7D0, 0x1F750, 0x1F750, 115200,
     {0x2E, 0xFF, 0xFF, 0x8A, 0x1E, 0x97, 0x02, 0xFF}, 0, 1},
    // The note right below the bootloader:
    {"atmega328", "(Atmel) ATMega328", 1, 128, 0x7800, 0x77D0, 0x7700, 0x7700, 57600, {}, 1, 0},
    // A basic bootloader has no fuses to read; the verdicts keep their defaults:
    {"atmega8", "(Atmel) ATMega8", 0, 64, 0x1C00, 0x1BD0, 0x1B50, 0x1B50, 57600, {}, 1, 0},
    {"dspic30f4011", "(Microchip) dsPIC30F4011 (iddev:0x0101)", 1, 128, 0xB800, 0xB7D4, 0, 0xB6D4,
     57600, {}, 1, 0},
    {"sh7047", "(Renesas SH-2) sh7047", 6, 128, 0x3D000, 0xFD4, 0xF54, 0x40000, 115200, {}, 1, 0},
    // Security bit clear and the brown-out detector disabled:
    {"atsamc21g18", "(ARM Cortex M0+) ATSAMC21G18", 14, 256, 0, 0x8000, 0x8030, 0x40000, 115200,
     {0xF8, 0xE7, 0x06, 0xF3, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0, 2},
};
// clang-format on

class PtyJobs : public PtyJobBase, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(PtyJobs, HeadReadFieldByField) {
  const FamilyCase& c = GetParam();
  Connect(c.profile, {}, c.fuses);
  ASSERT_EQ(ReadHead(), 0) << Texts();
  const DEVICE_HEAD& h = chan.Head;
  const UnitProfile p = Inspect([](VirtualUnit& u) { return u.Profile(); });
  EXPECT_EQ(h.Family, p.Family);
  EXPECT_EQ(h.HwState, 0);
  EXPECT_EQ(h.HwKey, p.HwKey);
  EXPECT_EQ(h.CommandSetLevel, c.level);
  EXPECT_EQ(h.BootStart, c.bootStart);
  EXPECT_EQ(h.InfoAddress, c.infoAddress);
  EXPECT_EQ(h.NoteAddress, c.noteAddress);
  EXPECT_EQ(h.ImageSize, c.imageSize);
  EXPECT_EQ(h.InfoState, 0);
  EXPECT_EQ(std::memcmp(h.InfoBlock + 30, p.InfoBlock.data() + 30, 18), 0);
  Bytes note(128, 0);
  if (p.Family != kFamilyDspic) note.assign(p.Note.begin(), p.Note.end());
  EXPECT_EQ(Bytes(h.Note, h.Note + 128), note);
  EXPECT_EQ(h.FuseState, c.level != 0 ? 0 : -1);
  EXPECT_EQ(h.Locked, c.locked);
  EXPECT_EQ(h.FuseErrors, c.fuseErrors);
  EXPECT_STREQ(h.ProcessorName, c.processor);
  EXPECT_NE(h.ProductName[0], '\0');
  EXPECT_EQ(h.PageSize, c.pageSize);
  EXPECT_EQ(h.ViaTunnel, 0);
  EXPECT_EQ(chan.Image.Size, static_cast<uint32_t>(c.imageSize));
  // Both ends of the line: the host's port and the unit agree on the speed.
  EXPECT_EQ(chan.PortHandle->GetLine().Baud, c.baudAfterHead);
  EXPECT_EQ(Inspect([](VirtualUnit& u) { return u.Baud(); }), c.baudAfterHead);
}

TEST_P(PtyJobs, UploadFromHexThenDownloadGivesTheFlashBack) {
  Connect(GetParam().profile);
  ASSERT_EQ(ReadHead(), 0) << Texts();
  const Bytes stamp(chan.Head.InfoBlock + 38, chan.Head.InfoBlock + 46);
  Bytes image;
  const auto file = MakeFirmware("240315B_fw.hex", image, 11);
  std::memset(chan.Head.NoteToWrite, 0, 128);
  std::memcpy(chan.Head.NoteToWrite, "serviced on the bench", 21);
  ASSERT_EQ(Run([&] { return chan.RequestUpload(file); }), 0) << Texts();

  const int family = chan.Head.Family;
  uint32_t from = static_cast<uint32_t>(std::max(0, chan.Image.FirstAddress));
  if (family == kFamilyDspic || family == kFamilySh2) from = 8;  // the unit's own reset vector
  const uint32_t to = ApplicationEnd();
  Bytes flash = Flash(from, to);
  Bytes expected(image.begin() + from, image.begin() + to);
  if (family == kFamilySh2) {  // the note and info block lie inside the application area
    std::fill(flash.begin() + (0xF54 - from), flash.begin() + (0x1000 - from), 0);
    std::fill(expected.begin() + (0xF54 - from), expected.begin() + (0x1000 - from), 0);
  }
  const auto diff = std::mismatch(flash.begin(), flash.end(), expected.begin());
  EXPECT_TRUE(diff.first == flash.end())
      << "first difference at 0x" << std::hex << from + (diff.first - flash.begin());

  const auto info = Inspect([](VirtualUnit& u) { return u.InfoBlock(); });
  EXPECT_EQ(info[47], 0xA5);
  EXPECT_EQ(Bytes(info.begin() + 30, info.begin() + 34), (Bytes{'B', 15, 3, 24}));
  EXPECT_EQ(Bytes(info.begin() + 38, info.begin() + 46), stamp) << "the first programming stays";
  if (family != kFamilyDspic) {
    const auto note = Inspect([](VirtualUnit& u) { return u.Note(); });
    EXPECT_EQ(std::memcmp(note.data(), "serviced on the bench", 21), 0);
  }

  const auto back = dir / "back.hex";
  ASSERT_EQ(Run([&] { return chan.RequestDownload(back); }), 0) << Texts();
  THexFile read(static_cast<uint32_t>(chan.Head.ImageSize));
  ASSERT_EQ(read.LoadHex(back), 0) << read.ErrorText;
  const uint32_t first = static_cast<uint32_t>(std::max(0, chan.Image.FirstAddress));
  const Bytes unitFlash = Flash(0, read.Size);
  Bytes downloaded(read.Data, read.Data + read.Size);
  if (family == kFamilySh2) {
    // The application's own first 8 bytes come back from its info block; the records go.
    EXPECT_TRUE(std::equal(downloaded.begin(), downloaded.begin() + 8, image.begin()));
    EXPECT_TRUE(std::all_of(downloaded.begin() + 4028, downloaded.begin() + 4096,
                            [](uint8_t b) { return b == 0xFF; }));
    std::copy(unitFlash.begin(), unitFlash.begin() + 8, downloaded.begin());
    std::copy(unitFlash.begin() + 4028, unitFlash.begin() + 4096, downloaded.begin() + 4028);
  }
  const auto downDiff =
      std::mismatch(downloaded.begin() + first, downloaded.end(), unitFlash.begin() + first);
  EXPECT_TRUE(downDiff.first == downloaded.end())
      << "first difference at 0x" << std::hex << downDiff.first - downloaded.begin();
}

INSTANTIATE_TEST_SUITE_P(Families, PtyJobs, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.profile); });

using PtyJobFaults = PtyJobBase;

// The port's real read timeouts: every retry waits out 800 ms of silence.
TEST_F(PtyJobFaults, UnitFallingSilentMidUploadStaysInItsBootloader) {
  Connect("atmega328");
  const int afterConnect = Inspect([](VirtualUnit& u) { return u.Counters().Frames; });
  ASSERT_EQ(ReadHead(), 0) << Texts();
  Bytes image;
  const auto file = MakeFirmware("240315B_fw.hex", image, 5);
  // The upload reads the head again, clears the booting flag, and is among its pages when
  // the unit falls silent.
  Inspect([&](VirtualUnit& u) {
    const int headFrames = u.Counters().Frames - afterConnect;
    return u.Options().Faults.SilentAfterFrames = u.Counters().Frames + headFrames + 40;
  });
  EXPECT_EQ(Run([&] { return chan.RequestUpload(file); }), 2);
  EXPECT_EQ(chan.SummaryText.Get(), "Uploading - comunication failed, UNFINISHED...");
  EXPECT_EQ(chan.DetailText.Get(), "<NO ack/nack> [0a|01|a0..]")
      << "the retries begin with SND_SPEC";
  const auto [flag, programs] = Inspect([](VirtualUnit& u) {
    const auto seen = std::pair(u.InfoBlock()[47], u.Counters().PagePrograms);
    u.PowerCycle();  // switched off and on: awake again, so the farewell needs no timeout
    return seen;
  });
  EXPECT_NE(flag, 0xA5);
  EXPECT_GT(programs, 1) << "the booting flag's page and then some of the firmware's";
}

// Unplugged mid-upload (the pty's unit side closed): the job says what happened and ends
// without running out its retries against nothing.
TEST_F(PtyJobFaults, UnitUnpluggedMidUploadIsNamed) {
  UnitOptions slow;
  slow.PaceWire = true;
  slow.PageWriteMs = 20;  // keeps the upload going long after the unplug
  Connect("atmega328", slow);
  ASSERT_EQ(ReadHead(), 0) << Texts();
  Bytes image;
  const auto file = MakeFirmware("240315B_fw.hex", image, 7);
  ASSERT_EQ(chan.RequestUpload(file), kPosted);
  while (chan.PhaseProgress.load() == 0 || chan.Step.load() < 4) {
    ASSERT_EQ(chan.Busy.load(), 1) << "the upload ended before the unplug: " << Texts();
    std::this_thread::sleep_for(1ms);
  }
  const auto unplugged = std::chrono::steady_clock::now();
  served.reset();
  ASSERT_TRUE(chan.WaitWhileBusy(60s));
  std::printf(
      "unplug to the job's end: %.0f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - unplugged)
          .count());
  EXPECT_NE(chan.Result.load(), 0);
  EXPECT_EQ(chan.DetailText.Get().rfind(kDeviceGoneText, 0), 0u) << Texts();
  EXPECT_TRUE(chan.PortGone());
  EXPECT_NE(ReadHead(), 0);
  EXPECT_EQ(chan.DetailText.Get().rfind(kDeviceGoneText, 0), 0u) << Texts();
}

// Behind a USB adapter's latency the answer to the check byte comes long after the 1 ms a
// plain port needs; a unit switched on while the host searches still connects by its
// begin byte, and in step: its first frame is answered at once.
TEST(PtyLatency, FreshlyPoweredUnitBehindAnAdapterConnectsByItsBeginByte) {
  unit::PtyOptions pty;
  pty.LatencyMs = 16;
  ServedUnit served(ProfileNamed("atmega328"), {}, pty);
  std::string error;
  ASSERT_TRUE(served.Open(error)) << error;
  CVRKchan chan;
  chan.Opener = PosixPortOpener();
  ASSERT_EQ(chan.Open(served.Path(), 57600), 0);
  chan.SetTimeoutMode(2000);
  uint8_t begin = 0;
  ASSERT_EQ(chan.ReadByte(begin), 1) << "configuring the port plugs the unit in";
  ASSERT_EQ(begin, kBeginByte);

  chan.IdlePolls = 1;                                      // searching for a while already
  chan.NextProbe = std::chrono::steady_clock::now() + 1h;  // only the begin byte can connect
  // A loaded machine may wake the adapter's delivery late enough to spoil one greeting;
  // the unit is then switched on again, as a technician would.
  int powerOns = 1;
  for (; powerOns <= 5 && chan.Connected.load() == 0; ++powerOns) {
    served.Inspect([](VirtualUnit& u) {
      u.PowerCycle();
      return 0;
    });
    for (int attempt = 0; attempt < 200 && chan.Connected.load() == 0; ++attempt) {
      chan.TryConnect();
    }
  }
  ASSERT_EQ(chan.Connected.load(), 1);
  EXPECT_EQ(chan.LastIndex, 1);
  chan.SetTimeoutMode(800);
  EXPECT_EQ(chan.SendCmd(NOP), kFrameOk) << chan.LastError;
  EXPECT_EQ(served.Inspect([](VirtualUnit& u) { return u.Counters().BeginBytes; }), powerOns);
}

// The head read raises a capable unit's speed by reopening the port; when that fails the
// job fails and says why, and no later request runs on against a port that is not there.
TEST_F(PtyJobFaults, FailedReopenInTheSpeedChangeFailsTheJob) {
  Connect("atmega128");
  chan.Opener = [](const std::string&) -> SerialPortPtr { return nullptr; };
  EXPECT_EQ(ReadHead(), 1);
  EXPECT_EQ(chan.SummaryText.Get(), "Read Head - comunication failed...");
  EXPECT_EQ(chan.DetailText.Get().rfind(kDeviceGoneText, 0), 0u) << Texts();
  EXPECT_EQ(chan.PortHandle, nullptr);
  EXPECT_NE(ReadHead(), 0);
  EXPECT_EQ(chan.PortHandle, nullptr) << "a job's speed change does not reopen a lost port";
}

}  // namespace
}  // namespace zazedura
