// The cluster manager: loading from $Bitmap and $BadClus, marking, the two
// allocation policies with and without alignment, snapshots, and rescaling.
#include "engine/ntfs/ntfsclusmgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitmapvolume.h"
#include "engine/core/log.h"
#include "engine/core/text.h"
#include "engine/ntfs/mftdatarun.h"
#include "enginetest.h"
#include "memio.h"
#include "testutil.h"

namespace {

using namespace bitmapvolume;
using Extents = std::vector<std::pair<std::int64_t, std::int64_t>>;

Extents UsedOf(const CNtfsClusMgr& m) {
  Extents out;
  for (const UsedExtent& e : m.UsedExtents()) out.emplace_back(e.First, e.Count);
  return out;
}

Extents ExtentsOf(const std::vector<ClusterExtent>& v) {
  Extents out;
  for (const ClusterExtent& e : v) out.emplace_back(e.Lcn, e.Count);
  return out;
}

CNtfsClusMgr Manager(std::int64_t total, const Extents& used) {
  CNtfsClusMgr m;
  m.SetTotalClusters(total);
  for (auto [first, count] : used)
    m.MarkUsed(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count));
  return m;
}

// The $MFT run list is process-wide; each test starts and ends without one.
class ClusMgrTest : public testutil::EngineTest {
 protected:
  // A manager with its sectors per cluster set, as alignment and rescaling need:
  // loaded with InitBadClusters from a small volume, then marked.
  CNtfsClusMgr ManagerWithGeometry(std::uint16_t spc, std::int64_t total, const Extents& used) {
    Layout layout;
    layout.badclus_data = BadClus();
    volume_ = MakeVolume(layout);
    CNtfsClusMgr m;
    EXPECT_TRUE(m.InitBadClusters(&volume_, spc, total));
    for (auto [first, count] : used)
      m.MarkUsed(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count));
    return m;
  }

  // A volume whose $Bitmap is `bitmap_data` over the bits in `bits` at kDataLcn.
  static testutil::MemoryIO VolumeWith(const std::vector<Bytes>& bitmap_data, const Bytes& bits,
                                       const std::vector<Bytes>& badclus = BadClus()) {
    Layout layout;
    layout.bitmap_data = bitmap_data;
    layout.badclus_data = badclus;
    testutil::MemoryIO io = MakeVolume(layout);
    PutCluster(io, kDataLcn, bits);
    return io;
  }

  testutil::MemoryIO volume_;
};

TEST_F(ClusMgrTest, AllocationPoliciesOnTwoUsedExtents) {
  // 100 clusters, used [0, 10) and [50, 60): gaps [10, 50) and [60, 100), 40 each.
  const Extents used = {{0, 10}, {50, 10}};
  struct Case {
    const char* what;
    std::uint32_t count;
    int mode;
    bool ok;
    Extents out;
  };
  const Case cases[] = {
      {"address order, first gap that fits", 5, 0, true, {{10, 5}}},
      {"address order gathers when no gap fits", 45, 0, true, {{10, 40}, {60, 5}}},
      {"largest first: the later of equal gaps wins", 45, 1, true, {{60, 40}, {10, 5}}},
      {"largest first, contiguous in the later gap", 40, 1, true, {{60, 40}}},
      {"address order short by one keeps its pieces", 81, 0, false, {{10, 40}, {60, 40}}},
      {"largest first short by one keeps its pieces", 81, 1, false, {{60, 40}, {10, 40}}},
  };
  for (const Case& c : cases) {
    CNtfsClusMgr m = Manager(100, used);
    std::vector<ClusterExtent> out;
    EXPECT_EQ(m.Allocate(c.count, out, c.mode), c.ok) << c.what;
    EXPECT_EQ(ExtentsOf(out), c.out) << c.what;
    // Success marks what was handed out; failure leaves the used list as it was.
    CNtfsClusMgr expected = Manager(100, used);
    for (auto [first, count] : c.out)
      if (c.ok) expected.MarkUsed(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count));
    EXPECT_EQ(UsedOf(m), UsedOf(expected)) << c.what;
  }
}

TEST_F(ClusMgrTest, ContiguousAllocationContinuesTheCallersPreviousPiece) {
  const Extents used = {{0, 10}, {50, 20}, {75, 25}};
  struct Case {
    std::uint32_t count;
    Extents out;
  };
  const Case cases[] = {
      {5, {{70, 5}}},  // the gap [70, 75) begins where (60, 10) ends
      {6, {{10, 6}}},  // too small: the largest gap, [10, 50)
  };
  for (const Case& c : cases) {
    CNtfsClusMgr m = Manager(100, used);
    std::vector<ClusterExtent> out = {{60, 10}};
    EXPECT_TRUE(m.Allocate(c.count, out, 1)) << c.count;
    EXPECT_EQ(ExtentsOf(out), c.out) << c.count;
    EXPECT_TRUE(m.IsUsed(static_cast<std::uint32_t>(c.out[0].first), c.count)) << c.count;
  }
}

TEST_F(ClusMgrTest, AlignedAllocationStartsOnBoundariesAndSpansWholeUnits) {
  // 8 sectors per cluster, alignment 64 sectors: units of 8 clusters.
  {
    CNtfsClusMgr m = ManagerWithGeometry(8, 100, {{0, 13}});
    std::vector<ClusterExtent> out;
    EXPECT_TRUE(m.AllocateWithAlignment(64, 8, out, 0));
    EXPECT_EQ(ExtentsOf(out), (Extents{{16, 8}}));
    // The flag stays: a later plain allocation is aligned as well.
    out.clear();
    EXPECT_TRUE(m.Allocate(3, out, 0));
    EXPECT_EQ(ExtentsOf(out), (Extents{{24, 3}}));
  }
  // Used [0, 13) and [30, 33) of 64: aligned gaps [16, 30) (14) and [40, 64) (24).
  struct Case {
    const char* what;
    std::uint32_t count;
    int mode;
    bool ok;
    Extents out;
  };
  const Case cases[] = {
      {"address order gathers whole units", 32, 0, true, {{16, 8}, {40, 24}}},
      {"address order cannot make 30 of whole units", 30, 0, false, {{16, 8}, {40, 16}}},
      {"largest first", 32, 1, true, {{40, 24}, {16, 8}}},
      {"largest first, remainder below one unit", 30, 1, false, {{40, 24}}},
  };
  for (const Case& c : cases) {
    CNtfsClusMgr m = ManagerWithGeometry(8, 64, {{0, 13}, {30, 3}});
    std::vector<ClusterExtent> out;
    EXPECT_EQ(m.AllocateWithAlignment(64, c.count, out, c.mode), c.ok) << c.what;
    EXPECT_EQ(ExtentsOf(out), c.out) << c.what;
    for (const ClusterExtent& e : out) EXPECT_EQ(e.Lcn % 8, 0) << c.what;
    if (!c.ok) {
      EXPECT_EQ(UsedOf(m), (Extents{{0, 13}, {30, 3}})) << c.what;
    }
  }
}

TEST_F(ClusMgrTest, FindLargestFreePrefersTheLaterOfEqualGaps) {
  struct Case {
    const char* what;
    Extents used;
    Extents largest;
  };
  const Case cases[] = {
      {"tail ties with the gap before it", {{0, 10}, {50, 10}}, {{60, 40}}},
      {"empty volume", {}, {{0, 100}}},
      {"gap before the first extent", {{30, 70}}, {{0, 30}}},
      {"full volume: nothing free", {{0, 100}}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    const ClusterExtent g = Manager(100, c.used).FindLargestFree();
    EXPECT_EQ(ExtentsOf({g}), c.largest) << c.what;
  }
  // Aligned: no gap larger than one unit answers the unit itself.
  CNtfsClusMgr m = ManagerWithGeometry(8, 64, {{0, 13}, {24, 40}});
  std::vector<ClusterExtent> out;
  EXPECT_FALSE(m.AllocateWithAlignment(64, 8, out, 1));
  EXPECT_EQ(m.FindLargestFree().Count, 8u);
}

TEST_F(ClusMgrTest, MarkUsedClipsToTheTotalAndMergesNeighbours) {
  struct Step {
    std::uint32_t first;
    std::uint32_t count;
    Extents after;
  };
  const Step steps[] = {
      {95, 10, {{95, 5}}},  // clipped at the total
      {100, 1, {{95, 5}}},  // beyond it: nothing
      {15, 5, {{15, 5}, {95, 5}}},
      {10, 5, {{10, 10}, {95, 5}}},  // touches [15, 20)
      {30, 5, {{10, 10}, {30, 5}, {95, 5}}},
      {18, 80, {{10, 90}}},  // bridges everything after
  };
  CNtfsClusMgr m = Manager(100, {});
  for (const Step& s : steps) {
    m.MarkUsed(s.first, s.count);
    EXPECT_EQ(UsedOf(m), s.after) << s.first << "+" << s.count;
  }
  EXPECT_EQ(m.UsedClusterCount(), 90);
  EXPECT_TRUE(m.IsUsed(100, 1));  // beyond the total counts as used
  EXPECT_TRUE(m.IsUsed(10, 90));
  EXPECT_FALSE(m.IsUsed(9, 2));
  EXPECT_FALSE(Manager(100, {{95, 5}}).IsUsed(99, 5));  // runs past the extent
}

TEST_F(ClusMgrTest, MarkFreeCutsOnlyTheExtentsThatOverlap) {
  struct Case {
    const char* what;
    Extents used;
    std::uint32_t first;
    std::uint32_t count;
    Extents after;
  };
  const Case cases[] = {
      {"split", {{10, 30}}, 20, 5, {{10, 10}, {25, 15}}},
      {"cut front", {{10, 30}}, 5, 10, {{15, 25}}},
      {"cut back, clipped at the total", {{10, 30}, {60, 40}}, 35, 200, {{10, 25}}},
      {"remove inside, keep neighbours", {{0, 5}, {10, 5}, {20, 5}, {30, 5}}, 8, 20, {{0, 5}, {30, 5}}},
      {"range touching extents frees nothing", {{0, 5}, {10, 5}}, 5, 5, {{0, 5}, {10, 5}}},
      {"beyond the total", {{90, 10}}, 100, 5, {{90, 10}}},
  };
  for (const Case& c : cases) {
    CNtfsClusMgr m = Manager(100, c.used);
    m.MarkFree(c.first, c.count);
    EXPECT_EQ(UsedOf(m), c.after) << c.what;
  }
}

TEST_F(ClusMgrTest, RescaleDividesFirstAndCountKeepingTheLargerEndOnACollision) {
  // Ratio 4: [0, 2) and [3, 7) both begin at cluster 0 afterwards, with counts 0 and
  // 1; the one with the larger end stays. [17, 20) keeps an empty extent at 4.
  CNtfsClusMgr m = ManagerWithGeometry(1, 100, {{0, 2}, {3, 4}, {8, 8}, {17, 3}});
  m.Rescale(1);  // not larger: nothing
  EXPECT_EQ(UsedOf(m), (Extents{{0, 2}, {3, 4}, {8, 8}, {17, 3}}));
  m.Rescale(4);
  EXPECT_EQ(UsedOf(m), (Extents{{0, 1}, {2, 2}, {4, 0}}));
  EXPECT_EQ(m.UsedClusterCount(), 3);
}

TEST_F(ClusMgrTest, CopyFromTakesUsedAndBadExtentsButNotAlignment) {
  testutil::MemoryIO io =
      VolumeWith({Attr(ntfs::kAttrData, {{kDataLcn, 1}}, 8)}, {0x01}, BadClus({{-1, 30}, {30, 2}, {-1, 32}}));
  CNtfsClusMgr source;
  ASSERT_TRUE(source.Init(&io, kSpc, kClusters));
  std::vector<ClusterExtent> out;
  ASSERT_TRUE(source.AllocateWithAlignment(64, 8, out, 0));  // aligned from here on

  CNtfsClusMgr copy = Manager(kClusters, {{40, 5}});
  ASSERT_TRUE(copy.CopyFrom(source));
  EXPECT_EQ(UsedOf(copy), UsedOf(source));
  EXPECT_EQ(ExtentsOf(copy.GetBadExtents()), (Extents{{30, 2}}));
  EXPECT_TRUE(copy.GetBadClusRuns().empty());
  EXPECT_EQ(copy.GetTotalClusters(), static_cast<std::uint32_t>(kClusters));
  // Not aligned: the next gap starts right after cluster 0.
  out.clear();
  ASSERT_TRUE(copy.Allocate(3, out, 0));
  EXPECT_EQ(ExtentsOf(out), (Extents{{1, 3}}));
}

TEST_F(ClusMgrTest, InitLoadsUsedClustersClippedToTheVolumeAndTheBadClusters) {
  // Two words for 100 clusters: [0, 10) used, then [96, 100) at the end, and set bits
  // past the last cluster that describe nothing.
  Bytes bits(16, 0);
  bits[0] = 0xFF;
  bits[1] = 0x03;
  bits[12] = 0x0F;  // clusters 96..99
  bits[13] = 0xFF;  // 104..111, past the end
  bits[15] = 0xFF;  // 120..127
  testutil::MemoryIO io =
      VolumeWith({Attr(ntfs::kAttrData, {{kDataLcn, 1}}, 16)}, bits, BadClus({{-1, 50}, {60, 2}, {-1, 48}}));
  CNtfsClusMgr m;
  ASSERT_TRUE(m.Init(&io, kSpc, 100));
  EXPECT_EQ(UsedOf(m), (Extents{{0, 10}, {96, 4}}));
  EXPECT_EQ(m.UsedClusterCount(), 14);
  EXPECT_EQ(ExtentsOf(m.GetBadClusRuns()), (Extents{{-1, 50}, {60, 2}, {-1, 48}}));
  EXPECT_EQ(ExtentsOf(m.GetBadExtents()), (Extents{{60, 2}}));

  // A last word of ones ends at the total.
  testutil::MemoryIO full = VolumeWith({Attr(ntfs::kAttrData, {{kDataLcn, 1}}, 16)}, Bytes(16, 0xFF));
  ASSERT_TRUE(m.Init(&full, kSpc, 100));
  EXPECT_EQ(UsedOf(m), (Extents{{0, 100}}));
}

TEST_F(ClusMgrTest, BadClusterRunBeyondThirtyTwoBitsIsKeptInPieces) {
  const std::int64_t total = (std::int64_t{1} << 32) + 10;
  testutil::MemoryIO io = VolumeWith({}, {}, BadClus({{-1, total}}));
  CNtfsClusMgr m;
  ASSERT_TRUE(m.Init(&io, kSpc, total));
  EXPECT_EQ(ExtentsOf(m.GetBadClusRuns()), (Extents{{-1, 0xFFFFFFFF}, {-1, 11}}));
  EXPECT_TRUE(m.UsedExtents().empty());
}

// A data size far beyond the attribute's one cluster reads that cluster only.
TEST_F(ClusMgrTest, AbsurdBitmapDataSizeReadsOnlyTheRuns) {
  testutil::MemoryIO memory =
      VolumeWith({Attr(ntfs::kAttrData, {{kDataLcn, 1}}, std::int64_t{1} << 40)}, Bytes(kClusterBytes, 0xFF));
  testutil::FaultyIO io(&memory);
  CNtfsClusMgr m;
  ASSERT_TRUE(m.Init(&io, kSpc, 1 << 20));
  EXPECT_EQ(UsedOf(m), (Extents{{0, kClusterBytes * 8}}));
  EXPECT_EQ(ClusterReadsOfData(io), 1);
}

TEST_F(ClusMgrTest, DamagedVolumeFailsInitWithItsReason) {
  Bytes bad_pairs = Attr(ntfs::kAttrData, {{kDataLcn, 1}}, 16);
  bad_pairs[0x40] = 0x19;  // a length field of 9 bytes
  struct Case {
    const char* what;
    std::vector<Bytes> bitmap;
    std::vector<Bytes> badclus;
    std::int64_t total;
    bool bitmap_valid;
    bool badclus_valid;
    const char* message;
  };
  const Case cases[] = {
      {"$Bitmap run past the volume",
       {Attr(ntfs::kAttrData, {{90, 20}}, 16)},
       BadClus(),
       100,
       true,
       true,
       "Failed to load the cluster bitmap ($Bitmap): a run lies outside the volume."},
      {"$Bitmap mapping pairs undecodable",
       {bad_pairs},
       BadClus(),
       100,
       true,
       true,
       "Failed to load the cluster bitmap ($Bitmap): its mapping pairs are damaged."},
      {"$Bitmap run inside the volume but not on the disk",
       {Attr(ntfs::kAttrData, {{500, 1}}, 16)},
       BadClus(),
       1000,
       true,
       true,
       "Failed to load the cluster bitmap ($Bitmap): a sector of its runs could not be read."},
      {"$Bitmap record not a file record",
       {},
       BadClus(),
       100,
       false,
       true,
       "The $Bitmap file record invalid."},
      {"bad cluster run past the volume",
       {},
       BadClus({{-1, 90}, {95, 10}}),
       100,
       true,
       true,
       "The $BadClus run 2 (clusters 95+10) reaches past the volume's last cluster 99."},
      {"$BadClus record not a file record", {}, {}, 100, true, false, "The $BadClus file record invalid."},
  };
  for (const Case& c : cases) {
    Layout layout;
    layout.bitmap_data = c.bitmap;
    layout.badclus_data = c.badclus;
    layout.bitmap_record_valid = c.bitmap_valid;
    layout.badclus_record_valid = c.badclus_valid;
    testutil::MemoryIO io = MakeVolume(layout);
    CNtfsClusMgr m;
    EXPECT_FALSE(m.Init(&io, kSpc, c.total)) << c.what;
    EXPECT_NE(LogText().find(c.message), std::string::npos) << c.what;
  }
}

TEST_F(ClusMgrTest, UsedClustersMatchWhatTheVolumeToolCountsOnMkntfsImages) {
  for (const ImageCase& c : kImageCases) {
    const std::string image = dir_ / "ntfs.img";
    ASSERT_TRUE(testutil::MakeNtfsImage(image, c.bytes, c.options)) << c.what;
    ImageFacts facts;
    if (!ReadImageFacts(image, &facts)) GTEST_SKIP() << "ntfscluster cannot read the image";

    testutil::ImageIO io(image, false);
    ASSERT_TRUE(io.ok());
    CNtfsClusMgr m;
    ASSERT_TRUE(m.Init(&io, facts.sectors_per_cluster, facts.total_clusters)) << c.what;
    EXPECT_EQ(m.UsedClusterCount(), facts.total_clusters - facts.free_clusters) << c.what;
    EXPECT_TRUE(m.IsUsed(0, 1)) << c.what;  // the boot sector's cluster
    // mkntfs finds no bad clusters on an image: $Bad is one sparse stretch over the
    // whole volume.
    EXPECT_TRUE(m.GetBadExtents().empty()) << c.what;
    std::int64_t covered = 0;
    for (const ClusterExtent& e : m.GetBadClusRuns()) {
      EXPECT_EQ(e.Lcn, -1) << c.what;
      covered += e.Count;
    }
    EXPECT_EQ(covered, facts.total_clusters) << c.what;
  }
}

}  // namespace
