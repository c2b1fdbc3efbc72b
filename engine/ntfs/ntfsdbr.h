// The NTFS boot sector: validation and decoding of sector 0 of a volume.
#pragma once

#include <cstdint>

#include "engine/ntfs/bootfields.h"
#include "engine/ntfs/layout.h"

class IO;

struct NtfsDbrInfo {
  std::uint32_t BytesPerSector = 0;
  std::int64_t MftStartCluster = 0;
  std::int64_t MftMirrStartCluster = 0;
  std::int64_t TotalSectors = 0;
  std::uint8_t SectorsPerCluster = 0;
  std::uint8_t OemId[8] = {};
  std::int32_t FileRecordSize = 0;
  std::int32_t IndexBufferSize = 0;
};

class INtfsDBR {
 public:
  virtual void Release() = 0;
  // Nonzero when the 512 bytes are an NTFS boot sector.
  virtual int IsValid(const void* sector) = 0;
  // Decodes the 512 bytes; no checks (call IsValid first).
  virtual void GetInfo(const void* sector, NtfsDbrInfo* info) = 0;
  // Reads the first $MFT record of the partition and says whether it is a valid
  // file record; a disk that cannot be opened or read passes.
  virtual int CheckMftStart(const void* sector, int disk, std::int64_t start_sector) = 0;

 protected:
  ~INtfsDBR() = default;
};

INtfsDBR* CreateNtfsDBR();


// Reads sector 0 through the IO object and decodes it when it is an NTFS boot sector.
// `read_failed`, when given, tells a failed read from a sector that is not one.
bool ReadNtfsBootSector(IO* io, NtfsDbrInfo* info, bool* read_failed = nullptr);
// The first sector of the cluster `cluster` of the boot sector's volume, or -1 when
// the cluster does not lie inside the volume (a damaged boot sector).
SectorNo ClusterStartSector(const NtfsDbrInfo& info, std::int64_t cluster);

// The clusters of the volume whose boot sector the IO object reads, or -1. Readers of
// non-resident data check every run against it before reading: a read past the end
// of a device or image succeeds with nothing read, and zeros would pass for data.
std::int64_t VolumeClusters(IO* io);

// First sector of $MFT ($MFT start cluster x sectors per cluster), and of $MFTMirr
// when `mirror` is given; -1 when sector 0 is not an NTFS boot sector.
SectorNo GetMftStartSector(IO* io, SectorNo* mirror = nullptr);
