// The FAT volume rules: the cluster size a FAT volume of a given size gets.
#include "engine/fat/fatstd.h"

#include <cstddef>

namespace {

// One row of a cluster size table: volumes of lowest <= total < end sectors get
// sectors_per_cluster.
struct ClusterSizeRow {
  int type;
  int sectors_per_cluster;
  std::int64_t lowest;
  std::int64_t end;
};

// The largest cluster each FAT type may use for a volume size. FAT32 reaches 64 KiB
// clusters at 4 GiB; its last row ends just past 2^32 sectors (2 TiB).
// clang-format off
constexpr ClusterSizeRow kLargeClusterTable[] = {
    {kFat32, 1, 80262, 133000},
    {kFat32, 2, 133000, 266000},
    {kFat32, 4, 266000, 532000},
    {kFat32, 8, 532000, 1048576},
    {kFat32, 16, 1048576, 2097152},
    {kFat32, 32, 2097152, 4194304},
    {kFat32, 64, 4194304, 8388608},
    {kFat32, 128, 8388608, 4294967297LL},
    {kFat16, 8, 33012, 524120},
    {kFat16, 32, 524120, 1048241},
    {kFat16, 128, 1048241, 8385931},
    {kFat12, 8, 1827, 8192},
    {kFat12, 16, 8192, 16384},
    {kFat12, 32, 16384, 32131},
};
// clang-format on

// Sectors per cluster when no row covers the size (or the type is unknown).
constexpr int kFallbackSectorsPerCluster = 4;

class CFatStd : public IFatStd {
 public:
  int GetLargeClusterSize(std::int64_t total_sectors, int type) override {
    for (const ClusterSizeRow& row : kLargeClusterTable) {
      if (row.type == type && row.lowest <= total_sectors && total_sectors < row.end)
        return row.sectors_per_cluster;
    }
    return kFallbackSectorsPerCluster;
  }
};

}  // namespace

IFatStd* GetFatStd() {
  static CFatStd fat_std;
  return &fat_std;
}
