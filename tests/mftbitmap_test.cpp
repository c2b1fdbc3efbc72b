// The record map: extents from $MFT's bitmap attribute, lookups, merging inserts,
// damaged attributes, and the count of used records on mkntfs images.
#include "engine/ntfs/mftbitmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitmapvolume.h"
#include "engine/core/log.h"
#include "engine/core/text.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsbit.h"
#include "enginetest.h"
#include "memio.h"
#include "testutil.h"

namespace {

using namespace bitmapvolume;
using Extents = std::vector<std::pair<std::int64_t, std::int64_t>>;

const Bytes kExampleBitmap = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x80};

Extents ExtentsOf(const MftBitmap& bitmap) {
  Extents out;
  for (const RecordExtent& e : bitmap.Extents()) out.emplace_back(e.First, e.Count);
  return out;
}

// The $MFT run list is process-wide; each test starts and ends without one.
class MftBitmapTest : public testutil::EngineTest {
 protected:
  // A volume whose $MFT bitmap attribute is `attribute`, its clusters holding `bits`.
  static testutil::MemoryIO VolumeWith(const std::vector<Bytes>& attributes, const Bytes& bits = {}) {
    Layout layout;
    layout.mft_bitmap = attributes;
    testutil::MemoryIO io = MakeVolume(layout);
    PutCluster(io, kDataLcn, bits);
    return io;
  }
};

// The scan feeds AddRange, as Init does; the lookups need no volume.
MftBitmap ScannedExample() {
  MftBitmap bitmap;
  auto add = [](void* context, std::int64_t first, std::int64_t count) {
    static_cast<MftBitmap*>(context)->AddRange(first, count);
    return true;
  };
  BitExtentScanner scanner(add, &bitmap);
  scanner.BeginAttribute(2);
  scanner.ScanPiece(bytes::View(kExampleBitmap.data(), kExampleBitmap.size()));
  return bitmap;
}

TEST_F(MftBitmapTest, IsUsedOnlyForRangesInsideOneExtent) {
  const MftBitmap bitmap = ScannedExample();
  ASSERT_EQ(ExtentsOf(bitmap), (Extents{{0, 16}, {64, 4}, {127, 1}}));
  struct Case {
    RecordNo first;
    std::int64_t count;
    bool used;
  };
  const Case cases[] = {
      {0, 16, true},  {15, 2, false},  {67, 1, true},   {68, 1, false}, {16, 1, false},
      {127, 1, true}, {126, 2, false}, {128, 1, false}, {-1, 1, false}, {63, 2, false},
  };
  for (const Case& c : cases) EXPECT_EQ(bitmap.IsUsed(c.first, c.count), c.used) << c.first << "+" << c.count;
}

TEST_F(MftBitmapTest, AddRangeJoinsTheExtentsItTouchesOrOverlaps) {
  MftBitmap bitmap = ScannedExample();
  struct Step {
    RecordNo first;
    std::int64_t count;
    Extents after;
  };
  const Step steps[] = {
      {16, 4, {{0, 20}, {64, 4}, {127, 1}}},              // touches the end of [0, 16)
      {60, 10, {{0, 20}, {60, 10}, {127, 1}}},            // covers [64, 68)
      {100, 5, {{0, 20}, {60, 10}, {100, 5}, {127, 1}}},  // alone
      {100, 2, {{0, 20}, {60, 10}, {100, 5}, {127, 1}}},  // same first, inside
      {10, 200, {{0, 210}}},                              // swallows everything after
  };
  for (const Step& s : steps) {
    bitmap.AddRange(s.first, s.count);
    EXPECT_EQ(ExtentsOf(bitmap), s.after) << "after " << s.first << "+" << s.count;
  }
}

TEST_F(MftBitmapTest, InitReadsTheBitmapAttributeOfRecordZero) {
  testutil::MemoryIO io = VolumeWith({Attr(ntfs::kAttrBitmap, {{kDataLcn, 1}}, 16)}, kExampleBitmap);
  MftBitmap bitmap;
  ASSERT_TRUE(bitmap.Init(&io, kSpc));
  EXPECT_EQ(ExtentsOf(bitmap), (Extents{{0, 16}, {64, 4}, {127, 1}}));
  EXPECT_EQ(bitmap.GetTotalRecords(), 128);
}

TEST_F(MftBitmapTest, ResidentBitmapMarksTheRecordsItCovers) {
  testutil::MemoryIO io = VolumeWith({ntfsbuild::ResidentAttribute(ntfs::kAttrBitmap, {0x3F, 0x00, 0x01})});
  MftBitmap bitmap;
  ASSERT_TRUE(bitmap.Init(&io, kSpc));
  EXPECT_EQ(ExtentsOf(bitmap), (Extents{{0, 6}, {16, 1}}));
  EXPECT_EQ(bitmap.GetTotalRecords(), 24);
}

// Two bitmap attributes: the second goes on at the bit where the first ended, and an
// extent that crosses from one into the other is one extent.
TEST_F(MftBitmapTest, SecondBitmapAttributeContinuesThePosition) {
  Bytes bits(2 * kClusterBytes, 0);
  bits[7] = 0x80;              // record 63, the first attribute's last
  bits[kClusterBytes] = 0x03;  // records 64 and 65
  testutil::MemoryIO io = VolumeWith({Attr(ntfs::kAttrBitmap, {{kDataLcn, 1}}, 8),
                                      Attr(ntfs::kAttrBitmap, {{kDataLcn + 1, 1}}, 8, u"second")},
                                     bits);
  MftBitmap bitmap;
  ASSERT_TRUE(bitmap.Init(&io, kSpc));
  EXPECT_EQ(ExtentsOf(bitmap), (Extents{{63, 3}}));
  EXPECT_EQ(bitmap.GetTotalRecords(), 128);
}

// A data size far beyond the attribute's one cluster: the cluster is read, nothing
// more is allocated or read, and what it marks is used.
TEST_F(MftBitmapTest, AbsurdDataSizeReadsOnlyWhatTheRunsHold) {
  Bytes bits(kClusterBytes, 0xFF);
  testutil::MemoryIO memory =
      VolumeWith({Attr(ntfs::kAttrBitmap, {{kDataLcn, 1}}, std::int64_t{1} << 40)}, bits);
  testutil::FaultyIO io(&memory);
  MftBitmap bitmap;
  ASSERT_TRUE(bitmap.Init(&io, kSpc));
  EXPECT_EQ(ExtentsOf(bitmap), (Extents{{0, kClusterBytes * 8}}));
  EXPECT_EQ(bitmap.GetTotalRecords(), std::int64_t{1} << 43);
  EXPECT_EQ(ClusterReadsOfData(io), 1);
}

TEST_F(MftBitmapTest, DamagedBitmapAttributeFailsInitWithItsReason) {
  Bytes bad_pairs = Attr(ntfs::kAttrBitmap, {{kDataLcn, 1}}, 16);
  bad_pairs[0x40] = 0x91;  // an offset field of 9 bytes
  Bytes negative_size = Attr(ntfs::kAttrBitmap, {{kDataLcn, 1}}, 16);
  ntfsbuild::Put64(negative_size, 0x30, ~0ull);
  Bytes no_pairs = Attr(ntfs::kAttrBitmap, {{kDataLcn, 1}}, 16);
  no_pairs[0x40] = 0x00;  // an empty run list for 16 bytes of data
  Bytes value_outside = ntfsbuild::ResidentAttribute(ntfs::kAttrBitmap, {0x01});
  ntfsbuild::Put32(value_outside, 0x10, 0x100);
  struct Case {
    const char* what;
    Bytes attribute;
    const char* message;
  };
  const Case cases[] = {
      {"undecodable mapping pairs", bad_pairs,
       "Failed to load the record bitmap of $MFT: its mapping pairs are damaged."},
      {"data size negative", negative_size,
       "Failed to load the record bitmap of $MFT: its data size is negative."},
      {"data but no runs", no_pairs,
       "Failed to load the record bitmap of $MFT: its mapping pairs are damaged."},
      {"run past the end of the volume", Attr(ntfs::kAttrBitmap, {{kClusters + 10, 1}}, 16),
       "Failed to load the record bitmap of $MFT: a run lies outside the volume."},
      {"resident value outside the attribute", value_outside,
       "Failed to load the record bitmap of $MFT: its resident value does not lie inside its attribute."},
  };
  for (const Case& c : cases) {
    testutil::MemoryIO io = VolumeWith({c.attribute}, kExampleBitmap);
    MftBitmap bitmap;
    EXPECT_FALSE(bitmap.Init(&io, kSpc)) << c.what;
    EXPECT_NE(LogText().find(c.message), std::string::npos) << c.what;
  }
}

TEST_F(MftBitmapTest, UnreadableBitmapSectorFailsInit) {
  testutil::MemoryIO io = VolumeWith({Attr(ntfs::kAttrBitmap, {{kClusters + 10, 1}}, 16)});
  // The volume goes on past what the device holds, so the run is inside the volume.
  ntfsbuild::Put64(io.image, ntfs::boot::kTotalSectors, static_cast<std::uint64_t>(4 * kClusters * kSpc));
  MftBitmap bitmap;
  EXPECT_FALSE(bitmap.Init(&io, kSpc));
  EXPECT_NE(
      LogText().find("Failed to load the record bitmap of $MFT: a sector of its runs could not be read."),
      std::string::npos)
      << LogText();
}

TEST_F(MftBitmapTest, UnreadableRecordZeroFailsInit) {
  testutil::MemoryIO io(kClusters * kClusterBytes);  // no boot sector, no $MFT
  MftBitmap bitmap;
  EXPECT_FALSE(bitmap.Init(&io, kSpc));
  EXPECT_NE(LogText().find("Failed to read $MFT file record."), std::string::npos);
}

TEST_F(MftBitmapTest, UsedRecordsMatchWhatTheVolumeToolCountsOnMkntfsImages) {
  for (const ImageCase& c : kImageCases) {
    const std::string image = dir_ / "ntfs.img";
    ASSERT_TRUE(testutil::MakeNtfsImage(image, c.bytes, c.options)) << c.what;
    ImageFacts facts;
    if (!ReadImageFacts(image, &facts)) GTEST_SKIP() << "ntfscluster cannot read the image";

    testutil::ImageIO io(image, false);
    ASSERT_TRUE(io.ok());
    MftBitmap bitmap;
    ASSERT_TRUE(bitmap.Init(&io, facts.sectors_per_cluster)) << c.what;
    std::int64_t used = 0;
    for (const RecordExtent& e : bitmap.Extents()) used += e.Count;
    EXPECT_EQ(used, facts.records_in_use) << c.what;
    // The system files $MFT to $Volume and the root are always there.
    for (RecordNo r : {0, 1, 2, 3, 5, 6, 8}) EXPECT_TRUE(bitmap.IsUsed(r, 1)) << c.what << " record " << r;
    EXPECT_EQ(bitmap.GetTotalRecords() % 64, 0) << c.what;
    EXPECT_GE(bitmap.GetTotalRecords(), used) << c.what;
  }
}

}  // namespace
