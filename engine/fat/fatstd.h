// The FAT volume rules the conversion uses: the cluster size a FAT volume of a given
// size gets.
#pragma once

#include <cstdint>

enum FatType : int {
  kFat32 = 0,
  kFat12 = 2,
  kFat16 = 3,
};

class IFatStd {
 public:
  // Sectors per cluster of a FAT volume of `total_sectors` 512-byte sectors.
  virtual int GetLargeClusterSize(std::int64_t total_sectors, int type) = 0;

 protected:
  ~IFatStd() = default;
};

// The process-wide FAT rules.
IFatStd* GetFatStd();
