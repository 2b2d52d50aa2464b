#include "firmware/hex_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zazedura {
namespace {

struct PageCase {
  uint32_t size;
  int pageSize;
  std::vector<uint32_t> written;  // offsets set to 0x00
  int pageCount;
  std::vector<int> usedPages;
};

TEST(HexFile, PageMapMarksPagesWithData) {
  const PageCase cases[] = {
      {1000, 256, {}, 4, {}},
      {1000, 256, {255}, 4, {0}},
      {1000, 256, {256}, 4, {1}},
      {1000, 256, {999}, 4, {3}},  // the short last page counts too
      {1024, 16, {0, 15, 16, 1023}, 64, {0, 1, 63}},
      {0, 256, {}, 0, {}},
  };
  for (const auto& c : cases) {
    THexFile image(c.size);
    for (uint32_t offset : c.written) image.Data[offset] = 0x00;
    const int used = image.PageHex(c.pageSize);
    EXPECT_EQ(used, static_cast<int>(c.usedPages.size()));
    EXPECT_EQ(image.UsedPages, used);
    EXPECT_EQ(image.PageCount, c.pageCount);
    EXPECT_EQ(image.PageSize, c.pageSize);
    std::vector<int> marked;
    for (int p = 0; p < image.PageCount; ++p) {
      if (image.PageMap[p] != 0) marked.push_back(p);
    }
    EXPECT_EQ(marked, c.usedPages);
  }
}

TEST(HexFile, SetSizeGivesAFreshErasedImage) {
  THexFile image(512);
  std::memset(image.Data, 0x12, 512);
  image.FirstAddress = 0xC000;
  image.PageHex(256);
  image.SetSize(300);
  EXPECT_EQ(image.Size, 300u);
  EXPECT_EQ(image.FirstAddress, 0);
  for (uint32_t i = 0; i < image.Size; ++i) ASSERT_EQ(image.Data[i], 0xFF);
  EXPECT_EQ(image.PageHex(256), 0);
  EXPECT_EQ(image.PageCount, 2);
}

TEST(HexFile, ImpossibleSizeLeavesAnEmptyImage) {
  THexFile image(100);
  image.SetSize(0xFFFFFFF0u);  // a corrupted head must not take the process down
  EXPECT_EQ(image.Size, 0u);
  EXPECT_EQ(image.Data, nullptr);
  EXPECT_EQ(image.PageHex(256), 0);  // never walks a missing buffer
  EXPECT_EQ(image.PageCount, 0);
}

TEST(HexFile, EmptyConstructionAndUnusablePageSize) {
  THexFile image;
  EXPECT_EQ(image.Size, 0u);
  EXPECT_EQ(image.Data, nullptr);
  EXPECT_EQ(image.Format, 0u);
  EXPECT_EQ(image.PageHex(256), 0);
  THexFile sized(64);
  sized.Data[3] = 1;
  EXPECT_EQ(sized.PageHex(0), 0);  // unknown page size: no division by zero
  EXPECT_EQ(sized.PageHex(-1), 0);
  EXPECT_EQ(sized.PageHex(64), 1);  // the map is rebuilt once the size is known
}

}  // namespace
}  // namespace zazedura
