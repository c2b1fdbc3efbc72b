// The replays the power-cut, undo and interrupted-conversion tests share: which
// writes a cut leaves, over a short run with a flush the device refused and a write
// it refused.
#include "recording.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memio.h"

namespace {

using testutil::RecordingIO;

// The first byte of each of the six sectors, '.' for a sector never written.
std::string Marks(const std::vector<std::uint8_t>& image) {
  std::string marks;
  for (std::size_t s = 0; s < 6; ++s)
    marks += image[s * kSectorSize] == 0 ? '.' : static_cast<char>(image[s * kSectorSize]);
  return marks;
}

TEST(RecordingReplay, a_cut_leaves_what_a_completed_flush_made_durable_and_the_chosen_pending_writes) {
  testutil::MemoryIO disk(6 * kSectorSize);
  RecordingIO io(&disk);
  io.fail_flush_at = 2;
  io.fail_write_at = 4;
  const auto write = [&io](std::int64_t sector, char mark) {
    std::vector<std::uint8_t> data(kSectorSize, static_cast<std::uint8_t>(mark));
    return io.WriteSectors(data.data(), sector, 1);
  };
  // 0 a, 1 flush, 2 b, 3 c, 4 flush refused, 5 d refused, 6 e, 7 undo file durable,
  // 8 flush, 9 f.
  ASSERT_EQ(write(0, 'a'), 1);
  ASSERT_EQ(io.Flush(), 1);
  ASSERT_EQ(write(1, 'b'), 1);
  ASSERT_EQ(write(2, 'c'), 1);
  ASSERT_EQ(io.Flush(), 0);
  ASSERT_EQ(write(3, 'd'), 0);
  ASSERT_EQ(write(4, 'e'), 1);
  io.MarkDurable(100);
  ASSERT_EQ(io.Flush(), 1);
  ASSERT_EQ(write(5, 'f'), 1);
  ASSERT_EQ(io.events.size(), 10u);
  EXPECT_EQ(io.WriteCount(), 6u);

  const std::vector<std::uint8_t> blank(6 * kSectorSize);
  const auto none = [](std::size_t) { return false; };
  const auto all = [](std::size_t) { return true; };
  const auto odd = [](std::size_t i) { return i % 2 == 1; };
  struct Case {
    std::size_t cut;
    std::function<bool(std::size_t)> keep;
    std::size_t durable_events;
    std::size_t pending;
    const char* marks;
  };
  const Case cases[] = {
      {1, all, 0, 1, "a....."},  // nothing flushed yet: the write may or may not be there
      {1, none, 0, 1, "......"},  {2, none, 2, 0, "a....."},  // the first flush makes it durable
      {8, none, 2, 4, "a....."},                              // the refused flush makes nothing durable
      {8, all, 2, 4, "abc.e."},                               // the refused write is never on the disk
      {8, odd, 2, 4, "a.c.e."},                               // pending b c d e: the second and fourth kept
      {10, none, 9, 1, "abc.e."}, {99, all, 9, 1, "abc.ef"},  // past the end: the whole run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cut before event " + std::to_string(c.cut));
    EXPECT_EQ(testutil::DurableEvents(io.events, c.cut), c.durable_events);
    EXPECT_EQ(testutil::PendingWrites(io.events, c.cut), c.pending);
    EXPECT_EQ(Marks(testutil::AfterPowerCut(blank, io.events, c.cut, c.keep)), c.marks);
  }
  // Killed after a number of writes: every one before is there, refused ones excepted.
  EXPECT_EQ(Marks(testutil::AfterWrites(blank, io.events, 4)), "abc...");
  EXPECT_EQ(Marks(testutil::AfterWrites(blank, io.events, 5)), "abc.e.");
  EXPECT_EQ(testutil::DurableUndoBytes(io.events, 7), 0);
  EXPECT_EQ(testutil::DurableUndoBytes(io.events, 8), 100);
  EXPECT_EQ(Marks(disk.image), "abc.ef");
}

}  // namespace
