// Changes to NTFS images made by mkntfs: an attribute's bytes or runs, $Bitmap bits,
// and bad clusters planted the way NTFS keeps them ($BadClus's $Bad stream names them
// between sparse runs, and $Bitmap marks them used).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/fixup.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/restructure/relocate.h"
#include "memio.h"
#include "shrinkcheck.h"
#include "testutil.h"

namespace plantbad {

// Rewrites the first attribute of `type` in the base record `record` with `edit`,
// which answers whether it changed the bytes. Fails the test (fatally) when no
// attribute was changed or the record cannot be written back.
template <typename Edit>
void EditAttribute(const std::string& image, RecordNo record, std::uint32_t type, Edit edit) {
  testutil::ImageIO io(image);
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&io));
  MftFile file(&io, mft.RunList().SectorsPerCluster());
  ASSERT_TRUE(mft.ReadRecord(record, &file, false));
  file.SetBaseOnly(true);
  bool done = false;
  for (Attribute a = file.FirstAttribute(); a && !done; a = file.NextAttribute())
    if (a.Type() == type) done = edit(a.MutableBytes());
  ASSERT_TRUE(done);
  std::vector<std::byte> bytes(ntfs::kRecordSize);
  ASSERT_TRUE(file.GetFixedUpCopy(bytes.data(), ntfs::kRecordSize));
  ASSERT_TRUE(mft.WriteRecord(record, bytes.data(), ntfs::kRecordSize));
}

// Encodes `runs` into the first non-resident attribute of `type` in the base record
// `record`, its header kept; with `data_size` >= 0 the header's last VCN and its sizes
// follow the runs and that size. Fails the test (fatally) when the record cannot take
// them.
inline void SetAttributeRuns(const std::string& image, RecordNo record, std::uint32_t type,
                             const std::vector<ClusterExtent>& runs, std::int64_t data_size = -1) {
  testutil::ImageIO io(image);
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&io));
  MftFile file(&io, mft.RunList().SectorsPerCluster());
  ASSERT_TRUE(mft.ReadRecord(record, &file, false));
  file.SetBaseOnly(true);
  std::vector<std::byte> out(file.Bytes().begin(), file.Bytes().end());
  std::uint32_t length = bytes::ReadOr<std::uint16_t>(file.Bytes(), ntfs::record::kFirstAttribute, 0);
  std::vector<std::byte> work(1024);
  bool replaced = false;
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (replaced || !a.IsNonResident() || a.Type() != type) {
      ASSERT_TRUE(AppendAttribute(out, &length, a.Bytes()));
      continue;
    }
    replaced = true;
    const std::uint32_t size = EncodeMappingPairs(a.Bytes(), runs, work);
    ASSERT_GT(size, 0u);
    if (data_size >= 0) {
      std::int64_t clusters = 0;
      for (const ClusterExtent& e : runs) clusters += e.Count;
      const bytes::MutableSpan header(work.data(), size);
      bytes::Write<std::int64_t>(header, ntfs::nonresident::kLastVcn, clusters - 1);
      bytes::Write<std::int64_t>(header, ntfs::nonresident::kAllocatedSize,
                                 clusters * mft.RunList().SectorsPerCluster() * 512);
      bytes::Write<std::int64_t>(header, ntfs::nonresident::kDataSize, data_size);
      bytes::Write<std::int64_t>(header, ntfs::nonresident::kInitializedSize, data_size);
    }
    ASSERT_TRUE(AppendAttribute(out, &length, bytes::Span(work).first(size)));
  }
  ASSERT_TRUE(replaced);
  const std::byte end[8] = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}};
  ASSERT_TRUE(AppendAttribute(out, &length, end));
  bytes::Write<std::uint32_t>(out, ntfs::record::kBytesInUse, length);
  ASSERT_TRUE(FixupRecord(out.data(), ntfs::kRecordSize));
  ASSERT_TRUE(mft.WriteRecord(record, out.data(), ntfs::kRecordSize));
}

// Sets (or clears) the $Bitmap bits of `count` clusters from `first`, where ntfs-3g
// says $Bitmap lies.
inline void SetClusterBits(const std::string& image, Lcn first, std::int64_t count, bool used) {
  const auto bitmap_runs = shrinkcheck::AttributeRuns(image, ntfs::kRecordBitmap, ntfs::kAttrData);
  ASSERT_FALSE(bitmap_runs.empty());
  testutil::ImageIO io(image);
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&io));
  const std::int64_t spc = mft.RunList().SectorsPerCluster();
  for (Lcn c = first; c < first + count; ++c) {
    const std::int64_t byte = c / 8;
    ASSERT_GE(bitmap_runs[0].Length * spc * 512, byte + 1);
    const SectorNo sector = bitmap_runs[0].Lcn * spc + byte / 512;
    std::byte bits[512];
    ASSERT_EQ(io.ReadSectors(bits, sector, 1), 1);
    const auto bit = std::byte(1u << (c % 8));
    bits[byte % 512] = used ? (bits[byte % 512] | bit) : (bits[byte % 512] & ~bit);
    ASSERT_EQ(io.WriteSectors(bits, sector, 1), 1);
  }
}

// Makes `extents` (ascending, disjoint) the bad clusters of the volume in `image`.
// Fails the test (fatally) when the image cannot take them.
inline void PlantBadClusters(const std::string& image, const std::vector<ClusterExtent>& extents) {
  std::int64_t total = 0;
  {
    testutil::ImageIO io(image, false);
    total = VolumeClusters(&io);
  }
  std::vector<ClusterExtent> runs;
  Lcn at = 0;
  for (const ClusterExtent& e : extents) {
    if (e.Lcn > at) runs.push_back({-1, static_cast<std::uint32_t>(e.Lcn - at)});
    runs.push_back(e);
    at = e.Lcn + e.Count;
  }
  if (total > at) runs.push_back({-1, static_cast<std::uint32_t>(total - at)});
  SetAttributeRuns(image, ntfs::kRecordBadClus, ntfs::kAttrData, runs);
  for (const ClusterExtent& e : extents) {
    if (::testing::Test::HasFatalFailure()) return;
    SetClusterBits(image, e.Lcn, e.Count, true);
  }
}

}  // namespace plantbad
