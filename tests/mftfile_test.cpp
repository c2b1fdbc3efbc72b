// File record checks, the update sequence protection and the attribute walk, on
// hand-made records; the extension walk over a small volume held in memory.
#include "engine/ntfs/mftfile.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/log.h"
#include "engine/core/text.h"
#include "engine/ntfs/mftdatarun.h"
#include "enginetest.h"
#include "memio.h"
#include "ntfsbuild.h"
#include "testutil.h"

namespace {

using namespace ntfsbuild;

Bytes Value(std::uint8_t fill, std::size_t size) {
  return Bytes(size, fill);
}

// A record with a standard-information-like resident attribute, a file name and a
// non-resident data attribute, protected as it lies on disk.
Bytes OrdinaryRecord() {
  return Protect(
      FileRecord({ResidentAttribute(0x10, Value(0x11, 0x30)), ResidentAttribute(0x30, Value(0x22, 0x44)),
                  NonResidentAttribute(0x80, {{100, 4}}, 4096)}));
}

using MftFileTest = testutil::EngineTest;

TEST_F(MftFileTest, record_check_accepts_protected_and_unprotected_records_only) {
  struct Case {
    const char* name;
    void (*mutate)(Bytes&);
    std::uint32_t length;
    bool valid;
  };
  const Case cases[] = {
      {"protected", [](Bytes&) {}, 1024, true},
      {"unprotected", [](Bytes& r) { r = FileRecord({}); }, 1024, true},
      {"allocated 4096 with three entries", [](Bytes& r) { Put32(r, 0x1C, 4096); }, 1024, false},
      {"length other than allocated", [](Bytes&) {}, 512, false},
      {"torn write", [](Bytes& r) { Put16(r, 0x1FE, 0x7777); }, 1024, false},
      {"in use beyond allocated", [](Bytes& r) { Put32(r, 0x18, 1032); }, 1024, false},
      {"signature", [](Bytes& r) { r[0] = 'B'; }, 1024, false},
      {"array outside the record", [](Bytes& r) { Put16(r, 0x04, 1022); }, 1024, false},
  };
  for (const Case& c : cases) {
    Bytes r = Protect(FileRecord({}));
    c.mutate(r);
    EXPECT_EQ(CheckFileRecord(r.data(), c.length), c.valid) << c.name;
  }
}

TEST_F(MftFileTest, fixups_round_trip_and_unfixup_twice_is_harmless) {
  Bytes plain = FileRecord({ResidentAttribute(0x10, Value(0x5A, 0x1C0))});
  // Put real data where the protection goes, so that the round trip shows.
  Put16(plain, 0x1FE, 0xBEEF);
  Put16(plain, 0x3FE, 0xCAFE);
  Put16(plain, 0x32, 0xBEEF);
  Put16(plain, 0x34, 0xCAFE);
  Bytes r = plain;
  ASSERT_TRUE(FixupRecord(r.data(), 1024));
  EXPECT_EQ(Get16(r, 0x1FE), 0x0001);
  EXPECT_EQ(Get16(r, 0x3FE), 0x0001);
  ASSERT_TRUE(UnfixupRecord(r.data(), 1024));
  EXPECT_EQ(r, plain);
  ASSERT_TRUE(UnfixupRecord(r.data(), 1024));
  EXPECT_EQ(r, plain);
}

TEST_F(MftFileTest, fixed_up_copy_of_wrong_size_fails_and_writes_nothing) {
  const Bytes disk = OrdinaryRecord();
  MftFile file(disk.data(), 1024, nullptr, 8);
  Bytes out(1024, 0xEE);
  EXPECT_FALSE(file.GetFixedUpCopy(out.data(), 512));
  EXPECT_EQ(out, Bytes(1024, 0xEE));
  EXPECT_NE(LogText().find("The size of the file record is not right."), std::string::npos);
  ASSERT_TRUE(file.GetFixedUpCopy(out.data(), 1024));
  EXPECT_EQ(out, disk);
}

TEST_F(MftFileTest, base_walk_returns_attributes_in_order) {
  const Bytes disk = OrdinaryRecord();
  MftFile file(disk.data(), 1024, nullptr, 8);
  std::vector<std::uint32_t> types;
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) types.push_back(a.Type());
  EXPECT_EQ(types, (std::vector<std::uint32_t>{0x10, 0x30, 0x80}));
  EXPECT_FALSE(file.WalkFailed());
  EXPECT_EQ(file.CountAttributes(0x30), 1);
  const Attribute data = file.FindAttribute(0x80, 0);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data.IsNonResident());
  EXPECT_EQ(data.AllocatedSize(), 4 * 4096);
  EXPECT_FALSE(file.FindAttribute(0x80, 1));
}

TEST_F(MftFileTest, record_without_attributes_walks_nothing) {
  const Bytes disk = Protect(FileRecord({}));
  MftFile file(disk.data(), 1024, nullptr, 8);
  EXPECT_FALSE(file.FirstAttribute());
  EXPECT_EQ(file.CountAttributes(0x10), 0);
}

// Lengths that would make the walk loop or leave the record end it, after the
// attributes that precede the damage.
TEST_F(MftFileTest, damaged_attribute_lengths_end_the_walk) {
  struct Case {
    const char* name;
    std::uint32_t second_length;
  };
  const Case cases[] = {
      {"zero", 0},
      {"not a multiple of 8", 0x4C},
      {"past bytes in use", 0x200},
      {"past the record", 0x10000},
      {"shorter than a header", 8},
  };
  for (const Case& c : cases) {
    Bytes r = FileRecord({ResidentAttribute(0x10, Value(1, 0x30)), ResidentAttribute(0x30, Value(2, 0x44))});
    Put32(r, 0x38 + 0x48 + 4, c.second_length);
    MftFile file(r.data(), 1024, nullptr, 8);
    int seen = 0;
    for (Attribute a = file.FirstAttribute(); a && seen < 10; a = file.NextAttribute()) ++seen;
    EXPECT_EQ(seen, 1) << c.name;
    EXPECT_TRUE(file.WalkFailed()) << c.name;
    EXPECT_EQ(file.CountAttributes(0x30), 0) << c.name;
  }
  EXPECT_NE(LogText().find("FrNumber:0"), std::string::npos);
}

// A small volume: 8 sectors per cluster, $MFT at cluster 4 in one run of 16
// clusters (64 records). Records are placed protected.
class VolumeBuilder {
 public:
  VolumeBuilder() : io(4 * 1024 * 1024) {
    const Bytes boot = BootSector(8, 8192 - 1, 4);
    std::memcpy(io.Sector(0), boot.data(), 512);
    Place(0, Protect(FileRecord({NonResidentAttribute(0x80, {{4, 16}}, 4096),
                                 NonResidentAttribute(0xB0, {{30, 1}}, 4096, 8)})));
  }
  void Place(std::int64_t record, const Bytes& bytes) {
    std::memcpy(io.Sector(4 * 8 + 2 * record), bytes.data(), 1024);
  }

  testutil::MemoryIO io;
};

std::vector<std::pair<std::uint32_t, std::int64_t>> Walk(MftFile& file) {
  std::vector<std::pair<std::uint32_t, std::int64_t>> seen;
  for (Attribute a = file.FirstAttribute(); a && seen.size() < 50; a = file.NextAttribute())
    seen.emplace_back(a.Type(), file.GetCurrentRecordNumber());
  return seen;
}

TEST_F(MftFileTest, extension_walk_follows_the_list_in_first_seen_order) {
  VolumeBuilder v;
  const Bytes list =
      Concat({AttrListEntry(0x10, 0, 20), AttrListEntry(0x20, 0, 20), AttrListEntry(0x30, 0, 22),
              AttrListEntry(0x80, 0, 21), AttrListEntry(0x80, 5, 22)});
  const Bytes base =
      Protect(FileRecord({ResidentAttribute(0x10, Value(1, 0x30)), ResidentAttribute(0x20, list)}));
  v.Place(20, base);
  v.Place(21, Protect(FileRecord({NonResidentAttribute(0x80, {{200, 5}}, 4096)})));
  v.Place(22, Protect(FileRecord({ResidentAttribute(0x30, Value(3, 0x44)),
                                  NonResidentAttribute(0x80, {{300, 2}}, 4096, -1, 5)})));

  MftFile file(&v.io, 8);
  ASSERT_TRUE(file.Attach(base.data(), 1024, 20, true));
  EXPECT_EQ(file.FileNumbers(), (std::vector<RecordNo>{20, 22, 21}));
  const std::vector<std::pair<std::uint32_t, std::int64_t>> expected = {
      {0x10, 20}, {0x20, 20}, {0x30, 22}, {0x80, 22}, {0x80, 21}};
  EXPECT_EQ(Walk(file), expected);
  EXPECT_EQ(file.CountAttributes(0x80), 2);
  EXPECT_EQ(file.FindAttribute(0x80, 1).FirstVcn(), 0);

  MftFile base_only(&v.io, 8);
  ASSERT_TRUE(base_only.Attach(base.data(), 1024, 20, true));
  base_only.SetBaseOnly(true);
  const std::vector<std::pair<std::uint32_t, std::int64_t>> base_expected = {{0x10, 20}, {0x20, 20}};
  EXPECT_EQ(Walk(base_only), base_expected);
}

TEST_F(MftFileTest, list_naming_only_the_base_record_walks_the_base_record) {
  VolumeBuilder v;
  const Bytes list = Concat({AttrListEntry(0x10, 0, 20), AttrListEntry(0x30, 0, 20)});
  const Bytes base =
      Protect(FileRecord({ResidentAttribute(0x10, Value(1, 0x30)), ResidentAttribute(0x20, list),
                          ResidentAttribute(0x30, Value(3, 0x44))}));
  v.Place(20, base);
  MftFile file(&v.io, 8);
  ASSERT_TRUE(file.Attach(base.data(), 1024, 20, true));
  EXPECT_EQ(Walk(file).size(), 3u);
  EXPECT_EQ(file.CountAttributes(0x30), 1);
}

TEST_F(MftFileTest, unreadable_extension_record_ends_the_walk) {
  VolumeBuilder v;
  const Bytes list = Concat({AttrListEntry(0x10, 0, 20), AttrListEntry(0x80, 0, 5000)});
  const Bytes base =
      Protect(FileRecord({ResidentAttribute(0x10, Value(1, 0x30)), ResidentAttribute(0x20, list)}));
  v.Place(20, base);
  MftFile file(&v.io, 8);
  ASSERT_TRUE(file.Attach(base.data(), 1024, 20, true));
  EXPECT_EQ(Walk(file).size(), 2u);
  EXPECT_TRUE(file.WalkFailed());
  EXPECT_EQ(file.CountAttributes(0x80), 0);
  EXPECT_NE(LogText().find("Failed to read MFT file record."), std::string::npos);
}

}  // namespace
