// Volume locks, dismounts and the native free-space query on POSIX, with the mount and
// writer detection they rest on: nothing may write to a volume that is mounted or that
// another process holds open for writing, under any of its names.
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
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Bytes"
#include "platform/posix/posix.h"

namespace plat::posix {

namespace {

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

// A mount's source names the volume when it is the same path, one of its block
// devices (under any name) or its image file. Only absolute sources are looked at:
// "tmpfs", "none" or "server:/export" name no file here.
bool SourceIsVolume(const char* source, const Storage& s) {
  if (source == nullptr || source[0] != '/') return false;
  if (RealPath(source) == s.real_path) return true;
  struct stat st {};
  if (::stat(source, &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) return Contains(s.devices, st.st_rdev);
  return s.has_file && S_ISREG(st.st_mode) && st.st_dev == s.file_dev && st.st_ino == s.file_ino;
}

bool MountIsVolume(libmnt_fs* fs, const Storage& s) {
  // A file system on a block device (fuseblk included) carries the device's number;
  // file systems without a device have major number 0.
  const dev_t devno = mnt_fs_get_devno(fs);
  if (major(devno) != 0 && Contains(s.devices, devno)) return true;
  return SourceIsVolume(mnt_fs_get_source(fs), s);
}

struct Mount {
  std::string point;
  std::string source;
  dev_t devno = 0;  // the device number of the files on it
};

std::vector<Mount> MountsOf(const Storage& s) {
  std::vector<Mount> mounts;
  if (!s.valid) return mounts;
  libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
  if (table == nullptr) return mounts;
  libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
  libmnt_fs* fs = nullptr;
  while (iter != nullptr && mnt_table_next_fs(table, iter, &fs) == 0) {
    const char* target = mnt_fs_get_target(fs);
    if (target == nullptr || !MountIsVolume(fs, s)) continue;
    const char* source = mnt_fs_get_source(fs);
    mounts.push_back({target, source != nullptr ? source : "", mnt_fs_get_devno(fs)});
  }
  mnt_free_iter(iter);
  mnt_unref_table(table);
  return mounts;
}

std::vector<std::string> MountPointsOfStorage(const Storage& s) {
  std::vector<std::string> points;
  for (const Mount& m : MountsOf(s)) points.push_back(m.point);
  return points;
}

// Deepest mount points first, so that a mount inside another goes before its parent.
void SortDeepestFirst(std::vector<std::string>& points) {
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(points.begin(), points.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
}

// A FUSE daemon (ntfs-3g on an image) goes on writing and closing the volume after
// umount has returned; until it lets go, any write of ours would race its last ones.
bool WaitForWritersToLeave(const Storage& s) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(10);
  while (FindUseElsewhere(s, true)) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// Some programs hold a device open for an instant without writing to it: losetup
// opens a loop device read-write while it tries to claim it, and loses the race to
// another losetup; a second conversion opens the volume before it asks for the lock
// and lets go when it is refused. Such a holder is given a moment to go; one that
// stays uses the volume, and the lock is refused.
std::optional<ProcessUse> WaitForTransientUsers(const Storage& s) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(500);
  for (;;) {
    std::optional<ProcessUse> use = FindUseElsewhere(s);
    if (!use || steady_clock::now() >= deadline) return use;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// ---------------------------------------------------------------------------
// The words of a refusal
// ---------------------------------------------------------------------------

constexpr const char* kInUse = "Another process is using the volume: ";

std::string JoinProcesses(const std::vector<pid_t>& pids) {
  std::string text;
  for (std::size_t i = 0; i < pids.size() && i < 3; ++i)
    text += (i == 0 ? "" : "; ") + DescribeProcess(pids[i]);
  if (pids.size() > 3) text += "; and " + std::to_string(pids.size() - 3) + " more";
  return text;
}

std::string DescribeUse(const ProcessUse& use) {
  return kInUse + DescribeProcess(use.pid) + " has " + use.what + " open" +
         (use.writes ? " for writing." : ".");
}

std::string DescribeMounts(const std::vector<Mount>& mounts) {
  std::string text;
  for (const Mount& m : mounts) {
    if (!text.empty()) text += " ";
    text += (m.source.empty() ? std::string("The volume") : m.source) + " is mounted on " + m.point;
    const std::vector<pid_t> users = UsersOfMount(m.devno);
    if (users.empty()) {
      text += ".";
    } else {
      text += " and busy: " + JoinProcesses(users) + (users.size() == 1 ? " uses it." : " use it.");
    }
  }
  return text + " Unmount it, or end what uses it, and convert again.";
}

// An exclusive open refused: a mount, or another process holding the device (or its
// disk, or one of its partitions) exclusively.
std::string DescribeBusyDevice(const std::string& node, dev_t dev, const Storage& s) {
  if (const std::vector<Mount> mounts = MountsOf(s); !mounts.empty()) return DescribeMounts(mounts);
  std::vector<dev_t> related{dev};
  if (dev == s.device && s.is_partition) related.push_back(s.whole);
  for (const dev_t d : s.devices)
    if (!Contains(related, d)) related.push_back(d);
  std::string text = kInUse + node + " is held exclusively";
  const std::vector<ProcessUse> openers = OpenersOf(related);
  if (openers.empty()) return text + " (by the kernel or a process that /proc does not show).";
  std::vector<pid_t> pids;
  for (const ProcessUse& o : openers)
    if (std::find(pids.begin(), pids.end(), o.pid) == pids.end()) pids.push_back(o.pid);
  text += "; " + openers.front().what + " is open in " + JoinProcesses(pids) + ".";
  return text;
}

std::string DescribeFlock(const Storage& s) {
  const std::string file = s.file_path.empty() ? std::string("its image file") : s.file_path;
  const std::vector<pid_t> holders = FlockHolders(s.file_dev, s.file_ino);
  if (holders.empty()) return kInUse + std::string("another process holds a lock on ") + file + ".";
  return kInUse + JoinProcesses(holders) + " holds " + file + " locked.";
}

// ---------------------------------------------------------------------------
// The lock
// ---------------------------------------------------------------------------

class PendingLock {
 public:
  explicit PendingLock(OpenObject& obj) : obj_(obj) {}
  ~PendingLock() {
    for (const int fd : fds_) ::close(fd);
  }
  PendingLock(const PendingLock&) = delete;
  PendingLock& operator=(const PendingLock&) = delete;

  void Hold(int fd) { fds_.push_back(fd); }
  bool Refuse(std::uint32_t error, std::string why) {
    obj_.lock_refusal = std::move(why);
    SetLastError(error);
    return false;
  }
  bool Keep() {
    obj_.lock_fds = std::move(fds_);
    fds_.clear();
    obj_.lock_refusal.clear();
    return true;
  }

 private:
  OpenObject& obj_;
  std::vector<int> fds_;
};

// flock locks belong to the open file description, so a second open of the image in
// this process conflicts with a lock held through the first.
bool TakeFileLock(PendingLock& lock, const Storage& s, std::uint32_t refusal) {
  const int fd = ::open(s.file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    SetLastErrorFromErrno(err);
    return lock.Refuse(GetLastError(), s.file_path + ": " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != s.file_dev || st.st_ino != s.file_ino) {
    // The path names another file now: nobody reaches the volume's bytes through it.
    ::close(fd);
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return lock.Refuse(refusal, DescribeFlock(s));
    SetLastErrorFromErrno(err);
    return lock.Refuse(GetLastError(), s.file_path + ": " + std::strerror(err));
  }
  lock.Hold(fd);
  return true;
}

// The kernel refuses an exclusive open while the device is mounted or claimed, and
// one of a whole disk while a partition of it is claimed, and the other way round.
bool TakeExclusiveDevice(PendingLock& lock, const std::string& node, dev_t dev, const Storage& s) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EBUSY) return lock.Refuse(kErrorAccessDenied, DescribeBusyDevice(node, dev, s));
    SetLastErrorFromErrno(err);
    return lock.Refuse(GetLastError(), node + ": " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != dev) {
    ::close(fd);
    return lock.Refuse(kErrorAccessDenied, node + " is not the device it was a moment ago.");
  }
  lock.Hold(fd);
  return true;
}

void ReleaseLock(OpenObject& obj) {
  for (const int fd : obj.lock_fds) {
    // What was written through the image file went around the caches of the loop
    // devices over it.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) ::ioctl(fd, BLKFLSBUF, 0);
    ::close(fd);
  }
  obj.lock_fds.clear();
}

}  // namespace

std::vector<std::string> MountPointsOf(const std::string& path) {
  return MountPointsOfStorage(IdentifyStorage(path));
}

bool BlockDeviceIsReadOnly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int read_only = 0;
  const bool ok = ::ioctl(fd, BLKROGET, &read_only) == 0;
  ::close(fd);
  return ok && read_only != 0;
}

bool OpenForWritingElsewhere(const std::string& path) {
  return FindUseElsewhere(IdentifyStorage(path), true).has_value();
}

// One order for every locker of the same bytes: the image file's flock, then the
// device and the other devices of the same bytes by device number. Then, with all of
// them held, no mount and no other user may be left.
bool LockObject(OpenObject& obj) {
  if (!obj.lock_fds.empty()) return true;
  PendingLock lock(obj);
  const Storage s = IdentifyStorage(obj.path);
  // An image is refused as held by a lock, a device as busy, whichever name held it.
  const std::uint32_t refusal = obj.is_block ? kErrorAccessDenied : kErrorLockViolation;
  if (!s.valid) return lock.Refuse(kErrorAccessDenied, obj.path + " cannot be identified.");
  if (s.has_file && !s.file_path.empty() && !TakeFileLock(lock, s, refusal)) return false;
  // Every locker of the same bytes claims their devices in the same order, so that
  // two of them never hold one device each and both give up.
  std::vector<StorageName> claims = s.others;
  if (obj.is_block) claims.push_back({s.device, obj.path});
  std::sort(claims.begin(), claims.end(),
            [](const StorageName& a, const StorageName& b) { return a.dev < b.dev; });
  for (const StorageName& claim : claims) {
    if (!TakeExclusiveDevice(lock, claim.node, claim.dev, s)) return false;
  }
  if (const std::string overlap = FindOverlappingPartition(s); !overlap.empty())
    return lock.Refuse(kErrorAccessDenied, overlap);
  // Checked with the locks held: a mount or a user that came before them is seen
  // here, and the exclusive opens keep new mounts of the devices out from now on.
  if (const std::vector<Mount> mounts = MountsOf(s); !mounts.empty())
    return lock.Refuse(kErrorAccessDenied, DescribeMounts(mounts));
  if (const std::optional<ProcessUse> use = WaitForTransientUsers(s))
    return lock.Refuse(kErrorAccessDenied, DescribeUse(*use));
  return lock.Keep();
}

bool UnlockObject(OpenObject& obj) {
  if (obj.lock_fds.empty()) {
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

  const Storage s = IdentifyStorage(obj.path);
  bool unmounted_any = false;
  // A few rounds: mounts stacked on one target come off one per umount.
  for (int round = 0; round < 8; ++round) {
    std::vector<std::string> points = MountPointsOfStorage(s);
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
  if (!MountPointsOfStorage(s).empty()) {
    SetLastError(kErrorBusy);
    return false;
  }
  if (unmounted_any && !WaitForWritersToLeave(s)) {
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

std::u16string GetLockRefusal(Handle h) {
  const std::shared_ptr<posix::OpenObject> obj = posix::LookupHandle(h);
  if (!obj) return {};
  return posix::Utf8ToUtf16(obj->lock_refusal);
}

namespace {

WriteProtectionInfo FileWriteProtection(const std::string& path) {
  WriteProtectionInfo info;
  info.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return info;
  info.mode = st.st_mode & 07777;
  struct statvfs sv {};
  if ((::statvfs(path.c_str(), &sv) == 0 && (sv.f_flag & ST_RDONLY) != 0) ||
      (::access(path.c_str(), W_OK) != 0 && errno == EROFS)) {
    info.kind = WriteProtection::kReadOnlyFileSystem;
  } else if (::access(path.c_str(), W_OK) != 0) {
    info.kind = WriteProtection::kAccessDenied;
  } else if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    info.kind = WriteProtection::kNoWritePermission;
  }
  return info;
}

}  // namespace

WriteProtectionInfo DriveWriteProtection(char16_t letter) {
  const std::string path = posix::DrivePath(letter);
  WriteProtectionInfo info;
  info.path = path;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return info;
  if (S_ISREG(st.st_mode)) return FileWriteProtection(path);
  if (!S_ISBLK(st.st_mode)) return info;
  if (posix::BlockDeviceIsReadOnly(path)) {
    info.kind = WriteProtection::kReadOnlyDevice;
    return info;
  }
  // A loop device writes its backing file: a file its owner made read-only is as
  // write-protected through the device as by its own name.
  const posix::Storage storage = posix::IdentifyStorage(path);
  if (storage.has_file && !storage.file_path.empty()) {
    WriteProtectionInfo file = FileWriteProtection(storage.file_path);
    if (file.kind == WriteProtection::kNoWritePermission) return file;
  }
  return info;
}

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

namespace plat {

namespace {

// The device of the file system that holds `path`, or of the nearest folder above
// it that exists.
bool FileSystemDevice(std::string path, dev_t* device) {
  struct stat st {};
  for (;;) {
    if (::stat(path.c_str(), &st) == 0) {
      *device = st.st_dev;
      return true;
    }
    if (path.empty() || path == "/" || path == ".") return false;
    const std::size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace

int PathOnDrive(const std::u16string& path, char16_t letter) {
  const std::string bound = posix::DrivePath(letter);
  dev_t device = 0;
  if (bound.empty() || !FileSystemDevice(posix::Utf16ToUtf8(path), &device)) return -1;
  struct stat volume {};
  if (::stat(bound.c_str(), &volume) != 0) return -1;
  // A block device holds the file systems it is mounted as; an image file is held by
  // its own file system, and the undo file may lie beside it, but not inside it.
  if (S_ISBLK(volume.st_mode) && volume.st_rdev == device) return 1;
  for (const std::string& point : posix::MountPointsOf(bound)) {
    struct stat mounted {};
    if (::stat(point.c_str(), &mounted) == 0 && mounted.st_dev == device) return 1;
  }
  return 0;
}

}  // namespace plat
