// The dry run of the POSIX layer: the copy-on-write overlay judged against the real
// device, its sharing and lifetime, the volume controls under it, and a whole
// conversion run under it compared with the same conversion for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Bytes"
#include "DiskIO"
#include "engine/core/progress.h"
#include "engine/operation/operation.h"
#include "engine/volume/vol.h"
#include "enginetest.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "platformhandle.h"
#include "testutil.h"

namespace {

namespace px = plat::posix;
using testutil::Quote;
using testutil::TempDir;

// Turns the dry run on for the scope, also when an assertion leaves it early.
struct DryRun {
  DryRun() { plat::SetDryRun(true); }
  ~DryRun() { plat::SetDryRun(false); }
  DryRun(const DryRun&) = delete;
  DryRun& operator=(const DryRun&) = delete;
};

using Handle = testutil::PlatformHandle;

std::u16string DevicePath(char16_t letter) { return VolumeDevicePath(letter); }

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

// One transfer's outcome, to hold the overlay's next to the real device's.
struct Outcome {
  bool ok = false;
  std::uint32_t transferred = 0;
  std::uint32_t error = 0;  // the last error, when not ok
  std::string data;         // what a read brought
  bool operator==(const Outcome&) const = default;
};

std::string Describe(const Outcome& o) {
  return "ok=" + std::to_string(o.ok) + " transferred=" + std::to_string(o.transferred) +
         " error=" + std::to_string(o.error);
}

bool Seek(plat::Handle h, std::int64_t offset) {
  std::int32_t high = static_cast<std::int32_t>(offset >> 32);
  const std::uint32_t low =
      plat::SetFilePointer(h, static_cast<std::int32_t>(offset & 0xFFFFFFFF), &high, plat::kFileBegin);
  return low != plat::kInvalidSetFilePointer;
}

Outcome ReadAt(plat::Handle h, std::int64_t offset, std::uint32_t size) {
  Outcome o;
  if (!Seek(h, offset)) return o;
  std::string buffer(size, '\x7E');
  o.ok = plat::ReadFile(h, buffer.data(), size, &o.transferred);
  if (!o.ok) o.error = plat::GetLastError();
  o.data = buffer.substr(0, o.transferred);
  return o;
}

Outcome WriteAt(plat::Handle h, std::int64_t offset, const std::string& bytes) {
  Outcome o;
  if (!Seek(h, offset)) return o;
  o.ok = plat::WriteFile(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &o.transferred);
  if (!o.ok) o.error = plat::GetLastError();
  return o;
}

std::int64_t EndOf(plat::Handle h) {
  std::int32_t high = 0;
  const std::uint32_t low = plat::SetFilePointer(h, 0, &high, plat::kFileEnd);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | low);
}

// The same random reads and writes go to the overlay and to a real copy of the same
// bytes: partial sectors, overlapping writes, reads that span written and unwritten
// ranges and run past the end, writes past the end (a file grows, a device stops).
// The real copy is the judge of every result; the original is never touched.
TEST(DryRunOverlay, EveryTransferMatchesTheRealDeviceAndTheOriginalStaysAsItWas) {
  struct Case {
    const char* name;
    bool block;
    std::size_t size;
  } cases[] = {
      {"image file with a partial last sector", false, 40000},
      {"block device", true, 40960},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string original = RandomBytes(c.size, 7);
    const std::string shadowed = dir / "shadowed.img";
    const std::string real = dir / "real.img";
    ASSERT_TRUE(WriteWholeFile(shadowed, original));
    ASSERT_TRUE(WriteWholeFile(real, original));
    std::unique_ptr<testutil::LoopDevice> shadowed_loop, real_loop;
    std::string shadowed_path = shadowed, real_path = real;
    if (c.block) {
      shadowed_loop = std::make_unique<testutil::LoopDevice>(shadowed);
      real_loop = std::make_unique<testutil::LoopDevice>(real);
      ASSERT_TRUE(shadowed_loop->ok() && real_loop->ok());
      shadowed_path = shadowed_loop->device();
      real_path = real_loop->device();
    }

    // Handles keep the mode they were opened in: the real ones come first.
    Handle real_write(real_path, true), real_read(real_path, false);
    ASSERT_TRUE(real_write.ok() && real_read.ok());
    const char16_t letter = plat::BindDrive(0, shadowed_path);
    ASSERT_NE(letter, 0);
    {
      DryRun dry_run;
      Handle shadow_write(DevicePath(letter), true), shadow_read(DevicePath(letter), false);
      ASSERT_TRUE(shadow_write.ok() && shadow_read.ok());

      std::mt19937 random(20240611);
      auto pick = [&](std::int64_t below) {
        return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(below));
      };
      const auto span = static_cast<std::int64_t>(c.size) + 3000;
      for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        // Now and then on a sector boundary, as the engine writes.
        std::int64_t offset = pick(span);
        if (pick(3) == 0) offset -= offset % 512;
        const int what = static_cast<int>(pick(10));
        if (what < 4) {
          const std::string bytes = RandomBytes(static_cast<std::size_t>(pick(2000)), static_cast<unsigned>(step));
          const Outcome expected = WriteAt(real_write.get(), offset, bytes);
          const Outcome got = WriteAt(shadow_write.get(), offset, bytes);
          ASSERT_EQ(got, expected) << "write at " << offset << ": " << Describe(got) << " vs " << Describe(expected);
        } else if (what < 9) {
          const auto size = static_cast<std::uint32_t>(pick(5000));
          const bool through_writer = what == 8;
          const Outcome expected = ReadAt((through_writer ? real_write : real_read).get(), offset, size);
          const Outcome got = ReadAt((through_writer ? shadow_write : shadow_read).get(), offset, size);
          ASSERT_EQ(got, expected) << "read at " << offset << ": " << Describe(got) << " vs " << Describe(expected);
        } else {
          ASSERT_EQ(EndOf(shadow_read.get()), EndOf(real_read.get()));
        }
      }
      const auto end = static_cast<std::uint32_t>(EndOf(real_read.get()));
      ASSERT_EQ(ReadAt(shadow_read.get(), 0, end), ReadAt(real_read.get(), 0, end));
      EXPECT_TRUE(plat::FlushFileBuffers(shadow_write.get()));
    }
    real_write.Close();
    real_read.Close();
    EXPECT_EQ(testutil::ReadFileBytes(shadowed), original);
    EXPECT_NE(testutil::ReadFileBytes(real), original) << "the writes were real there";
  }
}

class DryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLON_NO_DISCOVERY", "1", 1);
    if (const char* tmpdir = std::getenv("TMPDIR")) saved_tmpdir = tmpdir;
    std::filesystem::create_directory(scratch);
    setenv("TMPDIR", scratch.c_str(), 1);
    ASSERT_TRUE(WriteWholeFile(image, original));
    letter = plat::BindDrive(0, image);
    ASSERT_NE(letter, 0);
  }

  // TMPDIR names this test's folder, which goes with it: the tests after it need theirs.
  void TearDown() override {
    if (saved_tmpdir.has_value())
      setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  bool ScratchFolderIsEmpty() const { return std::filesystem::is_empty(scratch); }

  std::optional<std::string> saved_tmpdir;
  TempDir dir;
  const std::string scratch = dir / "scratch";
  const std::string image = dir / "volume.img";
  const std::string original = RandomBytes(16 * 512, 3);
  char16_t letter = 0;
};

// Every handle opened on the device under the dry run sees the same writes, under
// whatever name it was opened; the overlay goes with the last of them. Ordinary files
// are written for real.
TEST_F(DryRunTest, HandlesShareOneOverlayUntilTheLastOneCloses) {
  const std::string sectors(3 * 512, 'W');
  {
    DryRun dry_run;
    Handle writer(DevicePath(letter), true);
    ASSERT_TRUE(writer.ok());
    // Sectors 1 and 3, then 2 between them: one range of three sectors.
    ASSERT_EQ(WriteSector(writer.get(), sectors.data(), 1, 1), 1);
    ASSERT_EQ(WriteSector(writer.get(), sectors.data(), 3, 1), 1);
    ASSERT_EQ(WriteSector(writer.get(), sectors.data(), 2, 1), 1);
    // The scratch file is unlinked as soon as it is made.
    EXPECT_TRUE(ScratchFolderIsEmpty());

    Handle later_reader(DevicePath(letter), false);
    Handle by_plain_path(image, false);
    for (const Handle* h : {&later_reader, &by_plain_path}) {
      ASSERT_TRUE(h->ok());
      const Outcome read = ReadAt(h->get(), 0, 5 * 512);
      EXPECT_EQ(read.data, original.substr(0, 512) + sectors + original.substr(4 * 512, 512));
    }

    const plat::DryRunTally tally = plat::GetDryRunTally();
    ASSERT_EQ(tally.writes.size(), 1u);
    EXPECT_EQ(tally.writes[0].path, std::filesystem::canonical(image).string());
    EXPECT_EQ(tally.writes[0].bytes, 3u * 512);
    EXPECT_EQ(tally.writes[0].ranges, 1u);
    EXPECT_FALSE(tally.scratch_failed);

    // A volume is never created or truncated; the log beside it is written.
    EXPECT_FALSE(Handle(DevicePath(letter), true, plat::kCreateAlways).ok());
    EXPECT_EQ(plat::GetLastError(), px::kErrorAccessDenied);
    const std::string log = dir / "log.txt";
    {
      Handle log_file(px::Utf8ToUtf16(log), true, plat::kCreateAlways);
      ASSERT_TRUE(log_file.ok());
      EXPECT_TRUE(WriteAt(log_file.get(), 0, "logged").ok);
    }
    EXPECT_EQ(testutil::ReadFileBytes(log), "logged");
  }
  EXPECT_EQ(testutil::ReadFileBytes(image), original);

  // The overlay went with its handles: a new dry run starts from the real bytes.
  DryRun again;
  Handle fresh(DevicePath(letter), false);
  EXPECT_EQ(ReadAt(fresh.get(), 0, 16 * 512).data, original);
  EXPECT_TRUE(plat::GetDryRunTally().writes.empty()) << "a new dry run starts a new tally";
}

// Without scratch space the write fails, and the tally says the run is worth nothing.
TEST_F(DryRunTest, WriteWithoutScratchSpaceFailsAndIsReported) {
  setenv("TMPDIR", (dir / "missing").c_str(), 1);
  DryRun dry_run;
  Handle writer(DevicePath(letter), true);
  ASSERT_TRUE(writer.ok());
  EXPECT_FALSE(WriteAt(writer.get(), 0, std::string(512, 'x')).ok);
  EXPECT_TRUE(plat::GetDryRunTally().scratch_failed);
  EXPECT_EQ(ReadAt(writer.get(), 0, 512).data, original.substr(0, 512));
}

// Dismounting under the dry run unmounts nothing: a mounted volume stays mounted and
// the control fails; an unmounted one counts as dismounted. The lock is the real one.
TEST(DryRunControls, DismountUnmountsNothingAndTheLockIsReal) {
  setenv("QUILLON_NO_DISCOVERY", "1", 1);
  TempDir dir;
  const std::string image = dir / "ntfs.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 16ull << 20));
  const char16_t letter = plat::BindDrive(0, image);
  DryRun dry_run;
  {
    testutil::NtfsMount mount(image);
    ASSERT_TRUE(mount.ok());
    Handle h(DevicePath(letter), true);
    ASSERT_TRUE(h.ok());
    EXPECT_FALSE(h.Control(plat::kFsctlDismountVolume));
    EXPECT_EQ(plat::GetLastError(), px::kErrorBusy);
    EXPECT_TRUE(mount.IsMounted());
    EXPECT_EQ(plat::DriveMountPoints(letter), std::vector<std::string>{mount.point()});
  }
  // ntfs-3g may still be closing the image after umount returned.
  for (int i = 0; i < 200 && px::OpenForWritingElsewhere(image); ++i) ::usleep(50000);
  EXPECT_TRUE(plat::DriveMountPoints(letter).empty());
  Handle first(DevicePath(letter), true), second(DevicePath(letter), true);
  EXPECT_TRUE(first.Control(plat::kFsctlDismountVolume));
  EXPECT_TRUE(first.Control(plat::kFsctlLockVolume));
  EXPECT_FALSE(second.Control(plat::kFsctlLockVolume));
  EXPECT_TRUE(first.Control(plat::kFsctlUnlockVolume));
}

// ---------------------------------------------------------------------------
// A whole conversion under the dry run
// ---------------------------------------------------------------------------

class DryRunConversion : public testutil::EngineTest {
 protected:
  // A disk with one NTFS partition of 512-byte clusters, big enough for FAT32.
  bool MakeDisk(const std::string& disk) {
    if (!testutil::MakeSparseFile(disk, 128ull << 20)) return false;
    return testutil::Run("printf 'label: dos\\nstart=2048, size=200000, type=7\\n' | sfdisk -q " + Quote(disk))
               .status == 0;
  }

  static std::string ReadAll(plat::Handle h, std::int64_t size) {
    std::string all;
    for (std::int64_t at = 0; at < size; at += 1 << 20) {
      const Outcome piece = ReadAt(h, at, static_cast<std::uint32_t>(std::min<std::int64_t>(1 << 20, size - at)));
      if (!piece.ok) return std::string();
      all += piece.data;
    }
    return all;
  }

  int Convert(char16_t letter) {
    IProgress* progress = CreateProgress();
    IOperation* operation = CreateOperation();
    operation->Run(letter, progress);
    const int code = progress->GetInfoCode();
    operation->Release();
    progress->Release();
    return code;
  }
};

// The dry run's volume, read through a handle that outlives the conversion, is what
// the real conversion of a copy wrote (but for what comes from the clock: the volume
// serial number and the times of the label entry); its disk shows the partition
// typed FAT32; the disk itself is unchanged.
TEST_F(DryRunConversion, OverlayHoldsWhatTheRealConversionWrites) {
  setenv("QUILLON_NO_DISCOVERY", "1", 1);
  const std::string shadowed_disk = dir_ / "shadowed.img";
  ASSERT_TRUE(MakeDisk(shadowed_disk));
  testutil::LoopDevice shadowed(shadowed_disk, true);
  ASSERT_TRUE(shadowed.ok());
  ASSERT_EQ(testutil::Run("mkntfs -F -q -f -c 512 " + shadowed.partition(1)).status, 0);
  const std::string real_disk = dir_ / "real.img";
  ASSERT_EQ(testutil::Run("cp --sparse=always " + Quote(shadowed_disk) + " " + Quote(real_disk)).status, 0);
  testutil::LoopDevice real(real_disk, true);
  ASSERT_TRUE(real.ok());
  const std::string before = testutil::Sha256(shadowed_disk);

  const char16_t shadowed_letter = plat::BindDrive(0, shadowed.partition(1));
  const char16_t real_letter = plat::BindDrive(0, real.partition(1));
  constexpr std::int64_t kVolumeBytes = 200000ll * 512;
  std::string dry_volume, dry_mbr;
  int dry_code = -1;
  {
    DryRun dry_run;
    int disk = -1;
    std::int64_t start = -1;
    ASSERT_EQ(GetVol()->GetDiskExtent(&disk, &start, shadowed_letter), 1);
    Handle volume_view(DevicePath(shadowed_letter), false);
    const plat::Handle disk_view = OpenRawDisk(disk);
    ASSERT_TRUE(volume_view.ok() && plat::IsOpen(disk_view));
    dry_code = Convert(shadowed_letter);
    dry_volume = ReadAll(volume_view.get(), kVolumeBytes);
    dry_mbr = ReadAt(disk_view, 0, 512).data;
    plat::CloseHandle(disk_view);
  }
  EXPECT_EQ(testutil::Sha256(shadowed_disk), before);

  ASSERT_EQ(Convert(real_letter), 0);
  EXPECT_EQ(dry_code, 0);
  Handle real_view(DevicePath(real_letter), false);
  const std::string real_volume = ReadAll(real_view.get(), kVolumeBytes);
  ASSERT_EQ(dry_volume.size(), real_volume.size());
  // The serial number at byte 67 of the boot sector and of its backup in sector 6;
  // the times of the label entry, the root directory's first entry at the data start
  // (bytes 13 to 19 and 22 to 25 of it).
  auto is_serial = [](std::size_t at) { return (at >= 67 && at < 71) || (at >= 6 * 512 + 67 && at < 6 * 512 + 71); };
  const bytes::Span boot = bytes::View(real_volume.data(), 512);
  const std::size_t data_start =
      (std::size_t{bytes::ReadOr<std::uint16_t>(boot, 14, 0)} +
       std::size_t{bytes::ReadOr<std::uint8_t>(boot, 16, 0)} * bytes::ReadOr<std::uint32_t>(boot, 36, 0)) *
      512;
  auto is_label_time = [&](std::size_t at) {
    return (at >= data_start + 13 && at < data_start + 20) || (at >= data_start + 22 && at < data_start + 26);
  };
  std::size_t differences = 0;
  for (std::size_t at = 0; at < real_volume.size(); ++at) {
    if (dry_volume[at] != real_volume[at] && !is_serial(at) && !is_label_time(at) && differences++ < 5)
      ADD_FAILURE() << "the dry run's volume differs at byte " << at;
  }
  EXPECT_EQ(differences, 0u);
  ASSERT_EQ(dry_mbr.size(), 512u);
  EXPECT_EQ(static_cast<unsigned char>(dry_mbr[446 + 4]), 0x0B);
}

}  // namespace
