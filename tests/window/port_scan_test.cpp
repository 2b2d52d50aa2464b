/*
 * Tests port listing on two paths. On POSIX, ScanSerialPorts walks a class/tty folder and a dev
 * folder that the fixture builds under a temporary root, following each tty's device link to
 * describe it. On Windows, ComPortsFromDeviceNames parses a NUL-separated list of device names.
 * The remaining helpers map between port names and the numbers the settings store.
 */
#include "window/port_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zazedura {
namespace {

namespace fs = std::filesystem;

// A small sysfs and /dev laid out as the kernel does for the kinds of ports we list.
class PortScan : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Only the POSIX scan reads sysfs, so the fixture has nothing to test on Windows.
    GTEST_SKIP() << "Windows lists its ports from device names, not sysfs";
#endif
    root = fs::temp_directory_path() / ("zazedura-ports-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "class/tty");
    fs::create_directories(root / "dev");
  }
  void TearDown() override {
    fs::remove_all(root);
  }

  static void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
  }

  // A tty whose device link points at `device` (relative to root/devices).
  void Tty(const std::string& name, const std::string& device, bool inDev = true) {
    // class/tty/<name> links to the tty's folder under the device, whose device link points back
    // at the device folder; the scan follows it up to the USB ids.
    const fs::path dev = root / "devices" / device;
    fs::create_directories(dev / "tty" / name);
    fs::create_directory_symlink(dev / "tty" / name, root / "class/tty" / name);
    fs::create_directory_symlink(dev, dev / "tty" / name / "device");
    // An empty file stands for the device node.
    if (inDev) Write(root / "dev" / name, "");
  }

  std::vector<SerialPortEntry> Scan() {
    return ScanSerialPorts(root / "class/tty", root / "dev");
  }

  fs::path root;
};

// Only ttys with a device link, a /dev node and, for 8250 lines, a nonzero type are listed, in
// name order with numbers compared as numbers (ttyS2 before ttyS10); ttyACM0 has no product file,
// so it gets the generic text with its ids.
TEST_F(PortScan, ListsRealPortsWithTheirUsbProduct) {
  const std::string usb = "pci0/usb1/1-2";
  Write(root / "devices" / usb / "idVendor", "0403");
  Write(root / "devices" / usb / "idProduct", "6001");
  Write(root / "devices" / usb / "product", "FT232R USB UART");
  Write(root / "devices" / usb / "manufacturer", "FTDI");
  Tty("ttyUSB0", usb + "/1-2:1.0/ttyUSB0");
  const std::string acm = "pci0/usb1/1-3";
  Write(root / "devices" / acm / "idVendor", "2341");
  Write(root / "devices" / acm / "idProduct", "0043");
  Tty("ttyACM0", acm + "/1-3:1.0");
  for (const char* name : {"ttyS0", "ttyS2", "ttyS10"}) {
    Tty(name, std::string("platform/serial8250/") + name);
    Write(root / "class/tty" / name / "type", "4");
  }
  Tty("ttyS1", "platform/serial8250/ttyS1");
  Write(root / "class/tty/ttyS1/type", "0");        // no UART behind this line
  Tty("ttyUSB1", usb + "/1-2:1.1/ttyUSB1", false);  // gone from /dev
  fs::create_directories(root / "class/tty/tty0");  // a console, no device

  const std::string dev = (root / "dev").string() + "/";
  const std::vector<SerialPortEntry> expected = {
      {dev + "ttyACM0", "USB serial device (2341:0043)"},
      {dev + "ttyS0", "serial port"},
      {dev + "ttyS2", "serial port"},
      {dev + "ttyS10", "serial port"},
      {dev + "ttyUSB0", "FT232R USB UART (FTDI, 0403:6001)"},
  };
  EXPECT_EQ(Scan(), expected);
}

TEST_F(PortScan, NoPortsAndNoSysfs) {
  EXPECT_TRUE(Scan().empty());
  // A missing class folder yields an empty list rather than an error.
  EXPECT_TRUE(ScanSerialPorts(root / "absent", root / "dev").empty());
}

TEST(ComPortNames, OnlyComNamesWithAPortNumberInNumberOrder) {
  using namespace std::string_literals;
  // COM010 and COM0x1F come out as COM8 and COM31, so the number is read with C prefixes and the
  // name rebuilt from it; the repeated COM3 appears once, and lower case, 0, 256 and names without
  // a number are dropped.
  const std::wstring names =
      L"COM10\0LPT1\0COM3\0COM010\0COM0\0COM256\0COMX\0com4\0"
      L"COM3\0AUX\0COM\0COM0x1F\0COM255\0"s;
  const std::vector<SerialPortEntry> expected = {
      {"COM3", ""}, {"COM8", ""}, {"COM10", ""}, {"COM31", ""}, {"COM255", ""}};
  EXPECT_EQ(ComPortsFromDeviceNames(names), expected);
  EXPECT_TRUE(ComPortsFromDeviceNames(L"").empty());
  const auto described =
      ComPortsFromDeviceNames(L"COM1", [](int port) { return "port " + std::to_string(port); });
  EXPECT_EQ(described, (std::vector<SerialPortEntry>{{"COM1", "port 1"}}));
}

// The settings keep a port by number beside its name; only an exact COM name has one.
TEST(ComPortNames, NumberOfAPortName) {
  // Unlike the device-name list, only COM plus a plain decimal 1–255 counts; everything else gives
  // 0.
  const std::pair<const char*, int> cases[] = {
      {"COM5", 5},   {"COM255", 255},  {"COM0", 0},       {"COM256", 0}, {"COM010", 0},
      {"com5", 0},   {"COM5 ", 0},     {"COM+5", 0},      {"COM", 0},    {"", 0},
      {"COM0x5", 0}, {"\\.\\COM5", 0}, {"/dev/ttyS5", 0},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(NumberOfPort(name), number) << name;
}

TEST(ComPortNames, WindowListTextAndPortsByNumber) {
#ifdef _WIN32
  // On Windows the list shows the bare name, numbers outside 1–255 give no name, and the NUL
  // device counts as existing.
  EXPECT_EQ(PortListText({"COM3", "\\Device\\Serial2"}), "COM3");
  EXPECT_EQ(PortOfNumber(5), "COM5");
  EXPECT_EQ(PortOfNumber(255), "COM255");
  EXPECT_EQ(PortOfNumber(0), "");
  EXPECT_EQ(PortOfNumber(256), "");
  EXPECT_EQ(PortOfNumber(-3), "");
  EXPECT_FALSE(SerialDeviceExists("COM250"));
  EXPECT_FALSE(SerialDeviceExists(""));
  EXPECT_TRUE(SerialDeviceExists("NUL"));
#else
  // Elsewhere the description follows the name after two spaces, and is left off when empty.
  EXPECT_EQ(PortListText({"/dev/ttyUSB0", "FT232R USB UART"}), "/dev/ttyUSB0  FT232R USB UART");
  EXPECT_EQ(PortListText({"/dev/pts/3", ""}), "/dev/pts/3");
  EXPECT_EQ(PortOfNumber(5), "");
  EXPECT_TRUE(SerialDeviceExists("/dev/null"));
  EXPECT_FALSE(SerialDeviceExists("/dev/zazedura-no-such-port"));
#endif
}

}  // namespace
}  // namespace zazedura
