// Bad clusters on volumes made by mkntfs, planted in $BadClus and $Bitmap as NTFS
// keeps them: they stay bad through a cluster-size change and end bad in both FATs,
// and bad sectors where FAT32 will put its boot sectors, its FATs or the start of its
// root directory refuse the conversion before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/core/infocodes.h"
#include "engine/core/params.h"
#include "engine/core/progress.h"
#include "engine/fat/fatsize.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/operation.h"
#include "enginesteps.h"
#include "enginetest.h"
#include "imagecheck.h"
#include "memio.h"
#include "plantbad.h"
#include "shrinkcheck.h"
#include "testutil.h"

namespace {

using testutil::ImageIO;
using testutil::Quote;

// Where FAT32 will lie on the volume once its clusters have `sectors_per_cluster`
// sectors, in sectors: the reserved region [0, fat_first), the FATs up to root_first,
// the root directory's first cluster [root_first, root_first + sectors_per_cluster).
struct Fat32Place {
  std::int64_t total_sectors = 0;
  std::int64_t fat_first = 0;
  std::int64_t root_first = 0;
};

testutil::VolumeFacts VolumeFacts(const std::string& image) {
  ImageIO io(image, false);
  const auto facts = testutil::ReadVolumeFacts(&io);
  EXPECT_TRUE(facts.has_value());
  return facts.value_or(testutil::VolumeFacts());
}

Fat32Place PlaceAt(const std::string& image, std::uint16_t sectors_per_cluster) {
  ImageIO io(image, false);
  NtfsDbrInfo info;
  EXPECT_TRUE(ReadNtfsBootSector(&io, &info));
  std::int64_t boot_clusters = 0;
  if (sectors_per_cluster == info.SectorsPerCluster) {
    boot_clusters = GetBootClusters(&io);
  } else {
    // The cluster-size change gives $Boot the new clusters that hold its 16 sectors.
    boot_clusters = std::max<std::int64_t>(1, (16 + sectors_per_cluster - 1) / sectors_per_cluster);
  }
  Fat32Place p;
  p.total_sectors = info.TotalSectors;
  p.fat_first = boot_clusters * sectors_per_cluster;
  p.root_first = p.fat_first + 2 * FatSectorsFor(info.TotalSectors, p.fat_first, sectors_per_cluster);
  return p;
}

class BadClusterTest : public testutil::ProgressEngineTest {
 protected:
  // A fixture with 512-byte clusters; false when the tools cannot run here.
  bool Build(const std::string& size, const std::string& files) {
    image_ = dir_ / "volume.img";
    manifest_ = dir_ / "volume.manifest.json";
    const int built = testutil::MakeFixture(
        R"({"size": ")" + size + R"(", "cluster": 512, "files": )" + files + "}", image_, manifest_);
    skipped_ = built == testutil::kSkipCode;
    return built == 0;
  }

  // The engine steps as the conversion runs them, the cluster size changed to
  // `new_sectors_per_cluster` first (0: kept), through `io`.
  testutil::StepsOutcome Convert(IO* io, std::uint16_t new_sectors_per_cluster) {
    const auto facts = testutil::ReadVolumeFacts(io);
    EXPECT_TRUE(facts.has_value());
    if (!facts) return {};
    return testutil::RunConversionSteps(
        io, *facts, u"BAD", [](testutil::EngineStep) {}, new_sectors_per_cluster);
  }

  std::string image_;
  std::string manifest_;
  bool skipped_ = false;
};

#define BUILD_OR_SKIP(size, files)                             \
  if (!Build(size, files)) {                                   \
    if (skipped_) GTEST_SKIP() << "mkfixture cannot run here"; \
    FAIL() << "mkfixture failed";                              \
  }

// The new clusters (of `ratio` old ones) that hold a bad old cluster.
std::set<std::int64_t> NewBadClusters(const std::vector<ClusterExtent>& bad, std::int64_t ratio) {
  std::set<std::int64_t> out;
  for (const ClusterExtent& e : bad)
    for (Lcn c = e.Lcn; c < e.Lcn + e.Count; ++c) out.insert(c / ratio);
  return out;
}

// 512-byte clusters become 4 KiB ones: every new cluster that holds a bad old cluster
// is bad, named by the new $BadClus and used in the new bitmap; no file takes one,
// and the FAT32 volume marks each bad in both FATs. The bad clusters lie beyond the
// FAT32 root's first cluster: in a new cluster of their own, across the boundary of
// two new clusters, beside the data of a file that must leave their new cluster, and
// near the end.
TEST_F(BadClusterTest, bad_clusters_stay_bad_through_the_cluster_size_change_and_end_bad_in_both_fats) {
  BUILD_OR_SKIP("300M", R"([{"path": "d{i}/small.txt", "size": 300, "count": 30},)"
                        R"( {"path": "odd/f{i:03}.bin", "size": 1536, "count": 200},)"
                        R"( {"path": "big.bin", "size": "3M"}])");
  constexpr std::uint16_t kNew = 8;
  const Fat32Place place = PlaceAt(image_, kNew);
  const std::int64_t data_start = place.root_first;  // old clusters are sectors here
  const std::int64_t total = place.total_sectors;
  const shrinkcheck::ClusterBits before(image_);
  const auto free_new_cluster = [&](Lcn c) {
    return before.FreeIn(c - c % kNew, c - c % kNew + kNew) == kNew;
  };
  std::vector<ClusterExtent> bad;
  for (Lcn c = data_start + 64; c < total && bad.empty(); ++c)
    if (c % kNew == 3 && free_new_cluster(c)) bad.push_back({c, 1});
  for (Lcn c = bad.back().Lcn + 64; c + 1 < total && bad.size() < 2; ++c)
    if (c % kNew == kNew - 1 && free_new_cluster(c) && free_new_cluster(c + 1)) bad.push_back({c, 2});
  // Free itself, but in a new cluster that holds a file's data.
  for (Lcn c = bad.back().Lcn + 64; c < total && bad.size() < 3; ++c)
    if (!before.Used(c) && !free_new_cluster(c)) bad.push_back({c, 1});
  for (Lcn c = total - 100; c + 3 < total && bad.size() < 4; ++c)
    if (before.FreeIn(c, c + 3) == 3) bad.push_back({c, 3});
  ASSERT_EQ(bad.size(), 4u);
  plantbad::PlantBadClusters(image_, bad);
  ASSERT_FALSE(HasFatalFailure());
  const std::set<std::int64_t> expected = NewBadClusters(bad, kNew);
  ASSERT_EQ(expected.size(), 5u);

  // The change alone, on a copy: an NTFS volume whose $BadClus names the new bad
  // clusters, with every file intact.
  const std::string changed = dir_ / "changed.img";
  std::filesystem::copy_file(image_, changed);
  {
    ImageIO io(changed);
    ClusterChangeParams params;
    params.Io = &io;
    params.OldSectorsPerCluster = 1;
    params.NewSectorsPerCluster = kNew;
    ASSERT_EQ(GetNtfsStd()->ChangeClusterSize(&params, progress_), 1) << LogText();
  }
  std::set<std::int64_t> listed;
  for (const shrinkcheck::ToolRun& r :
       shrinkcheck::AttributeRuns(changed, ntfs::kRecordBadClus, ntfs::kAttrData))
    for (std::int64_t c = r.Lcn; r.Lcn >= 0 && c < r.Lcn + r.Length; ++c) listed.insert(c);
  EXPECT_EQ(listed, expected);
  const shrinkcheck::ClusterBits after(changed);
  for (const std::int64_t c : expected) EXPECT_TRUE(after.Used(c)) << "bad cluster " << c << " free";
  const auto fix = testutil::Run("ntfsfix -n " + Quote(changed) + " 2>&1");
  EXPECT_EQ(fix.status, 0) << fix.output;
  const auto files = testutil::Run(Quote(std::string(QUILLON_SOURCE_DIR) + "/tools/checkntfs") + " " +
                                   Quote(changed) + " " + Quote(manifest_) + " 2>&1");
  EXPECT_EQ(files.status, 0) << files.output;

  // The whole conversion.
  {
    ImageIO io(image_);
    const testutil::StepsOutcome out = Convert(&io, kNew);
    ASSERT_TRUE(out.built) << out.code << " " << out.report << "\n" << LogText();
    ASSERT_EQ(out.code, 0);
  }
  const auto fsck = testutil::Run("fsck.fat -n " + Quote(image_) + " 2>&1");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const auto checked = imagecheck::CheckFat(image_, manifest_);
  EXPECT_EQ(checked.status, 0) << checked.output;
  const auto facts = imagecheck::ReadFat32Facts(image_);
  ASSERT_TRUE(facts.has_value());
  ASSERT_EQ(facts->sectors_per_cluster, kNew);
  ASSERT_EQ(facts->reserved_sectors + facts->fat_count * facts->fat_sectors, data_start);
  std::set<std::int64_t> bad_entries;
  for (const std::int64_t c : expected) bad_entries.insert(c - data_start / kNew + 2);
  imagecheck::ExpectBadInEveryFat(image_, *facts, bad_entries);
  const auto fsck_free = imagecheck::FsckFreeClusters(image_);
  ASSERT_TRUE(fsck_free.has_value());
  EXPECT_EQ(facts->fsinfo_free, *fsck_free);
}

// Bad sectors where FAT32 writes its reserved region (102), its FATs or the first
// cluster of its root directory (101): refused by the plan check, before the first
// write, with or without a cluster-size change first.
TEST_F(BadClusterTest, bad_sectors_under_the_fat32_boot_area_fats_or_root_refuse_before_the_first_write) {
  enum class Where { kReserved, kFats, kRoot };
  struct Case {
    const char* name;
    const char* size;
    std::uint16_t new_sectors;  // 0: no change
    Where where;
    int code;
    const char* report;
  };
  const Case cases[] = {
      {"fats", "40M", 0, Where::kFats, info::kBadSectorsInFat,
       "where FAT32 puts its file allocation tables"},
      {"root", "40M", 0, Where::kRoot, info::kBadSectorsInFat, "and the start of its root directory"},
      {"fats_after_a_change", "300M", 8, Where::kFats, info::kBadSectorsInFat,
       "where FAT32 puts its file allocation tables"},
      {"root_after_a_change", "300M", 8, Where::kRoot, info::kBadSectorsInFat,
       "where FAT32 puts its file allocation tables"},
      // 16 KiB clusters: the reserved region is one new cluster, twice $Boot.
      {"reserved_region_after_a_change", "1100M", 32, Where::kReserved, info::kBadSectorsInBoot,
       "where FAT32 puts its boot sectors (sectors 0 to 31)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BUILD_OR_SKIP(c.size, R"([{"path": "d/f{i:02}.txt", "size": 3000, "count": 40}])");
    const Fat32Place place = PlaceAt(image_, c.new_sectors == 0 ? 1 : c.new_sectors);
    const std::uint16_t final_size = c.new_sectors == 0 ? 1 : c.new_sectors;
    std::int64_t from = place.fat_first, to = place.root_first;
    if (c.where == Where::kReserved) from = 16, to = place.fat_first;
    if (c.where == Where::kRoot) from = place.root_first, to = place.root_first + final_size;
    // A free cluster there, so that only its place refuses the volume.
    const shrinkcheck::ClusterBits bits(image_);
    Lcn at = -1;
    for (Lcn l = (from + to) / 2; l < to && at < 0; ++l)
      if (!bits.Used(l)) at = l;
    for (Lcn l = from; l < to && at < 0; ++l)
      if (!bits.Used(l)) at = l;
    ASSERT_GE(at, 0) << "no free cluster in sectors " << from << " to " << to;
    plantbad::PlantBadClusters(image_, {{at, 1}});
    ASSERT_FALSE(HasFatalFailure());
    const std::string before = testutil::DataDigest(image_);
    ASSERT_FALSE(before.empty());

    RenewProgress();
    const std::size_t mark = Mark();
    {
      ImageIO image(image_);
      testutil::FaultyIO io(&image);
      const testutil::StepsOutcome out = Convert(&io, c.new_sectors);
      EXPECT_FALSE(out.built);
      EXPECT_EQ(out.code, c.code) << out.report << "\n" << LogSince(mark);
      EXPECT_NE(out.report.find(c.report), std::string::npos) << out.report;
      EXPECT_EQ(io.writes, 0);
    }
    EXPECT_NE(LogSince(mark).find("The FAT32 plan refused the volume before the first write."),
              std::string::npos)
        << LogSince(mark);
    EXPECT_EQ(testutil::DataDigest(image_), before);
    std::filesystem::remove(image_);
  }
}

// A conversion that changes the cluster size first must not write when the shrink
// after the change would refuse the changed volume. The root directory's index is
// rearranged on new-cluster boundaries, so that the change keeps it as it is: its
// first two blocks and its third near the end of the volume, the rest where the FATs
// will be. The shrink gives the first block the root cluster, the second the lowest
// free cluster after the FAT area, and the rest, which it must move, the clusters
// after that: below the third block, an index out of cluster order, which it
// refuses (302).
TEST_F(BadClusterTest, a_shrink_that_would_refuse_the_changed_volume_refuses_before_the_change_writes) {
  BUILD_OR_SKIP("300M", R"([{"path": "root entry {i:03} with a name long enough to grow the root index.txt",)"
                        R"( "size": 0, "count": 120}, {"path": "keep/data.bin", "size": "64K"}])");
  constexpr std::uint16_t kNew = 8;  // 4 KiB: one index block per new cluster
  const auto runs = shrinkcheck::AttributeRuns(image_, ntfs::kRecordRoot, ntfs::kAttrIndexAllocation);
  std::vector<Lcn> blocks;  // the old cluster of each 8-cluster block, by VCN
  for (const shrinkcheck::ToolRun& r : runs) {
    ASSERT_GE(r.Lcn, 0);
    ASSERT_EQ(r.Length % kNew, 0);
    for (std::int64_t i = 0; i < r.Length; i += kNew) blocks.push_back(r.Lcn + i);
  }
  ASSERT_GE(blocks.size(), 5u) << shrinkcheck::RunsText(runs);
  const shrinkcheck::ClusterBits bits(image_);
  const std::int64_t total = VolumeFacts(image_).total_sectors;
  const auto rest = static_cast<std::int64_t>(blocks.size() - 3) * kNew;
  Lcn high = -1;
  for (Lcn l = (total - 4096) / kNew * kNew; l > total / 2 && high < 0; l -= kNew)
    if (bits.FreeIn(l, l + 4 * kNew) == 4 * kNew) high = l;
  // Under the FATs to be, on a new cluster boundary.
  const Fat32Place place = PlaceAt(image_, kNew);
  Lcn low = -1;
  for (Lcn l = place.root_first - rest; l > place.fat_first && low < 0; l -= kNew)
    if (l % kNew == 0 && bits.FreeIn(l, l + rest) == rest) low = l;
  ASSERT_GT(high, 0);
  ASSERT_GT(low, 0);
  std::vector<std::pair<Lcn, Lcn>> copies = {
      {blocks[0], high}, {blocks[1], high + kNew}, {blocks[2], high + 3 * kNew}};
  for (std::size_t i = 3; i < blocks.size(); ++i) copies.push_back({blocks[i], low + (i - 3) * kNew});
  {
    ImageIO io(image_);
    std::vector<std::byte> block(kNew * 512);
    for (const auto& [from, to] : copies) {
      ASSERT_EQ(io.ReadSectors(block.data(), from, kNew), 1);
      ASSERT_EQ(io.WriteSectors(block.data(), to, kNew), 1);
    }
  }
  const std::vector<ClusterExtent> layout = {
      {high, 2 * kNew}, {high + 3 * kNew, kNew}, {low, static_cast<std::uint32_t>(rest)}};
  plantbad::SetAttributeRuns(image_, ntfs::kRecordRoot, ntfs::kAttrIndexAllocation, layout);
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& [from, to] : copies) {
    plantbad::SetClusterBits(image_, from, kNew, false);
    plantbad::SetClusterBits(image_, to, kNew, true);
  }
  ASSERT_FALSE(HasFatalFailure());
  const auto listed = testutil::Run("ntfsls " + Quote(image_) + " 2>&1 | grep -c 'root entry'");
  ASSERT_EQ(listed.output, "120\n") << "the rearranged root index does not list";
  const std::string before = testutil::DataDigest(image_);
  ASSERT_FALSE(before.empty());
  const std::size_t mark = Mark();
  {
    ImageIO image(image_);
    testutil::FaultyIO io(&image);
    const testutil::StepsOutcome out = Convert(&io, kNew);
    EXPECT_FALSE(out.built);
    EXPECT_EQ(out.code, info::kRootDirectoryFailed) << out.report << "\n" << LogSince(mark);
    EXPECT_EQ(io.writes, 0);
  }
  const std::string log = LogSince(mark);
  EXPECT_NE(log.find("Process root index fail."), std::string::npos) << log;
  EXPECT_NE(log.find("The shrink would fail on the changed volume; nothing was written."), std::string::npos)
      << log;
  EXPECT_EQ(testutil::DataDigest(image_), before);
}

}  // namespace
