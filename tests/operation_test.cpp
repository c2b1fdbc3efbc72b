// The conversion operation's sequence on real images, with the NTFS engine steps, and
// where a test needs it the volume and system services, replaced by fakes.
#include "engine/operation/operation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/fat/fatsize.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfscheck.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/undo.h"
#include "engine/volume/sys.h"
#include "engine/volume/vol.h"
#include "memio.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

// Records what the conversion asks of the NTFS engine; every step succeeds unless
// told otherwise.
class FakeNtfsStd final : public INtfsStd {
 public:
  std::vector<std::string> calls;
  int change_result = 1, shrink_result = 1, build_result = 1;
  int shrink_code = 0, build_code = 0;
  bool tree = true;
  ClusterChangeParams last_change{};
  ConversionParams last_params{};

  std::int64_t GetFileCount(char16_t, plat::Handle) override {
    calls.push_back("GetFileCount");
    return 42;
  }
  // Like the real shrink, it leaves its directory bitmap in the parameters, also when
  // it fails; the tree build takes it over.
  int CheckSpaceAndShrink(ConversionParams* p, IProgress* progress) override {
    calls.push_back("CheckSpaceAndShrink");
    last_params = *p;
    p->MftBitmap = new MftBitmap;
    if (!shrink_result) progress->SetInfoCode(shrink_code);
    return shrink_result;
  }
  IndexNode* BuildIndexTree(ConversionParams* p, IProgress*) override {
    calls.push_back("BuildIndexTree");
    delete p->MftBitmap;
    p->MftBitmap = nullptr;
    static int node;
    return tree ? reinterpret_cast<IndexNode*>(&node) : nullptr;
  }
  void FreeIndexTree() override { calls.push_back("FreeIndexTree"); }
  int ConvertToFat32(ConversionParams*, IndexNode*, IProgress* progress) override {
    calls.push_back("ConvertToFat32");
    if (!build_result) {
      progress->SetInfoCode(build_code);
      return 0;
    }
    // The real build ends with its own allocation-table stage of weight 8.
    progress->SetStagePercent(100);
    progress->BeginStage(8);
    progress->SetStagePercent(100);
    return 1;
  }
  CNtfsResize* GetShrinker() override { return nullptr; }
  IndexTree* GetIndexTree() override { return nullptr; }
  CToFat32* GetConverter() override { return nullptr; }
  int ChangeClusterSize(ClusterChangeParams* p, IProgress*) override {
    calls.push_back("ChangeClusterSize");
    last_change = *p;
    return change_result;
  }
};

// The real volume service, with the lock, the dismount and the system drive made
// controllable.
class FakeVol final : public IVol {
 public:
  IVol* real = GetVol();
  int lock_result = 1;
  int dismount_result = 1;
  char16_t system_letter = u'*';
  std::vector<std::string> calls;

  int LockVolume(plat::Handle h) override {
    calls.push_back("LockVolume");
    return lock_result ? real->LockVolume(h) : 0;
  }
  int UnlockVolume(plat::Handle h) override {
    calls.push_back("UnlockVolume");
    return real->UnlockVolume(h);
  }
  int DismountVolume(plat::Handle h, char16_t letter) override {
    calls.push_back(plat::IsOpen(h) ? "DismountVolume(handle)" : "DismountVolume(letter)");
    return dismount_result ? real->DismountVolume(h, letter) : 0;
  }
  char16_t GetSystemDriveLetter() override { return system_letter; }
  int GetDiskExtent(int* d, std::int64_t* s, char16_t l) override { return real->GetDiskExtent(d, s, l); }

  int TryLockVolume(plat::Handle*, char16_t) override { return 0; }
};

class FakeSys final : public ISys {
 public:
  int result = 1;
  std::int64_t free_bytes = std::int64_t{1} << 30;
  int GetDiskFreeSpace2(plat::Handle, std::int64_t* a, std::int64_t* t, std::int64_t* f) override {
    if (!result) return 0;
    if (a) *a = free_bytes;
    if (t) *t = free_bytes * 2;
    if (f) *f = free_bytes;
    return 1;
  }
  int GetDrNumber(int) override { return -1; }
};

// A progress object that also records the stage weights the conversion begins.
class RecordingProgress final : public IProgress {
 public:
  IProgress* p = CreateProgress();
  std::vector<int> stages;
  ~RecordingProgress() { p->Release(); }

  void Release() override {}
  void Update() override { p->Update(); }
  void SetStagePercent(int v) override { p->SetStagePercent(v); }
  void SetNotifyTarget(NotifyTarget* t) override { p->SetNotifyTarget(t); }
  void SetPassIndex(int v) override { p->SetPassIndex(v); }
  void SetPassCount(int v) override { p->SetPassCount(v); }
  void SetSpareValue(int v) override { p->SetSpareValue(v); }
  void SetTitle(const char16_t* t) override { p->SetTitle(t); }
  void SetInfoCode(int v) override { p->SetInfoCode(v); }
  void SetCancelAllowed(int v) override { p->SetCancelAllowed(v); }
  int BeginStage(int w) override {
    stages.push_back(w);
    return p->BeginStage(w);
  }
  void SetFinished() override { p->SetFinished(); }
  void RequestCancel() override { p->RequestCancel(); }
  void AppendReport(const char16_t* t) override { p->AppendReport(t); }
  void SetStageText(const char16_t* t) override { p->SetStageText(t); }
  int GetOperationPercent() override { return p->GetOperationPercent(); }
  int GetOverallPercent() override { return p->GetOverallPercent(); }
  int GetPassIndex() override { return p->GetPassIndex(); }
  int GetPassCount() override { return p->GetPassCount(); }
  int GetSpareValue() override { return p->GetSpareValue(); }
  int GetInfoCode() override { return p->GetInfoCode(); }
  const char16_t* GetTitle() override { return p->GetTitle(); }
  int IsCancelAllowed() override { return p->IsCancelAllowed(); }
  int GetStageWeight() override { return p->GetStageWeight(); }
  int IsFinished() override { return p->IsFinished(); }
  int IsCancelRequested() override { return p->IsCancelRequested(); }
  const char16_t* GetReport() override { return p->GetReport(); }
  const char16_t* GetStageText() override { return p->GetStageText(); }
  int IsStageTextChanged() override { return p->IsStageTextChanged(); }
};

bool g_cluster_marker = false;
bool g_nolock_marker = false;
int g_major_version = 6;

bool Markers(const char* name) {
  const std::string n = name;
  return (n == "cluster.txt" && g_cluster_marker) || (n == "nolock.txt" && g_nolock_marker);
}
int MajorVersion() { return g_major_version; }

class OperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLON_NO_DISCOVERY", "1", 1);
    SetLogFolderOverride(Utf8ToUtf16(dir_ / "log"));
    g_cluster_marker = g_nolock_marker = false;
    g_major_version = 6;
  }

  // Runs the conversion on the image or device bound to a fresh letter.
  int Convert(const std::string& path) {
    letter_ = plat::BindDrive(0, path);
    EXPECT_NE(letter_, 0);
    OperationServices s;
    s.ntfs = &ntfs_;
    s.vol = &vol_;
    s.sys = &sys_;
    s.marker_exists = Markers;
    s.major_version = MajorVersion;
    s.check_volume = check_volume_;
    IOperation* op = CreateOperation(s);
    const int r = op->Run(letter_, &progress_);
    op->Release();
    return r;
  }

  std::string LogText() { return testutil::ReadFileBytes(dir_ / "log/kvt0.log"); }
  std::string Report() {
    const char16_t* r = progress_.GetReport();
    return r ? Utf16ToUtf8(r) : std::string();
  }

  TempDir dir_;
  FakeNtfsStd ntfs_;
  FakeVol vol_;
  FakeSys sys_;
  RecordingProgress progress_;
  char16_t letter_ = 0;
  // The consistency check; null for the real one, which every mkntfs image passes.
  int (*check_volume_)(IO*, IProgress*, UnchangedVolume*) = nullptr;
};

using Calls = std::vector<std::string>;

TEST_F(OperationTest, fat32_volume_stops_with_300_and_is_left_unchanged) {
  const std::string image = dir_ / "fat32.img";
  ASSERT_TRUE(testutil::MakeFat32Image(image, 64 << 20));
  const std::string before = testutil::Sha256(image);

  EXPECT_EQ(Convert(image), 0);
  EXPECT_EQ(progress_.GetInfoCode(), info::kUnknownError);
  EXPECT_NE(LogText().find("The partition is not NTFS."), std::string::npos);
  EXPECT_TRUE(ntfs_.calls.empty());
  EXPECT_TRUE(vol_.calls.empty());
  EXPECT_EQ(testutil::Sha256(image), before);
}

// The engine's arithmetic is for 512-byte sectors, 1024-byte records and 4096-byte
// index buffers; any other geometry is refused before anything is opened for writing.
TEST_F(OperationTest, unsupported_geometry_is_refused_with_220) {
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  } cases[] = {
      {"bytes per sector 1024", 0x0C, 0x04},  // 0x0400 at 0x0B
      {"file record 2048", 0x40, 0xF5},
      {"index buffer 8192", 0x44, 0xF3},
  };
  const std::string pristine = dir_ / "pristine.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(pristine, 64 << 20, "-c 512"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir_ / (std::string(c.what) + ".img");
    ASSERT_EQ(testutil::Run("cp --sparse=always " + testutil::Quote(pristine) + " " + testutil::Quote(image)).status, 0);
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", c.value);
    ASSERT_EQ(testutil::Run(std::string("printf '") + octal + "' | dd of=" + testutil::Quote(image) +
                            " bs=1 seek=" + std::to_string(c.offset) + " conv=notrunc status=none")
                  .status,
              0);
    const std::string before = testutil::Sha256(image);
    ntfs_.calls.clear();
    vol_.calls.clear();
    EXPECT_EQ(Convert(image), 0);
    EXPECT_EQ(progress_.GetInfoCode(), info::kUnsupportedFeature);
    EXPECT_TRUE(ntfs_.calls.empty());
    EXPECT_TRUE(vol_.calls.empty());
    EXPECT_EQ(testutil::Sha256(image), before);
  }
  EXPECT_NE(LogText().find("Unsupported bytes per sector 1024"), std::string::npos);
  EXPECT_NE(LogText().find("Unsupported file record size 2048"), std::string::npos);
  EXPECT_NE(LogText().find("Unsupported index buffer size 8192"), std::string::npos);
}

TEST_F(OperationTest, successful_run_calls_the_steps_in_order_and_ends_at_100) {
  const std::string image = dir_ / "ntfs.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 64 << 20, "-c 512 -L Fotos"));

  EXPECT_EQ(Convert(image), 1);
  EXPECT_EQ(progress_.GetInfoCode(), 0);
  EXPECT_EQ(ntfs_.calls,
            (Calls{"GetFileCount", "CheckSpaceAndShrink", "BuildIndexTree", "ConvertToFat32", "FreeIndexTree"}));
  EXPECT_EQ(vol_.calls, (Calls{"DismountVolume(letter)", "LockVolume", "DismountVolume(handle)", "UnlockVolume"}));
  EXPECT_EQ(progress_.stages, (std::vector<int>{2, 28, 15, 45, 8, 2}));
  EXPECT_EQ(progress_.GetOverallPercent(), 100);

  const ConversionParams& p = ntfs_.last_params;
  EXPECT_EQ(p.DriveLetter, letter_);
  EXPECT_EQ(p.SectorsPerCluster, 1);
  EXPECT_EQ(p.TotalSectors, (64 << 20) / 512 - 1);  // the backup boot sector lies past the volume
  EXPECT_EQ(p.FreeSectors, (std::int64_t{1} << 30) >> 9);
  EXPECT_EQ(p.UsedRecordCount, 42);
  EXPECT_EQ(p.IsSystemVolume, 0);
  EXPECT_EQ(p.DiskNumber, -1);
  EXPECT_EQ(p.StartSector, -1);
  EXPECT_EQ(Utf16ToUtf8(p.VolumeLabel), "Fotos");
  EXPECT_NE(p.Io, nullptr);
}

// A volume above 64 GiB with 512-byte clusters is below the minimum cluster size: the
// clusters grow to the FAT32 size for its total before the shrink.
TEST_F(OperationTest, small_clusters_on_a_large_volume_are_changed_first) {
  const std::string image = dir_ / "large.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, (std::uint64_t{64} << 30) + (1 << 20), "-c 512"));

  EXPECT_EQ(Convert(image), 1);
  EXPECT_EQ(ntfs_.calls, (Calls{"GetFileCount", "ChangeClusterSize", "CheckSpaceAndShrink", "BuildIndexTree",
                                "ConvertToFat32", "FreeIndexTree"}));
  EXPECT_EQ(ntfs_.last_change.OldSectorsPerCluster, 1);
  EXPECT_EQ(ntfs_.last_change.NewSectorsPerCluster, 128);
  EXPECT_EQ(ntfs_.last_params.SectorsPerCluster, 128);
  EXPECT_EQ(progress_.stages, (std::vector<int>{2, 14, 14, 15, 45, 8, 2}));
  EXPECT_EQ(progress_.GetOverallPercent(), 100);
}

TEST_F(OperationTest, cluster_marker_forces_128_sectors_per_cluster) {
  const std::string image = dir_ / "ntfs.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, std::uint64_t{4608} << 20, "-c 4096"));
  g_cluster_marker = true;

  EXPECT_EQ(Convert(image), 1);
  EXPECT_EQ(ntfs_.last_change.OldSectorsPerCluster, 8);
  EXPECT_EQ(ntfs_.last_change.NewSectorsPerCluster, 128);
}

// FAT32 is defined by its cluster count: a volume that would have fewer than 65525
// clusters (or more than 268435445) is refused before the lock.
TEST_F(OperationTest, fat32_cluster_count_out_of_range_is_refused_with_104) {
  struct Case {
    const char* what;
    std::uint64_t bytes;
    const char* options;
    bool cluster_marker;
    const char* report;
  } cases[] = {
      {"200 MiB with 4 KiB clusters", 200 << 20, "-c 4096", false, "too small"},
      {"512 MiB forced to 64 KiB clusters", 512 << 20, "-c 4096", true, "with 128 sectors per cluster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir_ / "small.img";
    ASSERT_TRUE(testutil::MakeNtfsImage(image, c.bytes, c.options));
    g_cluster_marker = c.cluster_marker;
    ntfs_.calls.clear();
    vol_.calls.clear();
    progress_.AppendReport(nullptr);
    const std::string before = testutil::Sha256(image);

    EXPECT_EQ(Convert(image), 0);
    EXPECT_EQ(progress_.GetInfoCode(), info::kTotalClustersOutOfRange);
    EXPECT_NE(Report().find(c.report), std::string::npos) << Report();
    EXPECT_EQ(std::count(ntfs_.calls.begin(), ntfs_.calls.end(), "ChangeClusterSize"), 0);
    EXPECT_EQ(std::count(ntfs_.calls.begin(), ntfs_.calls.end(), "CheckSpaceAndShrink"), 0);
    EXPECT_EQ(testutil::Sha256(image), before);
    plat::BindDrive(0, image);
  }
}

TEST_F(OperationTest, lock_failure_stops_with_4_unless_nolock_before_version_6) {
  const std::string image = dir_ / "ntfs.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 64 << 20, "-c 512"));
  vol_.lock_result = 0;

  g_nolock_marker = true;
  g_major_version = 6;
  EXPECT_EQ(Convert(image), 0);
  EXPECT_EQ(progress_.GetInfoCode(), info::kLockFailed);
  EXPECT_TRUE(ntfs_.calls.empty());
  EXPECT_NE(LogText().find("Failed to lock volume."), std::string::npos);

  g_major_version = 5;
  vol_.calls.clear();
  EXPECT_EQ(Convert(image), 1);
  EXPECT_EQ(progress_.GetInfoCode(), 0);
  EXPECT_EQ(std::count(vol_.calls.begin(), vol_.calls.end(), "UnlockVolume"), 0);

  g_nolock_marker = false;
  ntfs_.calls.clear();
  EXPECT_EQ(Convert(image), 0);
  EXPECT_EQ(progress_.GetInfoCode(), info::kLockFailed);
  EXPECT_TRUE(ntfs_.calls.empty());
}

TEST_F(OperationTest, failed_build_still_runs_the_finishing_steps) {
  const std::string image = dir_ / "ntfs.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 64 << 20, "-c 512"));
  ntfs_.build_result = 0;
  ntfs_.build_code = info::kWriteSectorFailed;

  EXPECT_EQ(Convert(image), 0);
  EXPECT_EQ(progress_.GetInfoCode(), info::kWriteSectorFailed);
  EXPECT_EQ(ntfs_.calls.back(), "FreeIndexTree");
  EXPECT_EQ(vol_.calls, (Calls{"DismountVolume(letter)", "LockVolume", "DismountVolume(handle)", "UnlockVolume"}));
  EXPECT_LT(progress_.GetOverallPercent(), 100);
  EXPECT_NE(LogText().find("Failed to convert."), std::string::npos);
}

TEST_F(OperationTest, failed_steps_stop_with_the_engine_code) {
  const std::string image = dir_ / "ntfs.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 64 << 20, "-c 512"));

  ntfs_.shrink_result = 0;
  ntfs_.shrink_code = info::kNoSpaceForFat;
  EXPECT_EQ(Convert(image), 0);
  EXPECT_EQ(progress_.GetInfoCode(), info::kNoSpaceForFat);
  EXPECT_NE(LogText().find("Failed to convert. Information Code:301."), std::string::npos);
  EXPECT_EQ(ntfs_.calls, (Calls{"GetFileCount", "CheckSpaceAndShrink"}));

  ntfs_.shrink_result = 1;
  ntfs_.tree = false;
  ntfs_.calls.clear();
  EXPECT_EQ(Convert(image), 0);
  EXPECT_EQ(ntfs_.calls, (Calls{"GetFileCount", "CheckSpaceAndShrink", "BuildIndexTree", "FreeIndexTree"}));
  EXPECT_NE(LogText().find("Failed to Build Index Tree."), std::string::npos);
}

// A step that fails without naming a cause must not leave code 0, which reads as
// success: the conversion ends with 300 (unknown error) and answers 0.
TEST_F(OperationTest, a_failure_without_a_code_ends_with_300) {
  const std::string image = dir_ / "ntfs.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, std::uint64_t{4608} << 20, "-c 4096"));
  struct Case {
    const char* what;
    int FakeNtfsStd::*result;
  } cases[] = {
      {"the cluster-size change", &FakeNtfsStd::change_result},
      {"the shrink", &FakeNtfsStd::shrink_result},
      {"the FAT32 build", &FakeNtfsStd::build_result},
  };
  g_cluster_marker = true;  // so that the cluster-size change runs
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ntfs_ = FakeNtfsStd();
    ntfs_.*c.result = 0;
    EXPECT_EQ(Convert(image), 0);
    EXPECT_EQ(progress_.GetInfoCode(), info::kUnknownError);
  }
  EXPECT_NE(LogText().find("An engine step failed without an information code."), std::string::npos);
}

// A volume that fails the consistency check stops after the lock, before any step
// that writes, with the check's code and the advice to repair it.
TEST_F(OperationTest, failed_consistency_check_stops_before_the_first_write) {
  const std::string image = dir_ / "ntfs.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 64 << 20, "-c 512"));
  const std::string before = testutil::Sha256(image);
  check_volume_ = [](IO*, IProgress* progress, UnchangedVolume*) {
    progress->SetInfoCode(info::kInvalidFileSystem);
    return 0;
  };

  EXPECT_EQ(Convert(image), 0);
  EXPECT_EQ(progress_.GetInfoCode(), info::kInvalidFileSystem);
  EXPECT_EQ(ntfs_.calls, (Calls{"GetFileCount"}));
  EXPECT_EQ(vol_.calls, (Calls{"DismountVolume(letter)", "LockVolume"}));
  EXPECT_NE(LogText().find("The volume failed its consistency check. Information Code:218."),
            std::string::npos);
  EXPECT_NE(Report().find("chkdsk"), std::string::npos) << Report();
  EXPECT_EQ(testutil::Sha256(image), before);
}

// An NTFS image whose root index block holds what the FAT32 build writes there first.
void MakeHalfConvertedImage(const std::string& image) {
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 64 << 20, "-c 512"));
  {
    testutil::MemoryIO volume = testutil::MemoryIO::FromFile(image);
    std::int64_t root_block = -1;
    MftAccess mft;
    MftFile root(&volume, 1);
    ASSERT_TRUE(mft.Init(&volume) && mft.ReadRecord(ntfs::kRecordRoot, &root, false));
    for (Attribute a = root.FirstAttribute(); a; a = root.NextAttribute()) {
      DataRun runs;
      if (a.Type() == ntfs::kAttrIndexAllocation && runs.InitFromAttribute(a.Bytes()) && !runs.Runs().empty())
        root_block = runs.Runs().front().Lcn;
    }
    ASSERT_GT(root_block, 0) << "mkntfs made a root without index blocks";
    EXPECT_FALSE(LooksHalfConverted(&volume));
    std::uint8_t* sector = volume.Sector(root_block);
    std::memset(sector, 0, 512);
    std::memcpy(sector, "QUILLON    ", 11);
    sector[11] = 0x08;
    EXPECT_TRUE(LooksHalfConverted(&volume));
    std::FILE* file = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(volume.image.data(), 1, volume.image.size(), file), volume.image.size());
    ASSERT_EQ(std::fclose(file), 0);
  }
}

// A half-converted image whose consistency check fails, as the check fails on such a
// volume: what the refusal then tells the user.
class HalfConvertedRefusalTest : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    MakeHalfConvertedImage(image);
    if (HasFatalFailure()) return;
    before = testutil::Sha256(image);
    check_volume_ = [](IO*, IProgress* progress, UnchangedVolume*) {
      progress->SetInfoCode(info::kInvalidFileSystem);
      return 0;
    };
  }

  const std::string image = dir_ / "ntfs.img";
  std::string before;
};

// A refused volume whose root index block already holds the FAT32 root directory (its
// volume label entry) is a conversion cut short: the advice is the undo command (with
// the undo file that marks the volume, when there is one) or a backup, never chkdsk.
TEST_F(HalfConvertedRefusalTest, failed_check_of_a_half_converted_volume_names_the_undo) {
  EXPECT_EQ(Convert(image), 0);
  EXPECT_EQ(progress_.GetInfoCode(), info::kInvalidFileSystem);
  EXPECT_EQ(Report().find("chkdsk /f"), std::string::npos) << Report();
  EXPECT_NE(Report().find("restore the volume from a backup"), std::string::npos) << Report();
  const std::string drive = std::string(1, static_cast<char>(letter_)) + ":";
  EXPECT_NE(Report().find("quillon undo UNDOFILE " + drive), std::string::npos) << Report();
  EXPECT_EQ(testutil::Sha256(image), before);
}

TEST_F(HalfConvertedRefusalTest, failed_check_of_a_half_converted_volume_names_its_undo_file) {
  // An undo file in the undo folder records the shrink of this volume as begun.
  const std::filesystem::path folder = dir_ / "state/quillon/undo";
  std::filesystem::create_directories(folder);
  const std::string undo_file = folder / "0123.undo";
  setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  {
    testutil::MemoryIO volume = testutil::MemoryIO::FromFile(image);
    UndoJournal journal(&volume, Utf8ToUtf16(undo_file));
    ASSERT_EQ(journal.Start(), 1);
    ASSERT_EQ(journal.StepBegins(undo::kStepShrink), 1);
  }
  EXPECT_EQ(Convert(image), 0);
  unsetenv("XDG_STATE_HOME");
  const std::string named = Report();
  EXPECT_NE(named.find("its undo file " + undo_file + " brings the NTFS volume back: quillon undo " +
                       undo_file + " " + std::string(1, static_cast<char>(letter_)) + ":"),
            std::string::npos)
      << named;
  EXPECT_EQ(named.find("backup"), std::string::npos) << named;
  EXPECT_NE(named.find("do not run chkdsk"), std::string::npos) << named;
  EXPECT_EQ(testutil::Sha256(image), before);
}

TEST_F(OperationTest, unknown_free_space_and_system_volume_without_extent_stop_with_300) {
  const std::string image = dir_ / "ntfs.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 64 << 20, "-c 512"));

  sys_.result = 0;
  EXPECT_EQ(Convert(image), 0);
  EXPECT_EQ(progress_.GetInfoCode(), info::kUnknownError);
  EXPECT_NE(LogText().find("Get the used sector of volume by GetDiskFreeSpace2 failed."), std::string::npos);

  // An image file has no disk extent, so taken as the system volume it cannot be
  // reached through its disk.
  sys_.result = 1;
  vol_.system_letter = plat::BindDrive(0, image);
  EXPECT_EQ(Convert(image), 0);
  EXPECT_EQ(progress_.GetInfoCode(), info::kUnknownError);
  EXPECT_NE(LogText().find("Failed to get disk index and start sector on the system partition."),
            std::string::npos);
  EXPECT_TRUE(ntfs_.calls.empty());
}

// The whole spine on a partition of a disk with a real volume service: the master
// boot record's entry of the converted partition changes from NTFS to FAT32 when it
// was typed NTFS, and no other entry is touched.
TEST_F(OperationTest, partition_type_changes_only_for_the_converted_ntfs_entry) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  struct Case {
    const char* first_type;
    std::uint8_t expected_first;
  } cases[] = {{"7", 0x0B}, {"83", 0x83}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_type);
    const std::string disk = dir_ / (std::string("disk-") + c.first_type + ".img");
    ASSERT_TRUE(testutil::MakeSparseFile(disk, 256 << 20));
    ASSERT_EQ(testutil::Run("printf 'label: dos\\nstart=2048, size=200000, type=" + std::string(c.first_type) +
                            "\\nstart=204800, size=100000, type=7\\n' | sfdisk -q " + testutil::Quote(disk))
                  .status,
              0);
    testutil::LoopDevice loop(disk, true);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(testutil::Run("mkntfs -F -q -f -c 512 " + loop.partition(1)).status, 0);

    // The real volume service throughout.
    OperationServices s;
    s.ntfs = &ntfs_;
    s.sys = &sys_;
    s.marker_exists = Markers;
    s.major_version = MajorVersion;
    const char16_t letter = plat::BindDrive(0, loop.partition(1));
    IOperation* op = CreateOperation(s);
    EXPECT_EQ(op->Run(letter, &progress_), 1);
    op->Release();
    EXPECT_EQ(progress_.GetInfoCode(), 0);

    unsigned char mbr[512];
    FILE* f = std::fopen(loop.device().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(mbr, 1, 512, f), 512u);
    std::fclose(f);
    EXPECT_EQ(mbr[446 + 4], c.expected_first);
    EXPECT_EQ(mbr[462 + 4], 0x07);
  }
}

TEST(ClusterTables, minimum_cluster_table_boundaries) {
  struct Case {
    std::int64_t sectors;
    int expected;
  } cases[] = {
      {80261, 0},      {80262, 1},      {134217728, 1},  {134217729, 2},  {268435456, 2},
      {268435457, 4},  {536870912, 4},  {629145600, 8},  {1073741824, 8}, {1073741825, 16},
      {2147483648, 16}, {4294967296, 32}, {4294967297, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MinimumClusterTable(c.sectors), c.expected) << c.sectors;
}

// One FAT's sectors, rounded up to whole clusters, as volumes have always been laid
// out: 1 GiB to 2 TiB, 1 to 128 sectors per cluster. 10 GiB with 8 sectors per
// cluster and a 2-cluster $Boot has FATs of 20448 sectors. The sectors behind $Boot
// an exact multiple of 128 s + 2 need no rounding; one sector more takes a FAT
// sector, and so a cluster, more.
TEST(ClusterTables, fat_layout_arithmetic) {
  struct Case {
    std::int64_t total;
    std::int64_t boot;
    std::uint32_t s;
    std::int64_t fat;
  } cases[] = {
      {2097152, 16, 1, 16132},
      {2097152, 16, 8, 2048},
      {16777216, 16, 8, 16360},
      {67108864, 64, 8, 65416},
      {268435456, 128, 16, 130960},
      {1073741824, 256, 32, 262016},
      {4294967295, 1024, 64, 524160},
      {4294967295, 1024, 128, 262144},
      {20971520, 16, 8, 20448},
      {16 + 1026 * 1000, 16, 8, 1000},
      {16 + 1026 * 1000 + 1, 16, 8, 1008},
      {3 + 130 * 65536, 3, 1, 65536},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FatSectorsFor(c.total, c.boot, c.s), c.fat) << c.total << " " << c.s;
    EXPECT_EQ(Fat32DataClusters(c.total, c.boot, c.s), (c.total - c.boot - 2 * c.fat) / c.s) << c.total;
  }
}

}  // namespace
