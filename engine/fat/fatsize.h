// The size of the FAT32 volume a converted NTFS volume becomes: the smallest cluster
// size a volume of its size must have, the sectors of its FATs, its data clusters and
// the cluster-count rule that makes it FAT32.
#pragma once

#include <cstdint>

#include "engine/core/params.h"

class IProgress;

// The smallest sectors per cluster a volume of `total_sectors` must have before it
// is converted; 0 when there is no minimum.
int MinimumClusterTable(std::int64_t total_sectors);

// FAT32 is defined by its cluster count: fewer than 65525 clusters read as FAT16,
// more than 268435445 cannot be addressed.
inline constexpr std::int64_t kFat32MinClusters = 65525;
inline constexpr std::int64_t kFat32MaxClusters = 268435445;

// Sectors of one FAT, rounded up to whole clusters, for a volume of total_sectors
// whose $Boot holds boot_sectors: the layout arithmetic of the space check.
std::int64_t FatSectorsFor(std::int64_t total_sectors, std::int64_t boot_sectors,
                           std::uint32_t sectors_per_cluster);
// Data clusters of the FAT32 volume that layout leaves.
std::int64_t Fat32DataClusters(std::int64_t total_sectors, std::int64_t boot_sectors,
                               std::uint32_t sectors_per_cluster);

// The estimate before the real $Boot is read: the data clusters left when $Boot
// takes its usual 16 sectors, rounded up to whole clusters.
std::int64_t EstimatedFat32DataClusters(std::int64_t total_sectors, std::uint32_t sectors_per_cluster);

// True when `clusters` data clusters of `sectors_per_cluster` sectors make a FAT32
// volume; otherwise logs, sets information code 104, appends the explanation to the
// report and answers false.
bool CheckFat32Clusters(const ConversionParams& params, std::uint32_t sectors_per_cluster,
                        std::int64_t clusters, IProgress* progress);
