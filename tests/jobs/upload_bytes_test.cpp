// An upload of bytes read beforehand: the file at the path may change meanwhile, the
// unit gets the bytes that were hashed and checked.
#include <fstream>
#include <iterator>

#include "jobs_fixture.h"

namespace zazedura::testing {
namespace {

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(Jobs, AnUploadOfBytesProgramsThemWhateverTheFileNowHolds) {
  Connect("atmega328");
  ASSERT_EQ(ReadHead(), 0) << chan.DetailText.Get();
  Bytes meant, other;
  const auto file = MakeFirmware("240315B_fw.hex", meant, 7);
  auto text = std::make_shared<const std::vector<uint8_t>>(ReadBytes(file));
  MakeFirmware("240315B_fw.hex", other, 8);  // replaced after it was read
  ASSERT_NE(meant, other);

  ASSERT_EQ(Run([&] { return chan.RequestUpload(file, text); }), 0) << chan.DetailText.Get();
  const uint32_t end = ApplicationEnd();
  EXPECT_TRUE(Flash(0, end) == Bytes(meant.begin(), meant.begin() + end));
  const auto info = With([](VirtualUnit& u) { return u.InfoBlock(); });
  EXPECT_EQ(info[30], 'B') << "the version mark still comes from the name";

  // A later upload by path reads the file again, not the bytes of the last one.
  std::filesystem::remove(file);
  EXPECT_EQ(Run([&] { return chan.RequestUpload(file); }), 3);
  EXPECT_EQ(chan.SummaryText.Get(), "HEX lodaing - failed...");
}

TEST_F(Jobs, BytesThatDoNotParseFailTheLoadStep) {
  Connect("atmega328");
  const std::string cut = ":0100000001FE\n";
  auto text = std::make_shared<const std::vector<uint8_t>>(cut.begin(), cut.end());
  EXPECT_EQ(Run([&] { return chan.RequestUpload(dir / "240315B_fw.hex", text); }), 3);
  EXPECT_EQ(chan.SummaryText.Get(), "HEX lodaing - failed...");
  EXPECT_EQ(chan.DetailText.Get(), "LoadHex: Unexpected end of file !");
}

}  // namespace
}  // namespace zazedura::testing
