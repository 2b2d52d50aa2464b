// The Windows serial port where no COM hardware is present: names, and a port that is
// not there failing cleanly.
#include <gtest/gtest.h>

#include "link/link_channel.h"
#include "link/serial_port.h"

namespace zazedura {
namespace {

TEST(WindowsPortNames, ComNamesBecomeDevicePathsOthersNothing) {
  const struct {
    const char* name;
    const char* device;
  } cases[] = {
      {"COM1", "\\\\.\\COM1"},
      {"com7", "\\\\.\\com7"},
      {"COM256", "\\\\.\\COM256"},
      {"\\\\.\\COM12", "\\\\.\\COM12"},
      {"COM0", ""},
      {"COM257", ""},
      {"COM007", ""},
      {"COM", ""},
      {"COM1x", ""},
      {"/dev/ttyUSB0", ""},
      {"LPT1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsDevicePath(c.name), c.device) << c.name;
}

TEST(WindowsPort, MissingPortFailsAndTheChannelSaysWhich) {
  EXPECT_EQ(OpenWindowsPort("COM250"), nullptr);
  EXPECT_EQ(OpenWindowsPort("/dev/ttyS0"), nullptr);
  CVRKchan channel;
  EXPECT_EQ(channel.Open("COM250", 57600), 1);
  EXPECT_EQ(channel.SummaryText.Get(), "COM Open - port COM250 cann't be opened");
}

}  // namespace
}  // namespace zazedura
