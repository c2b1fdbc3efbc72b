// The bit array's range rules, the bitmap scanner over hand-made words and pieces,
// and the piecewise reading of bitmap runs from a volume.
#include "engine/ntfs/ntfsbit.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/text.h"
#include "enginetest.h"
#include "memio.h"
#include "testutil.h"

namespace {

using Extent = std::pair<std::int64_t, std::int64_t>;
using Extents = std::vector<Extent>;

// The log is one object per process; every test runs in its own process and points
// the log at its own folder before the first line.
using NtfsBitTest = testutil::EngineTest;

// Collects what a scanner emits; `refuse_after` emits are accepted, the next fails.
struct Collector {
  Extents extents;
  int refuse_after = -1;

  static bool Emit(void* context, std::int64_t first, std::int64_t count) {
    auto* self = static_cast<Collector*>(context);
    if (self->refuse_after >= 0 && static_cast<int>(self->extents.size()) >= self->refuse_after) return false;
    self->extents.emplace_back(first, count);
    return true;
  }
};

std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

std::vector<std::byte> Words(std::initializer_list<std::uint64_t> words) {
  std::vector<std::byte> out;
  for (std::uint64_t w : words)
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((w >> (8 * i)) & 0xFF));
  return out;
}

std::vector<bool> BitsOf(const CNtfsBit& bits) {
  std::vector<bool> out;
  for (std::int64_t i = 0; i < bits.BitCount(); ++i)
    out.push_back(((bits.Data()[i / 8] >> (i % 8)) & 1) != 0);
  return out;
}

TEST_F(NtfsBitTest, SetAndClearRefuseRangesPastTheEndAndChangeNothing) {
  CNtfsBit bits;
  ASSERT_TRUE(bits.Create(10));
  bits.Set(8, 2);  // ends exactly at the bit count
  EXPECT_TRUE(bits.Test(8, 2));
  EXPECT_EQ(LogCount("Set Bitmap failed."), 0);

  struct Case {
    const char* what;
    std::int64_t first;
    std::int64_t count;
  };
  const Case refused[] = {
      {"end one past the bit count", 9, 2},
      {"first below 0", -1, 1},
      {"first above the bit count", 11, 0},
      {"count that would overflow first + count", 1, INT64_MAX},
  };
  for (const Case& c : refused) {
    const std::vector<bool> before = BitsOf(bits);
    bits.Set(c.first, c.count);
    bits.Clear(c.first, c.count);
    EXPECT_EQ(BitsOf(bits), before) << c.what;
  }
  EXPECT_EQ(LogCount("Set Bitmap failed."), 2 * static_cast<int>(std::size(refused)));

  bits.Set(10, 0);  // an empty range at the end is no error
  bits.Clear(8, 2);
  EXPECT_FALSE(bits.Test(8, 1));
  EXPECT_FALSE(bits.Test(9, 1));
  EXPECT_TRUE(bits.Test(0, 0));
  EXPECT_EQ(LogCount("Set Bitmap failed."), 2 * static_cast<int>(std::size(refused)));
}

TEST_F(NtfsBitTest, CreateRoundsUpToWholeBytesAndClearsThem) {
  CNtfsBit bits;
  ASSERT_TRUE(bits.Create(64));
  bits.Set(0, 64);
  ASSERT_TRUE(bits.Create(13));
  EXPECT_EQ(bits.BitCount(), 13);
  EXPECT_EQ(bits.ByteCount(), 2);
  EXPECT_EQ(bits.Data()[0], 0);
  EXPECT_EQ(bits.Data()[1], 0);

  EXPECT_FALSE(bits.Create(-8));
  EXPECT_EQ(bits.BitCount(), 0);
  EXPECT_EQ(bits.ByteCount(), 0);
  EXPECT_EQ(LogCount("Failed to allocate memory in CNtfsBit::Create."), 1);
}

// Ranges that start and end inside bytes, cover whole bytes, or lie in one byte:
// every bit must end as a bit-by-bit model says.
TEST_F(NtfsBitTest, RangesAcrossByteBoundariesChangeExactlyTheirBits) {
  const std::pair<std::int64_t, std::int64_t> ranges[] = {{3, 20}, {0, 8}, {9, 3}, {16, 24}, {7, 1}, {1, 38}};
  for (auto [first, count] : ranges) {
    CNtfsBit bits;
    ASSERT_TRUE(bits.Create(40));
    bits.Set(first, count);
    std::vector<bool> expected(40, false);
    for (std::int64_t i = first; i < first + count; ++i) expected[static_cast<std::size_t>(i)] = true;
    EXPECT_EQ(BitsOf(bits), expected) << first << "+" << count;
    EXPECT_TRUE(bits.Test(first, count));
    EXPECT_FALSE(first > 0 && bits.Test(first - 1, count + 1));
    EXPECT_FALSE(first + count < 40 && bits.Test(first, count + 1));

    bits.Set(0, 40);
    bits.Clear(first, count);
    for (auto&& bit : expected) bit = !bit;
    EXPECT_EQ(BitsOf(bits), expected) << "clear " << first << "+" << count;
  }
}

TEST_F(NtfsBitTest, ScannerTurnsSetBitsIntoExtents) {
  struct Case {
    const char* what;
    std::vector<std::byte> bitmap;
    Extents expected;
  };
  const Case cases[] = {
      {"two words: ones, nibble, top bit",
       Bytes({0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x80}),
       {{0, 16}, {64, 4}, {127, 1}}},
      {"last word all ones reaches the last covered bit", Words({0, ~0ull}), {{64, 64}}},
      {"ones words join into one extent", Words({~0ull, ~0ull, 1}), {{0, 129}}},
      {"mixed word bits alternate", Words({0xA5}), {{0, 1}, {2, 1}, {5, 1}, {7, 1}}},
      {"extent ends on a word of 0", Words({0x8000000000000000ull, 0, 1}), {{63, 1}, {128, 1}}},
      {"all clear", Words({0, 0}), {}},
  };
  for (const Case& c : cases) {
    Collector out;
    BitExtentScanner scanner(&Collector::Emit, &out);
    scanner.BeginAttribute(static_cast<std::int64_t>(c.bitmap.size() / 8));
    EXPECT_TRUE(scanner.ScanPiece(c.bitmap)) << c.what;
    EXPECT_TRUE(scanner.AttributeDone()) << c.what;
    EXPECT_EQ(out.extents, c.expected) << c.what;
    EXPECT_EQ(scanner.Position(), static_cast<std::int64_t>(c.bitmap.size() * 8)) << c.what;
  }
}

TEST_F(NtfsBitTest, OpenExtentCarriesAcrossPiecesAndClosesAtTheWordCount) {
  Collector out;
  BitExtentScanner scanner(&Collector::Emit, &out);
  scanner.BeginAttribute(3);
  EXPECT_TRUE(scanner.ScanPiece(Words({0xFF00000000000000ull})));
  EXPECT_TRUE(out.extents.empty());  // still open at the end of the piece
  // The third word is the last one counted; the fourth lies past the data size.
  EXPECT_TRUE(scanner.ScanPiece(Words({~0ull, 0xF0, ~0ull})));
  EXPECT_EQ(out.extents, (Extents{{56, 72}, {132, 4}}));
  EXPECT_TRUE(scanner.AttributeDone());
  EXPECT_EQ(scanner.Position(), 192);

  // The next attribute goes on from the position reached.
  scanner.BeginAttribute(1);
  EXPECT_TRUE(scanner.ScanPiece(Words({3})));
  EXPECT_EQ(out.extents.back(), Extent(192, 2));
}

TEST_F(NtfsBitTest, CloseTrimsTheOpenExtentAndDropsItWhenNothingIsLeft) {
  Collector out;
  BitExtentScanner scanner(&Collector::Emit, &out);
  scanner.BeginAttribute(2);
  ASSERT_TRUE(scanner.ScanPiece(Words({0xF000000000000000ull})));  // [60, 64) open
  EXPECT_TRUE(scanner.Close(1));
  EXPECT_TRUE(scanner.ScanPiece(Words({0x3ull << 62})));  // [126, 128) closes at the count
  EXPECT_EQ(out.extents, (Extents{{60, 3}, {126, 2}}));

  out.extents.clear();
  BitExtentScanner dropped(&Collector::Emit, &out);
  dropped.BeginAttribute(3);
  ASSERT_TRUE(dropped.ScanPiece(Words({0xC000000000000000ull})));
  EXPECT_TRUE(dropped.Close(2));
  EXPECT_TRUE(out.extents.empty());
}

TEST_F(NtfsBitTest, ZeroWordsCloseTheExtentAndAdvanceUpToTheWordCount) {
  Collector out;
  BitExtentScanner scanner(&Collector::Emit, &out);
  scanner.BeginAttribute(4);
  ASSERT_TRUE(scanner.ScanPiece(Words({~0ull})));
  EXPECT_TRUE(scanner.ScanZeroWords(2));
  EXPECT_EQ(out.extents, (Extents{{0, 64}}));
  EXPECT_EQ(scanner.Position(), 192);
  EXPECT_TRUE(scanner.ScanZeroWords(INT64_MAX));  // no further than the count
  EXPECT_EQ(scanner.Position(), 256);
  EXPECT_TRUE(scanner.AttributeDone());
}

TEST_F(NtfsBitTest, RefusedEmitStopsTheScan) {
  Collector out;
  out.refuse_after = 1;
  BitExtentScanner scanner(&Collector::Emit, &out);
  scanner.BeginAttribute(1);
  EXPECT_FALSE(scanner.ScanPiece(Words({0x0505})));
  EXPECT_EQ(out.extents, (Extents{{0, 1}}));
}

// A volume of 4096-byte clusters whose bitmap is 1500 sectors long, every byte 0x01:
// one set bit every 8 bits.
class BitmapRunsTest : public NtfsBitTest {
 protected:
  static constexpr std::uint16_t kSpc = 8;
  static constexpr std::int64_t kBitmapLcn = 10;

  BitmapRunsTest() : memory_((kBitmapLcn + 200) * kSpc * 512), io_(&memory_) {
    std::fill(memory_.image.begin() + kBitmapLcn * kSpc * 512, memory_.image.end(), 0x01);
  }

  testutil::MemoryIO memory_;
  testutil::FaultyIO io_;
};

TEST_F(BitmapRunsTest, ReadsInPiecesOf1024SectorsAndStopsAtTheWordCount) {
  Collector out;
  BitExtentScanner scanner(&Collector::Emit, &out);
  // 1500 sectors of data in a run of 190 clusters (1520 sectors), and a second run
  // that lies wholly past the data size.
  scanner.BeginAttribute(1500 * 512 / 8);
  const std::vector<RunEntry> runs = {{kBitmapLcn, 0, 190}, {kBitmapLcn + 190, 190, 10}};
  EXPECT_EQ(ScanBitmapRuns(&io_, kSpc, runs, scanner), BitmapRead::kDone);

  ASSERT_EQ(io_.log.size(), 2u);
  EXPECT_EQ(io_.log[0].sector, kBitmapLcn * kSpc);
  EXPECT_EQ(io_.log[0].count, 1024);
  EXPECT_EQ(io_.log[1].sector, kBitmapLcn * kSpc + 1024);
  EXPECT_EQ(io_.log[1].count, 1520 - 1024);
  ASSERT_EQ(out.extents.size(), 1500u * 512);
  EXPECT_EQ(out.extents.front(), Extent(0, 1));
  EXPECT_EQ(out.extents.back(), Extent((1500 * 512 - 1) * 8, 1));
}

TEST_F(BitmapRunsTest, SparseRunReadsAsZerosWithoutTouchingTheVolume) {
  Collector out;
  BitExtentScanner scanner(&Collector::Emit, &out);
  scanner.BeginAttribute(2 * 4096 / 8);
  const std::vector<RunEntry> runs = {{-1, 0, 1}, {kBitmapLcn, 1, 1}};
  EXPECT_EQ(ScanBitmapRuns(&io_, kSpc, runs, scanner), BitmapRead::kDone);
  ASSERT_EQ(io_.log.size(), 1u);
  ASSERT_FALSE(out.extents.empty());
  EXPECT_EQ(out.extents.front(), Extent(4096 * 8, 1));
}

TEST_F(BitmapRunsTest, ReadFailureAndUnaddressableRunsAreReported) {
  Collector out;
  BitExtentScanner scanner(&Collector::Emit, &out);
  scanner.BeginAttribute(INT64_MAX);
  io_.fail_read_at = 2;
  EXPECT_EQ(ScanBitmapRuns(&io_, kSpc, {{kBitmapLcn, 0, 190}}, scanner), BitmapRead::kReadFailed);

  BitExtentScanner again(&Collector::Emit, &out);
  again.BeginAttribute(INT64_MAX);
  EXPECT_EQ(ScanBitmapRuns(&io_, kSpc, {{INT64_MAX / 4, 0, 1}}, again), BitmapRead::kBadRun);
  EXPECT_EQ(ScanBitmapRuns(&io_, kSpc, {{1, 0, INT64_MAX / 4}}, again), BitmapRead::kBadRun);
}

TEST_F(NtfsBitTest, ResidentValueIsScannedToItsLastByte) {
  Collector out;
  BitExtentScanner scanner(&Collector::Emit, &out);
  // Ten bytes: one whole word and a two-byte tail padded with zeros.
  EXPECT_TRUE(ScanResidentBitmap(Bytes({0xFF, 0, 0, 0, 0, 0, 0, 0x80, 0x01, 0x03}), scanner));
  EXPECT_EQ(out.extents, (Extents{{0, 8}, {63, 2}, {72, 2}}));
}

TEST_F(NtfsBitTest, ExtentSetMergesAndAnswersWithOneExtent) {
  ExtentMap map;
  extents::Insert(map, 10, 5);
  extents::Insert(map, 30, 5);
  extents::Insert(map, 15, 2);  // touches the end of [10, 15)
  extents::Insert(map, 25, 5);  // touches the start of [30, 35)
  extents::Insert(map, 40, 0);  // empty: nothing
  EXPECT_EQ(map, (ExtentMap{{10, 7}, {25, 10}}));
  EXPECT_TRUE(extents::Holds(map, 10, 7));
  EXPECT_FALSE(extents::Holds(map, 16, 10));  // spans a gap
  EXPECT_FALSE(extents::Holds(map, 9, 1));
  extents::Insert(map, 12, 20);  // swallows both
  EXPECT_EQ(map, (ExtentMap{{10, 25}}));
  extents::Insert(map, 20, 3);  // inside: nothing changes
  EXPECT_EQ(map, (ExtentMap{{10, 25}}));
  extents::Insert(map, INT64_MAX - 1, INT64_MAX);  // no overflow at the top
  EXPECT_EQ(map.rbegin()->first, INT64_MAX - 1);
  EXPECT_EQ(map.rbegin()->second, 1);
}

}  // namespace
