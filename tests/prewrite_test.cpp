// The checks before the first write hand on what they learnt: the FAT32 plan check
// takes the consistency check's survey and tree instead of making them again. On a
// volume made by mkntfs and filled through ntfs-3g, at the volume's own cluster size
// and at twice it, the plan check answers the same with the check's work as on its
// own (its result, its code, its log line with the clusters it counted), without
// reading the records in use again; once the scope is invalidated it makes its own
// survey again; a record whose runs stop the plan's count is refused with the same
// code and line either way.
#include "engine/ntfs/prewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfscheck.h"
#include "engine/operation/ntfsstd.h"
#include "enginesteps.h"
#include "enginetest.h"
#include "memio.h"

namespace {

using testutil::FaultyIO;
using testutil::MemoryIO;

// 80 MiB at 512-byte clusters: FAT32 fits at 512 bytes and at 1 KiB. Folders, files
// in their records and files with runs, one of them fragmented by its neighbours.
constexpr const char* kVolume =
    R"({"size": "80M", "cluster": 512, "label": "Scope", "seed": "scope", "files": [)"
    R"({"path": "docs/a/notes {i}.txt", "size": 700, "count": 40},)"
    R"( {"path": "docs/b/data {i}.bin", "size": "9K", "count": 30},)"
    R"( {"path": "big.bin", "size": "3M"},)"
    R"( {"path": "sparse.bin", "size": "1M", "sparse_holes": true},)"
    R"( {"path": "照片/夏天.jpg", "size": "40K"}]})";

class UnchangedVolumeTest : public testutil::EngineTest {
 protected:
  struct Answer {
    int result = -1;
    int code = -1;
    std::string lines;         // what it logged: what it counted, or why it refused
    std::int64_t sectors = 0;  // read by the plan check
  };

  // The plan check at `final_size` sectors per cluster, with what `unchanged` holds.
  Answer Plan(MemoryIO* volume, std::uint16_t final_size, UnchangedVolume* unchanged) {
    const auto facts = testutil::ReadVolumeFacts(volume);
    EXPECT_TRUE(facts.has_value());
    FaultyIO io(volume);
    ConversionParams params;
    params.DriveLetter = u'X';
    params.TotalSectors = facts->total_sectors;
    params.SectorsPerCluster = facts->sectors_per_cluster;
    params.FreeSectors = facts->free_sectors;
    params.UsedRecordCount = facts->used_records;
    params.Io = &io;
    IProgress* progress = CreateProgress();
    const std::size_t mark = Mark();
    Answer a;
    a.result = CheckFat32Plan(&params, final_size, progress, unchanged);
    a.code = progress->GetInfoCode();
    progress->Release();
    delete params.MftBitmap;
    // Every line it logged, without its time (and without the log's heading).
    const std::string log = LogSince(mark);
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = std::min(log.find('\n', at), log.size());
      const std::size_t text = log.find(']', at);
      if (log[at] == '[' && text < end) a.lines += log.substr(text + 1, end - text - 1) + "\n";
      at = end + 1;
    }
    for (const auto& t : io.log)
      if (!t.write) a.sectors += t.count;
    return a;
  }

  // The consistency check with the scope; 1 when it passed.
  int Check(MemoryIO* volume, UnchangedVolume* unchanged) {
    IProgress* progress = CreateProgress();
    const int ok = CheckNtfsVolume(volume, progress, unchanged);
    progress->Release();
    return ok;
  }
};

TEST_F(UnchangedVolumeTest, the_plan_check_takes_the_checks_survey_and_tree_and_answers_the_same) {
  const std::string image = dir_ / "scope.img";
  MAKE_FIXTURE_OR_SKIP(kVolume, image);
  MemoryIO volume = MemoryIO::FromFile(image);
  const auto facts = testutil::ReadVolumeFacts(&volume);
  ASSERT_TRUE(facts.has_value());
  // The survey alone reads every record in use once, two sectors each.
  const std::int64_t survey_sectors = facts->used_records * 2;

  for (const std::uint16_t final_size : {std::uint16_t{1}, std::uint16_t{2}}) {
    SCOPED_TRACE(final_size);
    const Answer alone = Plan(&volume, final_size, nullptr);
    ASSERT_EQ(alone.result, 1) << LogText();
    ASSERT_NE(alone.lines.find("The FAT32 plan fits:"), std::string::npos) << alone.lines;

    UnchangedVolume unchanged(final_size);
    ASSERT_EQ(Check(&volume, &unchanged), 1) << LogText();
    EXPECT_TRUE(unchanged.Usable(final_size));
    const Answer shared = Plan(&volume, final_size, &unchanged);
    EXPECT_EQ(shared.result, alone.result);
    EXPECT_EQ(shared.code, alone.code);
    EXPECT_EQ(shared.lines, alone.lines);
    EXPECT_LE(shared.sectors + survey_sectors, alone.sectors)
        << "the plan check read the records again: " << shared.sectors << " against " << alone.sectors;

    // A cluster size other than the one the check counted for, or a scope ended at
    // the first write, hands nothing on.
    EXPECT_FALSE(unchanged.Usable(final_size * 2));
    unchanged.Invalidate();
    EXPECT_FALSE(unchanged.Usable(final_size));
    const Answer after = Plan(&volume, final_size, &unchanged);
    EXPECT_EQ(after.lines, alone.lines);
    EXPECT_EQ(after.sectors, alone.sectors);
  }
}

// A file whose $DATA begins at a negative VCN passes the consistency check (its runs
// are whole) and stops the plan's count: the same code and line, whoever surveyed.
TEST_F(UnchangedVolumeTest, a_record_that_stops_the_plans_count_is_refused_the_same_either_way) {
  const std::string image = dir_ / "scope.img";
  MAKE_FIXTURE_OR_SKIP(kVolume, image);
  MemoryIO volume = MemoryIO::FromFile(image);
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&volume));
  // The first file record past the system files with a non-resident $DATA whose
  // lowest VCN lies away from the sectors' update sequence bytes.
  RecordNo target = -1;
  std::size_t field = 0;
  for (RecordNo r = 16; r < 400 && target < 0; ++r) {
    MftFile file(&volume, 1);
    if (!mft.ReadRecord(r, &file, false) || !file.IsValidRecord()) continue;
    for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
      if (a.Type() != ntfs::kAttrData || !a.IsNonResident()) continue;
      const auto at = static_cast<std::size_t>(a.Bytes().data() - file.Bytes().data()) + 0x10;
      if (at % 512 + 8 <= 510) target = r, field = at;
      break;
    }
  }
  ASSERT_GE(target, 0) << "no file with runs among the first records";
  const SectorNo sector = mft.RecordToSector(target);
  ASSERT_GT(sector, 0);
  mft.ClearCache();
  const std::int64_t minus_one = -1;
  std::memcpy(volume.image.data() + sector * 512 + field, &minus_one, sizeof minus_one);

  for (const std::uint16_t final_size : {std::uint16_t{1}, std::uint16_t{2}}) {
    SCOPED_TRACE(final_size);
    const Answer alone = Plan(&volume, final_size, nullptr);
    EXPECT_EQ(alone.result, 0);
    EXPECT_EQ(alone.code, info::kDataRunFailed);
    EXPECT_NE(alone.lines.find("Failed to initialize DataRun List, FrNumber:" + std::to_string(target) +
                               ", AttrCode:0x80."),
              std::string::npos)
        << alone.lines;

    UnchangedVolume unchanged(final_size);
    ASSERT_EQ(Check(&volume, &unchanged), 1) << LogText();
    const Answer shared = Plan(&volume, final_size, &unchanged);
    EXPECT_EQ(shared.result, alone.result);
    EXPECT_EQ(shared.code, alone.code);
    EXPECT_EQ(shared.lines, alone.lines);
  }
}

}  // namespace
