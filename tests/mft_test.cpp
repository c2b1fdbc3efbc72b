// Reading and writing records by number: the $MFT run list arithmetic, the record
// cache and records that straddle two runs with 512-byte clusters.
#include "engine/ntfs/mft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <numeric>

#include "engine/core/log.h"
#include "engine/core/text.h"
#include "engine/ntfs/mftdatarun.h"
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

// A volume of 8 sectors per cluster whose $MFT is one run of 4 clusters (16 records)
// at `mft_lcn`; records 1 to 15 carry `mark` + their number.
testutil::MemoryIO MarkedVolume(std::int64_t mft_lcn, std::uint8_t mark) {
  testutil::MemoryIO io(512 * 1024);
  const Bytes boot = BootSector(8, 1023, mft_lcn);
  std::memcpy(io.Sector(0), boot.data(), 512);
  const Bytes zero = Protect(FileRecord({NonResidentAttribute(0x80, {{mft_lcn, 4}}, 4096)}));
  std::memcpy(io.Sector(mft_lcn * 8), zero.data(), 1024);
  for (int r = 1; r < 16; ++r) {
    const Bytes record = MarkedRecord(static_cast<std::uint8_t>(mark + r));
    std::memcpy(io.Sector(mft_lcn * 8 + 2 * r), record.data(), 1024);
  }
  return io;
}

// A device that ends before its boot sector says: a read past its end succeeds with
// nothing read, as a short transfer at the end of a disk does.
class ShortReadIO : public testutil::MemoryIO {
 public:
  using MemoryIO::MemoryIO;
  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    const auto sectors = static_cast<std::int64_t>(image.size() / 512);
    const std::int64_t inside = std::clamp<std::int64_t>(sectors - sector, 0, count);
    if (inside > 0) std::memcpy(buffer, Sector(sector), static_cast<std::size_t>(inside) * 512);
    return 1;
  }
};

// Two volumes read one after the other in one process, as a program that converts
// twice does: each reader reads its own volume's records, and a read that brings
// nothing in never hands out the bytes of an earlier volume.
TEST_F(MftAccessTest, a_second_volume_never_sees_the_first_ones_runs_or_bytes) {
  testutil::MemoryIO first = MarkedVolume(10, 0xA0);
  testutil::MemoryIO second = MarkedVolume(40, 0xC0);
  {
    MftAccess a;
    ASSERT_TRUE(a.Init(&first));
    MftFile one(&first, 8);
    ASSERT_TRUE(a.ReadRecord(1, &one, false));
    EXPECT_EQ(MarkOf(one), 0xA1);
  }
  MftAccess b;
  ASSERT_TRUE(b.Init(&second));
  MftFile one(&second, 8);
  ASSERT_TRUE(b.ReadRecord(1, &one, false));
  EXPECT_EQ(MarkOf(one), 0xC1);
  EXPECT_EQ(b.RecordToSector(1), 40 * 8 + 2);

  // The first volume's records 4 to 7 read last; the second device ends after its
  // record 3.
  MftAccess a;
  ASSERT_TRUE(a.Init(&first));
  MftFile five(&first, 8);
  ASSERT_TRUE(a.ReadRecord(5, &five, false));
  ASSERT_EQ(MarkOf(five), 0xA5);
  ShortReadIO cut(std::vector<std::uint8_t>(second.image.begin(), second.image.begin() + (40 * 8 + 8) * 512));
  MftAccess c;
  ASSERT_TRUE(c.Init(&cut));
  MftFile lost(&cut, 8);
  ASSERT_TRUE(c.ReadRecord(5, &lost, false));
  EXPECT_FALSE(lost.IsValidRecord());
}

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
  ASSERT_EQ(mft.RunList().Runs().size(), 2u);
  EXPECT_EQ(mft.RecordToSector(1), StraddlingVolume::kRun1 + 2);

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
  EXPECT_EQ(mft.RecordToSector(4), -1);
  MftFile out(&v.io, 1);
  EXPECT_FALSE(mft.ReadRecord(4, &out, false));
  EXPECT_NE(LogText().find("Failed to get the data run."), std::string::npos);
}

// A negative record number divides into the first block: with that block cached it
// must still find nothing (the whole-volume fuzzer asked for record -1).
TEST_F(MftAccessTest, negative_record_is_not_found_while_the_first_block_is_cached) {
  StraddlingVolume v;
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&v.io));
  MftFile out(&v.io, 1);
  ASSERT_TRUE(mft.ReadRecord(0, &out, false));
  EXPECT_FALSE(mft.ReadRecord(-1, &out, false));
  EXPECT_EQ(mft.FindCached(-1), nullptr);
}

// 8 sectors per cluster and $MFT in one long run at cluster 0x40000: record 37 is
// at sector 0x40000 x 8 + 74. A first read caches its block, records 36 to 39; the
// next miss in record order, 40, caches records 40 to 1063, so that 1059 comes
// without a read. A sparse image file keeps the far-away run cheap.
TEST_F(MftAccessTest, first_miss_reads_a_block_and_a_walk_in_order_128_records) {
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
    for (int r : {36, 37, 160, 161}) {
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
  EXPECT_EQ(mft.RecordToSector(37), kMftSector + 74);
  ASSERT_NE(mft.FindRun(37), nullptr);

  MftFile rec(&io, 8);
  ASSERT_TRUE(mft.ReadRecord(37, &rec, false));
  EXPECT_EQ(MarkOf(rec), 37);
  EXPECT_NE(mft.FindCached(36), nullptr);
  EXPECT_NE(mft.FindCached(39), nullptr);
  EXPECT_EQ(mft.FindCached(35), nullptr);
  EXPECT_EQ(mft.FindCached(40), nullptr);
  EXPECT_TRUE(mft.FindCached(36)->IsValidRecord());
  EXPECT_FALSE(mft.FindCached(38)->IsValidRecord());  // never written: cached raw

  MftFile forty(&io, 8);
  ASSERT_TRUE(mft.ReadRecord(40, &forty, false));
  EXPECT_NE(mft.FindCached(167), nullptr);
  EXPECT_EQ(mft.FindCached(168), nullptr);
  const int reads = io.reads;
  MftFile later(&io, 8);
  ASSERT_TRUE(mft.ReadRecord(160, &later, false));
  EXPECT_EQ(MarkOf(later), 160);
  EXPECT_EQ(io.reads, reads);
}

// 4 KiB clusters, $MFT in one run of 512 clusters (2048 records, 2 MiB) at cluster 4;
// every record r carries the mark r & 0xFF.
struct LargeMftVolume {
  static constexpr std::int64_t kRecords = 2048, kMftLcn = 4;
  LargeMftVolume() : io(static_cast<std::size_t>(kMftLcn + kRecords / 4 + 4) * 4096), faulty(&io) {
    const Bytes boot = BootSector(8, static_cast<std::int64_t>(io.image.size() / 512) - 1, kMftLcn);
    std::memcpy(io.Sector(0), boot.data(), 512);
    const Bytes zero = Protect(FileRecord({NonResidentAttribute(0x80, {{kMftLcn, kRecords / 4}}, 4096)}));
    std::memcpy(io.Sector(kMftLcn * 8), zero.data(), 1024);
    for (std::int64_t r = 1; r < kRecords; ++r) {
      const Bytes rec = MarkedRecord(static_cast<std::uint8_t>(r & 0xFF));
      std::memcpy(io.Sector(kMftLcn * 8 + 2 * r), rec.data(), 1024);
    }
  }
  // Sectors read since the last call.
  std::int64_t SectorsRead() {
    std::int64_t n = 0;
    for (std::size_t i = seen; i < faulty.log.size(); ++i) n += faulty.log[i].write ? 0 : faulty.log[i].count;
    seen = faulty.log.size();
    return n;
  }
  testutil::MemoryIO io;
  testutil::FaultyIO faulty;
  std::size_t seen = 0;
};

// Sets the cache budget of all MftAccess objects for one test.
struct BudgetGuard {
  explicit BudgetGuard(std::size_t bytes) : saved(MftAccess::CacheBudget()) {
    MftAccess::SetCacheBudget(bytes);
  }
  ~BudgetGuard() { MftAccess::SetCacheBudget(saved); }
  BudgetGuard(const BudgetGuard&) = delete;
  BudgetGuard& operator=(const BudgetGuard&) = delete;
  std::size_t saved;
};

// A walk that jumps all over $MFT (as the tree walks do when a folder's records are
// scattered) reads each record from the device once while $MFT fits the budget, and
// at most one block of four records a miss when it does not; a walk in record order
// still reads 1024 records at a time.
TEST_F(MftAccessTest, reads_in_any_order_cost_about_one_read_of_each_record) {
  constexpr std::int64_t n = LargeMftVolume::kRecords;
  std::vector<std::int64_t> scrambled(n);
  for (std::int64_t i = 0; i < n; ++i) scrambled[i] = i * 773 % n;  // 773 is prime to 2048
  std::vector<std::int64_t> ascending(n);
  std::iota(ascending.begin(), ascending.end(), 0);
  struct Case {
    const char* name;
    std::size_t budget;
    const std::vector<std::int64_t>* order;
    std::int64_t most_sectors;  // read by the whole walk
    std::int64_t largest_read;  // sectors of one transfer, at most
  };
  const Case cases[] = {
      {"jumping, $MFT fits", 64 << 20, &scrambled, 2 * n, 2048},
      {"jumping, $MFT twice the budget", 1 << 20, &scrambled, 2 * n * 4, 8},
      {"in order, $MFT twice the budget", 1 << 20, &ascending, 2 * n + 16, 2048},
  };
  for (const Case& c : cases) {
    BudgetGuard budget(c.budget);
    LargeMftVolume v;
    MftAccess mft;
    ASSERT_TRUE(mft.Init(&v.faulty)) << c.name;
    v.SectorsRead();
    const std::size_t first_transfer = v.faulty.log.size();
    for (std::int64_t r : *c.order) {
      MftFile file(&v.faulty, 8);
      ASSERT_TRUE(mft.ReadRecord(r, &file, false)) << c.name << " " << r;
      ASSERT_EQ(file.GetFileNumber(), r) << c.name;
      if (r > 0) {
        ASSERT_EQ(MarkOf(file), r & 0xFF) << c.name << " " << r;
      }
    }
    EXPECT_LE(v.SectorsRead(), c.most_sectors) << c.name;
    std::int64_t largest = 0;
    for (std::size_t i = first_transfer; i < v.faulty.log.size(); ++i)
      largest = std::max(largest, v.faulty.log[i].count);
    EXPECT_LE(largest, c.largest_read) << c.name;
    EXPECT_LE(MftAccess::CachedBytesTotal(), c.budget) << c.name;
  }
}

// A walk-only object reads $MFT about once in order and keeps no blocks; another
// object's read between two of its records, and a write through it, never make it
// hand out bytes that are not the record's.
TEST_F(MftAccessTest, a_walk_only_reader_keeps_nothing_and_hands_out_only_the_records_own_bytes) {
  constexpr std::int64_t n = LargeMftVolume::kRecords;
  LargeMftVolume v;
  MftAccess walk;
  ASSERT_TRUE(walk.Init(&v.faulty));
  walk.SetWalkOnly(true);
  MftAccess other;
  ASSERT_TRUE(other.Init(&v.faulty));
  const std::size_t cached = MftAccess::CachedBytesTotal();
  v.SectorsRead();
  for (std::int64_t r = 1; r < n; ++r) {
    MftFile file(&v.faulty, 8);
    ASSERT_TRUE(walk.ReadRecord(r, &file, false)) << r;
    ASSERT_EQ(MarkOf(file), r & 0xFF) << r;
  }
  EXPECT_LE(v.SectorsRead(), 2 * n + 16);
  EXPECT_EQ(MftAccess::CachedBytesTotal(), cached);

  MftFile first(&v.faulty, 8);
  ASSERT_TRUE(walk.ReadRecord(1024, &first, false));
  MftFile elsewhere(&v.faulty, 8);
  ASSERT_TRUE(other.ReadRecord(5, &elsewhere, false));  // the read buffer now holds 4 to 7
  MftFile next(&v.faulty, 8);
  ASSERT_TRUE(walk.ReadRecord(1025, &next, false));
  EXPECT_EQ(MarkOf(next), 1025 & 0xFF);

  next.Bytes()[0x38 + 0x18] = std::byte{0x5A};
  Bytes out(1024);
  ASSERT_TRUE(next.GetFixedUpCopy(out.data(), 1024));
  ASSERT_TRUE(walk.WriteRecord(1025, out.data(), 1024));
  MftFile again(&v.faulty, 8);
  ASSERT_TRUE(walk.ReadRecord(1025, &again, false));
  EXPECT_EQ(MarkOf(again), 0x5A);
}

// A record written through WriteRecord reads back with the new bytes without a
// ClearCache, also when it straddles two runs; a write the disk refused leaves the
// cache to read the record from the disk again.
TEST_F(MftAccessTest, a_record_written_reads_back_new_bytes_from_the_cache) {
  StraddlingVolume v;
  testutil::FaultyIO faulty(&v.io);
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&faulty));
  for (int r : {1, 2}) {
    MftFile file(&faulty, 1);
    ASSERT_TRUE(mft.ReadRecord(r, &file, false)) << r;
  }
  for (int r : {1, 2}) {
    MftFile file(&faulty, 1);
    ASSERT_TRUE(mft.ReadRecord(r, &file, false));
    file.Bytes()[0x38 + 0x18] = std::byte{static_cast<std::uint8_t>(0x50 + r)};
    Bytes out(1024);
    ASSERT_TRUE(file.GetFixedUpCopy(out.data(), 1024));
    ASSERT_TRUE(mft.WriteRecord(r, out.data(), 1024)) << r;
  }
  const int reads = faulty.reads;
  for (int r : {1, 2}) {
    MftFile again(&faulty, 1);
    ASSERT_TRUE(mft.ReadRecord(r, &again, false));
    EXPECT_EQ(MarkOf(again), 0x50 + r) << r;
  }
  EXPECT_EQ(faulty.reads, reads);  // from the cache

  // The disk refuses the next write of record 2: the cache forgets it, and the next
  // read shows what the disk holds.
  faulty.fail_all_writes = true;
  MftFile two(&faulty, 1);
  ASSERT_TRUE(mft.ReadRecord(2, &two, false));
  two.Bytes()[0x38 + 0x18] = std::byte{0x77};
  Bytes out(1024);
  ASSERT_TRUE(two.GetFixedUpCopy(out.data(), 1024));
  EXPECT_FALSE(mft.WriteRecord(2, out.data(), 1024));
  MftFile after(&faulty, 1);
  ASSERT_TRUE(mft.ReadRecord(2, &after, false));
  EXPECT_EQ(MarkOf(after), 0x52);
  EXPECT_GT(faulty.reads, reads);
}

// A read the disk refuses fails the ReadRecord with a message and leaves nothing
// cached: once the disk answers again, the record is read from it.
TEST_F(MftAccessTest, a_failed_read_is_reported_and_caches_nothing) {
  LargeMftVolume v;
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&v.faulty));
  // What other readers of the process hold (the engine's long-lived objects).
  const std::size_t others = MftAccess::CachedBytesTotal();
  v.faulty.fail_read_at = v.faulty.reads + 1;
  MftFile file(&v.faulty, 8);
  EXPECT_FALSE(mft.ReadRecord(100, &file, false));
  EXPECT_NE(LogText().find("Read sector failed."), std::string::npos);
  EXPECT_EQ(MftAccess::CachedBytesTotal(), others);
  const int reads = v.faulty.reads;
  for (std::int64_t r : {100, 101}) {
    MftFile again(&v.faulty, 8);
    ASSERT_TRUE(mft.ReadRecord(r, &again, false)) << r;
    EXPECT_EQ(MarkOf(again), r & 0xFF);
  }
  EXPECT_EQ(v.faulty.reads, reads + 1);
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
  ASSERT_EQ(mft.RunList().Runs().size(), 2u);
  EXPECT_EQ(mft.RunList().Runs()[1].Lcn, kSecond);
  EXPECT_EQ(mft.RunList().Runs()[1].Vcn, 8);
  EXPECT_EQ(mft.RecordToSector(20), (kSecond + 2) * 4);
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
    StraddlingVolume v;
    const Bytes zero = Protect(FileRecord({NonResidentAttribute(0x80, c.runs, 512)}));
    std::memcpy(v.io.Sector(StraddlingVolume::kRun1), zero.data(), 1024);
    MftAccess mft;
    EXPECT_FALSE(mft.Init(&v.io)) << c.name;
    EXPECT_TRUE(mft.RunList().Empty()) << c.name;
  }
}

}  // namespace
