// What the wizard asks of the POSIX platform layer: the file API over host folders
// and over a bound NTFS volume mounted through ntfs-3g (its real NTFS attributes),
// drive types and sizes, the instance lock, and the refusals POSIX answers with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/AnalysePartitionDlg.h"
#include "app/AnalysisResult.h"
#include "app/ListNtfsPartitionDlg.h"
#include "app/Services.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "testutil.h"

namespace {

std::u16string U16(const std::string& text) {
  return plat::posix::Utf8ToUtf16(text);
}

// Every entry of a folder by name, "." and ".." included.
std::map<std::u16string, plat::FindData> ListFolder(const std::u16string& folder) {
  std::map<std::u16string, plat::FindData> entries;
  plat::FindData data;
  const plat::Handle find = plat::FindFirstFile(folder + u"\\*.*", &data);
  if (find == plat::kInvalidHandle) return entries;
  do {
    entries[data.name] = data;
  } while (plat::FindNextFile(find, &data));
  EXPECT_EQ(plat::GetLastError(), 18u);  // no more files
  EXPECT_TRUE(plat::FindClose(find));
  return entries;
}

TEST(WizardPlatform, FindsHostFilesWithTheirSizesAndAttributes) {
  testutil::TempDir dir;
  std::ofstream(dir / "a.txt") << "hello";
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
  std::ofstream(dir / "ro.txt") << "x";
  ::chmod((dir / "ro.txt").c_str(), 0444);
  ASSERT_TRUE(testutil::MakeSparseFile(dir / "big.bin", (std::uint64_t{1} << 32) + 7));

  auto entries = ListFolder(U16(dir.path()));
  ASSERT_EQ(entries.size(), 7u);  // . .. a.txt sub link ro.txt big.bin
  EXPECT_EQ(entries[u"."].attributes & plat::kFileAttributeDirectory, plat::kFileAttributeDirectory);
  EXPECT_EQ(entries[u"a.txt"].attributes, plat::kFileAttributeArchive);
  EXPECT_EQ(entries[u"a.txt"].size_low, 5u);
  EXPECT_EQ(entries[u"sub"].attributes, plat::kFileAttributeDirectory);
  EXPECT_EQ(entries[u"link"].attributes, plat::kFileAttributeDirectory | plat::kFileAttributeReparsePoint);
  EXPECT_EQ(entries[u"ro.txt"].attributes, plat::kFileAttributeArchive | plat::kFileAttributeReadOnly);
  EXPECT_EQ(entries[u"big.bin"].size_high, 1u);
  EXPECT_EQ(entries[u"big.bin"].size_low, 7u);

  // The read-only bit both ways, through either separator.
  const std::u16string ro = U16(dir.path()) + u"\\ro.txt";
  EXPECT_TRUE(plat::SetFileAttributes(ro, plat::kFileAttributeArchive));
  EXPECT_EQ(plat::GetFileAttributes(ro), plat::kFileAttributeArchive);
  EXPECT_TRUE(plat::SetFileAttributes(ro, plat::kFileAttributeReadOnly));
  EXPECT_EQ(plat::GetFileAttributes(U16(dir / "ro.txt")),
            plat::kFileAttributeArchive | plat::kFileAttributeReadOnly);

  plat::FindData data;
  EXPECT_EQ(plat::GetFileAttributes(U16(dir / "gone")), plat::kInvalidFileAttributes);
  EXPECT_EQ(plat::FindFirstFile(U16(dir / "gone") + u"\\*.*", &data), plat::kInvalidHandle);
  EXPECT_EQ(plat::FindFirstFile(U16(dir.path()) + u"\\*.txt", &data), plat::kInvalidHandle);
  EXPECT_EQ(plat::GetLastError(), 87u);
}

TEST(WizardPlatform, OneInstanceMutexAtATimeAndNoDecryptionCompressionOrRestart) {
  // The lock file goes to the runtime folder: a folder of the test's own, so that
  // no file is left behind in /tmp.
  testutil::TempDir runtime;
  const char* was = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = was != nullptr ? was : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  bool exists = true;
  const std::u16string name = u"QUILLON_TEST_MUTEX_" + U16(std::to_string(::getpid()));
  const plat::Handle first = plat::CreateNamedMutex(name, &exists);
  ASSERT_NE(first, plat::kInvalidHandle);
  EXPECT_FALSE(exists);
  const plat::Handle second = plat::CreateNamedMutex(name, &exists);
  EXPECT_TRUE(exists);
  EXPECT_TRUE(plat::CloseNamedMutex(second));
  EXPECT_TRUE(plat::CloseNamedMutex(first));
  const plat::Handle third = plat::CreateNamedMutex(name, &exists);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(plat::CloseNamedMutex(third));
  if (was != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  EXPECT_FALSE(plat::DecryptFile(u"E:\\a"));
  EXPECT_EQ(plat::GetLastError(), 50u);
  EXPECT_EQ(plat::OpenForCompressionChange(u"E:\\a"), plat::kInvalidHandle);
  EXPECT_EQ(plat::GetLastError(), 50u);
  EXPECT_FALSE(plat::ExitWindowsForced(true));
  EXPECT_EQ(plat::IsAdministrator(), ::geteuid() == 0);
}

// A real NTFS volume made by mkntfs, filled through ntfs-3g with the attributes the
// scan looks for, bound to a drive letter and mounted: the list page finds it, and
// the scan over the file API lists what FAT32 cannot hold.
TEST(WizardPlatform, ScansAMountedNtfsVolumeThroughTheFileApi) {
  testutil::TempDir dir;
  const std::string image = dir / "v.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 64 << 20, "-L 数据")) << "mkntfs cannot run";
  testutil::NtfsMount mount(image, "compression");
  ASSERT_TRUE(mount.ok());
  const std::string m = mount.point();
  auto attrib = [](const std::string& path, const char* value) {
    return testutil::Run("setfattr -h -n system.ntfs_attrib_be -v " + std::string(value) + " " +
                         testutil::Quote(path))
               .status == 0;
  };
  std::filesystem::create_directory(m + "/packed");
  ASSERT_TRUE(attrib(m + "/packed", "0x00000810"));  // compressed directory
  std::ofstream(m + "/packed/inner.txt") << "compressed by inheritance";
  ASSERT_TRUE(testutil::MakeSparseFile(m + "/exactly4g.bin", std::uint64_t{1} << 32));
  ASSERT_TRUE(testutil::MakeSparseFile(m + "/almost4g.bin", (std::uint64_t{1} << 32) - 1));
  std::ofstream(m + "/spool.tmp") << "t";
  ASSERT_TRUE(attrib(m + "/spool.tmp", "0x00000920"));  // temporary and compressed
  std::filesystem::create_directory(m + "/System Volume Information");
  std::ofstream(m + "/System Volume Information/tracking.log") << "x";
  ASSERT_TRUE(attrib(m + "/System Volume Information/tracking.log", "0x00000820"));
  ASSERT_TRUE(attrib(m + "/System Volume Information", "0x00000016"));
  std::filesystem::create_directory(m + "/target");
  std::ofstream(m + "/target/elsewhere.txt") << "x";
  ASSERT_TRUE(attrib(m + "/target/elsewhere.txt", "0x00000820"));
  std::filesystem::create_directory_symlink("target", m + "/junction");

  const char16_t letter = plat::BindDrive(0, image);
  ASSERT_NE(letter, 0);
  ASSERT_FALSE(plat::DriveMountPoints(letter).empty());
  wiz::IServices& services = wiz::PlatformServices();
  EXPECT_EQ(services.GetDriveType(letter), wiz::kDriveFixed);
  std::int64_t total = 0;
  std::int64_t free_bytes = 0;
  ASSERT_TRUE(services.GetDiskFreeSpace(letter, &total, &free_bytes));
  // Whole clusters, as Windows counts them: the last sector holds the backup boot
  // sector, so 16383 clusters of 4 KiB.
  EXPECT_EQ(total, std::int64_t{16383} * 4096);
  EXPECT_GT(free_bytes, 0);
  EXPECT_LT(free_bytes, total);

  const wiz::NtfsEnumeration found = wiz::EnumerateNtfsPartitions(services);
  const auto record =
      std::find_if(found.records.begin(), found.records.end(),
                   [letter](const wiz::NtfsPartitionRecord& r) { return r.letter == letter; });
  ASSERT_NE(record, found.records.end());
  EXPECT_EQ(record->size_text, u"64.00MB");
  EXPECT_EQ(record->total_sectors, 16383 * 8);

  wiz::AnalysisResult result;
  std::atomic<bool> stop{false};
  wiz::CFileScan scan(services, result, stop);
  const std::u16string root = std::u16string(1, letter) + u":";
  scan.Walk(root);
  EXPECT_EQ(result.Compressed(),
            (std::vector<std::u16string>{root + u"\\packed", root + u"\\packed\\inner.txt"}));
  EXPECT_TRUE(result.Encrypted().empty());
  EXPECT_EQ(result.Large(), std::vector<std::u16string>{root + u"\\exactly4g.bin"});
  // packed, inner.txt, exactly4g.bin, almost4g.bin, System Volume Information, target,
  // elsewhere.txt: not the temporary file, not the link, nothing inside the system's
  // folder (ntfs-3g lists none of the volume's own $ files).
  EXPECT_EQ(scan.Visited(), 7);
}

}  // namespace
