// The FAT32 boot sector, the FSInfo sector, the boot code that continues in reserved
// sector 12, and the volume serial number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/fat/fatdir.h"
#include "engine/fat/layout.h"

namespace fat {

inline constexpr std::size_t kBootSectorSize = kSectorBytes;
using Sector = std::array<std::byte, kBootSectorSize>;

// Where the reserved region keeps its sectors.
inline constexpr std::uint32_t kFsInfoSector = 1;
inline constexpr std::uint32_t kBackupBootSector = 6;
inline constexpr std::uint32_t kBootCodeSector = 12;
inline constexpr std::uint32_t kRootCluster = 2;

struct Fat32BootParams {
  std::uint8_t SectorsPerCluster = 0;
  std::uint16_t ReservedSectors = 0;
  std::uint8_t FatCount = 2;
  std::uint16_t SectorsPerTrack = 0;
  std::uint16_t Heads = 0;
  std::uint32_t HiddenSectors = 0;
  std::uint32_t TotalSectors = 0;
  std::uint32_t FatSectors = 0;
  std::uint32_t Serial = 0;
  NameField Label{};
};

// The boot sector: the template with the volume's fields set.
Sector BuildFat32BootSector(const Fat32BootParams& params);
// The FSInfo sector with the free cluster count and the next free cluster.
Sector BuildFsInfoSector(std::uint32_t free_clusters, std::uint32_t next_free);
// Zeros with the trail signature 00 00 55 AA at 508.
Sector BuildTrailSector();
// The continuation of the boot code, for reserved sector 12.
Sector BootCodeContinuation();

// The serial number from the local time: low half ((month + second) x 100 +
// millisecond + day), high half (hour x 100 + minute + year), each modulo 65536.
std::uint32_t VolumeSerial(int year, int month, int day, int hour, int minute, int second, int millisecond);

}  // namespace fat
