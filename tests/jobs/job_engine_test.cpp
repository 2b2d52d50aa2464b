// Jobs end to end: a channel with its worker and job engine, a virtual unit of each
// family on the far side of an in-memory line.
#include "jobs_fixture.h"

namespace zazedura::testing {
namespace {

// Expected processor name, page size and line baud after a head read, for each unit profile.
struct HeadCase {
  const char* profile;
  const char* processor;
  int pageSize;
  uint32_t baudAfter;
};

// Each profile gets a fresh connection and head read, and the head is checked against the virtual
// unit's own profile. chan.Stop() at the end of each pass lets the next Connect start over.
TEST_F(Jobs, HeadReadIdentifiesEachFamily) {
  const HeadCase cases[] = {
      {"atmega128", "(Atmel) ATMega128", 256, 115200},
      {"atmega328", "(Atmel) ATMega328", 128, 57600},
      {"atmega8", "(Atmel) ATMega8", 64, 57600},
      {"dspic30f4011", "(Microchip) dsPIC30F4011 (iddev:0x0101)", 128, 57600},
      {"sh7047", "(Renesas SH-2) sh7047", 128, 115200},
      {"atsamc21g18", "(ARM Cortex M0+) ATSAMC21G18", 256, 115200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    Connect(c.profile);
    ASSERT_EQ(ReadHead(), 0) << chan.DetailText.Get() << " / " << chan.SummaryText.Get();
    const DEVICE_HEAD& h = chan.Head;
    // With runs the lambda on the virtual unit; here it hands back a reference to that unit's
    // profile.
    const UnitProfile& p = With([](VirtualUnit& u) -> const UnitProfile& { return u.Profile(); });
    EXPECT_STREQ(h.ProcessorName, c.processor);
    EXPECT_EQ(h.PageSize, c.pageSize);
    // The command-set level must equal the one the unit module derives from family and bootloader
    // version.
    EXPECT_EQ(h.CommandSetLevel, unit::CapabilityLevel(p.Family, p.BootVersion));
    EXPECT_EQ(h.HwState, 0);
    EXPECT_EQ(h.InfoState, 0);
    EXPECT_EQ(h.HwKey, p.HwKey);
    EXPECT_EQ(h.CustomerVersion, p.CustomerVersion);
    EXPECT_EQ(h.ViaTunnel, 0);
    // Bytes 30 to 47 of the info block must match the unit's. They include the version mark at
    // 30..33, the serial byte at 38 and the flag at 47 that the upload test checks.
    EXPECT_EQ(std::memcmp(h.InfoBlock + 30, p.InfoBlock.data() + 30, 18), 0);
    EXPECT_EQ(chan.Image.Size, static_cast<uint32_t>(h.ImageSize));
    EXPECT_EQ(line->Baud(0), c.baudAfter);
    EXPECT_EQ(chan.JobCode.load(), JOB_RDHEAD);
    chan.Stop();
  }
}

// Each family is programmed with a generated image and then checked in several ways: the flash
// against the image, the info block's mark and flag, the note, and a second head read.
TEST_F(Jobs, UploadProgramsVerifiesAndFinishesEachFamily) {
  for (const char* profile :
       {"atmega128", "atmega328", "atmega8", "dspic30f4011", "sh7047", "atsamc21g18"}) {
    SCOPED_TRACE(profile);
    Connect(profile);
    ASSERT_EQ(ReadHead(), 0) << chan.DetailText.Get();
    // The serial byte is saved before the upload so the test can show the upload leaves it
    // unchanged.
    const uint8_t oldSerial = chan.Head.InfoBlock[38];
    Bytes image;
    // The name 240315B becomes mark letter 'B', day 15, month 3, year 24, which must appear at
    // info bytes 30..33 after the upload.
    const auto file = MakeFirmware("240315B_fw.hex", image, 7);
    std::memset(chan.Head.NoteToWrite, 0, 128);
    std::memcpy(chan.Head.NoteToWrite, "serviced on the bench", 21);
    ASSERT_EQ(Run([&] { return chan.RequestUpload(file); }), 0)
        << chan.DetailText.Get() << " / " << chan.SummaryText.Get();

    const DEVICE_HEAD& h = chan.Head;
    const int family = h.Family;
    // FirstAddress can be negative, so it is clamped to 0.
    uint32_t from = static_cast<uint32_t>(std::max(0, chan.Image.FirstAddress));
    const uint32_t to = ApplicationEnd();
    if (family == kFamilyDspic || family == kFamilySh2) from = 8;  // the unit's own reset vector
    Bytes flash = Flash(from, to);
    Bytes expected(image.begin() + from, image.begin() + to);
    if (family == kFamilySh2) {  // the note and info block live inside the application area
      // 0xF54 to 0x1000 is 172 bytes: the 128-byte note followed by the 44-byte info block. These
      // bytes are zeroed on both sides so they do not count as differences.
      std::fill(flash.begin() + (0xF54 - from), flash.begin() + (0x1000 - from), 0);
      std::fill(expected.begin() + (0xF54 - from), expected.begin() + (0x1000 - from), 0);
    }
    // The reported address adds back from, because both buffers start there.
    const auto diff = std::mismatch(flash.begin(), flash.end(), expected.begin());
    EXPECT_TRUE(diff.first == flash.end())
        << "first difference at 0x" << std::hex << from + (diff.first - flash.begin());

    const auto info = With([](VirtualUnit& u) { return u.InfoBlock(); });
    // 0xA5 in byte 47 is the boot flag that FinishBoot writes and ClearBootSign turns into 0xFF.
    EXPECT_EQ(info[47], 0xA5);
    EXPECT_EQ(info[30], 'B');
    EXPECT_EQ(info[31], 15);
    EXPECT_EQ(info[32], 3);
    EXPECT_EQ(info[33], 24);
    EXPECT_EQ(info[38], oldSerial);  // the first-programming stamp stays
    // The note is not checked on dsPIC units.
    if (family != kFamilyDspic) {
      const auto note = With([](VirtualUnit& u) { return u.Note(); });
      EXPECT_EQ(std::memcmp(note.data(), "serviced on the bench", 21), 0);
    }
    ASSERT_EQ(ReadHead(), 0);
    EXPECT_EQ(chan.Head.InfoState, 0);
    // Only AVR units with a nonzero command-set level are checked for the lock: bits 0x30 of fuse
    // byte 1 must be cleared.
    if (family == kFamilyAvr && chan.Head.CommandSetLevel != 0) {
      EXPECT_EQ(chan.Head.FuseBytes[1] & 0x30, 0);  // boot section locked
    }
    chan.Stop();
  }
}

TEST_F(Jobs, DownloadReadsTheApplicationBack) {
  for (const char* profile : {"atmega328", "dspic30f4011", "sh7047", "atsamc21g18"}) {
    SCOPED_TRACE(profile);
    Connect(profile);
    ASSERT_EQ(ReadHead(), 0);
    const auto file = dir / "back.hex";
    ASSERT_EQ(Run([&] { return chan.RequestDownload(file); }), 0) << chan.DetailText.Get();
    THexFile back(static_cast<uint32_t>(chan.Head.ImageSize));
    ASSERT_EQ(back.LoadHex(file), 0) << back.ErrorText;
    // The comparison skips the first 8 bytes, or starts at 0xC000 on SAMC units. On SH-2 units it
    // stops at 0xF54, where the note begins.
    const uint32_t from = chan.Head.Family == kFamilySamc ? 0xC000u : 8u;
    const uint32_t to = chan.Head.Family == kFamilySh2 ? 0xF54u : back.Size;
    EXPECT_TRUE(Flash(from, to) == Bytes(back.Data + from, back.Data + to));
    chan.Stop();
  }
}

TEST_F(Jobs, HeadReadOfASilentUnitGivesUpAfterFourAttempts) {
  UnitOptions options;
  options.Faults.SilentAfterFrames = 1;  // the NOP of the connection, then nothing
  Connect("atmega328", options);
  // The head read returns 1 after four attempts. The summary and detail texts are compared
  // exactly.
  EXPECT_EQ(ReadHead(), 1);
  EXPECT_EQ(chan.SummaryText.Get(), "Read Head - comunication failed...");
  EXPECT_EQ(chan.DetailText.Get(), "<error rdmsg WHAT> [01|01|00..]");
  EXPECT_EQ(chan.RetryCount, 4);
}

TEST_F(Jobs, UploadOfAMissingFileFailsAfterTheHeadRead) {
  Connect("atmega328");
  // The result is 3, and HwState 0 shows that the head read succeeded before loading the file
  // failed.
  EXPECT_EQ(Run([&] { return chan.RequestUpload(dir / "missing.hex"); }), 3);
  EXPECT_EQ(chan.SummaryText.Get(), "HEX lodaing - failed...");
  EXPECT_FALSE(chan.DetailText.Empty());
  EXPECT_EQ(chan.Head.HwState, 0);
}

TEST_F(Jobs, OneVerifyMismatchRepeatsTheUploadTwoEndIt) {
  // With one wrong page, a single verify mismatch repeats the upload and it succeeds. With 1000,
  // every attempt mismatches, the job returns 2 and the boot flag is never set.
  for (int wrong : {1, 1000}) {
    SCOPED_TRACE(wrong);
    UnitOptions options;
    options.Faults.WrongPageWrites = wrong;
    Connect("atmega8", options);  // a basic bootloader: verified by reading back
    ASSERT_EQ(ReadHead(), 0);
    Bytes image;
    const auto file = MakeFirmware("120601A_fw.hex", image, 3);
    const int result = Run([&] { return chan.RequestUpload(file); });
    if (wrong == 1) {
      EXPECT_EQ(result, 0) << chan.SummaryText.Get();
    } else {
      EXPECT_EQ(result, 2);
      EXPECT_EQ(chan.SummaryText.Get(), "Verifying - doesn't match (repeatly), UNFINISHED...");
      EXPECT_EQ(chan.DetailText.Get(), "");
      EXPECT_NE(With([](VirtualUnit& u) { return u.InfoBlock()[47]; }), 0xA5);
    }
    chan.Stop();
  }
}

TEST_F(Jobs, WithoutVerificationAWrongPageGoesUnnoticed) {
  // NonVerify turns verification off, so the one wrong page cannot be seen and the upload returns
  // 0.
  NonVerify = 1;
  UnitOptions options;
  options.Faults.WrongPageWrites = 1;
  Connect("atmega8", options);
  ASSERT_EQ(ReadHead(), 0);
  Bytes image;
  const auto file = MakeFirmware("120601A_fw.hex", image, 3);
  EXPECT_EQ(Run([&] { return chan.RequestUpload(file); }), 0);
}

TEST_F(Jobs, NoisyCableStillProgramsCorrectly) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    UnitOptions quiet;
    Connect("atmega8", quiet);  // basic bootloader: every page is read back
    ASSERT_EQ(ReadHead(), 0);
    Bytes image;
    const auto file = MakeFirmware("120601A_fw.hex", image, seed);
    // The noise is turned on only after the head read, so only the upload is exposed to it. Losses
    // and corruption toward the host are set twice as high as toward the unit.
    With([seed](VirtualUnit& u) {
      auto& f = u.Options().Faults;
      f.Seed = seed;
      f.CorruptToUnit = 0.0001;
      f.LoseToUnit = 0.0001;
      f.CorruptToHost = 0.0002;
      f.LoseToHost = 0.0002;
    });
    ASSERT_EQ(Run([&] { return chan.RequestUpload(file); }), 0)
        << chan.DetailText.Get() << " / " << chan.SummaryText.Get();
    const uint32_t to = ApplicationEnd();
    // The whole application area from address 0 must match the image despite the noise.
    EXPECT_TRUE(Flash(0, to) == Bytes(image.begin(), image.begin() + to));
    EXPECT_EQ(With([](VirtualUnit& u) { return u.InfoBlock()[47]; }), 0xA5);
    chan.Stop();
  }
}

TEST_F(Jobs, SingleBytesAndDirectWrites) {
  Connect("atmega128");
  ASSERT_EQ(ReadHead(), 0);
  // Each request returns only once it has run, so value can be read on the very next line.
  EXPECT_EQ(chan.RequestWriteByte(0x0100, 0x5A), kPosted);
  uint8_t value = 0;
  EXPECT_EQ(chan.RequestReadByte(0x0100, value), kPosted);
  EXPECT_EQ(value, 0x5A);

  const int protectLow = chan.Head.ProtectLow;
  const uint8_t data[1] = {0x42};
  // A direct write just below ProtectLow lands in flash. One at ProtectLow is skipped but still
  // reports success, and flash stays unchanged there.
  EXPECT_EQ(chan.RequestDirectWrite(protectLow - 1, data, 1), kPosted);
  EXPECT_EQ(Flash(protectLow - 1, protectLow)[0], 0x42);
  const Bytes bootBefore = Flash(protectLow, protectLow + 1);
  EXPECT_EQ(chan.RequestDirectWrite(protectLow, data, 1), kPosted);  // skipped, still success
  EXPECT_EQ(Flash(protectLow, protectLow + 1), bootBefore);
}

TEST_F(Jobs, EepromRoundTripOverTwoWireAndDirect) {
  for (const char* profile : {"atmega328", "sh7047"}) {
    SCOPED_TRACE(profile);
    Connect(profile);
    ASSERT_EQ(ReadHead(), 0);
    const auto in = dir / "in.bin";
    Bytes data(100);
    // The fill pattern is i * 13 + 1, kept to a byte.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 100);
    // 0x4000 bytes are asked for but the file holds 100. The length is cut to 100, so the status
    // shows 0x0030 to 0x0093, since 0x30 + 100 - 1 = 0x93.
    ASSERT_EQ(Run([&] { return chan.RequestEepromWrite(0x0030, 0x4000, in); }), 0)
        << chan.DetailText.Get() << " / " << chan.SummaryText.Get();
    EXPECT_EQ(chan.BlockLength.load(), 100);  // cut to the file
    EXPECT_EQ(chan.StatusText.Get(), "Uploading EE <0x0030-0x0093>");
    const auto eeprom = With([](VirtualUnit& u) {
      auto e = u.Eeprom();
      return Bytes(e.begin() + 0x30, e.begin() + 0x30 + 100);
    });
    EXPECT_TRUE(eeprom == data);

    const auto out = dir / "out.bin";
    ASSERT_EQ(Run([&] { return chan.RequestEepromRead(0x0030, 100, out); }), 0)
        << chan.DetailText.Get();
    std::ifstream stored(out, std::ios::binary);
    Bytes back((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(back == data);
    chan.Stop();
  }
}

TEST_F(Jobs, TunnelReachesTheInnerUnitAndLeavesIt) {
  Connect("atsamc21g18");
  ASSERT_EQ(ReadHead(), 0);
  // result starts at -5 so the test can tell that the request really wrote it.
  int result = -5;
  // Test 0 enters the tunnel to the inner ATMega328 and the head then describes it. Test 255
  // leaves the tunnel and the outer unit's head is back.
  ASSERT_EQ(chan.RequestTest(0, result), kPosted);
  EXPECT_EQ(result, 0) << chan.DetailText.Get();
  EXPECT_EQ(chan.Head.ViaTunnel, 1);
  EXPECT_STREQ(chan.Head.ProcessorName, "(Atmel) ATMega328");
  ASSERT_EQ(chan.RequestTest(255, result), kPosted);
  EXPECT_EQ(result, 0) << chan.DetailText.Get();
  EXPECT_EQ(chan.Head.ViaTunnel, 0);
  EXPECT_STREQ(chan.Head.ProcessorName, "(ARM Cortex M0+) ATSAMC21G18");
}

TEST_F(Jobs, ProgressReachesTheEndOfTheCountedPhases) {
  Connect("atmega328");
  ASSERT_EQ(ReadHead(), 0);
  Bytes image;
  const auto file = MakeFirmware("231105A_fw.hex", image, 5);
  ASSERT_EQ(chan.RequestUpload(file), kPosted);
  int last = 0;
  // Progress is polled until the job is no longer busy. Values are checked only when GetProgress
  // returns 0: the total must never fall, and neither value may exceed 1000.
  while (chan.Busy.load() != 0) {
    int total = 0, phase = 0;
    if (chan.GetProgress(total, phase) == 0) {
      EXPECT_GE(total, last);  // never runs backwards without a verify mismatch
      EXPECT_LE(total, 1000);
      EXPECT_LE(phase, 1000);
      last = total;
    }
    chan.WaitWhileBusy(2ms);
  }
  EXPECT_EQ(chan.Result.load(), 0);
  // At the end TotalWeight must equal entry 6 of PhaseBase.
  EXPECT_EQ(chan.TotalWeight.load(), chan.PhaseBase[6].load());
}

}  // namespace
}  // namespace zazedura::testing
