// Attribute lists: resident and non-resident entries, entries across run boundaries,
// the data size as a bound, and damaged lists that must fail without reading outside.
#include "engine/ntfs/attrlist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/text.h"
#include "enginetest.h"
#include "memio.h"
#include "ntfsbuild.h"
#include "testutil.h"

namespace {

namespace nb = ntfsbuild;
using Runs = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (LCN, clusters)

constexpr std::uint32_t kRecordNumber = 42;
constexpr std::uint16_t kUsn = 0x0BAD;
// The damaged non-resident lists: one sector per cluster, the list at cluster 5.
constexpr std::uint16_t kSpc = 1;
constexpr std::int64_t kListLcn = 5;

// One entry as the test writes it; a name of `name_units` UTF-16 units makes the
// entry longer, which is how an entry is made to cross a boundary.
struct Entry {
  std::uint32_t type;
  std::int64_t vcn;
  std::int64_t record;
  std::uint16_t id;
  std::uint8_t name_units = 0;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{type 0x" << std::hex << e.type << std::dec << ", vcn " << e.vcn << ", record " << e.record
            << ", id " << e.id << ", name " << int{e.name_units} << "}";
}

std::size_t EntryLength(const Entry& e) {
  return nb::Align8(0x1A + 2 * std::size_t{e.name_units});
}

nb::Bytes EntryBytes(const Entry& e) {
  nb::Bytes b(EntryLength(e), 0);
  nb::Put32(b, 0x00, e.type);
  nb::Put16(b, 0x04, static_cast<std::uint16_t>(b.size()));
  b[0x06] = e.name_units;
  b[0x07] = 0x1A;
  nb::Put64(b, 0x08, static_cast<std::uint64_t>(e.vcn));
  nb::Put64(b, 0x10, nb::Reference(e.record));
  nb::Put16(b, 0x18, e.id);
  for (std::size_t i = 0; i < e.name_units; ++i)
    nb::Put16(b, 0x1A + 2 * i, static_cast<std::uint16_t>(u'A' + i % 26));
  return b;
}

nb::Bytes ListBytes(const std::vector<Entry>& entries) {
  nb::Bytes out;
  for (const Entry& e : entries) {
    const nb::Bytes b = EntryBytes(e);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// `count` entries of the given name length, one per extension record.
std::vector<Entry> Entries(int count, std::uint8_t name_units = 0, std::uint32_t type = 0x80) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back({type, 16 * i, 100 + i, static_cast<std::uint16_t>(i + 1), name_units});
  return entries;
}

// A record as read from disk: protected, with a USN that differs from the words it
// covers, so that a reader that skips the unprotection sees wrong bytes.
nb::Bytes Record(const std::vector<nb::Bytes>& attributes) {
  nb::Bytes r = nb::FileRecord(attributes, kUsn);
  nb::Put32(r, 0x2C, kRecordNumber);
  return nb::Protect(r);
}

nb::Bytes StandardInformation(std::size_t value_size = 0x48) {
  return nb::ResidentAttribute(0x10, nb::Bytes(value_size));
}

nb::Bytes ResidentList(const nb::Bytes& value) {
  return nb::ResidentAttribute(0x20, value);
}

nb::Bytes NonResidentList(const Runs& runs, std::uint16_t spc, std::int64_t data_size) {
  return nb::NonResidentAttribute(0x20, runs, std::int64_t{spc} * 512, data_size);
}

// The parsed entries, checked for the fields that Entry does not carry.
std::vector<Entry> EntriesOf(AttrList& list) {
  std::vector<Entry> out;
  const std::int64_t count = list.GetEntryCount();
  for (std::int64_t i = 0; i < count; ++i) {
    const AttrListEntry* e = list.GetEntry(i);
    const Entry entry{e->Type, e->FirstVcn, e->Record(), e->Id, e->NameLength};
    EXPECT_EQ(e->Length, EntryLength(entry)) << i;
    EXPECT_EQ(e->NameOffset, 0x1A) << i;
    EXPECT_EQ(e->Reference >> 48, 1u) << "sequence number of entry " << i;
    out.push_back(entry);
  }
  EXPECT_EQ(list.GetEntry(-1), nullptr);
  EXPECT_EQ(list.GetEntry(count), nullptr);
  return out;
}

class AttrListTest : public testutil::EngineTest {
 protected:
};

TEST_F(AttrListTest, ResidentListYieldsItsEntriesInOrder) {
  struct Case {
    const char* name;
    nb::Bytes record;
    std::vector<Entry> entries;
  };
  const std::vector<Entry> three = {{0x10, 0, 42, 0}, {0x30, 0, 42, 3, 4}, {0x80, 0x40, 107, 9}};
  const std::vector<Entry> six = Entries(6);
  auto with_padding = [](const std::vector<Entry>& entries, std::size_t padding) {
    nb::Bytes value = ListBytes(entries);
    value.resize(value.size() + padding, 0);
    return value;
  };
  const Case cases[] = {
      {"three entries and zero padding to the attribute's end",
       Record({StandardInformation(), ResidentList(with_padding(three, 0x20)), StandardInformation()}),
       three},
      {"padding too short for an entry", Record({ResidentList(with_padding(three, 8))}), three},
      {"no padding at all", Record({ResidentList(ListBytes(three))}), three},
      // The list value starts at 0x1E8: the first entry's reference holds the word
      // that the update sequence protects at 0x1FE.
      {"entries across the protected word at 0x1FE",
       Record({StandardInformation(0x180), ResidentList(ListBytes(six))}), six},
      {"only zeros: an empty list", Record({ResidentList(nb::Bytes(0x20, 0))}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = Mark();
    AttrList list(nullptr, 8);
    ASSERT_TRUE(list.Load(c.record.data(), static_cast<std::uint32_t>(c.record.size())));
    EXPECT_TRUE(list.ContainsAttributeList());
    EXPECT_TRUE(list.IsResident());
    EXPECT_EQ(EntriesOf(list), c.entries);
    EXPECT_EQ(list.GetEntryCount(), static_cast<std::int64_t>(c.entries.size()))
        << "a second count parses nothing new";
    EXPECT_EQ(LogSince(mark), "");
  }
}

TEST_F(AttrListTest, RecordWithoutListHasNoEntries) {
  const nb::Bytes record = Record({StandardInformation(), nb::ResidentAttribute(0x80, nb::Bytes(0x10))});
  AttrList list(nullptr, 8);
  ASSERT_TRUE(list.Load(record.data(), 1024));
  EXPECT_FALSE(list.ContainsAttributeList());
  EXPECT_EQ(list.GetEntryCount(), 0);
  EXPECT_EQ(list.GetEntry(0), nullptr);
  const std::string log = LogText();
  EXPECT_NE(log.find("attrlist.cpp("), std::string::npos);
  EXPECT_NE(log.find("): Cannot get the pointer 0x20 attribute.\r\n"), std::string::npos);
  EXPECT_NE(log.find("): Failed to get all attribute item in the 0x20 attribute list.\r\n"),
            std::string::npos);

  const std::size_t mark = Mark();
  EXPECT_FALSE(list.IsResident());
  EXPECT_NE(LogSince(mark).find("): Cannot get the pointer 0x20 attribute.\r\n"), std::string::npos);
}

TEST_F(AttrListTest, LoadReplacesThePreviousRecord) {
  const nb::Bytes with_list = Record({ResidentList(ListBytes(Entries(3)))});
  const nb::Bytes without_list = Record({StandardInformation()});
  AttrList list(nullptr, 8);
  ASSERT_TRUE(list.Load(with_list.data(), 1024));
  ASSERT_EQ(list.GetEntryCount(), 3);

  ASSERT_TRUE(list.Load(without_list.data(), 1024));
  EXPECT_FALSE(list.ContainsAttributeList());
  EXPECT_EQ(list.GetEntryCount(), 0) << "no entries of the previous record";
  EXPECT_EQ(list.GetEntry(0), nullptr);

  nb::Bytes bad_signature = with_list;
  bad_signature[0] = 'B';
  nb::Bytes torn = with_list;  // the second unit never reached the disk
  nb::Put16(torn, 0x1FE, 0x1234);
  const struct {
    const char* name;
    nb::Bytes record;
    std::uint32_t length;
  } invalid[] = {
      {"bad signature", bad_signature, 1024},
      {"torn write", torn, 1024},
      {"length other than bytes allocated", with_list, 512},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(list.Load(with_list.data(), 1024));
    ASSERT_EQ(list.GetEntryCount(), 3);
    EXPECT_FALSE(list.Load(c.record.data(), c.length));
    EXPECT_FALSE(list.ContainsAttributeList()) << "nothing of the previous record is kept";
    EXPECT_EQ(list.GetEntry(0), nullptr);
  }
}

struct NonResidentCase {
  const char* name;
  std::uint16_t spc;
  Runs runs;
  std::vector<Entry> entries;
  std::int64_t data_size;  // -1: exactly the entries
  nb::Bytes tail;          // planted after the entries, beyond the data size
  std::vector<std::pair<std::int64_t, std::int64_t>> reads;  // (first sector, sectors)
};

// A volume of `sectors` sectors whose boot sector gives its size: readers check runs
// against it.
testutil::MemoryIO VolumeOf(std::size_t sectors, std::uint16_t spc) {
  testutil::MemoryIO volume(sectors * 512);
  const nb::Bytes boot =
      nb::BootSector(static_cast<std::uint8_t>(spc), static_cast<std::int64_t>(sectors), 1);
  std::copy(boot.begin(), boot.end(), volume.image.begin());
  return volume;
}

// The transfers of a test, without the readers' look at the boot sector.
std::vector<testutil::FaultyIO::Transfer> ListReads(const testutil::FaultyIO& io) {
  std::vector<testutil::FaultyIO::Transfer> reads;
  for (const auto& t : io.log)
    if (t.sector != 0) reads.push_back(t);
  return reads;
}

// Writes `stream` into the runs in order, as the list's clusters hold it.
void Plant(testutil::MemoryIO& volume, std::uint16_t spc, const Runs& runs, const nb::Bytes& stream) {
  const std::size_t cluster = std::size_t{spc} * 512;
  std::size_t done = 0;
  for (auto [lcn, clusters] : runs) {
    if (done == stream.size() || lcn < 0) break;
    const std::size_t room = static_cast<std::size_t>(std::min<std::int64_t>(clusters, 1 << 20)) * cluster;
    const std::size_t n = std::min(room, stream.size() - done);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(done), n,
                volume.image.begin() + static_cast<std::ptrdiff_t>(lcn * static_cast<std::int64_t>(cluster)));
    done += n;
  }
}

TEST_F(AttrListTest, NonResidentListIsReadFromItsRuns) {
  const std::vector<Entry> thirteen = Entries(13, 7);  // 0x28 bytes each: the 13th crosses 0x200
  const std::vector<Entry> across_three = {
      {0x80, 0, 100, 1, 235}, {0x80, 16, 101, 2, 255}, {0x80, 32, 102, 3}};
  const NonResidentCase cases[] = {
      {"entry straddles two clusters of two runs", 1, {{20, 1}, {7, 1}}, thirteen, -1, {}, {{20, 1}, {7, 1}}},
      {"data size ends inside the last cluster",
       2,
       {{3, 2}},
       Entries(10),
       -1,
       ListBytes(Entries(8, 0, 0xA0)),
       {{6, 1}}},
      // 0x1F0 + 0x220 + 0x20 bytes: the second entry starts in the first cluster,
      // fills the second and ends in the third.
      {"entry spans three one-cluster runs",
       1,
       {{10, 1}, {12, 1}, {14, 1}},
       across_three,
       -1,
       {},
       {{10, 1}, {12, 1}, {14, 1}}},
      {"run far longer than the list is read only as far as the list",
       8,
       {{2, 60}},
       Entries(3),
       -1,
       {},
       {{16, 1}}},
      {"data size beyond what the runs hold", 1, {{5, 1}}, Entries(3), 0x10000, {}, {{5, 1}}},
      {"runs behind the data size are not read", 1, {{5, 1}, {9, 1}}, Entries(4), -1, {}, {{5, 1}}},
  };
  for (const NonResidentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = Mark();
    testutil::MemoryIO volume = VolumeOf(64 * std::size_t{c.spc}, c.spc);
    const nb::Bytes list_bytes = ListBytes(c.entries);
    nb::Bytes stream = list_bytes;
    stream.insert(stream.end(), c.tail.begin(), c.tail.end());
    Plant(volume, c.spc, c.runs, stream);
    testutil::FaultyIO io(&volume);

    const std::int64_t data_size =
        c.data_size < 0 ? static_cast<std::int64_t>(list_bytes.size()) : c.data_size;
    const nb::Bytes record = Record({StandardInformation(), NonResidentList(c.runs, c.spc, data_size)});
    AttrList list(&io, c.spc);
    ASSERT_TRUE(list.Load(record.data(), 1024));
    EXPECT_TRUE(list.ContainsAttributeList());
    EXPECT_FALSE(list.IsResident());
    EXPECT_EQ(EntriesOf(list), c.entries);

    std::vector<std::pair<std::int64_t, std::int64_t>> reads;
    for (const auto& t : ListReads(io)) {
      EXPECT_FALSE(t.write);
      reads.emplace_back(t.sector, t.count);
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(list.GetEntryCount(), static_cast<std::int64_t>(c.entries.size()));
    EXPECT_EQ(ListReads(io).size(), c.reads.size()) << "the list is read once";
    EXPECT_EQ(LogSince(mark), "");
  }
}

TEST_F(AttrListTest, DamagedListFailsWithoutReadingOutside) {
  auto resident_with_length = [](std::size_t entry, std::uint16_t length) {
    nb::Bytes value = ListBytes(Entries(3));
    nb::Put16(value, entry * 0x20 + 4, length);
    return Record({ResidentList(value)});
  };
  auto non_resident_with_pairs = [](const nb::Bytes& pairs) {
    nb::Bytes attribute = NonResidentList({{kListLcn, 1}}, kSpc, 0x20);
    attribute.resize(0x40);
    attribute.insert(attribute.end(), pairs.begin(), pairs.end());
    attribute.resize(nb::Align8(attribute.size()), 0);
    nb::Put32(attribute, 4, static_cast<std::uint32_t>(attribute.size()));
    return Record({attribute});
  };
  auto non_resident_with_size = [](std::int64_t data_size) {
    nb::Bytes attribute = NonResidentList({{kListLcn, 1}}, kSpc, 0x20);
    nb::Put64(attribute, 0x30, static_cast<std::uint64_t>(data_size));
    return Record({attribute});
  };
  nb::Bytes value_offset_outside = ResidentList(ListBytes(Entries(2)));
  nb::Put16(value_offset_outside, 0x14, 0x200);
  nb::Bytes zero_length_attribute(0x18, 0);
  nb::Put32(zero_length_attribute, 0, 0x10);
  // 15 entries of 0x20 and one of 0x28 that would end 8 bytes into a second cluster.
  std::vector<Entry> cut = Entries(15);
  cut.push_back({0x80, 0, 200, 16, 7});

  struct Case {
    const char* name;
    nb::Bytes record;
    std::uint16_t spc;
    nb::Bytes planted;  // list bytes at cluster kListLcn
    std::vector<std::string> messages;
    bool reads_allowed;
  };
  const Case cases[] = {
      {"zero entry length",
       resident_with_length(1, 0),
       kSpc,
       {},
       {"The attribute list entry at offset 0x20 has an invalid length 0 (64 bytes left)."},
       false},
      {"entry shorter than its fixed part",
       resident_with_length(1, 0x10),
       kSpc,
       {},
       {"at offset 0x20 has an invalid length 16"},
       false},
      {"entry length past the attribute",
       resident_with_length(2, 0x100),
       kSpc,
       {},
       {"at offset 0x40 has an invalid length 256 (32 bytes left)."},
       false},
      {"value offset past the attribute",
       Record({value_offset_outside}),
       kSpc,
       {},
       {"The value offset 0x200 lies outside the 0x20 attribute"},
       false},
      {"sectors per cluster 0",
       non_resident_with_size(0x20),
       0,
       {},
       {"The sector per cluster is 0 invalid."},
       false},
      {"mapping pairs with an offset width above 8",
       non_resident_with_pairs({0x91, 0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0}),
       kSpc,
       {},
       {"Failed to initialize data run list.", "Failed to initialize DataRun."},
       false},
      {"mapping pairs with a negative LCN",
       non_resident_with_pairs({0x11, 0x01, 0xF0, 0x00}),
       kSpc,
       {},
       {"Failed to initialize data run list.", "Failed to initialize DataRun."},
       false},
      {"no runs for a list of 0x20 bytes",
       Record({NonResidentList({}, kSpc, 0x20)}),
       kSpc,
       {},
       {"Failed to initialize DataRun."},
       false},
      {"run past the volume",
       Record({NonResidentList({{1000, 1}}, kSpc, 0x20)}),
       kSpc,
       {},
       {"Failed to initialize DataRun."},
       false},
      {"sparse run",
       Record({NonResidentList({{-1, 1}}, kSpc, 0x20)}),
       kSpc,
       {},
       {"The attribute list has a sparse run at VCN 0."},
       false},
      {"entry cut at the end of the runs",
       Record({NonResidentList({{kListLcn, 1}}, kSpc, 0x400)}),
       kSpc,
       ListBytes(cut),
       {"at offset 0x1E0 has an invalid length 40 (32 bytes left)."},
       true},
      {"absurd data size",
       non_resident_with_size(std::int64_t{1} << 40),
       kSpc,
       {},
       {"The attribute list size 1099511627776 is invalid."},
       false},
      {"negative data size",
       non_resident_with_size(-8),
       kSpc,
       {},
       {"The attribute list size -8 is invalid."},
       false},
      {"damaged attribute before the list",
       Record({zero_length_attribute, ResidentList(ListBytes(Entries(2)))}),
       kSpc,
       {},
       {"The attributes of the file record are damaged, FrNumber:42, offset:0x38.",
        "Cannot get the pointer 0x20 attribute."},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemoryIO volume = VolumeOf(128, 1);
    std::copy(c.planted.begin(), c.planted.end(), volume.image.begin() + kListLcn * 512);
    testutil::FaultyIO io(&volume);
    const std::size_t mark = Mark();
    AttrList list(&io, c.spc);
    ASSERT_TRUE(list.Load(c.record.data(), 1024));
    EXPECT_EQ(list.GetEntryCount(), 0);
    EXPECT_EQ(list.GetEntry(0), nullptr);
    const std::string log = LogSince(mark);
    for (const std::string& message : c.messages) EXPECT_NE(log.find(message), std::string::npos) << message;
    EXPECT_NE(log.find("): Failed to get all attribute item in the 0x20 attribute list.\r\n"),
              std::string::npos);
    if (!c.reads_allowed) {
      EXPECT_TRUE(ListReads(io).empty()) << "damage found before any read";
    }
  }
}

// A run inside the volume whose sectors cannot be read: the failure names them.
TEST_F(AttrListTest, UnreadableListRunFailsWithItsSectors) {
  testutil::MemoryIO volume = VolumeOf(128, 1);
  nb::Put64(volume.image, 0x28, 255);  // the volume goes on past what the device holds
  const nb::Bytes record = Record({StandardInformation(), NonResidentList({{200, 1}}, 1, 0x20)});
  AttrList list(&volume, 1);
  ASSERT_TRUE(list.Load(record.data(), 1024));
  const std::size_t mark = Mark();
  EXPECT_EQ(list.GetEntryCount(), 0);
  EXPECT_NE(LogSince(mark).find("Failed to read sector 200(1)."), std::string::npos) << LogSince(mark);
}

}  // namespace
