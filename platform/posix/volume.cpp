// Volume locks, dismounts and the native free-space query on POSIX, with the mount and
// writer detection they rest on: nothing may write to a volume that is mounted or that
// another process holds open for writing.
#include "platform/posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Bytes"

namespace plat::posix {

namespace {

// What a volume path stands for on the machine: a block device is known by its device
// number; an image file by its inode, and also by the loop devices it backs, whose
// mounts and writers are the image's too.
struct VolumeIdentity {
  bool valid = false;
  bool is_block = false;
  std::string real_path;
  dev_t dev = 0;  // the image's file system
  ino_t ino = 0;  // the image's inode
  // Block devices that are this volume: the device itself (or the image's loop
  // devices) and their partitions.
  std::vector<dev_t> devices;
};

bool Contains(const std::vector<dev_t>& list, dev_t d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}

std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// "7:0" from a sysfs "dev" file.
std::optional<dev_t> ParseDevNumber(const std::string& text) {
  unsigned major_num = 0, minor_num = 0;
  char colon = 0;
  if (std::sscanf(text.c_str(), "%u%c%u", &major_num, &colon, &minor_num) != 3 || colon != ':')
    return std::nullopt;
  return makedev(major_num, minor_num);
}

// Adds the partitions of a whole block device (sysfs subfolders with a "partition"
// file): a mount of a partition holds the whole device too.
void AddPartitions(const std::string& sys_dir, std::vector<dev_t>& devices) {
  DIR* dir = ::opendir(sys_dir.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string sub = sys_dir + "/" + e->d_name;
    if (::access((sub + "/partition").c_str(), F_OK) != 0) continue;
    if (auto d = ParseDevNumber(ReadFirstLine(sub + "/dev"))) devices.push_back(*d);
  }
  ::closedir(dir);
}

void AddBlockDevice(dev_t rdev, std::vector<dev_t>& devices) {
  devices.push_back(rdev);
  const std::string sys_dir = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  AddPartitions(sys_dir, devices);
}

// True when a loop device's backing file is the image: the same path, or (seen
// through another path) the same inode.
bool BacksImage(const std::string& backing, const VolumeIdentity& image) {
  if (backing.empty()) return false;
  if (backing == image.real_path) return true;
  struct stat st {};
  return ::stat(backing.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == image.dev &&
         st.st_ino == image.ino;
}

void AddLoopDevicesOf(VolumeIdentity& image) {
  DIR* dir = ::opendir("/sys/block");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).substr(0, 4) != "loop") continue;
    const std::string sys_dir = std::string("/sys/block/") + e->d_name;
    if (!BacksImage(ReadFirstLine(sys_dir + "/loop/backing_file"), image)) continue;
    auto d = ParseDevNumber(ReadFirstLine(sys_dir + "/dev"));
    if (!d) continue;
    image.devices.push_back(*d);
    AddPartitions(sys_dir, image.devices);
  }
  ::closedir(dir);
}

VolumeIdentity IdentifyVolume(const std::string& path) {
  VolumeIdentity id;
  id.real_path = RealPath(path);
  struct stat st {};
  if (::stat(id.real_path.c_str(), &st) != 0) return id;
  if (S_ISBLK(st.st_mode)) {
    id.is_block = true;
    AddBlockDevice(st.st_rdev, id.devices);
  } else if (S_ISREG(st.st_mode)) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    AddLoopDevicesOf(id);
  } else {
    return id;
  }
  id.valid = true;
  return id;
}

// A mount's source names the volume when it is the same path, the same block device
// (under any name) or the same image inode. Only absolute sources are looked at:
// "tmpfs", "none" or "server:/export" name no file here.
bool SourceIsVolume(const char* source, const VolumeIdentity& id) {
  if (source == nullptr || source[0] != '/') return false;
  if (RealPath(source) == id.real_path) return true;
  struct stat st {};
  if (::stat(source, &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) return Contains(id.devices, st.st_rdev);
  return !id.is_block && S_ISREG(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino;
}

bool MountIsVolume(libmnt_fs* fs, const VolumeIdentity& id) {
  // A file system on a block device (fuseblk included) carries the device's number;
  // file systems without a device have major number 0.
  const dev_t devno = mnt_fs_get_devno(fs);
  if (major(devno) != 0 && Contains(id.devices, devno)) return true;
  return SourceIsVolume(mnt_fs_get_source(fs), id);
}

std::vector<std::string> MountPointsOfVolume(const VolumeIdentity& id) {
  std::vector<std::string> points;
  if (!id.valid) return points;
  libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
  if (table == nullptr) return points;
  libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
  libmnt_fs* fs = nullptr;
  while (iter != nullptr && mnt_table_next_fs(table, iter, &fs) == 0) {
    const char* target = mnt_fs_get_target(fs);
    if (target != nullptr && MountIsVolume(fs, id)) points.emplace_back(target);
  }
  mnt_free_iter(iter);
  mnt_unref_table(table);
  return points;
}

// The access mode of an open descriptor from its fdinfo "flags:" line (octal).
bool FdInfoSaysWritable(const std::string& fdinfo_path) {
  std::ifstream f(fdinfo_path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("flags:", 0) != 0) continue;
    const unsigned long flags = std::strtoul(line.c_str() + 6, nullptr, 8);
    const unsigned long mode = flags & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
  }
  return false;
}

// What an open descriptor of another process refers to. The cached attributes do:
// type, device and inode need no answer from a file server or a FUSE daemon, so a
// hung one cannot stall the scan.
struct FdTarget {
  mode_t type = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
};

bool StatFdTarget(const std::string& link, FdTarget& t) {
  struct statx sx {};
  if (::statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) != 0) return false;
  t.type = sx.stx_mode & S_IFMT;
  t.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  t.ino = sx.stx_ino;
  t.rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  return true;
}

bool FdIsVolume(const FdTarget& t, const VolumeIdentity& id) {
  if (S_ISBLK(t.type)) return Contains(id.devices, t.rdev);
  return !id.is_block && S_ISREG(t.type) && t.dev == id.dev && t.ino == id.ino;
}

bool ProcessWritesVolume(const std::string& pid, const VolumeIdentity& id) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;  // gone, or not ours to read
  bool writes = false;
  while (!writes) {
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    FdTarget target;
    if (!StatFdTarget(fd_dir + "/" + e->d_name, target) || !FdIsVolume(target, id)) continue;
    writes = FdInfoSaysWritable("/proc/" + pid + "/fdinfo/" + e->d_name);
  }
  ::closedir(dir);
  return writes;
}

bool WrittenElsewhere(const VolumeIdentity& id) {
  if (!id.valid) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const std::string self = std::to_string(::getpid());
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (name == self) continue;
    found = ProcessWritesVolume(std::string(name), id);
  }
  ::closedir(proc);
  return found;
}

// Deepest mount points first, so that a mount inside another goes before its parent.
void SortDeepestFirst(std::vector<std::string>& points) {
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(points.begin(), points.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
}

// A FUSE daemon (ntfs-3g on an image) goes on writing and closing the volume after
// umount has returned; until it lets go, any write of ours would race its last ones.
bool WaitForWritersToLeave(const VolumeIdentity& id) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(10);
  while (WrittenElsewhere(id)) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// Some programs hold a device open for writing for an instant without writing to it:
// losetup opens a loop device read-write while it tries to claim it, and loses the
// race to another losetup. Such a holder is given a moment to go; one that stays is a
// writer, and the lock is refused.
bool WaitForTransientWriters(const VolumeIdentity& id) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(500);
  while (WrittenElsewhere(id)) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

bool TakeExclusiveDevice(OpenObject& obj) {
  const int fd = ::open(obj.path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) {
    // The kernel refuses an exclusive open while the device is mounted or claimed.
    if (errno == EBUSY) SetLastError(kErrorAccessDenied);
    else SetLastErrorFromErrno(errno);
    return false;
  }
  obj.lock_fd = fd;
  return true;
}

// flock locks belong to the open file description, so a second open of the image in
// this process conflicts with a lock held through the first.
bool TakeImageLock(OpenObject& obj) {
  const int fd = ::open(obj.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) SetLastError(kErrorLockViolation);
    else SetLastErrorFromErrno(err);
    return false;
  }
  obj.lock_fd = fd;
  return true;
}

void ReleaseLock(OpenObject& obj) {
  if (obj.lock_fd < 0) return;
  ::close(obj.lock_fd);
  obj.lock_fd = -1;
}

}  // namespace

std::vector<std::string> MountPointsOf(const std::string& path) {
  return MountPointsOfVolume(IdentifyVolume(path));
}

bool OpenForWritingElsewhere(const std::string& path) {
  return WrittenElsewhere(IdentifyVolume(path));
}

bool LockObject(OpenObject& obj) {
  if (obj.lock_fd >= 0) return true;
  if (!(obj.is_block ? TakeExclusiveDevice(obj) : TakeImageLock(obj))) return false;
  // Checked with the lock held: a mount or a writer that came before it is seen here,
  // and for a block device the exclusive open keeps new mounts out from now on.
  const VolumeIdentity id = IdentifyVolume(obj.path);
  if (!MountPointsOfVolume(id).empty() || !WaitForTransientWriters(id)) {
    ReleaseLock(obj);
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}

bool UnlockObject(OpenObject& obj) {
  if (obj.lock_fd < 0) {
    SetLastError(kErrorNotLocked);
    return false;
  }
  ReleaseLock(obj);
  return true;
}

bool DismountObject(OpenObject& obj) {
  // A dry run changes nothing on the machine, mounts included: a volume that is not
  // mounted counts as dismounted, a mounted one as busy.
  if (obj.overlay != nullptr) {
    if (MountPointsOf(obj.path).empty()) return true;
    SetLastError(kErrorBusy);
    return false;
  }
  if (obj.fd >= 0 && ::fsync(obj.fd) != 0 && errno == EIO) {
    SetLastError(kErrorIoDevice);
    return false;
  }
  if (obj.is_block && obj.fd >= 0) ::ioctl(obj.fd, BLKFLSBUF, 0);

  const VolumeIdentity id = IdentifyVolume(obj.path);
  bool unmounted_any = false;
  // A few rounds: mounts stacked on one target come off one per umount.
  for (int round = 0; round < 8; ++round) {
    std::vector<std::string> points = MountPointsOfVolume(id);
    if (points.empty()) break;
    SortDeepestFirst(points);
    for (const std::string& point : points) {
      if (::umount2(point.c_str(), 0) == 0) {
        unmounted_any = true;
        continue;
      }
      if (errno == EBUSY) {
        SetLastError(kErrorBusy);
        return false;
      }
      // EINVAL: gone in the meantime (a parent took it along); the next round sees.
      if (errno != EINVAL && errno != ENOENT) {
        SetLastErrorFromErrno(errno);
        return false;
      }
    }
  }
  if (!MountPointsOfVolume(id).empty()) {
    SetLastError(kErrorBusy);
    return false;
  }
  if (unmounted_any && !WaitForWritersToLeave(id)) {
    SetLastError(kErrorBusy);
    return false;
  }
  // What the file system wrote went around our descriptor's cache; drop it so that
  // the sectors we read next are the ones on the device.
  if (unmounted_any && obj.is_block && obj.fd >= 0) ::ioctl(obj.fd, BLKFLSBUF, 0);
  return true;
}

}  // namespace plat::posix

namespace plat {

namespace {

constexpr std::int32_t kStatusSuccess = 0;
constexpr std::int32_t kStatusInvalidHandle = static_cast<std::int32_t>(0xC0000008u);
constexpr std::int32_t kStatusInvalidParameter = static_cast<std::int32_t>(0xC000000Du);
constexpr std::int32_t kStatusInvalidInfoClass = static_cast<std::int32_t>(0xC0000003u);
constexpr std::int32_t kStatusBufferTooSmall = static_cast<std::int32_t>(0xC0000023u);
constexpr std::int32_t kStatusUnrecognizedVolume = static_cast<std::int32_t>(0xC000014Fu);

constexpr std::uint32_t kBytesPerSector = 512;

struct VolumeSize {
  std::int64_t total_units = 0;
  std::int64_t caller_available_units = 0;
  std::int64_t actual_available_units = 0;
  std::uint32_t sectors_per_unit = 0;
};

// A mounted volume answers through its file system.
bool SizeFromMount(const std::string& point, VolumeSize& size) {
  struct statvfs sv {};
  if (::statvfs(point.c_str(), &sv) != 0) return false;
  const unsigned long unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  size.total_units = static_cast<std::int64_t>(sv.f_blocks);
  size.caller_available_units = static_cast<std::int64_t>(sv.f_bavail);
  size.actual_available_units = static_cast<std::int64_t>(sv.f_bfree);
  size.sectors_per_unit = static_cast<std::uint32_t>(std::max<unsigned long>(1, unit / kBytesPerSector));
  return true;
}

// An unmounted NTFS volume answers through its own cluster bitmap.
bool SizeFromNtfs(int fd, VolumeSize& size) {
  posix::NtfsSpace space;
  if (!posix::CountNtfsFreeClusters(fd, space)) return false;
  size.total_units = space.total_clusters;
  size.caller_available_units = space.free_clusters;
  size.actual_available_units = space.free_clusters;
  size.sectors_per_unit = space.sectors_per_cluster;
  return true;
}

bool MeasureVolume(const posix::OpenObject& obj, VolumeSize& size) {
  const std::vector<std::string> points = posix::MountPointsOf(obj.path);
  if (!points.empty() && SizeFromMount(points.front(), size)) return true;
  return SizeFromNtfs(obj.fd, size);
}

std::int32_t Fail(std::int32_t status, std::uint32_t error) {
  SetLastError(error);
  return status;
}

}  // namespace

std::vector<std::string> DriveMountPoints(char16_t letter) {
  const std::string path = posix::DrivePath(letter);
  if (path.empty()) return {};
  return posix::MountPointsOf(path);
}

std::int32_t QueryVolumeInformation(Handle h, int info_class, void* buffer, std::uint32_t size) {
  const std::shared_ptr<posix::OpenObject> obj = posix::LookupHandle(h);
  if (!obj) return kStatusInvalidHandle;  // the lookup set the last error
  std::uint32_t needed = 0;
  switch (info_class) {
    case kFileFsSizeInformation: needed = fs_size::kSize; break;
    case kFileFsFullSizeInformation: needed = fs_full_size::kSize; break;
    default: return Fail(kStatusInvalidInfoClass, posix::kErrorInvalidParameter);
  }
  if (buffer == nullptr) return Fail(kStatusInvalidParameter, posix::kErrorInvalidParameter);
  if (size < needed) return Fail(kStatusBufferTooSmall, posix::kErrorInsufficientBuffer);

  VolumeSize vs;
  if (!MeasureVolume(*obj, vs)) return Fail(kStatusUnrecognizedVolume, posix::kErrorUnrecognizedVolume);

  const bytes::MutableSpan out = bytes::MutableView(buffer, needed);
  if (info_class == kFileFsSizeInformation) {
    bytes::Write<std::int64_t>(out, fs_size::kTotalUnits, vs.total_units);
    bytes::Write<std::int64_t>(out, fs_size::kAvailableUnits, vs.caller_available_units);
    bytes::Write<std::uint32_t>(out, fs_size::kSectorsPerUnit, vs.sectors_per_unit);
    bytes::Write<std::uint32_t>(out, fs_size::kBytesPerSector, kBytesPerSector);
    return kStatusSuccess;
  }
  bytes::Write<std::int64_t>(out, fs_full_size::kTotalUnits, vs.total_units);
  bytes::Write<std::int64_t>(out, fs_full_size::kCallerAvailableUnits, vs.caller_available_units);
  bytes::Write<std::int64_t>(out, fs_full_size::kActualAvailableUnits, vs.actual_available_units);
  bytes::Write<std::uint32_t>(out, fs_full_size::kSectorsPerUnit, vs.sectors_per_unit);
  bytes::Write<std::uint32_t>(out, fs_full_size::kBytesPerSector, kBytesPerSector);
  return kStatusSuccess;
}

}  // namespace plat
