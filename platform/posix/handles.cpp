// Handles on POSIX: the process-wide handle table, CreateFile on drive letters, disks
// and files, the file pointer, reads, writes and the device controls.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "Bytes"
#include "platform/posix/overlay.h"
#include "platform/posix/posix.h"

namespace plat {

namespace posix {

namespace {

// Handles are counted up and not reused until the counter wraps, so a stale handle
// value names nothing rather than somebody else's object.
class HandleTable {
 public:
  Handle Add(std::shared_ptr<OpenObject> object) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (;;) {
      const Handle h = next_;
      next_ = next_ >= kLastHandle ? 1 : next_ + 1;
      if (objects_.count(h) != 0) continue;
      objects_.emplace(h, std::move(object));
      return h;
    }
  }

  std::shared_ptr<OpenObject> Find(Handle h) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = objects_.find(h);
    return it == objects_.end() ? nullptr : it->second;
  }

  // The object is closed when its last user lets go of it, so a read in progress on
  // another thread finishes on a valid descriptor.
  bool Remove(Handle h) {
    std::shared_ptr<OpenObject> object;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = objects_.find(h);
    if (it == objects_.end()) return false;
    object = std::move(it->second);
    objects_.erase(it);
    return true;
  }

 private:
  static constexpr Handle kLastHandle = INT32_MAX;

  std::mutex mutex_;
  std::map<Handle, std::shared_ptr<OpenObject>> objects_;
  Handle next_ = 1;
};

HandleTable& Handles() {
  static HandleTable table;
  return table;
}

std::atomic<std::uint64_t> g_Fsyncs{0};

// An fsync of the object's file unless nothing was written to that file through any
// handle of the process since the last fsync that succeeded: a flush with nothing to
// flush still waits for the journal or for the device's cache. A file that no handle
// of the process held before, or that an open created or truncated, counts as
// unflushed: what others wrote to it, or the open did, is flushed the first time.
int SyncObject(const OpenObject& object) {
  if (object.sync != nullptr && object.sync->clean.exchange(true)) return 0;
  g_Fsyncs.fetch_add(1);
  if (::fsync(object.fd) == 0) return 0;
  const int err = errno;
  if (object.sync != nullptr) object.sync->clean.store(false);
  return err;
}

// The shared state of the file behind a descriptor opened for writing: by device
// number for a block device, by inode for a file. A state that no handle holds any
// more is made anew, as one that starts unclean.
std::shared_ptr<SyncState> SyncStateOf(const struct stat& st, bool changed_by_open) {
  static std::mutex guard;
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<SyncState>> states;
  const auto key =
      S_ISBLK(st.st_mode)
          ? std::make_pair(std::uint64_t{0}, static_cast<std::uint64_t>(st.st_rdev))
          : std::make_pair(static_cast<std::uint64_t>(st.st_dev) + 1, static_cast<std::uint64_t>(st.st_ino));
  const std::lock_guard<std::mutex> lock(guard);
  std::shared_ptr<SyncState> state = states[key].lock();
  if (state == nullptr) {
    state = std::make_shared<SyncState>();
    states[key] = state;
  }
  if (changed_by_open) state->clean.store(false);
  // Expired entries go as they are met, so the map stays as large as the open files.
  for (auto it = states.begin(); it != states.end();)
    it = it->second.expired() ? states.erase(it) : std::next(it);
  return state;
}

std::shared_ptr<OpenObject> MakeObject() {
  return std::shared_ptr<OpenObject>(new OpenObject, [](OpenObject* object) {
    // What was written through the handle reaches the device before the handle is
    // gone and before its lock lets anybody else in: the page cache of a block device
    // is not the device, and the last write of a conversion is what tells the user
    // that it is done.
    if (object->fd >= 0 && object->writable && object->overlay == nullptr) SyncObject(*object);
    if (object->fd >= 0) ::close(object->fd);
    for (const int fd : object->lock_fds) ::close(fd);
    delete object;
  });
}

// ---------------------------------------------------------------------------
// Device paths
// ---------------------------------------------------------------------------

constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";

char16_t Upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// The platform path behind a CreateFile path; empty (with the last error set) when a
// device name names nothing.
std::string ResolveCreatePath(const std::u16string& path) {
  const std::u16string_view view(path);
  if (view.empty()) {
    SetLastError(kErrorPathNotFound);
    return std::string();
  }
  if (view.substr(0, kDevicePrefix.size()) != kDevicePrefix) return Utf16ToUtf8(path);
  const std::u16string_view device = view.substr(kDevicePrefix.size());

  if (device.size() == 2 && device[1] == u':' && Upper(device[0]) >= u'A' && Upper(device[0]) <= u'Z') {
    std::string bound = DrivePath(Upper(device[0]));
    if (bound.empty()) SetLastError(kErrorFileNotFound);
    return bound;
  }

  constexpr std::u16string_view kPhysicalDrive = u"PhysicalDrive";
  if (device.size() > kPhysicalDrive.size() &&
      EqualsIgnoreCase(device.substr(0, kPhysicalDrive.size()), kPhysicalDrive)) {
    std::size_t number = 0;
    bool digits = true;
    for (char16_t c : device.substr(kPhysicalDrive.size())) {
      if (c < u'0' || c > u'9' || number > 100000) {
        digits = false;
        break;
      }
      number = number * 10 + (c - u'0');
    }
    const std::vector<std::string> disks = DiskTable();
    if (digits && number < disks.size() && !disks[number].empty()) return disks[number];
  }

  // Other device names (the Windows driver's namespace among them) have nothing
  // behind them here.
  SetLastError(kErrorFileNotFound);
  return std::string();
}

// What the dry run keeps from being written: anything opened through a device name,
// a block device, and an image file bound to a drive letter. Other files (the log)
// are written as usual.
bool IsDryRunTarget(const std::u16string& path, const std::string& target) {
  if (std::u16string_view(path).substr(0, kDevicePrefix.size()) == kDevicePrefix) return true;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return true;
  return FindDrive(target) != 0;
}

bool ReadSysfsNumber(const std::string& path, std::int64_t& value) {
  std::ifstream file(path);
  return static_cast<bool>(file >> value);
}

// VOLUME_DISK_EXTENTS with one extent, little-endian.
void StoreDiskExtent(void* out, std::uint32_t disk, std::int64_t start, std::int64_t length) {
  const bytes::MutableSpan extents = bytes::MutableView(out, disk_extents::kOneExtentSize);
  std::fill(extents.begin(), extents.end(), std::byte{0});
  bytes::Write<std::uint32_t>(extents, disk_extents::kCount, 1);
  bytes::Write<std::uint32_t>(extents, disk_extents::kFirstDisk, disk);
  bytes::Write<std::int64_t>(extents, disk_extents::kFirstStart, start);
  bytes::Write<std::int64_t>(extents, disk_extents::kFirstLength, length);
}

// A partition's disk number and byte range from sysfs. The device number leads to the
// partition's sysfs folder whatever the node is called; that folder sits inside its
// disk's folder.
bool GetDiskExtents(const OpenObject& object, void* out, std::uint32_t out_size, std::uint32_t* returned) {
  if (out_size < disk_extents::kOneExtentSize) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  if (out == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  struct stat st;
  if (!object.is_block || ::fstat(object.fd, &st) != 0) {
    SetLastError(kErrorInvalidFunction);
    return false;
  }
  const std::string link =
      "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  char* resolved = ::realpath(link.c_str(), nullptr);
  if (resolved == nullptr) {
    SetLastError(kErrorInvalidFunction);
    return false;
  }
  const std::string folder = resolved;
  std::free(resolved);
  std::int64_t partition = 0;
  std::int64_t start = 0;
  std::int64_t size = 0;
  if (!ReadSysfsNumber(folder + "/partition", partition) || !ReadSysfsNumber(folder + "/start", start) ||
      !ReadSysfsNumber(folder + "/size", size)) {
    // A whole disk (or a device without partitions) has no extent of its own.
    SetLastError(kErrorInvalidFunction);
    return false;
  }
  const std::string parent_folder = folder.substr(0, folder.rfind('/'));
  const std::string parent = "/dev/" + parent_folder.substr(parent_folder.rfind('/') + 1);
  const std::vector<std::string> disks = DiskTable();
  std::size_t disk = 0;
  while (disk < disks.size() && disks[disk] != parent) ++disk;
  if (disk == disks.size()) {
    SetLastError(kErrorInvalidFunction);
    return false;
  }
  // sysfs counts in 512-byte units whatever the device's sector size.
  StoreDiskExtent(out, static_cast<std::uint32_t>(disk), start * 512,
                  size * 512);
  if (returned != nullptr) *returned = disk_extents::kOneExtentSize;
  return true;
}

bool ObjectSize(const OpenObject& object, std::int64_t& size) {
  if (object.overlay != nullptr) return object.overlay->Size(object.fd, size);
  if (object.is_block) {
    std::uint64_t bytes = 0;
    if (::ioctl(object.fd, BLKGETSIZE64, &bytes) != 0) return false;
    size = static_cast<std::int64_t>(bytes);
    return true;
  }
  struct stat st;
  if (::fstat(object.fd, &st) != 0) return false;
  size = st.st_size;
  return true;
}

// Reads at the file pointer; the end of the file or device ends the read with what
// came so far.
bool ReadDevice(const OpenObject& object, void* buffer, std::uint32_t bytes, std::uint32_t& done) {
  auto* out = static_cast<char*>(buffer);
  while (done < bytes) {
    const ssize_t n = ::pread(object.fd, out + done, bytes - done, object.position + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::uint32_t>(n);
  }
  return true;
}

bool WriteDevice(const OpenObject& object, const void* buffer, std::uint32_t bytes, std::uint32_t& done) {
  const auto* in = static_cast<const char*>(buffer);
  // Marked after each transfer, so that a flush that started before it cannot leave it
  // marked as flushed.
  struct MarkUnclean {
    const OpenObject& object;
    ~MarkUnclean() {
      if (object.sync != nullptr) object.sync->clean.store(false);
    }
  } mark{object};
  while (done < bytes) {
    const ssize_t n = ::pwrite(object.fd, in + done, bytes - done, object.position + done);
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : ENOSPC;
    // A block device that turned read-only refuses writes with EPERM.
    if (err == EPERM && object.is_block) err = EROFS;
    if (n <= 0) {
      // Running into the end of a device or a full disk after some bytes went out is
      // a short write, as Windows reports at the end of a volume.
      if (done > 0 && (err == ENOSPC || err == EFBIG)) break;
      SetLastErrorFromErrno(err);
      return false;
    }
    done += static_cast<std::uint32_t>(n);
  }
  return true;
}

}  // namespace

std::uint64_t FsyncCount() {
  return g_Fsyncs.load();
}

std::shared_ptr<OpenObject> LookupHandle(Handle h) {
  std::shared_ptr<OpenObject> object = IsOpen(h) ? Handles().Find(h) : nullptr;
  if (object == nullptr) SetLastError(kErrorInvalidHandle);
  return object;
}

std::shared_ptr<OpenObject> NewObject() {
  return MakeObject();
}

Handle AddHandle(std::shared_ptr<OpenObject> object) {
  return Handles().Add(std::move(object));
}

}  // namespace posix

using posix::LookupHandle;
using posix::OpenObject;

Handle CreateFile(const std::u16string& path, std::uint32_t access, std::uint32_t /*share*/,
                  std::uint32_t disposition) {
  // Sharing has no counterpart here: exclusion is the volume lock's business.
  const std::string target = posix::ResolveCreatePath(path);
  if (target.empty()) return kInvalidHandle;
  const bool writable = (access & kGenericWrite) != 0;
  const bool dry_run = IsDryRun() && posix::IsDryRunTarget(path, target);
  // A dry run creates and truncates no volume.
  if (dry_run && disposition != kOpenExisting) {
    SetLastError(posix::kErrorAccessDenied);
    return kInvalidHandle;
  }
  int flags = (writable && !dry_run ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  switch (disposition) {
    case kOpenExisting:
      break;
    case kCreateAlways:
      flags |= O_CREAT | O_TRUNC;
      break;
    case kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    default:
      SetLastError(posix::kErrorInvalidParameter);
      return kInvalidHandle;
  }
  // CREATE_ALWAYS over an existing file succeeds and says so in the last error.
  const bool existed = disposition == kCreateAlways && ::access(target.c_str(), F_OK) == 0;
  const int fd = ::open(target.c_str(), flags, 0644);
  if (fd < 0) {
    posix::SetLastErrorFromErrno(errno);
    return kInvalidHandle;
  }
  std::shared_ptr<OpenObject> object = posix::MakeObject();
  object->fd = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A folder is not a file for CreateFile.
    SetLastError(posix::kErrorAccessDenied);
    return kInvalidHandle;
  }
  object->is_block = S_ISBLK(st.st_mode);
  object->writable = writable;
  // Linux opens a read-only device for writing and refuses every write; Windows
  // answers a write-protected medium at the first write too, but nothing here may
  // start writing what it cannot finish: the open is refused.
  int read_only = 0;
  if (writable && object->is_block && ::ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0) {
    SetLastError(posix::kErrorWriteProtect);
    return kInvalidHandle;
  }
  if (IsDryRun() && writable && !dry_run && object->is_block) {
    // The path became a device between the look and the open: never write to it.
    SetLastError(posix::kErrorAccessDenied);
    return kInvalidHandle;
  }
  char* resolved = ::realpath(target.c_str(), nullptr);
  object->path = resolved != nullptr ? resolved : target;
  std::free(resolved);
  if (dry_run) object->overlay = posix::WriteOverlay::Attach(object->path, object->is_block);
  if (writable && !dry_run) object->sync = posix::SyncStateOf(st, (flags & (O_CREAT | O_TRUNC)) != 0);
  SetLastError(existed ? posix::kErrorAlreadyExists : 0);
  return posix::Handles().Add(std::move(object));
}

bool CloseHandle(Handle h) {
  if (IsOpen(h) && posix::Handles().Remove(h)) return true;
  SetLastError(posix::kErrorInvalidHandle);
  return false;
}

std::uint32_t SetFilePointer(Handle h, std::int32_t distance_low, std::int32_t* distance_high,
                             std::uint32_t method) {
  const std::shared_ptr<OpenObject> object = LookupHandle(h);
  if (object == nullptr) return kInvalidSetFilePointer;
  // With a high part the distance is a signed 64-bit value; without one the low part
  // alone is signed.
  const std::int64_t distance =
      distance_high != nullptr
          ? static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distance_high)) << 32) |
                static_cast<std::uint32_t>(distance_low))
          : static_cast<std::int64_t>(distance_low);
  std::int64_t base = 0;
  switch (method) {
    case kFileBegin:
      break;
    case 1:
      base = object->position;
      break;  // FILE_CURRENT
    case kFileEnd:
      if (!posix::ObjectSize(*object, base)) {
        posix::SetLastErrorFromErrno(errno);
        return kInvalidSetFilePointer;
      }
      break;
    default:
      SetLastError(posix::kErrorInvalidParameter);
      return kInvalidSetFilePointer;
  }
  if ((distance > 0 && base > INT64_MAX - distance) || base + distance < 0) {
    SetLastError(posix::kErrorNegativeSeek);
    return kInvalidSetFilePointer;
  }
  const std::int64_t position = base + distance;
  if (distance_high == nullptr && position > 0xFFFFFFFELL) {
    // The position would not fit in the 32-bit result.
    SetLastError(posix::kErrorInvalidParameter);
    return kInvalidSetFilePointer;
  }
  object->position = position;
  if (distance_high != nullptr)
    *distance_high = static_cast<std::int32_t>(static_cast<std::uint64_t>(position) >> 32);
  const auto low = static_cast<std::uint32_t>(position);
  // A valid position whose low part equals the failure value is told apart by a zero
  // last error.
  if (low == kInvalidSetFilePointer) SetLastError(0);
  return low;
}

bool ReadFile(Handle h, void* buffer, std::uint32_t bytes, std::uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  const std::shared_ptr<OpenObject> object = LookupHandle(h);
  if (object == nullptr) return false;
  std::uint32_t done = 0;
  if (object->is_pipe) {
    const bool ok = posix::ReadPipe(*object, buffer, bytes, done);
    if (transferred != nullptr) *transferred = done;
    return ok;
  }
  const bool ok = object->overlay != nullptr
                      ? object->overlay->Read(object->fd, object->position, buffer, bytes, done)
                      : posix::ReadDevice(*object, buffer, bytes, done);
  if (!ok) return false;
  object->position += done;
  if (transferred != nullptr) *transferred = done;
  return true;
}

bool WriteFile(Handle h, const void* buffer, std::uint32_t bytes, std::uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  const std::shared_ptr<OpenObject> object = LookupHandle(h);
  if (object == nullptr) return false;
  if (!object->writable) {
    SetLastError(posix::kErrorAccessDenied);
    return false;
  }
  std::uint32_t done = 0;
  if (object->is_pipe) {
    const bool ok = posix::WritePipe(*object, buffer, bytes, done);
    if (transferred != nullptr) *transferred = done;
    return ok;
  }
  const bool ok = object->overlay != nullptr
                      ? object->overlay->Write(object->fd, object->position, buffer, bytes, done)
                      : posix::WriteDevice(*object, buffer, bytes, done);
  if (!ok) return false;
  object->position += done;
  if (transferred != nullptr) *transferred = done;
  return true;
}

bool FlushFileBuffers(Handle h) {
  const std::shared_ptr<OpenObject> object = LookupHandle(h);
  if (object == nullptr) return false;
  if (!object->writable) {
    SetLastError(posix::kErrorAccessDenied);
    return false;
  }
  // The overlay's bytes need not outlive the process.
  if (object->overlay != nullptr) return true;
  const int err = posix::SyncObject(*object);
  if (err == 0) return true;
  posix::SetLastErrorFromErrno(err);
  return false;
}

bool TryLockFile(Handle h) {
  const std::shared_ptr<OpenObject> object = LookupHandle(h);
  if (object == nullptr) return false;
  if (::flock(object->fd, LOCK_EX | LOCK_NB) == 0) return true;
  posix::SetLastErrorFromErrno(errno);
  return false;
}

bool GetDeviceLength(Handle h, std::int64_t* length) {
  const std::shared_ptr<OpenObject> object = LookupHandle(h);
  if (object == nullptr) return false;
  std::int64_t size = 0;
  if (!posix::ObjectSize(*object, size)) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  *length = size;
  return true;
}

bool DeviceIoControl(Handle h, std::uint32_t code, const void* /*in*/, std::uint32_t /*in_size*/, void* out,
                     std::uint32_t out_size, std::uint32_t* returned, void* /*overlapped*/) {
  if (returned != nullptr) *returned = 0;
  const std::shared_ptr<OpenObject> object = LookupHandle(h);
  if (object == nullptr) return false;
  switch (code) {
    case kFsctlLockVolume:
      return posix::LockObject(*object);
    case kFsctlUnlockVolume:
      return posix::UnlockObject(*object);
    case kFsctlDismountVolume:
      return posix::DismountObject(*object);
    // Reads and writes already reach every sector of the device.
    case kFsctlAllowExtendedDasdIo:
      return true;
    case kIoctlVolumeGetVolumeDiskExtents:
      return posix::GetDiskExtents(*object, out, out_size, returned);
    // No file system here compresses on request.
    case kFsctlSetCompression:
      SetLastError(posix::kErrorNotSupported);
      return false;
  }
  SetLastError(posix::kErrorInvalidFunction);
  return false;
}

}  // namespace plat
