// Sector I/O objects, the volume service and the system service on image files and
// loop devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "DiskIO"
#include "disknumber.h"
#include "engine/core/log.h"
#include "engine/core/text.h"
#include "engine/volume/symlink.h"
#include "engine/volume/sys.h"
#include "engine/volume/vol.h"
#include "testutil.h"

namespace {

using Sector = std::vector<unsigned char>;

// A sector filled with a pattern no other test writes.
Sector MarkerSector(std::uint64_t seed) {
  std::mt19937_64 random(seed ^ std::random_device{}());
  Sector sector(kSectorSize);
  for (auto& b : sector) b = static_cast<unsigned char>(random());
  return sector;
}

void WriteSectorAt(const std::string& path, std::uint64_t sector, const Sector& data) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(sector * kSectorSize));
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Sector ReadSectorAt(const std::string& path, std::uint64_t sector) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(sector * kSectorSize));
  Sector data(kSectorSize);
  f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

std::size_t OpenDescriptorCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A letter that no drive is bound to.
char16_t FreeLetter() {
  const std::uint32_t drives = plat::GetLogicalDrives();
  for (int n = 25; n >= 3; --n) {
    if ((drives & (1u << n)) == 0) return static_cast<char16_t>(u'A' + n);
  }
  return 0;
}

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogFolderOverride(Utf8ToUtf16(dir_.path())); }

  // Binds an image to a free drive letter.
  char16_t Bind(const std::string& image) {
    const char16_t letter = plat::BindDrive(0, image);
    EXPECT_NE(letter, 0) << image;
    return letter;
  }

  plat::Handle OpenDrive(char16_t letter, std::uint32_t access = plat::kGenericRead | plat::kGenericWrite) {
    return plat::CreateFile(VolumeDevicePath(letter), access, plat::kShareRead | plat::kShareWrite,
                            plat::kOpenExisting);
  }

  std::string LogText() const { return testutil::ReadFileBytes(dir_ / "kvt0.log"); }

  testutil::TempDir dir_;
};

TEST_F(VolumeTest, DiskObjectAddsThePartitionOffsetWithCarry) {
  // A disk past 2 TiB: sector 2^32 needs the high part of the byte offset.
  constexpr std::uint64_t kHighSector = 4294967296ull;
  const std::string image = dir_ / "disk.img";
  if (!testutil::MakeSparseFile(image, (kHighSector + 8) * kSectorSize))
    GTEST_SKIP() << "no 2 TiB sparse file here";
  const Sector at_start = MarkerSector(1);
  const Sector at_high = MarkerSector(2);
  WriteSectorAt(image, 2048, at_start);
  WriteSectorAt(image, kHighSector, at_high);
  testutil::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());

  Sector read(kSectorSize);
  CVolObj2 io;
  const int opened = io.OpenDisk(testutil::DiskNumberOf(loop.device()), 2048) &&
                     io.ReadSectors(read.data(), 0, 1) && read == at_start;
  // The marker proves the number named our disk: only then is writing safe.
  ASSERT_TRUE(opened);
  ASSERT_EQ(io.ReadSectors(read.data(), kHighSector - 2048, 1), 1);
  EXPECT_EQ(read, at_high);

  const Sector written = MarkerSector(3);
  ASSERT_EQ(io.WriteSectors(written.data(), 1, 1), 1);
  ASSERT_EQ(io.ReadSectors(read.data(), 1, 1), 1);
  EXPECT_EQ(read, written);
  std::uint32_t returned = 0;
  EXPECT_EQ(io.DeviceControl(plat::kFsctlAllowExtendedDasdIo, nullptr, 0, nullptr, 0, &returned, nullptr), 1);
}

TEST_F(VolumeTest, VolumeObjectReadsTheBoundImageFromSectorZero) {
  const std::string image = dir_ / "volume.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 1 << 20));
  const Sector first = MarkerSector(4);
  WriteSectorAt(image, 0, first);
  const char16_t letter = Bind(image);

  Sector read(kSectorSize);
  {
    CVolObj2 io;
    ASSERT_EQ(io.OpenVolume(letter), 1);
    ASSERT_EQ(io.ReadSectors(read.data(), 0, 1), 1);
    EXPECT_EQ(read, first);
    const Sector written = MarkerSector(5);
    ASSERT_EQ(io.WriteSectors(written.data(), 7, 1), 1);
    EXPECT_EQ(ReadSectorAt(image, 7), written);
    // A read past the end moves no bytes: a whole number of sectors, so it passes.
    EXPECT_EQ(io.ReadSectors(read.data(), 2048, 1), 1);
  }
  CVolObj2 missing;
  EXPECT_EQ(missing.OpenVolume(FreeLetter()), 0);
  EXPECT_EQ(missing.GetHandle(), plat::kInvalidHandle);
}

TEST_F(VolumeTest, BorrowedHandleOutlivesTheVolumeObject) {
  const std::string image = dir_ / "volume.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 1 << 20));
  const Sector first = MarkerSector(6);
  WriteSectorAt(image, 0, first);
  const plat::Handle handle = OpenDrive(Bind(image));
  ASSERT_TRUE(plat::IsOpen(handle));
  {
    CVolObj io;
    io.Attach(handle);
    EXPECT_EQ(io.GetHandle(), handle);
  }
  Sector read(kSectorSize);
  EXPECT_EQ(ReadSector(handle, read.data(), 0, 1), 1);
  EXPECT_EQ(read, first);
  plat::CloseHandle(handle);

  const std::size_t before = OpenDescriptorCount();
  {
    CVolObj own;
    ASSERT_EQ(own.OpenVolume(Bind(dir_ / "volume.img")), 1);
    EXPECT_EQ(own.ReadSectors(read.data(), 0, 1), 1);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(VolumeTest, RawDiskOfAnUnknownNumberDoesNotOpen) {
  EXPECT_EQ(OpenRawDisk(9999), plat::kInvalidHandle);
  CVolObj2 io;
  EXPECT_EQ(io.OpenDisk(9999, 2048), 0);
  EXPECT_EQ(io.GetHandle(), plat::kInvalidHandle);
}

TEST_F(VolumeTest, LockHeldThroughAnotherHandleIsRefused) {
  const std::string image = dir_ / "volume.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 1 << 20));
  const char16_t letter = Bind(image);
  const plat::Handle holder = OpenDrive(letter);
  const plat::Handle other = OpenDrive(letter);
  ASSERT_TRUE(plat::IsOpen(holder));
  ASSERT_TRUE(plat::IsOpen(other));
  IVol* vol = GetVol();

  ASSERT_EQ(vol->LockVolume(holder), 1);
  EXPECT_EQ(vol->LockVolume(other), 0);
  plat::Handle tried = plat::kNullHandle;
  EXPECT_EQ(vol->TryLockVolume(&tried, letter), 0);
  EXPECT_EQ(tried, plat::kInvalidHandle);

  ASSERT_EQ(vol->UnlockVolume(holder), 1);
  ASSERT_EQ(vol->TryLockVolume(&tried, letter), 1);
  EXPECT_TRUE(plat::IsOpen(tried));
  EXPECT_EQ(vol->LockVolume(holder), 0);
  EXPECT_EQ(vol->UnlockVolume(tried), 1);
  plat::CloseHandle(tried);
  plat::CloseHandle(other);
  plat::CloseHandle(holder);

  EXPECT_EQ(vol->TryLockVolume(&tried, FreeLetter()), 0);
  EXPECT_EQ(tried, plat::kInvalidHandle);
  EXPECT_NE(LogText().find(": Create file the \\\\.\\"), std::string::npos);
}

TEST_F(VolumeTest, DismountOpensAndClosesItsOwnHandleOnlyWhenNoneIsGiven) {
  const std::string image = dir_ / "volume.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 1 << 20));
  const char16_t letter = Bind(image);
  IVol* vol = GetVol();

  const std::size_t before = OpenDescriptorCount();
  EXPECT_EQ(vol->DismountVolume(plat::kNullHandle, letter), 1);
  EXPECT_EQ(vol->DismountVolume(plat::kInvalidHandle, letter), 1);
  EXPECT_EQ(OpenDescriptorCount(), before);

  const plat::Handle handle = OpenDrive(letter);
  ASSERT_TRUE(plat::IsOpen(handle));
  EXPECT_EQ(vol->DismountVolume(handle, letter), 1);
  Sector read(kSectorSize);
  EXPECT_EQ(ReadSector(handle, read.data(), 0, 1), 1);
  plat::CloseHandle(handle);

  const char16_t unbound = FreeLetter();
  EXPECT_EQ(vol->DismountVolume(plat::kNullHandle, unbound), 0);
  EXPECT_NE(LogText().find(std::string(": Open drive (") + static_cast<char>(unbound) + ":) fail.\r\n"),
            std::string::npos);
}

TEST_F(VolumeTest, DismountUnmountsAMountedVolume) {
  const std::string image = dir_ / "ntfs.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 16 << 20));
  const char16_t letter = Bind(image);
  testutil::NtfsMount mount(image);
  ASSERT_TRUE(mount.ok());
  EXPECT_EQ(GetVol()->DismountVolume(plat::kNullHandle, letter), 1);
  EXPECT_FALSE(mount.IsMounted());
}

TEST_F(VolumeTest, DiskExtentOfAnImageIsRefused) {
  const std::string image = dir_ / "volume.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 1 << 20));
  int disk = 5;
  std::int64_t start = 5;
  EXPECT_EQ(GetVol()->GetDiskExtent(&disk, &start, Bind(image)), 0);
  EXPECT_EQ(disk, -1);
  EXPECT_EQ(start, -1);
  disk = 5;
  EXPECT_EQ(GetVol()->GetDiskExtent(&disk, &start, FreeLetter()), 0);
  EXPECT_EQ(disk, -1);
}

TEST_F(VolumeTest, FreeSpaceWithAndWithoutTheFourthOutput) {
  const std::string image = dir_ / "ntfs.img";
  constexpr std::int64_t kBytes = 64 << 20;
  ASSERT_TRUE(testutil::MakeNtfsImage(image, kBytes, "-c 4096"));
  const plat::Handle volume = OpenDrive(Bind(image), plat::kGenericRead);
  ASSERT_TRUE(plat::IsOpen(volume));
  ISys* sys = GetSys();

  std::int64_t free_only = -7;
  ASSERT_EQ(sys->GetDiskFreeSpace2(volume, nullptr, nullptr, &free_only), 1);
  EXPECT_GT(free_only, kBytes / 2);  // a fresh volume is mostly free
  EXPECT_LT(free_only, kBytes);
  EXPECT_EQ(free_only % 4096, 0);

  std::int64_t caller = -7, total = -7, free_bytes = -7;
  ASSERT_EQ(sys->GetDiskFreeSpace2(volume, &caller, &total, &free_bytes), 1);
  EXPECT_EQ(free_bytes, free_only);
  EXPECT_LE(caller, free_bytes);
  EXPECT_GT(total, kBytes - (1 << 20));
  EXPECT_LE(total, kBytes);

  // Without the fourth output the size query answers: no quota, so its available
  // figure is the free space.
  std::int64_t caller2 = -7, total2 = -7;
  ASSERT_EQ(sys->GetDiskFreeSpace2(volume, &caller2, &total2, nullptr), 1);
  EXPECT_EQ(caller2, free_only);
  EXPECT_EQ(total2, total);
  std::int64_t total_only = -7;
  ASSERT_EQ(sys->GetDiskFreeSpace2(volume, nullptr, &total_only, nullptr), 1);
  EXPECT_EQ(total_only, total);
  plat::CloseHandle(volume);

  std::int64_t untouched[3] = {-7, -7, -7};
  EXPECT_EQ(sys->GetDiskFreeSpace2(plat::kInvalidHandle, &untouched[0], &untouched[1], &untouched[2]), 0);
  for (std::int64_t value : untouched) EXPECT_EQ(value, -7);
}

TEST_F(VolumeTest, NoObjectNamespaceMeansNoDrNumber) {
  EXPECT_EQ(GetSys()->GetDrNumber(0), -1);
  ISymLink* link = CreateSymLink();
  ASSERT_NE(link, nullptr);
  char16_t target[128] = {u'x', 0};
  EXPECT_EQ(link->SymLimkToTarget(target, 128, u"\\Device\\Harddisk0\\Partition0"), 0);
  EXPECT_EQ(target[0], u'x');
  link->Release();
  // The failed link opens are not failures worth a line.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "kvt0.log"));
}

}  // namespace
