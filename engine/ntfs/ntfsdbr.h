// The NTFS boot sector: validation and decoding of sector 0 of a volume.
#pragma once

#include <cstdint>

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

// Size fields at 0x40 and 0x44: decoding, and the encoding the cluster-size change
// writes (bytes per sector taken as 512).
std::int32_t DecodeNtfsSizeByte(std::int8_t value, std::uint32_t sectors_per_cluster,
                                std::uint32_t bytes_per_sector, std::int32_t default_size);
std::uint32_t EncodeNtfsSizeField(std::uint32_t sectors_per_cluster, std::uint32_t target_size);
