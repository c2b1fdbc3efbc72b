// Fuzzes the way into $MFT: record 0's data attribute (and its attribute list) make
// the process-wide run list, through which every record is read, read ahead and
// written back; record 0's bitmap attribute says which records are in use, and the
// data of $Bitmap (record 6) and $BadClus (record 8) which clusters are.
//
// The input's first 1024 bytes are record 0 of a small volume whose boot sector puts
// $MFT at the start of a 64-record region; the next 1024-byte pieces fill records
// 1 to 63 of that region (repeated), and the volume's data area repeats the whole
// input, so runs may map records or bitmap bytes anywhere in it. An odd length gives
// the volume 512-byte clusters, an even one 4096-byte clusters.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "fuzzsupport.h"

namespace {

// Records are read in ascending order, as the scans do, then a few out of order,
// each through the read-ahead; every one is written back unchanged.
void ReadRecords(MftAccess& mft, IO* io) {
  std::int64_t clusters = 0;
  for (const RunEntry& run : mft.RunList().Runs()) {
    FUZZ_CHECK(run.Lcn >= 0 && run.Length > 0 && run.Vcn == clusters);
    clusters += run.Length;
  }
  const std::int64_t sectors_per_cluster = mft.RunList().SectorsPerCluster();
  const RecordNo records = clusters * sectors_per_cluster / 2;
  std::vector<RecordNo> order;
  for (RecordNo r = 0; r < records && r < 96; ++r) order.push_back(r);
  for (const RecordNo r : {records - 1, records, RecordNo{1} << 40, RecordNo{-1}, RecordNo{3}, RecordNo{0}})
    order.push_back(r);
  std::vector<std::uint8_t> protected_copy(ntfs::kRecordSize);
  for (const RecordNo r : order) {
    const SectorNo sector = mft.RecordToSector(r);
    MftFile file(io, mft.RunList().SectorsPerCluster());
    const bool read = mft.ReadRecord(r, &file, r % 2 == 0);
    if (r >= 0 && r < records) FUZZ_CHECK(sector >= 0);
    if (!read) continue;
    FUZZ_CHECK(file.GetFileNumber() == r && file.Length() == ntfs::kRecordSize);
    for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) fuzz::TouchAttribute(a);
    if (fuzz::Tracing())
      std::fprintf(stderr, "record %lld at sector %lld\n", static_cast<long long>(r),
                   static_cast<long long>(sector));
    if (file.IsValidRecord() && file.GetFixedUpCopy(protected_copy.data(), ntfs::kRecordSize))
      fuzz::Sink(mft.WriteRecord(r, protected_copy.data(), ntfs::kRecordSize));
    fuzz::Sink(mft.FindCached(r) != nullptr);
  }
}

void ReadBitmap(IO* io, std::uint16_t sectors_per_cluster) {
  MftBitmap bitmap;
  if (!bitmap.Init(io, sectors_per_cluster)) return;
  RecordNo end = -1;
  for (const RecordExtent& extent : bitmap.Extents()) {
    FUZZ_CHECK(extent.Count > 0 && extent.First > end);
    FUZZ_CHECK(bitmap.IsUsed(extent.First, extent.Count));
    end = extent.First + extent.Count;
    FUZZ_CHECK(!bitmap.IsUsed(end, 1));
  }
  fuzz::Sink(static_cast<std::uint64_t>(bitmap.GetTotalRecords()));
}

void ReadClusterMaps(IO* io, std::uint16_t sectors_per_cluster) {
  const std::int64_t total = VolumeClusters(io);
  CNtfsClusMgr clusters;
  if (!clusters.Init(io, sectors_per_cluster, total)) return;
  fuzz::Sink(clusters.InitBadClusters(io, sectors_per_cluster, total));
  Lcn end = -1;
  for (const UsedExtent& extent : clusters.UsedExtents()) {
    FUZZ_CHECK(extent.Count > 0 && extent.First > end && extent.First + extent.Count <= total);
    end = extent.First + extent.Count;
  }
  for (const ClusterExtent& bad : clusters.GetBadExtents())
    fuzz::Sink(static_cast<std::uint64_t>(bad.Lcn) ^ bad.Count);
  const ClusterExtent largest = clusters.FindLargestFree();
  std::vector<ClusterExtent> taken;
  if (largest.Count > 0 && clusters.Allocate(largest.Count, taken, 1)) {
    for (const ClusterExtent& extent : taken)
      FUZZ_CHECK(extent.Lcn >= 0 && extent.Lcn + extent.Count <= total);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return -1;
  fuzz::SmallVolume volume(size % 2 == 1 ? 1 : 8, 64 * 1024);
  const std::size_t pieces = (size + ntfs::kRecordSize - 1) / ntfs::kRecordSize;
  for (RecordNo r = 0; r < fuzz::SmallVolume::kMftRecords; ++r) {
    const std::size_t at = (static_cast<std::size_t>(r) % pieces) * ntfs::kRecordSize;
    volume.PutRecord(r, data + at, std::min<std::size_t>(ntfs::kRecordSize, size - at));
  }
  volume.FillData(data, size);

  {
    MftAccess mft;
    if (mft.Init(&volume.io)) ReadRecords(mft, &volume.io);
  }
  ReadBitmap(&volume.io, volume.SectorsPerCluster());
  ReadClusterMaps(&volume.io, volume.SectorsPerCluster());
  return 0;
}
