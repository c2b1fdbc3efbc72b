// Volume locks, dismounts, the native free-space query and the NTFS bitmap and label
// readers of the POSIX layer, on real mkntfs images, loop devices and ntfs-3g mounts.
#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "platformhandle.h"
#include "testutil.h"

namespace {

namespace px = plat::posix;
using testutil::LoopDevice;
using testutil::NtfsMount;
using testutil::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::int32_t kStatusBufferTooSmall = static_cast<std::int32_t>(0xC0000023u);
constexpr std::int32_t kStatusInvalidInfoClass = static_cast<std::int32_t>(0xC0000003u);
constexpr std::int32_t kStatusUnrecognizedVolume = static_cast<std::int32_t>(0xC000014Fu);

using VolumeHandle = testutil::PlatformHandle;

// A child process that opens a path with the given flags, reports whether that
// worked, then does `after_open` (by default: holds it until killed). Killed and
// reaped by the destructor.
class OpenElsewhere {
 public:
  OpenElsewhere(const std::string& path, int flags, const std::function<void()>& after_open = {}) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const char ok = ::open(path.c_str(), flags | O_CLOEXEC) >= 0 ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      if (after_open) after_open();
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    opened_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == '1';
    ::close(ready[0]);
  }
  ~OpenElsewhere() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OpenElsewhere(const OpenElsewhere&) = delete;
  OpenElsewhere& operator=(const OpenElsewhere&) = delete;
  bool ok() const { return opened_; }

 private:
  pid_t pid_ = -1;
  bool opened_ = false;
};

// A child process that holds a path open for writing while a mount point is mounted
// and goes on holding it for `linger_ms` after the mount is gone (forever when
// negative): a file-system daemon that is slow to let go of its volume.
class LingeringWriter : public OpenElsewhere {
 public:
  LingeringWriter(const std::string& path, const std::string& point, int linger_ms)
      : OpenElsewhere(path, O_RDWR, [needle = " " + point + " ", linger_ms] {
          while (MountInfoHas(needle)) ::usleep(5000);
          if (linger_ms < 0) return;
          ::usleep(static_cast<useconds_t>(linger_ms) * 1000);
          ::_exit(0);
        }) {}

 private:
  // Reading mountinfo does not pin the mount, so the unmount is never made busy by
  // the watcher itself.
  static bool MountInfoHas(const std::string& needle) {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text.find(needle) != std::string::npos;
  }
};

// A descriptor closed by the destructor.
struct Fd {
  explicit Fd(const std::string& path, int flags = O_RDONLY) : fd(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

void WriteFile(const std::string& path, std::size_t bytes, char seed) {
  std::ofstream f(path, std::ios::binary);
  std::string block(4096, seed);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(seed + i * 7);
  for (std::size_t done = 0; done < bytes; done += block.size())
    f.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
}

// A few files of different sizes, a folder of small ones, and one deleted again, so
// that the bitmap has allocated and freed clusters in several places.
void FillVolume(const std::string& root) {
  WriteFile(root + "/big.bin", 3 * kMiB, 'a');
  WriteFile(root + "/middle.bin", 700 * 1024, 'b');
  std::filesystem::create_directory(root + "/small");
  for (int i = 0; i < 20; ++i) WriteFile(root + "/small/f" + std::to_string(i), 5000 + i * 300, 'c');
  WriteFile(root + "/gone.bin", 1 * kMiB, 'd');
  std::filesystem::remove(root + "/gone.bin");
}

bool StatVfs(const std::string& point, struct statvfs& sv) { return ::statvfs(point.c_str(), &sv) == 0; }

std::vector<std::byte> ReadBytes(const std::string& path, std::int64_t offset, std::size_t size) {
  std::vector<std::byte> out(size);
  Fd f(path);
  if (f.fd < 0 || ::pread(f.fd, out.data(), size, offset) != static_cast<ssize_t>(size)) out.clear();
  return out;
}

bool WriteBytes(const std::string& path, std::int64_t offset, const std::vector<std::uint8_t>& data) {
  Fd f(path, O_WRONLY);
  return f.fd >= 0 && ::pwrite(f.fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size());
}

std::uint64_t LittleEndian(const std::vector<std::byte>& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{std::to_integer<std::uint8_t>(b.at(at + i))} << (8 * i);
  return v;
}

// Where the tests find things in a mkntfs image: the byte offsets of an MFT record
// and of an attribute in it (found by walking the record as it is on disk).
struct ImageLayout {
  std::int64_t cluster_bytes = 0;
  std::int64_t bitmap_record = 0;  // byte offset of record 6
  std::int64_t volume_record = 0;  // byte offset of record 3
};

ImageLayout ReadLayout(const std::string& image) {
  const std::vector<std::byte> boot = ReadBytes(image, 0, 512);
  ImageLayout l;
  l.cluster_bytes = static_cast<std::int64_t>(LittleEndian(boot, 0x0D, 1)) * 512;
  const auto mft = static_cast<std::int64_t>(LittleEndian(boot, 0x30, 8)) * l.cluster_bytes;
  l.bitmap_record = mft + 6 * 1024;
  l.volume_record = mft + 3 * 1024;
  return l;
}

std::int64_t FindAttribute(const std::string& image, std::int64_t record, std::uint32_t type) {
  const std::vector<std::byte> rec = ReadBytes(image, record, 1024);
  std::size_t at = LittleEndian(rec, 0x14, 2);
  while (at + 8 <= rec.size()) {
    const auto t = LittleEndian(rec, at, 4);
    if (t == 0xFFFFFFFFu) break;
    if (t == type) return record + static_cast<std::int64_t>(at);
    at += LittleEndian(rec, at + 4, 4);
  }
  return -1;
}

struct FullSize {
  std::int64_t total = 0, caller_available = 0, actual_available = 0;
  std::uint32_t sectors_per_unit = 0, bytes_per_sector = 0;
};

std::int32_t QueryFullSize(plat::Handle h, FullSize& out) {
  std::vector<std::byte> buf(32);
  const std::int32_t status = plat::QueryVolumeInformation(h, plat::kFileFsFullSizeInformation, buf.data(), 32);
  out.total = static_cast<std::int64_t>(LittleEndian(buf, 0, 8));
  out.caller_available = static_cast<std::int64_t>(LittleEndian(buf, 8, 8));
  out.actual_available = static_cast<std::int64_t>(LittleEndian(buf, 16, 8));
  out.sectors_per_unit = static_cast<std::uint32_t>(LittleEndian(buf, 24, 4));
  out.bytes_per_sector = static_cast<std::uint32_t>(LittleEndian(buf, 28, 4));
  return status;
}

// ---------------------------------------------------------------------------
// Free clusters from $Bitmap
// ---------------------------------------------------------------------------

class FreeClusterCount : public ::testing::TestWithParam<int> {};

TEST_P(FreeClusterCount, EqualsWhatNtfs3gReportsAfterWrites) {
  const int cluster_bytes = GetParam();
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 64 * kMiB, "-c " + std::to_string(cluster_bytes)));

  px::NtfsSpace fresh;
  {
    Fd f(image);
    ASSERT_TRUE(px::CountNtfsFreeClusters(f.fd, fresh));
  }

  struct statvfs mounted {};
  {
    NtfsMount mount(image);
    ASSERT_TRUE(mount.ok());
    FillVolume(mount.point());
    ASSERT_TRUE(StatVfs(mount.point(), mounted));
    VolumeHandle v(image);
    ASSERT_TRUE(v.Dismount());
  }

  Fd f(image);
  px::NtfsSpace space;
  ASSERT_TRUE(px::CountNtfsFreeClusters(f.fd, space));
  EXPECT_EQ(space.sectors_per_cluster, static_cast<std::uint32_t>(cluster_bytes / 512));
  EXPECT_EQ(space.total_clusters, static_cast<std::int64_t>(mounted.f_blocks));
  EXPECT_EQ(space.free_clusters, static_cast<std::int64_t>(mounted.f_bfree));
  // The files really took clusters: the count is not a stale or constant answer.
  EXPECT_GE(fresh.free_clusters - space.free_clusters, static_cast<std::int64_t>(3 * kMiB / cluster_bytes));
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, FreeClusterCount, ::testing::Values(512, 4096),
                         [](const auto& info) { return "Cluster" + std::to_string(info.param); });

// A bitmap in two extents, the second placed below the first (a negative run offset)
// and its old place wiped: a reader that ignores the second run, or does not add the
// offsets up, counts the wrong bytes.
TEST(FreeClusterCount, FollowsABitmapSplitIntoRunsWithNegativeOffset) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB, "-c 512"));
  px::NtfsSpace before;
  {
    Fd f(image);
    ASSERT_TRUE(px::CountNtfsFreeClusters(f.fd, before));
  }
  const ImageLayout l = ReadLayout(image);
  const std::int64_t data = FindAttribute(image, l.bitmap_record, 0x80);
  ASSERT_GT(data, 0);
  const std::vector<std::byte> attr = ReadBytes(image, data, 0x48);
  const std::size_t runs = LittleEndian(attr, 0x20, 2);
  ASSERT_EQ(LittleEndian(attr, 4, 4), 0x48u) << "expected mkntfs' single-run $Bitmap";
  ASSERT_EQ(LittleEndian(attr, runs, 1), 0x21u);
  const auto clusters = static_cast<std::int64_t>(LittleEndian(attr, runs + 1, 1));
  const auto lcn = static_cast<std::int64_t>(LittleEndian(attr, runs + 2, 2));
  ASSERT_EQ(clusters, 4);  // 16383 clusters need 2048 bytes of bitmap

  // Clusters lcn-100 .. lcn-99 are free in a fresh image; move the bitmap's second
  // half there.
  const std::int64_t moved_to = lcn - 100;
  const std::vector<std::byte> second_half = ReadBytes(image, (lcn + 2) * 512, 1024);
  std::vector<std::uint8_t> copy(1024);
  std::memcpy(copy.data(), second_half.data(), copy.size());
  ASSERT_TRUE(WriteBytes(image, moved_to * 512, copy));
  ASSERT_TRUE(WriteBytes(image, (lcn + 2) * 512, std::vector<std::uint8_t>(1024, 0)));
  ASSERT_TRUE(WriteBytes(image, data + static_cast<std::int64_t>(runs),
                         {0x21, 0x02, static_cast<std::uint8_t>(lcn), static_cast<std::uint8_t>(lcn >> 8), 0x11, 0x02,
                          static_cast<std::uint8_t>(-100), 0x00}));

  Fd f(image);
  px::NtfsSpace after;
  ASSERT_TRUE(px::CountNtfsFreeClusters(f.fd, after));
  EXPECT_EQ(after.free_clusters, before.free_clusters);
  EXPECT_EQ(after.total_clusters, before.total_clusters);
}

// A record size byte of 0 reads as 1024-byte records, by the engine's rule for the
// boot sector: the probe counts and names the volume as the conversion reads it.
TEST(FreeClusterCount, ReadsARecordSizeByteOfZeroAsTheEngineDoes) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB, "-L Probe"));
  px::NtfsSpace before;
  {
    Fd f(image);
    ASSERT_TRUE(px::CountNtfsFreeClusters(f.fd, before));
  }
  ASSERT_TRUE(WriteBytes(image, 0x40, {0x00}));
  Fd f(image);
  px::NtfsSpace after;
  ASSERT_TRUE(px::CountNtfsFreeClusters(f.fd, after));
  EXPECT_EQ(after.free_clusters, before.free_clusters);
  EXPECT_EQ(px::ReadNtfsLabel(f.fd), std::u16string(u"Probe"));
}

// ---------------------------------------------------------------------------
// Damaged volumes
// ---------------------------------------------------------------------------

enum class Where { kBoot, kBitmapRecord, kBitmapData, kBitmapRuns, kVolumeName };

struct Damage {
  const char* name;
  Where where;
  std::int64_t offset;  // from the start of `where`
  std::vector<std::uint8_t> bytes;
  bool breaks_count;
  bool breaks_label;
};

const Damage kDamages[] = {
    {"OemNotNtfs", Where::kBoot, 0x03, {'N', 'T', 'F', 'S', ' ', ' ', ' ', 'X'}, true, true},
    {"SectorOf4096", Where::kBoot, 0x0B, {0x00, 0x10}, true, true},
    {"SectorsPerClusterThree", Where::kBoot, 0x0D, {3}, true, true},
    {"SectorsPerClusterZero", Where::kBoot, 0x0D, {0}, true, true},
    {"TotalSectorsZero", Where::kBoot, 0x28, {0, 0, 0, 0, 0, 0, 0, 0}, true, true},
    {"TotalSectorsHuge", Where::kBoot, 0x28, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, true},
    {"MftPastVolume", Where::kBoot, 0x30, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, true, true},
    {"MftNegative", Where::kBoot, 0x30, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, true},
    {"RecordSize64K", Where::kBoot, 0x40, {0xF0}, true, true},
    {"RecordSize8K", Where::kBoot, 0x40, {0x10}, true, true},
    {"RecordNotFile", Where::kBitmapRecord, 0x00, {'B', 'A', 'A', 'D'}, true, false},
    {"TornSector", Where::kBitmapRecord, 0x1FE, {0x12, 0x34}, true, false},
    {"UpdateSequenceCountWrong", Where::kBitmapRecord, 0x06, {5, 0}, true, false},
    {"UpdateSequenceOutside", Where::kBitmapRecord, 0x04, {0xFE, 0x03}, true, false},
    {"OtherRecordNumber", Where::kBitmapRecord, 0x2C, {7, 0, 0, 0}, true, false},
    {"NotInUse", Where::kBitmapRecord, 0x16, {0, 0}, true, false},
    {"AttributesOffsetOutside", Where::kBitmapRecord, 0x14, {0xF8, 0x03}, true, false},
    {"BytesInUseBeyondRecord", Where::kBitmapRecord, 0x18, {0x00, 0x05, 0, 0}, true, false},
    {"AttributeLengthZero", Where::kBitmapData, 0x04, {0, 0, 0, 0}, true, false},
    {"AttributeLengthHuge", Where::kBitmapData, 0x04, {0xF8, 0xFF, 0xFF, 0x7F}, true, false},
    {"AttributeLengthUnaligned", Where::kBitmapData, 0x04, {0x44, 0, 0, 0}, true, false},
    {"DataStartsAtVcnOne", Where::kBitmapData, 0x10, {1}, true, false},
    {"DataSizeTooSmall", Where::kBitmapData, 0x30, {0x08, 0x00, 0, 0, 0, 0, 0, 0}, true, false},
    {"InitializedBeyondData", Where::kBitmapData, 0x38, {0x00, 0x10, 0, 0, 0, 0, 0, 0}, true, false},
    {"RunsOffsetInsideHeader", Where::kBitmapData, 0x20, {0x10, 0x00}, true, false},
    {"SparseRun", Where::kBitmapRuns, 0, {0x01, 0x04, 0x00}, true, false},
    {"RunWithNineOffsetBytes", Where::kBitmapRuns, 0, {0x91, 0x04, 0, 0, 0, 0, 0, 0}, true, false},
    {"RunBeforeVolume", Where::kBitmapRuns, 0, {0x21, 0x04, 0x00, 0xC0, 0x00}, true, false},
    {"RunPastVolume", Where::kBitmapRuns, 0, {0x21, 0x04, 0xFF, 0x7F, 0x00}, true, false},
    {"RunOfZeroClusters", Where::kBitmapRuns, 0, {0x21, 0x00, 0x35, 0x08, 0x00}, true, false},
    {"RunsShorterThanBitmap", Where::kBitmapRuns, 0, {0x21, 0x01, 0x35, 0x08, 0x00}, true, false},
    {"RunsUnterminated", Where::kBitmapRuns, 0, {0x11, 0x01, 0x01, 0x11, 0x01, 0x01, 0x11, 0x01}, true, false},
    {"LabelOddLength", Where::kVolumeName, 0x10, {3, 0, 0, 0}, false, true},
    {"LabelPastAttribute", Where::kVolumeName, 0x10, {0xFF, 0xFF, 0, 0}, false, true},
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedVolume : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedVolume, IsRefusedWithoutCrash) {
  const Damage& d = GetParam();
  TempDir dir;
  const std::string image = dir / "vol.img";
  // 512-byte clusters: the record size byte is positive (2 clusters) and $Bitmap
  // takes four clusters at LCN 0x835 in one run.
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB, "-c 512 -L Probe"));
  const ImageLayout l = ReadLayout(image);
  const std::int64_t data = FindAttribute(image, l.bitmap_record, 0x80);
  const std::int64_t name = FindAttribute(image, l.volume_record, 0x60);
  ASSERT_GT(data, 0);
  ASSERT_GT(name, 0);
  std::int64_t base = 0;
  switch (d.where) {
    case Where::kBoot: base = 0; break;
    case Where::kBitmapRecord: base = l.bitmap_record; break;
    case Where::kBitmapData: base = data; break;
    case Where::kBitmapRuns: base = data + static_cast<std::int64_t>(LittleEndian(ReadBytes(image, data, 0x22), 0x20, 2)); break;
    case Where::kVolumeName: base = name; break;
  }
  ASSERT_TRUE(WriteBytes(image, base + d.offset, d.bytes));

  Fd f(image);
  px::NtfsSpace space;
  EXPECT_EQ(px::CountNtfsFreeClusters(f.fd, space), !d.breaks_count);
  const std::optional<std::u16string> label = px::ReadNtfsLabel(f.fd);
  EXPECT_EQ(label.has_value(), !d.breaks_label);
  if (label) {
    EXPECT_EQ(*label, u"Probe");
  }
}

INSTANTIATE_TEST_SUITE_P(Corruptions, DamagedVolume, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedVolume, TruncatedImageIsRefused) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB, "-c 512"));
  // The boot sector and the first records of $MFT stay; $Bitmap (at 1 MiB) is cut off.
  ASSERT_EQ(::truncate(image.c_str(), 40 * 1024), 0);
  Fd f(image);
  px::NtfsSpace space;
  EXPECT_FALSE(px::CountNtfsFreeClusters(f.fd, space));
  EXPECT_EQ(px::ReadNtfsLabel(f.fd), std::optional<std::u16string>(u""));
  // Cut inside $MFT, the label goes too.
  ASSERT_EQ(::truncate(image.c_str(), 18 * 1024), 0);
  EXPECT_FALSE(px::ReadNtfsLabel(f.fd).has_value());
}

// ---------------------------------------------------------------------------
// Labels
// ---------------------------------------------------------------------------

TEST(NtfsLabel, ReadsTheNameGivenAtFormatTimeOrNone) {
  const struct {
    const char* options;
    std::u16string label;
  } cases[] = {{"-L 'Fotos 2024'", u"Fotos 2024"}, {"", u""}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string image = dir / "vol.img";
    ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB, c.options));
    Fd f(image);
    EXPECT_EQ(px::ReadNtfsLabel(f.fd), std::optional<std::u16string>(c.label)) << c.options;
  }
}

TEST(NtfsLabel, ReadsAChineseNameSetByNtfslabel) {
  if (testutil::Run("command -v ntfslabel").status != 0) GTEST_SKIP() << "ntfslabel is not installed";
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB));
  ASSERT_EQ(testutil::Run("LC_ALL=C.UTF-8 ntfslabel " + testutil::Quote(image) + " '照片 二〇二四'").status, 0);
  Fd f(image);
  EXPECT_EQ(px::ReadNtfsLabel(f.fd), std::optional<std::u16string>(u"照片 二〇二四"));
}

// ---------------------------------------------------------------------------
// The native volume query
// ---------------------------------------------------------------------------

TEST(QueryVolumeInformation, MountedAndUnmountedVolumeGiveTheSameFigures) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 64 * kMiB, "-c 4096"));
  NtfsMount mount(image);
  ASSERT_TRUE(mount.ok());
  FillVolume(mount.point());
  VolumeHandle v(image, /*writable=*/false);
  ASSERT_TRUE(v.ok());

  struct statvfs sv {};
  ASSERT_TRUE(StatVfs(mount.point(), sv));
  FullSize mounted;
  ASSERT_EQ(QueryFullSize(v.get(), mounted), 0);
  EXPECT_EQ(mounted.total, static_cast<std::int64_t>(sv.f_blocks));
  EXPECT_EQ(mounted.caller_available, static_cast<std::int64_t>(sv.f_bavail));
  EXPECT_EQ(mounted.actual_available, static_cast<std::int64_t>(sv.f_bfree));
  EXPECT_EQ(mounted.sectors_per_unit, sv.f_frsize / 512);
  EXPECT_EQ(mounted.bytes_per_sector, 512u);

  ASSERT_TRUE(v.Dismount());
  ASSERT_FALSE(mount.IsMounted());
  FullSize unmounted;
  ASSERT_EQ(QueryFullSize(v.get(), unmounted), 0);
  EXPECT_EQ(unmounted.total, mounted.total);
  EXPECT_EQ(unmounted.actual_available, mounted.actual_available);
  EXPECT_EQ(unmounted.caller_available, mounted.actual_available);
  EXPECT_EQ(unmounted.sectors_per_unit, 8u);
  EXPECT_EQ(unmounted.bytes_per_sector, 512u);

  // The size class: total, available, sectors per unit, bytes per sector.
  std::vector<std::byte> size(24);
  ASSERT_EQ(plat::QueryVolumeInformation(v.get(), plat::kFileFsSizeInformation, size.data(), 24), 0);
  EXPECT_EQ(static_cast<std::int64_t>(LittleEndian(size, 0, 8)), unmounted.total);
  EXPECT_EQ(static_cast<std::int64_t>(LittleEndian(size, 8, 8)), unmounted.caller_available);
  EXPECT_EQ(LittleEndian(size, 16, 4), 8u);
  EXPECT_EQ(LittleEndian(size, 20, 4), 512u);
}

TEST(QueryVolumeInformation, RefusesSmallBuffersUnknownClassesAndForeignVolumes) {
  TempDir dir;
  const std::string ntfs = dir / "ntfs.img";
  const std::string blank = dir / "blank.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(ntfs, 8 * kMiB));
  ASSERT_TRUE(testutil::MakeSparseFile(blank, 8 * kMiB));
  VolumeHandle nv(ntfs, false);
  VolumeHandle bv(blank, false);
  ASSERT_TRUE(nv.ok() && bv.ok());
  const struct {
    const char* name;
    plat::Handle h;
    int info_class;
    std::uint32_t size;
    std::int32_t status;
  } cases[] = {
      {"full size in 31 bytes", nv.get(), plat::kFileFsFullSizeInformation, 31, kStatusBufferTooSmall},
      {"size in 23 bytes", nv.get(), plat::kFileFsSizeInformation, 23, kStatusBufferTooSmall},
      {"unknown class", nv.get(), 5, 64, kStatusInvalidInfoClass},
      {"not NTFS, not mounted", bv.get(), plat::kFileFsFullSizeInformation, 32, kStatusUnrecognizedVolume},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> buf(64, std::byte{0xAB});
    EXPECT_EQ(plat::QueryVolumeInformation(c.h, c.info_class, buf.data(), c.size), c.status) << c.name;
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::byte b) { return b == std::byte{0xAB}; })) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Locks and dismounts
// ---------------------------------------------------------------------------

TEST(VolumeLock, MountedLoopDeviceIsRefusedUntilDismounted) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 32 * kMiB));
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  NtfsMount mount(loop.device());
  ASSERT_TRUE(mount.ok());

  // The mount is found under the device's other names and through its image.
  const std::string link = dir / "device-link";
  std::filesystem::create_symlink(loop.device(), link);
  const std::vector<std::string> expected{mount.point()};
  EXPECT_EQ(px::MountPointsOf(loop.device()), expected);
  EXPECT_EQ(px::MountPointsOf(link), expected);
  EXPECT_EQ(px::MountPointsOf(image), expected);

  VolumeHandle v(loop.device());
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.Lock());
  EXPECT_EQ(plat::GetLastError(), px::kErrorAccessDenied);

  ASSERT_TRUE(v.Dismount());
  EXPECT_FALSE(mount.IsMounted());
  EXPECT_TRUE(px::MountPointsOf(loop.device()).empty());
  EXPECT_FALSE(px::OpenForWritingElsewhere(loop.device()));
  ASSERT_TRUE(v.Lock());

  // While the lock is held the device cannot be mounted again.
  NtfsMount again(loop.device());
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(v.Unlock());
}

// ntfs-3g on an image is a plain FUSE mount: umount returns before the daemon has
// written its last bytes and let go of the image, and the dismount must wait for it.
TEST(VolumeDismount, OfAnImageMountWaitsForTheFileSystemToLetGo) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 32 * kMiB));
  NtfsMount mount(image);
  ASSERT_TRUE(mount.ok());
  FillVolume(mount.point());
  EXPECT_EQ(px::MountPointsOf(image), std::vector<std::string>{mount.point()});
  EXPECT_TRUE(px::OpenForWritingElsewhere(image));

  VolumeHandle v(image);
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.Lock());
  ASSERT_TRUE(v.Dismount());
  EXPECT_TRUE(px::MountPointsOf(image).empty());
  EXPECT_FALSE(px::OpenForWritingElsewhere(image));
  EXPECT_TRUE(v.Lock());
  EXPECT_TRUE(v.Unlock());

  // What the daemon wrote on its way out is all there.
  NtfsMount check(image, "ro");
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(std::filesystem::file_size(check.point() + "/big.bin"), 3 * kMiB);
  EXPECT_EQ(std::filesystem::file_size(check.point() + "/small/f19"), 5000u + 19 * 300);
}

// After the unmount, the dismount waits for a writer that still holds the volume...
TEST(VolumeDismount, WaitsForAWriterThatLingersAfterTheUnmount) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 16 * kMiB));
  NtfsMount mount(image);
  ASSERT_TRUE(mount.ok());
  LingeringWriter writer(image, mount.point(), 400);
  ASSERT_TRUE(writer.ok());
  VolumeHandle v(image);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(v.Dismount());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  EXPECT_FALSE(px::OpenForWritingElsewhere(image));
}

// ...and gives up, busy, when the writer never lets go.
TEST(VolumeDismount, FailsBusyWhenAWriterStaysAfterTheUnmount) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 16 * kMiB));
  NtfsMount mount(image);
  ASSERT_TRUE(mount.ok());
  LingeringWriter writer(image, mount.point(), -1);
  ASSERT_TRUE(writer.ok());
  VolumeHandle v(image);
  EXPECT_FALSE(v.Dismount());
  EXPECT_EQ(plat::GetLastError(), px::kErrorBusy);
  EXPECT_FALSE(mount.IsMounted());
}

TEST(VolumeDismount, FailsBusyWhileAFileOnTheMountIsOpen) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 16 * kMiB));
  NtfsMount mount(image);
  ASSERT_TRUE(mount.ok());
  WriteFile(mount.point() + "/open.txt", 100, 'x');
  {
    OpenElsewhere reader(mount.point() + "/open.txt", O_RDONLY);
    ASSERT_TRUE(reader.ok());
    VolumeHandle v(image);
    EXPECT_FALSE(v.Dismount());
    EXPECT_EQ(plat::GetLastError(), px::kErrorBusy);
    EXPECT_TRUE(mount.IsMounted());
  }
  VolumeHandle v(image);
  EXPECT_TRUE(v.Dismount());
  EXPECT_FALSE(mount.IsMounted());
}

TEST(VolumeDismount, OfAnUnmountedVolumeSucceedsAndKeepsTheHandle) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB));
  VolumeHandle v(image);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.Dismount());
  EXPECT_TRUE(v.Lock());
  // The handle stays usable and locked after a second dismount.
  EXPECT_TRUE(v.Dismount());
  EXPECT_TRUE(v.Unlock());
}

TEST(VolumeLock, IsRefusedWhileAnotherProcessHoldsTheVolumeForWriting) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB));
  const struct {
    const char* name;
    int flags;
    bool refused;
  } cases[] = {
      {"appending writer", O_WRONLY | O_APPEND, true},
      {"reader and writer", O_RDWR, true},
      {"reader only", O_RDONLY, false},
  };
  for (const auto& c : cases) {
    OpenElsewhere other(image, c.flags);
    ASSERT_TRUE(other.ok()) << c.name;
    EXPECT_EQ(px::OpenForWritingElsewhere(image), c.refused) << c.name;
    VolumeHandle v(image);
    EXPECT_EQ(v.Lock(), !c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(plat::GetLastError(), px::kErrorAccessDenied) << c.name;
    }
  }

  // A writer of a loop device over the image writes the image too.
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  OpenElsewhere writer(loop.device(), O_RDWR);
  ASSERT_TRUE(writer.ok());
  VolumeHandle on_image(image);
  EXPECT_FALSE(on_image.Lock());
  VolumeHandle on_device(loop.device());
  EXPECT_FALSE(on_device.Lock());
}

TEST(VolumeLock, SecondHandleIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB));
  LoopDevice loop(dir / "vol.img");
  ASSERT_TRUE(loop.ok());
  const struct {
    const char* name;
    std::string path;
    std::uint32_t refusal;
  } cases[] = {
      {"image file", image, px::kErrorLockViolation},
      {"block device", loop.device(), px::kErrorAccessDenied},
  };
  for (const auto& c : cases) {
    VolumeHandle first(c.path);
    VolumeHandle second(c.path);
    ASSERT_TRUE(first.ok() && second.ok()) << c.name;
    ASSERT_TRUE(first.Lock()) << c.name;
    EXPECT_TRUE(first.Lock()) << c.name << ": locking again through the holder";
    EXPECT_FALSE(second.Lock()) << c.name;
    EXPECT_EQ(plat::GetLastError(), c.refusal) << c.name;
    ASSERT_TRUE(first.Unlock()) << c.name;
    ASSERT_TRUE(second.Lock()) << c.name;
    // Closing a handle releases its lock.
    second.Close();
    EXPECT_TRUE(first.Lock()) << c.name;
  }
}

TEST(VolumeLock, UnlockWithoutLockFailsWithNotLocked) {
  TempDir dir;
  const std::string image = dir / "vol.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8 * kMiB));
  VolumeHandle v(image);
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.Unlock());
  EXPECT_EQ(plat::GetLastError(), px::kErrorNotLocked);
  ASSERT_TRUE(v.Lock());
  ASSERT_TRUE(v.Unlock());
  EXPECT_FALSE(v.Unlock());
  EXPECT_EQ(plat::GetLastError(), px::kErrorNotLocked);
}

}  // namespace
