// The drive table of the POSIX platform layer: precedence of the bindings, drive and
// disk device paths, volume information and the system drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "testutil.h"

namespace {

using plat::posix::Utf8ToUtf16;

// Each test starts from a table of its own making: no discovered devices, no
// environment bindings, no bindings from an earlier step.
void ResetDrives(const std::string& environment = "") {
  ::setenv("QUILLON_NO_DISCOVERY", "1", 1);
  if (environment.empty()) {
    ::unsetenv("QUILLON_DRIVES");
  } else {
    ::setenv("QUILLON_DRIVES", environment.c_str(), 1);
  }
  plat::posix::ReloadDrives(false);
}

std::string Touch(const testutil::TempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  testutil::MakeSparseFile(path, 64 * 1024);
  return path;
}

TEST(PlatformDrives, CommandLineBindingsWinOverTheEnvironment) {
  testutil::TempDir dir;
  const std::string a = Touch(dir, "a.img"), b = Touch(dir, "b.img"), c = Touch(dir, "c.img"),
                    d = Touch(dir, "d.img"), e = Touch(dir, "e.img");
  // The second binding of a.img is ignored: a path is bound once.
  ResetDrives("E=" + a + ";f=" + b + ";G=" + a + ";bogus;H=");
  EXPECT_EQ(plat::FindDrive(a), u'E');
  EXPECT_EQ(plat::FindDrive(b), u'F');
  EXPECT_EQ(plat::GetLogicalDrives(), (1u << 4) | (1u << 5));

  // A new path takes the first free letter from D.
  EXPECT_EQ(plat::BindDrive(0, c), u'D');
  // A path already bound keeps its letter, whatever spelling names it.
  EXPECT_EQ(plat::BindDrive(0, dir.path() + "/./b.img"), u'F');
  // The command line takes E from the environment; a.img falls back to its other
  // binding.
  EXPECT_EQ(plat::BindDrive(u'E', d), u'E');
  EXPECT_EQ(plat::FindDrive(d), u'E');
  EXPECT_EQ(plat::FindDrive(a), u'G');
  // A letter the command line holds is not given to another path.
  EXPECT_EQ(plat::BindDrive(u'E', e), 0);
  EXPECT_EQ(plat::BindDrive(u'e', d), u'E');

  // A reload reads the environment again and keeps the command line's bindings.
  ::setenv("QUILLON_DRIVES", ("D=" + e + ";K=" + b).c_str(), 1);
  plat::posix::ReloadDrives();
  EXPECT_EQ(plat::FindDrive(c), u'D');
  EXPECT_EQ(plat::FindDrive(d), u'E');
  EXPECT_EQ(plat::FindDrive(e), 0);
  EXPECT_EQ(plat::FindDrive(b), u'F');  // b.img was bound again by the command line
  EXPECT_EQ(plat::FindDrive(a), 0);
  EXPECT_EQ(plat::posix::DrivePath(u'D'), c);
  EXPECT_EQ(plat::ListDrives().size(), 3u);
}

std::string ReadMarker(plat::Handle h) {
  char buffer[512];
  std::uint32_t done = 0;
  if (plat::SetFilePointer(h, 512, nullptr, plat::kFileBegin) != 512) return "";
  if (!plat::ReadFile(h, buffer, 512, &done) || done != 512) return "";
  return std::string(buffer, 6);
}

TEST(PlatformDrives, DriveAndDiskDevicePathsOpenTheirTargets) {
  testutil::TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 4096));
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(512);
    f << "marker";
  }
  ResetDrives();
  ASSERT_EQ(plat::BindDrive(u'Q', image), u'Q');
  for (const char16_t* device : {u"\\\\.\\Q:", u"\\\\.\\q:"}) {
    const plat::Handle h =
        plat::CreateFile(device, plat::kGenericRead, plat::kShareRead, plat::kOpenExisting);
    ASSERT_TRUE(plat::IsOpen(h));
    EXPECT_EQ(ReadMarker(h), "marker");
    plat::CloseHandle(h);
  }

  // Disk N is the N-th whole disk, and keeps its number while other tests attach
  // and detach loop devices.
  testutil::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::vector<std::string> disks = plat::posix::DiskTable();
  const auto it = std::find(disks.begin(), disks.end(), loop.device());
  ASSERT_NE(it, disks.end());
  const std::u16string device = u"\\\\.\\PhysicalDrive" + Utf8ToUtf16(std::to_string(it - disks.begin()));
  const plat::Handle h = plat::CreateFile(device, plat::kGenericRead, plat::kShareRead, plat::kOpenExisting);
  ASSERT_TRUE(plat::IsOpen(h));
  EXPECT_EQ(plat::posix::LookupHandle(h)->path, loop.device());
  EXPECT_EQ(ReadMarker(h), "marker");
  plat::CloseHandle(h);

  const std::u16string past_disks = u"\\\\.\\PhysicalDrive999999";
  for (const std::u16string& device :
       {std::u16string(u"\\\\.\\R:"), past_disks, std::u16string(u"\\\\.\\kvtwrt\\DR0\\DISK0")}) {
    EXPECT_FALSE(
        plat::IsOpen(plat::CreateFile(device, plat::kGenericRead, plat::kShareRead, plat::kOpenExisting)));
    EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorFileNotFound);
  }
}

struct VolumeCase {
  const char* name;
  std::string command;  // makes the image at $IMG
  std::u16string fs_name;
  std::u16string label;
  std::string placeholder = "";  // label bytes replaced in the image by `raw_label`
  std::string raw_label = "";
};

// Overwrites every copy of `from` in the file with `to` (the same length).
void ReplaceBytes(const std::string& path, const std::string& from, const std::string& to) {
  const std::string bytes = testutil::ReadFileBytes(path);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    file.seekp(static_cast<std::streamoff>(at));
    file.write(to.data(), static_cast<std::streamsize>(to.size()));
  }
}

TEST(PlatformDrives, VolumeInformationNamesTheFileSystemAndLabel) {
  testutil::TempDir dir;
  const VolumeCase cases[] = {
      {"ntfs", "mkntfs -F -q -f -L 'Quillon NTFS' $IMG", u"NTFS", u"Quillon NTFS"},
      {"ntfs-cn", "mkntfs -F -q -f -L '卷标' $IMG", u"NTFS", u"卷标"},
      {"fat32", "mkfs.fat -F 32 -n DATA32 $IMG", u"FAT32", u"DATA32"},
      {"fat16", "mkfs.fat -F 16 -n DATA16 $IMG", u"FAT", u"DATA16"},
      {"fat32-nolabel", "mkfs.fat -F 32 $IMG", u"FAT32", u""},
      // A Chinese system writes FAT labels in its ANSI code page (GBK here); they read
      // back through it.
      {"fat32-cn", "mkfs.fat -F 32 -n QLABELTEMP1 $IMG", u"FAT32", u"中文", "QLABELTEMP1",
       "\xd6\xd0\xce\xc4       "},
  };
  plat::SetAnsiCodePage(936);
  ResetDrives();
  char16_t letter = u'H';
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / (std::string(c.name) + ".img");
    ASSERT_TRUE(testutil::MakeSparseFile(image, 64ULL << 20));
    std::string command = c.command;
    for (std::size_t at; (at = command.find("$IMG")) != std::string::npos;)
      command.replace(at, 4, testutil::Quote(image));
    ASSERT_EQ(testutil::Run(command).status, 0) << command;
    if (!c.placeholder.empty()) ReplaceBytes(image, c.placeholder, c.raw_label);
    ASSERT_EQ(plat::BindDrive(letter, image), letter);

    char16_t label[64] = {u'x'};
    char16_t fs_name[16] = {u'x'};
    const std::u16string root = std::u16string(1, letter) + u":\\";
    ASSERT_TRUE(plat::GetVolumeInformation(root, label, 64, fs_name, 16));
    EXPECT_EQ(std::u16string(fs_name), c.fs_name);
    EXPECT_EQ(std::u16string(label), c.label);

    // Short buffers hold what fits, terminated.
    char16_t short_label[4] = {};
    char16_t short_fs[3] = {};
    ASSERT_TRUE(plat::GetVolumeInformation(root, short_label, 4, short_fs, 3));
    EXPECT_EQ(std::u16string(short_label), c.label.substr(0, 3));
    EXPECT_EQ(std::u16string(short_fs), c.fs_name.substr(0, 2));
    ++letter;
  }

  // No file system, and no volume at all.
  const std::string blank = dir / "blank.img";
  ASSERT_TRUE(testutil::MakeSparseFile(blank, 1 << 20));
  ASSERT_EQ(plat::BindDrive(u'Z', blank), u'Z');
  char16_t label[16];
  char16_t fs_name[16];
  EXPECT_FALSE(plat::GetVolumeInformation(u"Z:\\", label, 16, fs_name, 16));
  EXPECT_FALSE(plat::GetVolumeInformation(u"Y:\\", label, 16, fs_name, 16));
}

// Discovery binds block devices with an NTFS or FAT file system to free letters from
// C, and leaves a path to the command line when that binds it too.
TEST(PlatformDrives, DiscoveryBindsNtfsAndFatDevicesOnce) {
  testutil::TempDir dir;
  const std::string ntfs = dir / "ntfs.img", fat = dir / "fat.img", blank = dir / "blank.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(ntfs, 16ULL << 20));
  ASSERT_TRUE(testutil::MakeSparseFile(fat, 16ULL << 20));
  ASSERT_EQ(testutil::Run("mkfs.fat -F 16 " + testutil::Quote(fat)).status, 0);
  ASSERT_TRUE(testutil::MakeSparseFile(blank, 16ULL << 20));
  testutil::LoopDevice ntfs_loop(ntfs), fat_loop(fat), blank_loop(blank);
  ASSERT_TRUE(ntfs_loop.ok() && fat_loop.ok() && blank_loop.ok());

  ::unsetenv("QUILLON_DRIVES");
  ::setenv("QUILLON_NO_DISCOVERY", "0", 1);
  plat::posix::ReloadDrives(false);
  EXPECT_GE(plat::FindDrive(ntfs_loop.device()), u'C');
  EXPECT_GE(plat::FindDrive(fat_loop.device()), u'C');
  EXPECT_EQ(plat::FindDrive(blank_loop.device()), 0);
  // Image files are bound only when asked for.
  EXPECT_EQ(plat::FindDrive(ntfs), 0);

  ASSERT_EQ(plat::BindDrive(u'Y', ntfs_loop.device()), u'Y');
  const auto drives = plat::ListDrives();
  EXPECT_EQ(std::count_if(drives.begin(), drives.end(),
                          [&](const plat::DriveBinding& d) { return d.path == ntfs_loop.device(); }),
            1);
  EXPECT_EQ(plat::FindDrive(ntfs_loop.device()), u'Y');
}

// The device that holds "/" is the system drive; an image file never is.
TEST(PlatformDrives, SystemDriveIsTheDeviceHoldingRoot) {
  testutil::TempDir dir;
  ResetDrives();
  ASSERT_EQ(plat::BindDrive(u'C', Touch(dir, "c.img")), u'C');
  char16_t buffer[8] = {};
  EXPECT_EQ(plat::GetWindowsDirectory(buffer, 8), 0u);

  struct stat root;
  ASSERT_EQ(::stat("/", &root), 0);
  std::string root_device;
  std::ifstream partitions("/proc/partitions");
  std::string line;
  while (std::getline(partitions, line)) {
    const std::string name = line.substr(line.find_last_of(' ') + 1);
    struct stat st;
    if (::stat(("/dev/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == root.st_dev) {
      root_device = "/dev/" + name;
    }
  }
  if (root_device.empty()) GTEST_SKIP() << "\"/\" is not on a block device here";

  ASSERT_EQ(plat::BindDrive(u'S', root_device), u'S');
  EXPECT_EQ(plat::GetWindowsDirectory(buffer, 8), 3u);
  EXPECT_EQ(std::u16string(buffer), u"S:\\");
  EXPECT_EQ(plat::GetWindowsDirectory(buffer, 3), 4u);  // the size it needs
  for (const plat::DriveBinding& drive : plat::ListDrives()) EXPECT_EQ(drive.is_system, drive.letter == u'S');
}

}  // namespace
