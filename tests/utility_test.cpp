// The size text of the partition lists: unit boundaries, rounding and negative counts.
#include "app/Utility.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>

namespace {

TEST(FormatSizeText, PicksTheUnitByTheCountAndRoundsToTwoDecimals) {
  struct Case {
    std::int64_t bytes;
    const char16_t* text;
  };
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  const Case cases[] = {
      {0, u"0.00KB"},
      {1, u"0.00KB"},
      {1023, u"1.00KB"},  // rounds up in its unit rather than switching units
      {1536, u"1.50KB"},
      {kMiB - 1, u"1024.00KB"},
      {kMiB, u"1.00MB"},
      {kGiB - 1, u"1024.00MB"},
      {kGiB, u"1.00GB"},
      {kGiB + kGiB / 4, u"1.25GB"},
      {std::int64_t{2} << 40, u"2048.00GB"},  // 2 TiB, the largest volume converted
      {std::numeric_limits<std::int64_t>::max(), u"8589934592.00GB"},
      {-1, u"-0.00KB"},  // negative counts always take KB
      {-kGiB, u"-1048576.00KB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(FormatSizeText(c.bytes)), std::u16string(c.text)) << c.bytes;
  }
}

}  // namespace

// The NTFS and FAT list pages enumerate on worker threads of their own: a text one
// thread holds is not overwritten by another thread's call.
TEST(FormatSizeText, EachThreadKeepsItsOwnText) {
  const char16_t* mine = FormatSizeText(std::int64_t{1} << 30);
  std::thread other([] { FormatSizeText(std::int64_t{5} << 20); });
  other.join();
  EXPECT_EQ(std::u16string(mine), u"1.00GB");
}
