/*
 * Tests DescribeDevice, which turns a DEVICE_HEAD record read from a unit into the texts and flags
 * the device panel shows, together with its small formatters. AvrHead builds a valid AVR record,
 * and each test changes the fields a family or state depends on. The note tests pair NoteDisplay
 * with NoteFromText, which map the note's bytes to typed text and back.
 */
#include "window/device_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device/device_head.h"

namespace zazedura {
namespace {

// Info and note areas are erased to 0xFF, except the booting flag at byte 47 and the version mark
// at bytes 30–33; 0xC2 is 'B' with the high bit set, shown as "240317B+".
DEVICE_HEAD AvrHead() {
  DEVICE_HEAD h;
  h.Family = kFamilyAvr;
  h.HwState = 0;
  h.InfoState = 0;
  h.CommandSetLevel = 5;
  h.HwKey = 0x1088;
  h.CustomerVersion = 201;
  h.BootVersion = 0x0A;
  h.BootLength = 8;
  h.ProcessorCode = 0x15;
  h.PageSize = 128;
  std::strcpy(h.ProcessorName, "(Atmel) ATMega328");
  std::strcpy(h.ProductName, "Brelan 3 Pro");
  const uint8_t fuses[4] = {0xE6, 0xCC, 0xFC, 0xDA};
  std::memcpy(h.FuseBytes, fuses, 4);
  std::memset(h.InfoBlock, 0xFF, sizeof h.InfoBlock);
  h.InfoBlock[47] = 0xA5;
  const uint8_t mark[4] = {0xC2, 17, 3, 24};
  std::memcpy(h.InfoBlock + 30, mark, 4);
  std::memset(h.Note, 0xFF, sizeof h.Note);
  return h;
}

TEST(DeviceInfo, AvrFields) {
  DEVICE_HEAD h = AvrHead();
  // A calibration value at byte 29 with its complement at byte 27; 0x5A is shown as calib=90.
  h.InfoBlock[29] = 0x5A;
  h.InfoBlock[27] = 0xA5;
  const DeviceInfoTexts t = DescribeDevice(h);
  // Each fuse byte is shown as two 4-bit groups, e.g. 0xE6 as 1110_0110; customer 201 (0xc9) is
  // letter 'B'; boot length 8 reads as 2048 bytes.
  EXPECT_EQ(t.Processor,
            "0x15 - (Atmel) ATMega328 /pagesize: 128/  (Lock fuse:BLB1=3  BLB0=1   LB=3)"
            "[0-FL]1110_0110  [1-Lock]1100_1100  [2-FE]1111_1100  [3-FH]1101_1010  ");
  EXPECT_EQ(t.Customer, "0xc9 - 'B'");
  EXPECT_EQ(t.HwKey, "0x1088 - Brelan 3 Pro (calib=90)");
  EXPECT_EQ(t.BootLength, "2048 bytes");
  EXPECT_EQ(t.BootVersion, "0x0a (ADVANCED HS command set)");
  EXPECT_TRUE(t.HighSpeed);
  EXPECT_FALSE(t.TunnelButton);
  EXPECT_EQ(t.FirmwareState, "---CORRECT---");
  EXPECT_EQ(t.Booting, "Go to run (stable HEX loaded)");
  EXPECT_EQ(t.HexVersion, "240317B+");
  EXPECT_EQ(t.Serial, "none");
}

TEST(DeviceInfo, CalibrationNeedsAValueAndItsComplement) {
  // Erased or zero values fail, and so does 0xA4, which is not the complement of 0x5A.
  const std::pair<uint8_t, uint8_t> invalid[] = {{0x00, 0xFF}, {0xFF, 0x00}, {0x5A, 0xA4}};
  for (const auto& [c, k] : invalid) {
    DEVICE_HEAD h = AvrHead();
    h.InfoBlock[29] = c;
    h.InfoBlock[27] = k;
    EXPECT_EQ(DescribeDevice(h).HwKey, "0x1088 - Brelan 3 Pro (not valid calib)") << int(c);
  }
  DEVICE_HEAD other = AvrHead();
  // Another key gets no calibration suffix at all.
  other.HwKey = 0x0105;
  EXPECT_EQ(DescribeDevice(other).HwKey, "0x0105 - Brelan 3 Pro");
}

TEST(DeviceInfo, LongRecordFamilies) {
  DEVICE_HEAD h = AvrHead();
  // Command set level 14 and the tunnel flag give the tunnel texts on every family in this table,
  // and the boot length is in words on dsPIC and SAMC.
  h.ProcessorVariant = 0x17;
  h.FlashUnits = 1024;
  h.BootLength = 64;
  h.CommandSetLevel = 14;
  h.ViaTunnel = 1;
  std::strcpy(h.ProcessorName, "P");
  struct Case {
    int family;
    uint8_t fuse0;
    uint8_t fuse10;
    const char* processor;
    const char* bootLength;
  };
  const Case cases[] = {
      {kFamilyDspic, 0x00, 0x02, "0x15(0x17) - P /pagesize: 128/  (Lock fuse:GCP=1  GWRP=0)",
       "8192 words (6%)"},
      {kFamilySh2, 0x80, 0x00, "0x15(0x17) - P /pagesize: 128/  (Flash write enabled)",
       "16384 bytes (6%)"},
      {kFamilySh2, 0x00, 0x00, "0x15(0x17) - P /pagesize: 128/  (Flash write DISABLED !)",
       "16384 bytes (6%)"},
      {kFamilySamc, 0x00, 0x00, "0x15(0x17) - P /pagesize: 128/  (TODO fuses info)",
       "8192 words (6%)"},
  };
  for (const auto& c : cases) {
    h.Family = c.family;
    h.FuseBytes[0] = c.fuse0;
    h.FuseBytes[10] = c.fuse10;
    const DeviceInfoTexts t = DescribeDevice(h);
    EXPECT_EQ(t.Processor, c.processor);
    EXPECT_EQ(t.BootLength, std::string(c.bootLength) + "\t\t\t\t(CONNECTED VIA TUNNEL)");
    EXPECT_EQ(t.BootVersion, "0x0a (ADVANCED REV HS+TUNNEL command set)");
    EXPECT_EQ(t.TunnelCaption, "END TUNNEL");
    EXPECT_EQ(t.HwKey, "0x1088 - Brelan 3 Pro") << "no calibration outside the AVR";
  }
  // With no flash size the percentage becomes '?' instead of a division.
  h.FlashUnits = 0;
  EXPECT_EQ(DescribeDevice(h).BootLength.substr(0, 15), "8192 words (?%)") << "no division by 0";
}

TEST(DeviceInfo, UnreadOrDamagedRecords) {
  DEVICE_HEAD h = AvrHead();
  // With this hardware state the processor and key fields stay empty; the info state alone picks
  // the firmware text, and the firmware fields show only for state 0.
  h.HwState = 8;
  const std::pair<int, const char*> states[] = {
      {-1, "---unknown---"}, {0, "---CORRECT---"}, {3, "---CORRUPTED---"}, {255, "---EMPTY---"}};
  for (const auto& [state, text] : states) {
    h.InfoState = state;
    const DeviceInfoTexts t = DescribeDevice(h);
    EXPECT_EQ(t.FirmwareState, text);
    EXPECT_EQ(t.FirmwareFieldsShown, state == 0);
    EXPECT_EQ(t.Processor, "");
    EXPECT_EQ(t.HwKey, "");
    EXPECT_FALSE(t.TunnelButton);
  }
}

TEST(DeviceInfo, SmallTextForms) {
  // 0–9 map to digits and 200–225 to 'A'–'Z'; anything else is '?'.
  const std::pair<int, char> letters[] = {{0, '0'}, {9, '9'}, {200, 'A'}, {225, 'Z'}, {100, '?'}};
  for (const auto& [c, letter] : letters) EXPECT_EQ(CustomerLetter(c), letter) << c;
  EXPECT_EQ(FormatFuseBits(0xA5), "1010_0101  ");
  const std::pair<int, const char*> levels[] = {{0, "BASIC"},           {1, "ADVANCED"},
                                                {2, "ADVANCED REV"},    {5, "ADVANCED HS"},
                                                {6, "ADVANCED REV HS"}, {3, "unknown"}};
  for (const auto& [level, name] : levels) EXPECT_STREQ(CommandSetName(level, 1), name);
  // Level 14 has no name on the AVR family.
  EXPECT_STREQ(CommandSetName(14, kFamilyAvr), "unknown");
  const std::pair<int, const char*> labels[] = {{1, "EE:16kB (TWI)"},
                                                {2, "EE:16kB (TWI)"},
                                                {3, "EE:16kB (SPI)"},
                                                {255, "EE:16kB (direct)"},
                                                {4, "EE:16kB (unkn.)"}};
  // 16384 bytes is shown as 16kB; types 1 and 2 both read TWI, 255 direct, and unknown types
  // "unkn.".
  for (const auto& [type, label] : labels) EXPECT_EQ(EepromLabel(type, 16384), label);
}

TEST(DeviceInfo, NoteDisplayAndTypedNote) {
  uint8_t note[kNoteBytes];
  std::memset(note, 0xFF, sizeof note);
  note[0] = 'X';
  note[1] = 'Y';
  note[4] = 'Z';
  // Empty cells are 0xFF or 0x00; a run of them between text shows as one '~', and the trailing
  // ones are dropped.
  EXPECT_EQ(NoteDisplay(note), "XY~Z");
  note[2] = 0x00;  // an empty cell either way
  EXPECT_EQ(NoteDisplay(note), "XY~Z");

  uint8_t typed[kNoteBytes];
  // Each '~' becomes a single empty cell, so Z lands at byte 3, not 4; the rest is filled with
  // 0xFF.
  NoteFromText("XY~Z", typed);
  uint8_t expected[kNoteBytes];
  std::memset(expected, 0xFF, sizeof expected);
  expected[0] = 'X';
  expected[1] = 'Y';
  expected[3] = 'Z';
  EXPECT_EQ(std::memcmp(typed, expected, kNoteBytes), 0);

  uint8_t leading[kNoteBytes] = {};
  leading[5] = 'a';
  EXPECT_EQ(NoteDisplay(leading), "~a");
  NoteFromText(std::string(200, 'n'), typed);  // cut at the note's size
  EXPECT_EQ(typed[kNoteBytes - 1], 'n');
}

}  // namespace
}  // namespace zazedura
