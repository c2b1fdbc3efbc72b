// The size of the FAT32 volume a converted NTFS volume becomes.
#include "engine/fat/fatsize.h"

#include <cinttypes>

#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"

namespace {

struct ClusterRow {
  int sectors_per_cluster;
  std::int64_t from;
  std::int64_t to;
};

// Both ends inclusive; the first row that holds the size wins.
constexpr ClusterRow kMinimumClusterRows[] = {
    {1, 80262, 134217728},      {2, 134217728, 268435456},    {4, 268435456, 536870912},
    {8, 536870912, 1073741824}, {16, 1073741824, 2147483648}, {32, 2147483648, 4294967296},
};

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) {
  return (a + b - 1) / b;
}

int Letter(char16_t c) {
  return static_cast<int>(c);
}

}  // namespace

int MinimumClusterTable(std::int64_t total_sectors) {
  for (const ClusterRow& row : kMinimumClusterRows)
    if (total_sectors >= row.from && total_sectors <= row.to) return row.sectors_per_cluster;
  return 0;
}

// One FAT of F sectors holds 128 F four-byte entries, and it must hold one for each
// data cluster: the (x - 2 F) / s clusters left after the two FATs take their 2 F of
// the x sectors behind $Boot. 128 F >= (x - 2 F) / s is F (128 s + 2) >= x: the + 2,
// or + 8 in bytes (512 s + 8), is the two FATs' own sectors, which hold no clusters.
// The two reserved entries are not counted here; the build checks that they fit.
std::int64_t FatSectorsFor(std::int64_t total_sectors, std::int64_t boot_sectors,
                           std::uint32_t sectors_per_cluster) {
  const std::int64_t x = total_sectors - boot_sectors;
  const std::int64_t s = sectors_per_cluster;
  if (s == 0 || x <= 0) return 0;
  const std::int64_t fat_sectors = CeilDiv(x, 128 * s + 2);
  // Whole clusters: the data region begins on a cluster boundary of the volume, so
  // that every cluster of the NTFS volume becomes one FAT32 cluster.
  return CeilDiv(fat_sectors, s) * s;
}

std::int64_t Fat32DataClusters(std::int64_t total_sectors, std::int64_t boot_sectors,
                               std::uint32_t sectors_per_cluster) {
  if (sectors_per_cluster == 0) return 0;
  const std::int64_t fat = FatSectorsFor(total_sectors, boot_sectors, sectors_per_cluster);
  return (total_sectors - boot_sectors - 2 * fat) / sectors_per_cluster;
}

std::int64_t EstimatedFat32DataClusters(std::int64_t total_sectors, std::uint32_t sectors_per_cluster) {
  // Sectors of the NTFS boot file the estimate assumes.
  constexpr std::int64_t kBootFileSectors = 16;
  if (sectors_per_cluster == 0) return 0;
  const std::int64_t boot_clusters = (kBootFileSectors + sectors_per_cluster - 1) / sectors_per_cluster;
  return Fat32DataClusters(total_sectors, boot_clusters * sectors_per_cluster, sectors_per_cluster);
}

// A FAT32 volume is FAT32 only by its cluster count: below 65525 clusters every reader
// takes it for FAT16, above 268435445 it cannot be addressed.
bool CheckFat32Clusters(const ConversionParams& params, std::uint32_t sectors_per_cluster,
                        std::int64_t clusters, IProgress* progress) {
  if (clusters >= kFat32MinClusters && clusters <= kFat32MaxClusters) return true;

  const bool too_small = clusters < kFat32MinClusters;
  GetLogFile()->Log("%s: The FAT32 volume would have %" PRId64 " clusters of %u sectors, outside %" PRId64
                    "..%" PRId64 ".",
                    SRCPOS, clusters, sectors_per_cluster, kFat32MinClusters, kFat32MaxClusters);
  progress->SetInfoCode(info::kTotalClustersOutOfRange);
  progress->AppendReport(Format16("FAT32 needs from %" PRId64 " to %" PRId64
                                  " clusters, but with %u sectors per cluster the %c: "
                                  "drive would have %" PRId64
                                  " clusters: the volume is too %s for its cluster size.",
                                  kFat32MinClusters, kFat32MaxClusters, sectors_per_cluster,
                                  Letter(params.DriveLetter), clusters, too_small ? "small" : "large")
                             .c_str());
  return false;
}
