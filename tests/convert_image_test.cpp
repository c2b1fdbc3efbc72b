// The whole conversion end to end, through the quillon binary: an NTFS image that
// tools/mkfixture filled from a short description is converted in place, then judged
// without the engine: tools/checkfat (fsck.fat silent, every file back with its size,
// checksum and short name, no entry more), the FAT32 reserved region read by hand (the
// FSInfo free count against fsck.fat's, the root at cluster 2, the label in the boot
// sector against the root directory's), and the bytes past the volume unchanged. Also
// a partition of a loop device with an MBR, whose type byte must become FAT32, and the
// dry run, which must not change a byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Bytes"
#include "engine/fat/fatsize.h"
#include "engine/ntfs/layout.h"
#include "engine/operation/operation.h"
#include "imagecheck.h"
#include "memio.h"
#include "plantbad.h"
#include "shrinkcheck.h"
#include "testutil.h"

namespace {

using testutil::Quote;
using imagecheck::FsckFreeClusters;
using imagecheck::ReadAt;
using imagecheck::ReadFat32Facts;
using imagecheck::View;

constexpr int kSkipCode = 77;
using imagecheck::kSectorBytes;

// Entries every non-empty image carries besides its own: the file sizes around one
// sector and one 4 KiB cluster, a file whose data stays resident in its MFT record
// (600 bytes: at 512-byte clusters it needs two new clusters on FAT; ntfs-3g moves
// 700 bytes out of the record), a Chinese name and an empty directory.
constexpr const char* kResidentFile = "/sizes/600.bin";
constexpr const char* kSizeFiles =
    R"({"path": "sizes/0.bin", "size": 0}, {"path": "sizes/1.bin", "size": 1},)"
    R"( {"path": "sizes/511.bin", "size": 511}, {"path": "sizes/512.bin", "size": 512},)"
    R"( {"path": "sizes/600.bin", "size": 600}, {"path": "sizes/700.bin", "size": 700},)"
    R"( {"path": "sizes/4095.bin", "size": 4095},)"
    R"( {"path": "sizes/4096.bin", "size": 4096}, {"path": "照片/北京 夏天.jpg", "size": "70K"},)"
    R"( {"dir": "empty dir"})";

// 10,000 small files in ten folders, resident and not.
std::string SmallFiles() {
  std::string json;
  const int sizes[] = {1, 100, 300, 600, 800, 1000, 1500, 2000, 3000, 5000};
  for (int d = 0; d < 10; ++d)
    json += R"(, {"path": "small/d)" + std::to_string(d) + R"(/f{i:04}.txt", "size": )" +
            std::to_string(sizes[d]) + R"(, "count": 1000})";
  return json;
}

// A folder 40 levels deep with a file at the bottom.
std::string DeepFile() {
  std::string path = "deep";
  for (int level = 1; level <= 40; ++level) path += "/level " + std::to_string(level);
  return R"(, {"path": ")" + path + R"(/bottom.txt", "content": "40 levels down"})";
}

// A folder of 3,000 entries whose long names share their first 20 letters, names that
// meet in 8.3 (two reports, ten names with the same first six letters).
constexpr const char* kWideAndColliding =
    R"(, {"path": "wide/Wide directory entry {i:04}.txt", "size": 10, "count": 3000})"
    R"(, {"path": "collide/Report 2024 final.docx", "size": 2000})"
    R"(, {"path": "collide/Report 2024 draft.docx", "size": 3000})"
    R"(, {"path": "collide/Budget plan {i}.xlsx", "size": 100, "count": 10})";

// Names FAT keeps as long names (spaces, '+', '[]', several dots, Chinese, Greek,
// Cyrillic, kana), names of one case that the short entry shows alone, names with a
// DOS name set through ntfs-3g (one unrelated to its long name, one on a folder),
// two names that differ only in case, and a file with two hard links.
constexpr const char* kNames =
    R"(, {"path": "names/with spaces in it.txt", "size": 10})"
    R"(, {"path": "names/c++ source+header.h", "size": 20})"
    R"(, {"path": "names/[draft] notes [v2].md", "size": 30})"
    R"(, {"path": "names/archive.tar.gz.part.001", "size": 40})"
    R"(, {"path": "names/文档/年度报告 2024.docx", "size": 5000})"
    R"(, {"path": "names/Ελληνικά κείμενα.txt", "size": 50})"
    R"(, {"path": "names/Русский текст.txt", "size": 60})"
    R"(, {"path": "names/ひらがな カタカナ.txt", "size": 70})"
    R"(, {"path": "names/readme.txt", "content": "lower case, no long name needed"})"
    R"(, {"path": "names/README2.TXT", "content": "upper case"})"
    R"(, {"path": "names/ReadMe3.Txt", "content": "mixed case needs a long name"})"
    R"(, {"path": "names/Long name.txt", "size": 3000, "dos_name": "LONGNA~1.TXT"})"
    R"(, {"path": "names/Quarterly report.xlsx", "size": 100, "dos_name": "QREPORT.XLS"})"
    R"(, {"dir": "names/Program Files", "dos_name": "PROGRA~1"})"
    R"(, {"path": "names/Program Files/tool.exe", "size": 9000})"
    R"(, {"path": "case/A.TXT", "content": "upper"})"
    R"(, {"path": "case/a.txt", "content": "lower"})"
    R"(, {"path": "links/original.bin", "size": 10000})"
    R"(, {"link": "links/second name.bin", "target": "links/original.bin"})";

// Sparse files (their holes must read back as zeros) and a large file.
constexpr const char* kSparseAndLarge =
    R"(, {"path": "sparse/holes.bin", "size": "10M", "sparse_holes": true})"
    R"(, {"path": "sparse/mostly hole.bin", "size": "20M", "sparse_holes": {"data": "4K", "period": "8M"}})"
    R"(, {"path": "large/forty.bin", "size": "40M"})";

// The files of the fragment option (files that grow by interleaved appends, half of
// them deleted) go after the entries.
constexpr const char* kFragmented = R"("fragment": {"files": 20, "pieces": 8})";

struct ConvertCase {
  const char* name;
  const char* size;
  int cluster;
  const char* label;  // the NTFS label, or ""
  std::string files;  // entries after the size files, each after ", "
  bool with_size_files;
  std::string keys;  // further keys of the description, or ""
  // What checkfat is told: the label as the root directory shows it, and more.
  const char* fat_label;
  const char* checkfat_args;
  // The 11 label bytes of the boot sector and the root directory's label entry;
  // empty for fat_label padded with spaces.
  std::string label_field;
  // Names that the log or the report must mention: entries left out.
  std::vector<std::string> mentioned;
};

void PrintTo(const ConvertCase& c, std::ostream* os) {
  *os << c.name;
}

std::string Description(const ConvertCase& c) {
  std::string json = std::string(R"({"size": ")") + c.size + R"(", "cluster": )" + std::to_string(c.cluster);
  if (*c.label != '\0') json += std::string(R"(, "label": ")") + c.label + "\"";
  std::string entries = std::string(c.with_size_files ? kSizeFiles : "") + c.files;
  if (entries.rfind(", ", 0) == 0) entries.erase(0, 2);
  json += std::string(R"(, "seed": ")") + c.name + R"(", "files": [)" + entries + "]";
  if (!c.keys.empty()) json += ", " + c.keys;
  return json + "}";
}

// "数据盘" in code page 936, the system's ANSI code page, space padded.
const std::string kChineseLabelField = "\xCA\xFD\xBE\xDD\xC5\xCC     ";

// The sizes give each volume at least 65525 FAT32 clusters at its cluster size
// (about volume / (cluster + 8) once the two FATs are taken): 40 MiB at 512 bytes, 80
// MiB at 1 KiB, 300 MiB at 4 KiB, 2.1 GiB at 32 KiB, 4.2 GiB at 64 KiB, all sparse.
// None needs larger clusters first. The case pair sorts upper case first in the NTFS
// index, so "A.TXT" is met first and keeps its name.
// The label is upper-cased and cut to 11 bytes; without one, FAT says "FAT32".
const ConvertCase kCases[] = {
    {"c512_small_files", "64M", 512, "", SmallFiles(), true, "", "FAT32", "", "", {}},
    {"c512_almost_full_and_fragmented",
     "40M",
     512,
     "Quillon",
     "",
     true,
     std::string(kFragmented) + R"(, "fill_percent": 90)",
     "QUILLON",
     "",
     "",
     {}},
    {"c1024_deep_wide_and_colliding_names",
     "80M",
     1024,
     "Archive 2024",
     DeepFile() + kWideAndColliding,
     true,
     "",
     "ARCHIVE 202",
     "",
     "",
     {}},
    {"c4096_names_links_and_chinese_label",
     "300M",
     4096,
     "数据盘",
     kNames,
     true,
     "",
     "数据盘",
     "--codepage 936 --rename 'case/a.txt=case/a (2).txt' --allow-missing 'links/second name.bin'",
     kChineseLabelField,
     {"second name.bin"}},
    {"c4096_sparse_fragmented_and_large",
     "300M",
     4096,
     "",
     kSparseAndLarge,
     true,
     kFragmented,
     "FAT32",
     "",
     "",
     {}},
    {"c4096_empty_volume", "300M", 4096, "", "", false, "", "FAT32", "", "", {}},
    {"c32768_large_and_sparse", "2.1G", 32768, "Backup", kSparseAndLarge, true, "", "BACKUP", "", "", {}},
    {"c65536_fragmented_sparse_and_large",
     "4.2G",
     65536,
     "",
     kSparseAndLarge,
     true,
     kFragmented,
     "FAT32",
     "",
     "",
     {}},
};

std::string LabelField(const ConvertCase& c) {
  if (!c.label_field.empty()) return c.label_field;
  std::string field = c.fat_label;
  field.resize(11, ' ');
  return field;
}

// What the test needs of an NTFS boot sector.
struct NtfsFacts {
  std::int64_t total_sectors = 0;
  std::uint32_t sectors_per_cluster = 0;
};

std::optional<NtfsFacts> ReadNtfsFacts(const std::string& image) {
  const std::string boot = ReadAt(image, 0, kSectorBytes);
  if (boot.size() != kSectorBytes || boot.compare(3, 8, "NTFS    ") != 0) return std::nullopt;
  NtfsFacts f;
  f.sectors_per_cluster = bytes::ReadOr<std::uint8_t>(View(boot), 0x0D, 0);
  f.total_sectors = bytes::ReadOr<std::int64_t>(View(boot), 0x28, 0);
  return f;
}

// Sees the 11 label bytes as text: "\xCA" for bytes outside printable ASCII.
std::string Printable(const std::string& field) {
  std::string out;
  for (const char ch : field) {
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && u < 0x7F) {
      out += ch;
      continue;
    }
    static const char* hex = "0123456789ABCDEF";
    out += std::string("\\x") + hex[u >> 4] + hex[u & 15];
  }
  return out;
}

class ConvertImageTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ / name; }
  std::string LogDir() const { return dir_ / "log"; }

  // Builds a fixture; false when it cannot be built (skipped_ tells whether because
  // this machine cannot run the tool).
  bool Build(const std::string& description, const std::string& image, const std::string& manifest) {
    const std::string tool = std::string(QUILLON_SOURCE_DIR) + "/tools/mkfixture";
    const auto r = testutil::Run(Quote(tool) + " --inline " + Quote(description) + " " + Quote(image) +
                                 " --manifest " + Quote(manifest));
    if (r.status == kSkipCode) {
      skipped_ = "mkfixture cannot run here: " + r.output;
      return false;
    }
    EXPECT_EQ(r.status, 0) << description << "\n" << r.output;
    return r.status == 0;
  }

  // QUILLON_CONVERT_KEEP=DIR keeps each image as built, to replay a failure by hand.
  void Keep(const std::string& image, const std::string& manifest, const std::string& name) const {
    const char* keep = std::getenv("QUILLON_CONVERT_KEEP");
    if (keep == nullptr || *keep == '\0') return;
    testutil::Run("cp --sparse=always " + Quote(image) + " " +
                  Quote(std::string(keep) + "/" + name + ".img"));
    testutil::Run("cp " + Quote(manifest) + " " + Quote(std::string(keep) + "/" + name + ".manifest.json"));
  }

  // Runs `quillon convert --yes --log-dir LOG [extra] VOLUME`.
  testutil::CommandResult Convert(const std::string& volume, const std::string& extra = "") const {
    std::filesystem::create_directories(LogDir());
    return testutil::Run(Quote(QUILLON_BINARY) + " convert --yes --log-dir " + Quote(LogDir()) + " " + extra +
                         (extra.empty() ? "" : " ") + Quote(volume));
  }

  // Every log the runs wrote.
  std::string LogText() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(LogDir(), ec))
      text += testutil::ReadFileBytes(e.path().string());
    return text;
  }

  testutil::TempDir dir_;
  std::string skipped_;
};

// The NTFS volume needs no larger clusters and leaves FAT32 enough of them, so the
// case tests the conversion it names and nothing else.
void ExpectConvertibleAsIs(const NtfsFacts& ntfs) {
  const std::int64_t cluster_bytes = std::int64_t{ntfs.sectors_per_cluster} * kSectorBytes;
  const std::int64_t boot_sectors = (8192 + cluster_bytes - 1) / cluster_bytes * ntfs.sectors_per_cluster;
  EXPECT_LE(MinimumClusterTable(ntfs.total_sectors), static_cast<int>(ntfs.sectors_per_cluster));
  EXPECT_GE(Fat32DataClusters(ntfs.total_sectors, boot_sectors, ntfs.sectors_per_cluster), kFat32MinClusters);
}

// True when ntfsinfo shows the unnamed $DATA of `path` resident in its record.
bool DataIsResident(const std::string& image, const std::string& path) {
  const std::string info =
      testutil::Run("ntfsinfo -F " + Quote(path) + " " + Quote(image) + " 2>/dev/null").output;
  const auto data = info.find("Dumping attribute $DATA");
  if (data == std::string::npos) return false;
  const auto resident = info.find("Resident:", data);
  if (resident == std::string::npos) return false;
  const std::string line = info.substr(resident, info.find('\n', resident) - resident);
  return line.find("Yes") != std::string::npos;
}

class ConvertCaseTest : public ConvertImageTest, public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(ConvertCaseTest, converts_in_place_and_every_file_reads_back) {
  const ConvertCase& c = GetParam();
  const std::string image = Path("volume.img");
  const std::string manifest = Path("volume.manifest.json");
  const std::string description = Description(c);
  SCOPED_TRACE(description);
  if (!Build(description, image, manifest)) {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    return;
  }
  Keep(image, manifest, c.name);

  const auto ntfs = ReadNtfsFacts(image);
  ASSERT_TRUE(ntfs.has_value());
  ASSERT_EQ(std::int64_t{ntfs->sectors_per_cluster} * kSectorBytes, c.cluster);
  ExpectConvertibleAsIs(*ntfs);
  if (c.with_size_files) {
    EXPECT_TRUE(DataIsResident(image, kResidentFile));
  }
  // The image holds one sector past the volume's: the NTFS backup boot sector, which
  // the conversion clears, so that no repair tool brings the NTFS volume back over
  // the FAT32 one. Nothing else there may change.
  const std::int64_t image_bytes = static_cast<std::int64_t>(std::filesystem::file_size(image));
  const std::int64_t volume_bytes = ntfs->total_sectors * kSectorBytes;
  ASSERT_LE(volume_bytes + kSectorBytes, image_bytes);
  std::string past_volume = ReadAt(image, volume_bytes, image_bytes - volume_bytes);
  ASSERT_EQ(past_volume.compare(3, 8, "NTFS    "), 0) << "no NTFS backup boot sector past the volume";
  past_volume.replace(0, kSectorBytes, kSectorBytes, '\0');

  const auto converted = Convert(image);
  ASSERT_EQ(converted.status, 0) << converted.output << "\nlog:\n" << LogText();

  const auto checked =
      imagecheck::CheckFat(image, manifest, std::string("--label ") + Quote(c.fat_label) + " " + c.checkfat_args);
  EXPECT_EQ(checked.status, 0) << checked.output;

  EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(image)), image_bytes);
  EXPECT_EQ(ReadAt(image, volume_bytes, image_bytes - volume_bytes), past_volume);
  // Nothing finds an NTFS volume any more: not ntfsfix, which would copy a backup
  // boot sector over the FAT32 one, not the ntfs-3g probe, and blkid sees vfat alone.
  const auto fix = testutil::Run("ntfsfix -n " + Quote(image));
  EXPECT_EQ(fix.output.find("bootsector is usable"), std::string::npos) << fix.output;
  EXPECT_EQ(fix.output.find("can be fixed"), std::string::npos) << fix.output;
  EXPECT_NE(testutil::Run("ntfs-3g.probe --readonly " + Quote(image)).status, 0);
  const auto probe = testutil::Run("blkid -p -o value -s TYPE " + Quote(image));
  EXPECT_EQ(probe.status, 0) << probe.output;
  EXPECT_EQ(probe.output, "vfat\n");

  const auto fat = ReadFat32Facts(image);
  ASSERT_TRUE(fat.has_value()) << "no FAT32 boot sector";
  EXPECT_EQ(fat->sectors_per_cluster, ntfs->sectors_per_cluster);
  EXPECT_EQ(std::int64_t{fat->total_sectors}, ntfs->total_sectors);
  EXPECT_EQ(fat->root_cluster, 2u);
  EXPECT_TRUE(fat->fsinfo_signed);
  const auto fsck_free = FsckFreeClusters(image);
  ASSERT_TRUE(fsck_free.has_value());
  EXPECT_EQ(std::int64_t{fat->fsinfo_free}, *fsck_free);
  EXPECT_EQ(Printable(fat->boot_label), Printable(LabelField(c)));
  ASSERT_TRUE(fat->root_label.has_value()) << "the root directory has no label entry";
  EXPECT_EQ(Printable(*fat->root_label), Printable(LabelField(c)));

  // No bad clusters and no cluster-size change: the plan check counts exactly.
  imagecheck::ExpectPlanEstimateHolds(LogText(), 0);

  const std::string said = LogText() + converted.output;
  for (const std::string& name : c.mentioned)
    EXPECT_NE(said.find(name), std::string::npos) << "neither the log nor the report names " << name << ":\n"
                                                  << said;
}

INSTANTIATE_TEST_SUITE_P(Images, ConvertCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConvertCase>& info) { return info.param.name; });

// A partition of a disk with an MBR, converted through its loop device: the
// partition's type byte changes from NTFS (0x07) to FAT32 (0x0B), the FAT32 boot
// sector keeps the sectors before the partition, and nothing outside it changes.
TEST_F(ConvertImageTest, partition_on_a_loop_device_gets_the_fat32_type) {
  constexpr std::int64_t kStartSector = 2048;
  constexpr std::int64_t kPartitionSectors = 300 * 2048;  // 300 MiB
  constexpr std::int64_t kTypeByte = 446 + 4;             // the first partition entry's type
  const std::string ntfs = Path("partition.img");
  const std::string manifest = Path("partition.manifest.json");
  const std::string disk = Path("disk.img");
  const std::string description =
      std::string(R"({"size": "300M", "cluster": 4096, "label": "Partition",)") +
      R"( "mkntfs_options": ["-p", "2048", "-H", "255", "-S", "63"], "files": [)" + kSizeFiles + kNames +
      "]}";
  if (!Build(description, ntfs, manifest)) {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    return;
  }
  ASSERT_TRUE(testutil::MakeSparseFile(
      disk, static_cast<std::uint64_t>((kStartSector + kPartitionSectors) * kSectorBytes)));
  const auto partitioned = testutil::Run("printf 'label: dos\\nstart=" + std::to_string(kStartSector) +
                                         ", size=" + std::to_string(kPartitionSectors) +
                                         ", type=7\\n' | sfdisk -q " + Quote(disk));
  ASSERT_EQ(partitioned.status, 0) << partitioned.output;
  const auto copied = testutil::Run("dd if=" + Quote(ntfs) + " of=" + Quote(disk) +
                                    " bs=1M seek=1 conv=sparse,notrunc status=none");
  ASSERT_EQ(copied.status, 0) << copied.output;
  ASSERT_EQ(static_cast<unsigned char>(ReadAt(disk, kTypeByte, 1).at(0)), 0x07);
  const std::string mbr = ReadAt(disk, 0, kSectorBytes);

  testutil::CommandResult converted;
  {
    testutil::LoopDevice loop(disk, true);
    if (!loop.ok()) GTEST_SKIP() << "losetup cannot attach " << disk;
    ASSERT_TRUE(std::filesystem::exists(loop.partition(1))) << "no node for " << loop.partition(1);
    converted = Convert(loop.partition(1));
  }
  ASSERT_EQ(converted.status, 0) << converted.output << "\nlog:\n" << LogText();

  std::string expected_mbr = mbr;
  expected_mbr[kTypeByte] = '\x0B';
  EXPECT_EQ(ReadAt(disk, 0, kSectorBytes), expected_mbr) << "the MBR changed beyond the type byte";
  const auto checked = imagecheck::CheckFat(disk, manifest,
                                "--offset " + std::to_string(kStartSector * kSectorBytes) +
                                    " --label PARTITION --rename 'case/a.txt=case/a (2).txt'"
                                    " --allow-missing 'links/second name.bin'");
  EXPECT_EQ(checked.status, 0) << checked.output;
  const auto fat = ReadFat32Facts(disk, kStartSector * kSectorBytes);
  ASSERT_TRUE(fat.has_value()) << "no FAT32 boot sector in the partition";
  EXPECT_EQ(std::int64_t{fat->hidden_sectors}, kStartSector);
  EXPECT_EQ(fat->root_cluster, 2u);
}

// The clusters of a FAT32 chain from `first`, as FAT cluster numbers, at most `limit`.
std::vector<std::uint32_t> FatChain(const std::string& image, const imagecheck::Fat32Facts& f,
                                    std::uint32_t first, std::size_t limit) {
  std::vector<std::uint32_t> chain;
  for (std::uint32_t c = first; c >= 2 && c < 0x0FFFFFF8 && chain.size() < limit;) {
    chain.push_back(c);
    const std::string link =
        ReadAt(image, std::int64_t{f.reserved_sectors} * kSectorBytes + 4 * std::int64_t{c}, 4);
    c = bytes::ReadOr<std::uint32_t>(View(link), 0, 0) & 0x0FFFFFFF;
  }
  return chain;
}

// FAT32 wants the root directory at cluster 2, where the shrink puts the first cluster
// of the root's index; the rest of the index need not follow in cluster order, since
// its clusters become the root directory's chain in VCN order, and a chain may go
// anywhere. The shrink moves only what lies in the FAT area, so an index whose
// clusters come out of order is left so: here its second block lies in the middle
// of the volume, its third near the end and the rest just past the FAT area. The
// root directory reads back with every entry, its chain in that order.
TEST_F(ConvertImageTest, a_root_index_out_of_cluster_order_becomes_the_root_chain_in_its_order) {
  constexpr std::int64_t kCluster = 4096;
  const std::string image = Path("volume.img");
  const std::string manifest = Path("volume.manifest.json");
  if (!Build(R"({"size": "300M", "cluster": 4096, "files": [)"
             R"({"path": "root entry {i:03} with a name long enough to grow the root index.txt",)"
             R"( "size": 100, "count": 150}, {"path": "data/keep.bin", "size": "200K"}]})",
             image, manifest)) {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    return;
  }
  const auto ntfs = ReadNtfsFacts(image);
  ASSERT_TRUE(ntfs.has_value());
  const std::int64_t spc = ntfs->sectors_per_cluster;
  ASSERT_EQ(spc * kSectorBytes, kCluster);
  const std::int64_t total = ntfs->total_sectors / spc;
  // The FAT area [2, root) of the volume as FAT32 will lay it out: $Boot's 8 KiB, the
  // two FATs, then the root directory's first cluster.
  const std::int64_t boot_sectors = 8192 / kSectorBytes;
  const std::int64_t root =
      (boot_sectors + 2 * FatSectorsFor(ntfs->total_sectors, boot_sectors, static_cast<std::uint32_t>(spc))) /
      spc;

  const auto runs = shrinkcheck::AttributeRuns(image, ntfs::kRecordRoot, ntfs::kAttrIndexAllocation);
  std::vector<Lcn> blocks;  // one cluster each, by VCN
  for (const shrinkcheck::ToolRun& r : runs)
    for (std::int64_t i = 0; i < r.Length; ++i) blocks.push_back(r.Lcn + i);
  ASSERT_GE(blocks.size(), 5u) << shrinkcheck::RunsText(runs);
  const auto rest = static_cast<std::int64_t>(blocks.size()) - 3;
  const shrinkcheck::ClusterBits bits(image);
  const auto free_run = [&](Lcn from, std::int64_t count) {
    for (Lcn l = from; l + count <= total; ++l)
      if (bits.FreeIn(l, l + count) == count) return l;
    return Lcn{-1};
  };
  const Lcn mid = free_run(total / 2, 1);
  const Lcn high = free_run(total - 64, 1);
  const Lcn low = free_run(root + 1, rest);
  ASSERT_GT(mid, 0);
  ASSERT_GT(high, mid);
  ASSERT_GT(low, root);
  ASSERT_LT(low + rest, mid);
  // The first block stays where it is: the shrink always moves it to the root cluster.
  std::vector<std::pair<Lcn, Lcn>> copies = {{blocks[1], mid}, {blocks[2], high}};
  for (std::int64_t i = 0; i < rest; ++i) copies.push_back({blocks[3 + i], low + i});
  {
    testutil::ImageIO io(image);
    std::vector<std::byte> block(kCluster);
    for (const auto& [from, to] : copies) {
      ASSERT_EQ(io.ReadSectors(block.data(), from * spc, spc), 1);
      ASSERT_EQ(io.WriteSectors(block.data(), to * spc, spc), 1);
    }
  }
  const std::vector<ClusterExtent> layout = {
      {blocks[0], 1}, {mid, 1}, {high, 1}, {low, static_cast<std::uint32_t>(rest)}};
  plantbad::SetAttributeRuns(image, ntfs::kRecordRoot, ntfs::kAttrIndexAllocation, layout);
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& [from, to] : copies) plantbad::SetClusterBits(image, from, 1, false);
  for (const auto& [from, to] : copies) plantbad::SetClusterBits(image, to, 1, true);
  ASSERT_FALSE(HasFatalFailure());
  const auto listed = testutil::Run("ntfsls " + Quote(image) + " 2>&1 | grep -c 'root entry'");
  ASSERT_EQ(listed.output, "150\n") << "the rearranged root index does not list";
  const auto fix = testutil::Run("ntfsfix -n " + Quote(image));
  ASSERT_EQ(fix.status, 0) << fix.output;

  const auto converted = Convert(image);
  ASSERT_EQ(converted.status, 0) << converted.output << "\nlog:\n" << LogText();
  const auto checked = imagecheck::CheckFat(image, manifest, "");
  EXPECT_EQ(checked.status, 0) << checked.output;

  const auto fat = ReadFat32Facts(image);
  ASSERT_TRUE(fat.has_value()) << "no FAT32 boot sector";
  ASSERT_EQ(fat->root_cluster, 2u);
  // FAT cluster 2 is the volume's cluster `root`.
  const auto fat_of = [&](Lcn lcn) { return static_cast<std::uint32_t>(lcn - root + 2); };
  const std::vector<std::uint32_t> expected = {2, fat_of(mid), fat_of(high), fat_of(low)};
  EXPECT_EQ(FatChain(image, *fat, 2, expected.size()), expected);
}

// --dry-run runs every check and plan of the conversion and writes nothing.
TEST_F(ConvertImageTest, dry_run_leaves_every_byte_unchanged) {
  const std::string image = Path("volume.img");
  const std::string description = std::string(R"({"size": "40M", "cluster": 512, "label": "Dry",)") +
                                  R"( "files": [)" + kSizeFiles + R"(], "fill_percent": 50})";
  if (!Build(description, image, Path("volume.manifest.json"))) {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    return;
  }
  const std::string before = testutil::Sha256(image);
  ASSERT_FALSE(before.empty());

  const auto dry = Convert(image, "--dry-run");
  EXPECT_EQ(dry.status, 0) << dry.output << "\nlog:\n" << LogText();
  EXPECT_EQ(testutil::Sha256(image), before);
}

}  // namespace
