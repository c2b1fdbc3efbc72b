// FAT cluster size rules: row boundaries are lowest-inclusive, end-exclusive.
#include "engine/fat/fatstd.h"

#include <gtest/gtest.h>

namespace {

TEST(FatStd, LargeClusterSizeAtTheRowBoundaries) {
  struct Case {
    int type;
    std::int64_t total_sectors;
    int sectors_per_cluster;
  };
  const Case cases[] = {
      {kFat32, 80261, 4},  // below the table: fallback
      {kFat32, 80262, 1},
      {kFat32, 132999, 1},
      {kFat32, 133000, 2},
      {kFat32, 265999, 2},
      {kFat32, 266000, 4},
      {kFat32, 532000, 8},
      {kFat32, 1048575, 8},
      {kFat32, 1048576, 16},
      {kFat32, 2097152, 32},
      {kFat32, 4194304, 64},
      {kFat32, 8388607, 64},
      {kFat32, 8388608, 128},
      {kFat32, 419430400, 128},  // 200 GiB
      {kFat32, 4294967296LL, 128},
      {kFat32, 4294967297LL, 4},  // beyond the table: fallback
      {kFat32, 0, 4},
      {kFat32, -1, 4},
      {kFat32, INT64_MIN, 4},
      {kFat16, 33011, 4},
      {kFat16, 33012, 8},
      {kFat16, 524120, 32},
      {kFat16, 1048241, 128},
      {kFat16, 8385930, 128},
      {kFat16, 8385931, 4},
      {kFat12, 1826, 4},
      {kFat12, 1827, 8},
      {kFat12, 8192, 16},
      {kFat12, 16384, 32},
      {kFat12, 32131, 4},
      {1, 1048576, 4},  // unknown type codes
      {4, 1048576, 4},
      {-1, 1048576, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFatStd()->GetLargeClusterSize(c.total_sectors, c.type), c.sectors_per_cluster)
        << "type " << c.type << ", " << c.total_sectors << " sectors";
  }
}

}  // namespace
