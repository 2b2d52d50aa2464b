// Scenarios of the window: short scripts of ticks, clicks and answers against a unit.
#include "window_fixture.h"

namespace zazedura::testing {
namespace {

TEST_F(WindowTest, PowerOnPromptThenHeadReadThenConnected) {
  Create();
  Tick();
  form->Connect(true);
  EXPECT_EQ(Shown(Control::LabelInfo1).Text, "Power off/on the ignition !");
  EXPECT_TRUE(StatusIs("Waiting for connection..."));
  EXPECT_EQ(Shown(Control::ButtonConnect).Text, "Disconnect");
  EXPECT_FALSE(Shown(Control::ComboBoxComPort).Enabled);
  PowerOn("atmega128");
  ASSERT_TRUE(TickUntil([&] { return StatusIs("Ignition connected"); })) << Status();
  EXPECT_EQ(form->ClientHeight(), form->FullHeight);
  EXPECT_NE(Shown(Control::EditHWKey).Text.find("0x0105"), std::string::npos);
  EXPECT_EQ(Shown(Control::LabelSetInfo).Text, "---CORRECT---");
  EXPECT_EQ(Shown(Control::EditNote).Text, "Bench unit 1: ATmega128, customer 0");
}

TEST_F(WindowTest, UploadWithYesProgramsAndStaysConnectedWithoutAutoDisconnect) {
  Create();
  ConnectUnit("atmega128");
  const auto file = Firmware("240601A_stenduo2.hex");
  view.files.push_back(file.string());
  form->SetFile(false);
  EXPECT_EQ(form->FileName(), file.string());
  form->Upload(true);
  ASSERT_TRUE(TickUntil([&] { return StatusIs("HEX succesfully uploaded"); })) << Status();
  ASSERT_TRUE(TickUntil(
      [&] { return form->Session().Unit().Head.HwState == 0 && !form->Session().View().Busy; }));
  EXPECT_EQ(form->UploadState(), 0);
  EXPECT_TRUE(form->Session().IsOpen());
}

}  // namespace
}  // namespace zazedura::testing
