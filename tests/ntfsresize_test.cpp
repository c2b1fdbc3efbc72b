// The shrink's refusals and its region arithmetic on volumes made by mkntfs: each
// refusal leaves the image as it was, byte for byte.
#include "engine/restructure/ntfsresize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/fat/fatsize.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/operation.h"
#include "engine/restructure/relocate.h"
#include "enginetest.h"
#include "imagecheck.h"
#include "memio.h"
#include "plantbad.h"
#include "shrinkcheck.h"
#include "testutil.h"

namespace {

using testutil::ImageIO;
using testutil::Quote;
using testutil::Sha256;

constexpr std::uint64_t kMiB = 1ull << 20;

class NtfsResizeTest : public testutil::ProgressEngineTest {
 protected:
  // A fresh mkntfs volume; false (the test skips) where mkntfs cannot run.
  bool MakeImage(std::uint64_t bytes, int cluster) {
    image_ = dir_ / "volume.img";
    return testutil::MakeNtfsImage(image_, bytes, "-c " + std::to_string(cluster));
  }

  // What the space check hands the shrink for this volume.
  ConversionParams Params(IO* io, std::int64_t fat_sectors = 0) {
    NtfsDbrInfo info;
    EXPECT_TRUE(ReadNtfsBootSector(io, &info));
    ConversionParams p;
    p.DriveLetter = u'X';
    p.TotalSectors = info.TotalSectors;
    p.SectorsPerCluster = info.SectorsPerCluster;
    p.Io = io;
    p.BootClusters = static_cast<std::uint16_t>((16 + info.SectorsPerCluster - 1) / info.SectorsPerCluster);
    p.FatSectors = fat_sectors != 0 ? fat_sectors
                                    : FatSectorsFor(p.TotalSectors, p.BootClusters * info.SectorsPerCluster,
                                                    info.SectorsPerCluster);
    p.FatCount = 2;
    CopyBounded16(p.VolumeLabel, 128, u"DATA");
    return p;
  }

  // Makes `extents` (ascending, disjoint) the bad clusters of the volume.
  void PlantBadClusters(const std::vector<ClusterExtent>& extents) {
    plantbad::PlantBadClusters(image_, extents);
  }

  // Replaces the type of the first attribute of `type` in the base record `record`.
  void RetypeAttribute(RecordNo record, std::uint32_t type, std::uint32_t new_type) {
    plantbad::EditAttribute(image_, record, type, [new_type](bytes::MutableSpan attribute) {
      return bytes::Write<std::uint32_t>(attribute, ntfs::attr::kType, new_type);
    });
  }

  // The first cluster of the root directory's index, as ntfs-3g's ntfsinfo reads it.
  std::int64_t RootIndexCluster() const {
    const auto r = testutil::Run("ntfsinfo -v -F / " + Quote(image_) + " 2>/dev/null");
    const auto at = r.output.find("$INDEX_ALLOCATION");
    if (at == std::string::npos) return -1;
    const auto runlist = r.output.find("Runlist:", at);
    if (runlist == std::string::npos) return -1;
    const auto line = r.output.find('\n', runlist);
    long long vcn = 0;
    long long lcn = 0;
    if (std::sscanf(r.output.c_str() + line, " 0x%llx 0x%llx", &vcn, &lcn) != 2) return -1;
    return lcn;
  }

  std::string image_;
};

#define MAKE_IMAGE_OR_SKIP(bytes, cluster) \
  if (!MakeImage(bytes, cluster)) GTEST_SKIP() << "mkntfs cannot run here"

TEST_F(NtfsResizeTest, region_follows_the_fat_layout_and_the_root_index_starts_at_its_last_cluster) {
  MAKE_IMAGE_OR_SKIP(300 * kMiB, 4096);
  ImageIO io(image_);
  // S = 8, two $Boot clusters and FATs of 1024 sectors: A = 2, B = 2 + 256 + 1.
  ConversionParams p = Params(&io, 1024);
  CNtfsResize shrink;
  ASSERT_EQ(shrink.Execute(&p, progress_), 1) << LogText();
  EXPECT_EQ(shrink.RegionStart(), 2);
  EXPECT_EQ(shrink.RegionEnd(), 259);
  EXPECT_EQ(shrink.RootCluster(), 258);
  EXPECT_EQ(RootIndexCluster(), 258);
  // The handed-over manager keeps the FAT area from the FAT32 build, and gives it the
  // clusters of $LogFile, $AttrDef and $UpCase, which NTFS still holds.
  EXPECT_TRUE(shrink.GetClusMgr().IsUsed(2, 257));
  const shrinkcheck::ClusterBits bits(image_);
  EXPECT_EQ(bits.FreeIn(2, 258), 256);
  EXPECT_TRUE(bits.Used(258));
  for (const RecordNo record : {ntfs::kRecordLogFile, ntfs::kRecordAttrDef, ntfs::kRecordUpCase}) {
    SCOPED_TRACE(record);
    const auto runs = shrinkcheck::AttributeRuns(image_, record, ntfs::kAttrData);
    ASSERT_FALSE(runs.empty());
    EXPECT_FALSE(shrink.GetClusMgr().IsUsed(static_cast<std::uint32_t>(runs[0].Lcn), 1));
    EXPECT_TRUE(bits.Used(runs[0].Lcn));
  }
  delete p.MftBitmap;
}

TEST_F(NtfsResizeTest, refusals_before_the_writing_pass_leave_the_image_unchanged) {
  struct Case {
    const char* name;
    int code;
    const char* log;
    const char16_t* report;  // a piece of the report, or null
  };
  const Case cases[] = {
      {"bitmap_with_attribute_list", info::kUnsupportedFeature, "There is 0x20 in $Bitmap.", nullptr},
      {"root_with_attribute_list", info::kUnsupportedFeature, "There is 0x20 in $Root.",
       u"The root directory of the partition has too much file fragment"},
      {"cancel", info::kCancelled, "User cancel operations.", nullptr},
      {"too_fragmented", info::kTooFragmented, "Too much file fragment, please defragment.",
       u"The DATA has too much file fragment, please defragment at first or reserve free space of 2GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MAKE_IMAGE_OR_SKIP(64 * kMiB, 512);
    const std::string name = c.name;
    if (name == "bitmap_with_attribute_list") RetypeAttribute(ntfs::kRecordBitmap, ntfs::kAttrFileName, 0x20);
    if (name == "root_with_attribute_list") RetypeAttribute(ntfs::kRecordRoot, ntfs::kAttrFileName, 0x20);
    const std::string before = Sha256(image_);

    IProgress* progress = CreateProgress();
    ImageIO io(image_);
    testutil::FaultyIO counted(&io);
    ConversionParams p = Params(&counted);
    // Two FATs that would cover nearly the whole volume leave no room for its data.
    if (name == "too_fragmented") p.FatSectors = (p.TotalSectors - 4096) / 2;
    if (name == "cancel") progress->RequestCancel();
    const std::size_t mark = Mark();
    CNtfsResize shrink;
    EXPECT_EQ(shrink.Execute(&p, progress), 0);
    EXPECT_EQ(progress->GetInfoCode(), c.code);
    EXPECT_NE(LogSince(mark).find(c.log), std::string::npos) << LogSince(mark);
    if (c.report != nullptr) {
      ASSERT_NE(progress->GetReport(), nullptr);
      EXPECT_NE(std::u16string(progress->GetReport()).find(c.report), std::u16string::npos);
    }
    EXPECT_EQ(counted.writes, 0);
    EXPECT_EQ(Sha256(image_), before);
    delete p.MftBitmap;
    progress->Release();
  }
}

TEST_F(NtfsResizeTest, the_process_wide_object_starts_afresh_on_every_run) {
  // One object shrinks two volumes of different geometry one after the other; the
  // second must not see clusters, bad extents or records of the first.
  static CNtfsResize shrink;
  for (const int cluster : {4096, 512}) {
    SCOPED_TRACE(cluster);
    MAKE_IMAGE_OR_SKIP(cluster == 4096 ? 300 * kMiB : 64 * kMiB, cluster);
    IProgress* progress = CreateProgress();
    {
      ImageIO io(image_);
      ConversionParams p = Params(&io);
      ASSERT_EQ(shrink.Execute(&p, progress), 1) << LogText();
      EXPECT_EQ(RootIndexCluster(), shrink.RootCluster());
      delete p.MftBitmap;
    }
    const auto check = testutil::Run("ntfsresize -i -f " + Quote(image_) + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.output;
    const auto fix = testutil::Run("ntfsfix -n " + Quote(image_) + " 2>&1");
    EXPECT_EQ(fix.status, 0) << fix.output;
    progress->Release();
    std::filesystem::remove(image_);
  }
}

// $BadClus names bad clusters in its $Bad stream and $Bitmap marks them used; the
// shrink rewrites $Bad as one sparse run over the volume, and the new bitmap shows
// the former bad clusters free, while the cluster manager it leaves for the FAT32
// build keeps them used and knows them as bad.
TEST_F(NtfsResizeTest, bad_clusters_end_free_and_badclus_as_one_sparse_run) {
  MAKE_IMAGE_OR_SKIP(64 * kMiB, 512);
  const Lcn bad = 100000;
  std::int64_t total = 0;
  {
    ImageIO io(image_);
    total = VolumeClusters(&io);
  }
  ASSERT_GT(total, bad + 3);
  PlantBadClusters({{bad, 3}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(shrinkcheck::ClusterBits(image_).Used(bad + 1));

  {
    ImageIO io(image_);
    ConversionParams p = Params(&io);
    CNtfsResize shrink;
    ASSERT_EQ(shrink.Execute(&p, progress_), 1) << LogText();
    // What the FAT32 build allocates from keeps them out of use.
    EXPECT_TRUE(shrink.GetClusMgr().IsUsed(static_cast<std::uint32_t>(bad), 3));
    ASSERT_EQ(shrink.GetClusMgr().GetBadExtents().size(), 1u);
    EXPECT_EQ(shrink.GetClusMgr().GetBadExtents()[0].Lcn, bad);
    delete p.MftBitmap;
  }
  const shrinkcheck::ClusterBits after(image_);
  EXPECT_EQ(after.FreeIn(bad, bad + 3), 3);
  const auto runs = shrinkcheck::AttributeRuns(image_, ntfs::kRecordBadClus, ntfs::kAttrData);
  ASSERT_EQ(runs.size(), 1u) << shrinkcheck::RunsText(runs);
  EXPECT_EQ(runs[0].Lcn, -1);
  EXPECT_EQ(runs[0].Length, total);
  const auto info = testutil::Run("ntfsinfo -v -i 8 " + Quote(image_) + " 2>/dev/null").output;
  EXPECT_NE(info.find("Initialized size:\t 0 (0x0)"), std::string::npos) << info;
  const auto fix = shrinkcheck::CheckWith("ntfsfix -n " + Quote(image_) + " 2>&1");
  EXPECT_TRUE(fix.clean) << fix.output;
}

// The whole conversion of a volume with bad clusters in what becomes the FAT area
// and in the FAT32 data area, one just past the FATs where the shrink puts what it
// moves out: no data goes onto a bad cluster, both FATs mark every bad cluster of
// the data area bad, no chain reaches one, and FSInfo counts them as not free.
TEST_F(NtfsResizeTest, bad_clusters_stay_unused_and_are_marked_bad_in_both_fats) {
  image_ = dir_ / "volume.img";
  const std::string manifest = dir_ / "volume.manifest.json";
  std::string files = R"({"size": "40M", "cluster": 512, "files": [)";
  for (int d = 0; d < 6; ++d)
    files += std::string(d == 0 ? "" : ", ") + R"({"path": "d)" + std::to_string(d) +
             R"(/f{i:02}.txt", "size": 300, "count": 40}, {"path": "d)" + std::to_string(d) +
             R"(/big.bin", "size": "200K"})";
  files += "]}";
  const auto built =
      testutil::Run(Quote(std::string(QUILLON_SOURCE_DIR) + "/tools/mkfixture") + " --inline " +
                    Quote(files) + " " + Quote(image_) + " --manifest " + Quote(manifest) + " 2>&1");
  if (built.status != 0) GTEST_SKIP() << "mkfixture cannot run here: " << built.output;

  // Where FAT32's data area will start, and free clusters to make bad.
  Lcn data_start = 0;
  std::int64_t total = 0;
  {
    ImageIO io(image_);
    const ConversionParams p = Params(&io);
    ASSERT_EQ(p.SectorsPerCluster, 1);
    data_start = p.BootClusters + p.FatCount * p.FatSectors;
    total = VolumeClusters(&io);
  }
  const shrinkcheck::ClusterBits before(image_);
  auto free_run_from = [&](Lcn from, std::uint32_t count) {
    for (Lcn c = from; c + count < total; ++c)
      if (before.FreeIn(c, c + count) == count) return ClusterExtent{c, count};
    return ClusterExtent{-1, 0};
  };
  // All beyond the root's first cluster: bad sectors under the FATs refuse the
  // conversion (BadSectorRefusalTest).
  const std::vector<ClusterExtent> bad = {free_run_from(data_start + 2, 2), free_run_from(data_start + 64, 1),
                                          free_run_from(total / 3, 4), free_run_from(total - 200, 3)};
  for (const ClusterExtent& e : bad) ASSERT_GE(e.Lcn, 0);
  ASSERT_GT(bad[1].Lcn, bad[0].Lcn + 1);
  PlantBadClusters(bad);
  ASSERT_FALSE(HasFatalFailure());

  const std::string logs = dir_ / "logs";
  const auto converted = testutil::Run(Quote(QUILLON_BINARY) + " convert --yes --log-dir " + Quote(logs) +
                                       " " + Quote(image_) + " 2>&1");
  ASSERT_EQ(converted.status, 0) << converted.output;
  // The plan check counts the bad clusters used too.
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(logs))
    log += testutil::ReadFileBytes(entry.path().string());
  imagecheck::ExpectPlanEstimateHolds(log, 1);
  const auto fsck = testutil::Run("fsck.fat -n " + Quote(image_) + " 2>&1");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const auto checked = imagecheck::CheckFat(image_, manifest);
  EXPECT_EQ(checked.status, 0) << checked.output;

  const auto facts = imagecheck::ReadFat32Facts(image_);
  ASSERT_TRUE(facts.has_value());
  ASSERT_EQ(facts->sectors_per_cluster, 1u);
  ASSERT_EQ(facts->reserved_sectors + facts->fat_count * facts->fat_sectors, data_start);
  std::set<std::int64_t> bad_entries;
  for (const ClusterExtent& e : bad)
    for (Lcn c = e.Lcn; c < e.Lcn + e.Count; ++c)
      if (c >= data_start) bad_entries.insert(c - data_start + 2);
  ASSERT_EQ(bad_entries.size(), 10u);
  EXPECT_EQ(bad_entries.count(facts->root_cluster), 0u);
  imagecheck::ExpectBadInEveryFat(image_, *facts, bad_entries);
  const auto fsck_free = imagecheck::FsckFreeClusters(image_);
  ASSERT_TRUE(fsck_free.has_value());
  EXPECT_EQ(facts->fsinfo_free, *fsck_free);
}

}  // namespace
