// The shrink's refusals and its region arithmetic on volumes made by mkntfs: each
// refusal leaves the image as it was, byte for byte.
#include "engine/restructure/ntfsresize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/infocodes.h"
#include "engine/operation/operation.h"
#include "engine/operation/progress.h"
#include "engine/operation/text.h"
#include "engine/restructure/relocate.h"
#include "enginetest.h"
#include "memio.h"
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

  // Replaces the type of the first attribute of `type` in the base record `record`.
  void RetypeAttribute(RecordNo record, std::uint32_t type, std::uint32_t new_type) {
    ImageIO io(image_);
    ClearMftRunList();
    MftAccess mft;
    ASSERT_TRUE(mft.Init(&io));
    MftFile file(&io, MftSectorsPerCluster());
    ASSERT_TRUE(mft.ReadRecord(record, &file, false));
    file.SetBaseOnly(true);
    bool done = false;
    for (Attribute a = file.FirstAttribute(); a && !done; a = file.NextAttribute())
      if (a.Type() == type) done = bytes::Write<std::uint32_t>(a.MutableBytes(), ntfs::attr::kType, new_type);
    ASSERT_TRUE(done);
    std::vector<std::byte> bytes(ntfs::kRecordSize);
    ASSERT_TRUE(file.GetFixedUpCopy(bytes.data(), ntfs::kRecordSize));
    ASSERT_TRUE(mft.WriteRecord(record, bytes.data(), ntfs::kRecordSize));
    ClearMftRunList();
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
// the former bad clusters free.
TEST_F(NtfsResizeTest, bad_clusters_end_free_and_badclus_as_one_sparse_run) {
  MAKE_IMAGE_OR_SKIP(64 * kMiB, 512);
  std::int64_t total = 0;
  const Lcn bad = 100000;
  {
    ImageIO io(image_);
    ClearMftRunList();
    MftAccess mft;
    ASSERT_TRUE(mft.Init(&io));
    total = VolumeClusters(&io);
    ASSERT_GT(total, bad + 3);
    // $Bad: holes around three real clusters.
    MftFile file(&io, 1);
    ASSERT_TRUE(mft.ReadRecord(ntfs::kRecordBadClus, &file, false));
    file.SetBaseOnly(true);
    std::vector<std::byte> out(file.Bytes().begin(), file.Bytes().end());
    std::uint32_t length = bytes::ReadOr<std::uint16_t>(file.Bytes(), ntfs::record::kFirstAttribute, 0);
    std::vector<std::byte> work(1024);
    for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
      if (!a.IsNonResident()) {
        ASSERT_TRUE(AppendAttribute(out, &length, a.Bytes()));
        continue;
      }
      const std::vector<ClusterExtent> runs = {
          {-1, static_cast<std::uint32_t>(bad)}, {bad, 3}, {-1, static_cast<std::uint32_t>(total - bad - 3)}};
      const std::uint32_t size = EncodeMappingPairs(a.Bytes(), runs, work);
      ASSERT_GT(size, 0u);
      ASSERT_TRUE(AppendAttribute(out, &length, bytes::Span(work).first(size)));
    }
    const std::byte end[8] = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}};
    ASSERT_TRUE(AppendAttribute(out, &length, end));
    bytes::Write<std::uint32_t>(out, ntfs::record::kBytesInUse, length);
    ASSERT_TRUE(FixupRecord(out.data(), ntfs::kRecordSize));
    ASSERT_TRUE(mft.WriteRecord(ntfs::kRecordBadClus, out.data(), ntfs::kRecordSize));
    ClearMftRunList();
  }
  // Their bits in $Bitmap, written where ntfs-3g says $Bitmap lies.
  const auto bitmap_runs = shrinkcheck::AttributeRuns(image_, ntfs::kRecordBitmap, ntfs::kAttrData);
  ASSERT_FALSE(bitmap_runs.empty());
  ASSERT_GE(bitmap_runs[0].Length * 512, bad / 8 + 1);
  {
    ImageIO io(image_);
    const SectorNo sector = bitmap_runs[0].Lcn + bad / 8 / 512;
    std::byte bits[512];
    ASSERT_EQ(io.ReadSectors(bits, sector, 1), 1);
    for (Lcn c = bad; c < bad + 3; ++c) bits[(c / 8) % 512] |= std::byte(1u << (c % 8));
    ASSERT_EQ(io.WriteSectors(bits, sector, 1), 1);
  }
  ASSERT_TRUE(shrinkcheck::ClusterBits(image_).Used(bad + 1));

  {
    ImageIO io(image_);
    ConversionParams p = Params(&io);
    CNtfsResize shrink;
    ASSERT_EQ(shrink.Execute(&p, progress_), 1) << LogText();
    EXPECT_FALSE(shrink.GetClusMgr().IsUsed(static_cast<std::uint32_t>(bad), 1));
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

}  // namespace
