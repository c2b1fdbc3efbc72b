// Handles of the POSIX platform layer: file pointer, sector reads and writes, short
// transfers at the end, handle lifetime and the device controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "DiskIO"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "testutil.h"

namespace {

using plat::posix::Utf8ToUtf16;

plat::Handle Open(const std::string& path, bool writable = true) {
  return plat::CreateFile(Utf8ToUtf16(path), plat::kGenericRead | (writable ? plat::kGenericWrite : 0),
                          plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
}

// Closes a handle when the test leaves, also on a failed assertion.
struct HandleGuard {
  plat::Handle handle;
  ~HandleGuard() {
    if (plat::IsOpen(handle)) plat::CloseHandle(handle);
  }
};

std::array<unsigned char, 512> Pattern(unsigned char seed) {
  std::array<unsigned char, 512> sector{};
  for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<unsigned char>(seed + i * 7);
  return sector;
}

std::string BytesAt(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(size, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes.substr(0, static_cast<std::size_t>(file.gcount()));
}

std::uint32_t U32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::int64_t I64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<std::int64_t>(v);
}

TEST(PlatformIo, SectorBeyondFourGigaSectorsUsesTheHighPartOfTheOffset) {
  testutil::TempDir dir;
  const std::string image = dir / "big.img";
  constexpr std::int64_t kSector = 4294967296LL;  // byte 2^41
  ASSERT_TRUE(testutil::MakeSparseFile(image, static_cast<std::uint64_t>(kSector + 2) * 512));
  HandleGuard h{Open(image)};
  ASSERT_TRUE(plat::IsOpen(h.handle));

  const auto written = Pattern(3);
  ASSERT_EQ(WriteSector(h.handle, written.data(), kSector, 1), 1);
  // The bytes must land at 2^41, not at the wrapped offset 0.
  EXPECT_EQ(BytesAt(image, 2199023255552ULL, 512), std::string(written.begin(), written.end()));
  EXPECT_EQ(BytesAt(image, 0, 512), std::string(512, '\0'));

  std::array<unsigned char, 512> read{};
  ASSERT_EQ(ReadSector(h.handle, read.data(), kSector, 1), 1);
  EXPECT_EQ(read, written);

  std::int32_t high = 512;
  EXPECT_EQ(plat::SetFilePointer(h.handle, 0, &high, plat::kFileBegin), 0u);
  EXPECT_EQ(high, 512);
}

TEST(PlatformIo, ShortTransfersAtTheEndOfAFile) {
  testutil::TempDir dir;
  const std::string image = dir / "short.img";
  // Three and a half sectors.
  ASSERT_TRUE(testutil::MakeSparseFile(image, 3 * 512 + 256));
  HandleGuard h{Open(image)};
  ASSERT_TRUE(plat::IsOpen(h.handle));
  std::vector<unsigned char> buffer(4 * 512);

  struct Case {
    std::int64_t sector, count;
    std::uint32_t expect_bytes;
    int expect_result;
  };
  // A whole number of sectors short of the request is success; half a sector is not.
  const Case cases[] = {{1, 2, 1024, 1}, {2, 2, 512 + 256, 0}, {3, 1, 256, 0}, {4, 1, 0, 1}, {9, 3, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    std::fill(buffer.begin(), buffer.end(), 0xAA);
    EXPECT_EQ(ReadSector(h.handle, buffer.data(), c.sector, c.count), c.expect_result);
    // What the end of the file cut off reads as zeros, never as the buffer's old bytes.
    if (c.expect_result == 1) {
      EXPECT_EQ(std::count(buffer.begin() + c.expect_bytes, buffer.begin() + c.count * 512, 0),
                c.count * 512 - c.expect_bytes);
    }
    ASSERT_EQ(
        plat::SetFilePointer(h.handle, static_cast<std::int32_t>(c.sector * 512), nullptr, plat::kFileBegin),
        static_cast<std::uint32_t>(c.sector * 512));
    std::uint32_t done = 99;
    EXPECT_TRUE(plat::ReadFile(h.handle, buffer.data(), static_cast<std::uint32_t>(c.count * 512), &done));
    EXPECT_EQ(done, c.expect_bytes);
  }
}

// A full disk under a sparse image takes part of a write and refuses the rest: the
// sectors left out are lost, so the write fails instead of counting as done.
TEST(PlatformIo, WriteCutShortByAFullDiskFails) {
  testutil::TempDir dir;
  const std::string small = dir / "small";
  std::filesystem::create_directory(small);
  ASSERT_EQ(testutil::Run("mount -t tmpfs -o size=64k tmpfs " + testutil::Quote(small)).status, 0);
  struct Unmount {
    std::string path;
    ~Unmount() { testutil::Run("umount " + testutil::Quote(path)); }
  } unmount{small};
  const std::string image = small + "/sparse.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 1 << 20));
  HandleGuard h{Open(image)};
  ASSERT_TRUE(plat::IsOpen(h.handle));
  std::vector<unsigned char> data(256 * 512, 0x5A);
  EXPECT_EQ(WriteSector(h.handle, data.data(), 0, 256), 0);
}

TEST(PlatformIo, SetFilePointerFollowsTheWindowsRules) {
  testutil::TempDir dir;
  const std::string image = dir / "seek.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 10000));
  HandleGuard h{Open(image)};
  ASSERT_TRUE(plat::IsOpen(h.handle));

  // Without a high part the low part is signed: -512 from the start is a negative seek.
  EXPECT_EQ(plat::SetFilePointer(h.handle, -512, nullptr, plat::kFileBegin), plat::kInvalidSetFilePointer);
  EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorNegativeSeek);

  // With a high part of 0 the same bits are the unsigned position 0xFFFFFE00.
  std::int32_t high = 0;
  EXPECT_EQ(plat::SetFilePointer(h.handle, -512, &high, plat::kFileBegin), 0xFFFFFE00u);
  EXPECT_EQ(high, 0);

  // A valid position whose low part is all ones: told apart by a zero last error.
  plat::SetLastError(5);
  high = 0;
  EXPECT_EQ(plat::SetFilePointer(h.handle, -1, &high, plat::kFileBegin), plat::kInvalidSetFilePointer);
  EXPECT_EQ(plat::GetLastError(), 0u);

  // From the end: the file's size.
  high = 0;
  EXPECT_EQ(plat::SetFilePointer(h.handle, 0, &high, plat::kFileEnd), 10000u);
  EXPECT_EQ(plat::SetFilePointer(h.handle, -16, nullptr, plat::kFileEnd), 9984u);
  high = -1;
  EXPECT_EQ(plat::SetFilePointer(h.handle, -10001, &high, plat::kFileEnd), plat::kInvalidSetFilePointer);
  EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorNegativeSeek);
}

TEST(PlatformIo, HandlesAreNotReusedAndReadOnlyHandlesRefuseWrites) {
  testutil::TempDir dir;
  const std::string image = dir / "h.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 4096));

  const plat::Handle first = Open(image, false);
  ASSERT_TRUE(plat::IsOpen(first));
  const auto data = Pattern(1);
  std::uint32_t done = 7;
  EXPECT_FALSE(plat::WriteFile(first, data.data(), 512, &done));
  EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorAccessDenied);
  EXPECT_EQ(done, 0u);
  ASSERT_TRUE(plat::CloseHandle(first));

  HandleGuard second{Open(image)};
  ASSERT_TRUE(plat::IsOpen(second.handle));
  EXPECT_NE(second.handle, first);
  // The stale handle names nothing now.
  std::array<unsigned char, 512> buffer{};
  EXPECT_FALSE(plat::ReadFile(first, buffer.data(), 512, &done));
  EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorInvalidHandle);
  EXPECT_FALSE(plat::CloseHandle(first));
  EXPECT_FALSE(plat::CloseHandle(plat::kInvalidHandle));

  EXPECT_TRUE(plat::WriteFile(second.handle, data.data(), 512, &done));
  EXPECT_EQ(done, 512u);
  EXPECT_EQ(BytesAt(image, 0, 512), std::string(data.begin(), data.end()));
}

TEST(PlatformIo, CreateFileDispositions) {
  testutil::TempDir dir;
  const std::string path = dir / "new.txt";
  EXPECT_FALSE(plat::IsOpen(Open(path)));
  EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorFileNotFound);

  const std::u16string wide = Utf8ToUtf16(path);
  HandleGuard created{plat::CreateFile(wide, plat::kGenericWrite, 0, plat::kCreateAlways)};
  ASSERT_TRUE(plat::IsOpen(created.handle));
  EXPECT_EQ(plat::GetLastError(), 0u);
  std::uint32_t done = 0;
  ASSERT_TRUE(plat::WriteFile(created.handle, "abc", 3, &done));

  // Creating over an existing file empties it and says so in the last error.
  HandleGuard again{plat::CreateFile(wide, plat::kGenericWrite, 0, plat::kCreateAlways)};
  ASSERT_TRUE(plat::IsOpen(again.handle));
  EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorAlreadyExists);
  EXPECT_EQ(testutil::ReadFileBytes(path), "");

  // A folder is not something CreateFile opens.
  EXPECT_FALSE(plat::IsOpen(Open(dir.path(), false)));
}

// A flush calls fsync unless nothing was written to the file since the last one,
// through whichever handle of the file; an open that truncates counts as a write.
TEST(PlatformIo, FlushesWithNothingWrittenSinceTheLastFsyncAreSkipped) {
  testutil::TempDir dir;
  const std::string path = dir / "volume.img";
  std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
  HandleGuard a{Open(path)};
  HandleGuard b{Open(path)};
  ASSERT_TRUE(plat::IsOpen(a.handle) && plat::IsOpen(b.handle));
  std::uint64_t seen = plat::posix::FsyncCount();
  auto fsyncs = [&seen] {
    const std::uint64_t before = seen;
    seen = plat::posix::FsyncCount();
    return seen - before;
  };
  auto flush = [&](plat::Handle h) {
    EXPECT_TRUE(plat::FlushFileBuffers(h));
    return fsyncs();
  };
  const auto sector = Pattern(3);

  EXPECT_EQ(flush(a.handle), 1u) << "the first flush of a file opened here";
  EXPECT_EQ(flush(a.handle), 0u) << "nothing written since";
  EXPECT_EQ(flush(b.handle), 0u) << "nor through the other handle";
  ASSERT_EQ(WriteSector(b.handle, sector.data(), 1, 1), 1);
  EXPECT_EQ(flush(a.handle), 1u) << "written through b, flushed through a";
  EXPECT_EQ(flush(b.handle), 0u);

  ASSERT_EQ(WriteSector(a.handle, sector.data(), 2, 1), 1);
  { HandleGuard c{Open(path)}; }
  EXPECT_EQ(fsyncs(), 1u) << "the close of a handle flushes what was written";
  EXPECT_EQ(flush(b.handle), 0u);

  HandleGuard d{plat::CreateFile(Utf8ToUtf16(path), plat::kGenericWrite, 0, plat::kCreateAlways)};
  ASSERT_TRUE(plat::IsOpen(d.handle));
  EXPECT_EQ(flush(a.handle), 1u) << "the open emptied the file";
  plat::CloseHandle(d.handle);
  d.handle = plat::kInvalidHandle;
  EXPECT_EQ(fsyncs(), 0u);
}

// A block device's size comes from the device (its st_size is 0), and a write that
// runs past its end moves the sectors that fit.
TEST(PlatformIo, BlockDeviceEndIsItsSizeAndWritesStopThere) {
  testutil::TempDir dir;
  const std::string image = dir / "dev.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 3 * 512));
  testutil::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  HandleGuard h{Open(loop.device())};
  ASSERT_TRUE(plat::IsOpen(h.handle));

  std::int32_t high = 0;
  EXPECT_EQ(plat::SetFilePointer(h.handle, 0, &high, plat::kFileEnd), 3u * 512);

  std::vector<unsigned char> data(2 * 512, 0x5A);
  // The device takes the sector that fits and reports a short write; the sector
  // helper calls that a failure, since the caller's second sector is lost.
  EXPECT_EQ(WriteSector(h.handle, data.data(), 2, 2), 0);
  ASSERT_EQ(plat::SetFilePointer(h.handle, 2 * 512, nullptr, plat::kFileBegin), 1024u);
  std::uint32_t done = 0;
  EXPECT_TRUE(plat::WriteFile(h.handle, data.data(), 1024, &done));
  EXPECT_EQ(done, 512u);
  // Nothing fits at the end itself.
  EXPECT_FALSE(plat::WriteFile(h.handle, data.data(), 512, &done));
  EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorDiskFull);

  EXPECT_TRUE(plat::FlushFileBuffers(h.handle));
  EXPECT_EQ(BytesAt(image, 1024, 512), std::string(512, '\x5A'));
}

TEST(PlatformIo, DiskExtentsOfAPartitionNameItsDiskAndStart) {
  testutil::TempDir dir;
  const std::string image = dir / "disk.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 16ULL << 20));
  ASSERT_EQ(
      testutil::Run("echo 'start=2048, size=8192, type=7' | sfdisk -q " + testutil::Quote(image)).status, 0);
  testutil::LoopDevice loop(image, true);
  ASSERT_TRUE(loop.ok());
  ASSERT_EQ(::access(loop.partition(1).c_str(), F_OK), 0);

  // The disk table holds whole disks with a size: the loop device, not its partition.
  const std::vector<std::string> disks = plat::posix::DiskTable();
  EXPECT_EQ(std::count(disks.begin(), disks.end(), loop.partition(1)), 0);
  for (const std::string& disk : disks) {
    // A disk gone since the table first saw it keeps its number, with no device.
    if (disk.empty()) continue;
    std::ifstream size("/sys/block/" + disk.substr(disk.rfind('/') + 1) + "/size");
    long long sectors = 0;
    EXPECT_TRUE(size >> sectors && sectors > 0) << disk;
  }
  const auto it = std::find(disks.begin(), disks.end(), loop.device());
  ASSERT_NE(it, disks.end());
  const auto disk_number = static_cast<std::uint32_t>(it - disks.begin());

  HandleGuard part{Open(loop.partition(1), false)};
  ASSERT_TRUE(plat::IsOpen(part.handle));
  std::array<unsigned char, 32> out{};
  std::uint32_t returned = 0;
  ASSERT_TRUE(plat::DeviceIoControl(part.handle, plat::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0,
                                    out.data(), 32, &returned, nullptr));
  EXPECT_EQ(returned, 32u);
  EXPECT_EQ(U32(&out[0]), 1u);
  EXPECT_EQ(U32(&out[8]), disk_number);
  EXPECT_EQ(I64(&out[16]), 2048 * 512);
  EXPECT_EQ(I64(&out[24]), 8192 * 512);

  // One extent does not fit in 16 bytes.
  EXPECT_FALSE(plat::DeviceIoControl(part.handle, plat::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0,
                                     out.data(), 16, &returned, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorInsufficientBuffer);

  // A whole disk and an image file lie in no extent of a disk.
  HandleGuard whole{Open(loop.device(), false)};
  HandleGuard file{Open(image, false)};
  for (plat::Handle h : {whole.handle, file.handle}) {
    ASSERT_TRUE(plat::IsOpen(h));
    EXPECT_FALSE(plat::DeviceIoControl(h, plat::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, out.data(), 32,
                                       &returned, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorInvalidFunction);
  }
}

TEST(PlatformIo, DeviceControlsWithoutWork) {
  testutil::TempDir dir;
  const std::string image = dir / "c.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 4096));
  HandleGuard h{Open(image)};
  ASSERT_TRUE(plat::IsOpen(h.handle));
  std::uint32_t returned = 9;
  EXPECT_TRUE(plat::DeviceIoControl(h.handle, plat::kFsctlAllowExtendedDasdIo, nullptr, 0, nullptr, 0,
                                    &returned, nullptr));
  EXPECT_EQ(returned, 0u);
  std::uint16_t format = 1;
  EXPECT_FALSE(plat::DeviceIoControl(h.handle, plat::kFsctlSetCompression, &format, 2, nullptr, 0, &returned,
                                     nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorNotSupported);
  EXPECT_FALSE(plat::DeviceIoControl(h.handle, 0x00070000u, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorInvalidFunction);
  EXPECT_FALSE(plat::DeviceIoControl(12345678, plat::kFsctlAllowExtendedDasdIo, nullptr, 0, nullptr, 0,
                                     &returned, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::posix::kErrorInvalidHandle);
}

}  // namespace
