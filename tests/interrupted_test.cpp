// A conversion killed after any of its writes, run again. The writes of one whole
// conversion of a small volume made by mkntfs and filled through ntfs-3g are
// recorded in memory, engine call by engine call as the conversion operation makes
// them; the volume each write boundary leaves is handed to `quillon convert --yes`.
// On every one the command either refuses with a code and writes nothing, or, where
// it converts, gives a FAT32 volume with every file of the volume intact. A
// "success" that loses files is the fault this guards against: the FAT32 build's
// directories overwrite index blocks of the NTFS directories, and a reader that
// skipped blocks without "INDX" saw those directories as holding fewer files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfscheck.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/operation.h"
#include "enginesteps.h"
#include "enginetest.h"
#include "memio.h"
#include "recording.h"
#include "testutil.h"

namespace {

using testutil::MemoryIO;
using testutil::Quote;
using testutil::RecordingIO;

// 40 MiB at 512-byte clusters: about the smallest volume FAT32 takes at that cluster
// size. Directories of a few hundred names have several INDX blocks each, so the
// FAT32 build's directories land on index blocks of directories still to be read.
constexpr const char* kVolume =
    R"({"size": "40M", "cluster": 512, "label": "Cut", "seed": "interrupted", "files": [)"
    R"({"path": "a/file {i:03}.txt", "size": 700, "count": 160},)"
    R"( {"path": "b/sub/f{i:03}.dat", "size": 1500, "count": 120},)"
    R"( {"path": "c/长文件名 {i}.txt", "content": "x", "count": 40},)"
    R"( {"path": "big.bin", "size": "300K"},)"
    R"( {"path": "r{i:02}.txt", "size": 100, "count": 30}],)"
    R"( "fragment": {"files": 6, "pieces": 4, "mft_records": 100}, "fill_percent": 40})";

// Which engine call made a write.
using Step = testutil::EngineStep;

// The engine steps of one conversion, as the conversion operation runs them after
// its checks on a volume that needs no cluster-size change: true when all succeed.
bool ConvertInProcess(RecordingIO* io) {
  const auto facts = testutil::ReadVolumeFacts(io);
  if (!facts) return false;
  const testutil::StepsOutcome out =
      testutil::RunConversionSteps(io, *facts, u"Cut", [io](Step step) { io->step = step; });
  return out.built && out.code == info::kSuccess;
}

// What `quillon convert` made of the volume one write boundary leaves.
struct StateResult {
  std::size_t writes = 0;          // the boundary: the volume after this many writes
  Step last_step = Step::kShrink;  // the step of the last write done (the shrink for 0)
  bool whole_ntfs = false;         // ntfs-3g reads every file of the manifest
  int status = -1;                 // quillon's exit status
  bool unchanged = false;          // the image's bytes after a refusal
  bool fat_ok = false;             // after a success: fsck.fat and every file
  std::string output;              // what quillon printed, and checkfat's differences
};

const char* StepName(Step step) {
  return testutil::EngineStepName(step);
}

class InterruptedConversionTest : public testutil::EngineTest {};

TEST_F(InterruptedConversionTest, every_write_boundary_is_refused_untouched_or_converted_whole) {
  const testutil::TempDir dir;
  const std::string image = dir / "volume.img";
  const std::string manifest = dir / "volume.manifest.json";
  const int built = testutil::MakeFixture(kVolume, image, manifest);
  if (built == testutil::kSkipCode) GTEST_SKIP() << "mkfixture cannot run here";
  ASSERT_EQ(built, 0);
  const std::vector<std::uint8_t> pristine = MemoryIO::FromFile(image).image;

  // The whole conversion, recorded.
  MemoryIO memory(pristine);
  RecordingIO recording(&memory);
  ASSERT_TRUE(ConvertInProcess(&recording)) << "the conversion without a cut failed";
  const std::size_t writes = recording.WriteCount();
  ASSERT_GT(writes, 10u);
  // The step of every write, in order.
  std::vector<Step> steps;
  for (const RecordingIO::Event& e : recording.events)
    if (e.kind == RecordingIO::Event::kWrite) steps.push_back(e.step);
  {
    const std::string converted = dir / "converted.img";
    ASSERT_TRUE(testutil::WriteImage(converted, memory.image));
    const auto fat = testutil::Run(Quote(std::string(QUILLON_SOURCE_DIR) + "/tools/checkfat") + " " +
                                   Quote(converted) + " " + Quote(manifest) + " --label CUT");
    ASSERT_EQ(fat.status, 0) << "the uncut conversion is not a good FAT32 volume:\n" << fat.output;
  }

  // Every boundary from the volume before the run to the one before the last write
  // (after the last write the volume is FAT32).
  std::vector<StateResult> results(writes);
  for (std::size_t n = 0; n < writes; ++n) {
    results[n].writes = n;
    results[n].last_step = n == 0 ? Step::kShrink : steps[n - 1];
  }
  const std::string tools = std::string(QUILLON_SOURCE_DIR) + "/tools/";
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t n = next++; n < writes; n = next++) {
      StateResult& r = results[n];
      const std::string state = dir / ("state-" + std::to_string(n) + ".img");
      const std::string copy = state + ".ntfs";
      const std::string logs = dir / ("log-" + std::to_string(n));
      const std::vector<std::uint8_t> bytes = testutil::AfterWrites(pristine, recording.events, n);
      if (!testutil::WriteImage(state, bytes) || !testutil::WriteImage(copy, bytes)) {
        r.output = "cannot write the state's image";
        continue;
      }
      // Read through ntfs-3g on a copy: a mount may write to its volume.
      r.whole_ntfs =
          testutil::Run(Quote(tools + "checkntfs") + " " + Quote(copy) + " " + Quote(manifest)).status == 0;
      std::remove(copy.c_str());
      // QUILLON_INTERRUPTED_KEEP=DIR keeps each state as cut, to replay one by hand.
      if (const char* keep = std::getenv("QUILLON_INTERRUPTED_KEEP"); keep != nullptr && *keep != '\0')
        testutil::Run("cp --sparse=always " + Quote(state) + " " +
                      Quote(std::string(keep) + "/state-" + std::to_string(n) + ".img"));
      const std::string before = testutil::Sha256(state);
      const auto run = testutil::Run(Quote(QUILLON_BINARY) + " convert --yes --log-dir " + Quote(logs) + " " +
                                     Quote(state));
      r.status = run.status;
      r.output = run.output;
      if (run.status == 0) {
        const auto fat = testutil::Run(Quote(tools + "checkfat") + " " + Quote(state) + " " +
                                       Quote(manifest) + " --label CUT");
        r.fat_ok = fat.status == 0;
        if (!r.fat_ok) r.output += "\n--- checkfat:\n" + fat.output;
      } else {
        r.unchanged = !before.empty() && testutil::Sha256(state) == before;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logs, ec))
          r.output += "\n--- log:\n" + testutil::ReadFileBytes(e.path().string());
      }
      std::remove(state.c_str());
    }
  };
  std::vector<std::thread> workers;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 6u);
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();

  std::size_t converted = 0, refused = 0, whole = 0, whole_converted = 0;
  for (const StateResult& r : results) {
    SCOPED_TRACE("killed after write " + std::to_string(r.writes) + " of " + std::to_string(writes) + " (" +
                 StepName(r.last_step) + ")" + (r.whole_ntfs ? ", a whole NTFS" : ""));
    ASSERT_GE(r.status, 0) << r.output;
    if (r.whole_ntfs) ++whole;
    if (r.status == 0) {
      ++converted;
      if (r.whole_ntfs) ++whole_converted;
      EXPECT_TRUE(r.fat_ok) << "a success that does not hold every file:\n" << r.output;
      continue;
    }
    ++refused;
    if (std::getenv("QUILLON_INTERRUPTED_VERBOSE") != nullptr)
      std::printf("[ refused  ] after write %zu (%s): exit %d\n%s\n", r.writes, StepName(r.last_step),
                  r.status, r.output.c_str());
    EXPECT_TRUE(r.unchanged) << "a refusal that changed the volume:\n" << r.output;
    if (r.last_step != Step::kFat32) continue;
    // Half converted: neither NTFS nor FAT32. The refusal says so and sends the user
    // to the undo file or a backup, never to a disk check, which would make it worse.
    EXPECT_EQ(r.output.find("chkdsk /f"), std::string::npos) << "sent to chkdsk:\n" << r.output;
    EXPECT_EQ(r.output.find("chkdsk.exe /f"), std::string::npos) << "sent to chkdsk:\n" << r.output;
    EXPECT_NE(r.output.find("备份"), std::string::npos) << "no word of a backup:\n" << r.output;
    EXPECT_NE(r.output.find("quillon undo"), std::string::npos) << "no word of the undo:\n" << r.output;
  }
  std::printf("[ states   ] %zu writes: %zu states converted (%zu of the %zu whole NTFS ones), %zu refused\n",
              writes, converted, whole_converted, whole, refused);
  // The volume before the run is a whole NTFS and converts.
  {
    MemoryIO before(pristine);
    EXPECT_FALSE(LooksHalfConverted(&before));
  }
  EXPECT_TRUE(results[0].whole_ntfs);
  EXPECT_EQ(results[0].status, 0) << results[0].output;
}

}  // namespace
