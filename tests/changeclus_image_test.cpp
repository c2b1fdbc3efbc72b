// The cluster-size change end to end, on volumes made by mkntfs and filled through
// ntfs-3g. Each image is changed twice, from the same bytes:
//
//   1. in-process, GetNtfsStd()->ChangeClusterSize alone, and then judged as NTFS by
//      ntfs-3g's tools: every file reads back with its checksum and every directory
//      lists completely (tools/checkntfs), ntfsresize and ntfsfix find nothing wrong,
//      the boot sector and its backup give the new geometry, $Boot holds cluster 0 and
//      $Bitmap is sized for the new cluster count;
//   2. by the whole conversion, `quillon convert --yes`, and then judged as FAT32:
//      tools/checkfat, the root at cluster 2, the FSInfo free count against
//      fsck.fat's, and the new cluster size kept as the FAT32 cluster size.
//
// The table forces 64 KiB clusters through "cluster.txt" beside a private copy of the
// program; the natural path, a 600 GiB sparse volume with 4 KiB clusters, gets them
// from the minimum cluster table alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/fat/fatsize.h"
#include "engine/fat/fatstd.h"
#include "engine/ntfs/layout.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/operation.h"
#include "enginetest.h"
#include "imagecheck.h"
#include "memio.h"
#include "shrinkcheck.h"
#include "testutil.h"

namespace {

using imagecheck::kSectorBytes;
using imagecheck::ReadAt;
using ntfs::kAttrData;
using ntfs::kRecordBitmap;
using ntfs::kRecordBoot;
using ntfs::kRecordMft;
using ntfs::kRecordMftMirr;
using testutil::Quote;

// 64 KiB: what "cluster.txt" forces, and what the FAT32 table gives from 4 GiB on.
constexpr std::uint16_t kNewSectorsPerCluster = 128;
// A volume that holds 65525 FAT32 clusters of 64 KiB once the two FATs are taken.
constexpr std::int64_t kVolumeBytes = std::int64_t{4300} << 20;
// ntfs-3g spreads new files over a volume of more than about 64K clusters, so that
// the fixture's interleaved appends never meet and no file fragments: fragmented
// volumes are built with 48K clusters and then grown by ntfsresize. The grown image
// has one sector more than the others: ntfsresize makes the volume whole clusters and
// puts the backup boot sector in the image's last sector, so 8806401 sectors give a
// volume of 8806400 (whole clusters at every old size) with the backup right after
// it, where mkntfs puts it and where the change writes it.
constexpr std::int64_t kFragmentBuildClusters = 48 * 1024;
constexpr std::int64_t kGrownBytes = kVolumeBytes + kSectorBytes;

// The entries of every image. File sizes on both sides of each old cluster size and
// of the new one; a file resident in its record; a contiguous file of more than one
// 8 MiB copy chunk; sparse files whose holes are whole new clusters and whose holes
// are not; a directory of 1,500 entries (an index of several levels) and a root
// directory whose index no longer fits its record; a Chinese name, an empty folder and
// a hard link, whose second name FAT32 leaves out.
constexpr const char* kEntries =
    R"([{"path": "sizes/0.bin", "size": 0}, {"path": "sizes/1.bin", "size": 1},)"
    R"( {"path": "sizes/511.bin", "size": 511}, {"path": "sizes/513.bin", "size": 513},)"
    R"( {"path": "sizes/600.bin", "size": 600}, {"path": "sizes/1025.bin", "size": 1025},)"
    R"( {"path": "sizes/2049.bin", "size": 2049}, {"path": "sizes/4097.bin", "size": 4097},)"
    R"( {"path": "sizes/65535.bin", "size": 65535}, {"path": "sizes/65537.bin", "size": 65537},)"
    R"( {"path": "sizes/131073.bin", "size": 131073},)"
    R"( {"path": "large/nine.bin", "size": 9437185},)"
    R"( {"path": "sparse/holes.bin", "size": "10M", "sparse_holes": true},)"
    R"( {"path": "sparse/uneven holes.bin", "size": "3M", "sparse_holes": {"data": "3K", "period": "100K"}},)"
    R"( {"path": "index/entry {i:04} with a longer name.txt", "size": 100, "count": 1500},)"
    R"( {"path": "Top level entry {i:02} with a name long enough to fill the root index.txt",)"
    R"(  "size": 10, "count": 24},)"
    R"( {"path": "照片/北京 夏天.jpg", "size": "70K"}, {"dir": "empty dir"},)"
    R"( {"path": "links/original.bin", "size": 65537},)"
    R"( {"link": "links/second name.bin", "target": "links/original.bin"}])";
constexpr const char* kLeftOutLink = "links/second name.bin";
constexpr const char* kLabel = "Quillon";
constexpr const char* kFatLabel = "QUILLON";

enum class Fill {
  kAlmostEmpty,  // the entries alone
  kHalfFull,     // filler files up to half the volume
  kFragmented,   // files in hundreds of pieces, some in extension records
};

struct ChangeCase {
  const char* name;
  int cluster;
  Fill fill;
  // For kFragmented: $MFT records grown into small holes too (0: none). Only where
  // $MFT then still fits its record: an attribute list in $MFT is refused.
  int mft_records = 0;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.name;
}

const ChangeCase kCases[] = {
    {"c512_almost_empty", 512, Fill::kAlmostEmpty},
    {"c512_half_full", 512, Fill::kHalfFull},
    {"c512_fragmented", 512, Fill::kFragmented},
    {"c1024_almost_empty", 1024, Fill::kAlmostEmpty},
    {"c1024_half_full", 1024, Fill::kHalfFull},
    {"c1024_fragmented", 1024, Fill::kFragmented},
    {"c2048_almost_empty", 2048, Fill::kAlmostEmpty},
    {"c2048_half_full", 2048, Fill::kHalfFull},
    {"c2048_fragmented_files_and_mft", 2048, Fill::kFragmented, 800},
    {"c4096_almost_empty", 4096, Fill::kAlmostEmpty},
    {"c4096_half_full", 4096, Fill::kHalfFull},
    {"c4096_fragmented_files_and_mft", 4096, Fill::kFragmented, 2000},
};

std::string Description(const ChangeCase& c) {
  const std::int64_t build_bytes =
      c.fill == Fill::kFragmented ? kFragmentBuildClusters * c.cluster : kVolumeBytes;
  std::string json = R"({"size": ")" + std::to_string(build_bytes) + R"(", "cluster": )" +
                     std::to_string(c.cluster) + R"(, "label": ")" + kLabel + R"(", "seed": ")" + c.name +
                     R"(", "files": )" + kEntries;
  if (c.fill == Fill::kHalfFull) json += R"(, "fill_percent": 50)";
  if (c.fill == Fill::kFragmented) {
    json += R"(, "fragment": {"files": 10, "pieces": 300)";
    if (c.mft_records > 0) json += R"(, "mft_records": )" + std::to_string(c.mft_records);
    json += "}";
  }
  return json + "}";
}

// Bytes of a cluster bitmap for `clusters`, as mkntfs and ntfsresize size it: one bit
// a cluster, rounded up to whole 8-byte words.
std::int64_t BitmapBytes(std::int64_t clusters) {
  return ((clusters + 7) / 8 + 7) / 8 * 8;
}

// The data size of record `inode`'s unnamed $DATA as ntfsinfo prints it; -1 when
// it prints none.
std::int64_t DataSize(const std::string& image, std::int64_t inode) {
  std::istringstream in(shrinkcheck::StdoutOf("ntfsinfo -i " + std::to_string(inode) + " " + Quote(image)));
  bool in_data = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Dumping attribute", 0) == 0) in_data = line.find("(0x80)") != std::string::npos;
    const auto at = line.find("Data size:");
    if (in_data && at != std::string::npos) return std::stoll(line.substr(at + 10));
  }
  return -1;
}

// The boot sector with the fields the change rewrites zeroed, to compare with the
// sector before: sectors per cluster (0x0D), the first clusters of $MFT and $MFTMirr
// (0x30 to 0x3F), and the file record and index buffer sizes (0x40, 0x44), which are
// encoded in clusters while a cluster is no larger than them.
std::string WithoutChangedFields(std::string sector) {
  if (sector.size() < 0x45) return sector;
  sector[0x0D] = '\0';
  sector.replace(0x30, 0x10, 0x10, '\0');
  sector[0x40] = '\0';
  sector[0x44] = '\0';
  return sector;
}

class ChangeClusImageTest : public testutil::ProgressEngineTest {
 protected:
  void SetUp() override {
    ProgressEngineTest::SetUp();
    // The log keeps its file open: closing it makes the next line open a new one in
    // this test's folder, also when one process runs several tests.
    GetLogFile()->Close();
  }

  std::string Path(const std::string& name) const { return dir_ / name; }

  // Builds a fixture; false when it cannot be built (skipped_ says whether because this
  // machine cannot run the tools; MakeFixture reports any other failure).
  bool Build(const std::string& description, const std::string& image, const std::string& manifest) {
    const int built = testutil::MakeFixture(description, image, manifest);
    skipped_ = built == testutil::kSkipCode;
    return built == 0;
  }

  // Grows the image file and its volume to `bytes` with ntfsresize, then clears the
  // check-me flag that ntfsresize leaves on the volume.
  static bool Grow(const std::string& image, std::int64_t bytes) {
    std::error_code ec;
    std::filesystem::resize_file(image, static_cast<std::uintmax_t>(bytes), ec);
    EXPECT_FALSE(ec) << image << ": " << ec.message();
    const auto grown =
        testutil::Run("echo y | ntfsresize -f -f -s " + std::to_string(bytes) + " " + Quote(image));
    EXPECT_EQ(grown.status, 0) << grown.output;
    const auto cleared = testutil::Run("ntfsfix -d " + Quote(image));
    EXPECT_EQ(cleared.status, 0) << cleared.output;
    return grown.status == 0 && cleared.status == 0;
  }

  static std::string Copy(const std::string& from, const std::string& to) {
    EXPECT_EQ(testutil::Run("cp --sparse=always " + Quote(from) + " " + Quote(to)).status, 0);
    return to;
  }

  std::string Outcome() const {
    const char16_t* report = progress_->GetReport();
    return "information code " + std::to_string(progress_->GetInfoCode()) + ", report \"" +
           (report == nullptr ? std::string() : Utf16ToUtf8(report)) + "\"\nlog:\n" + LogText();
  }

  // ChangeClusterSize on the image, in-process; false when the change failed (the
  // test has failed).
  bool ChangeInProcess(const std::string& image, std::uint16_t old_spc);

  // Judges the changed image as NTFS against the boot sector it had before; ntfs-3g
  // then writes to it, `large_folder` (of `large_folder_entries`) among others.
  void ExpectChangedNtfs(const std::string& image, const std::string& manifest,
                         const shrinkcheck::BootSector& before, const std::string& large_folder,
                         int large_folder_entries);

  // `program convert --yes` on the image, its log in the folder "convert-log".
  testutil::CommandResult Convert(const std::string& program, const std::string& image);

  // `folder` is a directory of `entries` entries whose index has several levels.
  void ExpectWritableByNtfs3g(const std::string& image, const std::string& folder, int entries);

  // Judges the converted image as FAT32 with 64 KiB clusters over the same sectors.
  void ExpectConvertedFat32(const std::string& image, const std::string& manifest, const char* fat_label,
                            std::int64_t total_sectors);

  // A folder of its own with the program (a hard link, or a copy across file systems)
  // and "cluster.txt" beside it: the program looks for it beside /proc/self/exe.
  // Empty when the program cannot be placed there.
  std::string ProgramWithClusterMarker();

  // Every log the conversions of this test wrote.
  std::string ConversionLog() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Path("convert-log"), ec))
      text += testutil::ReadFileBytes(e.path().string());
    return text;
  }

  bool skipped_ = false;
};

bool ChangeClusImageTest::ChangeInProcess(const std::string& image, std::uint16_t old_spc) {
  // The tools wait until no process holds the image open: the IO lives only as long
  // as the change.
  auto io = std::make_unique<testutil::ImageIO>(image);
  EXPECT_TRUE(io->ok());
  ClusterChangeParams params;
  params.Io = io.get();
  params.OldSectorsPerCluster = old_spc;
  params.NewSectorsPerCluster = kNewSectorsPerCluster;
  const int result = GetNtfsStd()->ChangeClusterSize(&params, progress_);
  io.reset();
  EXPECT_EQ(result, 1) << Outcome();
  EXPECT_EQ(progress_->GetInfoCode(), info::kSuccess) << Outcome();
  return result == 1 && progress_->GetInfoCode() == info::kSuccess;
}

void ChangeClusImageTest::ExpectChangedNtfs(const std::string& image, const std::string& manifest,
                                            const shrinkcheck::BootSector& before,
                                            const std::string& large_folder, int large_folder_entries) {
  using shrinkcheck::AttributeRuns;
  using shrinkcheck::RunsText;

  // Every file reads back through ntfs-3g with its checksum; every directory lists
  // exactly its entries.
  const auto checked = testutil::Run(Quote(std::string(QUILLON_SOURCE_DIR) + "/tools/checkntfs") + " " +
                                     Quote(image) + " " + Quote(manifest));
  EXPECT_EQ(checked.status, 0) << checked.output;

  // ntfs-3g's checkers: every record, the $Bitmap accounting, $MFTMirr, the backup
  // boot sector.
  const auto resize = shrinkcheck::CheckWith("ntfsresize -i -f " + Quote(image));
  EXPECT_TRUE(resize.clean) << resize.output;
  const auto fix = shrinkcheck::CheckWith("ntfsfix -n " + Quote(image));
  EXPECT_TRUE(fix.clean) << fix.output;

  // The boot sector: 64 KiB clusters, a file record of 2^10 bytes (0xF6 = -10) and an
  // index buffer of 2^12 (0xF4 = -12), both now smaller than a cluster; nothing else
  // changed but the $MFT and $MFTMirr locations, which name their first clusters.
  const shrinkcheck::BootSector after = shrinkcheck::ReadBootSector(image);
  ASSERT_EQ(after.Bytes.size(), 512u);
  const auto byte_at = [&](std::size_t at) { return static_cast<unsigned char>(after.Bytes[at]); };
  EXPECT_EQ(byte_at(0x0D), kNewSectorsPerCluster);
  EXPECT_EQ(byte_at(0x40), 0xF6);
  EXPECT_EQ(byte_at(0x44), 0xF4);
  EXPECT_EQ(WithoutChangedFields(after.Bytes), WithoutChangedFields(before.Bytes));
  const auto mft = AttributeRuns(image, kRecordMft, kAttrData);
  const auto mirror = AttributeRuns(image, kRecordMftMirr, kAttrData);
  ASSERT_FALSE(mft.empty());
  ASSERT_FALSE(mirror.empty());
  EXPECT_EQ(after.MftLcn, mft.front().Lcn) << RunsText(mft);
  EXPECT_EQ(after.MftMirrLcn, mirror.front().Lcn) << RunsText(mirror);
  // The backup, in the sector after the volume's last, equals sector 0.
  EXPECT_EQ(ReadAt(image, after.TotalSectors * kSectorBytes, kSectorBytes), after.Bytes)
      << "the backup boot sector differs from sector 0";

  // $Boot keeps the boot sectors: one new cluster (128 sectors, at least the 16 it
  // needs) at cluster 0.
  const auto boot = AttributeRuns(image, kRecordBoot, kAttrData);
  ASSERT_EQ(boot.size(), 1u) << RunsText(boot);
  EXPECT_EQ(boot.front().Vcn, 0);
  EXPECT_EQ(boot.front().Lcn, 0);
  EXPECT_EQ(boot.front().Length, 1) << RunsText(boot);

  // $Bitmap holds one bit per new cluster, sized as mkntfs sizes it.
  EXPECT_EQ(DataSize(image, kRecordBitmap), BitmapBytes(after.TotalSectors / kNewSectorsPerCluster));

  ExpectWritableByNtfs3g(image, large_folder, large_folder_entries);
}

// ntfs-3g takes the changed volume as its own: it mounts it read-write (which it
// refuses for an unclean $LogFile), allocates a new file in the new clusters and adds
// entries to the large directory, whose index blocks it must then split and place
// anew; afterwards the volume is still consistent and everything reads back.
void ChangeClusImageTest::ExpectWritableByNtfs3g(const std::string& image, const std::string& folder,
                                                 int entries) {
  constexpr int kAddedEntries = 300;
  const std::string added_name = "written after the change.bin";
  std::string added(std::size_t{1} << 20 | 3, '\0');
  std::uint32_t state = 12345;
  for (char& ch : added) {
    state = state * 1103515245u + 12345u;
    ch = static_cast<char>(state >> 24);
  }
  const auto entry = [](int i) { return "added entry " + std::to_string(i) + " with a longer name.txt"; };
  {
    testutil::NtfsMount mount(image);
    ASSERT_TRUE(mount.ok()) << "ntfs-3g cannot mount the changed volume read-write";
    std::ofstream(mount.point() + "/" + added_name, std::ios::binary) << added;
    for (int i = 0; i < kAddedEntries; ++i) std::ofstream(mount.point() + "/" + folder + "/" + entry(i)) << i;
  }
  ASSERT_TRUE(testutil::WaitUntilClosed(image));
  const auto resize = shrinkcheck::CheckWith("ntfsresize -i -f " + Quote(image));
  EXPECT_TRUE(resize.clean) << "after ntfs-3g wrote to it: " << resize.output;

  testutil::NtfsMount mount(image, "ro");
  ASSERT_TRUE(mount.ok());
  EXPECT_TRUE(testutil::ReadFileBytes(mount.point() + "/" + added_name) == added) << added_name << " differs";
  std::error_code ec;
  int listed = 0;
  for (auto it = std::filesystem::directory_iterator(mount.point() + "/" + folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++listed;
  EXPECT_EQ(listed, entries + kAddedEntries);
  for (int i = 0; i < kAddedEntries; i += 37)
    EXPECT_EQ(testutil::ReadFileBytes(mount.point() + "/" + folder + "/" + entry(i)), std::to_string(i))
        << entry(i);
}

std::string ChangeClusImageTest::ProgramWithClusterMarker() {
  const std::filesystem::path folder = Path("program");
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / std::filesystem::path(QUILLON_BINARY).filename();
  std::error_code ec;
  std::filesystem::create_hard_link(QUILLON_BINARY, program, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(QUILLON_BINARY, program, ec);
  }
  if (ec) return std::string();
  std::ofstream(folder / "cluster.txt").close();
  return program.string();
}

testutil::CommandResult ChangeClusImageTest::Convert(const std::string& program, const std::string& image) {
  std::filesystem::create_directories(Path("convert-log"));
  return testutil::Run(Quote(program) + " convert --yes --log-dir " + Quote(Path("convert-log")) + " " +
                       Quote(image));
}

void ChangeClusImageTest::ExpectConvertedFat32(const std::string& image, const std::string& manifest,
                                               const char* fat_label, std::int64_t total_sectors) {
  const auto checked = imagecheck::CheckFat(image, manifest,
                                            "--label " + Quote(fat_label) + " --allow-missing " + Quote(kLeftOutLink));
  EXPECT_EQ(checked.status, 0) << checked.output;

  const auto fat = imagecheck::ReadFat32Facts(image);
  ASSERT_TRUE(fat.has_value()) << "no FAT32 boot sector";
  EXPECT_EQ(fat->sectors_per_cluster, kNewSectorsPerCluster);
  EXPECT_EQ(std::int64_t{fat->total_sectors}, total_sectors);
  EXPECT_EQ(fat->root_cluster, 2u);
  EXPECT_TRUE(fat->fsinfo_signed);
  const auto fsck_free = imagecheck::FsckFreeClusters(image);
  ASSERT_TRUE(fsck_free.has_value());
  EXPECT_EQ(std::int64_t{fat->fsinfo_free}, *fsck_free);
}

class ChangeClusCaseTest : public ChangeClusImageTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeClusCaseTest, changes_to_64k_clusters_and_then_converts) {
  const ChangeCase& c = GetParam();
  const std::string image = Path("volume.img");
  const std::string manifest = Path("volume.manifest.json");
  const std::string description = Description(c);
  SCOPED_TRACE(description);
  if (!Build(description, image, manifest)) {
    if (skipped_) GTEST_SKIP() << "mkfixture cannot run here";
    return;
  }
  if (c.fill == Fill::kFragmented) {
    // What the case claims, before the volume grows: files in hundreds of pieces
    // (through extension records) and, where asked, $MFT in many.
    const auto frag =
        testutil::Run("ntfsinfo -v -F /fragmented/frag-000.bin " + Quote(image) + " 2>/dev/null");
    ASSERT_NE(frag.output.find("$ATTRIBUTE_LIST"), std::string::npos) << "not fragmented:\n" << frag.output;
    if (c.mft_records > 0) {
      const auto mft_runs = shrinkcheck::AttributeRuns(image, kRecordMft, kAttrData);
      ASSERT_GE(mft_runs.size(), 20u) << shrinkcheck::RunsText(mft_runs);
    }
    ASSERT_TRUE(Grow(image, kGrownBytes));
  }

  const shrinkcheck::BootSector before = shrinkcheck::ReadBootSector(image);
  ASSERT_EQ(before.Bytes.size(), 512u);
  ASSERT_EQ(before.SectorsPerCluster * 512, c.cluster);
  // The backup boot sector is where both the engine and ntfs-3g look for it.
  ASSERT_EQ((before.TotalSectors + 1) * kSectorBytes,
            static_cast<std::int64_t>(std::filesystem::file_size(image)));
  ASSERT_EQ(DataSize(image, kRecordBitmap), BitmapBytes(before.TotalSectors / before.SectorsPerCluster));
  const std::string pristine = Copy(image, Path("convert.img"));

  // 1. The change alone.
  if (!ChangeInProcess(image, before.SectorsPerCluster)) return;
  ExpectChangedNtfs(image, manifest, before, "index", 1500);
  std::filesystem::remove(image);

  // 2. The whole conversion, told by "cluster.txt" to change to 128 sectors first.
  const std::string program = ProgramWithClusterMarker();
  ASSERT_FALSE(program.empty()) << "cannot place " << QUILLON_BINARY << " in " << Path("program");
  const auto converted = Convert(program, pristine);
  ASSERT_EQ(converted.status, 0) << converted.output << "\nlog:\n" << ConversionLog();
  ExpectConvertedFat32(pristine, manifest, kFatLabel, before.TotalSectors);
  // The plan check counts a new cluster that two pieces of one fragmented attribute
  // share once for each.
  imagecheck::ExpectPlanEstimateHolds(ConversionLog(), 8);
}

INSTANTIATE_TEST_SUITE_P(Images, ChangeClusCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// A volume whose $MFT ntfs-3g grew into so many pieces that it continues in an
// extension record: the change refuses it before writing, and so the whole conversion
// stops with code 220 and the image keeps every byte.
TEST_F(ChangeClusImageTest, conversion_stops_with_nothing_written_when_mft_has_an_attribute_list) {
  const std::string image = Path("volume.img");
  const std::string description = std::string(R"({"size": ")") +
                                  std::to_string(kFragmentBuildClusters * 4096) +
                                  R"(", "cluster": 4096, "files": [{"path": "x.txt", "content": "hello"}],)"
                                  R"( "fragment": {"mft_records": 8000}})";
  SCOPED_TRACE(description);
  if (!Build(description, image, Path("volume.manifest.json"))) {
    if (skipped_) GTEST_SKIP() << "mkfixture cannot run here";
    return;
  }
  const auto mft = testutil::Run("ntfsinfo -i 0 " + Quote(image) + " 2>/dev/null");
  ASSERT_NE(mft.output.find("$ATTRIBUTE_LIST"), std::string::npos) << "$MFT has no attribute list:\n"
                                                                   << mft.output;
  ASSERT_TRUE(Grow(image, kGrownBytes));
  // A copy to compare with: cmp of two sparse files is three times faster than
  // hashing one.
  const std::string before = Copy(image, Path("before.img"));

  const std::string program = ProgramWithClusterMarker();
  ASSERT_FALSE(program.empty()) << "cannot place " << QUILLON_BINARY << " in " << Path("program");
  const auto converted = Convert(program, image);
  const std::string log = ConversionLog();
  EXPECT_EQ(converted.status, 1) << converted.output;
  EXPECT_NE(converted.output.find("220"), std::string::npos) << converted.output;
  EXPECT_NE(log.find("There is 0x20 in $MFT."), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to change cluster size."), std::string::npos) << log;
  const auto compared = testutil::Run("cmp " + Quote(before) + " " + Quote(image));
  EXPECT_EQ(compared.status, 0) << "the refused conversion changed the image: " << compared.output;
}

// The natural path: a 600 GiB volume with 4 KiB clusters is below the minimum cluster
// size for its size, and FAT32 gives it 64 KiB; no marker file is involved. The image
// is sparse: mkntfs and a few thousand files write about 200 MiB of it.
TEST_F(ChangeClusImageTest, volume_of_600_gib_with_4k_clusters_changes_by_the_table_and_converts) {
  const std::string image = Path("volume.img");
  const std::string manifest = Path("volume.manifest.json");
  const std::string description =
      std::string(R"({"size": "600G", "cluster": 4096, "label": "Big 600", "seed": "natural", "files": [)") +
      R"({"path": "docs/d{i:02}/page {i:03}.txt", "size": 700, "count": 30},)"
      R"( {"path": "small/f{i:04}.bin", "size": 5000, "count": 2000},)"
      R"( {"path": "medium/m{i:03}.bin", "size": 70000, "count": 1000},)"
      R"( {"path": "large/hundred.bin", "size": "100M"},)"
      R"( {"path": "sparse/holes.bin", "size": "64M", "sparse_holes": true},)"
      R"( {"link": "links/second name.bin", "target": "large/hundred.bin"}]})";
  SCOPED_TRACE(description);
  if (!Build(description, image, manifest)) {
    if (skipped_) GTEST_SKIP() << "mkfixture cannot run here";
    return;
  }
  const shrinkcheck::BootSector before = shrinkcheck::ReadBootSector(image);
  ASSERT_EQ(before.Bytes.size(), 512u);
  ASSERT_EQ(before.SectorsPerCluster, 8);
  // What the conversion decides without a marker: 4 KiB is below the minimum, and the
  // FAT32 table gives 64 KiB.
  ASSERT_GT(MinimumClusterTable(before.TotalSectors), 8);
  ASSERT_EQ(GetFatStd()->GetLargeClusterSize(before.TotalSectors, 0), kNewSectorsPerCluster);
  ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(QUILLON_BINARY).parent_path() / "cluster.txt"))
      << "a cluster.txt beside " << QUILLON_BINARY
      << " would force the change this test expects of the table";
  const std::string pristine = Copy(image, Path("convert.img"));

  if (!ChangeInProcess(image, before.SectorsPerCluster)) return;
  ExpectChangedNtfs(image, manifest, before, "small", 2000);
  std::filesystem::remove(image);

  const auto converted = Convert(QUILLON_BINARY, pristine);
  ASSERT_EQ(converted.status, 0) << converted.output << "\nlog:\n" << ConversionLog();
  ExpectConvertedFat32(pristine, manifest, "BIG 600", before.TotalSectors);
}

}  // namespace
