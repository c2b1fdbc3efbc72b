// The NTFS volume operations: the record count's refusals, the measure of $Boot, the
// size text, and the space check with the FAT layout it computes, each refusal with
// its code, line and report, and what it leaves behind for the FAT32 build. (Counts on
// real volumes are checked against ntfs-3g in the image tests.)
#include "engine/operation/ntfsstd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/fat/fatsize.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/operation.h"
#include "engine/restructure/ntfsresize.h"
#include "enginetest.h"
#include "memio.h"
#include "ntfsbuild.h"

namespace {

using namespace ntfsbuild;

class NtfsStdTest : public testutil::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    setenv("QUILLON_NO_DISCOVERY", "1", 1);
  }

  // An image file of 1 MiB holding `sectors` at their sector numbers.
  std::string Image(const std::vector<std::pair<std::int64_t, Bytes>>& sectors) {
    const std::string path = dir_ / ("v" + std::to_string(images_++) + ".img");
    std::vector<std::uint8_t> bytes(1 << 20, 0);
    for (const auto& [sector, data] : sectors)
      std::memcpy(bytes.data() + sector * 512, data.data(), data.size());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  int images_ = 0;
};

TEST_F(NtfsStdTest, file_count_refusals_answer_minus_one_with_their_line) {
  // 8 sectors per cluster, $MFT at cluster 4: record 0 names a $MFT bitmap at
  // cluster 100, past the end of the 1 MiB image, so it cannot be read.
  const Bytes boot = BootSector(8, 2047, 4);
  const Bytes record_zero = Protect(FileRecord(
      {NonResidentAttribute(0x80, {{4, 4}}, 4096), NonResidentAttribute(0xB0, {{300, 1}}, 4096, 8)}));
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, Bytes>> sectors;
    const char* line;
  };
  const Case cases[] = {
      {"no boot sector", {}, "Invalid NTFS DBR."},
      {"unreadable $MFT bitmap", {{0, boot}, {32, record_zero}}, "Failed to init MftBitmap."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char16_t letter = plat::BindDrive(0, Image(c.sectors));
    ASSERT_NE(letter, 0);
    const std::size_t mark = Mark();
    EXPECT_EQ(GetNtfsStd()->GetFileCount(letter, plat::kInvalidHandle), -1);
    EXPECT_NE(LogSince(mark).find(c.line), std::string::npos) << LogSince(mark);
  }

  const std::size_t mark = Mark();
  EXPECT_EQ(GetNtfsStd()->GetFileCount(u'Q', plat::kInvalidHandle), -1);
  EXPECT_NE(LogSince(mark).find("Failed to open Q: volume"), std::string::npos) << LogSince(mark);
}

// --- $Boot, the size text and the space check -----------------------------------

struct ProgressDeleter {
  void operator()(IProgress* p) const { p->Release(); }
};
using ProgressPtr = std::unique_ptr<IProgress, ProgressDeleter>;

std::string Report(IProgress* progress) {
  const char16_t* report = progress->GetReport();
  return report == nullptr ? std::string() : Utf16ToUtf8(report);
}

// A volume in memory of `sectors_per_cluster` whose boot sector claims `total_sectors`:
// $MFT at sector 64 holds 16 records, of which record 0 describes $MFT and record 7 is
// `boot_record` ($Boot). Nothing else is there.
testutil::MemoryIO CraftedVolume(std::uint8_t sectors_per_cluster, std::int64_t total_sectors,
                                 const Bytes& boot_record) {
  constexpr std::int64_t kMftSector = 64;
  const std::int64_t s = sectors_per_cluster;
  testutil::MemoryIO io(std::size_t{96} * 512);
  const Bytes boot = BootSector(sectors_per_cluster, total_sectors, kMftSector / s);
  std::memcpy(io.Sector(0), boot.data(), boot.size());
  const Bytes record_zero =
      Protect(FileRecord({NonResidentAttribute(0x80, {{kMftSector / s, 32 / s}}, s * 512)}));
  std::memcpy(io.Sector(kMftSector), record_zero.data(), record_zero.size());
  std::memcpy(io.Sector(kMftSector + 2 * 7), boot_record.data(), boot_record.size());
  return io;
}

// $Boot's record with one unnamed $DATA over `runs`.
Bytes BootRecord(const std::vector<std::pair<std::int64_t, std::int64_t>>& runs, std::int64_t cluster_bytes) {
  return Protect(FileRecord({NonResidentAttribute(0x80, runs, cluster_bytes)}));
}

ConversionParams Params(IO* io, std::uint16_t sectors_per_cluster, std::int64_t total_sectors,
                        std::int64_t free_sectors) {
  ConversionParams params;
  params.DriveLetter = u'X';
  params.Io = io;
  params.SectorsPerCluster = sectors_per_cluster;
  params.TotalSectors = total_sectors;
  params.FreeSectors = free_sectors;
  return params;
}

TEST(FormatSizeTest, hundredths_of_the_unit_with_a_full_stop_before_the_last_two_digits) {
  const struct {
    std::int64_t bytes;
    const char16_t* text;
  } cases[] = {
      {1610612736, u"1.50GB"},
      {512, u".50KB"},
      {51, u"5KB"},  // 5 hundredths: shorter than two digits and the unit, left as it is
      {0, u"0KB"},
      {1024, u"1.00KB"},
      {1048575, u"1024.00KB"},  // just below a MiB stays in KB, rounded up
      {1048576, u"1.00MB"},
      {40904 * 512, u"19.97MB"},
      {1073741823, u"1024.00MB"},
      {1073741824, u"1.00GB"},
      {std::int64_t{3} << 40, u"3072.00GB"},
      {-512, u"-.49KB"},  // a negative count is counted in KB, truncated towards zero
  };
  for (const auto& c : cases) {
    char16_t buffer[64] = {};
    FormatSize(buffer, c.bytes);
    EXPECT_EQ(Utf16ToUtf8(buffer), Utf16ToUtf8(c.text)) << c.bytes;
  }
}

using BootClustersTest = NtfsStdTest;

TEST_F(BootClustersTest, sums_the_runs_with_clusters_of_every_non_resident_data_attribute) {
  const struct {
    const char* name;
    Bytes record;
    std::int64_t clusters;
  } cases[] = {
      {"one run", BootRecord({{0, 2}}, 4096), 2},
      {"sparse runs have no clusters", BootRecord({{0, 2}, {-1, 6}, {40, 1}}, 4096), 3},
      {"a named stream counts too",
       Protect(FileRecord({NonResidentAttribute(0x80, {{0, 2}}, 4096),
                           NonResidentAttribute(0x80, {{50, 3}}, 4096, -1, 0, u"x")})),
       5},
      {"resident data and other types do not count",
       Protect(FileRecord({ResidentAttribute(0x80, Bytes(16, 1), u"r"), NonResidentAttribute(0xA0, {{60, 4}}, 4096),
                           NonResidentAttribute(0x80, {{0, 2}}, 4096)})),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemoryIO io = CraftedVolume(8, 2048, c.record);
    EXPECT_EQ(GetBootClusters(&io), c.clusters);
  }
}

TEST_F(BootClustersTest, an_unreadable_record_or_runs_answer_minus_one_with_their_line) {
  Bytes damaged = BootRecord({{0, 2}}, 4096);
  Put32(damaged, 0x38 + 4, 0x7);  // the attribute's length: not a multiple of 8
  const struct {
    const char* name;
    Bytes record;
    const char* line;
  } cases[] = {
      {"not a file record", Bytes(1024, 0), "Failed to read the file record FILE_Boot, FrNumber:7."},
      {"damaged attribute header", damaged, "Failed to read the file record FILE_Boot, FrNumber:7."},
      {"run past the volume", BootRecord({{0, 2}, {255, 2}}, 4096),
       "Failed to initialize DataRun List, FrNumber:7, AttrCode:0x80."},
      {"mapping pairs with a 9-byte field",
       Protect(FileRecord({[] {
         Bytes a = NonResidentAttribute(0x80, {{0, 2}}, 4096);
         a[0x40] = 0x19;  // 1-byte length, 9-byte offset
         return a;
       }()})),
       "Failed to initialize DataRun List, FrNumber:7, AttrCode:0x80."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 256 clusters of 8 sectors.
    testutil::MemoryIO io = CraftedVolume(8, 2048, c.record);
    const std::size_t mark = Mark();
    EXPECT_EQ(GetBootClusters(&io), -1);
    EXPECT_NE(LogSince(mark).find(c.line), std::string::npos) << LogSince(mark);
  }
}

TEST_F(BootClustersTest, counts_the_8_KiB_of_a_mkntfs_boot_file) {
  for (const auto& [cluster_bytes, clusters] : {std::pair{4096, 2}, std::pair{512, 16}}) {
    SCOPED_TRACE(cluster_bytes);
    const std::string image = dir_ / ("c" + std::to_string(cluster_bytes) + ".img");
    if (!testutil::MakeNtfsImage(image, 16ull << 20, "-c " + std::to_string(cluster_bytes)))
      GTEST_SKIP() << "mkntfs failed";
    testutil::ImageIO io(image, false);
    ASSERT_TRUE(io.ok());
    EXPECT_EQ(GetBootClusters(&io), clusters);
  }
}

using SpaceCheckTest = NtfsStdTest;

// Every refusal comes before the shrink: nothing is written, and the code, the line and
// the report say why.
TEST_F(SpaceCheckTest, refusals_before_the_shrink_write_nothing) {
  const std::string too_small =
      "FAT32 needs from 65525 to 268435445 clusters, but with 1 sectors per cluster the X: drive would have "
      "65477 clusters: the volume is too small for its cluster size.\r\n\r\n";
  const std::string no_space =
      "There is not sufficient space for converting, please release (19.97MB) free space or more for the X: "
      "drive, and retry!\r\n\r\n";
  const struct {
    const char* name;
    std::uint8_t s;
    std::int64_t total;
    Bytes boot;
    std::int64_t free;
    int code;
    std::vector<const char*> lines;
    std::string report;  // the whole report ("" when none), or "*": checked otherwise
    std::int64_t fat_sectors;  // written by the layout step; 0: not reached
  } cases[] = {
      {"$Boot unreadable", 8, 2048, Bytes(1024, 0), 1 << 20, info::kUnsupportedFeature,
       {"Failed to read the file record FILE_Boot, FrNumber:7.", "Failed to get the total cluster of $BOOT."}, "", 0},
      {"8-cluster $Boot of 512-byte clusters: 8 sectors", 1, 1 << 20, BootRecord({{0, 8}}, 512), 1 << 20,
       info::kUnsupportedFeature, {"The Boot Sector Count is less than 16."}, "", 0},
      {"$Boot longer than 16 bits of clusters", 1, 200000, BootRecord({{0, 70000}}, 512), 1 << 20,
       info::kUnsupportedFeature, {"Failed to get the total cluster of $BOOT."}, "", 0},
      // 16 sectors of $Boot would leave 65525 clusters, the real 64 leave 65477.
      {"real $Boot tips the volume below FAT32", 1, 66565, BootRecord({{0, 64}}, 512), 1 << 20,
       info::kTotalClustersOutOfRange, {"The FAT32 volume would have 65477 clusters of 1 sectors, outside"},
       too_small, 512},
      {"more clusters than FAT32 addresses", 1, 280000000, BootRecord({{0, 16}}, 512), 1 << 30,
       info::kTotalClustersOutOfRange, {"The FAT32 volume would have 275692290 clusters of 1 sectors"},
       "*", 2153847},
      // 10 GiB of 4 KiB clusters: one FAT of 20448 sectors, 40904 needed.
      {"free space equal to two FATs and a cluster", 8, 20971520, BootRecord({{0, 2}}, 4096), 40904,
       info::kNoSpaceForFat, {"There is not space enough."}, no_space, 20448},
      {"exactly 16 sectors of $Boot and 65525 clusters pass to the space check", 1, 66565,
       BootRecord({{0, 16}}, 512), 1000, info::kNoSpaceForFat, {"There is not space enough."}, "*", 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemoryIO io = CraftedVolume(c.s, c.total, c.boot);
    ConversionParams params = Params(&io, c.s, c.total, c.free);
    ProgressPtr progress(CreateProgress());
    const std::size_t mark = Mark();
    EXPECT_EQ(GetNtfsStd()->CheckSpaceAndShrink(&params, progress.get()), 0);
    EXPECT_EQ(progress->GetInfoCode(), c.code);
    for (const char* line : c.lines) EXPECT_NE(LogSince(mark).find(line), std::string::npos) << LogSince(mark);
    if (c.report != "*") {
      EXPECT_EQ(Report(progress.get()), c.report);
    } else if (c.code == info::kTotalClustersOutOfRange) {
      EXPECT_NE(Report(progress.get()).find("too large for its cluster size"), std::string::npos);
    }
    EXPECT_EQ(params.FatSectors, c.fat_sectors);
    if (c.fat_sectors != 0) {
      EXPECT_EQ(params.FatCount, 2);
      EXPECT_EQ(params.BootClusters, GetBootClusters(&io));
    }
    EXPECT_EQ(io.writes, 0);
  }
}

// --- The shrink behind the space check --------------------------------------------

// The conversion's record of a volume image as the operation fills it from the boot
// sector and the free space.
ConversionParams ParamsOf(IO* io) {
  NtfsDbrInfo info;
  EXPECT_TRUE(ReadNtfsBootSector(io, &info));
  CNtfsClusMgr used;
  const std::int64_t clusters = info.TotalSectors / std::max<std::int64_t>(info.SectorsPerCluster, 1);
  EXPECT_TRUE(used.Init(io, info.SectorsPerCluster, clusters));
  return Params(io, info.SectorsPerCluster, info.TotalSectors,
                (clusters - used.UsedClusterCount()) * info.SectorsPerCluster);
}

// 40 MiB of 512-byte clusters: about 80600 FAT32 clusters, past the FAT16 limit.
constexpr std::uint64_t kShrinkImageBytes = 40ull << 20;

TEST_F(SpaceCheckTest, free_space_one_sector_above_two_fats_and_a_cluster_reaches_the_shrink) {
  testutil::MemoryIO io = CraftedVolume(8, 20971520, BootRecord({{0, 2}}, 4096));
  ConversionParams params = Params(&io, 8, 20971520, 40905);
  ProgressPtr progress(CreateProgress());
  const std::size_t mark = Mark();
  // The crafted volume holds no more than $Boot: the shrink refuses it, for its own reason.
  EXPECT_EQ(GetNtfsStd()->CheckSpaceAndShrink(&params, progress.get()), 0);
  delete params.MftBitmap;
  EXPECT_NE(progress->GetInfoCode(), info::kNoSpaceForFat);
  EXPECT_EQ(LogSince(mark).find("There is not space enough."), std::string::npos) << LogSince(mark);
  EXPECT_EQ(Report(progress.get()).find("sufficient space"), std::string::npos);
  EXPECT_EQ(params.FatSectors, 20448);
  EXPECT_EQ(params.BootClusters, 2);
}

TEST_F(SpaceCheckTest, a_shrink_leaves_its_cluster_manager_and_only_a_system_volume_uses_the_shared_shrinker) {
  for (const int system : {0, 1}) {
    SCOPED_TRACE(system);
    const std::string image = dir_ / ("s" + std::to_string(system) + ".img");
    if (!testutil::MakeNtfsImage(image, kShrinkImageBytes, "-c 512")) GTEST_SKIP() << "mkntfs failed";
    testutil::ImageIO io(image);
    ASSERT_TRUE(io.ok());
    ConversionParams params = ParamsOf(&io);
    params.IsSystemVolume = system;
    // The shared shrinker of the process, as earlier uses left it.
    const Lcn shared_region_end = GetNtfsStd()->GetShrinker()->RegionEnd();
    ProgressPtr progress(CreateProgress());
    ASSERT_EQ(GetNtfsStd()->CheckSpaceAndShrink(&params, progress.get()), 1) << LogText();
    delete params.MftBitmap;
    EXPECT_EQ(progress->GetInfoCode(), info::kSuccess);
    ASSERT_EQ(params.BootClusters, 16);
    EXPECT_EQ(params.FatCount, 2);
    EXPECT_EQ(params.FatSectors, FatSectorsFor(params.TotalSectors, 16, 1));

    // The FAT32 build allocates from this copy: it holds the region the FATs will
    // take, and the volume's size.
    const CNtfsClusMgr* clusters = GetNtfsClusMgr();
    const std::int64_t region_end = 16 + 2 * params.FatSectors + 1;
    EXPECT_EQ(std::int64_t{clusters->GetTotalClusters()}, params.TotalSectors);
    EXPECT_TRUE(clusters->IsUsed(16, static_cast<std::uint32_t>(region_end - 1 - 16)));
    // The shared shrinker keeps the region of the system volume's run, and only of it.
    EXPECT_EQ(GetNtfsStd()->GetShrinker()->RegionEnd(), system ? region_end : shared_region_end);
    if (system) {
      EXPECT_EQ(GetNtfsStd()->GetShrinker()->RegionStart(), 16);
    }
  }
}

TEST_F(SpaceCheckTest, a_failed_shrink_still_leaves_its_cluster_manager) {
  const std::string image = dir_ / "v.img";
  if (!testutil::MakeNtfsImage(image, kShrinkImageBytes, "-c 512")) GTEST_SKIP() << "mkntfs failed";
  testutil::ImageIO volume(image);
  ASSERT_TRUE(volume.ok());
  testutil::FaultyIO io(&volume);
  io.fail_all_writes = true;
  ConversionParams params = ParamsOf(&io);
  // Whatever an earlier use of the process left, the shrink replaces.
  GetNtfsClusMgr()->Reset();
  ASSERT_EQ(GetNtfsClusMgr()->UsedClusterCount(), 0);
  ProgressPtr progress(CreateProgress());
  EXPECT_EQ(GetNtfsStd()->CheckSpaceAndShrink(&params, progress.get()), 0);
  delete params.MftBitmap;
  EXPECT_NE(progress->GetInfoCode(), info::kSuccess);
  EXPECT_EQ(std::int64_t{GetNtfsClusMgr()->GetTotalClusters()}, params.TotalSectors);
  EXPECT_GT(GetNtfsClusMgr()->UsedClusterCount(), 0);
}

}  // namespace
