// What must never happen to a unit or a file, whatever the unit, the cable or the
// user does: the checks around the jobs.
#include "device/workstation.h"
#include "firmware/line_source.h"
#include "jobs_fixture.h"
#include "link/frame_layer.h"

namespace zazedura::testing {
namespace {

// Environment variables for one test, restored afterwards.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the string must outlive this object; the old value is
  // copied into old_ before setenv runs, because setenv may invalidate the pointer getenv
  // returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was absent before the test is unset again rather than left set to an empty
    // string.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(Jobs, UnitThatStopsAnsweringIsLeftInItsBootloader) {
  Connect("atmega328");
  ASSERT_EQ(ReadHead(), 0);
  Bytes image;
  const auto file = MakeFirmware("231105A_fw.hex", image, 9);
  // SilentAfterFrames counts from the frames the connection and head read already used, so the
  // unit falls silent 120 frames into the upload itself.
  With([](VirtualUnit& u) { u.Options().Faults.SilentAfterFrames = u.Counters().Frames + 120; });
  EXPECT_EQ(Run([&] { return chan.RequestUpload(file); }), 2);
  EXPECT_EQ(chan.SummaryText.Get(), "Uploading - comunication failed, UNFINISHED...");
  // A finished upload leaves 0xA5 in byte 47 of the info block (see
  // SecondUploadKeepsTheFirstProgrammingStamp), so a different value means the unit stays in its
  // bootloader.
  EXPECT_NE(With([](VirtualUnit& u) { return u.InfoBlock()[47]; }), 0xA5);
}

struct FalseAckCase {
  const char* name;
  // Chooses whether the forged acknowledge keeps bit 7 or has it cleared, so both forms of the
  // damaged NACK are tried.
  bool bit7;
};

// The unit refuses a damaged page write with a NACK, and the NACK is damaged in turn into
// the ACK that would have followed. The host goes on to the next page without setting the
// address; the unit, still at the refused page, writes the next page's data there and
// answers one index behind. The refused page must end up right all the same.
TEST_F(Jobs, ANackDamagedIntoAnAckLeavesNoPageWrong) {
  const FalseAckCase cases[] = {
      {"the ACK whole", true},
      {"the ACK without bit 7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect("atmega328");
    ASSERT_EQ(ReadHead(), 0);
    THexFile firmware(static_cast<uint32_t>(chan.Head.ImageSize));
    std::mt19937 rng(5);
    // Every byte up to the application end is filled, unlike MakeFirmware's sparse pages, so a
    // page written with its neighbour's data cannot match by chance and shows in the final
    // comparison.
    for (uint32_t a = 0; a < ApplicationEnd(); ++a) firmware.Data[a] = static_cast<uint8_t>(rng());
    const auto file = dir / "240301A_fw.hex";
    ASSERT_EQ(firmware.StoreHex(file), 0);
    // The first byte of a page-write frame, used below to count page writes among the host's
    // frames.
    constexpr uint8_t kPageWrite = kErasePage | kWritePage | SND_DATA;
    int pageFrames = 0;
    bool falsify = false;
    With([&](VirtualUnit& u) {
      u.SetOutput([&](const uint8_t* bytes, std::size_t count, uint32_t) {
        // Only a one-byte answer with bit 0x10 clear is taken as the NACK; falsify is cleared at
        // once so only the first such answer is forged.
        if (falsify && count == 1 && (bytes[0] & 0x10) == 0) {
          falsify = false;
          // The forged ACK carries the index after the NACK's, so the host reads it as the
          // acknowledge of a successful write and moves on.
          uint8_t ack = MakeAckByte(true, NextIndex(bytes[0] & 0x0F));
          if (!c.bit7) ack &= 0x7F;
          line->Feed(0, &ack, 1);
          return;
        }
        line->Feed(0, bytes, count);
      });
    });
    line->SetWriteHook(0, [&](const uint8_t* b, std::size_t n) {
      Bytes frame(b, b + n);
      // The fifth page-write frame gets one bit of byte 10 flipped so the unit refuses it; falsify
      // then arms the output hook for the unit's answer to that frame.
      if (n > 8 && frame[0] == kPageWrite && ++pageFrames == 5) {
        frame[10] ^= 0x01;
        falsify = true;
      }
      With([&](VirtualUnit& u) {
        u.Receive(frame.data(), frame.size(), line->Baud(0));
        u.LineIdle();
      });
    });
    EXPECT_EQ(Run([&] { return chan.RequestUpload(file); }), 0) << chan.DetailText.Get();
    // falsify is cleared only when the forged ACK went out, so if it is still set the scenario
    // never happened and a passing flash comparison proves nothing.
    EXPECT_FALSE(falsify) << "the NACK was never damaged";
    // The comparison starts at the image's first address, since the host writes nothing below it.
    const uint32_t from = static_cast<uint32_t>(chan.Image.FirstAddress);
    EXPECT_EQ(Flash(from, ApplicationEnd()),
              Bytes(firmware.Data + from, firmware.Data + ApplicationEnd()));
    // The write hook captures this iteration's locals (c, falsify, pageFrames), so it is removed
    // and the unit dropped before they go out of scope and the next case connects afresh.
    chan.Stop();
    line->SetWriteHook(0, nullptr);
    unit.reset();
  }
}

TEST_F(Jobs, FinishPhaseReadsAsComplete) {
  Connect("dspic30f4011");  // no lock step: a pass ends on entering the finish phase
  ASSERT_EQ(ReadHead(), 0);
  Bytes image;
  const auto file = MakeFirmware("231105A_fw.hex", image, 2);
  // The unit falls silent at the finish, so that the job is seen between passes there.
  std::atomic<int> total{-1}, phase{-1};
  chan.JobPass = [&](CVRKchan& ch) {
    if (ch.Step.load() == 12) {
      unit->With(
          [](VirtualUnit& u) { u.Options().Faults.SilentAfterFrames = u.Counters().Frames; });
    }
    // The total < 0 check keeps only the first pass seen at step 13, so later passes cannot
    // overwrite the reading.
    if (ch.Step.load() == 13 && total.load() < 0) {
      int t = 0, p = 0;
      ch.GetProgress(t, p);
      total = t;
      phase = p;
    }
    RunJobPass(ch);
  };
  Run([&] { return chan.RequestUpload(file); });
  EXPECT_EQ(total.load(), 1000);
  EXPECT_EQ(phase.load(), 0);
}

TEST_F(Jobs, Sh2FileCannotMarkAHalfWrittenUnitBootable) {
  Connect("sh7047");
  ASSERT_EQ(ReadHead(), 0);
  THexFile firmware(static_cast<uint32_t>(chan.Head.ImageSize));
  for (uint32_t a = 0; a < 0x1000; ++a) firmware.Data[a] = static_cast<uint8_t>(a * 7);
  firmware.Data[0xFD4 + 41] = 0xA5;  // a booting flag in the file's own info block area
  const auto file = dir / "240301A_fw.hex";
  ASSERT_EQ(firmware.StoreHex(file), 0);
  chan.JobPass = [&](CVRKchan& ch) {
    if (ch.Step.load() == 12) {  // the pages are written; the finish never comes
      unit->With(
          [](VirtualUnit& u) { u.Options().Faults.SilentAfterFrames = u.Counters().Frames; });
    }
    RunJobPass(ch);
  };
  EXPECT_EQ(Run([&] { return chan.RequestUpload(file); }), 2);
  EXPECT_EQ(chan.SummaryText.Get(), "Finish - comunication failed, PROPABLY UNFINISHED...");
  // The booting flag placed in the file's info block area must not reach the unit's info block
  // when the finish never runs.
  EXPECT_NE(With([](VirtualUnit& u) { return u.InfoBlock()[47]; }), 0xA5);
}

TEST_F(Jobs, SecondUploadKeepsTheFirstProgrammingStamp) {
  Connect("atmega128");
  ASSERT_EQ(ReadHead(), 0);
  Bytes image;
  const auto first = MakeFirmware("240101A_fw.hex", image, 1);
  ASSERT_EQ(Run([&] { return chan.RequestUpload(first); }), 0);
  const auto stamped = With([](VirtualUnit& u) { return u.InfoBlock(); });
  ASSERT_EQ(ReadHead(), 0);
  const auto second = MakeFirmware("240202B_fw.hex", image, 2);
  ASSERT_EQ(Run([&] { return chan.RequestUpload(second); }), 0);
  const auto info = With([](VirtualUnit& u) { return u.InfoBlock(); });
  // The stamp in bytes 38 to 45 stays as the first upload left it, while bytes 30 and 31 are
  // checked against values that differ from the first upload.
  EXPECT_TRUE(std::equal(info.begin() + 38, info.begin() + 46, stamped.begin() + 38));
  EXPECT_EQ(info[30], 'B');
  EXPECT_EQ(info[31], 2);
  EXPECT_EQ(info[47], 0xA5);
}

TEST_F(Jobs, BrokenStampIsRenewedWithTheWorkstationNumber) {
  const auto root = dir / "root";
  std::filesystem::create_directories(root);
  // The workstation file gives PC17; the 17 is expected later in byte 39 of the renewed stamp.
  std::ofstream(root / "test_zedrik.txt") << "PC17\n";
  ScopedEnv env("ZAZEDURA_SYSTEM_ROOT", root.string());
  auto profile = ProfileNamed("atmega128");
  profile.InfoBlock[44] = 13;  // month 13: the serial number's date is invalid
  Connect(profile);
  ASSERT_EQ(ReadHead(), 0);
  // InfoState 4 is the state the head read reports for this unit, whose stamp has an impossible
  // month.
  EXPECT_EQ(chan.Head.InfoState, 4);
  Bytes image;
  const auto file = MakeFirmware("240101A_fw.hex", image, 1);
  ASSERT_EQ(Run([&] { return chan.RequestUpload(file); }), 0);
  const auto info = With([](VirtualUnit& u) { return u.InfoBlock(); });
  EXPECT_EQ(info[39], 17);
  // After the upload the month byte must lie in 1 to 12, so the invalid stamp was replaced rather
  // than kept.
  EXPECT_GE(info[44], 1);
  EXPECT_LE(info[44], 12);
}

class ReferenceFiles : public Jobs {
 protected:
  // The unit's own bootloader as a HEX file, optionally with one byte left out.
  void WriteReference(const std::string& name, bool dropLastByte, bool corrupt = false) {
    const auto folder = Folder();
    std::filesystem::create_directories(folder);
    const DEVICE_HEAD& h = chan.Head;
    // BootLength counts 256-byte blocks: a BootStart of 0x1F000 with a length of 16 gives an end
    // of 0x1F000 + 0x1000 = 0x20000.
    const uint32_t end = static_cast<uint32_t>(h.BootStart + 256 * h.BootLength);
    THexFile image(end);
    const Bytes boot = Flash(static_cast<uint32_t>(h.BootStart), end);
    std::copy(boot.begin(), boot.end(), image.Data + h.BootStart);
    // Setting the last byte to 0xFF makes the file differ from the flash in that one byte, unless
    // the flash already holds 0xFF there.
    if (dropLastByte) image.Data[end - 1] = 0xFF;
    ASSERT_EQ(image.StoreHex(folder / name), 0);
    if (corrupt) {
      std::fstream f(folder / name, std::ios::in | std::ios::out | std::ios::binary);
      // Overwriting the character at offset 10 damages the HEX text so the file cannot be read as
      // a reference.
      f.seekp(10);
      f.put('F');
    }
  }
  std::filesystem::path Folder() const { return dir / "refs"; }
};

TEST_F(ReferenceFiles, BootloaderMustMatchOneReference) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> files;  // name, 0 exact / 1 one byte short / 2 bad
    int result;
  } cases[] = {
      {"no folder", {}, 0},
      {"only another key", {{"0x1088-a.hex", 1}}, 0},
      {"exact", {{"0x0105-release.hex", 0}}, 0},
      {"one byte short", {{"0x0105-release.hex", 1}}, 1},
      {"second file matches", {{"0x0105-a.hex", 1}, {"0x0105-b.hex", 0}}, 0},
      {"unreadable file only", {{"0x0105-broken.hex", 2}}, 0},
  };
  // The variable points at the reference folder for every case; each case clears the folder first
  // so no file carries over.
  ScopedEnv env("ZAZEDURA_TESTBL", Folder().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Folder());
    Connect("atmega128");  // key 0x0105, serial year 24: checked
    ASSERT_EQ(ReadHead(), 0);
    // References are made from the unit's own flash, which needs the head read above; the second
    // ReadHead then checks the bootloader against them.
    for (const auto& [name, kind] : c.files) WriteReference(name, kind == 1, kind == 2);
    // A result of 0 covers the cases with no folder, a file for another key only, a match in any
    // one file, and an unreadable file only; a single mismatching file for this key gives 1.
    if (c.result == 0) {
      EXPECT_EQ(ReadHead(), 0) << chan.DetailText.Get();
    } else {
      EXPECT_EQ(ReadHead(), 1);
      EXPECT_EQ(chan.SummaryText.Get(), "BOOTLOADER verify FAIL");
      EXPECT_EQ(chan.DetailText.Get(), "BOOTLOADER verify FAIL");
    }
    chan.Stop();
  }
}

TEST_F(Jobs, NonVerifyMarkerLivesInTheSystemRoot) {
  const auto root = dir / "root";
  std::filesystem::create_directories(root);
  ScopedEnv env("ZAZEDURA_SYSTEM_ROOT", root.string());
  EXPECT_FALSE(NonVerifyMarkerPresent());
  std::ofstream(root / "Test_Zedrik_vrk.txt") << "\n";
  // Only the file's presence counts; its content is a single line break.
  EXPECT_TRUE(NonVerifyMarkerPresent());
}

// Stop arrives while the firmware is being loaded.
CVRKchan* loadingChannel = nullptr;
// StopWhileLoading takes no captures, so it reaches the test's channel, promise and file text
// through these globals.
std::promise<void>* loadingStarted = nullptr;
std::string loadingText;

// Runs when the job starts loading the file: it requests a stop, lets the test go on, then still
// returns the full text so loading itself does not fail.
std::unique_ptr<LineSource> StopWhileLoading() {
  loadingChannel->StopRequest.store(1);
  loadingStarted->set_value();
  return std::make_unique<BufferLineSource>(loadingText, LineEnds::Text);
}

TEST_F(Jobs, StopDuringLoadNeverClearsTheBootingFlag) {
  Connect("atmega328");
  ASSERT_EQ(ReadHead(), 0);
  Bytes image;
  const auto file = MakeFirmware("231105A_fw.hex", image, 4);
  std::ifstream in(file, std::ios::binary);
  loadingText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::promise<void> started;
  loadingChannel = &chan;
  loadingStarted = &started;
  SetLoadHexSource(StopWhileLoading);
  ASSERT_EQ(chan.RequestUpload(file), kPosted);
  started.get_future().wait();
  EXPECT_EQ(chan.Stop(), 0);
  SetLoadHexSource(nullptr);
  EXPECT_EQ(chan.Result.load(), -1);
  // Byte 47 still holds 0xA5, so a stop during the load left the unit bootable.
  EXPECT_EQ(With([](VirtualUnit& u) { return u.InfoBlock()[47]; }), 0xA5);
}

TEST_F(Jobs, EepromFilesAndLimits) {
  Connect("atmega328");
  ASSERT_EQ(ReadHead(), 0);
  EXPECT_EQ(chan.RequestEepromRead(0, 40000, dir / "x.bin"), kJobFailed);  // beyond the buffer
  EXPECT_EQ(chan.RequestEepromWrite(0, -1, dir / "x.bin"), kJobFailed);
  // Both requests are rejected before anything is posted, so JobCode still shows the head read
  // that ran last.
  EXPECT_EQ(chan.JobCode.load(), JOB_RDHEAD);  // nothing posted

#ifndef _WIN32  // a disk that is always full
  // Every write to /dev/full fails, which exercises the storing error path after a successful
  // download.
  EXPECT_EQ(Run([&] { return chan.RequestEepromRead(0, 64, "/dev/full"); }), 2);
  EXPECT_EQ(chan.DetailText.Get(), "can't write file");
  EXPECT_EQ(chan.SummaryText.Get(), "Storing BIN file - storing failed...");
#endif

  EXPECT_EQ(Run([&] { return chan.RequestEepromWrite(0, 64, dir / "missing.bin"); }), 2);
  EXPECT_EQ(chan.DetailText.Get(), "can't open file");
  EXPECT_EQ(chan.SummaryText.Get(), "Loading BIN file - failed...");
}

TEST_F(Jobs, TwoWireTransferNeedsTheUnitsOwnRegisters) {
  auto profile = ProfileNamed("atmega328");
  profile.ProcessorCode = 3;  // an ATmega8 board with a TWI EEPROM key: no register set listed
  Connect(profile);
  ASSERT_EQ(ReadHead(), 0);
  EXPECT_EQ(Run([&] { return chan.RequestEepromRead(0, 16, dir / "x.bin"); }), 2);
  EXPECT_EQ(chan.SummaryText.Get(), "Downloading EE - comunication failed...");
}

TEST_F(Jobs, DirectWriteUsesItsOwnCopyOfTheData) {
  std::atomic<int> connect{0};
  line = MemoryLine::Create();
  line->SetInstantTimeouts(true);
  chan.Opener = line->Opener(0);
  ASSERT_EQ(chan.Open("mem", 57600), 0);
  unit = std::make_unique<AttachedUnit>(line, ProfileNamed("atmega328"), UnitOptions{},
                                        AttachedUnit::Setup{.PowerOn = false});
  AttachJobEngine(chan);
  // While connect is 0 the worker never tries to connect, so the write below is requested with no
  // unit on the line.
  chan.ConnectAttempt = [&](CVRKchan& ch) {
    if (connect.load() != 0) ch.TryConnect();
  };
  ASSERT_EQ(chan.Start(), 0);
  {
    uint8_t data[2] = {0x12, 0x34};
    // The request returns kLinkDropped, yet the job still runs once the unit connects, as the
    // result and the flash contents show.
    EXPECT_EQ(chan.RequestDirectWrite(0x0100, data, 2), kLinkDropped);
    data[0] = data[1] = 0xEE;  // the caller's buffer is gone or reused
  }
  chan.Head.ProtectLow = 0x7000;  // as a head read of this unit will find
  chan.Head.ProtectHigh = 0x7FFF;
  connect = 1;
  // Power cycling lets the unit send its begin byte now that the connection attempt is enabled.
  unit->PowerCycle();
  ASSERT_TRUE(chan.WaitWhileBusy(10s));
  EXPECT_EQ(chan.Result.load(), 0);
  EXPECT_EQ(Flash(0x0100, 0x0102), (Bytes{0x12, 0x34}));
}

TEST_F(Jobs, ImpossibleMemoryMapIsACorruptedRecord) {
  auto profile = ProfileNamed("atsamc21g18");
  profile.FlashBytes = 0xC000;  // nothing above the application start
  // Profiles that CheckProfile rejects cannot be attached, so the test is skipped rather than
  // failed.
  if (!unit::CheckProfile(profile).empty()) GTEST_SKIP() << unit::CheckProfile(profile);
  Connect(profile);
  EXPECT_EQ(ReadHead(), 1);
  EXPECT_EQ(chan.Head.HwState, 8);
  EXPECT_EQ(chan.DetailText.Get(), "HW table is corrupted");
}

}  // namespace
}  // namespace zazedura::testing
