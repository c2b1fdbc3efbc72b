// A small NTFS volume in memory for the bitmap readers' tests: 4096-byte clusters,
// $MFT at cluster 4 with 16 records, and records 0 ($MFT), 6 ($Bitmap) and 8
// ($BadClus) holding the attributes a test gives. Every other record is zeros.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/ntfs/layout.h"
#include "memio.h"
#include "ntfsbuild.h"
#include "testutil.h"

namespace bitmapvolume {

using ntfsbuild::Bytes;
using Runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

inline constexpr std::uint8_t kSpc = 8;
inline constexpr std::int64_t kClusterBytes = 4096;
inline constexpr std::int64_t kClusters = 64;
inline constexpr std::int64_t kMftLcn = 4;
inline constexpr std::int64_t kMftClusters = 4;
// Free clusters for the tests' bitmaps.
inline constexpr std::int64_t kDataLcn = 20;

struct Layout {
  std::vector<Bytes> mft_bitmap;    // type 0xB0 attributes of record 0
  std::vector<Bytes> bitmap_data;   // attributes of record 6
  std::vector<Bytes> badclus_data;  // attributes of record 8
  bool bitmap_record_valid = true;
  bool badclus_record_valid = true;
};

inline Bytes Attr(std::uint32_t type, const Runs& runs, std::int64_t data_size = -1,
                  std::u16string name = {}) {
  return ntfsbuild::NonResidentAttribute(type, runs, kClusterBytes, data_size, 0, std::move(name));
}

// $BadClus as mkntfs makes it: an empty unnamed stream and $Bad, sparse over the
// volume, except for `bad` runs.
inline std::vector<Bytes> BadClus(const Runs& bad_runs = {{-1, kClusters}}) {
  // Built with one value byte, then emptied: the builder copies from the value.
  Bytes empty = ntfsbuild::ResidentAttribute(ntfs::kAttrData, {0});
  ntfsbuild::Put32(empty, 0x10, 0);
  return {empty, Attr(ntfs::kAttrData, bad_runs, -1, u"$Bad")};
}

inline void PutBytes(testutil::MemoryIO& io, std::int64_t offset, const Bytes& bytes) {
  if (!bytes.empty()) std::memcpy(io.image.data() + offset, bytes.data(), bytes.size());
}

inline void PutRecord(testutil::MemoryIO& io, std::int64_t record, const std::vector<Bytes>& attributes) {
  PutBytes(io, kMftLcn * kClusterBytes + record * 1024,
           ntfsbuild::Protect(ntfsbuild::FileRecord(attributes)));
}

inline void PutCluster(testutil::MemoryIO& io, std::int64_t lcn, const Bytes& bytes) {
  PutBytes(io, lcn * kClusterBytes, bytes);
}

// The reads of the bitmap's data (sectors from kDataLcn on): how many, each checked
// to be one cluster long.
inline int ClusterReadsOfData(const testutil::FaultyIO& io) {
  int reads = 0;
  for (const auto& t : io.log) {
    if (t.sector < kDataLcn * kSpc) continue;
    ++reads;
    EXPECT_EQ(t.count, kSpc);
  }
  return reads;
}

inline testutil::MemoryIO MakeVolume(const Layout& layout) {
  testutil::MemoryIO io(static_cast<std::size_t>(kClusters * kClusterBytes));
  PutBytes(io, 0, ntfsbuild::BootSector(kSpc, kClusters * kSpc - 1, kMftLcn));
  std::vector<Bytes> mft = {Attr(ntfs::kAttrData, {{kMftLcn, kMftClusters}})};
  mft.insert(mft.end(), layout.mft_bitmap.begin(), layout.mft_bitmap.end());
  PutRecord(io, 0, mft);
  if (layout.bitmap_record_valid) PutRecord(io, ntfs::kRecordBitmap, layout.bitmap_data);
  if (layout.badclus_record_valid) PutRecord(io, ntfs::kRecordBadClus, layout.badclus_data);
  return io;
}

// What an mkntfs image says about itself: its geometry from the boot sector, and
// the counts that ntfs-3g's own cluster tool reports from its bitmaps.
struct ImageFacts {
  std::uint16_t sectors_per_cluster = 0;
  std::int64_t total_clusters = 0;
  std::int64_t records_in_use = -1;
  std::int64_t free_clusters = -1;
};

inline std::int64_t FieldOf(const std::string& report, const std::string& key) {
  const std::size_t at = report.find(key);
  if (at == std::string::npos) return -1;
  const std::size_t colon = report.find(':', at);
  return colon == std::string::npos ? -1 : std::stoll(report.substr(colon + 1));
}

// False when the image or the tool cannot be read.
inline bool ReadImageFacts(const std::string& image, ImageFacts* facts) {
  Bytes boot(512, 0);
  std::ifstream in(image, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(boot.data()), 512)) return false;
  std::uint64_t total_sectors = 0;
  for (int i = 0; i < 8; ++i) total_sectors |= static_cast<std::uint64_t>(boot[0x28 + i]) << (8 * i);
  facts->sectors_per_cluster = boot[0x0D];
  if (facts->sectors_per_cluster == 0) return false;
  facts->total_clusters = static_cast<std::int64_t>(total_sectors / facts->sectors_per_cluster);
  const testutil::CommandResult info = testutil::Run("ntfscluster -i " + testutil::Quote(image));
  if (info.status != 0) return false;
  facts->records_in_use = FieldOf(info.output, "mft records in use");
  facts->free_clusters = FieldOf(info.output, "clusters of free space");
  return facts->records_in_use >= 0 && facts->free_clusters >= 0;
}

// mkntfs images of several geometries; the 3 GiB one at 512-byte clusters has a
// cluster bitmap of 1536 sectors, read in two pieces.
struct ImageCase {
  const char* what;
  std::uint64_t bytes;
  const char* options;
};
inline constexpr ImageCase kImageCases[] = {
    {"64 MiB, 4096-byte clusters", 64ull << 20, "-c 4096"},
    {"3 GiB, 512-byte clusters", 3ull << 30, "-c 512"},
    {"256 MiB, 65536-byte clusters", 256ull << 20, "-c 65536"},
};

}  // namespace bitmapvolume
