// The undo file over whole conversions. A fragmented NTFS volume made by mkntfs and
// filled through ntfs-3g is converted in memory through the undo file: the cluster
// size doubles, the shrink empties the FAT area, the FAT32 build writes over NTFS.
// Every write and flush that reaches the volume and every point at which the undo
// file is durable is recorded in one order. From that record, the volume and the
// undo file as a power cut leaves them are rebuilt at every write boundary: of the
// volume, every write before its last completed flush and of the later writes none,
// all or a random subset; of the undo file, what was durable and maybe part of what
// came after. On each, the undo brings back every sector the NTFS volume used, byte
// for byte; on a spread of them `quillon undo` does it through the command line, the
// result passes ntfsfix and checkntfs, and `quillon convert` refuses the cut volume
// naming the undo command. Bad undo files are refused with nothing written.
#include "engine/operation/undo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsbit.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/operation.h"
#include "enginesteps.h"
#include "enginetest.h"
#include "memio.h"
#include "recording.h"
#include "testutil.h"

namespace {

using testutil::MemoryIO;
using testutil::Quote;

// 80 MiB at 512-byte clusters, given clusters of 1 KiB: FAT32 still has more than
// 65525 of them. Fragmented files, $MFT spread out and half the volume full make the
// shrink move data out of the FAT area.
constexpr const char* kVolume =
    R"({"size": "80M", "cluster": 512, "label": "Undo", "seed": "undo", "files": [)"
    R"({"path": "docs/notes {i}.txt", "size": 900, "count": 60},)"
    R"( {"path": "docs/deep/er/report 2024.docx", "size": "150K"},)"
    R"( {"path": "x.txt", "content": "hello"},)"
    R"( {"path": "照片/北京 夏天.jpg", "size": "70K"},)"
    R"( {"path": "sparse.bin", "size": "2M", "sparse_holes": true},)"
    R"( {"path": "small/r{i}.bin", "size": 600, "count": 6},)"
    R"( {"dir": "empty dir"}],)"
    R"( "fragment": {"files": 10, "pieces": 6, "mft_records": 300}, "fill_percent": 45})";

// What happened, in the order it happened: each write or flush reaching the volume,
// and each point at which the undo file was durable up to a length.
using testutil::RecordingIO;
using Event = RecordingIO::Event;

// The untouched volume and the sectors written over it since.
class OverlayIO final : public IO {
 public:
  explicit OverlayIO(const std::vector<std::uint8_t>& base) : base_(base) {}
  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    if (sector < 0 || static_cast<std::uint64_t>(sector + count) * kSectorSize > base_.size()) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < count; ++i) {
      const auto it = sectors.find(sector + i);
      const std::uint8_t* from =
          it != sectors.end() ? it->second.data() : base_.data() + (sector + i) * kSectorSize;
      std::memcpy(out + i * kSectorSize, from, kSectorSize);
    }
    return 1;
  }
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override {
    if (sector < 0 || static_cast<std::uint64_t>(sector + count) * kSectorSize > base_.size()) return 0;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < count; ++i)
      std::memcpy(sectors[sector + i].data(), in + i * kSectorSize, kSectorSize);
    ++writes;
    return 1;
  }
  int DeviceControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*,
                    void*) override {
    return 0;
  }
  plat::Handle GetHandle() override { return plat::kInvalidHandle; }
  int Flush() override { return 1; }

  std::vector<std::uint8_t> Image() const {
    std::vector<std::uint8_t> image = base_;
    for (const auto& [sector, data] : sectors)
      std::memcpy(image.data() + sector * kSectorSize, data.data(), kSectorSize);
    return image;
  }

  std::unordered_map<std::int64_t, std::array<std::uint8_t, kSectorSize>> sectors;
  int writes = 0;

 private:
  const std::vector<std::uint8_t>& base_;
};

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sectors an NTFS image uses: its clusters in use per $Bitmap, and the sectors
// past its last whole cluster, where the backup boot sector lies. False when the
// image is no NTFS the engine reads.
bool UsedSectors(const std::vector<std::uint8_t>& image, ExtentMap* used) {
  MemoryIO volume(image);
  NtfsDbrInfo info;
  CNtfsClusMgr bitmap;
  if (!ReadNtfsBootSector(&volume, &info) ||
      !bitmap.Init(&volume, info.SectorsPerCluster, info.TotalSectors / info.SectorsPerCluster))
    return false;
  for (const UsedExtent& e : bitmap.UsedExtents())
    extents::Insert(*used, e.First * info.SectorsPerCluster, std::int64_t{e.Count} * info.SectorsPerCluster);
  const std::int64_t tail = info.TotalSectors / info.SectorsPerCluster * info.SectorsPerCluster;
  extents::Insert(*used, tail, static_cast<std::int64_t>(image.size() / kSectorSize) - tail);
  return true;
}

// `quillon ARGS` with its state (the default undo folder) and its logs in `dir`.
testutil::CommandResult RunQuillon(const testutil::TempDir& dir, const std::string& args) {
  return testutil::Run("XDG_STATE_HOME=" + Quote(dir / "state") + " " + Quote(QUILLON_BINARY) +
                       " --log-dir " + Quote(dir / "cli-log") + " " + args);
}

// tools/checkntfs: the NTFS image holds the manifest's files, file by file.
testutil::CommandResult CheckNtfsFiles(const std::string& image, const std::string& manifest) {
  return testutil::Run(Quote(std::string(QUILLON_SOURCE_DIR) + "/tools/checkntfs") + " " + Quote(image) +
                       " " + Quote(manifest));
}

class UndoTest : public testutil::EngineTest {
 protected:
  static void SetUpTestSuite() {
    suite_ = new Suite;
    if (!testutil::BuildVolume(kVolume, &suite_->volume)) return;
    if (!UsedSectors(suite_->volume.pristine, &suite_->used)) suite_->volume.pristine.clear();
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override {
    EngineTest::SetUp();
    if (suite_->volume.skipped) GTEST_SKIP() << "mkfixture cannot run here";
    ASSERT_FALSE(suite_->volume.pristine.empty()) << "the fixture was not built";
  }

  // The whole conversion through an undo file at `journal_path`, on `volume`.
  bool Convert(IO* volume, const std::string& journal_path, testutil::RecordedEvents* events,
               std::int64_t* referenced = nullptr) {
    RecordingIO recording(volume);
    UndoJournal journal(&recording, Utf8ToUtf16(journal_path));
    journal.SetDurableObserver([&recording](std::int64_t bytes) { recording.MarkDurable(bytes); });
    const testutil::VolumeFacts& facts = suite_->volume.facts;
    const testutil::StepsOutcome out = testutil::RunConversionSteps(
        &journal, facts, u"Undo", [&recording](testutil::EngineStep step) { recording.step = step; },
        static_cast<std::uint16_t>(facts.sectors_per_cluster * 2), &journal);
    const bool finished = out.built && journal.Finish() != 0;
    *events = std::move(recording.events);
    if (referenced != nullptr) *referenced = journal.ReferencedSectors();
    return finished && out.code == info::kSuccess;
  }

  // Where a sector the NTFS volume used differs from the untouched volume; empty when
  // none does.
  std::string UsedSectorsDiffer(const OverlayIO& volume) const {
    for (const auto& [sector, data] : volume.sectors) {
      if (!extents::Holds(suite_->used, sector, 1)) continue;
      if (std::memcmp(data.data(), suite_->volume.pristine.data() + sector * kSectorSize, kSectorSize) != 0)
        return "used sector " + std::to_string(sector) + " differs";
    }
    return {};
  }
  std::string UsedSectorsDiffer(const std::vector<std::uint8_t>& image) const {
    if (image.size() != suite_->volume.pristine.size()) return "the image changed its size";
    for (const auto& [first, count] : suite_->used)
      for (std::int64_t s = first; s < first + count; ++s)
        if (std::memcmp(image.data() + s * kSectorSize, suite_->volume.pristine.data() + s * kSectorSize,
                        kSectorSize) != 0)
          return "used sector " + std::to_string(s) + " differs";
    return {};
  }

  testutil::CommandResult Quillon(const std::string& args) { return RunQuillon(dir_, args); }
  testutil::CommandResult CheckNtfs(const std::string& image) {
    return CheckNtfsFiles(image, suite_->volume.manifest);
  }

  struct Suite {
    testutil::BuiltVolume volume;
    ExtentMap used;
  };
  static Suite* suite_;
};

UndoTest::Suite* UndoTest::suite_ = nullptr;

// A cut: the volume with every write before the last volume flush and the chosen
// later ones; the undo file as durable then, and `torn` bytes more of it.
struct Cut {
  std::size_t at = 0;
  int subset = 0;  // 0 none, 1 all, 2 random
  std::int64_t torn = 0;
};

void BuildCut(const testutil::RecordedEvents& events, const Cut& cut, OverlayIO* volume,
              std::int64_t* durable) {
  *durable = testutil::DurableUndoBytes(events, cut.at);
  std::mt19937 random(static_cast<unsigned>(cut.at) * 7919u + 17u);
  testutil::ReplayPowerCut(
      events, cut.at,
      [&cut, &random](std::size_t) { return cut.subset == 1 || (cut.subset == 2 && (random() & 1u) != 0); },
      [volume](const Event& e) { volume->WriteSectors(e.data.data(), e.sector, e.count); });
}

// Every write boundary, three subsets of what was not flushed, the undo file with and
// without a torn piece of its next append: the undo gives back every used sector.
TEST_F(UndoTest, every_cut_of_a_conversion_is_undone_to_the_original_ntfs) {
  const auto started = std::chrono::steady_clock::now();
  MemoryIO volume(suite_->volume.pristine);
  testutil::RecordedEvents events;
  const std::string journal_path = dir_ / "whole.undo";
  std::int64_t referenced = 0;
  ASSERT_TRUE(Convert(&volume, journal_path, &events, &referenced)) << LogText();
  // The data the steps moved and then wrote over is referred to where it went.
  EXPECT_GT(referenced, 0);
  const std::vector<std::uint8_t> journal = ReadAll(journal_path);
  std::size_t writes = 0;
  std::size_t durables = 0;
  for (const Event& e : events) {
    writes += e.kind == Event::kWrite ? 1 : 0;
    durables += e.kind == Event::kDurable ? 1 : 0;
  }
  ASSERT_GT(writes, 50u);
  ASSERT_GT(durables, 5u);
  // The first write comes after the undo file's header was durable.
  const auto first_write =
      std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::kWrite; });
  const auto first_durable =
      std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::kDurable; });
  ASSERT_LT(first_durable, first_write);

  std::vector<Cut> cuts;
  for (std::size_t at = 1; at <= events.size(); ++at) {
    if (at < events.size() && events[at].kind != Event::kWrite && events[at - 1].kind != Event::kWrite)
      continue;
    for (int subset = 0; subset < 3; ++subset) cuts.push_back({at, subset, 0});
    // Part of the next append, the only one that can have begun: the file is flushed
    // before the volume writes that follow it.
    std::int64_t durable = 0;
    std::int64_t next = 0;
    for (std::size_t i = 0; i < events.size() && next == 0; ++i) {
      if (events[i].kind != Event::kDurable) continue;
      if (i < at)
        durable = events[i].durable;
      else
        next = events[i].durable;
    }
    if (next > durable + 1)
      cuts.push_back({at, 1, 1 + static_cast<std::int64_t>(at * 104729) % (next - durable - 1)});
  }
  // Each undo flushes its file twice: in memory where the machine has a memory file
  // system, not on a disk.
  std::string shm_dir;
  {
    char name[] = "/dev/shm/quillon-undo-XXXXXX";
    if (std::filesystem::is_directory("/dev/shm") && ::mkdtemp(name) != nullptr) shm_dir = name;
  }
  const std::string cut_path = shm_dir.empty() ? dir_ / "cut.undo" : shm_dir + "/cut.undo";
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  } remove_shm{shm_dir};
  std::string failures;
  int undone = 0;
  for (const Cut& cut : cuts) {
    OverlayIO state(suite_->volume.pristine);
    std::int64_t durable = 0;
    BuildCut(events, cut, &state, &durable);
    if (durable == 0) {
      // No undo file yet: nothing was written either.
      if (!state.sectors.empty())
        failures += "\na write before the undo file at event " + std::to_string(cut.at);
      continue;
    }
    const std::int64_t length =
        std::min<std::int64_t>(durable + cut.torn, static_cast<std::int64_t>(journal.size()));
    ASSERT_TRUE(testutil::WriteImage(cut_path, journal.data(), static_cast<std::size_t>(length)));
    undo::ApplyReport report;
    std::string why;
    const int applied = undo::ApplyUndoFile(Utf8ToUtf16(cut_path), &state, &report, &why);
    const std::string where = "\ncut before event " + std::to_string(cut.at) + " of " +
                              std::to_string(events.size()) + ", subset " + std::to_string(cut.subset) +
                              ", torn " + std::to_string(cut.torn) + ": ";
    if (applied != 1) {
      failures += where + "refused: " + why;
      continue;
    }
    if (const std::string differ = UsedSectorsDiffer(state); !differ.empty()) failures += where + differ;
    ++undone;
    if (failures.size() > 4000) break;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "[ cuts     ] %zu events (%zu writes, %zu undo file flushes), undo file %zu bytes, %zu cuts, %d "
      "undone, in %.1f s\n",
      events.size(), writes, durables, journal.size(), cuts.size(), undone, seconds);
  EXPECT_TRUE(failures.empty()) << failures;
}

// Writes over used sectors: a chunk that already holds what is written is neither
// saved nor written, a chunk with one byte changed is saved and written whole, and
// the boot sector is saved even when rewritten as it is.
TEST_F(UndoTest, a_write_that_changes_nothing_is_neither_saved_nor_written) {
  // The longest used run past the boot sector, of more than sixteen chunks of 256.
  std::int64_t first = 0;
  std::int64_t length = 0;
  for (const auto& [at, n] : suite_->used)
    if (at > 0 && n > length && at + n <= static_cast<std::int64_t>(suite_->volume.pristine.size() / 512))
      first = at, length = n;
  ASSERT_GT(length, 4096);
  length = 4096 + 100;
  struct Case {
    const char* name;
    std::int64_t sector;
    std::int64_t changed;  // sector (from the write's first) with a byte changed; -1 none
    std::int64_t saved;    // and written
  };
  const Case cases[] = {
      {"all as it was", first, -1, 0},
      {"a byte changed in the second chunk", first, 300, 256},
      {"a byte changed in the short last chunk", first, 4150, 100},
      {"the boot sector as it was", 0, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryIO base(suite_->volume.pristine);
    RecordingIO recording(&base);
    UndoJournal journal(&recording, Utf8ToUtf16(dir_ / "same.undo"));
    ASSERT_TRUE(journal.Start());
    const std::int64_t count = c.sector == 0 ? 1 : length;
    std::vector<std::uint8_t> data(suite_->volume.pristine.begin() + c.sector * 512,
                                   suite_->volume.pristine.begin() + (c.sector + count) * 512);
    if (c.changed >= 0) data[c.changed * 512 + 7] ^= 0x5A;
    ASSERT_TRUE(journal.WriteSectors(data.data(), c.sector, count));
    ASSERT_TRUE(journal.Flush());
    EXPECT_EQ(journal.SavedSectors(), c.saved);
    std::int64_t written = 0;
    for (const Event& e : recording.events) written += e.kind == Event::kWrite ? e.count : 0;
    EXPECT_EQ(written, c.saved);
    EXPECT_EQ(0, std::memcmp(base.image.data() + c.sector * 512, data.data(), data.size()));
  }
}

// Writes that wait for their batch, against a plain model of the volume: overlapping
// and adjacent rewrites of used and free sectors in any order, each read back through
// the journal before the batch commits, then the volume after the flush.
TEST_F(UndoTest, waiting_writes_read_back_and_the_last_of_overlapping_ones_wins) {
  MemoryIO base(suite_->volume.pristine);
  UndoJournal journal(&base, Utf8ToUtf16(dir_ / "wait.undo"));
  ASSERT_TRUE(journal.Start());
  std::vector<std::uint8_t> model = suite_->volume.pristine;
  // A window across used and free sectors.
  const std::int64_t window = 600;
  std::int64_t origin = 1;
  for (const auto& [at, n] : suite_->used)
    if (at > 1000 && n < 200) {
      origin = at - 100;
      break;
    }
  std::mt19937 random(11);
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> got;
  for (int w = 0; w < 300; ++w) {
    const std::int64_t count = 1 + static_cast<std::int64_t>(random() % (w % 10 == 0 ? 200 : 12));
    const std::int64_t first = origin + static_cast<std::int64_t>(random() % (window - count));
    data.resize(static_cast<std::size_t>(count) * 512);
    for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
    ASSERT_TRUE(journal.WriteSectors(data.data(), first, count));
    std::memcpy(model.data() + first * 512, data.data(), data.size());
    const std::int64_t from = origin + static_cast<std::int64_t>(random() % (window - 50));
    got.resize(50 * 512);
    ASSERT_TRUE(journal.ReadSectors(got.data(), from, 50));
    ASSERT_EQ(0, std::memcmp(got.data(), model.data() + from * 512, got.size())) << "after write " << w;
  }
  ASSERT_TRUE(journal.Flush());
  EXPECT_TRUE(base.image == model);
}

// Moved data recorded as references: B's old content moved to free C, A's to B, then
// C and A overwritten. Each power cut is undone; so is an undo cut after each of its
// writes and run again; a reference whose source was changed since is refused with
// nothing written.
TEST_F(UndoTest, references_to_moved_data_survive_cuts_later_overwrites_and_a_cut_undo) {
  std::int64_t a = -1;
  std::int64_t c = -1;
  for (auto it = suite_->used.begin(); it != suite_->used.end(); ++it) {
    if (a < 0 && it->first > 100 && it->second >= 8) a = it->first;
    const auto next = std::next(it);
    if (c < 0 && a > 0 && next != suite_->used.end() && next->first - (it->first + it->second) >= 4)
      c = it->first + it->second;
  }
  ASSERT_GT(a, 0);
  ASSERT_GT(c, 0);
  // And D, used, with free room E after it: a copy told of wrongly.
  std::int64_t d = -1;
  std::int64_t e = -1;
  for (auto it = suite_->used.upper_bound(c); it != suite_->used.end() && e < 0; ++it) {
    if (d < 0 && it->second >= 4) d = it->first;
    const auto next = std::next(it);
    if (d > 0 && next != suite_->used.end() && next->first - (it->first + it->second) >= 4)
      e = it->first + it->second;
  }
  ASSERT_GT(d, 0);
  ASSERT_GT(e, 0);
  const std::int64_t b = a + 4;
  const auto old = [&](std::int64_t s) {
    return std::vector<std::uint8_t>(suite_->volume.pristine.begin() + s * 512,
                                     suite_->volume.pristine.begin() + (s + 4) * 512);
  };
  std::vector<std::uint8_t> fresh(4 * 512);
  MemoryIO volume(suite_->volume.pristine);
  RecordingIO recording(&volume);
  const std::string path = dir_ / "moved.undo";
  UndoJournal journal(&recording, Utf8ToUtf16(path));
  journal.SetDurableObserver([&recording](std::int64_t bytes) { recording.MarkDurable(bytes); });
  ASSERT_TRUE(journal.Start());
  ASSERT_TRUE(journal.StepBegins(undo::kStepShrink));
  ASSERT_TRUE(journal.WriteSectors(old(b).data(), c, 4));  // B moves to C
  journal.NoteCopy(b, c, 4);
  std::fill(fresh.begin(), fresh.end(), std::uint8_t{0x5A});
  ASSERT_TRUE(journal.WriteSectors(fresh.data(), e, 4));  // not D's content, though told so
  journal.NoteCopy(d, e, 4);
  ASSERT_TRUE(journal.StepBegins(undo::kStepShrink));      // a batch ends, the volume not flushed
  ASSERT_TRUE(journal.WriteSectors(old(a).data(), b, 4));  // A moves to B: B's old content is at C
  journal.NoteCopy(a, b, 4);
  ASSERT_TRUE(journal.StepBegins(undo::kStepShrink));
  std::fill(fresh.begin(), fresh.end(), std::uint8_t{0xC3});
  ASSERT_TRUE(journal.WriteSectors(fresh.data(), c, 4));  // C, a source, overwritten
  std::fill(fresh.begin(), fresh.end(), std::uint8_t{0xA5});
  ASSERT_TRUE(journal.WriteSectors(fresh.data(), a, 4));  // A's old content is at B
  ASSERT_TRUE(journal.WriteSectors(fresh.data(), d, 4));  // D's is nowhere else: saved
  ASSERT_TRUE(journal.StepEnds(undo::kStepShrink));
  EXPECT_EQ(journal.ReferencedSectors(), 8);
  const std::vector<std::uint8_t> file = ReadAll(path);
  const testutil::RecordedEvents events = std::move(recording.events);
  // B's source C was flushed to the volume before the batch that points to it.
  const auto durable_of_b_ref = std::find_if(
      events.begin(), events.end(), [&](const Event& e) { return e.kind == Event::kWrite && e.sector == b; });
  ASSERT_NE(durable_of_b_ref, events.end());
  EXPECT_TRUE(
      std::any_of(events.begin(), durable_of_b_ref, [](const Event& e) { return e.kind == Event::kFlush; }));

  for (std::size_t at = 1; at <= events.size(); ++at)
    for (const int subset : {0, 1, 2}) {
      OverlayIO cut(suite_->volume.pristine);
      std::int64_t durable = 0;
      BuildCut(events, Cut{at, subset, 0}, &cut, &durable);
      ASSERT_GT(durable, 0);
      ASSERT_TRUE(testutil::WriteImage(dir_ / "cut.undo", file.data(), static_cast<std::size_t>(durable)));
      undo::ApplyReport report;
      std::string why;
      ASSERT_EQ(undo::ApplyUndoFile(Utf8ToUtf16(dir_ / "cut.undo"), &cut, &report, &why), 1)
          << "cut before event " << at << ", subset " << subset << ": " << why;
      EXPECT_EQ(UsedSectorsDiffer(cut), "") << "cut before event " << at << ", subset " << subset;
    }

  // An undo cut after its k-th write, then run again on what it left.
  for (std::int64_t k = 1;; ++k) {
    SCOPED_TRACE("undo cut at write " + std::to_string(k));
    OverlayIO state(suite_->volume.pristine);
    for (const Event& e : events)
      if (e.kind == Event::kWrite) state.WriteSectors(e.data.data(), e.sector, e.count);
    ASSERT_TRUE(testutil::WriteImage(dir_ / "again.undo", file));
    RecordingIO failing(&state);
    failing.fail_write_at = k;
    undo::ApplyReport report;
    std::string why;
    const int first = undo::ApplyUndoFile(Utf8ToUtf16(dir_ / "again.undo"), &failing, &report, &why);
    if (first == 1) break;
    ASSERT_EQ(first, -1) << why;
    ASSERT_EQ(undo::ApplyUndoFile(Utf8ToUtf16(dir_ / "again.undo"), &state, &report, &why), 1) << why;
    EXPECT_EQ(UsedSectorsDiffer(state), "");
  }

  // The source of A's reference changed since: refused, nothing written.
  OverlayIO changed(suite_->volume.pristine);
  for (const Event& e : events)
    if (e.kind == Event::kWrite) changed.WriteSectors(e.data.data(), e.sector, e.count);
  std::uint8_t sector[512];
  ASSERT_TRUE(changed.ReadSectors(sector, b + 2, 1));
  sector[100] ^= 1;
  ASSERT_TRUE(changed.WriteSectors(sector, b + 2, 1));
  const auto before = changed.Image();
  ASSERT_TRUE(testutil::WriteImage(dir_ / "changed.undo", file));
  undo::ApplyReport report;
  std::string why;
  EXPECT_EQ(undo::ApplyUndoFile(Utf8ToUtf16(dir_ / "changed.undo"), &changed, &report, &why), 0);
  EXPECT_NE(why.find("no longer holds the moved data"), std::string::npos) << why;
  EXPECT_TRUE(changed.Image() == before);
}

// A spread of cuts through the command line: `quillon convert` refuses the cut volume
// and names the undo; `quillon undo` restores it; ntfsfix and checkntfs pass.
TEST_F(UndoTest, the_command_line_refuses_a_cut_volume_and_undoes_it) {
  MemoryIO volume(suite_->volume.pristine);
  testutil::RecordedEvents events;
  const std::string journal_path = dir_ / "whole.undo";
  std::int64_t referenced = 0;
  ASSERT_TRUE(Convert(&volume, journal_path, &events, &referenced)) << LogText();
  // The data the steps moved and then wrote over is referred to where it went.
  EXPECT_GT(referenced, 0);
  const std::vector<std::uint8_t> journal = ReadAll(journal_path);
  const std::string folder = dir_ / "state/quillon/undo";
  std::filesystem::create_directories(folder);
  const std::string image = dir_ / "cut.img";
  const std::string state_undo = folder + "/cut.undo";
  for (const double where : {0.05, 0.3, 0.55, 0.8, 0.97}) {
    const Cut cut{static_cast<std::size_t>(where * static_cast<double>(events.size())), 2, 0};
    SCOPED_TRACE("cut before event " + std::to_string(cut.at) + " of " + std::to_string(events.size()));
    OverlayIO state(suite_->volume.pristine);
    std::int64_t durable = 0;
    BuildCut(events, cut, &state, &durable);
    ASSERT_GT(durable, 0);
    const std::vector<std::uint8_t> cut_image = state.Image();
    ASSERT_TRUE(testutil::WriteImage(image, cut_image.data(), cut_image.size()));
    ASSERT_TRUE(testutil::WriteImage(state_undo, journal.data(), static_cast<std::size_t>(durable)));
    const std::string before = testutil::Sha256(image);

    const auto convert = Quillon("convert --yes " + Quote(image));
    EXPECT_EQ(convert.status, 1) << convert.output;
    EXPECT_NE(convert.output.find("quillon undo " + state_undo), std::string::npos) << convert.output;
    const auto analyze = Quillon("analyze " + Quote(image));
    EXPECT_NE(analyze.output.find("quillon undo " + state_undo), std::string::npos) << analyze.output;
    const auto list = Quillon("--drive Q=" + Quote(image) + " list");
    EXPECT_NE(list.output.find("! a conversion to FAT32 was cut short"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("quillon undo " + state_undo + " Q:"), std::string::npos) << list.output;
    EXPECT_EQ(testutil::Sha256(image), before);

    const auto undone = Quillon("undo " + Quote(state_undo) + " " + Quote(image));
    ASSERT_EQ(undone.status, 0) << undone.output;
    EXPECT_EQ(UsedSectorsDiffer(ReadAll(image)), "");
    const auto fix = testutil::Run("ntfsfix -n " + Quote(image));
    EXPECT_EQ(fix.status, 0) << fix.output;
    const auto resize = testutil::Run("ntfsresize -i -f " + Quote(image));
    EXPECT_EQ(resize.status, 0) << resize.output;
    const auto files = CheckNtfs(image);
    EXPECT_EQ(files.status, 0) << files.output;
    // Undone, the file no longer marks the volume.
    const auto again = Quillon("convert --dry-run " + Quote(image));
    EXPECT_EQ(again.output.find("quillon undo"), std::string::npos) << again.output;
  }
}

// A finished conversion with --keep-undo, then the bad undo files: each is refused
// with its reason and nothing written; the good one then restores the volume.
TEST_F(UndoTest, bad_undo_files_are_refused_with_nothing_written) {
  const std::string image = dir_ / "volume.img";
  ASSERT_TRUE(testutil::WriteImage(image, suite_->volume.pristine.data(), suite_->volume.pristine.size()));
  const std::string good = dir_ / "good.undo";
  const auto converted = Quillon("convert --yes --keep-undo --undo-file " + Quote(good) + " " + Quote(image));
  ASSERT_EQ(converted.status, 0) << converted.output;
  const std::vector<std::uint8_t> journal = ReadAll(good);
  ASSERT_GT(journal.size(), 4096u);

  // Another volume: a fresh NTFS of the same size.
  const std::string other = dir_ / "other.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(other, suite_->volume.pristine.size(), "-c 512"));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::string volume;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated",
                   std::vector<std::uint8_t>(journal.begin(), journal.begin() + journal.size() / 2), image,
                   "cut short"});
  cases.push_back({"header only", std::vector<std::uint8_t>(journal.begin(), journal.begin() + 300), image,
                   "shorter than its header"});
  std::vector<std::uint8_t> flipped = journal;
  flipped[flipped.size() / 3] ^= 0x10;
  cases.push_back({"flipped byte", flipped, image, "damaged"});
  cases.push_back({"other volume", journal, other, "another volume"});
  // Its own volume cut to half its size.
  const std::string half = dir_ / "half.img";
  ASSERT_TRUE(testutil::WriteImage(half, suite_->volume.pristine.data(), suite_->volume.pristine.size() / 2));
  cases.push_back({"smaller volume", journal, half, "fewer than the"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "bad.undo";
    ASSERT_TRUE(testutil::WriteImage(path, c.file.data(), c.file.size()));
    const std::string before = testutil::Sha256(c.volume);
    const auto r = Quillon("undo " + Quote(path) + " " + Quote(c.volume));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Nothing was written"), std::string::npos) << r.output;
    EXPECT_EQ(testutil::Sha256(c.volume), before);
  }

  // A file written to the FAT32 volume since: its clusters may be what the undo
  // would need, so the undo is refused.
  const std::string changed = dir_ / "changed.img";
  std::filesystem::copy_file(image, changed);
  const auto copied =
      testutil::Run("echo new > " + Quote(dir_ / "new.txt") + " && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                    Quote(changed) + " " + Quote(dir_ / "new.txt") + " ::new.txt");
  ASSERT_EQ(copied.status, 0) << copied.output;
  const std::string before = testutil::Sha256(changed);
  const auto refused = Quillon("undo " + Quote(good) + " " + Quote(changed));
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("changed after the conversion"), std::string::npos) << refused.output;
  EXPECT_EQ(testutil::Sha256(changed), before);

  // The good file on its own volume: the NTFS volume is back.
  const auto undone = Quillon("undo " + Quote(good) + " " + Quote(image));
  ASSERT_EQ(undone.status, 0) << undone.output;
  EXPECT_EQ(UsedSectorsDiffer(ReadAll(image)), "");
  // Applied to its end, the file is not applied again over a volume that may be in use.
  const auto twice = Quillon("undo " + Quote(good) + " " + Quote(image));
  EXPECT_EQ(twice.status, 1) << twice.output;
  EXPECT_NE(twice.output.find("applied to its end already"), std::string::npos) << twice.output;
}

// A real `quillon convert` of a loop device killed with SIGKILL at a spread of
// moments, then `quillon undo`: the NTFS volume is back, byte for byte where it was
// used, and ntfsfix and checkntfs pass.
TEST_F(UndoTest, a_conversion_killed_at_any_moment_is_undone) {
  const std::string image = dir_ / "loop.img";
  const std::string undo_file = dir_ / "killed.undo";
  // How long a whole conversion takes here.
  ASSERT_TRUE(testutil::WriteImage(image, suite_->volume.pristine.data(), suite_->volume.pristine.size()));
  const auto t0 = std::chrono::steady_clock::now();
  const auto whole = Quillon("convert --yes --undo-file " + Quote(undo_file) + " " + Quote(image));
  double full = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(whole.status, 0) << whole.output;

  // The kills are timed against how long a conversion takes, which a loaded machine
  // changes from one run to the next: a run that finishes before its kill tells how
  // long this one took, and the same moment is tried again against that.
  const double fractions[] = {0.1, 0.25, 0.4, 0.55, 0.7, 0.85, 1.0};
  int killed_midway = 0;
  std::size_t next = 0;
  for (int attempt = 0; attempt < 16 && next < std::size(fractions); ++attempt) {
    const double fraction = fractions[next];
    SCOPED_TRACE("killed after " + std::to_string(fraction) + " of " + std::to_string(full) + " s");
    ASSERT_TRUE(testutil::WriteImage(image, suite_->volume.pristine.data(), suite_->volume.pristine.size()));
    std::filesystem::remove(undo_file);
    testutil::LoopDevice loop(image, false);
    if (!loop.ok()) GTEST_SKIP() << "losetup cannot attach " << image;
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
      const std::string log = dir_ / "cli-log";
      ::execl(QUILLON_BINARY, QUILLON_BINARY, "--log-dir", log.c_str(), "convert", "--yes", "--keep-undo",
              "--undo-file", undo_file.c_str(), loop.device().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(full * fraction));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
      ++killed_midway;
      ++next;
    } else {
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (fraction < 0.9 && took < full) {
        full = took;
      } else {
        ++next;
      }
    }
    if (!std::filesystem::exists(undo_file)) {
      // Killed before the undo file was made: nothing was written.
      EXPECT_EQ(UsedSectorsDiffer(ReadAll(image)), "");
      continue;
    }
    const auto undone = Quillon("undo " + Quote(undo_file) + " " + loop.device());
    ASSERT_EQ(undone.status, 0) << undone.output;
    ::sync();
    EXPECT_EQ(UsedSectorsDiffer(ReadAll(image)), "");
    const auto fix = testutil::Run("ntfsfix -n " + Quote(image));
    EXPECT_EQ(fix.status, 0) << fix.output;
  }
  EXPECT_GT(killed_midway, 2);
  const auto files = CheckNtfs(image);
  EXPECT_EQ(files.status, 0) << files.output;
}

}  // namespace

namespace {

// The undo options and command on wrong usage: refused with the reason, exit 2.
TEST(UndoUsage, wrong_usage_is_refused_with_its_reason) {
  testutil::TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"convert --no-undo --keep-undo x.img", "--no-undo goes with neither --undo-file nor --keep-undo"},
      {"convert --no-undo --undo-file u x.img", "--no-undo goes with neither --undo-file nor --keep-undo"},
      {"convert --undo-file", "--undo-file needs a file"},
      {"list --keep-undo", "--keep-undo goes with convert only"},
      {"analyze --undo-file u x.img", "--undo-file goes with convert only"},
      {"undo only.undo", "undo UNDOFILE needs a VOLUME"},
      {"undo --undo-file a b", "undo takes its UNDOFILE as an operand"},
      {"undo /nonexistent.undo /dev/null", "/nonexistent.undo: no such undo file"},
  };
  for (const auto& [args, reason] : cases) {
    const auto r = testutil::Run(Quote(QUILLON_BINARY) + " --log-dir " + Quote(dir / "log") + " " + args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
    EXPECT_NE(r.output.find(reason), std::string::npos) << args << "\n" << r.output;
  }
}

}  // namespace

namespace {

// The checksum of every undo record: the standard check value, and any split of a
// buffer of odd length and offset, continued piece by piece, against the plain
// bit-at-a-time definition.
TEST(UndoCrc, matches_the_bitwise_definition_over_any_split) {
  EXPECT_EQ(undo::Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(undo::Crc32(nullptr, 0), 0u);
  auto bitwise = [](const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = ~0u;
    for (std::size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(1031);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
  for (const std::size_t offset : {0, 1, 3, 7}) {
    const std::size_t n = data.size() - offset;
    const std::uint32_t want = bitwise(data.data() + offset, n);
    EXPECT_EQ(undo::Crc32(data.data() + offset, n), want) << offset;
    for (const std::size_t cut : {1, 5, 8, 9, 512, 1000}) {
      const std::uint32_t first = undo::Crc32(data.data() + offset, cut);
      EXPECT_EQ(undo::Crc32(data.data() + offset + cut, n - cut, first), want) << offset << " " << cut;
    }
  }
}

}  // namespace

namespace {

// The SHA-256 of the sectors an NTFS image uses (UsedSectors), in order; empty when
// the image is no NTFS the engine reads.
std::string UsedSectorsSha256(const std::string& image, const std::string& scratch) {
  const std::vector<std::uint8_t> bytes = ReadAll(image);
  ExtentMap extents;
  if (!UsedSectors(bytes, &extents)) return {};
  std::vector<std::uint8_t> used;
  for (const auto& [first, count] : extents)
    used.insert(used.end(), bytes.begin() + first * kSectorSize,
                bytes.begin() + (first + count) * kSectorSize);
  if (!testutil::WriteImage(scratch, used.data(), used.size())) return {};
  return testutil::Sha256(scratch);
}

// An undo file kept from an earlier build, with the FAT32 volume its conversion left
// (tests/data/undo-format-1): this build reads it, applies it, and the NTFS volume is
// back, every used sector as it was, with every file. A change of the file format must
// keep reading the files that users keep.
TEST(UndoFormat, an_undo_file_of_an_earlier_build_still_brings_its_volume_back) {
  testutil::TempDir dir;
  const std::string data = std::string(QUILLON_SOURCE_DIR) + "/tests/data/undo-format-1";
  const std::string image = dir / "converted.img";
  const std::string journal = dir / "conversion.undo";
  const auto unpacked =
      testutil::Run("xz -dc " + Quote(data + "/converted.img.xz") + " > " + Quote(image) + " && xz -dc " +
                    Quote(data + "/conversion.undo.xz") + " > " + Quote(journal));
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;

  undo::FileState state;
  std::string why;
  ASSERT_TRUE(undo::ReadFileState(Utf8ToUtf16(journal), &state, &why)) << why;
  EXPECT_TRUE(state.Finished);
  EXPECT_EQ(state.LastStepDone, undo::kStepFat32);
  const auto fat = testutil::Run("fsck.fat -n " + Quote(image));
  ASSERT_EQ(fat.status, 0) << fat.output;

  const auto undone = RunQuillon(dir, "undo " + Quote(journal) + " " + Quote(image));
  ASSERT_EQ(undone.status, 0) << undone.output;
  // The used sectors of the volume mkfixture made from volume.json, before its
  // conversion.
  EXPECT_EQ(UsedSectorsSha256(image, dir / "used.bin"),
            "0ffe83b5db21511d2830083f91e4fbde8b559963d097793b8e5cf6a85ef14852");
  const auto fix = testutil::Run("ntfsfix -n " + Quote(image));
  EXPECT_EQ(fix.status, 0) << fix.output;
  const auto files = CheckNtfsFiles(image, data + "/manifest.json");
  EXPECT_EQ(files.status, 0) << files.output;
  ASSERT_TRUE(undo::ReadFileState(Utf8ToUtf16(journal), &state, &why)) << why;
  EXPECT_TRUE(state.Restored);
}

}  // namespace
