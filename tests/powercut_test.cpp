// Power cuts over whole conversions. A fragmented, half-full volume made by mkntfs and
// filled through ntfs-3g is converted in memory, engine call by engine call as the
// conversion operation makes them, and given clusters twice as large by the
// cluster-size change alone, each through an IO that records every write and flush.
// The page cache may write back what it holds in any order, so a power cut leaves
// every write before the last flush and any subset of the writes after it. At each
// flush the volume is rebuilt with the writes up to it and none, all, or random
// subsets of the writes up to the next flush, and every such volume must be one of:
// the NTFS volume with every file intact (checkntfs), the FAT32 volume with every file
// intact (checkfat), or a volume that `quillon convert --yes` refuses without changing
// a byte, or converts with every file intact. Never a conversion that loses files.
// A flush the device refuses stops the run as a failed write does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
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
using Event = RecordingIO::Event;

// 40 MiB at 512-byte clusters, about the smallest volume FAT32 takes at that size:
// the shrink moves user data, $MFT and the root index out of the FAT area, and the
// FAT32 build has fragmented chains, a resident file, a sparse file and nested
// directories, one of them large enough for INDX blocks.
constexpr const char* kVolume =
    R"({"size": "40M", "cluster": 512, "label": "Cuts", "seed": "powercut", "files": [)"
    R"({"path": "docs/notes {i}.txt", "size": 900, "count": 40},)"
    R"( {"path": "docs/deep/er/report 2024.docx", "size": "150K"},)"
    R"( {"path": "x.txt", "content": "hello"},)"
    R"( {"path": "照片/北京 夏天.jpg", "size": "70K"},)"
    R"( {"path": "sparse.bin", "size": "2M", "sparse_holes": true},)"
    R"( {"path": "small/r{i}.bin", "size": 600, "count": 6},)"
    R"( {"dir": "empty dir"}],)"
    R"( "fragment": {"files": 8, "pieces": 6, "mft_records": 300}, "fill_percent": 50})";

using testutil::VolumeFacts;

// A recorded run: its events, each with the step that made it.
struct Recording {
  testutil::RecordedEvents events;
  bool ok = false;
  int code = 0;
};

// The engine steps of a conversion after its checks, or the cluster-size change
// alone to clusters twice as large, on `volume`; `fail_flush` fails that flush.
Recording Record(IO* volume, const VolumeFacts& facts, bool change_only, int fail_flush = 0) {
  RecordingIO io(volume);
  io.fail_flush_at = fail_flush;
  const auto begins = [&io](testutil::EngineStep step) { io.step = step; };
  const testutil::StepsOutcome out = change_only ? testutil::RunClusterChange(&io, facts, begins)
                                                 : testutil::RunConversionSteps(&io, facts, u"Cuts", begins);
  Recording r;
  r.ok = out.built && out.code == info::kSuccess;
  r.code = out.code;
  r.events = std::move(io.events);
  return r;
}

bool IsFat32(const std::vector<std::uint8_t>& image) {
  return image.size() >= 512 && std::memcmp(image.data() + 82, "FAT32   ", 8) == 0 && image[510] == 0x55 &&
         image[511] == 0xAA;
}

class PowerCutTest : public testutil::EngineTest {
 protected:
  static void SetUpTestSuite() {
    suite_ = new testutil::BuiltVolume;
    testutil::BuildVolume(kVolume, suite_);
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override {
    EngineTest::SetUp();
    if (suite_->skipped) GTEST_SKIP() << "mkfixture cannot run here";
    ASSERT_FALSE(suite_->pristine.empty()) << "the fixture was not built";
  }

  // What a state a power cut leaves turned out to be.
  enum class Verdict { kNtfs, kFat32, kRefused, kReconverted, kLost };

  // Judges one volume; `where` names the cut in the failure.
  Verdict Judge(const std::vector<std::uint8_t>& image, std::string* why) {
    const std::string tools = std::string(QUILLON_SOURCE_DIR) + "/tools/";
    const std::string path = dir_ / "state.img";
    if (!testutil::WriteImage(path, image)) {
      *why = "cannot write " + path;
      return Verdict::kLost;
    }
    const std::string manifest = Quote(suite_->manifest);
    if (IsFat32(image)) {
      const auto fat =
          testutil::Run(Quote(tools + "checkfat") + " " + Quote(path) + " " + manifest + " --label CUTS");
      *why = fat.output;
      return fat.status == 0 ? Verdict::kFat32 : Verdict::kLost;
    }
    const auto ntfs = testutil::Run(Quote(tools + "checkntfs") + " " + Quote(path) + " " + manifest);
    if (ntfs.status == 0) return Verdict::kNtfs;
    const std::string before = testutil::Sha256(path);
    const auto convert = testutil::Run(Quote(QUILLON_BINARY) + " convert --yes --log-dir " +
                                       Quote(dir_ / "convert-log") + " " + Quote(path));
    if (convert.status != 0) {
      *why =
          "checkntfs: " + ntfs.output + "\nquillon convert failed and changed the volume:\n" + convert.output;
      return testutil::Sha256(path) == before ? Verdict::kRefused : Verdict::kLost;
    }
    const auto fat =
        testutil::Run(Quote(tools + "checkfat") + " " + Quote(path) + " " + manifest + " --label CUTS");
    *why = "checkntfs: " + ntfs.output + "\nquillon convert succeeded, then checkfat:\n" + fat.output;
    return fat.status == 0 ? Verdict::kReconverted : Verdict::kLost;
  }

  // Records the run, then judges every state of every cut.
  void CutEverywhere(bool change_only);

  static testutil::BuiltVolume* suite_;
};

testutil::BuiltVolume* PowerCutTest::suite_ = nullptr;

void PowerCutTest::CutEverywhere(bool change_only) {
  const auto started = std::chrono::steady_clock::now();
  MemoryIO volume(suite_->pristine);
  const Recording r = Record(&volume, suite_->facts, change_only);
  ASSERT_TRUE(r.ok) << "the run without a cut failed; log:\n" << LogText();

  // The cuts: just before each flush, and after the last event.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < r.events.size(); ++i)
    if (r.events[i].kind == Event::kFlush) cuts.push_back(i);
  cuts.push_back(r.events.size());
  ASSERT_GT(cuts.size(), 3u) << "the run has hardly any flushes";
  // The run ends with every write flushed.
  ASSERT_EQ(r.events.back().kind, Event::kFlush) << "the last write of the run is not flushed";

  std::map<std::size_t, Verdict> judged;  // by hash of the volume
  std::map<Verdict, int> counts;
  std::size_t states = 0;
  std::string failures;
  for (const std::size_t cut : cuts) {
    // The writes a cut here may leave in any subset.
    const std::size_t pending = testutil::PendingWrites(r.events, cut);
    std::vector<std::function<bool(std::size_t)>> subsets = {[](std::size_t) { return false; },
                                                             [](std::size_t) { return true; }};
    if (pending > 1) {
      for (const unsigned seed : {1u, 2u, 3u}) {
        auto keep = std::make_shared<std::vector<bool>>(pending);
        std::mt19937 random(seed * 7919u + static_cast<unsigned>(cut));
        for (std::size_t i = 0; i < pending; ++i) (*keep)[i] = (random() & 1u) != 0;
        subsets.push_back([keep](std::size_t i) { return (*keep)[i]; });
      }
    }
    for (std::size_t s = 0; s < subsets.size(); ++s) {
      const std::vector<std::uint8_t> image =
          testutil::AfterPowerCut(suite_->pristine, r.events, cut, subsets[s]);
      const std::size_t key = std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
      if (judged.count(key) != 0) continue;
      ++states;
      std::string why;
      const Verdict v = Judge(image, &why);
      judged[key] = v;
      ++counts[v];
      if (v == Verdict::kLost) {
        failures += "\n--- cut before event " + std::to_string(cut) + " (in " +
                    testutil::EngineStepName((cut < r.events.size() ? r.events[cut] : r.events.back()).step) +
                    "), " + std::to_string(pending) + " writes pending, subset " +
                    (s == 0   ? "none"
                     : s == 1 ? "all"
                              : "random") +
                    ":\n" + why;
      }
    }
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "[ cuts     ] %zu events, %zu flushes, %zu distinct states: %d NTFS, %d FAT32, %d refused, "
      "%d converted again intact, %d lost, in %.1f s\n",
      r.events.size(), cuts.size() - 1, states, counts[Verdict::kNtfs], counts[Verdict::kFat32],
      counts[Verdict::kRefused], counts[Verdict::kReconverted], counts[Verdict::kLost], seconds);
  EXPECT_EQ(counts[Verdict::kLost], 0) << failures;
}

// A failed flush is a failed write: whichever flush fails, the run stops there with
// a write-failure code and writes nothing more; before the flush that makes the
// FAT32 boot sector durable, sector 0 still says NTFS.
TEST_F(PowerCutTest, a_failed_flush_stops_the_run_with_a_write_failure_code) {
  for (const bool change_only : {false, true}) {
    SCOPED_TRACE(change_only ? "cluster-size change" : "conversion");
    MemoryIO clean(suite_->pristine);
    const Recording r = Record(&clean, suite_->facts, change_only);
    ASSERT_TRUE(r.ok);
    const auto flushes = static_cast<int>(std::count_if(
        r.events.begin(), r.events.end(), [](const Event& e) { return e.kind == Event::kFlush; }));
    for (int n = 1; n <= flushes; ++n) {
      SCOPED_TRACE("flush " + std::to_string(n) + " of " + std::to_string(flushes) + " fails");
      MemoryIO volume(suite_->pristine);
      const Recording failed = Record(&volume, suite_->facts, change_only, n);
      EXPECT_FALSE(failed.ok);
      // The reserved region reports its own write failure.
      EXPECT_TRUE(failed.code == info::kWriteSectorFailed || failed.code == info::kWriteReservedFailed)
          << "information code " << failed.code;
      const auto refused = std::find_if(failed.events.begin(), failed.events.end(),
                                        [](const Event& e) { return e.kind == Event::kFlush && !e.ok; });
      ASSERT_NE(refused, failed.events.end());
      EXPECT_EQ(
          std::count_if(refused, failed.events.end(), [](const Event& e) { return e.kind == Event::kWrite; }),
          0);
      if (change_only || n < flushes) {
        EXPECT_FALSE(IsFat32(volume.image));
      }
    }
  }
}

// The shrink, the tree and the FAT32 build: every cut leaves a volume whose files
// survive.
TEST_F(PowerCutTest, every_cut_of_a_conversion_leaves_ntfs_fat32_or_a_refusal) {
  CutEverywhere(false);
}

// The cluster-size change alone: the same for its cuts.
TEST_F(PowerCutTest, every_cut_of_a_cluster_size_change_leaves_ntfs_or_a_refusal) {
  CutEverywhere(true);
}

}  // namespace
