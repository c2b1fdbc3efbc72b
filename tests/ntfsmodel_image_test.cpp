// The NTFS model on volumes made by mkntfs and filled through ntfs-3g, checked against
// what ntfs-3g's own tools (ntfscat, ntfsinfo, statvfs on a mount) read from the same
// images: record reads at every cluster size, $MFT records that straddle two runs,
// attribute-list walks, the count of records in use and the used clusters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Bytes"
#include "engine/core/log.h"
#include "engine/core/text.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/operation/ntfsstd.h"
#include "enginetest.h"
#include "memio.h"
#include "platform/platform.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Quote;
using testutil::Run;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint32_t kRecord = ntfs::kRecordSize;
// A version 3.1 record header keeps its own record number here.
constexpr std::size_t kOwnRecordNumber = 0x2C;
// ntfs-3g gives ordinary files records from 24 on; 16 to 23 stay reserved for $MFT.
constexpr RecordNo kFirstOrdinaryRecord = 24;

// ---------------------------------------------------------------------------
// Facts read by ntfs-3g's tools, never by the engine
// ---------------------------------------------------------------------------

// Standard output only: the tools warn on standard error.
std::string StdoutOf(const std::string& command) {
  return Run("(" + command + " 2>/dev/null)").output;
}

// $MFT's data attribute as ntfs-3g's library reads it: every record, protected.
std::string MftData(const std::string& image) {
  return StdoutOf("ntfscat -i 0 " + Quote(image));
}
// $MFT's bitmap attribute: one bit per record in use.
std::string MftBits(const std::string& image) {
  return StdoutOf("ntfscat -i 0 -a 0xb0 " + Quote(image));
}

bool BitSet(const std::string& bits, std::int64_t n) {
  const auto byte = static_cast<std::size_t>(n / 8);
  return byte < bits.size() && ((static_cast<unsigned char>(bits[byte]) >> (n % 8)) & 1) != 0;
}

std::int64_t SetBits(const std::string& bits) {
  std::int64_t n = 0;
  for (unsigned char c : bits) n += __builtin_popcount(c);
  return n;
}

// The runs of $MFT's data attribute(s) as ntfsinfo decodes them, in VCN order.
std::vector<RunEntry> NtfsInfoMftRuns(const std::string& image) {
  std::istringstream in(StdoutOf("ntfsinfo -v -i 0 " + Quote(image)));
  std::vector<RunEntry> runs;
  bool in_data = false;
  bool in_runs = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Dumping attribute", 0) == 0) {
      in_data = line.find("(0x80)") != std::string::npos;
      in_runs = false;
      continue;
    }
    if (!in_data) continue;
    if (line.find("Runlist:") != std::string::npos) {
      in_runs = true;
      continue;
    }
    if (!in_runs) continue;
    std::istringstream fields(line);
    RunEntry run;
    if (!(fields >> std::hex >> run.Vcn >> run.Lcn >> run.Length)) {
      in_runs = false;
      continue;
    }
    runs.push_back(run);
  }
  std::sort(runs.begin(), runs.end(), [](const RunEntry& a, const RunEntry& b) { return a.Vcn < b.Vcn; });
  return runs;
}

struct PlacedAttribute {
  std::uint32_t type;
  RecordNo record;
  bool operator<(const PlacedAttribute& o) const {
    return std::tie(type, record) < std::tie(o.type, o.record);
  }
  bool operator==(const PlacedAttribute& o) const { return type == o.type && record == o.record; }
};

// Every attribute of a file with the record that holds it, in the order ntfsinfo
// walks them: attribute-list order when the file has a list.
std::vector<PlacedAttribute> NtfsInfoAttributes(const std::string& image, RecordNo base) {
  std::istringstream in(StdoutOf("ntfsinfo -i " + std::to_string(base) + " " + Quote(image)));
  std::vector<PlacedAttribute> found;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Dumping attribute", 0) != 0) continue;
    const auto type_at = line.find("(0x");
    const auto record_at = line.find("from mft record ");
    if (type_at == std::string::npos || record_at == std::string::npos) continue;
    found.push_back({static_cast<std::uint32_t>(std::stoul(line.substr(type_at + 1), nullptr, 16)),
                     std::stoll(line.substr(record_at + 16))});
  }
  return found;
}

std::string RunsText(const std::vector<RunEntry>& runs) {
  std::ostringstream out;
  for (const RunEntry& r : runs) out << " (vcn " << r.Vcn << ", lcn " << r.Lcn << ", " << r.Length << ")";
  return out.str();
}

// ---------------------------------------------------------------------------
// Mounts
// ---------------------------------------------------------------------------

// True while another process holds the file open (any name of it).
bool HeldOpen(const std::string& path) {
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code eq_ec;
      if (fs::equivalent(fd.path(), path, eq_ec)) return true;
    }
  }
  return false;
}

// An ntfs-3g mount of an image. Close unmounts and waits until the daemon has let go
// of the image: umount of an image file returns before ntfs-3g has written its last
// metadata, and ntfs-3g's tools refuse an image that is still open.
class Mount {
 public:
  explicit Mount(const std::string& image, const std::string& options = "")
      : image_(image), mount_(image, options) {}
  ~Mount() { Close(); }
  bool ok() const { return mount_.ok(); }
  const std::string& point() const { return mount_.point(); }
  std::string operator/(const std::string& rel) const { return mount_.point() + "/" + rel; }
  void Close() {
    if (closed_) return;
    closed_ = true;
    if (mount_.ok()) ::sync();
    mount_.Unmount();
    for (int i = 0; i < 200 && HeldOpen(image_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

 private:
  std::string image_;
  testutil::NtfsMount mount_;
  bool closed_ = false;
};

bool WriteFile(const std::string& path, std::size_t bytes, char fill) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string block(std::min<std::size_t>(bytes, kMiB), fill);
  for (std::size_t left = bytes; f && left > 0;) {
    const std::size_t n = std::min(left, block.size());
    f.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  f.close();
  return !f.fail();
}

std::uint64_t FreeBytes(const std::string& point) {
  return fs::space(point).free;
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

class NtfsImageTest : public testutil::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (testutil::Run("command -v mkntfs ntfs-3g ntfscat ntfsinfo").status != 0)
      GTEST_SKIP() << "mkntfs, ntfs-3g, ntfscat or ntfsinfo missing";
    setenv("QUILLON_NO_DISCOVERY", "1", 1);
  }

  std::vector<RunEntry> mft_runs_;

  // mkntfs on a sparse image.
  static bool Format(const std::string& image, std::uint64_t bytes, std::uint32_t cluster) {
    return testutil::MakeNtfsImage(image, bytes, "-c " + std::to_string(cluster));
  }

  // tools/mkfixture from an inline description, with the manifest beside the image.
  int Fixture(const std::string& description, const std::string& image) {
    return testutil::MakeFixture(description, image, image + ".manifest.json");
  }

  // Sector 0's sectors per cluster and the volume's clusters.
  static void Geometry(IO* io, std::uint16_t* spc, std::int64_t* clusters) {
    std::array<std::byte, 512> boot{};
    ASSERT_TRUE(io->ReadSectors(boot.data(), 0, 1));
    *spc = bytes::ReadOr<std::uint8_t>(boot, ntfs::boot::kSectorsPerCluster, 0);
    ASSERT_NE(*spc, 0);
    *clusters = bytes::ReadOr<std::int64_t>(boot, ntfs::boot::kTotalSectors, 0) / *spc;
  }

  // Every record that ntfs-3g's $MFT bitmap marks in use, read in ascending order
  // through one MftAccess, is a valid record carrying its own number and byte for
  // byte what ntfs-3g reads from $MFT. Returns how many; the reader's $MFT runs are
  // left in mft_runs_.
  std::int64_t ExpectRecordsMatch(IO* io, std::uint16_t spc, const std::string& mft,
                                  const std::string& bits) {
    MftAccess access;
    EXPECT_TRUE(access.Init(io)) << LogText();
    mft_runs_ = access.RunList().Runs();
    const auto records = static_cast<RecordNo>(mft.size() / kRecord);
    std::int64_t checked = 0;
    int failures = 0;
    for (RecordNo r = 0; r < records && failures < 5; ++r) {
      if (!BitSet(bits, r)) continue;
      ++checked;
      const std::string why = ExpectRecord(&access, io, spc, mft, r);
      if (!why.empty()) {
        ++failures;
        ADD_FAILURE() << "record " << r << ": " << why;
      }
    }
    return checked;
  }

  // One record read against ntfs-3g's bytes; the fault, or empty.
  std::string ExpectRecord(MftAccess* access, IO* io, std::uint16_t spc, const std::string& mft, RecordNo r) {
    MftFile record(io, spc);
    if (!access->ReadRecord(r, &record, false)) return "ReadRecord failed\n" + LogText();
    if (!record.IsValidRecord()) return "not a valid record";
    if (record.GetFileNumber() != r) return "file number " + std::to_string(record.GetFileNumber());
    const auto own = bytes::ReadOr<std::uint32_t>(record.Bytes(), kOwnRecordNumber, 0);
    if (own != static_cast<std::uint32_t>(r)) return "header holds record number " + std::to_string(own);
    // ntfs-3g hands out $MFT's records with the protection removed, as MftFile keeps them.
    if (!std::equal(record.Bytes().begin(), record.Bytes().end(),
                    reinterpret_cast<const std::byte*>(mft.data()) + r * kRecord))
      return "bytes differ from ntfs-3g's";
    return std::string();
  }

  // GetFileCount through a handle of the image against the bits ntfs-3g sets.
  void ExpectFileCount(const std::string& image, const std::string& bits) {
    // Whole 64-bit words: ntfs-3g grows the bitmap 8 bytes at a time.
    ASSERT_EQ(bits.size() % 8, 0u);
    const plat::Handle h = plat::CreateFile(Utf8ToUtf16(image), plat::kGenericRead,
                                            plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
    ASSERT_TRUE(plat::IsOpen(h));
    EXPECT_EQ(GetNtfsStd()->GetFileCount(0, h), SetBits(bits)) << LogText();
    plat::CloseHandle(h);
  }

  // CNtfsClusMgr::Init's used clusters against the clusters ntfs-3g counts as free
  // (statvfs on a read-only mount), on a volume of the total ntfs-3g reports.
  void ExpectUsedClusters(const std::string& image, IO* io, std::uint16_t spc, std::int64_t clusters) {
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;
    {
      Mount m(image, "ro");
      ASSERT_TRUE(m.ok());
      const fs::space_info space = fs::space(m.point());
      capacity = space.capacity;
      free = space.free;
    }
    const std::uint64_t cluster = spc * 512ull;
    ASSERT_EQ(capacity % cluster, 0u);
    EXPECT_EQ(static_cast<std::int64_t>(capacity / cluster), clusters);
    CNtfsClusMgr manager;
    ASSERT_TRUE(manager.Init(io, spc, clusters)) << LogText();
    EXPECT_EQ(manager.UsedClusterCount(), clusters - static_cast<std::int64_t>(free / cluster));
  }
};

// ---------------------------------------------------------------------------
// Every cluster size mkntfs offers the engine
// ---------------------------------------------------------------------------

class NtfsClusterSizeTest : public NtfsImageTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(NtfsClusterSizeTest, RecordsCountsAndClustersAgreeWithNtfs3g) {
  const std::uint32_t cluster = GetParam();
  const std::string image = dir_ / "volume.img";
  // Enough files that $MFT holds more than one read-ahead (1024 records), small and
  // large ones, an empty folder and a second name of a file.
  const std::string description = "{\"size\": \"64M\", \"cluster\": " + std::to_string(cluster) +
                                  ", \"files\": ["
                                  "{\"path\": \"docs/f{i:04}.txt\", \"size\": 300, \"count\": 1500},"
                                  "{\"path\": \"big/b{i}.bin\", \"size\": \"300K\", \"count\": 5},"
                                  "{\"dir\": \"empty\"},"
                                  "{\"link\": \"big/second name.bin\", \"target\": \"big/b1.bin\"}]}";
  const int built = Fixture(description, image);
  if (built == 77) GTEST_SKIP() << "mkfixture cannot run here (root, /dev/fuse, ntfs-3g)";
  ASSERT_EQ(built, 0);

  const std::string mft = MftData(image);
  const std::string bits = MftBits(image);
  ASSERT_GT(mft.size(), 1024u * kRecord);
  testutil::ImageIO io(image, false);
  ASSERT_TRUE(io.ok());
  std::uint16_t spc = 0;
  std::int64_t clusters = 0;
  ASSERT_NO_FATAL_FAILURE(Geometry(&io, &spc, &clusters));
  ASSERT_EQ(spc * 512u, cluster);

  EXPECT_EQ(ExpectRecordsMatch(&io, spc, mft, bits), SetBits(bits));
  const std::vector<RunEntry> runs = NtfsInfoMftRuns(image);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(RunsText(mft_runs_), RunsText(runs));

  // Through the drive letter, as the conversion asks for it.
  const char16_t letter = plat::BindDrive(0, image);
  ASSERT_NE(letter, 0);
  EXPECT_EQ(GetNtfsStd()->GetFileCount(letter, plat::kInvalidHandle), SetBits(bits)) << LogText();

  ExpectUsedClusters(image, &io, spc, clusters);
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsClusterSizeTest, ::testing::Values(512u, 1024u, 4096u, 65536u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return "Cluster" + std::to_string(info.param);
                         });

// ---------------------------------------------------------------------------
// 512-byte clusters: records that straddle two runs of $MFT
// ---------------------------------------------------------------------------

TEST_F(NtfsImageTest, RecordsStraddlingMftRunsReadAndWriteInTwoHalves) {
  const std::string image = dir_ / "straddle.img";
  // mkfixture makes $MFT grow into small holes: runs of odd lengths at 512 bytes per
  // cluster, so some records begin in the last sector of one run.
  const int built = Fixture(
      "{\"size\": \"32M\", \"cluster\": 512, \"files\": [{\"path\": \"d/f{i:03}.txt\", \"size\": 100, "
      "\"count\": 50}],"
      " \"fragment\": {\"files\": 10, \"pieces\": 6, \"mft_records\": 3000}}",
      image);
  if (built == 77) GTEST_SKIP() << "mkfixture cannot run here (root, /dev/fuse, ntfs-3g)";
  ASSERT_EQ(built, 0);

  // The fragmentation frees most records again; give every free ordinary record a
  // file so that the straddling ones are in use.
  {
    const std::string mft = MftData(image);
    const std::string bits = MftBits(image);
    std::int64_t free_records = 0;
    for (RecordNo r = kFirstOrdinaryRecord; r < static_cast<RecordNo>(mft.size() / kRecord); ++r)
      free_records += BitSet(bits, r) ? 0 : 1;
    Mount m(image);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(fs::create_directory(m / "fill"));
    for (std::int64_t i = 0; i < free_records; ++i)
      ASSERT_TRUE(std::ofstream(m / ("fill/e" + std::to_string(i))).good()) << i;
  }

  const std::string mft = MftData(image);
  const std::string bits = MftBits(image);
  testutil::ImageIO io(image);
  ASSERT_TRUE(io.ok());
  std::uint16_t spc = 0;
  std::int64_t clusters = 0;
  ASSERT_NO_FATAL_FAILURE(Geometry(&io, &spc, &clusters));
  ASSERT_EQ(spc, 1);

  EXPECT_EQ(ExpectRecordsMatch(&io, spc, mft, bits), SetBits(bits));
  const std::vector<RunEntry> runs = mft_runs_;
  EXPECT_EQ(RunsText(runs), RunsText(NtfsInfoMftRuns(image)));

  // A run that begins at an odd VCN: the record before it has its first half in the
  // last sector of the previous run.
  std::vector<std::pair<RecordNo, std::size_t>> straddling;  // record, index of the second run
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const RecordNo r = (runs[i].Vcn - 1) / 2;
    if (runs[i].Vcn % 2 == 1 && BitSet(bits, r)) straddling.push_back({r, i});
  }
  ASSERT_FALSE(straddling.empty()) << "no record in use straddles two runs:" << RunsText(runs);

  const std::string before = testutil::Sha256(image);
  for (const auto& [r, second] : straddling) {
    SCOPED_TRACE("record " + std::to_string(r));
    // A read-ahead that begins with the straddling record itself.
    MftAccess access;
    ASSERT_TRUE(access.Init(&io));
    EXPECT_EQ(ExpectRecord(&access, &io, spc, mft, r), "");
    EXPECT_EQ(ExpectRecord(&access, &io, spc, mft, r + 1), "");

    // Writing it back unchanged: the first half into the last sector of one run, the
    // second into the first sector of the next, nothing anywhere else.
    MftFile record(&io, spc);
    ASSERT_TRUE(access.ReadRecord(r, &record, false));
    std::array<std::byte, kRecord> protectedCopy{};
    ASSERT_TRUE(record.GetFixedUpCopy(protectedCopy.data(), kRecord));
    testutil::FaultyIO recorder(&io);
    MftAccess writer;
    ASSERT_TRUE(writer.Init(&recorder));
    recorder.log.clear();
    ASSERT_TRUE(writer.WriteRecord(r, protectedCopy.data(), kRecord)) << LogText();
    std::vector<std::pair<std::int64_t, std::int64_t>> writes;
    for (const auto& t : recorder.log)
      if (t.write) writes.push_back({t.sector, t.count});
    const RunEntry& a = runs[second - 1];
    const RunEntry& b = runs[second];
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{a.Lcn + a.Length - 1, 1},
                                                                         {b.Lcn, 1}};
    EXPECT_EQ(writes, expected);
  }
  EXPECT_EQ(testutil::Sha256(image), before);

  ExpectFileCount(image, bits);
  ExpectUsedClusters(image, &io, spc, clusters);
}

// ---------------------------------------------------------------------------
// Files whose attributes spill into extension records
// ---------------------------------------------------------------------------

struct WalkStep {
  std::uint32_t type = 0;
  RecordNo record = -1;
  std::string name;  // file name (0x30) or stream name
  Vcn first_vcn = 0;
  Vcn last_vcn = 0;
  bool non_resident = false;
};

std::string FileNameOf(const Attribute& a) {
  const bytes::Span value = a.Value();
  const std::size_t units = bytes::ReadOr<std::uint8_t>(value, ntfs::filename::kNameLength, 0);
  std::u16string name;
  for (std::size_t i = 0; i < units; ++i)
    name.push_back(
        static_cast<char16_t>(bytes::ReadOr<std::uint16_t>(value, ntfs::filename::kName + 2 * i, 0)));
  return Utf16ToUtf8(name);
}

std::vector<WalkStep> Walk(MftFile* file) {
  std::vector<WalkStep> steps;
  for (Attribute a = file->FirstAttribute(); a && steps.size() < 10000; a = file->NextAttribute()) {
    WalkStep s;
    s.type = a.Type();
    s.record = file->GetCurrentRecordNumber();
    s.non_resident = a.IsNonResident();
    if (s.type == ntfs::kAttrFileName) s.name = FileNameOf(a);
    if (s.type == ntfs::kAttrData) s.name = Utf16ToUtf8(a.Name());
    if (s.non_resident) {
      s.first_vcn = a.FirstVcn();
      s.last_vcn = a.LastVcn();
    }
    steps.push_back(s);
  }
  return steps;
}

// Record numbers in order of first appearance.
std::vector<RecordNo> FirstSeen(const std::vector<RecordNo>& sequence) {
  std::vector<RecordNo> out;
  for (RecordNo r : sequence)
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  return out;
}

TEST_F(NtfsImageTest, AttributeListWalkVisitsEveryExtensionRecordAndAttribute) {
  const std::string image = dir_ / "attrlist.img";
  if (!Format(image, 64 * kMiB, 4096)) GTEST_SKIP() << "mkntfs failed";
  constexpr int kLinks = 40;
  constexpr int kStreams = 40;
  constexpr char kDosName[] = "DOSNAM~1.TXT";
  std::set<std::string> link_names;
  std::uint64_t fragmented_bytes = 0;
  RecordNo linked = 0, streams = 0, fragmented = 0;
  {
    Mount m(image);
    if (!m.ok()) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE)";
    // Many names: a DOS name first (ntfs-3g refuses one on a file that already has
    // several names), then hard links; each name is a file name attribute.
    const std::string original = m / "Dos named original.txt";
    ASSERT_TRUE(WriteFile(original, 10, 'n'));
    ASSERT_EQ(::setxattr(original.c_str(), "system.ntfs_dos_name", kDosName, std::strlen(kDosName), 0), 0);
    ASSERT_TRUE(fs::create_directory(m / "links"));
    for (int i = 0; i < kLinks; ++i)
      fs::create_hard_link(original, m / ("links/second name " + std::to_string(i)));

    // Many named data streams: ntfs-3g maps user.* extended attributes to streams.
    const std::string with_streams = m / "streams.bin";
    ASSERT_TRUE(WriteFile(with_streams, 10, 's'));
    for (int i = 0; i < kStreams; ++i) {
      const std::string name = "user.stream" + std::to_string(i);
      const std::string value = "value of stream " + std::to_string(i);
      ASSERT_EQ(::setxattr(with_streams.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
    }

    // A file of several hundred fragments: ntfs-3g allocates from the free space after
    // its last allocation, so the holes must be all that is left. Fill the volume,
    // free every other small file, write the file into the holes.
    ASSERT_TRUE(fs::create_directory(m / "tmp"));
    for (int i = 0; FreeBytes(m.point()) > 8 * kMiB; ++i)
      ASSERT_TRUE(WriteFile(m / ("tmp/big" + std::to_string(i)), kMiB, 0));
    int small = 0;
    while (WriteFile(m / ("tmp/s" + std::to_string(small)), 4096, 'y')) ++small;
    fs::remove(m / ("tmp/s" + std::to_string(small)));
    for (int i = 0; i < small; i += 2) fs::remove(m / ("tmp/s" + std::to_string(i)));
    fragmented_bytes = (FreeBytes(m.point()) / 4096 - 16) * 4096;
    ASSERT_TRUE(WriteFile(m / "fragmented.bin", fragmented_bytes, 'z'));
    fs::remove_all(m / "tmp");

    // Facts from the mount: names and record numbers (ntfs-3g's inode numbers).
    auto inode = [](const std::string& p) {
      struct stat st {};
      return ::stat(p.c_str(), &st) == 0 ? static_cast<RecordNo>(st.st_ino) : -1;
    };
    linked = inode(original);
    streams = inode(with_streams);
    fragmented = inode(m / "fragmented.bin");
    link_names.insert("Dos named original.txt");
    for (const auto& e : fs::directory_iterator(m / "links"))
      if (inode(e.path().string()) == linked) link_names.insert(e.path().filename().string());
  }
  ASSERT_EQ(link_names.size(), kLinks + 1u);

  testutil::ImageIO io(image, false);
  ASSERT_TRUE(io.ok());
  std::uint16_t spc = 0;
  std::int64_t clusters = 0;
  ASSERT_NO_FATAL_FAILURE(Geometry(&io, &spc, &clusters));
  MftAccess access;
  ASSERT_TRUE(access.Init(&io)) << LogText();

  std::map<RecordNo, std::vector<WalkStep>> walks;
  for (RecordNo base : {linked, streams, fragmented}) {
    SCOPED_TRACE("record " + std::to_string(base));
    MftFile file(&io, spc);
    ASSERT_TRUE(access.ReadRecord(base, &file, false));
    const std::vector<WalkStep> steps = Walk(&file);
    ASSERT_TRUE(file.HasAttributeList()) << LogText();

    // ntfsinfo walks the list in list order, naming the record of each attribute.
    const std::vector<PlacedAttribute> expected = NtfsInfoAttributes(image, base);
    std::vector<RecordNo> expected_records;
    for (const PlacedAttribute& a : expected) expected_records.push_back(a.record);
    const std::vector<RecordNo> list_order = FirstSeen(expected_records);
    ASSERT_GT(list_order.size(), 1u);
    EXPECT_EQ(file.FileNumbers(), list_order);

    // The walk takes the records in that order, each once, all of a record's
    // attributes together, and meets every attribute of the file.
    std::vector<RecordNo> visited;
    std::vector<PlacedAttribute> met;
    for (const WalkStep& s : steps) {
      if (visited.empty() || visited.back() != s.record) visited.push_back(s.record);
      met.push_back({s.type, s.record});
    }
    EXPECT_EQ(visited, list_order);
    std::vector<PlacedAttribute> sorted_expected = expected;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    std::sort(met.begin(), met.end());
    EXPECT_TRUE(met == sorted_expected)
        << met.size() << " attributes met, ntfsinfo lists " << expected.size();
    walks[base] = steps;
  }

  // Every name of the linked file, the DOS name included, is one file name attribute.
  std::multiset<std::string> names;
  for (const WalkStep& s : walks[linked])
    if (s.type == ntfs::kAttrFileName) names.insert(s.name);
  std::multiset<std::string> expected_names(link_names.begin(), link_names.end());
  expected_names.insert(kDosName);
  EXPECT_EQ(names, expected_names);
  {
    MftFile file(&io, spc);
    ASSERT_TRUE(access.ReadRecord(linked, &file, false));
    EXPECT_EQ(file.CountAttributes(ntfs::kAttrFileName), kLinks + 2);
  }

  // The unnamed stream and one attribute per named stream.
  std::set<std::string> stream_names;
  for (const WalkStep& s : walks[streams])
    if (s.type == ntfs::kAttrData) stream_names.insert(s.name);
  std::set<std::string> expected_streams = {""};
  for (int i = 0; i < kStreams; ++i) expected_streams.insert("stream" + std::to_string(i));
  EXPECT_EQ(stream_names, expected_streams);
  {
    MftFile file(&io, spc);
    ASSERT_TRUE(access.ReadRecord(streams, &file, false));
    EXPECT_EQ(file.CountAttributes(ntfs::kAttrData), kStreams + 1);
  }

  // The fragmented file's data attribute in pieces that together cover every VCN.
  std::vector<std::pair<Vcn, Vcn>> pieces;
  for (const WalkStep& s : walks[fragmented])
    if (s.type == ntfs::kAttrData && s.non_resident) pieces.push_back({s.first_vcn, s.last_vcn});
  ASSERT_GT(pieces.size(), 1u);
  std::sort(pieces.begin(), pieces.end());
  Vcn next = 0;
  for (const auto& [first, last] : pieces) {
    EXPECT_EQ(first, next);
    next = last + 1;
  }
  EXPECT_EQ(next, static_cast<Vcn>(fragmented_bytes / 4096));

  ExpectFileCount(image, MftBits(image));
  ExpectUsedClusters(image, &io, spc, clusters);
}

}  // namespace
