// Mapping pairs: decoding into runs, damaged pairs, the encoder's byte layout, and
// encoder output decoded back.
#include "engine/ntfs/datarun.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/text.h"
#include "enginetest.h"
#include "testutil.h"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kPairsOffset = 0x40;

struct DecodedRun {
  std::int64_t lcn;
  std::int64_t vcn;
  std::int64_t length;
  bool operator==(const DecodedRun&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DecodedRun& r) {
  return os << "{lcn " << r.lcn << ", vcn " << r.vcn << ", length " << r.length << "}";
}

std::vector<DecodedRun> RunsOf(DataRun& runs) {
  std::vector<DecodedRun> out;
  for (std::int64_t i = 0; i < runs.GetRunCount(); ++i) {
    const RunEntry* r = runs.GetRun(i);
    out.push_back({r->Lcn, r->Vcn, r->Length});
  }
  return out;
}

void Put(std::vector<std::uint8_t>& b, std::size_t offset, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A non-resident $DATA attribute whose mapping pairs are exactly `pairs` (the length
// field covers them and nothing more, so a list without a terminator ends at the
// attribute's end).
std::vector<std::uint8_t> NonResident(const std::vector<std::uint8_t>& pairs,
                                      std::size_t pairs_offset = kPairsOffset) {
  std::vector<std::uint8_t> a(pairs_offset + pairs.size());
  Put(a, 0x00, 0x80, 4);
  Put(a, 0x04, a.size(), 4);
  a[0x08] = 1;
  Put(a, 0x20, pairs_offset, 2);
  Put(a, 0x28, 0x123000, 8);  // sizes: markers the encoder must carry over
  Put(a, 0x30, 0x122FFF, 8);
  Put(a, 0x38, 0x122FFF, 8);
  std::copy(pairs.begin(), pairs.end(), a.begin() + static_cast<std::ptrdiff_t>(pairs_offset));
  return a;
}

std::vector<std::uint8_t> Resident() {
  std::vector<std::uint8_t> a(0x20);
  Put(a, 0x00, 0x80, 4);
  Put(a, 0x04, a.size(), 4);
  Put(a, 0x10, 8, 4);
  Put(a, 0x14, 0x18, 2);
  return a;
}

bytes::Span SpanOf(const std::vector<std::uint8_t>& b) {
  return bytes::View(b.data(), b.size());
}

// The log opens once per process (each test runs in its own); cases of one table
// read what was appended since their mark.
class DataRunTest : public testutil::EngineTest {
 protected:
};

struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> pairs;
  std::vector<DecodedRun> runs;
};

TEST_F(DataRunTest, DecodesMappingPairs) {
  const DecodeCase cases[] = {
      {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, {{0x5634, 0, 0x18}}},
      {"negative second offset is sign-extended",
       {0x21, 0x30, 0x00, 0x10, 0x21, 0x10, 0x00, 0xF1, 0x00},
       {{0x1000, 0, 0x30}, {0x100, 0x30, 0x10}}},
      {"three-byte negative offset",
       {0x31, 0x01, 0x00, 0x00, 0x20, 0x31, 0x01, 0x00, 0x00, 0xF0, 0x00},
       {{0x200000, 0, 1}, {0x100000, 1, 1}}},
      {"sparse run keeps the running LCN",
       {0x21, 0x10, 0x00, 0x10, 0x01, 0x10, 0x21, 0x08, 0x00, 0x01, 0x00},
       {{0x1000, 0, 0x10}, {-1, 0x10, 0x10}, {0x1100, 0x20, 8}}},
      {"eight-byte offset", {0x81, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0x00}, {{std::int64_t{1} << 40, 0, 1}}},
      {"eight-byte length", {0x18, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0x00}, {{1, 0, std::int64_t{1} << 32}}},
      {"largest LCN", {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {{kMax, 0, 1}}},
      {"list ends with the bytes, no terminator", {0x11, 0x05, 0x20}, {{0x20, 0, 5}}},
      {"bytes after the terminator are ignored",
       {0x11, 0x05, 0x20, 0x00, 0x11, 0x05, 0x20, 0x00},
       {{0x20, 0, 5}}},
      {"empty list", {0x00}, {}},
      {"no pairs at all", {}, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = Mark();
    DataRun runs;
    ASSERT_TRUE(runs.InitFromAttribute(SpanOf(NonResident(c.pairs))));
    EXPECT_EQ(RunsOf(runs), c.runs);
    EXPECT_EQ(runs.Runs().size(), c.runs.size());
    EXPECT_EQ(runs.GetRun(-1), nullptr);
    EXPECT_EQ(runs.GetRun(static_cast<std::int64_t>(c.runs.size())), nullptr);
    EXPECT_EQ(LogSince(mark), "") << "a list that decodes logs nothing, even an empty one";
  }
}

TEST_F(DataRunTest, DamagedPairsFailTheWholeDecode) {
  const DecodeCase cases[] = {
      {"length width above 8", {0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, {}},
      {"offset width above 8", {0x91, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, {}},
      {"pair runs past the bytes", {0x21, 0x18, 0x34}, {}},
      {"second pair runs past the bytes", {0x11, 0x05, 0x20, 0x31, 0x01, 0x00}, {}},
      {"first LCN negative", {0x11, 0x05, 0xF0, 0x00}, {}},
      {"running LCN goes negative", {0x11, 0x05, 0x10, 0x11, 0x05, 0xE0, 0x00}, {}},
      {"LCN sum overflows",
       {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81,
        0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
       {}},
      {"length above the signed range",
       {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
       {}},
      {"VCN sum overflows",
       {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x11, 0x01, 0x01, 0x00},
       {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = Mark();
    DataRun runs;
    ASSERT_TRUE(runs.InitFromAttribute(SpanOf(NonResident(c.pairs))));
    EXPECT_EQ(runs.GetRunCount(), 0);
    EXPECT_EQ(runs.GetRun(0), nullptr);
    EXPECT_TRUE(runs.Runs().empty()) << "no runs of the good pairs before the damage are kept";
    EXPECT_NE(LogSince(mark).find("datarun.cpp("), std::string::npos);
    EXPECT_NE(LogSince(mark).find("): Failed to initialize data run list.\r\n"), std::string::npos);
  }
}

TEST_F(DataRunTest, EachInitServesOneAttribute) {
  DataRun runs;
  ASSERT_TRUE(runs.InitFromAttribute(SpanOf(NonResident({0x11, 0x05, 0x20, 0x00}))));
  EXPECT_EQ(RunsOf(runs), (std::vector<DecodedRun>{{0x20, 0, 5}}));

  // A resident attribute has no clusters: the runs of the previous one must go.
  ASSERT_TRUE(runs.InitFromAttribute(SpanOf(Resident())));
  EXPECT_EQ(runs.GetRunCount(), 0);
  EXPECT_EQ(runs.GetRun(0), nullptr);

  ASSERT_TRUE(runs.InitFromAttribute(SpanOf(NonResident({0x11, 0x07, 0x30, 0x11, 0x01, 0x01, 0x00}))));
  EXPECT_EQ(RunsOf(runs), (std::vector<DecodedRun>{{0x30, 0, 7}, {0x31, 7, 1}}));

  runs.Clear();
  EXPECT_EQ(runs.GetRunCount(), 0);
  EXPECT_TRUE(runs.Runs().empty());
}

TEST_F(DataRunTest, PairsAreBoundedByTheAttribute) {
  // A length field beyond the bytes handed over: only the bytes handed over count.
  std::vector<std::uint8_t> attribute = NonResident({0x11, 0x05, 0x20, 0x11, 0x05, 0x20});
  Put(attribute, 0x04, 0x1000, 4);
  DataRun runs;
  ASSERT_TRUE(runs.InitFromAttribute(bytes::View(attribute.data(), kPairsOffset + 3)));
  EXPECT_EQ(RunsOf(runs), (std::vector<DecodedRun>{{0x20, 0, 5}}));

  // The length field shorter than the bytes: the pairs end at the length.
  Put(attribute, 0x04, kPairsOffset + 3, 4);
  ASSERT_TRUE(runs.InitFromAttribute(SpanOf(attribute)));
  EXPECT_EQ(RunsOf(runs), (std::vector<DecodedRun>{{0x20, 0, 5}}));
}

TEST_F(DataRunTest, DamagedHeaderIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> attribute;
  };
  std::vector<std::uint8_t> offset_past_end = NonResident({0x11, 0x05, 0x20, 0x00});
  Put(offset_past_end, 0x20, offset_past_end.size() + 8, 2);
  std::vector<std::uint8_t> offset_inside_header = NonResident({0x11, 0x05, 0x20, 0x00});
  Put(offset_inside_header, 0x20, 0x20, 2);
  std::vector<std::uint8_t> cut_header = NonResident({});
  cut_header.resize(0x30);
  const Case cases[] = {
      {"mapping pairs offset past the attribute", offset_past_end},
      {"mapping pairs offset inside the header", offset_inside_header},
      {"non-resident header cut short", cut_header},
      {"fewer bytes than any attribute header", std::vector<std::uint8_t>(0x10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataRun runs;
    EXPECT_FALSE(runs.InitFromAttribute(SpanOf(c.attribute)));
    EXPECT_EQ(runs.GetRunCount(), 0);
  }
}

struct EncodeCase {
  const char* name;
  std::vector<ClusterExtent> extents;
  std::vector<std::uint8_t> pairs;  // terminator included
};

// Encodes into a buffer filled with a marker and checks the header, the pairs, the
// padding and that nothing behind the attribute was touched.
TEST_F(DataRunTest, EncodesExtentsInFewestBytes) {
  const EncodeCase cases[] = {
      {"single extent", {{0x1234, 0x80}}, {0x22, 0x80, 0x00, 0x34, 0x12, 0x00}},
      {"lower second LCN: negative offset",
       {{0x1234, 0x80}, {0x1000, 0x10}},
       {0x22, 0x80, 0x00, 0x34, 0x12, 0x21, 0x10, 0xCC, 0xFD, 0x00}},
      {"sparse between two: offset from the one before it",
       {{0x100, 0x10}, {-1, 0x20}, {0x180, 0x08}},
       {0x21, 0x10, 0x00, 0x01, 0x01, 0x20, 0x21, 0x08, 0x80, 0x00, 0x00}},
      {"leading sparse: first offset from 0", {{-1, 4}, {0x20, 1}}, {0x01, 0x04, 0x11, 0x01, 0x20, 0x00}},
      {"count 0x7F in one byte", {{0x10, 0x7F}}, {0x11, 0x7F, 0x10, 0x00}},
      {"count 0x80 in two bytes", {{0x10, 0x80}}, {0x12, 0x80, 0x00, 0x10, 0x00}},
      {"count 0x8000 in three bytes", {{0x10, 0x8000}}, {0x13, 0x00, 0x80, 0x00, 0x10, 0x00}},
      {"count 0x7FFFFFFF in four bytes", {{0x10, 0x7FFFFFFF}}, {0x14, 0xFF, 0xFF, 0xFF, 0x7F, 0x10, 0x00}},
      {"count 0xFFFFFFFF in five bytes",
       {{0x10, 0xFFFFFFFF}},
       {0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0x00}},
      {"count 0 has no length bytes", {{0x10, 0}}, {0x10, 0x10, 0x00}},
      {"offset 0x7F in one byte", {{0x7F, 1}}, {0x11, 0x01, 0x7F, 0x00}},
      {"offset -0x80 in one byte", {{0x100, 1}, {0x80, 1}}, {0x21, 0x01, 0x00, 0x01, 0x11, 0x01, 0x80, 0x00}},
      {"offset -0x81 in two bytes",
       {{0x100, 1}, {0x7F, 1}},
       {0x21, 0x01, 0x00, 0x01, 0x21, 0x01, 0x7F, 0xFF, 0x00}},
      {"offset 0 as one zero byte", {{5, 1}, {5, 1}}, {0x11, 0x01, 0x05, 0x11, 0x01, 0x00, 0x00}},
      {"LCN 2^40 in six bytes", {{std::int64_t{1} << 40, 1}}, {0x61, 0x01, 0, 0, 0, 0, 0, 0x01, 0x00}},
      {"largest LCN in eight bytes",
       {{kMax, 1}},
       {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},
      {"no extents: the terminator alone", {}, {0x00}},
      {"empty sparse extent left out, not a terminator",
       {{0x10, 1}, {-1, 0}, {0x20, 1}},
       {0x11, 0x01, 0x10, 0x11, 0x01, 0x10, 0x00}},
  };
  const std::vector<std::uint8_t> header = NonResident({0x11, 0x01, 0x01, 0x00});
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(2048, 0xEE);
    const std::uint32_t length =
        EncodeMappingPairs(SpanOf(header), c.extents, bytes::MutableView(out.data(), out.size()));
    const std::size_t expected_length = (kPairsOffset + c.pairs.size() + 7) / 8 * 8;
    ASSERT_EQ(length, expected_length);
    EXPECT_EQ(bytes::ReadOr<std::uint32_t>(SpanOf(out), 0x04, 0), length)
        << "length field holds the final length";
    for (std::size_t i = 0; i < kPairsOffset; ++i) {
      if (i >= 0x04 && i < 0x08) continue;  // the length field
      EXPECT_EQ(out[i], header[i]) << "header byte " << i;
    }
    EXPECT_EQ(
        std::vector<std::uint8_t>(out.begin() + kPairsOffset, out.begin() + kPairsOffset + c.pairs.size()),
        c.pairs);
    for (std::size_t i = kPairsOffset + c.pairs.size(); i < length; ++i)
      EXPECT_EQ(out[i], 0) << "padding " << i;
    for (std::size_t i = length; i < out.size(); ++i)
      ASSERT_EQ(out[i], 0xEE) << "written past the attribute " << i;
  }
}

// Whatever the encoder writes, the decoder must read back as the same extents.
TEST_F(DataRunTest, EncodedExtentsDecodeBackUnchanged) {
  std::mt19937_64 random(20240611);
  const int bit_widths[] = {1, 7, 8, 15, 16, 23, 24, 31, 32, 40, 48, 55, 56, 62, 63};
  auto pick_lcn = [&]() -> Lcn {
    const int bits = bit_widths[random() % std::size(bit_widths)];
    return static_cast<Lcn>(random() & ((std::uint64_t{1} << bits) - 1));
  };
  const std::uint32_t counts[] = {0,        1,        0x7F,       0x80,       0x7FFF,    0x8000,
                                  0x7FFFFF, 0x800000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  const std::vector<std::uint8_t> header = NonResident({});
  for (int list = 0; list < 300; ++list) {
    std::vector<ClusterExtent> extents(1 + random() % 40);
    for (ClusterExtent& e : extents) {
      e.Lcn = random() % 5 == 0 ? -1 : pick_lcn();
      e.Count = random() % 2 ? counts[random() % std::size(counts)] : static_cast<std::uint32_t>(random());
    }
    std::vector<std::uint8_t> out(2048);
    const std::uint32_t length =
        EncodeMappingPairs(SpanOf(header), extents, bytes::MutableView(out.data(), out.size()));
    ASSERT_GT(length, 0u);
    DataRun runs;
    ASSERT_TRUE(runs.InitFromAttribute(bytes::View(out.data(), length)));
    std::vector<DecodedRun> expected;
    Vcn vcn = 0;
    for (const ClusterExtent& e : extents) {
      if (e.Lcn == -1 && e.Count == 0) continue;  // covers nothing and is left out
      expected.push_back({e.Lcn, vcn, e.Count});
      vcn += e.Count;
    }
    ASSERT_EQ(RunsOf(runs), expected) << "list " << list;
  }
}

TEST_F(DataRunTest, EncoderStopsOncePastOneRecord) {
  // Every pair is 10 bytes (an 8-byte offset): after 96 pairs the attribute ends at
  // exactly 1024, which is not yet past it; the 97th pair crosses and is the last.
  std::vector<ClusterExtent> extents;
  for (int i = 0; i < 200; ++i)
    extents.push_back({(std::int64_t{1} << 60) + (i % 2 ? (std::int64_t{1} << 56) : 0), 1});
  std::vector<std::uint8_t> out(4096);
  const std::size_t mark = Mark();
  const std::uint32_t length =
      EncodeMappingPairs(SpanOf(NonResident({})), extents, bytes::MutableView(out.data(), out.size()));
  EXPECT_EQ(length, 1040u);  // 0x40 + 97 x 10 + terminator, rounded up to 8
  DataRun runs;
  ASSERT_TRUE(runs.InitFromAttribute(bytes::View(out.data(), length)));
  const std::vector<DecodedRun> decoded = RunsOf(runs);
  ASSERT_EQ(decoded.size(), 97u);
  for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ(decoded[i].lcn, extents[i].Lcn) << i;
  EXPECT_NE(LogSince(mark).find("only 97 were encoded"), std::string::npos);
}

TEST_F(DataRunTest, EncoderRefusesWhatItCannotWrite) {
  const std::vector<ClusterExtent> extents = {{0x1234, 0x80}};  // 0x40 + 6 bytes: 0x48
  std::vector<std::uint8_t> resident = Resident();
  std::vector<std::uint8_t> short_header = NonResident({});
  short_header.resize(0x30);
  std::vector<std::uint8_t> pairs_in_header = NonResident({});
  Put(pairs_in_header, 0x20, 0x18, 2);
  std::vector<std::uint8_t> pairs_past_header = NonResident({});
  Put(pairs_past_header, 0x20, 0x48, 2);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> header;
    std::vector<ClusterExtent> extents;
    std::size_t out_size;
  };
  const Case cases[] = {
      {"resident header", resident, extents, 0x100},
      {"header shorter than its fixed part", short_header, extents, 0x100},
      {"mapping pairs offset inside the fixed part", pairs_in_header, extents, 0x100},
      {"mapping pairs offset past the header bytes", pairs_past_header, extents, 0x100},
      {"output one byte short of the padded length", NonResident({}), extents, 0x47},
      {"output shorter than the header", NonResident({}), extents, 0x20},
      {"LCN below -1", NonResident({}), {{0x10, 1}, {-2, 1}}, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly sized, so the sanitizer sees any write past the end.
    std::vector<std::uint8_t> out(c.out_size, 0xEE);
    EXPECT_EQ(EncodeMappingPairs(SpanOf(c.header), c.extents, bytes::MutableView(out.data(), out.size())),
              0u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(c.out_size, 0xEE)) << "a refused encode leaves the buffer alone";
  }
  std::vector<std::uint8_t> exact(0x48);
  EXPECT_EQ(
      EncodeMappingPairs(SpanOf(NonResident({})), extents, bytes::MutableView(exact.data(), exact.size())),
      0x48u);
}

// The cluster-size change and the shrink rewrite an attribute inside its record: the
// output may be the very bytes of the header.
TEST_F(DataRunTest, EncodesInPlaceOverItsOwnHeader) {
  std::vector<std::uint8_t> attribute = NonResident({0x11, 0x01, 0x01, 0x11, 0x01, 0x01, 0x00, 0x00});
  attribute.resize(0x100, 0xAA);
  const std::vector<std::uint8_t> before = attribute;
  const std::uint32_t length = EncodeMappingPairs(SpanOf(attribute), {{0x5634, 0x18}},
                                                  bytes::MutableView(attribute.data(), attribute.size()));
  ASSERT_EQ(length, 0x48u);
  EXPECT_TRUE(std::equal(before.begin() + 0x08, before.begin() + kPairsOffset, attribute.begin() + 0x08));
  DataRun runs;
  ASSERT_TRUE(runs.InitFromAttribute(bytes::View(attribute.data(), length)));
  EXPECT_EQ(RunsOf(runs), (std::vector<DecodedRun>{{0x5634, 0, 0x18}}));
}

TEST(RunsInsideVolume, RunsWithClustersMustLieInside) {
  struct Case {
    const char* name;
    std::vector<RunEntry> runs;
    bool inside;
  };
  const Case cases[] = {
      {"no runs", {}, true},
      {"ends at the last cluster", {{0, 0, 6}, {6, 6, 4}}, true},
      {"one cluster past the end", {{0, 0, 6}, {5, 6, 6}}, false},
      {"starts at the cluster count", {{10, 0, 1}}, false},
      {"sparse runs have no clusters", {{-1, 0, 1000}, {2, 1000, 3}}, true},
      {"zero-length run has no clusters", {{50, 0, 0}}, true},
      {"negative LCN that is not sparse", {{-5, 0, 1}}, false},
      {"negative length", {{2, 0, -1}}, false},
      {"end overflows", {{kMax - 1, 0, 10}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(RunsInsideVolume(c.runs, 10), c.inside) << c.name;
}

}  // namespace
