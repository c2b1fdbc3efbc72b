// The NTFS boot sector: the acceptance rules, the decoded geometry, the encoding of
// the record and index buffer size fields, and a check of the first $MFT record.
#include "engine/ntfs/ntfsdbr.h"

#include <cstddef>
#include <new>
#include <vector>

#include "Bytes"
#include "DiskIO"

namespace {

// Boot sector layout (offsets in bytes).
constexpr std::size_t kBootSectorSize = 512;
constexpr std::size_t kOemIdOffset = 0x03;
constexpr std::size_t kBytesPerSectorOffset = 0x0B;
constexpr std::size_t kSectorsPerClusterOffset = 0x0D;
constexpr std::size_t kReservedSectorsOffset = 0x0E;
constexpr std::size_t kTotalSectorsOffset = 0x28;
constexpr std::size_t kMftClusterOffset = 0x30;
constexpr std::size_t kMftMirrClusterOffset = 0x38;
constexpr std::size_t kFileRecordSizeOffset = 0x40;
constexpr std::size_t kIndexBufferSizeOffset = 0x44;
constexpr std::size_t kEndSignatureOffset = 0x1FE;

constexpr unsigned char kNtfsOemId[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
constexpr std::int32_t kDefaultFileRecordSize = 1024;
constexpr std::int32_t kDefaultIndexBufferSize = 4096;

// File record header (offsets in bytes).
constexpr std::size_t kRecordUsaOffsetOffset = 0x04;
constexpr std::size_t kRecordUsaCountOffset = 0x06;
constexpr std::size_t kRecordFirstAttributeOffset = 0x14;
constexpr std::size_t kRecordBytesInUseOffset = 0x18;
constexpr std::size_t kRecordAllocatedSizeOffset = 0x1C;
constexpr unsigned char kFileSignature[4] = {'F', 'I', 'L', 'E'};
// Update sequence fixups cover every 512-byte stride of a record, whatever the
// device's sector size.
constexpr std::size_t kUsaStride = 512;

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

// The first $MFT record must be a whole FILE record of `size` bytes whose update
// sequence is intact: each 512-byte stride ends with the update sequence number, as
// it does on disk before the fixups are applied.
bool IsValidFileRecord(bytes::Span record, std::size_t size) {
  if (record.size() < size) return false;
  record = record.first(size);
  if (!bytes::Equals(record, 0, kFileSignature, sizeof kFileSignature)) return false;

  const std::size_t usa_offset = bytes::ReadOr<std::uint16_t>(record, kRecordUsaOffsetOffset, 0);
  const std::size_t usa_count = bytes::ReadOr<std::uint16_t>(record, kRecordUsaCountOffset, 0);
  if (usa_offset % 2 != 0 || usa_count != size / kUsaStride + 1) return false;
  if (!bytes::Fits(size, usa_offset, usa_count * 2)) return false;
  const std::uint16_t usn = bytes::ReadOr<std::uint16_t>(record, usa_offset, 0);
  for (std::size_t stride = 1; stride < usa_count; ++stride) {
    const auto tail = bytes::U16(record, stride * kUsaStride - 2);
    if (!tail || *tail != usn) return false;
  }

  // Room for at least the type of the first attribute (or the end marker).
  const std::size_t first_attribute = bytes::ReadOr<std::uint16_t>(record, kRecordFirstAttributeOffset, 0);
  if (!bytes::Fits(size, first_attribute, 4)) return false;

  const std::uint32_t bytes_in_use = bytes::ReadOr<std::uint32_t>(record, kRecordBytesInUseOffset, 0);
  const std::uint32_t allocated = bytes::ReadOr<std::uint32_t>(record, kRecordAllocatedSizeOffset, 0);
  return allocated == size && bytes_in_use <= allocated;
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
    const bool valid = IsValidFileRecord(record, record.size());
    plat::CloseHandle(disk_handle);
    return valid ? 1 : 0;
  }
};

// -log2 of a power of two.
std::uint32_t Log2(std::uint32_t value) {
  std::uint32_t log = 0;
  while (value > 1) {
    value >>= 1;
    ++log;
  }
  return log;
}

}  // namespace

INtfsDBR* CreateNtfsDBR() {
  return new (std::nothrow) CNtfsDBR();
}

std::int32_t DecodeNtfsSizeByte(std::int8_t value, std::uint32_t sectors_per_cluster,
                                std::uint32_t bytes_per_sector, std::int32_t default_size) {
  if (value == 0) return default_size;
  if (value < 0) {
    // 2^31 and beyond do not fit the signed 32-bit size; such a byte decodes to 0,
    // a size that no reader accepts.
    const int shift = -static_cast<int>(value);
    if (shift > 30) return 0;
    return static_cast<std::int32_t>(1) << shift;
  }
  const std::int64_t size = static_cast<std::int64_t>(value) * sectors_per_cluster * bytes_per_sector;
  return size > INT32_MAX ? 0 : static_cast<std::int32_t>(size);
}

std::uint32_t EncodeNtfsSizeField(std::uint32_t sectors_per_cluster, std::uint32_t target_size) {
  const std::uint64_t cluster_size = static_cast<std::uint64_t>(sectors_per_cluster) * 512;
  if (cluster_size == 0 || target_size == 0) return 0;
  // A cluster larger than the structure: the size is given in bytes as a negative
  // power of two in the low byte, the three higher bytes zero.
  if (cluster_size > target_size) return static_cast<std::uint8_t>(-static_cast<int>(Log2(target_size)));
  return static_cast<std::uint32_t>(target_size / cluster_size);
}
