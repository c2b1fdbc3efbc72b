// The quillon command line end to end: usage errors, the refusal of an unconfirmed
// run, a conversion that stops at the file-system check, and the drive listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testutil.h"

namespace {

using testutil::Quote;

// Runs quillon with a drive table of the command line's bindings only, and with no
// terminal on its input.
testutil::CommandResult Quillon(const std::string& args) {
  return testutil::Run("env -u QUILLON_DRIVES QUILLON_NO_DISCOVERY=1 " + Quote(QUILLON_BINARY) + " " + args +
                       " </dev/null");
}

using testutil::Sha256;

std::string ReadLogFolder(const std::string& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) all += testutil::ReadFileBytes(entry.path());
  return all;
}

// The line of the output that holds the needle, or empty.
std::string LineWith(const std::string& output, const std::string& needle) {
  const auto at = output.find(needle);
  if (at == std::string::npos) return {};
  const auto begin = output.rfind('\n', at);
  const auto end = output.find('\n', at);
  const auto from = begin == std::string::npos ? 0 : begin + 1;
  return output.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

TEST(Cli, WrongUsageExitsWithTwoAndShowsTheUsage) {
  const char* cases[] = {
      "",                        // no command
      "convert",                 // no VOLUME
      "--bogus list",            // unknown option
      "frobnicate",              // unknown command
      "list extra",              // list takes no operand
      "convert E: F:",           // one VOLUME only
      "--drive Q list",          // --drive without =PATH
      "--drive 1=/dev/null list",  // not a drive letter
      "list --log-dir",          // --log-dir without a folder
  };
  for (const char* args : cases) {
    const auto r = Quillon(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
    EXPECT_NE(r.output.find("Usage: quillon"), std::string::npos) << args;
  }
}

TEST(Cli, VolumeThatNamesNothingIsWrongUsage) {
  testutil::TempDir dir;
  const std::string cases[] = {
      "convert --yes Z:",  // no volume bound to Z:
      "convert --yes " + Quote(dir / "missing.img"),
      "--drive Q=" + Quote(dir / "missing.img") + " list",
  };
  for (const std::string& args : cases) {
    const auto r = Quillon("--log-dir " + Quote(dir.path()) + " " + args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
  }
}

TEST(Cli, VersionAndHelp) {
  const auto version = Quillon("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "quillon " QUILLON_VERSION "\n");
  const auto help = Quillon("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("convert VOLUME"), std::string::npos);
}

// A FAT32 image with its checksum, and an empty log folder beside it.
class CliOnFat32 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::MakeFat32Image(image, 64ull << 20));
    before = Sha256(image);
    std::filesystem::create_directory(logs);
  }

  testutil::TempDir dir;
  const std::string image = dir / "fat32.img";
  const std::string logs = dir / "log";
  std::string before;
};

TEST_F(CliOnFat32, ConvertWithoutTerminalOrYesIsRefusedAndTouchesNothing) {
  const auto r = Quillon("--log-dir " + Quote(logs) + " convert " + Quote(image));
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("--yes"), std::string::npos) << r.output;
  EXPECT_EQ(Sha256(image), before);
  EXPECT_TRUE(std::filesystem::is_empty(logs)) << "nothing may run, so nothing is logged";
}

TEST_F(CliOnFat32, ConvertOfFat32ImageStopsWithCode300AndLeavesItUnchanged) {
  const auto r = Quillon("--log-dir " + Quote(logs) + " convert --yes " + Quote(image));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("转换NTFS到FAT32"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("初始化中..."), std::string::npos) << "stage texts reach the command line";
  EXPECT_NE(r.output.find("当前操作己取消!\n信息码: 300\n描述: 在转换过程中出现了未知错误."), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("这个转换操作已经成功地完成!"), std::string::npos);
  EXPECT_EQ(Sha256(image), before);

  const std::string log = ReadLogFolder(logs);
  EXPECT_NE(log.find("The partition is not NTFS."), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(47, '/')), std::string::npos) << log;
  EXPECT_NE(log.find("信息码: 300"), std::string::npos) << log;
}

// What is not an NTFS volume, given as VOLUME: a directory is wrong usage (2) before
// anything runs; the rest stops with code 300 (convert) or is refused (analyze), both
// exit 1 and say what the volume is. Nothing is written to any of them.
TEST(Cli, VolumeThatIsNotNtfsIsNamedForWhatItIs) {
  testutil::TempDir dir;
  const std::string folder = dir / "folder";
  std::filesystem::create_directory(folder);
  const std::string empty = dir / "empty.img";
  const std::string random = dir / "random.img";
  const std::string fat32 = dir / "fat32.img";
  ASSERT_TRUE(testutil::MakeSparseFile(empty, 0));
  ASSERT_EQ(testutil::Run("head -c 1048576 /dev/urandom > " + Quote(random)).status, 0);
  ASSERT_TRUE(testutil::MakeFat32Image(fat32, 64ull << 20));
  // An NTFS whose image lost its second half: a copy cut short, or a partition
  // shrunk without its file system.
  const std::string cut = dir / "cut.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(cut, 64ull << 20, "-c 512"));
  ASSERT_EQ(::truncate(cut.c_str(), 32ll << 20), 0);
  struct Case {
    std::string volume;
    int status;
    std::string line;  // of the message, for both commands
  };
  const Case cases[] = {
      {folder, 2, folder + " is a directory, not a device or image"},
      {"/dev/null", 1, "D: is not an NTFS volume: it is empty (not one sector can be read from it)."},
      {empty, 1, "D: is not an NTFS volume: it is empty (not one sector can be read from it)."},
      {random, 1, "D: is not an NTFS volume: its first sector holds no NTFS or FAT boot sector."},
      {fat32, 1, "D: is not an NTFS volume (it holds FAT32)."},
      {cut, 1, "D: holds 65536 sectors, but its NTFS file system spans 131071: the partition or image is"},
  };
  for (const Case& c : cases) {
    const std::string before = std::filesystem::is_directory(c.volume) ? "" : Sha256(c.volume);
    const std::string logs = dir / "log";
    const auto converted = Quillon("--log-dir " + Quote(logs) + " convert --yes " + Quote(c.volume));
    EXPECT_EQ(converted.status, c.status) << c.volume << "\n" << converted.output;
    EXPECT_NE(converted.output.find(c.line), std::string::npos) << c.volume << "\n" << converted.output;
    if (c.status == 1) {
      // The code and the system's own text stay; the cause comes beside them.
      EXPECT_NE(converted.output.find("信息码: 300\n描述: 在转换过程中出现了未知错误.\n更多信息: " + c.line),
                std::string::npos)
          << converted.output;
      EXPECT_NE(ReadLogFolder(logs).find(c.line), std::string::npos) << c.volume;
    } else {
      EXPECT_EQ(converted.output.find("初始化中"), std::string::npos) << converted.output;
    }
    const auto analyzed = Quillon("--log-dir " + Quote(logs) + " analyze " + Quote(c.volume));
    EXPECT_EQ(analyzed.status, c.status) << c.volume << "\n" << analyzed.output;
    EXPECT_NE(analyzed.output.find(c.line), std::string::npos) << c.volume << "\n" << analyzed.output;
    if (!before.empty()) {
      EXPECT_EQ(Sha256(c.volume), before) << c.volume;
    }
    std::filesystem::remove_all(logs);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()),
            0);
  const auto bound = Quillon("--drive Q=" + Quote(folder) + " list");
  EXPECT_EQ(bound.status, 2) << bound.output;
  EXPECT_NE(bound.output.find(folder + " is a directory, not a device or image"), std::string::npos)
      << bound.output;
}

// An NTFS image (512-byte clusters, so that 64 MiB make a FAT32 volume) holding what
// FAT32 cannot hold: files compressed by ntfs-3g in a compressed folder and a sparse
// file of 4 GiB, beside a plain file; with its checksum and an empty log folder.
class CliOnNtfs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::MakeNtfsImage(image, 64ull << 20, "-c 512"));
    {
      testutil::NtfsMount mount(image, "compression");
      if (!mount.ok()) GTEST_SKIP() << "ntfs-3g cannot mount " << image;
      const std::string root = mount.point();
      const auto filled = testutil::Run(
          "mkdir " + Quote(root + "/packed") + " && setfattr -n system.ntfs_attrib_be -v 0x00000810 " +
          Quote(root + "/packed") + " && yes packed | head -c 200000 > " + Quote(root + "/packed/text.txt") +
          " && echo plain > " + Quote(root + "/plain.txt") + " && truncate -s 4G " + Quote(root + "/big.bin"));
      ASSERT_EQ(filled.status, 0) << filled.output;
    }
    ASSERT_TRUE(testutil::WaitUntilClosed(image));
    before = Sha256(image);
    std::filesystem::create_directory(logs);
  }

  testutil::TempDir dir;
  const std::string image = dir / "ntfs.img";
  const std::string logs = dir / "log";
  std::string before;
};

// analyze lists what FAT32 cannot hold and exits 1; convert refuses the same volume
// without --force and changes nothing, also as a dry run.
TEST_F(CliOnNtfs, AnalyzeListsAndConvertRefusesWithoutForce) {
  const auto analyzed = Quillon("analyze " + Quote(image));
  EXPECT_EQ(analyzed.status, 1) << analyzed.output;
  // The compressed folder is kept; only the file in it is left out.
  EXPECT_NE(analyzed.output.find("Compressed (1):\n  D:\\packed\\text.txt\n"), std::string::npos)
      << analyzed.output;
  EXPECT_NE(analyzed.output.find("4 GiB or more (1):\n  D:\\big.bin\n"), std::string::npos) << analyzed.output;
  EXPECT_EQ(analyzed.output.find("plain.txt"), std::string::npos) << analyzed.output;

  for (const std::string extra : {"", "--dry-run "}) {
    const auto refused = Quillon("--log-dir " + Quote(logs) + " convert --yes " + extra + Quote(image));
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("--force"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("Compressed (1):\n  D:\\packed\\text.txt\n"), std::string::npos)
        << refused.output;
    EXPECT_EQ(refused.output.find("初始化中..."), std::string::npos) << "the conversion may not start";
    EXPECT_EQ(Sha256(image), before);
  }
  EXPECT_EQ(Quillon("analyze --force " + Quote(image)).status, 2) << "--force goes with convert only";
}

// With --force the conversion runs; the files left out are named on the way out and in
// the log, and the rest of the volume reads back from FAT32.
TEST_F(CliOnNtfs, ConvertWithForceLeavesTheFilesOutAndSaysSo) {
  const auto converted = Quillon("--log-dir " + Quote(logs) + " convert --yes --force " + Quote(image));
  ASSERT_EQ(converted.status, 0) << converted.output;
  const auto success = converted.output.find("这个转换操作已经成功地完成!");
  ASSERT_NE(success, std::string::npos) << converted.output;
  const std::string after = converted.output.substr(success);
  EXPECT_NE(after.find("D:\\big.bin is left out of the FAT32 volume: 4 GiB or larger."), std::string::npos)
      << converted.output;
  EXPECT_NE(after.find("D:\\packed\\text.txt is left out of the FAT32 volume: compressed by NTFS."),
            std::string::npos)
      << converted.output;
  EXPECT_NE(ReadLogFolder(logs).find("D:\\packed\\text.txt is left out"), std::string::npos);

  const auto fsck = testutil::Run("fsck.fat -n " + Quote(image));
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  // mkntfs leaves the disk geometry 0, which the boot sector keeps and mtools checks.
  const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
  EXPECT_EQ(testutil::Run(mtools + "mtype -i " + Quote(image) + " ::/plain.txt").output, "plain\n");
  const auto listed = testutil::Run(mtools + "mdir -b -i " + Quote(image) + " ::/packed");
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output.find("TEXT"), std::string::npos) << listed.output;
}

TEST(Cli, ListShowsNtfsImagesAndBlockDevicesBoundWithDrive) {
  testutil::TempDir dir;
  const std::string image = dir / "ntfs.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 64ull << 20, "-L QLABEL"));
  const std::string loop_image = dir / "loop.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(loop_image, 64ull << 20, "-L LOOPVOL"));
  testutil::LoopDevice loop(loop_image);
  ASSERT_TRUE(loop.ok());

  const auto r = Quillon("--log-dir " + Quote(dir.path()) + " list --drive q=" + Quote(image) + " --drive L=" +
                         Quote(loop.device()));
  EXPECT_EQ(r.status, 0) << r.output;
  struct Row {
    const char* drive;
    std::string path;
    const char* label;
  };
  for (const Row& row : {Row{"Q:", image, "QLABEL"}, Row{"L:", loop.device(), "LOOPVOL"}}) {
    const std::string line = LineWith(r.output, row.drive);
    EXPECT_NE(line.find(row.path), std::string::npos) << r.output;
    EXPECT_NE(line.find("NTFS"), std::string::npos) << r.output;
    EXPECT_NE(line.find(row.label), std::string::npos) << r.output;
    EXPECT_NE(line.find("MB"), std::string::npos) << "size and free space: " << r.output;
    EXPECT_EQ(line.find('*'), std::string::npos) << "neither holds \"/\"";
  }
}

// A reader that opens a FIFO blocks until a writer comes: a FIFO as the volume holds
// a conversion inside its file-system check for as long as the test likes. Lets one
// waiting open go on; false when nobody waits.
bool ReleaseFifoOpen(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The thread of the process that waits in openat, or 0: the first number of
// /proc/PID/task/TID/syscall is the system call a thread waits in.
long ThreadWaitingInOpen(long pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string syscall = testutil::ReadFileBytes(task.path() / "syscall");
    if (syscall.rfind(std::to_string(SYS_openat) + " ", 0) == 0) return std::stol(task.path().filename());
  }
  return 0;
}

TEST(Cli, InterruptWithoutTerminalCancelsInsteadOfKilling) {
  testutil::TempDir dir;
  const std::string fifo = dir / "volume";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = dir / "out";
  const std::string pid_file = dir / "pid";
  testutil::CommandResult result;
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    result = testutil::Run("echo $$ > " + Quote(pid_file) + "; exec env -u QUILLON_DRIVES QUILLON_NO_DISCOVERY=1 " +
                           Quote(QUILLON_BINARY) + " --log-dir " + Quote(dir.path()) + " --drive D=" + Quote(fifo) +
                           " convert --yes D: </dev/null >" + Quote(out) + " 2>&1");
    ended = true;
  });

  // The summary's opens come from the main thread and are let through; once the
  // worker thread waits, the conversion runs and Ctrl-C is handled.
  bool converting = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long pid = 0;
  while (!converting && std::chrono::steady_clock::now() < deadline) {
    if (pid == 0) {
      const std::string text = testutil::ReadFileBytes(pid_file);
      if (!text.empty() && text.back() == '\n') pid = std::stol(text);
    }
    const long waiting = pid == 0 ? 0 : ThreadWaitingInOpen(pid);
    converting = waiting != 0 && waiting != pid;
    if (waiting == pid) ReleaseFifoOpen(fifo);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (converting) {
    ::kill(static_cast<pid_t>(pid), SIGINT);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (testutil::ReadFileBytes(out).find("Interrupted") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Let every further open go on, so that the run ends whatever happened.
  const auto end_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < end_limit) {
    ReleaseFifoOpen(fifo);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended && pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  runner.join();
  const std::string output = testutil::ReadFileBytes(out);
  ASSERT_TRUE(converting) << output;
  EXPECT_EQ(result.status, 1) << output;
  EXPECT_NE(output.find("Interrupted"), std::string::npos) << output;
  EXPECT_NE(output.find("信息码: 300"), std::string::npos) << output;
}

}  // namespace
