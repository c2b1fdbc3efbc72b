// Hostile volumes: a small mkntfs volume filled through ntfs-3g, then damaged with a
// few bytes written where the project's own parsers find the structure (records edited
// with their update sequence put back, mapping pairs re-encoded, bits of $Bitmap
// flipped). Each damaged image must be refused by `quillon convert --yes` with its
// information code, without a crash or a hang and without one byte written, and by
// the consistency check in-process with a log line that names the offending record.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Bytes"
#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfscheck.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/operation.h"
#include "enginetest.h"
#include "memio.h"
#include "platform/platform.h"
#include "testutil.h"

namespace {

using testutil::Quote;

// 40 MiB at 512-byte clusters: about the smallest volume FAT32 takes at that cluster
// size, so the conversion reaches its engine steps. Records straddle clusters, which
// the record edits go through MftAccess for.
constexpr const char* kVolume = R"({"size": "40M", "cluster": 512, "seed": "crafted", "files": [)"
                                R"({"path": "one.bin", "size": "64K"}, {"path": "two.bin", "size": "64K"},)"
                                R"( {"path": "d/g.txt", "size": 10}, {"path": "d/e/f.txt", "size": "8K"}]})";
const char* const kPaths[] = {"/one.bin", "/two.bin", "/d", "/d/e", "/d/e/f.txt"};

// The record numbers of the fixture's files, as ntfsinfo reports them.
using Records = std::map<std::string, RecordNo>;

std::optional<RecordNo> InodeOf(const std::string& image, const std::string& path) {
  const auto r = testutil::Run("ntfsinfo -F " + Quote(path) + " " + Quote(image));
  static const std::regex inode(R"(Dumping Inode (\d+))");
  std::smatch m;
  if (!std::regex_search(r.output, m, inode)) return std::nullopt;
  return std::stoll(m[1].str());
}

// Edits a damaged copy in place through the engine's own model of it.
class Crafter {
 public:
  explicit Crafter(const std::string& image) : io_(image) {
    NtfsDbrInfo info;
    ok_ = io_.ok() && ReadNtfsBootSector(&io_, &info) && mft_.Init(&io_);
    spc_ = info.SectorsPerCluster;
    total_clusters_ = spc_ == 0 ? 0 : info.TotalSectors / spc_;
  }

  bool ok() const { return ok_; }
  std::int64_t TotalClusters() const { return total_clusters_; }

  // Record r without its update sequence protection; empty when it cannot be read.
  std::vector<std::byte> Record(RecordNo r) {
    MftFile file(&io_, spc_);
    mft_.ClearCache();
    if (!mft_.ReadRecord(r, &file, false) || !file.IsValidRecord()) return {};
    return std::vector<std::byte>(file.Bytes().begin(), file.Bytes().end());
  }
  // Puts the protection back and writes the record where it lies.
  bool WriteRecord(RecordNo r, std::vector<std::byte> bytes) {
    if (!FixupRecord(bytes.data(), static_cast<std::uint32_t>(bytes.size()))) return false;
    return mft_.WriteRecord(r, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  bool EditRecord(RecordNo r, const std::function<bool(std::vector<std::byte>&)>& edit) {
    std::vector<std::byte> bytes = Record(r);
    return !bytes.empty() && edit(bytes) && WriteRecord(r, std::move(bytes));
  }

  // The offset of the n-th attribute of `type` in the record's own bytes, or -1.
  static std::int64_t AttributeOffset(std::vector<std::byte>& record, std::uint32_t type, int n = 0) {
    const bytes::MutableSpan in_use = RecordInUse(record);
    std::size_t at = bytes::ReadOr<std::uint16_t>(record, ntfs::record::kFirstAttribute, 0);
    Attribute a;
    while (AttributeAt(in_use, at, &a) == AttrStep::kAttribute) {
      if (a.Type() == type && n-- == 0) return static_cast<std::int64_t>(at);
      at += a.Length();
    }
    return -1;
  }

  // The runs of the first attribute of `type` of record r.
  std::vector<RunEntry> Runs(RecordNo r, std::uint32_t type) {
    std::vector<std::byte> record = Record(r);
    const std::int64_t at = AttributeOffset(record, type);
    if (at < 0) return {};
    Attribute a;
    AttributeAt(RecordInUse(record), static_cast<std::size_t>(at), &a);
    DataRun runs;
    if (!runs.InitFromAttribute(a.Bytes())) return {};
    return runs.Runs();
  }

  // Re-encodes the runs of the first attribute of `type` of record r as `extents`,
  // moving the attributes behind it.
  bool ReplaceRuns(RecordNo r, std::uint32_t type, const std::vector<ClusterExtent>& extents) {
    return EditRecord(r, [&](std::vector<std::byte>& record) {
      const std::int64_t at = AttributeOffset(record, type);
      if (at < 0) return false;
      Attribute a;
      AttributeAt(RecordInUse(record), static_cast<std::size_t>(at), &a);
      std::vector<std::byte> rebuilt(ntfs::kRecordSize);
      const std::uint32_t length = EncodeMappingPairs(a.Bytes(), extents, rebuilt);
      const std::uint32_t in_use = bytes::ReadOr<std::uint32_t>(record, ntfs::record::kBytesInUse, 0);
      const std::size_t tail = static_cast<std::size_t>(at) + a.Length();
      if (length == 0 || in_use - a.Length() + length > record.size()) return false;
      std::vector<std::byte> out(record.begin(), record.begin() + at);
      out.insert(out.end(), rebuilt.begin(), rebuilt.begin() + length);
      out.insert(out.end(), record.begin() + static_cast<std::ptrdiff_t>(tail), record.begin() + in_use);
      const auto new_in_use = static_cast<std::uint32_t>(out.size());
      out.resize(record.size(), std::byte{0});
      bytes::Write<std::uint32_t>(out, ntfs::record::kBytesInUse, new_in_use);
      // The update sequence array lies in the header, before the first attribute.
      record = std::move(out);
      return true;
    });
  }

  // The first index entry of the resident index root of directory r: its offset in
  // the record, or -1.
  std::int64_t FirstIndexEntry(std::vector<std::byte>& record) {
    const std::int64_t at = AttributeOffset(record, ntfs::kAttrIndexRoot);
    if (at < 0) return -1;
    Attribute a;
    AttributeAt(RecordInUse(record), static_cast<std::size_t>(at), &a);
    const std::size_t header = static_cast<std::size_t>(at) + a.ValueOffset() + ntfs::indexroot::kHeader;
    return static_cast<std::int64_t>(header + bytes::ReadOr<std::uint32_t>(record, header, 0));
  }

  // Sets or clears the bit of `cluster` in $Bitmap's data on the volume.
  bool SetBitmapBit(Lcn cluster, bool used) {
    const std::int64_t byte = cluster / 8;
    const std::int64_t cluster_bytes = std::int64_t{spc_} * kSectorSize;
    const Vcn vcn = byte / cluster_bytes;
    for (const RunEntry& run : Runs(ntfs::kRecordBitmap, ntfs::kAttrData)) {
      if (run.Lcn < 0 || vcn < run.Vcn || vcn >= run.Vcn + run.Length) continue;
      const std::int64_t offset = (run.Lcn + vcn - run.Vcn) * cluster_bytes + byte % cluster_bytes;
      std::uint8_t sector[kSectorSize];
      if (!io_.ReadSectors(sector, offset / kSectorSize, 1)) return false;
      std::uint8_t& b = sector[offset % kSectorSize];
      const auto mask = static_cast<std::uint8_t>(1u << (cluster % 8));
      b = static_cast<std::uint8_t>(used ? (b | mask) : (b & ~mask));
      return io_.WriteSectors(sector, offset / kSectorSize, 1) != 0;
    }
    return false;
  }

  // A cluster that $Bitmap marks free.
  Lcn FreeCluster() {
    const std::int64_t cluster_bytes = std::int64_t{spc_} * kSectorSize;
    for (const RunEntry& run : Runs(ntfs::kRecordBitmap, ntfs::kAttrData)) {
      std::vector<std::uint8_t> data(static_cast<std::size_t>(run.Length * cluster_bytes));
      if (!io_.ReadSectors(data.data(), run.Lcn * spc_, run.Length * spc_)) return -1;
      // From the end: the start of the volume is where NTFS puts its own files.
      for (std::int64_t bit = static_cast<std::int64_t>(data.size()) * 8 - 1; bit >= 0; --bit) {
        const Lcn cluster = run.Vcn * cluster_bytes * 8 + bit;
        if (cluster < total_clusters_ && ((data[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) == 0)
          return cluster;
      }
    }
    return -1;
  }

 private:
  testutil::ImageIO io_;
  MftAccess mft_;
  bool ok_ = false;
  std::uint16_t spc_ = 0;
  std::int64_t total_clusters_ = 0;
};

// A fault: how to plant it, the code the consistency check refuses it with and what
// its log line says (a regular expression; {/path} stands for the record number of
// the fixture's file), the code the conversion stops with (an earlier step may refuse
// first), and what `quillon convert` says: its file scan refuses a volume whose
// directories it cannot read before the conversion starts.
struct CraftedCase {
  const char* name;
  bool (*damage)(Crafter&, const Records&);
  int code;
  const char* log;
  int conversion_code;
  const char* cli_says;
};

constexpr const char* kRefusedWith218 = "信息码: 218";
constexpr const char* kScanRefuses = "在这个NTFS文件系统中有一些错误";

void PrintTo(const CraftedCase& c, std::ostream* os) {
  *os << c.name;
}

std::string Expand(std::string pattern, const Records& records) {
  for (const auto& [path, record] : records) {
    const std::string key = "{" + path + "}";
    for (auto at = pattern.find(key); at != std::string::npos; at = pattern.find(key))
      pattern.replace(at, key.size(), std::to_string(record));
  }
  return pattern;
}

RecordNo Of(const Records& records, const char* path) {
  return records.at(path);
}

// The length field of `record`'s attribute of `type` gets `length`.
bool SetAttributeLength(Crafter& c, RecordNo record, std::uint32_t type, std::uint32_t length) {
  return c.EditRecord(record, [&](std::vector<std::byte>& bytes) {
    const std::int64_t at = Crafter::AttributeOffset(bytes, type);
    return at >= 0 &&
           bytes::Write<std::uint32_t>(bytes, static_cast<std::size_t>(at) + ntfs::attr::kLength, length);
  });
}

// The first entry of directory `dir`'s index root: `edit` gets the record bytes and the
// entry's offset.
bool EditFirstEntry(Crafter& c, RecordNo dir,
                    const std::function<bool(std::vector<std::byte>&, std::size_t)>& edit) {
  return c.EditRecord(dir, [&](std::vector<std::byte>& bytes) {
    const std::int64_t entry = c.FirstIndexEntry(bytes);
    return entry >= 0 && edit(bytes, static_cast<std::size_t>(entry));
  });
}

bool SetFirstEntryReference(Crafter& c, RecordNo dir, RecordNo target) {
  return EditFirstEntry(c, dir, [&](std::vector<std::byte>& bytes, std::size_t entry) {
    const std::uint64_t reference =
        bytes::ReadOr<std::uint64_t>(bytes, entry + ntfs::indexentry::kReference, 0);
    const std::uint64_t sequence = reference & 0xFFFF000000000000ull;
    return bytes::Write<std::uint64_t>(bytes, entry + ntfs::indexentry::kReference,
                                       sequence | static_cast<std::uint64_t>(target));
  });
}

const CraftedCase kCases[] = {
    {"run_list_past_the_volume",
     [](Crafter& c, const Records& r) {
       return c.ReplaceRuns(Of(r, "/one.bin"), ntfs::kAttrData, {{c.TotalClusters() + 100, 128}});
     },
     info::kInvalidFileSystem,
     R"(The file record {/one.bin} \(attribute 0x80\) has a run of 128 clusters at cluster \d+, outside)",
     info::kInvalidFileSystem, kRefusedWith218},
    {"run_reaching_past_the_last_cluster",
     [](Crafter& c, const Records& r) {
       return c.ReplaceRuns(Of(r, "/one.bin"), ntfs::kAttrData, {{c.TotalClusters() - 64, 128}});
     },
     info::kInvalidFileSystem, R"(The file record {/one.bin} \(attribute 0x80\) has a run of 128 clusters)",
     info::kInvalidFileSystem, kRefusedWith218},
    {"attribute_length_zero",
     [](Crafter& c, const Records& r) {
       return SetAttributeLength(c, Of(r, "/two.bin"), ntfs::kAttrFileName, 0);
     },
     info::kInvalidFileSystem, R"(The attributes of the file record are damaged, FrNumber:{/two.bin}\.)",
     info::kInvalidFileSystem, kScanRefuses},
    {"attribute_length_pointing_back",
     // Added to the 32-bit walk position, the length would step back 8 bytes.
     [](Crafter& c, const Records& r) {
       return SetAttributeLength(c, Of(r, "/two.bin"), ntfs::kAttrFileName, 0xFFFFFFF8u);
     },
     info::kInvalidFileSystem, R"(The attributes of the file record are damaged, FrNumber:{/two.bin}\.)",
     info::kInvalidFileSystem, kScanRefuses},
    {"index_entry_length_zero",
     [](Crafter& c, const Records& r) {
       return EditFirstEntry(c, Of(r, "/d/e"), [](std::vector<std::byte>& bytes, std::size_t entry) {
         return bytes::Write<std::uint16_t>(bytes, entry + ntfs::indexentry::kLength, 0);
       });
     },
     info::kInvalidFileSystem, R"(The directory index of record {/d/e} is damaged)", info::kInvalidFileSystem,
     kScanRefuses},
    {"mft_run_list_covering_itself",
     // The last run of $MFT's data is pointed at the clusters of its first.
     [](Crafter& c, const Records&) {
       std::vector<RunEntry> runs = c.Runs(ntfs::kRecordMft, ntfs::kAttrData);
       if (runs.empty() || runs.front().Length < 4) return false;
       std::vector<ClusterExtent> extents;
       if (runs.size() == 1) {
         const std::int64_t half = runs.front().Length / 2;
         extents = {{runs.front().Lcn, static_cast<std::uint32_t>(half)},
                    {runs.front().Lcn, static_cast<std::uint32_t>(runs.front().Length - half)}};
       } else {
         for (const RunEntry& run : runs)
           extents.push_back({run.Lcn, static_cast<std::uint32_t>(run.Length)});
         extents.back().Lcn = runs.front().Lcn;
       }
       return c.ReplaceRuns(ntfs::kRecordMft, ntfs::kAttrData, extents);
     },
     info::kInvalidFileSystem,
     R"(Cluster \d+ of the file record 0 \(attribute 0x80\) is also used by the file record 0\.)",
     info::kInvalidFileSystem, kScanRefuses},
    {"bitmap_shorter_than_the_volume",
     // $Bitmap's data and initialized sizes say 16 bytes: 128 clusters.
     [](Crafter& c, const Records&) {
       return c.EditRecord(ntfs::kRecordBitmap, [](std::vector<std::byte>& bytes) {
         const std::int64_t at = Crafter::AttributeOffset(bytes, ntfs::kAttrData);
         const auto base = static_cast<std::size_t>(at);
         return at >= 0 && bytes::Write<std::int64_t>(bytes, base + ntfs::nonresident::kDataSize, 16) &&
                bytes::Write<std::int64_t>(bytes, base + ntfs::nonresident::kInitializedSize, 16);
       });
     },
     info::kInvalidFileSystem, R"(\$Bitmap covers 128 clusters, the volume has \d+\.)", info::kUnknownError,
     "信息码: 300"},
    {"directory_cycle_through_an_index_entry",
     // d/e's first entry (f.txt) names d, its parent.
     [](Crafter& c, const Records& r) { return SetFirstEntryReference(c, Of(r, "/d/e"), Of(r, "/d")); },
     info::kInvalidFileSystem, R"(Directory record {/d} is named again by directory record {/d/e}: a cycle)",
     info::kInvalidFileSystem, kScanRefuses},
    {"index_entry_naming_a_record_not_in_use",
     [](Crafter& c, const Records& r) {
       return SetFirstEntryReference(c, Of(r, "/d/e"), Of(r, "/d/e/f.txt") + 7);
     },
     info::kInvalidFileSystem, R"(Directory record {/d/e} names record \d+, which is not in use\.)",
     info::kInvalidFileSystem, kScanRefuses},
    {"cluster_used_by_two_files",
     // two.bin's data is pointed at the clusters of one.bin; its own stay marked used.
     [](Crafter& c, const Records& r) {
       const std::vector<RunEntry> one = c.Runs(Of(r, "/one.bin"), ntfs::kAttrData);
       if (one.empty()) return false;
       return c.ReplaceRuns(Of(r, "/two.bin"), ntfs::kAttrData, {{one.front().Lcn + 1, 128}});
     },
     info::kInvalidFileSystem,
     R"(Cluster \d+ of the file record {/two.bin} \(attribute 0x80\) is also used by the file record {/one.bin}\.)",
     info::kInvalidFileSystem, kRefusedWith218},
    {"used_cluster_marked_free_in_bitmap",
     [](Crafter& c, const Records& r) {
       const std::vector<RunEntry> one = c.Runs(Of(r, "/one.bin"), ntfs::kAttrData);
       return !one.empty() && c.SetBitmapBit(one.front().Lcn + 3, false);
     },
     info::kInvalidFileSystem, R"(Cluster \d+ of the file record {/one.bin} is marked free in \$Bitmap\.)",
     info::kInvalidFileSystem, kRefusedWith218},
};

class CraftedImageTest : public testutil::EngineTest {
 protected:
  // The fixture is built once: mkntfs and ntfs-3g take longer than every case.
  static void SetUpTestSuite() {
    pristine_dir_ = new testutil::TempDir();
    const std::string image = *pristine_dir_ / "pristine.img";
    const std::string tool = std::string(QUILLON_SOURCE_DIR) + "/tools/mkfixture";
    const auto r = testutil::Run(Quote(tool) + " --inline " + Quote(kVolume) + " " + Quote(image));
    build_status_ = r.status;
    build_output_ = r.output;
    if (r.status != 0) return;
    records_ = new Records();
    for (const char* path : kPaths) {
      const auto record = InodeOf(image, path);
      if (!record) {
        build_status_ = -1;
        build_output_ = std::string("ntfsinfo does not know ") + path;
        return;
      }
      (*records_)[path] = *record;
    }
  }
  static void TearDownTestSuite() {
    delete records_;
    records_ = nullptr;
    delete pristine_dir_;
    pristine_dir_ = nullptr;
  }

  void SetUp() override {
    EngineTest::SetUp();
    if (build_status_ == testutil::kSkipCode) GTEST_SKIP() << "mkfixture cannot run here";
    ASSERT_EQ(build_status_, 0) << build_output_;
  }

  // A fresh copy of the fixture.
  std::string Copy(const std::string& name) const {
    const std::string image = dir_ / (name + ".img");
    const auto r =
        testutil::Run("cp --sparse=always " + Quote(*pristine_dir_ / "pristine.img") + " " + Quote(image));
    EXPECT_EQ(r.status, 0) << r.output;
    return image;
  }

  // `quillon convert --yes` under a timeout: a hang is a failure, not a stuck test.
  testutil::CommandResult Convert(const std::string& image) const {
    return testutil::Run("timeout 120 " + Quote(QUILLON_BINARY) + " convert --yes --log-dir " +
                         Quote(dir_ / "cli-log") + " " + Quote(image));
  }
  std::string CliLog() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "cli-log", ec))
      text += testutil::ReadFileBytes(e.path().string());
    return text;
  }

  // The whole conversion in-process with the real services, as the command line
  // runs it but without its file scan: its information code.
  int ConvertInProcess(const std::string& image) {
    const char16_t letter = plat::BindDrive(0, image);
    EXPECT_NE(letter, 0);
    IProgress* progress = CreateProgress();
    IOperation* operation = CreateOperation();
    operation->Run(letter, progress);
    operation->Release();
    const int code = progress->GetInfoCode();
    progress->Release();
    return code;
  }

  // The check in-process, on the image opened read-only: its result and code.
  int CheckInProcess(const std::string& image, int* code) {
    testutil::ImageIO io(image, false);
    IProgress* progress = CreateProgress();
    const int result = CheckNtfsVolume(&io, progress);
    *code = progress->GetInfoCode();
    progress->Release();
    return result;
  }

  static testutil::TempDir* pristine_dir_;
  static Records* records_;
  static int build_status_;
  static std::string build_output_;
};

testutil::TempDir* CraftedImageTest::pristine_dir_ = nullptr;
Records* CraftedImageTest::records_ = nullptr;
int CraftedImageTest::build_status_ = -1;
std::string CraftedImageTest::build_output_;

class CraftedFaultTest : public CraftedImageTest, public ::testing::WithParamInterface<CraftedCase> {};

TEST_P(CraftedFaultTest, is_refused_with_its_code_and_nothing_written) {
  const CraftedCase& c = GetParam();
  const std::string image = Copy(c.name);
  const std::string pristine = testutil::Sha256(image);
  {
    Crafter crafter(image);
    ASSERT_TRUE(crafter.ok());
    ASSERT_TRUE(c.damage(crafter, *records_)) << "the fault could not be planted";
  }
  const std::string damaged = testutil::Sha256(image);
  ASSERT_NE(damaged, pristine);
  const std::regex expected(Expand(c.log, *records_));

  int code = 0;
  EXPECT_EQ(CheckInProcess(image, &code), 0);
  EXPECT_EQ(code, c.code);
  EXPECT_TRUE(std::regex_search(LogText(), expected)) << "expected /" << Expand(c.log, *records_) << "/ in\n"
                                                      << LogText();

  EXPECT_EQ(ConvertInProcess(image), c.conversion_code) << LogText();
  EXPECT_EQ(testutil::Sha256(image), damaged) << "the refused conversion wrote to the volume";

  const auto converted = Convert(image);
  EXPECT_EQ(converted.status, 1) << "1 is a refused conversion; 124 a hang, above 128 a crash\n"
                                 << converted.output;
  EXPECT_NE(converted.output.find(c.cli_says), std::string::npos) << converted.output;
  EXPECT_EQ(testutil::Sha256(image), damaged) << "the refused conversion wrote to the volume";
}

INSTANTIATE_TEST_SUITE_P(Faults, CraftedFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CraftedCase>& info) { return info.param.name; });

// NTFS may leave clusters marked used that no file holds; they are not damage, and the
// conversion goes on.
TEST_F(CraftedImageTest, clusters_marked_used_that_no_record_holds_are_accepted) {
  const std::string image = Copy("leaked");
  {
    Crafter crafter(image);
    ASSERT_TRUE(crafter.ok());
    const Lcn free = crafter.FreeCluster();
    ASSERT_GE(free, 0);
    ASSERT_TRUE(crafter.SetBitmapBit(free, true));
    ASSERT_TRUE(crafter.SetBitmapBit(free - 1, true));
  }
  int code = -1;
  EXPECT_EQ(CheckInProcess(image, &code), 1) << LogText();
  EXPECT_EQ(code, 0);
  const auto converted = Convert(image);
  EXPECT_EQ(converted.status, 0) << converted.output << CliLog();
}

// $STANDARD_INFORMATION holds a file's flags and times; one cut shorter than NTFS ever
// writes it is damage, refused before the first write.
TEST_F(CraftedImageTest, standard_information_cut_short_is_refused_before_any_write) {
  const std::string image = Copy("short_standard_information");
  const RecordNo one = Of(*records_, "/one.bin");
  {
    Crafter crafter(image);
    ASSERT_TRUE(crafter.ok());
    ASSERT_TRUE(crafter.EditRecord(one, [](std::vector<std::byte>& bytes) {
      const std::int64_t at = Crafter::AttributeOffset(bytes, ntfs::kAttrStandardInformation);
      return at >= 0 && bytes::Write<std::uint32_t>(
                            bytes, static_cast<std::size_t>(at) + ntfs::resident::kValueLength, 0x24);
    }));
  }
  const std::string damaged = testutil::Sha256(image);
  const auto converted = Convert(image);
  EXPECT_EQ(converted.status, 1) << converted.output;
  EXPECT_NE(converted.output.find(kScanRefuses), std::string::npos) << converted.output;
  EXPECT_EQ(testutil::Sha256(image), damaged) << "the refused conversion wrote to the volume";
  // Without the file scan, the FAT32 build's planning pass finds it.
  EXPECT_EQ(ConvertInProcess(image), info::kInvalidFileSystem) << LogText();
  EXPECT_NE(LogText().find("The standard information of record " + std::to_string(one) + " is damaged."),
            std::string::npos)
      << LogText();
}

// A record without $STANDARD_INFORMATION gets the times of its $FILE_NAME.
TEST_F(CraftedImageTest, a_record_without_standard_information_keeps_the_times_of_its_file_name) {
  const testutil::ScopedZone zone("UTC0");
  const std::string image = Copy("no_standard_information");
  // 2002-03-04 05:06:08 UTC in 100 ns units since 1601.
  constexpr std::uint64_t kModified = (11644473600ull + 1015218368ull) * 10000000ull;
  {
    Crafter crafter(image);
    ASSERT_TRUE(crafter.ok());
    ASSERT_TRUE(crafter.EditRecord(Of(*records_, "/one.bin"), [&](std::vector<std::byte>& bytes) {
      const std::int64_t info = Crafter::AttributeOffset(bytes, ntfs::kAttrStandardInformation);
      const std::int64_t name = Crafter::AttributeOffset(bytes, ntfs::kAttrFileName);
      if (info < 0 || name < 0) return false;
      const std::size_t value = static_cast<std::size_t>(name) +
                                bytes::ReadOr<std::uint16_t>(
                                    bytes, static_cast<std::size_t>(name) + ntfs::resident::kValueOffset, 0);
      // The attribute stays where it is, under a type that holds no times.
      return bytes::Write<std::uint32_t>(bytes, static_cast<std::size_t>(info), 0x100) &&
             bytes::Write<std::uint64_t>(bytes, value + ntfs::filename::kModificationTime, kModified);
    }));
  }
  const auto converted = Convert(image);
  ASSERT_EQ(converted.status, 0) << converted.output << CliLog();
  const auto listing = testutil::Run("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(image) + " ::/ONE.BIN");
  EXPECT_TRUE(std::regex_search(listing.output, std::regex(R"(one +bin +65536 2002-03-04 +5:06)")))
      << listing.output;
}

}  // namespace
