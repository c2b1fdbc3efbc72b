// The cluster-size change: the run arithmetic, the refusals, and round trips on
// volumes made by mkntfs and filled through ntfs-3g, judged by ntfs-3g's own tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/operation.h"
#include "engine/restructure/ntfschangeclus.h"
#include "enginetest.h"
#include "memio.h"
#include "plantbad.h"
#include "shrinkcheck.h"
#include "testutil.h"

namespace {

using namespace shrinkcheck;
using testutil::ImageIO;
using testutil::Quote;
using testutil::Sha256;

constexpr std::uint64_t kMiB = 1ull << 20;

// The LCN that holds `vcn` in ntfsinfo's runs, -1 for a hole or a VCN outside them.
std::int64_t LcnAt(const std::vector<ToolRun>& runs, std::int64_t vcn) {
  for (const ToolRun& r : runs)
    if (vcn >= r.Vcn && vcn < r.Vcn + r.Length) return r.Lcn < 0 ? -1 : r.Lcn + (vcn - r.Vcn);
  return -1;
}

// The record number of a path, as ntfsinfo finds it; -1 when it does not.
std::int64_t InodeOf(const std::string& image, const std::string& path) {
  const std::string out = StdoutOf("ntfsinfo -F " + Quote("/" + path) + " " + Quote(image));
  long long inode = -1;
  const auto at = out.find("Dumping Inode ");
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "Dumping Inode %lld", &inode) != 1) return -1;
  return inode;
}

// The index root's clusters-per-index-block byte of a directory, as ntfsinfo shows it.
int PerBlockByte(const std::string& image, std::int64_t inode) {
  const std::string out = StdoutOf("ntfsinfo -v -i " + std::to_string(inode) + " " + Quote(image));
  const auto at = out.find("Per Block:");
  int value = -1;
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "Per Block: %d", &value) != 1) return -1;
  return value;
}

// How many records hold pieces of the unnamed data attribute of `inode`.
int DataPieces(const std::string& image, std::int64_t inode) {
  const std::string out = StdoutOf("ntfsinfo -v -i " + std::to_string(inode) + " " + Quote(image));
  int n = 0;
  for (auto at = out.find("Dumping attribute $DATA (0x80)"); at != std::string::npos;
       at = out.find("Dumping attribute $DATA (0x80)", at + 1))
    ++n;
  return n;
}

// Bytes of the image file.
std::string ReadBytes(const std::string& image, std::int64_t offset, std::int64_t length) {
  std::ifstream f(image, std::ios::binary);
  f.seekg(offset);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  f.read(bytes.data(), length);
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(f.gcount(), 0)));
  return bytes;
}

// --- The run arithmetic ---------------------------------------------------------

struct SplitCase {
  ClusterExtent run;
  std::uint16_t old_sectors;
  std::uint16_t new_sectors;
  std::vector<ClusterExtent> pieces;
};

TEST(ChangeClusSplitRun, splits_at_the_last_new_cluster_boundary) {
  const SplitCase cases[] = {
      // R = 2: 5 clusters at 10 are a head of 4 and a tail of 1.
      {{10, 5}, 8, 16, {{10, 4}, {14, 1}}},
      // Whole new clusters: one piece.
      {{10, 4}, 8, 16, {{10, 4}}},
      {{11, 4}, 8, 16, {{11, 4}}},
      // One old cluster, or no more than one new cluster: a tail alone.
      {{7, 1}, 8, 16, {{7, 1}}},
      {{3, 15}, 8, 128, {{3, 15}}},
      {{3, 16}, 8, 128, {{3, 16}}},
      {{3, 17}, 8, 128, {{3, 16}, {19, 1}}},
      // 512-byte clusters into 64 KiB ones.
      {{100, 300}, 1, 128, {{100, 256}, {356, 44}}},
      // A hole splits the same way and stays a hole.
      {{-1, 5}, 8, 16, {{-1, 4}, {-1, 1}}},
  };
  for (const SplitCase& c : cases) {
    const auto pieces = CNtfsChangeClus::SplitRun(c.run, c.old_sectors, c.new_sectors);
    ASSERT_EQ(pieces.size(), c.pieces.size()) << c.run.Lcn << "+" << c.run.Count;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].Lcn, c.pieces[i].Lcn) << c.run.Lcn << "+" << c.run.Count << " piece " << i;
      EXPECT_EQ(pieces[i].Count, c.pieces[i].Count) << c.run.Lcn << "+" << c.run.Count << " piece " << i;
    }
  }
}

TEST(ChangeClusToNewUnits, divides_clusters_and_counts_and_keeps_holes) {
  std::vector<ClusterExtent> list = {{10, 4}, {-1, 6}, {32, 2}};
  CNtfsChangeClus::ToNewUnits(list, 2);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Lcn, 5);
  EXPECT_EQ(list[0].Count, 2u);
  EXPECT_EQ(list[1].Lcn, -1);
  EXPECT_EQ(list[1].Count, 3u);
  EXPECT_EQ(list[2].Lcn, 16);
  EXPECT_EQ(list[2].Count, 1u);
}

// --- Round trips on real volumes ------------------------------------------------

// A few entries every image carries: nested directories, a Chinese name, sparse
// files, a hard link, a directory large enough for an index with child nodes, and a
// file of so many runs that its data continues in two more records, through an
// attribute list.
constexpr const char* kFiles =
    R"([{"path": "docs/reports/2024 final.docx", "size": 12345},)"
    R"( {"path": "x.txt", "content": "hello"},)"
    R"( {"path": "照片/北京 夏天.jpg", "size": "70K"},)"
    R"( {"path": "sparse.bin", "size": "4M", "sparse_holes": true},)"
    R"( {"path": "odd sparse.bin", "size": "3M", "sparse_holes": {"data": "12K", "period": "44K"}},)"
    R"( {"path": "one cluster.bin", "size": 4096},)"
    R"( {"path": "comb.bin", "size": "3M", "sparse_holes": {"data": "4K", "period": "8K"}},)"
    R"( {"dir": "empty dir"},)"
    R"( {"path": "many/entry with a long name {i:04}.txt", "size": 100, "count": 600},)"
    R"( {"link": "docs/second link.docx", "target": "docs/reports/2024 final.docx"}])";

class ChangeClusVolumeTest : public testutil::ProgressEngineTest {
 protected:
  std::string Image() const { return dir_ / "volume.img"; }
  std::string Manifest() const { return dir_ / "volume.manifest.json"; }

  // Builds the fixture; false (the test skipped or failed) when it cannot be built.
  bool Build(const std::string& size, int cluster, const std::string& extra) {
    std::string json = R"({"size": ")" + size + R"(", "cluster": )" + std::to_string(cluster) +
                       R"(, "label": "Quillon", "files": )" + kFiles;
    if (!extra.empty()) json += ", " + extra;
    json += "}";
    const int built = testutil::MakeFixture(json, Image(), Manifest());
    skipped_ = built == testutil::kSkipCode;
    EXPECT_TRUE(built == 0 || skipped_) << json;
    return built == 0;
  }

  std::string Outcome() const {
    const char16_t* r = progress_->GetReport();
    return "information code " + std::to_string(progress_->GetInfoCode()) + ", report \"" +
           (r == nullptr ? std::string() : Utf16ToUtf8(r)) + "\"\nlog:\n" + LogText();
  }

  // Changes the image's clusters to `new_sectors` through the NTFS volume operations.
  int Change(std::uint16_t new_sectors) {
    testutil::ImageIO io(Image());
    EXPECT_TRUE(io.ok());
    const BootSector boot = ReadBootSector(Image());
    ClusterChangeParams params;
    params.Io = &io;
    params.OldSectorsPerCluster = boot.SectorsPerCluster;
    params.NewSectorsPerCluster = new_sectors;
    return GetNtfsStd()->ChangeClusterSize(&params, progress_);
  }

  // The volume as ntfs-3g's tools see it after a change to `new_sectors`: every file
  // with its checksum, nothing for the checkers to find, and the system files sized
  // for the new clusters.
  void ExpectValidVolume(std::uint16_t new_sectors) {
    const BootSector boot = ReadBootSector(Image());
    ASSERT_EQ(boot.Bytes.size(), 512u);
    EXPECT_EQ(boot.SectorsPerCluster, new_sectors);
    const auto checked = testutil::Run(Quote(std::string(QUILLON_SOURCE_DIR) + "/tools/checkntfs") + " " +
                                       Quote(Image()) + " " + Quote(Manifest()));
    EXPECT_EQ(checked.status, 0) << checked.output;
    const ToolVerdict resize = CheckWith("ntfsresize -i -f " + Quote(Image()));
    EXPECT_TRUE(resize.clean) << resize.output;
    const ToolVerdict fix = CheckWith("ntfsfix -n " + Quote(Image()));
    EXPECT_TRUE(fix.clean) << fix.output;

    // The copy of the boot sector after the last sector says the same.
    EXPECT_EQ(ReadBytes(Image(), boot.TotalSectors * 512, 512), boot.Bytes);
    // Record and index block sizes encoded for the new clusters.
    const std::int64_t cluster = std::int64_t{new_sectors} * 512;
    const auto size_byte = [&](std::int64_t size) {
      return cluster > size ? 0x100 - (size == 1024 ? 10 : 12) : size / cluster;
    };
    EXPECT_EQ(static_cast<unsigned char>(boot.Bytes[0x40]), size_byte(1024));
    EXPECT_EQ(static_cast<unsigned char>(boot.Bytes[0x44]), size_byte(4096));
    // One bit per new cluster, in whole 8-byte words.
    const std::int64_t total = boot.TotalSectors / new_sectors;
    EXPECT_EQ(static_cast<std::int64_t>(StdoutOf("ntfscat -i 6 " + Quote(Image())).size()),
              ((total + 7) / 8 + 7) / 8 * 8);
    // $Boot: the new clusters at cluster 0 that hold its 16 sectors.
    const auto boot_runs = AttributeRuns(Image(), ntfs::kRecordBoot, ntfs::kAttrData);
    ASSERT_EQ(boot_runs.size(), 1u) << RunsText(boot_runs);
    EXPECT_EQ(boot_runs[0].Lcn, 0);
    EXPECT_EQ(boot_runs[0].Length, std::max<std::int64_t>(1, 16 / new_sectors));
    // Clusters per index block: a 4096-byte block counts its 512-byte units when the
    // cluster is larger.
    const int per_block = cluster > 4096 ? 8 : static_cast<int>(4096 / cluster);
    EXPECT_EQ(PerBlockByte(Image(), ntfs::kRecordRoot), per_block);
    EXPECT_EQ(PerBlockByte(Image(), InodeOf(Image(), "many")), per_block);
    // A file of 4096 bytes in a larger new cluster: the rest of the cluster is zero.
    if (cluster > 4096) {
      const auto runs = AttributeRuns(Image(), InodeOf(Image(), "one cluster.bin"), ntfs::kAttrData);
      ASSERT_EQ(runs.size(), 1u) << RunsText(runs);
      EXPECT_EQ(runs[0].Length, 1);
      EXPECT_EQ(ReadBytes(Image(), runs[0].Lcn * cluster + 4096, cluster - 4096),
                std::string(cluster - 4096, '\0'));
    }
  }

  // The runs of the files of many runs, by record number.
  std::vector<std::pair<std::int64_t, std::vector<ToolRun>>> FragmentedRuns() const {
    std::vector<std::pair<std::int64_t, std::vector<ToolRun>>> files;
    for (int i = -1; i < 20; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "fragmented/frag-%03d.bin", i);
      const std::int64_t inode = InodeOf(Image(), i < 0 ? "comb.bin" : name);
      if (inode >= 0) files.push_back({inode, AttributeRuns(Image(), inode, ntfs::kAttrData)});
    }
    return files;
  }

  bool skipped_ = false;
};

struct RoundTrip {
  const char* name;
  const char* size;
  int cluster;
  std::uint16_t new_sectors;
  const char* extra;
};

void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.name;
}

class ChangeClusRoundTrip : public ChangeClusVolumeTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(ChangeClusRoundTrip, every_file_reads_back_with_the_new_clusters) {
  const RoundTrip& c = GetParam();
  if (!Build(c.size, c.cluster, c.extra)) {
    if (skipped_) GTEST_SKIP() << "mkfixture cannot run here";
    return;
  }
  const auto before = FragmentedRuns();
  const std::int64_t comb = InodeOf(Image(), "comb.bin");
  const int comb_pieces = DataPieces(Image(), comb);
  ASSERT_GE(comb_pieces, 2) << "comb.bin's data is in one record";
  const int changed = Change(c.new_sectors);
  // QUILLON_CHANGECLUS_KEEP=DIR keeps each result, to look at it with the tools.
  if (const char* keep = std::getenv("QUILLON_CHANGECLUS_KEEP"); keep != nullptr && *keep != '\0')
    testutil::Run("cp --sparse=always " + Quote(Image()) + " " +
                  Quote(std::string(keep) + "/" + c.name + ".img"));
  ASSERT_EQ(changed, 1) << Outcome();
  EXPECT_EQ(progress_->GetInfoCode(), info::kSuccess) << Outcome();
  ExpectValidVolume(c.new_sectors);
  EXPECT_EQ(DataPieces(Image(), comb), comb_pieces);

  // Whole new clusters of a run that begin on a new-cluster boundary stay where they
  // are; those of a run that does not, move. Counted over every fragmented file.
  const std::int64_t ratio = c.new_sectors / (c.cluster / 512);
  int kept = 0;
  int moved = 0;
  for (const auto& [inode, old_runs] : before) {
    const auto new_runs = AttributeRuns(Image(), inode, ntfs::kAttrData);
    SCOPED_TRACE("record " + std::to_string(inode) + ":" + RunsText(old_runs) + " ->" + RunsText(new_runs));
    std::int64_t clusters = 0;
    for (const ToolRun& r : old_runs) {
      clusters = std::max(clusters, r.Vcn + r.Length);
      if (r.Lcn < 0) continue;
      const std::int64_t boundary = (r.Vcn + ratio - 1) / ratio * ratio;
      if (boundary + ratio > r.Vcn + r.Length) continue;
      const std::int64_t lcn = r.Lcn + (boundary - r.Vcn);
      if (lcn % ratio == 0) {
        EXPECT_EQ(LcnAt(new_runs, boundary / ratio), lcn / ratio) << "old VCN " << boundary;
        ++kept;
      } else {
        EXPECT_NE(LcnAt(new_runs, boundary / ratio) * ratio, lcn) << "old VCN " << boundary;
        ++moved;
      }
    }
    // Every VCN keeps its place: the pieces follow one another, and cover the same
    // VCNs in whole new clusters.
    ASSERT_FALSE(new_runs.empty());
    for (std::size_t i = 1; i < new_runs.size(); ++i)
      EXPECT_EQ(new_runs[i - 1].Vcn + new_runs[i - 1].Length, new_runs[i].Vcn) << "run " << i;
    EXPECT_EQ(new_runs.back().Vcn + new_runs.back().Length, (clusters + ratio - 1) / ratio);
  }
  EXPECT_GT(kept + moved, 0);
}

// Every old cluster size into 64 KiB clusters, where index blocks count their VCNs
// in 512-byte units; and two changes whose new clusters are no larger than an index
// block, where they count in clusters.
const RoundTrip kRoundTrips[] = {
    {"c512_to_64k", "128M", 512, 128,
     R"("fill_percent": 30, "fragment": {"files": 10, "pieces": 6, "piece_size": "200K"})"},
    {"c1024_to_64k", "128M", 1024, 128,
     R"("fill_percent": 30, "fragment": {"files": 10, "pieces": 6, "piece_size": "200K"})"},
    {"c2048_to_64k", "128M", 2048, 128,
     R"("fill_percent": 30, "fragment": {"files": 10, "pieces": 6, "piece_size": "200K"})"},
    {"c4096_to_64k", "64M", 4096, 128,
     R"("fill_percent": 30, "fragment": {"files": 10, "pieces": 6, "piece_size": "200K"})"},
    {"c512_to_4k", "48M", 512, 8, R"("fill_percent": 40, "fragment": {"files": 10, "pieces": 6})"},
    {"c1024_to_2k", "48M", 1024, 4, R"("fill_percent": 40, "fragment": {"files": 10, "pieces": 6})"},
    // Runs of five old clusters into pairs: each tail shares a new cluster with the
    // first cluster of the run after it.
    {"c4096_to_8k", "64M", 4096, 16,
     R"("fill_percent": 40, "fragment": {"files": 10, "pieces": 6, "piece_size": "20K"})"},
};

INSTANTIATE_TEST_SUITE_P(Images, ChangeClusRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) { return info.param.name; });

// --- A record planned again -----------------------------------------------------

// Bytes the base record `record` would use with `runs` as its data attribute's runs.
std::uint32_t RecordBytesWith(const std::string& image, RecordNo record,
                              const std::vector<ClusterExtent>& runs) {
  ImageIO io(image, false);
  MftAccess mft;
  if (!mft.Init(&io)) return 0;
  MftFile file(&io, mft.RunList().SectorsPerCluster());
  if (!mft.ReadRecord(record, &file, false)) return 0;
  file.SetBaseOnly(true);
  std::uint32_t length = bytes::ReadOr<std::uint16_t>(file.Bytes(), ntfs::record::kFirstAttribute, 0) + 8;
  std::vector<std::byte> work(4096);
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute())
    length += a.IsNonResident() && a.Type() == ntfs::kAttrData ? EncodeMappingPairs(a.Bytes(), runs, work)
                                                               : static_cast<std::uint32_t>(a.Bytes().size());
  return length;
}

// Writes a pattern that names each cluster's VCN over `runs` (512-byte clusters) and
// answers the file's bytes.
std::string WriteNumberedClusters(const std::string& image, const std::vector<ClusterExtent>& runs,
                                  char tag) {
  ImageIO io(image);
  std::string file;
  for (const ClusterExtent& e : runs) {
    std::string bytes;
    for (std::uint32_t i = 0; i < e.Count; ++i) {
      std::string cluster(512, tag);
      std::snprintf(cluster.data(), 32, "%c vcn %lu ", tag,
                    static_cast<unsigned long>(file.size() / 512 + i));
      bytes += cluster;
    }
    EXPECT_EQ(io.WriteSectors(bytes.data(), e.Lcn, e.Count), 1);
    file += bytes;
  }
  return file;
}

class ChangeClusRetryTest : public testutil::ProgressEngineTest {};

// A record whose rebuilt runs do not fit is planned again, largest gaps first, from
// the clusters as they were before its first plan. That first plan gave later pieces
// of the file clusters that earlier pieces had just left; giving them back in the
// order they were taken freed clusters that still held the file, and the second
// plan put data onto them, which the plan check refused.
//
// 2 MiB at 512-byte clusters, 512-byte clusters into pairs. The file's runs fill its
// record (a long name leaves room for a few dozen): runs of three clusters with a
// free cluster after each, in descending order on [182, 543), below $MFT's data.
// Each run keeps its first pair, its last cluster shares a new pair with the first
// cluster of the next run, whose other two clusters move. The lowest free pairs are
// the ones the runs before have just left, so the first plan's copies chase them,
// and a few far ones make it too long for the record. A second file holds the free
// space above $LogFile, so that the second plan's largest gaps are small.
TEST_F(ChangeClusRetryTest, a_record_planned_again_starts_from_the_clusters_before_its_first_plan) {
  const std::string image = dir_ / "volume.img";
  const std::string name = "f" + std::string(250, 'x') + ".bin";
  MAKE_FIXTURE_OR_SKIP(R"({"size": "2M", "cluster": 512, "files": [{"path": ")" + name +
                           R"(", "size": 8192}, {"path": "plug.bin", "size": 8192}]})",
                       image);
  const std::int64_t file = InodeOf(image, name);
  const std::int64_t plug = InodeOf(image, "plug.bin");
  ASSERT_GT(file, 0);
  ASSERT_GT(plug, 0);
  for (const std::int64_t inode : {file, plug})
    for (const ToolRun& r : AttributeRuns(image, inode, ntfs::kAttrData))
      plantbad::SetClusterBits(image, r.Lcn, r.Length, false);
  ASSERT_FALSE(HasFatalFailure());

  constexpr Lcn kLow = 182;
  const auto runs_of = [](int count) {
    std::vector<ClusterExtent> runs;
    for (int k = count - 1; k >= 0; --k) runs.push_back({kLow + 4 * k, 3});
    return runs;
  };
  int count = 1;
  while (count < 90 && RecordBytesWith(image, file, runs_of(count + 1)) <= ntfs::kRecordSize) ++count;
  const std::vector<ClusterExtent> runs = runs_of(count);
  const std::vector<ClusterExtent> plug_runs = {{2568, 1526}};
  {
    const ClusterBits bits(image);
    ASSERT_GE(count, 30);
    ASSERT_EQ(bits.FreeIn(kLow, kLow + 4 * count), 4 * count) << bits.UsedIn(kLow, kLow + 4 * count);
    ASSERT_EQ(bits.FreeIn(2568, 2568 + 1526), 1526) << bits.UsedIn(2568, 2568 + 1526);
  }
  plantbad::SetAttributeRuns(image, file, ntfs::kAttrData, runs, 3 * 512 * count);
  plantbad::SetAttributeRuns(image, plug, ntfs::kAttrData, plug_runs, 1526 * 512);
  for (const auto* list : {&runs, &plug_runs})
    for (const ClusterExtent& e : *list) plantbad::SetClusterBits(image, e.Lcn, e.Count, true);
  ASSERT_FALSE(HasFatalFailure());
  const std::string file_bytes = WriteNumberedClusters(image, runs, 'F');
  const std::string plug_bytes = WriteNumberedClusters(image, plug_runs, 'P');
  const auto cat = [&](std::int64_t inode) {
    return StdoutOf("ntfscat -i " + std::to_string(inode) + " " + Quote(image));
  };
  ASSERT_EQ(cat(file), file_bytes);
  ASSERT_EQ(cat(plug), plug_bytes);

  int changed = 0;
  {
    ImageIO io(image);
    ClusterChangeParams params;
    params.Io = &io;
    params.OldSectorsPerCluster = 1;
    params.NewSectorsPerCluster = 2;
    CNtfsChangeClus change;
    changed = change.Execute(&params, progress_);
  }
  // The first plan did not fit: the record was planned again.
  EXPECT_GE(LogCount("File fragments, FrNumber:" + std::to_string(file) + "."), 1) << LogText();
  ASSERT_EQ(changed, 1) << "information code " << progress_->GetInfoCode() << "\n" << LogText();
  EXPECT_EQ(ReadBootSector(image).SectorsPerCluster, 2);
  EXPECT_EQ(cat(file), file_bytes);
  EXPECT_EQ(cat(plug), plug_bytes);
  const ToolVerdict fix = CheckWith("ntfsfix -n " + Quote(image));
  EXPECT_TRUE(fix.clean) << fix.output;
}

// --- Refusals ---------------------------------------------------------------------

class ChangeClusRefusalTest : public ChangeClusVolumeTest {
 protected:
  // Changes the clusters through a counting IO: the result, and the writes it made.
  int ChangeCounted(std::uint16_t new_sectors, int* writes) {
    ImageIO image(Image());
    testutil::FaultyIO io(&image);
    ClusterChangeParams params;
    params.Io = &io;
    params.OldSectorsPerCluster = ReadBootSector(Image()).SectorsPerCluster;
    params.NewSectorsPerCluster = new_sectors;
    CNtfsChangeClus change;
    const int result = change.Execute(&params, progress_);
    *writes = io.writes;
    return result;
  }

  std::string Report() const {
    const char16_t* r = progress_->GetReport();
    return r == nullptr ? std::string() : Utf16ToUtf8(r);
  }
};

TEST_F(ChangeClusRefusalTest, files_it_cannot_rewrite_are_refused_before_anything_is_written) {
  const auto retype = [](std::uint32_t new_type) {
    return [new_type](bytes::MutableSpan a) {
      return bytes::Write<std::uint32_t>(a, ntfs::attr::kType, new_type);
    };
  };
  // $MFT's standard information becomes a list that names its data and bitmap in
  // record 0: a list the MFT reader can follow.
  const auto mft_list = [](bytes::MutableSpan a) {
    constexpr std::size_t kEntry = 32;
    const std::uint16_t value = bytes::ReadOr<std::uint16_t>(a, ntfs::resident::kValueOffset, 0);
    if (!bytes::Fits(a.size(), value, 2 * kEntry)) return false;
    bytes::Write<std::uint32_t>(a, ntfs::attr::kType, ntfs::kAttrAttributeList);
    bytes::Write<std::uint32_t>(a, ntfs::resident::kValueLength, 2 * kEntry);
    const std::uint32_t types[] = {ntfs::kAttrData, ntfs::kAttrBitmap};
    for (std::size_t i = 0; i < 2; ++i) {
      const bytes::MutableSpan e = a.subspan(value + i * kEntry, kEntry);
      std::fill(e.begin(), e.end(), std::byte{0});
      bytes::Write<std::uint32_t>(e, ntfs::attrlist::kType, types[i]);
      bytes::Write<std::uint16_t>(e, ntfs::attrlist::kLength, kEntry);
      bytes::Write<std::uint8_t>(e, ntfs::attrlist::kNameOffset, ntfs::attrlist::kFixedSize);
      bytes::Write<std::uint64_t>(e, ntfs::attrlist::kReference, std::uint64_t{1} << 48);
    }
    return true;
  };
  const auto compress = [](bytes::MutableSpan a) {
    return bytes::Write<std::uint16_t>(a, ntfs::attr::kFlags, 0x0001);
  };
  struct Case {
    const char* name;
    RecordNo record;
    std::uint32_t type;
    std::function<bool(bytes::MutableSpan)> edit;
    int code;
    const char* log;
    const char* report;  // a piece of the report, or null
  };
  const Case cases[] = {
      {"mft_with_attribute_list", ntfs::kRecordMft, ntfs::kAttrStandardInformation, mft_list,
       info::kUnsupportedFeature, "There is 0x20 in $MFT.",
       "The MFT of the partition has too much file fragment"},
      {"bitmap_with_attribute_list", ntfs::kRecordBitmap, ntfs::kAttrFileName,
       retype(ntfs::kAttrAttributeList), info::kUnsupportedFeature, "There is 0x20 in $Bitmap.", nullptr},
      {"root_with_attribute_list", ntfs::kRecordRoot, ntfs::kAttrFileName, retype(ntfs::kAttrAttributeList),
       info::kUnsupportedFeature, "There is 0x20 in $Root.",
       "The root directory of the partition has too much"},
      {"compressed_data", ntfs::kRecordUpCase, ntfs::kAttrData, compress, info::kUnsupportedFeature,
       "There is a compressed attribute, FrNumber:10.", "compressed files"},
      {"cancel", -1, 0, nullptr, info::kCancelled, "User cancel operations.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testutil::MakeNtfsImage(Image(), 64 * kMiB, "-c 4096")) << "mkntfs cannot run";
    if (c.edit) plantbad::EditAttribute(Image(), c.record, c.type, c.edit);
    const std::string before = Sha256(Image());
    RenewProgress();
    if (!c.edit) progress_->RequestCancel();
    const std::size_t mark = Mark();
    int writes = -1;
    EXPECT_EQ(ChangeCounted(128, &writes), 0);
    EXPECT_EQ(progress_->GetInfoCode(), c.code) << Outcome();
    EXPECT_NE(LogSince(mark).find(c.log), std::string::npos) << LogSince(mark);
    if (c.report != nullptr) {
      EXPECT_NE(Report().find(c.report), std::string::npos) << Report();
    }
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(Sha256(Image()), before);
  }
}

// The change renumbers the VCNs inside every INDX block that the directory's $I30
// bitmap marks in use. One that is not a whole INDX block (overwritten, or torn) is
// damage that the checking pass meets before anything is written; left as it was,
// its entries would point at blocks in the old units.
TEST_F(ChangeClusRefusalTest, an_index_block_in_use_that_is_not_whole_is_refused_before_anything_is_written) {
  struct Case {
    const char* name;
    std::function<void(std::uint8_t*)> damage;  // the root's first index block
  };
  const Case cases[] = {
      {"overwritten", [](std::uint8_t* b) { std::memset(b, 0, 4096); }},
      {"torn", [](std::uint8_t* b) { b[0x7FE] ^= 0xFF; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testutil::MakeNtfsImage(Image(), 64 * kMiB, "-c 4096")) << "mkntfs cannot run";
    {
      ImageIO io(Image());
      MftAccess mft;
      ASSERT_TRUE(mft.Init(&io));
      MftFile root(&io, mft.RunList().SectorsPerCluster());
      ASSERT_TRUE(mft.ReadRecord(ntfs::kRecordRoot, &root, false));
      Lcn block = -1;
      for (Attribute a = root.FirstAttribute(); a; a = root.NextAttribute()) {
        DataRun runs;
        if (a.Type() == ntfs::kAttrIndexAllocation && runs.InitFromAttribute(a.Bytes()) &&
            !runs.Runs().empty())
          block = runs.Runs().front().Lcn;
      }
      ASSERT_GT(block, 0) << "mkntfs made a root without index blocks";
      std::vector<std::uint8_t> bytes(4096);
      ASSERT_TRUE(io.ReadSectors(bytes.data(), block * 8, 8));
      c.damage(bytes.data());
      ASSERT_TRUE(io.WriteSectors(bytes.data(), block * 8, 8));
    }
    const std::string before = Sha256(Image());
    RenewProgress();
    const std::size_t mark = Mark();
    int writes = -1;
    EXPECT_EQ(ChangeCounted(128, &writes), 0);
    EXPECT_EQ(progress_->GetInfoCode(), info::kInvalidFileSystem) << Outcome();
    EXPECT_NE(LogSince(mark).find("An index block in use is damaged, FrNumber:5."), std::string::npos)
        << LogSince(mark);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(Sha256(Image()), before);
  }
}

TEST_F(ChangeClusRefusalTest, no_aligned_space_fails_in_the_checking_pass_and_leaves_the_image_unchanged) {
  if (!Build("64M", 4096, R"("fill_percent": 85, "fragment": {"files": 10, "pieces": 6})")) {
    if (skipped_) GTEST_SKIP() << "mkfixture cannot run here";
    return;
  }
  const std::string before = Sha256(Image());
  const std::size_t mark = Mark();
  int writes = -1;
  EXPECT_EQ(ChangeCounted(128, &writes), 0);
  EXPECT_EQ(progress_->GetInfoCode(), info::kTooFragmented) << Outcome();
  const std::string log = LogSince(mark);
  EXPECT_NE(log.find("Too much file fragment, please defragment."), std::string::npos) << log;
  EXPECT_NE(log.find("MoveFrData failed."), std::string::npos) << log;
  EXPECT_EQ(log.find("Begin shrinking volume."), std::string::npos) << log;
  EXPECT_NE(Report().find("too much file fragment"), std::string::npos) << Report();
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(Sha256(Image()), before);
}

TEST_F(ChangeClusRefusalTest, the_checking_pass_writes_nothing) {
  if (!Build("64M", 4096, R"("fill_percent": 30, "fragment": {"files": 10, "pieces": 6})")) {
    if (skipped_) GTEST_SKIP() << "mkfixture cannot run here";
    return;
  }
  const std::string before = Sha256(Image());
  ImageIO image(Image());
  testutil::FaultyIO io(&image);
  io.fail_all_writes = true;
  ClusterChangeParams params;
  params.Io = &io;
  params.OldSectorsPerCluster = 8;
  params.NewSectorsPerCluster = 128;
  CNtfsChangeClus change;
  EXPECT_EQ(change.Execute(&params, progress_), 0);
  // The first write came from the writing pass, after the whole checking pass.
  EXPECT_TRUE(progress_->GetInfoCode() == info::kWriteSectorFailed ||
              progress_->GetInfoCode() == info::kReadRecordFailed)
      << Outcome();
  EXPECT_EQ(LogCount("Begin shrinking volume."), 1) << LogText();
  EXPECT_EQ(io.writes, 1);
  EXPECT_EQ(Sha256(Image()), before);
}

TEST_F(ChangeClusRefusalTest, sizes_it_cannot_change_to_are_refused) {
  ASSERT_TRUE(testutil::MakeNtfsImage(Image(), 64 * kMiB, "-c 4096")) << "mkntfs cannot run";
  const std::string before = Sha256(Image());
  // Smaller, the same, not a power of two, larger than the boot sector can give.
  for (const std::uint16_t new_sectors : {4, 8, 24, 256}) {
    SCOPED_TRACE(new_sectors);
    int writes = -1;
    EXPECT_EQ(ChangeCounted(new_sectors, &writes), 0);
    EXPECT_EQ(progress_->GetInfoCode(), info::kUnsupportedFeature);
    EXPECT_EQ(writes, 0);
  }
  EXPECT_EQ(Sha256(Image()), before);
}

}  // namespace
