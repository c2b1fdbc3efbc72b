// The NTFS boot sector: the acceptance rules, the decoded geometry, the encoding of
// the record and index buffer size fields, and a check of the first $MFT record.
#include "engine/ntfs/ntfsdbr.h"

#include <cstddef>
#include <new>
#include <vector>

#include "Bytes"
#include "DiskIO"
#include "engine/core/log.h"
#include "engine/ntfs/filerecord.h"
#include "engine/ntfs/layout.h"

namespace {

using namespace ntfs::boot;
constexpr std::size_t kBootSectorSize = kSize;
constexpr std::size_t kOemIdOffset = kOemId;
constexpr std::size_t kBytesPerSectorOffset = kBytesPerSector;
constexpr std::size_t kSectorsPerClusterOffset = kSectorsPerCluster;
constexpr std::size_t kReservedSectorsOffset = kReservedSectors;
constexpr std::size_t kTotalSectorsOffset = kTotalSectors;
constexpr std::size_t kMftClusterOffset = kMftCluster;
constexpr std::size_t kMftMirrClusterOffset = kMftMirrCluster;
constexpr std::size_t kFileRecordSizeOffset = kFileRecordSize;
constexpr std::size_t kIndexBufferSizeOffset = kIndexBufferSize;
constexpr std::size_t kEndSignatureOffset = kEndSignature;

constexpr unsigned char kNtfsOemId[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
constexpr std::int32_t kDefaultFileRecordSize = 1024;
constexpr std::int32_t kDefaultIndexBufferSize = 4096;

bool HasNtfsOemId(bytes::Span boot) {
  return bytes::Equals(boot, kOemIdOffset, kNtfsOemId, sizeof kNtfsOemId);
}

bool IsPowerOfTwoClusterFactor(std::uint8_t sectors_per_cluster) {
  switch (sectors_per_cluster) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
    case 64:
    case 128:
      return true;
  }
  return false;
}

class CNtfsDBR final : public INtfsDBR {
 public:
  void Release() override { delete this; }

  int IsValid(const void* sector) override {
    const bytes::Span boot = bytes::View(sector, kBootSectorSize);
    if (!HasNtfsOemId(boot)) return 0;
    if (bytes::ReadOr<std::uint16_t>(boot, kReservedSectorsOffset, 1) != 0) return 0;
    // A zero field passes: only the remainder is tested.
    if (bytes::ReadOr<std::uint16_t>(boot, kBytesPerSectorOffset, 1) % 512 != 0) return 0;
    if (!IsPowerOfTwoClusterFactor(bytes::ReadOr<std::uint8_t>(boot, kSectorsPerClusterOffset, 0))) return 0;
    if (bytes::ReadOr<std::uint8_t>(boot, kEndSignatureOffset, 0) != 0x55) return 0;
    if (bytes::ReadOr<std::uint8_t>(boot, kEndSignatureOffset + 1, 0) != 0xAA) return 0;
    return 1;
  }

  void GetInfo(const void* sector, NtfsDbrInfo* info) override {
    const bytes::Span boot = bytes::View(sector, kBootSectorSize);
    NtfsDbrInfo decoded;
    decoded.BytesPerSector = bytes::ReadOr<std::uint16_t>(boot, kBytesPerSectorOffset, 0);
    decoded.MftStartCluster = bytes::ReadOr<std::int64_t>(boot, kMftClusterOffset, 0);
    decoded.MftMirrStartCluster = bytes::ReadOr<std::int64_t>(boot, kMftMirrClusterOffset, 0);
    decoded.TotalSectors = bytes::ReadOr<std::int64_t>(boot, kTotalSectorsOffset, 0);
    decoded.SectorsPerCluster = bytes::ReadOr<std::uint8_t>(boot, kSectorsPerClusterOffset, 0);
    bytes::Copy(boot, kOemIdOffset, decoded.OemId, sizeof decoded.OemId);
    decoded.FileRecordSize =
        DecodeNtfsSizeByte(bytes::ReadOr<std::int8_t>(boot, kFileRecordSizeOffset, 0),
                           decoded.SectorsPerCluster, decoded.BytesPerSector, kDefaultFileRecordSize);
    decoded.IndexBufferSize =
        DecodeNtfsSizeByte(bytes::ReadOr<std::int8_t>(boot, kIndexBufferSizeOffset, 0),
                           decoded.SectorsPerCluster, decoded.BytesPerSector, kDefaultIndexBufferSize);
    *info = decoded;
  }

  int CheckMftStart(const void* sector, int disk, std::int64_t start_sector) override {
    NtfsDbrInfo info;
    GetInfo(sector, &info);
    // Wrapping arithmetic: the fields are untrusted and must not overflow a signed
    // product; a nonsense sector simply fails to read.
    const auto mft_sector =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(start_sector) +
                                  static_cast<std::uint64_t>(info.MftStartCluster) * info.SectorsPerCluster);

    if (!bytes::Equals(bytes::View(info.OemId, sizeof info.OemId), 0, kNtfsOemId, sizeof kNtfsOemId))
      return 0;
    // A record size no NTFS volume uses cannot belong to a valid $MFT.
    const std::int32_t record_size = info.FileRecordSize;
    if (record_size < 1024 || record_size > 4096 || record_size % 512 != 0) return 0;

    const plat::Handle disk_handle = OpenRawDisk(disk);
    if (!plat::IsOpen(disk_handle)) {
      GetLogFile()->Log("%s: Open disk faulty!", SRCPOS);
      return 1;
    }
    std::vector<std::byte> record(static_cast<std::size_t>(record_size));
    if (!ReadSector(disk_handle, record.data(), mft_sector, record_size / 512)) {
      GetLogFile()->Log("%s: $MFT start sector was read faulty!", SRCPOS);
      plat::CloseHandle(disk_handle);
      return 1;
    }
    const bool valid = CheckFileRecord(record.data(), static_cast<std::uint32_t>(record.size()));
    plat::CloseHandle(disk_handle);
    return valid ? 1 : 0;
  }
};

}  // namespace

INtfsDBR* CreateNtfsDBR() {
  return new (std::nothrow) CNtfsDBR();
}

bool ReadNtfsBootSector(IO* io, NtfsDbrInfo* info, bool* read_failed) {
  std::vector<std::byte> sector(kSectorSize);
  const bool read = io != nullptr && io->ReadSectors(sector.data(), 0, 1);
  if (read_failed != nullptr) *read_failed = !read;
  if (!read) return false;
  INtfsDBR* dbr = CreateNtfsDBR();
  if (dbr == nullptr) return false;
  const bool valid = dbr->IsValid(sector.data()) != 0;
  if (valid) dbr->GetInfo(sector.data(), info);
  dbr->Release();
  return valid;
}

SectorNo ClusterStartSector(const NtfsDbrInfo& info, std::int64_t cluster) {
  if (info.SectorsPerCluster == 0 || info.TotalSectors <= 0) return -1;
  if (cluster < 0 || cluster >= info.TotalSectors / info.SectorsPerCluster) return -1;
  return cluster * info.SectorsPerCluster;
}

std::int64_t VolumeClusters(IO* io) {
  NtfsDbrInfo info;
  if (!ReadNtfsBootSector(io, &info) || info.SectorsPerCluster == 0 || info.TotalSectors <= 0) return -1;
  return info.TotalSectors / info.SectorsPerCluster;
}

SectorNo GetMftStartSector(IO* io, SectorNo* mirror) {
  NtfsDbrInfo info;
  if (!ReadNtfsBootSector(io, &info)) return -1;
  if (mirror != nullptr) *mirror = ClusterStartSector(info, info.MftMirrStartCluster);
  return ClusterStartSector(info, info.MftStartCluster);
}
