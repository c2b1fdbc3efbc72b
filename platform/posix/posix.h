// Internals shared by the units of the POSIX platform layer: the handle table, the
// drive and disk tables, error codes, and mount and writer detection.
#pragma once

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

// One open object behind a Handle.
struct OpenObject {
  int fd = -1;
  std::string path;        // the resolved device or file path
  bool is_block = false;   // a block device (else a regular file)
  bool writable = false;
  std::int64_t position = 0;  // the file pointer
  // The volume lock: for a block device a second descriptor opened with O_EXCL, for an
  // image file a descriptor holding an exclusive flock.
  int lock_fd = -1;
  // Opened under the dry run: fd is read-only, and reads and writes go through the
  // device's shared copy-on-write overlay (overlay.h).
  std::shared_ptr<WriteOverlay> overlay;
};

// The object of an open handle, or null (last error set to invalid handle).
std::shared_ptr<OpenObject> LookupHandle(Handle h);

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

// Whole-disk block devices in the kernel's order ("/dev/sda", "/dev/loop0", ...);
// disk number N is element N.
std::vector<std::string> DiskTable();

// Mount points of a device or an image file: mounts whose source is the path itself
// and mounts of loop devices backed by the image.
std::vector<std::string> MountPointsOf(const std::string& path);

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
