// One volume, one lock: the same bytes reached through two names (an image and a loop
// device over it, a whole disk and its partition, two loop devices over one image)
// are locked as one volume, a partition that overlaps another entry of its table is
// refused, and a refused lock says who holds the volume. Then the races of whole
// conversions through the quillon binary, many rounds with varied delays: exactly
// one conversion runs, the other is refused, and every file reads back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "platformhandle.h"
#include "testutil.h"

namespace {

namespace px = plat::posix;
using testutil::LoopDevice;
using testutil::Quote;
using testutil::TempDir;
using VolumeHandle = testutil::PlatformHandle;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr int kSkipCode = 77;

std::string Refusal(const VolumeHandle& v) {
  return px::Utf16ToUtf8(plat::GetLockRefusal(v.get()));
}

// Writes a DOS partition table over sector 0 of an image: (start, sectors) per entry,
// type NTFS, without any check of its own, so that entries may overlap.
void WritePartitionTable(const std::string& image,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& parts) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char table[66] = {};
  for (std::size_t i = 0; i < parts.size() && i < 4; ++i) {
    unsigned char* e = table + 16 * i;
    e[4] = 0x07;
    for (int b = 0; b < 4; ++b) {
      e[8 + b] = static_cast<unsigned char>(parts[i].first >> (8 * b));
      e[12 + b] = static_cast<unsigned char>(parts[i].second >> (8 * b));
    }
  }
  table[64] = 0x55;
  table[65] = 0xAA;
  f.seekp(446);
  f.write(reinterpret_cast<const char*>(table), sizeof table);
}

// A partition added to a loop device by hand (BLKPG, as addpart does), for a layout
// that no partition table on the device describes; its node is made when the kernel
// made none, and both go again with the object.
class AddedPartition {
 public:
  AddedPartition(const std::string& disk, int number, std::int64_t start, std::int64_t sectors)
      : disk_(disk), number_(number) {
    added_ = testutil::Run("addpart " + Quote(disk) + " " + std::to_string(number) + " " +
                           std::to_string(start) + " " + std::to_string(sectors))
                 .status == 0;
    if (!added_) return;
    node_ = disk + "p" + std::to_string(number);
    const std::string name = node_.substr(node_.rfind('/') + 1);
    std::ifstream dev("/sys/class/block/" + name + "/dev");
    unsigned major_num = 0, minor_num = 0;
    char colon = 0;
    struct stat st {};
    if (::stat(node_.c_str(), &st) != 0 && (dev >> major_num >> colon >> minor_num) &&
        ::mknod(node_.c_str(), S_IFBLK | 0600, makedev(major_num, minor_num)) == 0)
      made_node_ = true;
  }
  ~AddedPartition() {
    if (made_node_) ::unlink(node_.c_str());
    if (added_) testutil::Run("delpart " + Quote(disk_) + " " + std::to_string(number_));
  }
  AddedPartition(const AddedPartition&) = delete;
  AddedPartition& operator=(const AddedPartition&) = delete;
  bool ok() const { return added_ && std::filesystem::exists(node_); }
  const std::string& node() const { return node_; }

 private:
  std::string disk_;
  int number_;
  std::string node_;
  bool added_ = false;
  bool made_node_ = false;
};

// `losetup --find --show OPTIONS FILE` (an offset, read-only), detached by the
// destructor.
class OptionLoop {
 public:
  OptionLoop(const std::string& options, const std::string& file) {
    const auto r = testutil::Run("losetup --find --show " + options + " " + Quote(file));
    if (r.status == 0) device_ = r.output.substr(0, r.output.find('\n'));
  }
  ~OptionLoop() {
    if (!device_.empty()) testutil::Run("losetup -d " + Quote(device_));
  }
  OptionLoop(const OptionLoop&) = delete;
  OptionLoop& operator=(const OptionLoop&) = delete;
  bool ok() const { return !device_.empty(); }
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// A child process that holds a path open (read-only) until the object goes.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const char ok = ::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    opened_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == '1';
    ::close(ready[0]);
  }
  ~HeldOpen() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool ok() const { return opened_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool opened_ = false;
};

// ---------------------------------------------------------------------------
// Locks of the platform layer
// ---------------------------------------------------------------------------

// Whichever name locks first, the other is refused, and the refusal names the holder.
TEST(StorageLock, AnImageAndTheLoopDevicesOverItAreOneVolume) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 16 * kMiB));
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  // A second loop device over the second half of the image, and one over another file.
  OptionLoop half("-o 8388608", image);
  ASSERT_TRUE(half.ok());
  const std::string other_image = dir / "other.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(other_image, 8 * kMiB));
  LoopDevice unrelated(other_image);
  ASSERT_TRUE(unrelated.ok());
  // And a loop device over the first loop device.
  LoopDevice stacked(loop.device());
  ASSERT_TRUE(stacked.ok());

  const struct {
    const char* name;
    std::string first;
    std::string second;
  } cases[] = {
      {"image, then its loop device", image, loop.device()},
      {"loop device, then its image", loop.device(), image},
      {"two loop devices over one image", loop.device(), half.device()},
      {"loop device at an offset, then the image", half.device(), image},
      {"loop device, then a loop device over it", loop.device(), stacked.device()},
      {"loop device over a loop device, then that one", stacked.device(), loop.device()},
  };
  for (const auto& c : cases) {
    VolumeHandle first(c.first);
    VolumeHandle second(c.second);
    ASSERT_TRUE(first.ok() && second.ok()) << c.name;
    ASSERT_TRUE(first.Lock()) << c.name << ": " << Refusal(first);
    EXPECT_TRUE(Refusal(first).empty()) << c.name;
    EXPECT_FALSE(second.Lock()) << c.name;
    const std::string why = Refusal(second);
    EXPECT_NE(why.find("Another process is using the volume"), std::string::npos) << c.name << ": " << why;
    EXPECT_NE(why.find("process " + std::to_string(::getpid())), std::string::npos) << c.name << ": " << why;
    // Another volume is not held.
    VolumeHandle third(unrelated.device());
    EXPECT_TRUE(third.Lock()) << c.name << ": " << Refusal(third);
    ASSERT_TRUE(first.Unlock()) << c.name;
    EXPECT_TRUE(second.Lock()) << c.name << ": " << Refusal(second);
  }

  // While the image is locked its loop device cannot be mounted.
  VolumeHandle locked(image);
  ASSERT_TRUE(locked.Lock()) << Refusal(locked);
  testutil::NtfsMount mount(loop.device());
  EXPECT_FALSE(mount.ok());
}

// The loop driver's own record of its file counts, not the path it was given: the
// image renamed after losetup is still the loop device's.
TEST(StorageLock, ARenamedImageIsStillTheLoopDevicesFile) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB));
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::string renamed = dir / "renamed.img";
  ASSERT_EQ(::rename(image.c_str(), renamed.c_str()), 0);
  // A new file under the old name is not the loop device's.
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB));

  VolumeHandle on_loop(loop.device());
  ASSERT_TRUE(on_loop.Lock()) << Refusal(on_loop);
  VolumeHandle on_renamed(renamed);
  EXPECT_FALSE(on_renamed.Lock());
  VolumeHandle on_new(image);
  EXPECT_TRUE(on_new.Lock()) << Refusal(on_new);
}

// An image is refused while a loop device over it is open anywhere: what is written
// through the file would go around that device's cache. The refusal names the process.
TEST(StorageLock, AnImageIsRefusedWhileALoopDeviceOverItIsOpen) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB));
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  {
    HeldOpen reader(loop.device());
    ASSERT_TRUE(reader.ok());
    VolumeHandle v(image);
    EXPECT_FALSE(v.Lock());
    const std::string why = Refusal(v);
    EXPECT_NE(why.find("process " + std::to_string(reader.pid())), std::string::npos) << why;
    EXPECT_NE(why.find(loop.device() + " open"), std::string::npos) << why;
  }
  VolumeHandle v(image);
  EXPECT_TRUE(v.Lock()) << Refusal(v);
}

// The kernel refuses an exclusive open of a whole disk while one of its partitions is
// held, and of a partition while its disk is: the lock of either keeps the other out.
// The partition here covers the whole disk, so both are the same NTFS volume.
TEST(StorageLock, APartitionAndItsWholeDiskExcludeEachOther) {
  TempDir dir;
  const std::string image = dir / "disk.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 16 * kMiB));
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  AddedPartition part(loop.device(), 1, 0, 16 * kMiB / 512);
  if (!part.ok()) GTEST_SKIP() << "addpart cannot add a partition to " << loop.device();

  for (const bool partition_first : {true, false}) {
    VolumeHandle first(partition_first ? part.node() : loop.device());
    VolumeHandle second(partition_first ? loop.device() : part.node());
    ASSERT_TRUE(first.Lock()) << Refusal(first);
    EXPECT_FALSE(second.Lock()) << partition_first;
    EXPECT_NE(Refusal(second).find("Another process is using the volume"), std::string::npos)
        << Refusal(second);
    ASSERT_TRUE(first.Unlock());
    EXPECT_TRUE(second.Lock()) << Refusal(second);
  }
}

// Entries of a partition table that overlap: the kernel adds only the first of them,
// the table on the disk still holds both; converting either would overwrite the other.
TEST(StorageLock, APartitionThatOverlapsAnotherEntryIsRefused) {
  TempDir dir;
  const std::string image = dir / "disk.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 64 * kMiB));
  WritePartitionTable(image, {{2048, 40000}, {30000, 40000}, {80000, 20000}});
  LoopDevice loop(image, true);
  ASSERT_TRUE(loop.ok());
  if (!std::filesystem::exists(loop.partition(1)) || !std::filesystem::exists(loop.partition(3)))
    GTEST_SKIP() << "no partitions of " << loop.device();

  VolumeHandle overlapping(loop.partition(1));
  EXPECT_FALSE(overlapping.Lock());
  const std::string why = Refusal(overlapping);
  EXPECT_NE(why.find("partition 2 (sectors 30000 to 69999)"), std::string::npos) << why;
  EXPECT_NE(why.find(loop.partition(1) + " (sectors 2048 to 42047)"), std::string::npos) << why;
  VolumeHandle apart(loop.partition(3));
  EXPECT_TRUE(apart.Lock()) << Refusal(apart);
}

// ---------------------------------------------------------------------------
// Races of whole conversions
// ---------------------------------------------------------------------------

constexpr const char* kSuccessText = "这个转换操作已经成功地完成!";

struct RunOutcome {
  int status = -1;
  std::string output;
};

// The quillon binary on copies of one small fixture (built once per test program).
class ConversionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string tool = std::string(QUILLON_SOURCE_DIR) + "/tools/mkfixture";
    // 40 MiB at 512-byte clusters: FAT32 takes it as it is, and one conversion takes
    // a few tens of milliseconds, so the varied delays land before, during and after
    // the other conversion's lock.
    const std::string description =
        R"({"size": "40M", "cluster": 512, "files": [{"path": "d/f{i:03}.bin", "size": 3000, "count": 300},)"
        R"( {"path": "big.bin", "size": "2M"}]})";
    const auto r = testutil::Run(Quote(tool) + " --inline " + Quote(description) + " " + Quote(Fixture()) +
                                 " --manifest " + Quote(Manifest()));
    if (r.status == kSkipCode)
      skipped_ = new std::string("mkfixture cannot run here: " + r.output);
    else if (r.status != 0)
      skipped_ = new std::string("mkfixture failed: " + r.output);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    delete skipped_;
    skipped_ = nullptr;
  }
  void SetUp() override {
    if (skipped_ != nullptr) GTEST_SKIP() << *skipped_;
  }

  static std::string Fixture() { return *dir_ / "fixture.img"; }
  static std::string Manifest() { return *dir_ / "fixture.manifest.json"; }
  std::string Image() const { return work_ / "volume.img"; }
  std::string LogDir() const { return work_ / "log"; }

  testutil::CommandResult Convert(const std::string& args) const {
    return testutil::Run("env -u QUILLON_DRIVES QUILLON_NO_DISCOVERY=1 " + Quote(QUILLON_BINARY) +
                         " --log-dir " + Quote(LogDir()) + " convert --yes " + args + " </dev/null");
  }
  testutil::CommandResult CheckFat() const {
    const std::string tool = std::string(QUILLON_SOURCE_DIR) + "/tools/checkfat";
    return testutil::Run(Quote(tool) + " " + Quote(Image()) + " " + Quote(Manifest()));
  }

  void FreshImage() const {
    ASSERT_EQ(testutil::Run("cp --sparse=always " + Quote(Fixture()) + " " + Quote(Image())).status, 0);
  }

  // Starts `convert --yes first`, waits delay_ms, runs `convert --yes second`, and
  // waits for both.
  std::pair<RunOutcome, RunOutcome> Race(const std::string& first, const std::string& second,
                                         int delay_ms) const {
    const std::string q = Quote(QUILLON_BINARY);
    auto run = [&](const std::string& volume, const std::string& tag) {
      return "env -u QUILLON_DRIVES QUILLON_NO_DISCOVERY=1 " + q + " --log-dir " + Quote(LogDir()) +
             " convert --yes " + Quote(volume) + " </dev/null >" + Quote(work_ / (tag + ".out")) +
             " 2>&1; echo $? >" + Quote(work_ / (tag + ".status"));
    };
    char delay[32];
    std::snprintf(delay, sizeof delay, "%d.%03d", delay_ms / 1000, delay_ms % 1000);
    const std::string script = "mkdir -p " + Quote(LogDir()) + "; (" + run(first, "first") + ") & sleep " +
                               delay + "; " + run(second, "second") + "; wait";
    testutil::Run(script);
    auto outcome = [&](const std::string& tag) {
      RunOutcome o;
      const std::string status = testutil::ReadFileBytes(work_ / (tag + ".status"));
      if (!status.empty()) o.status = std::stoi(status);
      o.output = testutil::ReadFileBytes(work_ / (tag + ".out"));
      return o;
    };
    return {outcome("first"), outcome("second")};
  }

  // Exactly one of the two converted; the other was refused and said so; the volume
  // holds every file. Returns whether the refusal was the lock's (code 4).
  bool ExpectOneConverted(const std::pair<RunOutcome, RunOutcome>& runs, const std::string& round) const {
    const RunOutcome& a = runs.first;
    const RunOutcome& b = runs.second;
    const bool a_won = a.status == 0;
    EXPECT_NE(a.status == 0, b.status == 0) << round << "\nfirst:\n" << a.output << "\nsecond:\n" << b.output;
    const RunOutcome& loser = a_won ? b : a;
    EXPECT_EQ(loser.status, 1) << round << "\n" << loser.output;
    EXPECT_EQ(loser.output.find(kSuccessText), std::string::npos) << round << "\n" << loser.output;
    const auto checked = CheckFat();
    EXPECT_EQ(checked.status, 0) << round << "\n"
                                 << checked.output << "\nfirst:\n"
                                 << a.output << "\nsecond:\n"
                                 << b.output;
    const bool lock_refused = loser.output.find("信息码: 4\n") != std::string::npos;
    if (lock_refused) {
      EXPECT_NE(loser.output.find("Another process is using the volume: another conversion, process "),
                std::string::npos)
          << round << "\n"
          << loser.output;
    }
    return lock_refused;
  }

  // Twenty rounds, the first name starting first in even rounds and the second in odd
  // ones. The delays follow what one conversion of the image takes on this machine now
  // (the quickest of three: a run slowed by other work would stretch them): half of
  // the rounds start the second within the first 15 percent of the other's run, where
  // it meets the other at the lock (a conversion writes soon after it locks, and one
  // that starts later finds the volume half written and refuses it as damaged), the
  // other half within the rest of the run and just past its end. At least five rounds
  // must meet at the lock.
  template <typename Names>
  void RunRounds(Names names) {
    constexpr int kRounds = 20;
    auto took = std::chrono::milliseconds::max();
    for (int run = 0; run < 3; ++run) {
      FreshImage();
      const auto started = std::chrono::steady_clock::now();
      ASSERT_EQ(Convert(Quote(Image())).status, 0);
      took = std::min(took, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started));
    }
    const int run_ms = std::max(10, static_cast<int>(took.count()));
    const int near_ms = run_ms * 15 / 100;
    int lock_refusals = 0;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
      FreshImage();
      const auto [first, second] = names();
      constexpr int kHalf = kRounds / 2;
      const int delay = round < kHalf ? round * near_ms / kHalf
                                      : near_ms + (round - kHalf) * (run_ms * 6 / 5 - near_ms) / kHalf;
      const bool swap = round % 2 == 1;
      const auto runs = swap ? Race(second, first, delay) : Race(first, second, delay);
      lock_refusals +=
          ExpectOneConverted(runs, "round " + std::to_string(round) + ", " + std::to_string(delay) + " ms")
              ? 1
              : 0;
    }
    EXPECT_GE(lock_refusals, kRounds / 4)
        << "the conversions seldom met at the lock (one took " << took.count() << " ms)";
  }

  TempDir work_;
  static TempDir* dir_;
  static std::string* skipped_;
};

TempDir* ConversionTest::dir_ = nullptr;
std::string* ConversionTest::skipped_ = nullptr;

TEST_F(ConversionTest, RaceOfTheSamePathTwice) {
  RunRounds([&] { return std::pair{Image(), Image()}; });
}

TEST_F(ConversionTest, RaceOfAnImageAndItsLoopDevice) {
  std::unique_ptr<LoopDevice> loop;
  RunRounds([&] {
    loop.reset();
    loop = std::make_unique<LoopDevice>(Image());
    EXPECT_TRUE(loop->ok());
    return std::pair{Image(), loop->device()};
  });
}

TEST_F(ConversionTest, RaceOfAPartitionAndItsWholeDisk) {
  std::unique_ptr<AddedPartition> part;
  std::unique_ptr<LoopDevice> loop;
  RunRounds([&] {
    part.reset();
    loop.reset();
    loop = std::make_unique<LoopDevice>(Image());
    EXPECT_TRUE(loop->ok());
    part = std::make_unique<AddedPartition>(loop->device(), 1, 0, 40 * kMiB / 512);
    EXPECT_TRUE(part->ok());
    return std::pair{loop->device(), part->node()};
  });
}

// ---------------------------------------------------------------------------
// Read-only volumes
// ---------------------------------------------------------------------------

TEST(WriteProtection, AReadOnlyDeviceCannotBeOpenedForWriting) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB));
  OptionLoop loop("-r", image);
  ASSERT_TRUE(loop.ok());
  EXPECT_TRUE(px::BlockDeviceIsReadOnly(loop.device()));
  VolumeHandle writable(loop.device(), true);
  EXPECT_FALSE(writable.ok());
  EXPECT_EQ(plat::GetLastError(), px::kErrorWriteProtect);
  VolumeHandle readable(loop.device(), false);
  EXPECT_TRUE(readable.ok());
}

// Refused before any work, with the reason, and nothing written; an image whose mode
// has no write bit only without --force, also through a loop device over it.
TEST_F(ConversionTest, ReadOnlyVolumesAreRefusedBeforeAnyWork) {
  FreshImage();
  const std::string before = testutil::Sha256(Image());
  ASSERT_FALSE(before.empty());
  {
    OptionLoop loop("-r", Image());
    ASSERT_TRUE(loop.ok());
    const std::string& device = loop.device();
    for (const char* extra : {"", "--force ", "--dry-run "}) {
      const auto r = Convert(extra + Quote(device));
      EXPECT_EQ(r.status, 1) << extra << r.output;
      EXPECT_NE(r.output.find(device + ") is a read-only device"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("分析"), std::string::npos) << "the volume was analysed first:\n" << r.output;
    }
  }
  EXPECT_EQ(testutil::Sha256(Image()), before);

  ASSERT_EQ(::chmod(Image().c_str(), 0444), 0);
  const auto refused = Convert(Quote(Image()));
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(
      refused.output.find("is write-protected: " + Image() + " has no write permission bit (mode 0444)"),
      std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("--force"), std::string::npos) << refused.output;
  {
    LoopDevice loop(Image());
    ASSERT_TRUE(loop.ok());
    const auto through_loop = Convert(Quote(loop.device()));
    EXPECT_EQ(through_loop.status, 1) << through_loop.output;
    EXPECT_NE(through_loop.output.find("is write-protected: " + Image()), std::string::npos)
        << through_loop.output;
  }
  EXPECT_EQ(testutil::Sha256(Image()), before);

  const auto forced = Convert("--force " + Quote(Image()));
  EXPECT_EQ(forced.status, 0) << forced.output;
  EXPECT_NE(forced.output.find("--force: " + Image() + " has no write permission bit"), std::string::npos)
      << forced.output;
  const auto checked = CheckFat();
  EXPECT_EQ(checked.status, 0) << checked.output;
}

// Code 4 on a mounted volume that cannot be unmounted: the report names the mount
// point and the process that keeps it busy, beside the code's own text.
TEST_F(ConversionTest, ALockRefusedByABusyMountSaysWhoKeepsItBusy) {
  FreshImage();
  testutil::NtfsMount mount(Image());
  if (!mount.ok()) GTEST_SKIP() << "ntfs-3g cannot mount " << Image();
  {
    HeldOpen inside(mount.point() + "/big.bin");
    ASSERT_TRUE(inside.ok());
    const auto r = Convert(Quote(Image()));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("信息码: 4\n描述: 锁卷失败,请重启电脑再试."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("更多信息: " + Image() + " is mounted on " + mount.point() +
                            " and busy: process " + std::to_string(inside.pid())),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(mount.IsMounted());
  }
  mount.Unmount();
  ASSERT_TRUE(testutil::WaitUntilClosed(Image()));
  // Still the NTFS volume it was (ntfs-3g itself writes to it, so no checksum).
  const std::string tool = std::string(QUILLON_SOURCE_DIR) + "/tools/checkntfs";
  const auto checked = testutil::Run(Quote(tool) + " " + Quote(Image()) + " " + Quote(Manifest()));
  EXPECT_EQ(checked.status, 0) << checked.output;
}

}  // namespace
