// The Win32 platform layer over the system's own calls, run under Wine by
// tests/win32/run: the same results and failure cases as the POSIX layer answers.
// What Wine cannot show of Windows is listed in tests/win32/run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/text.h"
#include "engine/volume/symlink.h"
#include "engine/volume/sys.h"
#include "platform/platform.h"
#include "testutil.h"

namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorAlreadyExists = 183;

class Win32FileTest : public ::testing::Test {
 protected:
  std::u16string Path(const std::string& name) const { return Utf8ToUtf16(dir_ / name); }

  std::u16string MakeFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return Path(name);
  }

  testutil::TempDir dir_;
};

TEST_F(Win32FileTest, OpensFailWithTheSystemsCodes) {
  plat::SetLastError(0);
  EXPECT_EQ(plat::CreateFile(Path("missing.bin"), plat::kGenericRead, plat::kShareRead, plat::kOpenExisting),
            plat::kInvalidHandle);
  EXPECT_EQ(plat::GetLastError(), kErrorFileNotFound);

  // CREATE_ALWAYS over an existing file succeeds and says so.
  const std::u16string path = MakeFile("there.bin", "old");
  const plat::Handle h = plat::CreateFile(path, plat::kGenericWrite, plat::kShareRead, plat::kCreateAlways);
  ASSERT_TRUE(plat::IsOpen(h));
  EXPECT_EQ(plat::GetLastError(), kErrorAlreadyExists);
  EXPECT_TRUE(plat::CloseHandle(h));
  EXPECT_EQ(std::filesystem::file_size(dir_ / "there.bin"), 0u);

  // -1 is the running process to the system; the layer refuses it as a file.
  EXPECT_FALSE(plat::CloseHandle(plat::kInvalidHandle));
  EXPECT_EQ(plat::GetLastError(), kErrorInvalidHandle);
  EXPECT_FALSE(plat::CloseHandle(plat::kNullHandle));
}

TEST_F(Win32FileTest, FilePointerTakesTheHighPartAndReadsStopAtTheEnd) {
  const std::u16string path = MakeFile("data.bin", std::string(1536, 'x') + "tail");
  const plat::Handle h =
      plat::CreateFile(path, plat::kGenericRead, plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
  ASSERT_TRUE(plat::IsOpen(h));

  // 2^32 + 512: the high part is used, and the file pointer may lie past the end.
  std::int32_t high = 1;
  EXPECT_EQ(plat::SetFilePointer(h, 512, &high, plat::kFileBegin), 512u);
  EXPECT_EQ(high, 1);
  // FILE_END counts from the end; without a high part the distance alone is signed.
  EXPECT_EQ(plat::SetFilePointer(h, 1, nullptr, plat::kFileEnd), 1541u);

  // A read at the end of the file moves what is there: a short, successful read.
  high = 0;
  ASSERT_EQ(plat::SetFilePointer(h, 1024, &high, plat::kFileBegin), 1024u);
  char buffer[1024] = {};
  std::uint32_t got = 0;
  ASSERT_TRUE(plat::ReadFile(h, buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 516u);
  EXPECT_EQ(std::string(buffer + 512, 4), "tail");
  ASSERT_TRUE(plat::ReadFile(h, buffer, 512, &got));
  EXPECT_EQ(got, 0u);

  // A negative position fails.
  high = -1;
  EXPECT_EQ(plat::SetFilePointer(h, -512, &high, plat::kFileBegin), plat::kInvalidSetFilePointer);
  EXPECT_NE(plat::GetLastError(), 0u);

  // Writes and flushes need write access.
  EXPECT_FALSE(plat::WriteFile(h, buffer, 512, &got));
  EXPECT_EQ(plat::GetLastError(), kErrorAccessDenied);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(plat::FlushFileBuffers(h));
  EXPECT_EQ(plat::GetLastError(), kErrorAccessDenied);
  EXPECT_TRUE(plat::CloseHandle(h));
}

TEST_F(Win32FileTest, WritesLandAtTheFilePointer) {
  const std::u16string path = MakeFile("out.bin", std::string(1024, '\0'));
  const plat::Handle h = plat::CreateFile(path, plat::kGenericRead | plat::kGenericWrite,
                                          plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
  ASSERT_TRUE(plat::IsOpen(h));
  std::int32_t high = 0;
  ASSERT_EQ(plat::SetFilePointer(h, 512, &high, plat::kFileBegin), 512u);
  std::uint32_t done = 0;
  ASSERT_TRUE(plat::WriteFile(h, "sector", 6, &done));
  EXPECT_EQ(done, 6u);
  EXPECT_TRUE(plat::FlushFileBuffers(h));
  EXPECT_TRUE(plat::CloseHandle(h));
  EXPECT_EQ(testutil::ReadFileBytes(dir_ / "out.bin").substr(512, 6), "sector");
}

TEST_F(Win32FileTest, NativeVolumeQueryAnswersSizesOrItsStatus) {
  const std::u16string path = MakeFile("any.bin", "x");
  const plat::Handle h = plat::CreateFile(path, plat::kGenericRead, plat::kShareRead, plat::kOpenExisting);
  ASSERT_TRUE(plat::IsOpen(h));
  unsigned char full[plat::fs_full_size::kSize] = {};
  ASSERT_EQ(plat::QueryVolumeInformation(h, plat::kFileFsFullSizeInformation, full, sizeof full), 0);
  std::uint32_t bytes_per_sector = 0;
  std::memcpy(&bytes_per_sector, full + plat::fs_full_size::kBytesPerSector, 4);
  EXPECT_NE(bytes_per_sector, 0u);
  unsigned char size[plat::fs_size::kSize] = {};
  EXPECT_EQ(plat::QueryVolumeInformation(h, plat::kFileFsSizeInformation, size, sizeof size), 0);
  // Too small a buffer and an unknown class fail with their statuses.
  EXPECT_EQ(plat::QueryVolumeInformation(h, plat::kFileFsSizeInformation, size, 8),
            static_cast<std::int32_t>(0xC0000023u));
  EXPECT_LT(plat::QueryVolumeInformation(h, 99, size, sizeof size), 0);
  // The engine's free-space query rests on it.
  std::int64_t free_bytes = -1;
  EXPECT_EQ(GetSys()->GetDiskFreeSpace2(h, nullptr, nullptr, &free_bytes), 1);
  EXPECT_GE(free_bytes, 0);
  EXPECT_TRUE(plat::CloseHandle(h));
}

TEST_F(Win32FileTest, FoldersAndTheProgramsPlace) {
  EXPECT_TRUE(plat::CreateDirectory(Path("log")));
  EXPECT_TRUE(plat::CreateDirectory(Path("log")));  // already there
  EXPECT_TRUE(plat::FileExists(Path("log")));
  EXPECT_FALSE(plat::CreateDirectory(Path("no/such/parent")));
  const std::u16string file = MakeFile("file", "x");
  EXPECT_FALSE(plat::CreateDirectory(file));  // a file is not a folder

  const std::u16string module = plat::ModulePath();
  ASSERT_GT(module.size(), 4u);
  EXPECT_EQ(module.substr(module.size() - 4), u".exe");
  EXPECT_EQ(module.substr(1, 2), u":\\");
  const std::u16string folder = plat::ProgramFolder();
  EXPECT_EQ(plat::JoinPath(folder, module.substr(folder.size() + 1)), module);
  EXPECT_EQ(plat::JoinPath(u"C:\\", u"log"), u"C:\\log");
  EXPECT_TRUE(plat::FallbackLogFolder().empty());
}

TEST(Win32System, FactsOfTheLogsSystemBlock) {
  plat::SystemFacts facts;
  ASSERT_TRUE(plat::ReadSystemFacts(facts));
  EXPECT_FALSE(facts.product_name.empty());
  EXPECT_FALSE(facts.os_version.empty());
  EXPECT_EQ(facts.system_root.substr(1, 2), ":\\");
  EXPECT_EQ(facts.processor_architecture, "x86");
  EXPECT_GT(std::atoi(facts.processor_count.c_str()), 0);
  EXPECT_GT(facts.total_memory, 0u);
  EXPECT_LE(facts.available_memory, facts.total_memory);

  const plat::LocalTime now = plat::GetLocalTime();
  EXPECT_GE(now.year, 2020);
  EXPECT_TRUE(now.month >= 1 && now.month <= 12);
  const std::uint32_t tick = plat::GetTickCount();
  EXPECT_GE(plat::GetTickCount() - tick, 0u);
  plat::OutputDebugString("quillon test\n");
}

TEST(Win32System, PagingFilesComeFromTheRegistry) {
  // Windows and Wine both set the value up: a drive (or "?" for a system-managed
  // file), a colon and the file's path, without the value's trailing zeros.
  std::string files = "stale";
  ASSERT_TRUE(plat::ReadPagingFiles(files));
  EXPECT_NE(files.find(":\\"), std::string::npos) << files;
  EXPECT_NE(files.back(), '\0');
}

TEST(Win32System, VersionDrivesAndTheWindowsFolder) {
  const int major = plat::GetWindowsMajorVersion();
  EXPECT_GE(major, 5);
  EXPECT_EQ(plat::RawDiskNeedsDriver(), major >= 6);

  char16_t windows[512] = {};
  const std::uint32_t length = plat::GetWindowsDirectory(windows, 512);
  ASSERT_GT(length, 2u);
  EXPECT_EQ(windows[1], u':');
  const char16_t system = windows[0] >= u'a' ? static_cast<char16_t>(windows[0] - 32) : windows[0];
  EXPECT_NE(plat::GetLogicalDrives() & (1u << (system - u'A')), 0u);

  // The drive table is the system's letters; nothing binds to it.
  EXPECT_FALSE(plat::CanBindDrives());
  EXPECT_EQ(plat::BindDrive(u'Q', "image.img"), 0);
  bool found_system = false;
  for (const plat::DriveBinding& drive : plat::ListDrives()) {
    EXPECT_NE(plat::GetLogicalDrives() & (1u << (drive.letter - u'A')), 0u);
    if (drive.is_system) found_system = drive.letter == system;
  }
  EXPECT_TRUE(found_system);
  EXPECT_EQ(plat::FindDrive(std::string(1, static_cast<char>(system)) + ":"), system);
  EXPECT_EQ(plat::FindDrive("\\\\.\\" + std::string(1, static_cast<char>(system)) + ":"), system);
  EXPECT_EQ(plat::FindDrive("not a drive"), 0);

  const std::u16string root = std::u16string(1, system) + u":\\";
  char16_t label[128] = {};
  char16_t fs_name[128] = {};
  ASSERT_TRUE(plat::GetVolumeInformation(root, label, 128, fs_name, 128));
  EXPECT_NE(fs_name[0], u'\0');
}

TEST(Win32Text, AnsiCodePageConversions) {
  const std::uint32_t system = plat::GetAnsiCodePage();
  EXPECT_NE(system, 0u);
  plat::SetAnsiCodePage(936);
  EXPECT_EQ(plat::Utf16ToAnsi(u"中文.txt"), "\xD6\xD0\xCE\xC4.txt");
  EXPECT_EQ(plat::AnsiToUtf16("\xD6\xD0\xCE\xC4.txt"), u"中文.txt");
  // A character the code page lacks becomes '?'.
  EXPECT_EQ(plat::Utf16ToAnsi(u"a\u0E01b"), "a?b");
  plat::SetAnsiCodePage(1252);
  EXPECT_EQ(plat::Utf16ToAnsi(u"caf\u00E9"), "caf\xE9");
  EXPECT_EQ(plat::Utf16ToAnsi(u"中"), "?");
  plat::SetAnsiCodePage(0);  // the system's again
  EXPECT_EQ(plat::GetAnsiCodePage(), system);
}

TEST(Win32Text, ZhCnLocaleGivesCodePage936) {
  // Under the test rig Wine runs with LANG=zh_CN.UTF-8, which is Windows' 936.
  const char* lang = std::getenv("LANG");
  if (lang == nullptr || std::string(lang).rfind("zh_CN", 0) != 0) GTEST_SKIP() << "not a zh_CN system";
  EXPECT_EQ(plat::GetAnsiCodePage(), 936u);
}

TEST(Win32DryRun, TallyStartsEmpty) {
  plat::SetDryRun(true);
  EXPECT_TRUE(plat::IsDryRun());
  const plat::DryRunTally tally = plat::GetDryRunTally();
  EXPECT_TRUE(tally.writes.empty());
  EXPECT_FALSE(tally.scratch_failed);
  plat::SetDryRun(false);
  EXPECT_FALSE(plat::IsDryRun());
}

TEST(Win32Controls, UnknownControlFailsOnAFile) {
  testutil::TempDir dir;
  std::ofstream(dir / "f.bin") << "x";
  const plat::Handle h =
      plat::CreateFile(Utf8ToUtf16(dir / "f.bin"), plat::kGenericRead, plat::kShareRead, plat::kOpenExisting);
  ASSERT_TRUE(plat::IsOpen(h));
  std::uint32_t returned = 7;
  unsigned char out[32] = {};
  EXPECT_FALSE(plat::DeviceIoControl(h, plat::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, out, sizeof out,
                                     &returned, nullptr));
  EXPECT_EQ(returned, 0u);
  EXPECT_NE(plat::GetLastError(), 0u);
  EXPECT_TRUE(plat::CloseHandle(h));
}

}  // namespace

namespace {

TEST(Win32Namespace, LinksOfTheObjectNamespace) {
  ISymLink* symlink = CreateSymLink();
  ASSERT_NE(symlink, nullptr);
  // The drive letter of the system is a link to its volume's device, in "\GLOBAL??"
  // (Windows XP on) or "\??" (Windows 2000, and Wine, which has no "\GLOBAL??").
  char16_t windows[512] = {};
  ASSERT_GT(plat::GetWindowsDirectory(windows, 512), 0u);
  const std::u16string drive = std::u16string(1, windows[0]) + u":";
  std::u16string folder = u"\\GLOBAL??";
  char16_t target[128] = {};
  if (!symlink->SymLimkToTarget(target, 128, (folder + u"\\" + drive).c_str())) folder = u"\\??";
  const std::u16string link = folder + u"\\" + drive;
  ASSERT_EQ(symlink->SymLimkToTarget(target, 128, link.c_str()), 1);
  EXPECT_EQ(std::u16string(target).rfind(u"\\Device\\", 0), 0u) << Utf16ToUtf8(target);
  // A bounded copy: the target is cut, and terminated, within the size given.
  char16_t cut[4] = {u'x', u'x', u'x', u'x'};
  ASSERT_EQ(symlink->SymLimkToTarget(cut, 4, link.c_str()), 1);
  EXPECT_EQ(std::u16string(cut), u"\\De");
  // A link that is not there fails to open: 0.
  EXPECT_EQ(symlink->SymLimkToTarget(target, 128, (folder + u"\\NoSuchLinkHere").c_str()), 0);
  symlink->Release();
}

}  // namespace
