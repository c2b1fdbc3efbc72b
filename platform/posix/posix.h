// Internals shared by the units of the POSIX platform layer: the handle table, the
// drive and disk tables, error codes, and mount and writer detection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace plat::posix {

// Windows error codes the layer reports through GetLastError.
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorWriteProtect = 19;
inline constexpr std::uint32_t kErrorNotReady = 21;
inline constexpr std::uint32_t kErrorCrc = 23;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorLockViolation = 33;
inline constexpr std::uint32_t kErrorHandleEof = 38;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNegativeSeek = 131;
inline constexpr std::uint32_t kErrorNotLocked = 158;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorFilenameTooLong = 206;
inline constexpr std::uint32_t kErrorUnrecognizedVolume = 1005;
inline constexpr std::uint32_t kErrorIoDevice = 1117;

// Sets the thread's last error from an errno value.
void SetLastErrorFromErrno(int err);

// UTF-8 (paths, libblkid strings) to and from UTF-16 (the interfaces). Malformed
// input becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& text);
std::u16string Utf8ToUtf16(const std::string& text);

class WriteOverlay;
struct ChildProcess;

// One open object behind a Handle.
// Whether the bytes of one file or device may hold writes that no fsync has made
// durable yet: shared by every handle of the process on the same file, since an
// fsync through any of them flushes what all of them wrote.
struct SyncState {
  std::atomic<bool> clean{false};
};

// The fsync calls made for flushes and closes of handles, for tests.
std::uint64_t FsyncCount();

struct OpenObject {
  int fd = -1;
  // Writable objects only (null for the overlay of a dry run).
  std::shared_ptr<SyncState> sync;
  std::string path;        // the resolved device or file path
  bool is_block = false;   // a block device (else a regular file)
  bool writable = false;
  std::int64_t position = 0;  // the file pointer
  // The volume lock (volume.cpp): a descriptor of the image file (an image's, or the
  // backing file of a loop device) holding an exclusive flock, and descriptors opened
  // with O_EXCL of the block device and of the other loop devices over the same bytes.
  // Empty while unlocked.
  std::vector<int> lock_fds;
  // Why the last lock through this object was refused, for the user; empty after a
  // lock that succeeded.
  std::string lock_refusal;
  // Opened under the dry run: fd is read-only, and reads and writes go through the
  // device's shared copy-on-write overlay (overlay.h).
  std::shared_ptr<WriteOverlay> overlay;
  // One end of an anonymous pipe (process.cpp): read and written as a stream, without
  // the file pointer.
  bool is_pipe = false;
  // A child process (process.cpp); fd is -1.
  std::shared_ptr<ChildProcess> child;
};

// The object of an open handle, or null (last error set to invalid handle).
std::shared_ptr<OpenObject> LookupHandle(Handle h);
// A new object for the handle table, and its handle.
std::shared_ptr<OpenObject> NewObject();
Handle AddHandle(std::shared_ptr<OpenObject> object);

// Reads and writes of a pipe's end (process.cpp), with ReadFile's and WriteFile's
// results.
bool ReadPipe(const OpenObject& object, void* buffer, std::uint32_t bytes, std::uint32_t& done);
bool WritePipe(const OpenObject& object, const void* buffer, std::uint32_t bytes, std::uint32_t& done);

// The volume controls on an open object (volume.cpp). Each sets the last error when
// it fails.
bool LockObject(OpenObject& obj);      // FSCTL_LOCK_VOLUME
bool UnlockObject(OpenObject& obj);    // FSCTL_UNLOCK_VOLUME
bool DismountObject(OpenObject& obj);  // FSCTL_DISMOUNT_VOLUME (flush, then unmount)

// Path of the device or image bound to a drive letter, empty when unbound.
std::string DrivePath(char16_t letter);

// Builds the drive table again: the environment's bindings and discovery are read
// anew; command-line bindings (BindDrive) stay unless keep_command_line is false.
void ReloadDrives(bool keep_command_line = true);
// Drops the command-line bindings; the table is built again when next asked, as at
// process start (a test binary that runs every test in one process calls it between
// tests).
void ForgetDrives();

// Whole-disk block devices in the kernel's order ("/dev/sda", "/dev/loop0", ...);
// disk number N is element N.
std::vector<std::string> DiskTable();

// What a volume path stands for (storage.cpp): the bytes it shows, the image file that
// holds them, and the other names that show some of them. The lock of one name holds
// them all.
struct StorageName {
  dev_t dev = 0;
  std::string node;  // "/dev/loop3"
};
struct Storage {
  bool valid = false;
  std::string real_path;
  bool is_block = false;
  dev_t device = 0;  // the volume's block device
  dev_t whole = 0;   // its whole disk: the device itself unless it is a partition
  bool is_partition = false;
  std::string disk_sys_dir;     // a partition's disk in sysfs
  std::int64_t part_begin = 0;  // a partition's bytes on its disk
  std::int64_t part_end = 0;
  // The regular file that holds the bytes: the image itself, or the backing file of
  // the loop device the volume is (or is a partition of). file_path is empty when no
  // path leads to that file any more.
  bool has_file = false;
  dev_t file_dev = 0;
  ino_t file_ino = 0;
  std::string file_path;
  std::int64_t begin = 0;  // the volume's bytes in that file
  std::int64_t end = 0;
  // Block devices that show the volume's bytes: the device, its partitions (or, for a
  // partition, its whole disk), and the loop devices over the same bytes of the file
  // with their partitions that do. Their mounts and writers are the volume's.
  std::vector<dev_t> devices;
  // The other devices of the same bytes: the loop devices over the same bytes of the
  // file (other than the volume's own disk) or over the volume's device, and the
  // block device behind a loop device. Held exclusively while the volume is locked.
  std::vector<StorageName> others;
  // Those and their partitions: nobody else may have one open while the volume is
  // locked, since what is written through the file bypasses their caches.
  std::vector<dev_t> other_devices;
};
Storage IdentifyStorage(const std::string& path);

// "/dev/loop3" for a block device number, from sysfs.
std::string DeviceName(dev_t dev);

// A refusal's text when the volume is a partition that overlaps another entry of its
// disk's partition table (the kernel's partitions or the table on the disk); empty
// when it overlaps none.
std::string FindOverlappingPartition(const Storage& storage);

// A process other than this one that uses a volume: what it has open, and whether
// for writing.
struct ProcessUse {
  pid_t pid = 0;
  std::string what;
  bool writes = false;
};
// The first process that uses the volume in a way its lock refuses: it writes one of
// its devices or its file, or (unless writers_only) has one of its other names open
// at all.
std::optional<ProcessUse> FindUseElsewhere(const Storage& storage, bool writers_only = false);
// The processes, this one included, that have any of the block devices open.
std::vector<ProcessUse> OpenersOf(const std::vector<dev_t>& devices);
// The processes whose working folder, root or open files lie on the file system
// with this device number (a mount's).
std::vector<pid_t> UsersOfMount(dev_t devno);
// The processes that hold a flock on the file.
std::vector<pid_t> FlockHolders(dev_t dev, ino_t ino);
// "process 1234 (dd if=/dev/zero of=x.img)", or "another conversion, process 1234
// (quillon convert ...)" when it runs this program.
std::string DescribeProcess(pid_t pid);

// Mount points of a device or an image file: mounts whose source is the path itself
// and mounts of every other name of the same bytes (loop devices over the image, the
// image behind a loop device).
std::vector<std::string> MountPointsOf(const std::string& path);

// True when the kernel marks the block device read-only (BLKROGET): writes to it fail.
bool BlockDeviceIsReadOnly(const std::string& path);

// True when a process other than this one holds the device or file open for writing.
bool OpenForWritingElsewhere(const std::string& path);

// Unmounted NTFS volume: total and free clusters counted from its own $Bitmap, with
// the sectors per cluster. False when the volume is not a readable NTFS volume.
struct NtfsSpace {
  std::int64_t total_clusters = 0;
  std::int64_t free_clusters = 0;
  std::uint32_t sectors_per_cluster = 0;
};
bool CountNtfsFreeClusters(int fd, NtfsSpace& space);

// The label of an NTFS volume read from its $Volume record; nullopt when unreadable.
std::optional<std::u16string> ReadNtfsLabel(int fd);

}  // namespace plat::posix
