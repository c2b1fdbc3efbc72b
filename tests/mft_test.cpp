// Reading and writing records by number: the $MFT run list arithmetic, the
// read-ahead cache and records that straddle two runs with 512-byte clusters.
#include "engine/ntfs/mft.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine/ntfs/mftdatarun.h"
#include "engine/operation/log.h"
#include "engine/operation/text.h"
#include "enginetest.h"
#include "memio.h"
#include "ntfsbuild.h"
#include "testutil.h"

namespace {

using namespace ntfsbuild;

// A record whose resident attribute carries `mark`, so that a read shows which
// record it got.
Bytes MarkedRecord(std::uint8_t mark) {
  return Protect(
      FileRecord({ResidentAttribute(0x10, Bytes(0x30, mark)), ResidentAttribute(0x30, Bytes(0x300, mark))}));
}

std::uint8_t MarkOf(const MftFile& file) {
  return std::to_integer<std::uint8_t>(file.Bytes()[0x38 + 0x18]);
}

using MftAccessTest = testutil::EngineTest;

// One sector per cluster, $MFT in two runs of 3 and 5 clusters (four records):
// record 1 is the last sector of the first run and the first of the second.
struct StraddlingVolume {
  static constexpr std::int64_t kRun1 = 100, kRun2 = 200;
  StraddlingVolume() : io(512 * 1024) {
    const Bytes boot = BootSector(1, 1023, kRun1);
    std::memcpy(io.Sector(0), boot.data(), 512);
    Put(0, Protect(FileRecord({NonResidentAttribute(0x80, {{kRun1, 3}, {kRun2, 5}}, 512)})));
    for (int r = 1; r < 4; ++r) Put(r, MarkedRecord(static_cast<std::uint8_t>(0xA0 + r)));
  }
  // $MFT sector v (a VCN with one sector per cluster) on the volume.
  static std::int64_t SectorOf(std::int64_t v) { return v < 3 ? kRun1 + v : kRun2 + (v - 3); }
  void Put(int record, const Bytes& bytes) {
    std::memcpy(io.Sector(SectorOf(2 * record)), bytes.data(), 512);
    std::memcpy(io.Sector(SectorOf(2 * record + 1)), bytes.data() + 512, 512);
  }
  testutil::MemoryIO io;
};

TEST_F(MftAccessTest, reads_fail_before_init) {
  MftAccess mft;
  MftFile out(nullptr, 8);
  EXPECT_FALSE(mft.ReadRecord(1, &out, false));
  EXPECT_NE(LogText().find("The data run list of $MFT is not initialization."), std::string::npos);
}

TEST_F(MftAccessTest, record_straddling_two_runs_reads_and_writes_both_halves) {
  StraddlingVolume v;
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&v.io));
  ASSERT_EQ(MftRunList().size(), 2u);
  EXPECT_EQ(RecordToSector(1, &v.io), StraddlingVolume::kRun1 + 2);

  for (bool first_run_only : {false, true}) {
    mft.ClearCache();
    MftFile one(&v.io, 1);
    ASSERT_TRUE(mft.ReadRecord(1, &one, first_run_only)) << first_run_only;
    EXPECT_TRUE(one.IsValidRecord());
    EXPECT_EQ(one.GetFileNumber(), 1);
    EXPECT_EQ(MarkOf(one), 0xA1);
  }
  mft.ClearCache();
  for (int r = 0; r < 4; ++r) {
    MftFile file(&v.io, 1);
    ASSERT_TRUE(mft.ReadRecord(r, &file, false)) << r;
    EXPECT_EQ(file.GetFileNumber(), r);
    if (r > 0) {
      EXPECT_EQ(MarkOf(file), 0xA0 + r);
    }
  }

  // An unchanged record written back leaves the volume as it was; a changed one
  // lands in both runs.
  MftFile one(&v.io, 1);
  ASSERT_TRUE(mft.ReadRecord(1, &one, false));
  const std::vector<std::uint8_t> before = v.io.image;
  Bytes out(1024);
  ASSERT_TRUE(one.GetFixedUpCopy(out.data(), 1024));
  ASSERT_TRUE(mft.WriteRecord(1, out.data(), 1024));
  EXPECT_EQ(v.io.image, before);

  one.Bytes()[0x38 + 0x18] = std::byte{0x5E};
  one.Bytes()[0x38 + 0x48 + 0x18 + 0x2F0] = std::byte{0x5F};  // in the second half
  ASSERT_TRUE(one.GetFixedUpCopy(out.data(), 1024));
  ASSERT_TRUE(mft.WriteRecord(1, out.data(), 1024));
  mft.ClearCache();
  MftFile again(&v.io, 1);
  ASSERT_TRUE(mft.ReadRecord(1, &again, false));
  EXPECT_EQ(MarkOf(again), 0x5E);
  EXPECT_EQ(std::to_integer<int>(again.Bytes()[0x38 + 0x48 + 0x18 + 0x2F0]), 0x5F);
}

TEST_F(MftAccessTest, write_of_wrong_size_or_past_the_runs_writes_nothing) {
  StraddlingVolume v;
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&v.io));
  const int writes = v.io.writes;
  Bytes out(1024, 0);
  EXPECT_FALSE(mft.WriteRecord(1, out.data(), 512));
  EXPECT_FALSE(mft.WriteRecord(4, out.data(), 1024));
  EXPECT_EQ(v.io.writes, writes);
  const std::string log = LogText();
  EXPECT_NE(log.find("The size of the file record is not right."), std::string::npos);
  EXPECT_NE(log.find("Convert VCN to LCN faulty."), std::string::npos);
}

TEST_F(MftAccessTest, record_beyond_the_last_run_is_not_found) {
  StraddlingVolume v;
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&v.io));
  EXPECT_EQ(RecordToSector(4, &v.io), -1);
  MftFile out(&v.io, 1);
  EXPECT_FALSE(mft.ReadRecord(4, &out, false));
  EXPECT_NE(LogText().find("Failed to get the data run."), std::string::npos);
}

// 8 sectors per cluster and $MFT in one long run at cluster 0x40000: record 37 is
// at sector 0x40000 x 8 + 74, and reading it caches records 36 to 1059 (the read
// starts at the cluster holding records 36 to 39). A sparse image file keeps the
// far-away run cheap.
TEST_F(MftAccessTest, read_ahead_caches_1024_records_from_the_records_cluster) {
  const std::string path = dir_.path() + "/far.img";
  constexpr std::int64_t kMftLcn = 0x40000;
  constexpr std::int64_t kMftSector = kMftLcn * 8;
  {
    std::ofstream f(path, std::ios::binary);
    const Bytes boot = BootSector(8, kMftSector + 8 * 4096, kMftLcn);
    f.write(reinterpret_cast<const char*>(boot.data()), 512);
    const Bytes zero = Protect(FileRecord({NonResidentAttribute(0x80, {{kMftLcn, 4096}}, 4096)}));
    f.seekp(kMftSector * 512);
    f.write(reinterpret_cast<const char*>(zero.data()), 1024);
    for (int r : {36, 37, 1059, 1060}) {
      const Bytes rec = MarkedRecord(static_cast<std::uint8_t>(r & 0xFF));
      f.seekp((kMftSector + 2 * r) * 512);
      f.write(reinterpret_cast<const char*>(rec.data()), 1024);
    }
    f.seekp((kMftSector + 8 * 4096) * 512 - 1);
    f.put(0);
  }
  testutil::ImageIO io(path);
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&io));
  EXPECT_EQ(RecordToSector(37, &io), kMftSector + 74);
  ASSERT_NE(mft.FindRun(37), nullptr);

  MftFile rec(&io, 8);
  ASSERT_TRUE(mft.ReadRecord(37, &rec, false));
  EXPECT_EQ(MarkOf(rec), 37);
  EXPECT_NE(mft.FindCached(36), nullptr);
  EXPECT_NE(mft.FindCached(1059), nullptr);
  EXPECT_EQ(mft.FindCached(35), nullptr);
  EXPECT_EQ(mft.FindCached(1060), nullptr);
  EXPECT_TRUE(mft.FindCached(36)->IsValidRecord());
  EXPECT_FALSE(mft.FindCached(38)->IsValidRecord());  // never written: cached raw

  const int reads = io.reads;
  MftFile later(&io, 8);
  ASSERT_TRUE(mft.ReadRecord(1059, &later, false));
  EXPECT_EQ(MarkOf(later), 1059 & 0xFF);
  EXPECT_EQ(io.reads, reads);
}

// $MFT's data attribute in two pieces, one in record 0 and one in extension record
// 15, named by record 0's attribute list: the run list joins them in VCN order, and
// records of the second piece read from its clusters.
TEST_F(MftAccessTest, mft_run_list_follows_mfts_own_attribute_list) {
  testutil::MemoryIO io(2 * 1024 * 1024);
  constexpr std::int64_t kFirst = 8, kSecond = 200;  // clusters, 4 sectors each
  const Bytes boot = BootSector(4, 4095, kFirst);
  std::memcpy(io.Sector(0), boot.data(), 512);
  // 2 KiB clusters: the first piece (VCN 0-7) holds records 0-15, the second (VCN
  // 8-15) records 16-31.
  auto put = [&](int record, const Bytes& bytes) {
    const std::int64_t vcn = record / 2;
    const std::int64_t lcn = vcn < 8 ? kFirst + vcn : kSecond + (vcn - 8);
    std::memcpy(io.Sector(lcn * 4 + (record % 2) * 2), bytes.data(), 1024);
  };
  const Bytes list =
      Concat({AttrListEntry(0x10, 0, 0), AttrListEntry(0x80, 0, 0), AttrListEntry(0x80, 8, 15)});
  put(0, Protect(FileRecord({ResidentAttribute(0x10, Bytes(0x30, 1)), ResidentAttribute(0x20, list),
                             NonResidentAttribute(0x80, {{kFirst, 8}}, 2048)})));
  put(15, Protect(FileRecord({NonResidentAttribute(0x80, {{kSecond, 8}}, 2048, -1, 8)})));
  put(20, MarkedRecord(0x20));

  MftAccess mft;
  ASSERT_TRUE(mft.Init(&io)) << LogText();
  ASSERT_EQ(MftRunList().size(), 2u);
  EXPECT_EQ(MftRunList()[1].Lcn, kSecond);
  EXPECT_EQ(MftRunList()[1].Vcn, 8);
  EXPECT_EQ(RecordToSector(20, &io), (kSecond + 2) * 4);
  MftFile twenty(&io, 4);
  ASSERT_TRUE(mft.ReadRecord(20, &twenty, false));
  EXPECT_EQ(MarkOf(twenty), 0x20);
}

TEST_F(MftAccessTest, init_refuses_a_damaged_mft_run_list) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  };
  const Case cases[] = {
      {"run past the volume", {{100, 3}, {2000, 5}}},
      {"sparse run", {{100, 3}, {-1, 5}}},
  };
  for (const Case& c : cases) {
    ClearMftRunList();
    StraddlingVolume v;
    const Bytes zero = Protect(FileRecord({NonResidentAttribute(0x80, c.runs, 512)}));
    std::memcpy(v.io.Sector(StraddlingVolume::kRun1), zero.data(), 1024);
    MftAccess mft;
    EXPECT_FALSE(mft.Init(&v.io)) << c.name;
    EXPECT_TRUE(MftRunList().empty()) << c.name;
  }
}

}  // namespace
