// The service commands of the window against a unit: download, EEPROM, single bytes,
// tunnel, and the head read that hangs.
#include <fstream>

#include "window_fixture.h"

namespace zazedura::testing {
namespace {

// The name the dialog returns is only a base: the stored file gets the unit's version-mark prefix
// in front and .hex behind, in the folder chosen. The 240317 prefix follows the atmega128 mark's
// year 24, month 3 and day 17.
TEST_F(WindowTest, DownloadIsNamedAfterTheUnitInTheChosenFolder) {
  Create();
  ConnectUnit("atmega128");
  std::filesystem::create_directories(dir / "out");
  view.files.push_back((dir / "out" / "backup").string());
  form->Download();
  ASSERT_EQ(view.dialogs.size(), 1u);
  EXPECT_TRUE(view.dialogs[0].Save);
  EXPECT_EQ(view.dialogs[0].Filter, "Intel hex (*.hex)|*.HEX");
  // Drives the window until the status reports the file stored; on failure the current status is
  // printed.
  ASSERT_TRUE(TickUntil([&] { return StatusIs("HEX succesfully stored"); })) << Status();
  const auto target = dir / "out" / "240317B+Stenvar_Duo_backup.hex";
  EXPECT_EQ(form->FileName(), target.string());
  EXPECT_EQ(Shown(Control::EditFile).Text, target.string());
  EXPECT_TRUE(std::filesystem::exists(target));
  // After a download the window is back at its full height.
  EXPECT_EQ(form->ClientHeight(), form->FullHeight);
  // Waits for the download state to return to 0 and the session to go idle, so the head read that
  // follows has run.
  ASSERT_TRUE(
      TickUntil([&] { return form->DownloadState() == 0 && !form->Session().View().Busy; }));
  EXPECT_TRUE(StatusIs("HEX succesfully stored"));  // the head read again says nothing
}

TEST_F(WindowTest, DownloadOfAUnitWithoutVersionUsesTheMarker) {
  // A copy of the profile is changed, so the shared table keeps its valid info block.
  auto profile = *unit::FindProfile("atmega128");
  // An info block of all 0xFF carries no version mark, so the name starts with noversion instead.
  profile.InfoBlock.fill(0xFF);
  Create();
  Tick();
  form->Connect(true);
  PowerOn(profile);
  // HwState 0 means the head read has finished before the download begins.
  ASSERT_TRUE(TickUntil([&] { return form->Session().Unit().Head.HwState == 0; }));
  view.files.push_back((dir / "b.hex").string());
  form->Download();
  ASSERT_TRUE(TickUntil([&] { return StatusIs("HEX succesfully stored"); })) << Status();
  EXPECT_EQ(form->FileName(), (dir / "noversion_Stenvar_Duo_b.hex").string());
}

// With testLevel 0, Download does nothing: no dialog opens and the state stays 0.
TEST_F(WindowTest, DownloadNeedsATestLevel) {
  testLevel = 0;
  Create();
  form->Download();
  EXPECT_TRUE(view.dialogs.empty());
  EXPECT_EQ(form->DownloadState(), 0);
}

// A file that cannot be opened yields an empty vector.
std::vector<uint8_t> ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A 16384-byte EEPROM ends at 0x3fff, so 0x3ff0..0x5000 is cut to 16 bytes, written to tail.bin.
TEST_F(WindowTest, EepromReadIsCutAtTheEnd) {
  Create();
  ConnectUnit("atmega128");  // 16384 bytes
  unit->With([](unit::VirtualUnit& u) {
    // Each byte is its index times 3, cut to 8 bits, so byte 0x3ff0 holds 0xBFD0 & 0xFF = 0xD0.
    for (std::size_t i = 0; i < u.Eeprom().size(); ++i) u.Eeprom()[i] = static_cast<uint8_t>(i * 3);
  });
  form->EditChanged(Control::EditEEfrom, "0x3ff0");
  form->EditChanged(Control::EditEEto, "0x5000");
  view.files.push_back((dir / "tail").string());
  form->ButtonERClick();
  ASSERT_TRUE(TickUntil([&] { return StatusIs("EE data (BIN) succesfully stored"); })) << Status();
  const auto bytes = ReadAll(dir / "tail.bin");
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[0], static_cast<uint8_t>(0x3ff0 * 3));
}

struct RangeCase {
  const char* From;
  const char* To;
  const char* Says;  // a piece of the refusal
};

TEST_F(WindowTest, EepromRangesThatCannotBeMovedAreRefusedWithAReason) {
  Create();
  ConnectUnit("atmega128");
  // 0x4000 starts right past the 16 KiB EEPROM; 0x20 to 0x10 runs backwards; 0xffffffff must be
  // refused as below 0 rather than wrap; 0x7fffffff lies far past the end.
  const RangeCase cases[] = {
      {"0x4000", "0x4010", "outside the EEPROM"},
      {"0x0020", "0x0010", "before the first"},
      {"0xffffffff", "0x10", "below 0"},
      {"0x7fffffff", "0x7fffffff", "outside the EEPROM"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.From) + " " + c.To);
    form->EditChanged(Control::EditEEfrom, c.From);
    form->EditChanged(Control::EditEEto, c.To);
    // Each range is tried for read and write, with the status cleared first so that a message left
    // by the previous click cannot pass the check.
    for (const bool write : {false, true}) {
      form->ClearStatus(100);
      write ? form->ButtonEWClick() : form->ButtonERClick();
      EXPECT_NE(Status().find(c.Says), std::string::npos) << Status();
      EXPECT_EQ(form->StatusLine().Color, kRed);
    }
  }
  // Every refusal comes before any file dialog and never marks the session busy.
  EXPECT_TRUE(view.dialogs.empty());
  EXPECT_FALSE(form->Session().View().Busy);
}

TEST_F(WindowTest, EepromWriteFromAFile) {
  Create();
  ConnectUnit("atmega128");
  {
    std::ofstream out(dir / "data.bin", std::ios::binary);
    // The file holds 32 bytes, but the range 0x10..0x1f takes only the first 16.
    for (int i = 0; i < 32; ++i) out.put(static_cast<char>(0xA0 + i));
  }
  form->EditChanged(Control::EditEEfrom, "0x10");
  form->EditChanged(Control::EditEEto, "0x1f");
  view.files.push_back((dir / "data.bin").string());
  form->ButtonEWClick();
  ASSERT_EQ(view.dialogs.size(), 1u);
  // The write dialog accepts only a file that exists.
  EXPECT_TRUE(view.dialogs[0].MustExist);
  ASSERT_TRUE(TickUntil([&] { return StatusIs("EE data (BIN) succesfully uploaded"); }))
      << Status();
  const auto eeprom = unit->With([](unit::VirtualUnit& u) {
    return std::vector<uint8_t>(u.Eeprom().begin(), u.Eeprom().begin() + 0x30);
  });
  EXPECT_EQ(eeprom[0x10], 0xA0);
  EXPECT_EQ(eeprom[0x1F], 0xAF);
  EXPECT_NE(eeprom[0x20], 0xB0);  // only the range
}

TEST_F(WindowTest, StoreThenLoadAByteAndTheFieldsFadeBack) {
  Create();
  ConnectUnit("atmega128");
  form->EditChanged(Control::EditSTLDadr, "0x100");
  form->EditChanged(Control::EditSTLDdat, "0x42");
  form->ButtonSTClick();
  EXPECT_EQ(Shown(Control::EditSTLDdat).Color, kLime);
  EXPECT_EQ(unit->With([](unit::VirtualUnit& u) { return u.DataSpace()[0x100]; }), 0x42);
  unit->With([](unit::VirtualUnit& u) { u.DataSpace()[0x101] = 0x7E; });
  // 257 is 0x101, the byte just set to 0x7E; the field shows it as lowercase hex.
  form->EditChanged(Control::EditSTLDadr, "257");
  form->ButtonLDClick();
  EXPECT_EQ(Shown(Control::EditSTLDdat).Text, "0x7e");
  EXPECT_EQ(Shown(Control::EditSTLDdat).Color, kLime);
  // The fields stay lime for 24 timer ticks and turn white on the 25th.
  for (int i = 0; i < 24; ++i) form->Timer1Timer();
  EXPECT_EQ(Shown(Control::EditSTLDdat).Color, kLime);
  form->Timer1Timer();
  EXPECT_EQ(Shown(Control::EditSTLDdat).Color, kWhite);
  EXPECT_EQ(Shown(Control::EditSTLDadr).Color, kWhite);
  // The job code of the byte read is consumed, so an upload starts normally afterwards.
  EXPECT_EQ(form->Session().View().JobCode, JOB_NONE);
}

TEST_F(WindowTest, FailedLoadNeverShowsTheOldValue) {
  Create();
  ConnectUnit("atmega128");
  unit->With([](unit::VirtualUnit& u) { u.DataSpace()[0x100] = 0x42; });
  form->EditChanged(Control::EditSTLDadr, "0x100");
  form->ButtonLDClick();
  ASSERT_EQ(Shown(Control::EditSTLDdat).Text, "0x42");
  unit->With(
      [](unit::VirtualUnit& u) { u.Options().Faults.SilentAfterFrames = u.Counters().Frames; });
  form->ButtonLDClick();
  EXPECT_NE(Shown(Control::EditSTLDdat).Text, "0x42");
  EXPECT_EQ(Shown(Control::EditSTLDdat).Color, kRed);
}

TEST_F(WindowTest, LoadWithoutAConnectionSaysNcon) {
  Create();
  form->ButtonLDClick();
  EXPECT_EQ(Shown(Control::EditSTLDdat).Text, "ncon");
  EXPECT_EQ(Shown(Control::EditSTLDdat).Color, kRed);
}

// atsamc21g18 has a tunnel to an atmega328 behind it, and its boot version 0x3A is 58, at or above
// the 48 that the tunnel needs.
TEST_F(WindowTest, TunnelEnterAndLeave) {
  Create();
  ConnectUnit("atsamc21g18");
  Tick();
  EXPECT_TRUE(Shown(Control::ButtonSpecTunnel).Visible);
  EXPECT_EQ(Shown(Control::ButtonSpecTunnel).Text, "TUNNEL");
  form->ButtonSpecClick();
  ASSERT_TRUE(TickUntil([&] {
    return Shown(Control::ButtonSpecTunnel).Text == "END TUNNEL" && !form->Session().View().Busy;
  }));
  EXPECT_NE(Shown(Control::EditBLlen).Text.find("(CONNECTED VIA TUNNEL)"), std::string::npos);
  EXPECT_EQ(Shown(Control::EditBLlen).Color, kLime);
  // 0x1088 is 4232, the atmega328 profile's hardware key.
  EXPECT_NE(Shown(Control::EditHWKey).Text.find("0x1088"), std::string::npos);  // the inner unit
  form->ButtonSpecClick();
  ASSERT_TRUE(TickUntil([&] {
    return Shown(Control::ButtonSpecTunnel).Text == "TUNNEL" && !form->Session().View().Busy;
  }));
  // Leaving the tunnel removes the marker from the field and restores the button face colour.
  EXPECT_EQ(Shown(Control::EditBLlen).Text.find("TUNNEL"), std::string::npos);
  EXPECT_EQ(Shown(Control::EditBLlen).Color, kButtonFace);
}

TEST_F(WindowTest, SilentHeadReadTimesOut) {
  // Real timeouts instead of instant ones, so the count of ticks below measures the wait.
  line->SetInstantTimeouts(false);
  Create();
  Tick();
  form->Connect(true);
  unit::UnitOptions options;
  options.Faults.SilentAfterFrames = 1;  // the connection's NOP, then nothing
  PowerOn("atmega128", options);
  int ticks = 0;
  // Up to 200 ticks are allowed; the timeout must not arrive before the 21st.
  ASSERT_TRUE(TickUntil(
      [&] {
        ++ticks;
        return StatusIs("Timeout operation");
      },
      200));
  EXPECT_GE(ticks, 21);
  EXPECT_EQ(form->StatusLine().Color, kRed);
  // The timeout is shown red at priority 11 and leaves the session idle.
  EXPECT_EQ(form->StatusLine().Priority, 11);
  EXPECT_FALSE(form->Session().View().Busy);
}

}  // namespace
}  // namespace zazedura::testing
