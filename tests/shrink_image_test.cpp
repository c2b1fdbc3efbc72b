// The volume shrink end to end on volumes made by mkntfs and filled through ntfs-3g,
// judged only by ntfs-3g's tools: every file reads back with its checksum, ntfsresize
// and ntfsfix find nothing wrong, the future FAT area is free in $Bitmap and held by
// no file, the root directory's index starts at the FAT32 root cluster, the boot
// sector names the moved $MFT and $MFTMirr, and the directory record set matches the
// directories a mount shows. Then the two passes under planted read and write faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/fat/fatsize.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/operation.h"
#include "engine/restructure/ntfsresize.h"
#include "enginetest.h"
#include "memio.h"
#include "shrinkcheck.h"
#include "testutil.h"

namespace {

using namespace shrinkcheck;
using ntfs::kAttrData;
using ntfs::kAttrIndexAllocation;
using ntfs::kRecordBoot;
using ntfs::kRecordMft;
using ntfs::kRecordMftMirr;
using ntfs::kRecordRoot;
using testutil::Quote;

// A few entries every image carries besides its filler: nested directories, a name
// with Chinese letters, a sparse file and a hard link, so that the directory set and
// the moved records are not only the filler's.
constexpr const char* kCommonFiles =
    R"([{"path": "docs/reports/2024 final.docx", "size": 12345},)"
    R"( {"path": "x.txt", "content": "hello"},)"
    R"( {"path": "照片/北京 夏天.jpg", "size": "70K"},)"
    R"( {"path": "sparse.bin", "size": "4M", "sparse_holes": true},)"
    R"( {"dir": "empty dir"},)"
    R"( {"link": "docs/second link.docx", "target": "docs/reports/2024 final.docx"}])";

// How the shrink is started on an image.
enum class Entry {
  // CheckSpaceAndShrink, as a conversion calls it.
  kSpaceCheck,
  // CNtfsResize::Execute with the layout filled as the space check fills it: for a
  // volume too small to become FAT32 at its cluster size.
  kDirect,
};

struct ShrinkCase {
  const char* name;
  const char* size;
  int cluster;
  const char* extra;  // further keys of the fixture description, or ""
  Entry entry;
  // The fixture puts user data into the future FAT area; checked before the shrink,
  // so that the case proves the data moved.
  bool user_data_in_area;
  // The root cluster holds $MFT data before the shrink, so the root directory's
  // first index cluster can be written only once $MFT has left; checked before.
  bool root_cluster_in_mft = false;
};

void PrintTo(const ShrinkCase& c, std::ostream* os) {
  *os << c.name;
}

std::string Description(const ShrinkCase& c) {
  std::string json = std::string(R"({"size": ")") + c.size + R"(", "cluster": )" + std::to_string(c.cluster) +
                     R"(, "label": "Quillon", "seed": ")" + c.name + R"(", "files": )" + kCommonFiles;
  if (*c.extra != '\0') json += std::string(", ") + c.extra;
  return json + "}";
}

// FAT32 needs 65525 data clusters: 40 MiB at 512-byte clusters and 300 MiB at 4096
// pass the space check; at 65536-byte clusters a sparse 4.2 GiB volume does, and a
// small full one goes through Execute directly. The 512 and 4096 fragment cases
// grow $MFT in many small pieces; the 4096 one then fills the holes, so that user
// data lies in the area too.
const ShrinkCase kCases[] = {
    {"c512_almost_empty", "40M", 512, "", Entry::kSpaceCheck, false},
    {"c512_half_full", "40M", 512, R"("fill_percent": 50)", Entry::kSpaceCheck, false},
    {"c512_almost_full", "40M", 512, R"("fill_percent": 95)", Entry::kSpaceCheck, true},
    {"c512_fragmented_files_and_mft", "40M", 512,
     R"("fragment": {"files": 20, "pieces": 8, "mft_records": 3000})", Entry::kSpaceCheck, false},
    {"c4096_almost_empty", "300M", 4096, "", Entry::kSpaceCheck, false},
    {"c4096_half_full", "300M", 4096, R"("fill_percent": 50)", Entry::kSpaceCheck, false},
    {"c4096_almost_full", "300M", 4096, R"("fill_percent": 95)", Entry::kSpaceCheck, true},
    {"c4096_fragmented_files_and_mft", "300M", 4096,
     R"("fragment": {"files": 20, "pieces": 8, "mft_records": 3000}, "fill_percent": 90)", Entry::kSpaceCheck,
     true},
    {"c65536_almost_empty", "4.2G", 65536, "", Entry::kSpaceCheck, false},
    {"c65536_almost_full_direct", "128M", 65536, R"("fill_percent": 95)", Entry::kDirect, false, true},
};

// The volume's facts before the shrink, all from the tools.
struct Volume {
  BootSector boot;
  std::int64_t total_clusters = 0;
  std::int64_t free_clusters = 0;
  std::int64_t boot_clusters = 0;  // $Boot's clusters: A
};

Volume ReadVolume(const std::string& image) {
  Volume v;
  v.boot = ReadBootSector(image);
  if (v.boot.SectorsPerCluster == 0) return v;
  v.total_clusters = v.boot.TotalSectors / v.boot.SectorsPerCluster;
  v.free_clusters = ClusterBits(image).FreeIn(0, v.total_clusters);
  v.boot_clusters = AllocatedClusters(AttributeRuns(image, kRecordBoot, kAttrData));
  return v;
}

// The parameters a conversion hands the space check for this volume.
ConversionParams ParamsFor(const Volume& v, IO* io) {
  ConversionParams p;
  p.DriveLetter = u'X';
  p.IsSystemVolume = 0;
  p.TotalSectors = v.boot.TotalSectors;
  p.SectorsPerCluster = v.boot.SectorsPerCluster;
  p.FreeSectors = v.free_clusters * v.boot.SectorsPerCluster;
  p.Io = io;
  const std::u16string label = u"Quillon";
  std::copy(label.begin(), label.end(), p.VolumeLabel);
  return p;
}

// The layout fields as the space check fills them.
void FillLayout(ConversionParams& p, std::int64_t boot_clusters) {
  const std::int64_t s = p.SectorsPerCluster;
  p.FatSectors = FatSectorsFor(p.TotalSectors, boot_clusters * s, static_cast<std::uint32_t>(s));
  p.FatCount = 2;
  p.BootClusters = static_cast<std::uint16_t>(boot_clusters);
}

// Passes every transfer through and notes, for each read, how long the log was when
// it was made: the reads of the checking pass are those made before the writing
// pass's first line.
class LogWatchIO : public IO {
 public:
  LogWatchIO(IO* inner, std::string log) : inner_(inner), log_(std::move(log)) {}

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_, ec);
    log_size_at_read.push_back(ec ? 0 : size);
    return inner_->ReadSectors(buffer, sector, count);
  }
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override {
    return inner_->WriteSectors(buffer, sector, count);
  }
  int DeviceControl(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                    std::uint32_t out_size, std::uint32_t* returned, void* overlapped) override {
    return inner_->DeviceControl(code, in, in_size, out, out_size, returned, overlapped);
  }
  plat::Handle GetHandle() override { return inner_->GetHandle(); }
  int Flush() override { return inner_->Flush(); }

  std::vector<std::uintmax_t> log_size_at_read;

 private:
  IO* inner_;
  std::string log_;
};

class ShrinkImageTest : public testutil::ProgressEngineTest {
 protected:

  std::string Image() const { return dir_ / "volume.img"; }
  std::string Manifest() const { return dir_ / "volume.manifest.json"; }

  // Builds the fixture; false (the test skipped or failed) when it cannot be built.
  bool Build(const std::string& description) {
    const int built = testutil::MakeFixture(description, Image(), Manifest());
    if (built == testutil::kSkipCode) {
      skipped_ = true;
      return false;
    }
    EXPECT_EQ(built, 0) << description;
    return built == 0;
  }

  // A copy of the image as built, holes kept.
  std::string Copy(const std::string& name) {
    const std::string copy = dir_ / name;
    EXPECT_EQ(testutil::Run("cp --sparse=always " + Quote(Image()) + " " + Quote(copy)).status, 0);
    return copy;
  }

  std::string Report() const {
    const char16_t* r = progress_->GetReport();
    return r == nullptr ? std::string() : Utf16ToUtf8(r);
  }
  std::string Outcome() const {
    return "information code " + std::to_string(progress_->GetInfoCode()) + ", report \"" + Report() +
           "\"\nlog:\n" + LogText();
  }

  // Makes the fixture, checks that the future FAT area holds what the case says,
  // shrinks, and checks the result with the tools.
  void ShrinkAndCheck(const ShrinkCase& c);

  bool skipped_ = false;
};

void ShrinkImageTest::ShrinkAndCheck(const ShrinkCase& c) {
  const std::string description = Description(c);
  SCOPED_TRACE(description);
  if (!Build(description)) return;
  const std::string image = Image();

  // Before: the volume as the tools see it.
  const Volume before = ReadVolume(image);
  ASSERT_EQ(before.boot.Bytes.size(), 512u);
  ASSERT_EQ(before.boot.SectorsPerCluster * 512, c.cluster);
  ASSERT_GT(before.boot_clusters, 0);

  // The area as the space check lays it out: what lies there must move.
  ConversionParams layout;
  layout.TotalSectors = before.boot.TotalSectors;
  layout.SectorsPerCluster = before.boot.SectorsPerCluster;
  FillLayout(layout, before.boot_clusters);
  {
    const std::int64_t a = layout.BootClusters;
    const std::int64_t b = a + layout.FatCount * layout.FatSectors / layout.SectorsPerCluster + 1;
    const auto users = ClusterUsers(image, a, b - 2);
    const auto holds = [&](auto pred) { return std::any_of(users.begin(), users.end(), pred); };
    ASSERT_TRUE(holds([](const ClusterUser& u) { return u.Inode == kRecordMft; }))
        << "$MFT is not in [" << a << ", " << b - 1 << "):" << UsersText(users);
    if (c.user_data_in_area) {
      ASSERT_TRUE(holds([](const ClusterUser& u) { return u.IsUserFile(); }))
          << "no user file in [" << a << ", " << b - 1 << "):" << UsersText(users);
    }
    if (c.root_cluster_in_mft) {
      const auto mft = AttributeRuns(image, kRecordMft, kAttrData);
      ASSERT_TRUE(std::any_of(
          mft.begin(), mft.end(),
          [&](const ToolRun& r) { return r.Lcn >= 0 && r.Lcn <= b - 1 && b - 1 < r.Lcn + r.Length; }))
          << "root cluster " << b - 1 << " is not in $MFT:" << RunsText(mft);
    }
  }

  // QUILLON_SHRINK_KEEP=DIR keeps each image as built, to replay a failure by hand.
  if (const char* keep = std::getenv("QUILLON_SHRINK_KEEP"); keep != nullptr && *keep != '\0')
    testutil::Run("cp --sparse=always " + Quote(image) + " " +
                  Quote(std::string(keep) + "/" + c.name + ".img"));

  // The tools wait until no process holds the image open: the IO lives only as
  // long as the shrink.
  auto io = std::make_unique<testutil::ImageIO>(image);
  ASSERT_TRUE(io->ok());
  ConversionParams params = ParamsFor(before, io.get());
  int result = 0;
  if (c.entry == Entry::kSpaceCheck) {
    result = GetNtfsStd()->CheckSpaceAndShrink(&params, progress_);
    EXPECT_EQ(params.BootClusters, layout.BootClusters);
    EXPECT_EQ(params.FatCount, layout.FatCount);
    EXPECT_EQ(params.FatSectors, layout.FatSectors);
  } else {
    FillLayout(params, before.boot_clusters);
    CNtfsResize shrink;
    result = shrink.Execute(&params, progress_);
    EXPECT_EQ(shrink.RegionStart(), params.BootClusters);
    EXPECT_EQ(shrink.RegionEnd(), params.BootClusters + 2 * params.FatSectors / params.SectorsPerCluster + 1);
  }
  io.reset();
  params.Io = nullptr;
  // The directory record set belongs to the caller from here on.
  std::unique_ptr<MftBitmap> directories(params.MftBitmap);
  ASSERT_EQ(result, 1) << Outcome();
  EXPECT_EQ(progress_->GetInfoCode(), info::kSuccess) << Outcome();

  const std::int64_t s = params.SectorsPerCluster;
  const std::int64_t a = params.BootClusters;
  const std::int64_t b = a + params.FatCount * params.FatSectors / s + 1;
  const std::int64_t root_cluster = b - 1;
  SCOPED_TRACE("FAT area [" + std::to_string(a) + ", " + std::to_string(b - 1) + "), root cluster " +
               std::to_string(root_cluster));

  // Every file reads back through ntfs-3g with its checksum.
  const auto checked = testutil::Run(Quote(std::string(QUILLON_SOURCE_DIR) + "/tools/checkntfs") + " " +
                                     Quote(image) + " " + Quote(Manifest()));
  EXPECT_EQ(checked.status, 0) << checked.output;

  // ntfs-3g's checkers find nothing: every record, the $Bitmap accounting, $MFTMirr.
  const ToolVerdict resize = CheckWith("ntfsresize -i -f " + Quote(image));
  EXPECT_TRUE(resize.clean) << resize.output;
  const ToolVerdict fix = CheckWith("ntfsfix -n " + Quote(image));
  EXPECT_TRUE(fix.clean) << fix.output;

  // The FAT area is free in $Bitmap and no file holds a cluster of it; the root
  // cluster is in use.
  const ClusterBits bits(image);
  EXPECT_EQ(bits.FreeIn(a, b - 1), b - 1 - a) << "used in the FAT area:" << bits.UsedIn(a, b - 1);
  EXPECT_TRUE(bits.Used(root_cluster));
  const auto users = ClusterUsers(image, a, b - 2);
  EXPECT_TRUE(users.empty()) << "files in the FAT area:" << UsersText(users);

  // The root directory's index begins at the root cluster.
  const auto root_runs = AttributeRuns(image, kRecordRoot, kAttrIndexAllocation);
  ASSERT_FALSE(root_runs.empty());
  EXPECT_EQ(root_runs.front().Vcn, 0);
  EXPECT_EQ(root_runs.front().Lcn, root_cluster) << RunsText(root_runs);

  // The boot sector names the moved $MFT and $MFTMirr and is otherwise unchanged.
  const BootSector after = ReadBootSector(image);
  ASSERT_EQ(after.Bytes.size(), 512u);
  const auto mft_runs = AttributeRuns(image, kRecordMft, kAttrData);
  const auto mirror_runs = AttributeRuns(image, kRecordMftMirr, kAttrData);
  ASSERT_FALSE(mft_runs.empty());
  ASSERT_FALSE(mirror_runs.empty());
  EXPECT_EQ(after.MftLcn, mft_runs.front().Lcn) << RunsText(mft_runs);
  EXPECT_EQ(after.MftMirrLcn, mirror_runs.front().Lcn) << RunsText(mirror_runs);
  EXPECT_EQ(after.Bytes.substr(0, 0x30), before.boot.Bytes.substr(0, 0x30));
  EXPECT_EQ(after.Bytes.substr(0x40), before.boot.Bytes.substr(0x40));

  // The directory record set is exactly the directories a mount shows.
  ASSERT_NE(directories, nullptr);
  std::set<std::int64_t> listed;
  for (const RecordExtent& e : directories->Extents())
    for (std::int64_t r = e.First; r < e.First + e.Count; ++r) listed.insert(r);
  bool mounted = false;
  const std::set<std::int64_t> shown = DirectoryInodes(image, &mounted);
  ASSERT_TRUE(mounted);
  EXPECT_EQ(listed, shown);
}

class ShrinkCaseTest : public ShrinkImageTest, public ::testing::WithParamInterface<ShrinkCase> {};

TEST_P(ShrinkCaseTest, empties_the_fat_area_and_leaves_a_valid_volume) {
  ShrinkAndCheck(GetParam());
  if (skipped_) GTEST_SKIP() << "mkfixture cannot run here";
}

INSTANTIATE_TEST_SUITE_P(Images, ShrinkCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ShrinkCase>& info) { return info.param.name; });

// The fault tests use a full 512-byte-cluster volume: user data, $MFT and the root
// index all move, so both passes have plenty to read and write.
const ShrinkCase& FaultCase() {
  return kCases[2];
}

class ShrinkFaultTest : public ShrinkImageTest {
 protected:
  // Builds the fault fixture and reads its facts; false when it cannot be built.
  bool Prepare() {
    if (!Build(Description(FaultCase()))) return false;
    volume_ = ReadVolume(Image());
    EXPECT_GT(volume_.boot_clusters, 0);
    return volume_.boot_clusters > 0;
  }

  // Runs the space check and the shrink on `image` through `io`.
  int Shrink(IO* io) {
    ConversionParams params = ParamsFor(volume_, io);
    const int result = GetNtfsStd()->CheckSpaceAndShrink(&params, progress_);
    delete params.MftBitmap;
    return result;
  }

  Volume volume_;
};

TEST_F(ShrinkFaultTest, checking_pass_writes_nothing) {
  if (!Prepare()) {
    if (skipped_) GTEST_SKIP() << "mkfixture cannot run here";
    return;
  }
  const std::string sha = testutil::Sha256(Image());
  testutil::ImageIO image(Image());
  ASSERT_TRUE(image.ok());
  testutil::FaultyIO io(&image);
  io.fail_all_writes = true;

  EXPECT_EQ(Shrink(&io), 0);
  EXPECT_EQ(progress_->GetInfoCode(), info::kWriteSectorFailed) << Outcome();
  // The first write came from the writing pass: the checking pass ran to its end.
  EXPECT_EQ(LogCount("Begin shrinking volume."), 1) << LogText();
  EXPECT_GE(io.writes, 1);
  EXPECT_EQ(testutil::Sha256(Image()), sha);
}

TEST_F(ShrinkFaultTest, read_failure_at_the_end_of_the_checking_pass_leaves_the_image_unchanged) {
  if (!Prepare()) {
    if (skipped_) GTEST_SKIP() << "mkfixture cannot run here";
    return;
  }
  const std::string pristine = Image();
  const std::string sha = testutil::Sha256(pristine);

  // A successful run on a copy tells which reads belong to the checking pass.
  const std::string copy = Copy("success.img");
  std::vector<testutil::FaultyIO::Transfer> good_reads;
  std::size_t checking_reads = 0;
  {
    testutil::ImageIO image(copy);
    ASSERT_TRUE(image.ok());
    const std::size_t mark = Mark();
    LogWatchIO watch(&image, dir_ / "log/kvt0.log");
    testutil::FaultyIO io(&watch);
    ASSERT_EQ(Shrink(&io), 1) << Outcome();
    const std::string log = LogText();
    const auto begin = log.find("Begin shrinking volume.", mark);
    ASSERT_NE(begin, std::string::npos) << log;
    // The log grows by whole lines: a read made before the writing pass's first line
    // saw the log end before that line's text.
    for (const auto size : watch.log_size_at_read) checking_reads += size <= begin ? 1 : 0;
    for (const auto& t : io.log)
      if (!t.write) good_reads.push_back(t);
    ASSERT_GT(checking_reads, 0u);
    ASSERT_LT(checking_reads, good_reads.size());
  }

  RenewProgress();
  testutil::ImageIO image(pristine);
  ASSERT_TRUE(image.ok());
  testutil::FaultyIO io(&image);
  io.fail_read_at = static_cast<int>(checking_reads);
  const std::size_t mark = Mark();

  EXPECT_EQ(Shrink(&io), 0);
  EXPECT_NE(progress_->GetInfoCode(), info::kSuccess) << Outcome();
  EXPECT_EQ(io.writes, 0);
  EXPECT_EQ(LogSince(mark).find("Begin shrinking volume."), std::string::npos) << LogSince(mark);
  // The read that failed is the one the successful run made last in its checking pass.
  ASSERT_GE(io.reads, io.fail_read_at);
  const auto& failed = io.log[static_cast<std::size_t>(io.fail_read_at) - 1];
  const auto& planned = good_reads[checking_reads - 1];
  EXPECT_FALSE(failed.write);
  EXPECT_EQ(failed.sector, planned.sector);
  EXPECT_EQ(failed.count, planned.count);
  EXPECT_EQ(testutil::Sha256(pristine), sha);
}

TEST_F(ShrinkFaultTest, write_failure_in_the_writing_pass_stops_all_writing) {
  if (!Prepare()) {
    if (skipped_) GTEST_SKIP() << "mkfixture cannot run here";
    return;
  }
  for (const int fail_at : {1, 5}) {
    SCOPED_TRACE("write " + std::to_string(fail_at) + " fails");
    RenewProgress();
    const std::string copy = Copy("write" + std::to_string(fail_at) + ".img");
    testutil::ImageIO image(copy);
    ASSERT_TRUE(image.ok());
    testutil::FaultyIO io(&image);
    io.fail_write_at = fail_at;
    const std::size_t mark = Mark();

    EXPECT_EQ(Shrink(&io), 0);
    const std::string log = LogSince(mark);
    EXPECT_NE(log.find("Begin shrinking volume."), std::string::npos) << log;
    // A failed data write answers 34, a failed record write 210, each with its line.
    if (progress_->GetInfoCode() == info::kReadRecordFailed) {
      EXPECT_NE(log.find("Write mft file failed."), std::string::npos) << Outcome();
    } else {
      EXPECT_EQ(progress_->GetInfoCode(), info::kWriteSectorFailed) << Outcome();
      EXPECT_NE(log.find("Failed to write sector."), std::string::npos) << log;
    }
    // Nothing was written after the failed write.
    std::string later;
    int seen = 0;
    for (const auto& t : io.log)
      if (t.write && ++seen > fail_at)
        later += " " + std::to_string(t.sector) + "+" + std::to_string(t.count);
    EXPECT_EQ(io.writes, fail_at) << "written after the failure (sector+count):" << later;
  }
}

}  // namespace
