// The relocation machinery on its own: extent merging, the staged volume of the
// checking pass and its write plan, the write coalescer, and the check that refuses a
// plan which would copy data onto data.
#include "engine/restructure/relocate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/ntfs/ntfsbit.h"
#include "engine/restructure/stagedio.h"
#include "enginetest.h"
#include "memio.h"

namespace {

using testutil::FaultyIO;
using testutil::MemoryIO;

std::vector<std::uint8_t> Pattern(std::size_t sectors, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(sectors * 512);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i / 512);
  return bytes;
}

// ---------------------------------------------------------------------------
// MergeExtents and the extent sets
// ---------------------------------------------------------------------------

TEST(MergeExtentsTest, joins_continuing_extents_but_never_across_a_sparse_one) {
  struct Case {
    std::vector<ClusterExtent> in;
    std::vector<ClusterExtent> out;
  };
  const Case cases[] = {
      {{{100, 5}, {105, 3}, {-1, 4}, {108, 2}}, {{100, 8}, {-1, 4}, {108, 2}}},
      {{{-1, 2}, {-1, 3}}, {{-1, 2}, {-1, 3}}},
      {{{10, 1}, {12, 1}, {13, 1}}, {{10, 1}, {12, 2}}},
      {{}, {}},
      // A join that would overflow the 32-bit count stays two extents.
      {{{0, 0xFFFFFFF0u}, {0xFFFFFFF0ll, 0x20}}, {{0, 0xFFFFFFF0u}, {0xFFFFFFF0ll, 0x20}}},
  };
  for (const Case& c : cases) {
    std::vector<ClusterExtent> list = c.in;
    MergeExtents(list);
    ASSERT_EQ(list.size(), c.out.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].Lcn, c.out[i].Lcn);
      EXPECT_EQ(list[i].Count, c.out[i].Count);
    }
  }
}

TEST(ExtentSetTest, erase_splits_and_overlap_finds_the_first_unit) {
  ExtentMap map;
  extents::Insert(map, 10, 10);  // [10, 20)
  extents::Insert(map, 30, 5);   // [30, 35)
  extents::Erase(map, 12, 3);    // [10, 12) [15, 20) [30, 35)
  EXPECT_EQ(map, (ExtentMap{{10, 2}, {15, 5}, {30, 5}}));
  extents::Erase(map, 18, 14);  // [10, 12) [15, 18) [32, 35)
  EXPECT_EQ(map, (ExtentMap{{10, 2}, {15, 3}, {32, 3}}));
  extents::Erase(map, 0, 100);
  EXPECT_TRUE(map.empty());

  extents::Insert(map, 10, 10);
  EXPECT_EQ(extents::FirstOverlap(map, 0, 10), -1);
  EXPECT_EQ(extents::FirstOverlap(map, 0, 11), 10);
  EXPECT_EQ(extents::FirstOverlap(map, 15, 100), 15);
  EXPECT_EQ(extents::FirstOverlap(map, 20, 5), -1);
}

// ---------------------------------------------------------------------------
// The staged volume
// ---------------------------------------------------------------------------

class StagedIOTest : public testutil::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    disk_.image = Pattern(64, 1);
    staged_.Attach(&disk_, 64);
  }
  MemoryIO disk_;
  StagedIO staged_;
};

TEST_F(StagedIOTest, checking_writes_reach_only_the_reads_of_the_checking_pass) {
  const std::vector<std::uint8_t> before = disk_.image;
  const std::vector<std::uint8_t> data = Pattern(2, 0xA0);
  ASSERT_EQ(staged_.WriteSectors(data.data(), 5, 2), 1);
  std::vector<std::uint8_t> read(4 * 512);
  ASSERT_EQ(staged_.ReadSectors(read.data(), 4, 4), 1);
  EXPECT_EQ(std::memcmp(read.data(), disk_.image.data() + 4 * 512, 512), 0);
  EXPECT_EQ(std::memcmp(read.data() + 512, data.data(), 1024), 0);
  EXPECT_EQ(disk_.image, before);
  EXPECT_EQ(disk_.writes, 0);
  EXPECT_TRUE(staged_.Planned(5, 2));
  EXPECT_FALSE(staged_.Planned(4, 2));
}

TEST_F(StagedIOTest, a_planned_copy_reads_as_its_source_and_keeps_staged_records) {
  // A record rewritten in place, then its whole area copied: the copy holds the
  // rewritten record, as it will on disk.
  const std::vector<std::uint8_t> record = Pattern(1, 0xC0);
  ASSERT_EQ(staged_.WriteSectors(record.data(), 11, 1), 1);
  ASSERT_TRUE(staged_.StageCopy(10, 40, 4));
  std::vector<std::uint8_t> read(4 * 512);
  ASSERT_EQ(staged_.ReadSectors(read.data(), 40, 4), 1);
  EXPECT_EQ(std::memcmp(read.data(), disk_.image.data() + 10 * 512, 512), 0);
  EXPECT_EQ(std::memcmp(read.data() + 512, record.data(), 512), 0);
  EXPECT_EQ(std::memcmp(read.data() + 1024, disk_.image.data() + 12 * 512, 1024), 0);
  // A later write over the source does not change the copy.
  const std::vector<std::uint8_t> later = Pattern(4, 0xE0);
  ASSERT_EQ(staged_.WriteSectors(later.data(), 10, 4), 1);
  std::vector<std::uint8_t> again(4 * 512);
  ASSERT_EQ(staged_.ReadSectors(again.data(), 40, 4), 1);
  EXPECT_EQ(again, read);
  EXPECT_EQ(disk_.writes, 0);
}

TEST_F(StagedIOTest, the_writing_pass_may_write_only_what_was_planned) {
  const std::vector<std::uint8_t> data = Pattern(2, 0x50);
  ASSERT_EQ(staged_.WriteSectors(data.data(), 20, 2), 1);
  ASSERT_TRUE(staged_.StageCopy(0, 30, 3));
  staged_.SetChecking(false);

  EXPECT_EQ(staged_.WriteSectors(data.data(), 20, 2), 1);
  EXPECT_EQ(staged_.WriteSectors(data.data(), 31, 2), 1);
  const std::vector<std::uint8_t> before = disk_.image;
  EXPECT_EQ(staged_.WriteSectors(data.data(), 21, 2), 0);  // one sector past the plan
  EXPECT_EQ(staged_.WriteSectors(data.data(), 2, 1), 0);
  EXPECT_EQ(disk_.image, before);
  EXPECT_NE(LogText().find("which the checking pass did not plan"), std::string::npos);
}

TEST_F(StagedIOTest, a_write_or_copy_outside_the_volume_is_a_plan_fault) {
  const std::vector<std::uint8_t> data = Pattern(2, 0);
  EXPECT_EQ(staged_.WriteSectors(data.data(), 63, 2), 0);
  EXPECT_TRUE(staged_.PlanFault());
  staged_.Reset();
  EXPECT_FALSE(staged_.StageCopy(62, 10, 4));
  EXPECT_TRUE(staged_.PlanFault());
}

TEST_F(StagedIOTest, reading_back_bulk_data_in_the_checking_pass_fails) {
  const std::vector<std::uint8_t> bulk(65 * 512, 0xFF);
  disk_.image.resize(200 * 512);
  staged_.Attach(&disk_, 200);
  ASSERT_EQ(staged_.WriteSectors(bulk.data(), 100, 65), 1);
  std::vector<std::uint8_t> read(512);
  EXPECT_EQ(staged_.ReadSectors(read.data(), 150, 1), 0);
  EXPECT_EQ(staged_.ReadSectors(read.data(), 99, 1), 1);
}

// ---------------------------------------------------------------------------
// The coalescer and the plan check, through a minimal restructuring
// ---------------------------------------------------------------------------

class TestRelocator final : public CRelocator {
 public:
  TestRelocator(IO* disk, SectorNo sectors, IProgress* progress) : CRelocator("ntfstest") {
    m_Io.Attach(disk, sectors);
    m_Progress = progress;
    m_S = 1;
    m_T = sectors;
  }
  void Write(bool checking) {
    m_Checking = checking ? 1 : 0;
    m_Io.SetChecking(checking);
  }
  using CRelocator::AddForbidden;
  using CRelocator::AddLive;
  using CRelocator::CopyClusters;
  using CRelocator::FlushCoalesced;
  using CRelocator::PlanOccupy;
  using CRelocator::SetMustEmpty;
  using CRelocator::VerifyPlan;
  using CRelocator::WriteCoalesced;

 private:
  std::u16string MovedText(int) override { return u""; }
  std::u16string BitmapText(int) override { return u""; }
  bool PlanAttribute(RecordNo, const Attribute&, const std::vector<RunEntry>&, bool,
                     std::vector<ClusterExtent>&, bool*) override {
    return true;
  }
  void UndoRecordMoves() override {}
  bool RunRecordMoves(RecordNo, bool) override { return true; }
  const char16_t* FragmentReport() override { return u""; }
};

class RelocatorTest : public testutil::ProgressEngineTest {
 protected:
  void SetUp() override {
    ProgressEngineTest::SetUp();
    disk_.image = Pattern(kSectors, 1);
    faulty_ = std::make_unique<FaultyIO>(&disk_);
    r_ = std::make_unique<TestRelocator>(faulty_.get(), kSectors, progress_);
  }
  void TearDown() override {
    r_.reset();
    ProgressEngineTest::TearDown();
  }
  static constexpr SectorNo kSectors = 256;
  MemoryIO disk_;
  std::unique_ptr<FaultyIO> faulty_;
  std::unique_ptr<TestRelocator> r_;
};

TEST_F(RelocatorTest, consecutive_small_writes_reach_the_disk_as_one) {
  const std::vector<std::uint8_t> a = Pattern(3, 0x10);
  r_->Write(true);
  ASSERT_TRUE(r_->WriteCoalesced(a.data(), 10, 3));
  ASSERT_TRUE(r_->WriteCoalesced(a.data(), 13, 3));
  ASSERT_TRUE(r_->WriteCoalesced(a.data(), 40, 3));
  ASSERT_TRUE(r_->FlushCoalesced());
  r_->Write(false);
  faulty_->log.clear();
  ASSERT_TRUE(r_->WriteCoalesced(a.data(), 10, 3));
  ASSERT_TRUE(r_->WriteCoalesced(a.data(), 13, 3));
  EXPECT_TRUE(faulty_->log.empty());
  // A write elsewhere first sends what is held, as one write.
  ASSERT_TRUE(r_->WriteCoalesced(a.data(), 40, 3));
  ASSERT_EQ(faulty_->log.size(), 1u);
  EXPECT_EQ(faulty_->log[0].sector, 10);
  EXPECT_EQ(faulty_->log[0].count, 6);
  ASSERT_TRUE(r_->FlushCoalesced());
  ASSERT_EQ(faulty_->log.size(), 2u);
  EXPECT_EQ(faulty_->log[1].sector, 40);
  EXPECT_EQ(std::memcmp(disk_.image.data() + 13 * 512, a.data(), 3 * 512), 0);
}

TEST_F(RelocatorTest, a_copy_is_planned_in_the_checking_pass_and_done_in_the_writing_pass) {
  const std::vector<std::uint8_t> source(disk_.image.begin() + 20 * 512, disk_.image.begin() + 25 * 512);
  const std::vector<ClusterExtent> to = {{100, 2}, {200, 3}};
  r_->Write(true);
  ASSERT_EQ(r_->CopyClusters(20, 5, to), 0);
  EXPECT_EQ(faulty_->writes, 0);
  EXPECT_EQ(faulty_->reads, 0);  // the checking pass copies nothing
  r_->Write(false);
  ASSERT_EQ(r_->CopyClusters(20, 5, to), 0);
  ASSERT_TRUE(r_->FlushCoalesced());
  EXPECT_EQ(std::memcmp(disk_.image.data() + 100 * 512, source.data(), 2 * 512), 0);
  EXPECT_EQ(std::memcmp(disk_.image.data() + 200 * 512, source.data() + 2 * 512, 3 * 512), 0);
  EXPECT_EQ(r_->MovedSectors(), 5u);
}

TEST_F(RelocatorTest, a_failed_copy_answers_its_code_and_writes_no_further) {
  r_->Write(true);
  ASSERT_EQ(r_->CopyClusters(20, 5, {{100, 2}, {200, 3}}), 0);
  ASSERT_TRUE(r_->FlushCoalesced());
  r_->Write(false);
  faulty_->fail_read_at = faulty_->reads + 1;
  EXPECT_EQ(r_->CopyClusters(20, 5, {{100, 2}, {200, 3}}), info::kReadSectorFailed);
  EXPECT_EQ(faulty_->writes, 0);
}

TEST_F(RelocatorTest, the_plan_check_refuses_a_copy_onto_data_still_in_place) {
  struct Case {
    const char* name;
    Lcn destination;
    bool deferred_source;  // the data at the destination leaves at a later stage
    bool ok;
  };
  const Case cases[] = {
      {"onto free clusters", 150, false, true},         {"onto data that left first", 50, false, true},
      {"onto data that leaves later", 50, true, false}, {"past the end of the volume", 254, false, false},
      {"onto a forbidden cluster", 120, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelocator r(&disk_, kSectors, progress_);
    r.Write(true);
    r.AddLive(10, 5);  // record A's data, moving to the destination
    r.AddLive(50, 5);  // record B's data, moving to [60, 65)
    r.AddForbidden(118, 4);
    r.PlanOccupy(c.deferred_source ? CRelocator::kStageMft : CRelocator::kStageRecord, 2, {{60, 5}},
                 {{50, 5}});
    r.PlanOccupy(CRelocator::kStageRoot, 1, {{c.destination, 5}}, {{10, 5}});
    EXPECT_EQ(r.VerifyPlan(), c.ok);
  }
  EXPECT_EQ(progress_->GetInfoCode(), info::kTooFragmented);
}

TEST_F(RelocatorTest, the_plan_check_refuses_data_left_where_the_area_must_be_empty) {
  r_->Write(true);
  r_->AddLive(10, 5);
  r_->AddLive(30, 5);
  r_->SetMustEmpty(8, 20);
  r_->PlanOccupy(CRelocator::kStageRecord, 1, {{100, 5}}, {{10, 5}});
  EXPECT_TRUE(r_->VerifyPlan());
  TestRelocator left(&disk_, kSectors, progress_);
  left.Write(true);
  left.AddLive(10, 5);
  left.SetMustEmpty(8, 20);
  left.PlanOccupy(CRelocator::kStageRecord, 1, {{100, 4}}, {{10, 4}});
  EXPECT_FALSE(left.VerifyPlan());
  EXPECT_NE(LogText().find("The plan leaves data at cluster 14"), std::string::npos);
}

}  // namespace
