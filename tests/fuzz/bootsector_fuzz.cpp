// Fuzzes the NTFS boot sector: the acceptance rules, the decoding of every field and
// the geometry the engine derives from it (start sectors, volume clusters, record 0).
// The input is the start of a volume: its first 512 bytes are the boot sector, the
// rest the sectors behind it.
#include <cstdint>
#include <vector>

#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsdbr.h"
#include "fuzzsupport.h"

namespace {

constexpr std::uint8_t kClusterFactors[] = {1, 2, 4, 8, 16, 32, 64, 128};

void CheckSizeFields(const std::vector<std::uint8_t>& sector) {
  // Decoding never fails, whatever the byte and geometry.
  const auto field = static_cast<std::int8_t>(sector[ntfs::boot::kFileRecordSize]);
  const std::uint32_t bytes_per_sector = sector[0x0B] | (sector[0x0C] << 8);
  fuzz::Sink(static_cast<std::uint64_t>(DecodeNtfsSizeByte(field, sector[0x0D], bytes_per_sector, 1024)));
  // What the cluster-size change writes decodes back to the size it encoded.
  for (const std::uint8_t factor : kClusterFactors) {
    for (const std::int32_t size : {1024, 4096}) {
      const std::uint32_t encoded = EncodeNtfsSizeField(factor, static_cast<std::uint32_t>(size));
      FUZZ_CHECK(DecodeNtfsSizeByte(static_cast<std::int8_t>(encoded & 0xFF), factor, 512, 0) == size);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t sectors = (size + kSectorSize - 1) / kSectorSize;
  fuzz::MemoryVolume volume(sectors == 0 ? 1 : sectors);
  std::copy(data, data + size, volume.image.begin());
  // Exactly 512 bytes, so that ASan sees any read past the sector.
  const std::vector<std::uint8_t> sector(volume.image.begin(), volume.image.begin() + kSectorSize);

  INtfsDBR* dbr = CreateNtfsDBR();
  FUZZ_CHECK(dbr != nullptr);
  const bool valid = dbr->IsValid(sector.data()) != 0;
  NtfsDbrInfo info;
  // GetInfo makes no checks: it must decode any 512 bytes.
  dbr->GetInfo(sector.data(), &info);
  dbr->Release();
  fuzz::Sink(info.BytesPerSector ^
             static_cast<std::uint64_t>(info.MftStartCluster ^ info.MftMirrStartCluster ^ info.TotalSectors) ^
             info.SectorsPerCluster ^ static_cast<std::uint64_t>(info.FileRecordSize ^ info.IndexBufferSize));
  if (valid) {
    FUZZ_CHECK(info.SectorsPerCluster != 0 && (info.SectorsPerCluster & (info.SectorsPerCluster - 1)) == 0);
    FUZZ_CHECK(info.BytesPerSector % 512 == 0);
  }
  CheckSizeFields(sector);

  // The same sector read through an IO object, and the geometry built on it.
  NtfsDbrInfo read;
  bool read_failed = true;
  FUZZ_CHECK(ReadNtfsBootSector(&volume, &read, &read_failed) == valid);
  FUZZ_CHECK(!read_failed);
  // Cluster arithmetic on the fields as decoded, valid or not: a start sector is
  // either -1 or a sector inside the volume the boot sector describes.
  for (const std::int64_t cluster : {info.MftStartCluster, info.MftMirrStartCluster, info.TotalSectors,
                                     std::int64_t{0}, std::int64_t{-1}, INT64_MAX, INT64_MIN}) {
    const SectorNo start = ClusterStartSector(info, cluster);
    FUZZ_CHECK(start == -1 || (start >= 0 && start < info.TotalSectors));
  }
  const std::int64_t clusters = VolumeClusters(&volume);
  FUZZ_CHECK(valid || clusters == -1);
  SectorNo mirror = -1;
  const SectorNo mft = GetMftStartSector(&volume, &mirror);
  fuzz::Sink(static_cast<std::uint64_t>(clusters ^ mft ^ mirror));
  std::vector<std::uint8_t> record(65536);
  fuzz::Sink(ReadRecordZero(&volume, record.data(), static_cast<std::uint32_t>(record.size())));
  return 0;
}
