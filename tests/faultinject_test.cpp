// Faults planted over whole conversions. A fragmented, half-full volume made by
// mkntfs and filled through ntfs-3g is converted in memory, engine call by engine
// call as the conversion operation makes them, and given clusters twice as large by
// the cluster-size change alone, each through an IO that fails one chosen read or
// one chosen write of the whole run. Whichever transfer fails, the run must
// end with an information code and never as a success; no step may write again after
// a transfer of its own failed, and no later step may run; a failure before the
// first write leaves every byte of the volume as it was; and a run that failed never
// leaves a FAT32 boot sector, which is written last so that everything before it can
// still fail on an NTFS volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/layout.h"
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

// 40 MiB at 512-byte clusters is about the smallest volume FAT32 takes at that
// cluster size (65525 clusters), so a whole conversion stays well under a second.
// Half full, with files and $MFT grown in interleaved pieces: the shrink moves user
// data, $MFT and the root index out of the FAT area, and the FAT32 build has
// fragmented chains, a resident file, a sparse file and nested directories.
constexpr const char* kVolume =
    R"({"size": "40M", "cluster": 512, "label": "Faults", "seed": "faultinject", "files": [)"
    R"({"path": "docs/notes {i}.txt", "size": 900, "count": 20},)"
    R"( {"path": "docs/deep/er/report 2024.docx", "size": "150K"},)"
    R"( {"path": "x.txt", "content": "hello"},)"
    R"( {"path": "照片/北京 夏天.jpg", "size": "70K"},)"
    R"( {"path": "sparse.bin", "size": "2M", "sparse_holes": true},)"
    R"( {"path": "small/r{i}.bin", "size": 600, "count": 6},)"
    R"( {"dir": "empty dir"}],)"
    R"( "fragment": {"files": 8, "pieces": 6, "mft_records": 300}, "fill_percent": 50})";

// The engine calls of a conversion after its checks, in the order it makes them; a
// transfer belongs to the call during which it was made. The cluster-size change
// comes first where a volume needs larger clusters; this one does not, so it is
// faulted on its own, doubling the clusters. The checks before the first write (the
// consistency check) read only.
using Step = testutil::EngineStep;
const char* StepName(Step step) {
  return testutil::EngineStepName(step);
}

using testutil::RecordingIO;
using Event = RecordingIO::Event;
using testutil::VolumeFacts;

// Each run goes through a RecordingIO that records every read and write with the
// step that made it and its outcome (without the data), and fails the N-th read or
// the N-th write of the whole run. Only that one transfer fails: a disk that errs
// once and then answers again, which leaves the engine every chance to carry on as
// if nothing had happened.
void RecordTransfers(RecordingIO* io) {
  io->record_reads = true;
  io->keep_data = false;
}

bool IsWrite(const Event& e) {
  return e.kind == Event::kWrite;
}

struct RunOutcome {
  bool built = false;  // every step succeeded
  int code = -1;       // the progress object's information code at the end
  std::string report;
};

// What is run: the conversion's steps after the cluster-size change, or the change.
enum class Job { kConvert, kChangeClusters };

RunOutcome RunSteps(Job run, RecordingIO* io, const VolumeFacts& facts) {
  const auto begins = [io](Step step) { io->step = step; };
  const testutil::StepsOutcome out = run == Job::kConvert
                                         ? testutil::RunConversionSteps(io, facts, u"Faults", begins)
                                         : testutil::RunClusterChange(io, facts, begins);
  return RunOutcome{out.built, out.code, out.report};
}

// A planted fault: the N-th read or the N-th write of the run fails.
struct Fault {
  bool write;
  std::int64_t at;
};

std::string FaultText(const Fault& f) {
  return std::string(f.write ? "write " : "read ") + std::to_string(f.at) + " fails";
}

// A run with no fault: the volume it leaves and its transfers.
struct CleanRun {
  std::vector<std::uint8_t> result;
  testutil::RecordedEvents log;
  std::int64_t reads_before_first_write = 0;
  std::int64_t reads = 0;
  std::int64_t writes = 0;
};

// The volume as built, shared by the tests of one run of the binary: the image, its
// facts and the clean runs of the conversion and of the cluster-size change.
struct Fixture {
  testutil::BuiltVolume volume;  // in its folder too: the clean runs' images and the log
  CleanRun converted;
  CleanRun changed;
  const CleanRun& Clean(Job run) const { return run == Job::kConvert ? converted : changed; }
};

// Runs `run` on a copy of the pristine volume with no fault and writes the result
// to `image`; false (with the failure added) when it does not succeed.
bool MakeCleanRun(Fixture& f, Job run, const std::string& image, CleanRun* out) {
  MemoryIO copy(f.volume.pristine);
  RecordingIO io(&copy);
  RecordTransfers(&io);
  const auto started = std::chrono::steady_clock::now();
  const RunOutcome clean = RunSteps(run, &io, f.volume.facts);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  if (!clean.built || clean.code != info::kSuccess) {
    ADD_FAILURE() << "the run without a fault failed: code " << clean.code << ", " << clean.report;
    return false;
  }
  if (!testutil::WriteImage(image, copy.image)) {
    ADD_FAILURE() << "cannot write " << image;
    return false;
  }
  out->result = copy.image;
  out->log = io.events;
  out->reads = io.reads;
  out->writes = io.writes;
  const auto first_write = std::find_if(io.events.begin(), io.events.end(), IsWrite);
  out->reads_before_first_write =
      std::count_if(io.events.begin(), first_write, [](const Event& e) { return e.kind == Event::kRead; });
  std::printf("[ fixture  ] %s: %lld reads (%lld before the first write) and %lld writes in %lld ms\n",
              run == Job::kConvert ? "conversion" : "cluster-size change", static_cast<long long>(io.reads),
              static_cast<long long>(out->reads_before_first_write), static_cast<long long>(io.writes),
              static_cast<long long>(ms));
  return true;
}

class FaultInjectTest : public testutil::EngineTest {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new Fixture;
    const testutil::TempDir& dir = fixture_->volume.dir;
    SetLogFolderOverride(Utf8ToUtf16(dir / "log"));
    if (!testutil::BuildVolume(kVolume, &fixture_->volume)) return;
    const std::string& manifest = fixture_->volume.manifest;

    // The runs with no fault, each on a copy: the conversion must give a FAT32 volume
    // that fsck.fat and the manifest accept, the change an NTFS volume that ntfs-3g
    // reads file by file.
    const std::string tools = std::string(QUILLON_SOURCE_DIR) + "/tools/";
    const std::string converted = dir / "converted.img";
    if (!MakeCleanRun(*fixture_, Job::kConvert, converted, &fixture_->converted)) return;
    const auto fat = testutil::Run(Quote(tools + "checkfat") + " " + Quote(converted) + " " +
                                   Quote(manifest) + " --label FAULTS");
    if (fat.status != 0) {
      ADD_FAILURE() << "the conversion without a fault is not a good FAT32 volume:\n" << fat.output;
      fixture_->converted = CleanRun();
      return;
    }
    const std::string changed = dir / "changed.img";
    if (!MakeCleanRun(*fixture_, Job::kChangeClusters, changed, &fixture_->changed)) return;
    const auto ntfs =
        testutil::Run(Quote(tools + "checkntfs") + " " + Quote(changed) + " " + Quote(manifest));
    if (ntfs.status != 0) {
      ADD_FAILURE() << "the cluster-size change without a fault is not a good NTFS volume:\n" << ntfs.output;
      fixture_->changed = CleanRun();
    }
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }

  void SetUp() override {
    EngineTest::SetUp();
    if (fixture_->volume.skipped) GTEST_SKIP() << "mkfixture cannot run here";
    ASSERT_GT(fixture_->converted.writes, 0) << "the fixture or its clean conversion failed";
    volume_ = std::make_unique<MemoryIO>(fixture_->volume.pristine);
  }

  // Runs the conversion with `fault` planted on the working copy and checks every
  // guarantee; the copy is put back to the pristine image afterwards.
  void RunWithFault(Job run, const Fault& fault);

  // The log of this process: it opens once, in the folder the suite set up.
  static std::string SuiteLog() { return testutil::ReadFileBytes(fixture_->volume.dir / "log/kvt0.log"); }
  static std::size_t SuiteLogMark() { return SuiteLog().size(); }
  static std::string SuiteLogSince(std::size_t mark) {
    const std::string text = SuiteLog();
    return text.size() > mark ? text.substr(mark) : std::string();
  }

  static Fixture* fixture_;
  std::unique_ptr<MemoryIO> volume_;
};

Fixture* FaultInjectTest::fixture_ = nullptr;

bool IsNtfsBootSector(const std::uint8_t* sector) {
  return std::memcmp(sector + 3, "NTFS    ", 8) == 0 && sector[510] == 0x55 && sector[511] == 0xAA;
}

void FaultInjectTest::RunWithFault(Job run, const Fault& fault) {
  SCOPED_TRACE(FaultText(fault));
  RecordingIO io(volume_.get());
  RecordTransfers(&io);
  (fault.write ? io.fail_write_at : io.fail_read_at) = fault.at;
  const std::size_t mark = SuiteLogMark();
  const RunOutcome outcome = RunSteps(run, &io, fixture_->volume.facts);

  const auto failed = std::find_if(io.events.begin(), io.events.end(), [](const Event& e) { return !e.ok; });
  ASSERT_NE(failed, io.events.end()) << "the run ended before the transfer that was to fail";
  ASSERT_EQ(IsWrite(*failed), fault.write);
  const std::string where = std::string(" (the failed transfer: ") + (IsWrite(*failed) ? "write" : "read") +
                            " of sectors " + std::to_string(failed->sector) + "+" +
                            std::to_string(failed->count) + " in " + StepName(failed->step) + ")";

  // The run ends as a failure with a code.
  EXPECT_FALSE(outcome.built) << "a run with a failed transfer succeeded" << where << "; log:\n"
                              << SuiteLogSince(mark);
  EXPECT_NE(outcome.code, info::kSuccess) << "no information code after a failed transfer" << where;
  // The sequence turns a failure without a code into 300; the step that failed must
  // name its cause itself.
  if (outcome.code == info::kUnknownError) {
    EXPECT_EQ(SuiteLogSince(mark).find("failed without an information code"), std::string::npos)
        << "a step failed without an information code" << where;
  }

  // Nothing is written after a failed write in its step, and no later step runs.
  std::string later_writes;
  std::set<std::string> later_steps;
  for (auto t = failed + 1; t != io.events.end(); ++t) {
    if (t->kind == Event::kFlush) continue;
    if (t->step != failed->step) later_steps.insert(StepName(t->step));
    if (fault.write && IsWrite(*t) && t->step == failed->step)
      later_writes += " " + std::to_string(t->sector) + "+" + std::to_string(t->count);
  }
  EXPECT_EQ(later_writes, "") << "written after the failed write (sector+count):" << later_writes << where;
  EXPECT_TRUE(later_steps.empty()) << "a step ran after the failed one: " << *later_steps.begin() << where;

  // No write reached the volume: every byte is as it was.
  const bool wrote =
      std::any_of(io.events.begin(), io.events.end(), [](const Event& e) { return IsWrite(e) && e.ok; });
  if (!wrote) {
    EXPECT_TRUE(volume_->image == fixture_->volume.pristine) << "the volume changed without a write" << where;
  }
  // Whatever was written, the volume does not claim to be FAT32.
  EXPECT_TRUE(IsNtfsBootSector(volume_->image.data())) << "a failed run left sector 0 not NTFS" << where;

  if (wrote || volume_->image != fixture_->volume.pristine) volume_->image = fixture_->volume.pristine;
}

// Every read of the planning and checking passes, failed in turn: each stops the
// conversion before its first write.
TEST_F(FaultInjectTest, each_read_before_the_first_write_stops_with_nothing_written) {
  for (const Job run : {Job::kConvert, Job::kChangeClusters}) {
    SCOPED_TRACE(run == Job::kConvert ? "conversion" : "cluster-size change");
    const std::int64_t reads = fixture_->Clean(run).reads_before_first_write;
    ASSERT_GT(reads, 0);
    for (std::int64_t n = 1; n <= reads; ++n) {
      RunWithFault(run, {false, n});
      if (HasFatalFailure()) return;
    }
  }
}

// The transfers [first, last] to fail in turn: all of them when there are at most
// `limit`, else the first and last five and an even spread between.
std::vector<std::int64_t> Points(std::int64_t first, std::int64_t last, std::int64_t limit) {
  std::set<std::int64_t> at;
  if (last < first) return {};
  if (last - first < limit) {
    for (std::int64_t n = first; n <= last; ++n) at.insert(n);
    return {at.begin(), at.end()};
  }
  for (std::int64_t i = 0; i < 5; ++i) {
    at.insert(first + i);
    at.insert(last - i);
  }
  for (std::int64_t i = 0; i < limit - 10; ++i) at.insert(first + (last - first) * i / (limit - 11));
  return {at.begin(), at.end()};
}

// Every write of the run (the shrink's writing pass with its data moves, record
// writes and system files, then the FAT32 build's data, directories, both FATs and
// the reserved region), and every read made after the first write. The volume is
// small enough to take them all; a larger one would take 40 of each.
TEST_F(FaultInjectTest, a_failed_transfer_after_writing_began_stops_the_run_with_a_code) {
  for (const Job run : {Job::kConvert, Job::kChangeClusters}) {
    SCOPED_TRACE(run == Job::kConvert ? "conversion" : "cluster-size change");
    const CleanRun& clean = fixture_->Clean(run);
    std::vector<Fault> faults;
    for (const std::int64_t n : Points(1, clean.writes, 40)) faults.push_back({true, n});
    for (const std::int64_t n : Points(clean.reads_before_first_write + 1, clean.reads, 40))
      faults.push_back({false, n});
    ASSERT_GT(faults.size(), 20u);

    // The faults reach every step that writes.
    std::set<Step> writers;
    for (const Event& e : clean.log)
      if (IsWrite(e)) writers.insert(e.step);
    EXPECT_EQ(writers, run == Job::kConvert ? (std::set<Step>{Step::kShrink, Step::kFat32})
                                            : (std::set<Step>{Step::kChangeClusters}));

    for (const Fault& f : faults) {
      RunWithFault(run, f);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
