// The records a conversion fills and passes down to its engine steps: what it knows
// about the volume, and what a cluster-size change needs.
#pragma once

#include <cstdint>

class IO;
class MftBitmap;

// What the conversion gathers about the volume and passes down to the engine steps.
struct ConversionParams {
  char16_t DriveLetter = 0;
  std::int32_t IsSystemVolume = 0;
  std::int32_t DiskNumber = -1;
  std::int64_t StartSector = -1;
  std::int64_t TotalSectors = 0;
  char16_t VolumeLabel[128] = {};
  std::uint16_t SectorsPerCluster = 0;
  std::int64_t FreeSectors = 0;
  std::int64_t UsedRecordCount = 0;
  IO* Io = nullptr;
  std::int64_t FatSectors = 0;
  std::int32_t FatCount = 0;
  std::uint16_t BootClusters = 0;
  // Created by the shrink; taken over and destroyed by the index tree build.
  ::MftBitmap* MftBitmap = nullptr;
};

struct ClusterChangeParams {
  IO* Io = nullptr;
  std::uint16_t OldSectorsPerCluster = 0;
  std::uint16_t NewSectorsPerCluster = 0;
};
