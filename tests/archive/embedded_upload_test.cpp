// A whole upload from the firmware a special updater carries: the start-up runs once in
// this process, on an updater built beside the test, and the job engine's LoadHex then
// reads the archive whatever path the job names.
#include "../jobs/jobs_fixture.h"
#include "archive/embedded_startup.h"
#include "archive/updater_builder.h"
#include "archive_fixture.h"
#include "firmware/run_state.h"

namespace zazedura::testing {
namespace {

TEST_F(Jobs, UpdaterProgramsTheFirmwareItCarries) {
  Connect("atmega128");
  ASSERT_EQ(ReadHead(), 0);
  Bytes image;
  const auto firmware = MakeFirmware("240601a_stenduo2.hex", image, 5);
  const auto exe = dir / "zazedura";
  WriteAll(exe, RandomBytes(4000, 1));
  const UpdaterResult built = CreateUpdater({firmware, exe, {}, "230207b"});
  ASSERT_EQ(built.Code, 0) << built.Message;
  std::filesystem::remove(firmware);

  ASSERT_EQ(EmbeddedStartup(built.Output), kStartupReady);
  EXPECT_EQ(RunMode.load(), kRunSpecialUpdater);
  EXPECT_EQ(IncludedHexName, "240601a_stenduo2.hex");
  EXPECT_EQ(BuildMark, "230207b");
  EXPECT_EQ(EmbeddedFirmwarePath(), "240601a_stenduo2.hex");
  EXPECT_EQ(EmbeddedStartup(exe), kStartupReady) << "only the first call counts";
  EXPECT_EQ(RunMode.load(), kRunSpecialUpdater);

  ASSERT_EQ(Run([&] { return chan.RequestUpload(EmbeddedFirmwarePath()); }), 0)
      << chan.DetailText.Get() << " / " << chan.SummaryText.Get();
  const uint32_t end = ApplicationEnd();
  EXPECT_EQ(Flash(0, end), Bytes(image.begin(), image.begin() + end));
}

}  // namespace
}  // namespace zazedura::testing
