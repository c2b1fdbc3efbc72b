// What the wizard asks of the system on POSIX: drive types and sizes, the file API
// over the mount point of a bound volume, the instance lock, and refusals where POSIX
// has nothing to offer (decryption, compression changes, a forced restart).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "Bytes"
#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace plat {

namespace {

constexpr std::uint32_t kErrorNoMoreFiles = 18;

// Handles of this unit live in their own range, apart from the handle table's.
constexpr Handle kFirstHandle = 0x40000000;

struct Finder {
  DIR* dir = nullptr;
  std::string host_dir;
};

struct WizardTables {
  std::mutex mutex;
  Handle next = kFirstHandle;
  std::map<Handle, Finder> finders;
  std::map<Handle, int> mutexes;  // the descriptor holding the lock
};

WizardTables& Tables() {
  static WizardTables tables;
  return tables;
}

char16_t UpperLetter(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool IsLetterRoot(const std::u16string& path) {
  return path.size() >= 2 && path[1] == u':' && UpperLetter(path[0]) >= u'A' && UpperLetter(path[0]) <= u'Z';
}

// The host path of "X:\dir\name" (through the volume's mount point) or of a host path
// written with either separator; empty (last error set) when X: is not mounted.
std::string HostPath(const std::u16string& path) {
  std::u16string rest = path;
  std::string prefix;
  if (IsLetterRoot(path)) {
    const std::vector<std::string> mounts = DriveMountPoints(UpperLetter(path[0]));
    if (mounts.empty()) {
      SetLastError(posix::kErrorPathNotFound);
      return {};
    }
    prefix = mounts.front();
    rest = path.substr(2);
    if (rest.empty()) rest = u"/";
  }
  for (char16_t& c : rest) {
    if (c == u'\\') c = u'/';
  }
  return prefix + posix::Utf16ToUtf8(rest);
}

// The NTFS attributes ntfs-3g keeps in an extended attribute, big-endian.
bool NtfsAttributes(const std::string& path, std::uint32_t& attributes) {
  unsigned char value[4] = {};
  if (::lgetxattr(path.c_str(), "system.ntfs_attrib_be", value, sizeof value) != sizeof value) return false;
  attributes = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
               (std::uint32_t{value[2]} << 8) | std::uint32_t{value[3]};
  return true;
}

// The attributes of a host path as Windows would give them; false when it is gone.
bool AttributesOf(const std::string& path, std::uint32_t& attributes, std::uint64_t& size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISLNK(st.st_mode)) {
    // A symbolic link is what a junction is to Windows: a reparse point.
    attributes = kFileAttributeReparsePoint;
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attributes |= kFileAttributeDirectory;
    return true;
  }
  if (NtfsAttributes(path, attributes)) {
    // ntfs-3g sets the directory bit itself; a directory's size is no file size.
    if (S_ISDIR(st.st_mode)) {
      attributes |= kFileAttributeDirectory;
      size = 0;
    }
    return true;
  }
  attributes = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes |= kFileAttributeDirectory;
    size = 0;
  } else {
    attributes |= kFileAttributeArchive;
  }
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kFileAttributeReadOnly;
  return true;
}

// The next entry of a finder into data; false at the end or on failure.
bool NextEntry(Finder& finder, FindData* data) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(finder.dir);
    if (entry == nullptr) {
      SetLastError(errno == 0 ? kErrorNoMoreFiles : posix::kErrorGenFailure);
      return false;
    }
    const std::string name = entry->d_name;
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    // An entry gone between the listing and its look-up is no entry.
    if (!AttributesOf(finder.host_dir + "/" + name, attributes, size)) continue;
    data->attributes = attributes;
    data->size_high = static_cast<std::uint32_t>(size >> 32);
    data->size_low = static_cast<std::uint32_t>(size & 0xFFFFFFFFu);
    data->name = posix::Utf8ToUtf16(name);
    return true;
  }
}

}  // namespace

std::uint32_t GetDriveType(const std::u16string& root) {
  if (!IsLetterRoot(root)) return kDriveNoRootDir;
  const std::string path = posix::DrivePath(UpperLetter(root[0]));
  if (path.empty()) return kDriveNoRootDir;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kDriveNoRootDir;
  if (!S_ISBLK(st.st_mode)) return kDriveFixed;
  // The kernel's removable flag belongs to the whole disk; a partition's directory in
  // sysfs lies inside its disk's.
  const std::string sys =
      "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  for (const char* candidate : {"/removable", "/../removable"}) {
    const int fd = ::open((sys + candidate).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char flag = '0';
    const ssize_t got = ::read(fd, &flag, 1);
    ::close(fd);
    if (got == 1) return flag == '1' ? kDriveRemovable : kDriveFixed;
  }
  return kDriveFixed;
}

bool GetDiskFreeSpaceEx(const std::u16string& root, std::uint64_t* caller_free, std::uint64_t* total,
                        std::uint64_t* total_free) {
  if (!IsLetterRoot(root)) {
    SetLastError(posix::kErrorPathNotFound);
    return false;
  }
  const std::u16string device = u"\\\\.\\" + std::u16string(1, UpperLetter(root[0])) + u":";
  const Handle h = CreateFile(device, kGenericRead, kShareRead | kShareWrite, kOpenExisting);
  if (!IsOpen(h)) return false;
  std::uint8_t buffer[fs_full_size::kSize] = {};
  const std::int32_t status = QueryVolumeInformation(h, kFileFsFullSizeInformation, buffer, sizeof buffer);
  CloseHandle(h);
  if (status != 0) return false;
  const bytes::Span in = bytes::View(buffer, sizeof buffer);
  const std::uint64_t unit =
      std::uint64_t{bytes::ReadOr<std::uint32_t>(in, fs_full_size::kSectorsPerUnit, 0)} *
      bytes::ReadOr<std::uint32_t>(in, fs_full_size::kBytesPerSector, 0);
  const auto units = [&](std::size_t offset) {
    return static_cast<std::uint64_t>(bytes::ReadOr<std::int64_t>(in, offset, 0)) * unit;
  };
  if (caller_free != nullptr) *caller_free = units(fs_full_size::kCallerAvailableUnits);
  if (total != nullptr) *total = units(fs_full_size::kTotalUnits);
  if (total_free != nullptr) *total_free = units(fs_full_size::kActualAvailableUnits);
  return true;
}

Handle FindFirstFile(const std::u16string& pattern, FindData* data) {
  std::u16string directory;
  for (const std::u16string_view suffix : {std::u16string_view(u"\\*.*"), std::u16string_view(u"\\*")}) {
    if (pattern.size() >= suffix.size() &&
        pattern.compare(pattern.size() - suffix.size(), suffix.size(), suffix) == 0) {
      directory = pattern.substr(0, pattern.size() - suffix.size());
      break;
    }
  }
  if (directory.empty() || data == nullptr) {
    SetLastError(posix::kErrorInvalidParameter);
    return kInvalidHandle;
  }
  Finder finder;
  finder.host_dir = HostPath(directory);
  if (finder.host_dir.empty()) return kInvalidHandle;
  finder.dir = ::opendir(finder.host_dir.c_str());
  if (finder.dir == nullptr) {
    posix::SetLastErrorFromErrno(errno);
    return kInvalidHandle;
  }
  if (!NextEntry(finder, data)) {
    ::closedir(finder.dir);
    SetLastError(posix::kErrorFileNotFound);
    return kInvalidHandle;
  }
  WizardTables& tables = Tables();
  std::lock_guard<std::mutex> lock(tables.mutex);
  const Handle h = tables.next++;
  tables.finders[h] = finder;
  return h;
}

bool FindNextFile(Handle find, FindData* data) {
  WizardTables& tables = Tables();
  std::lock_guard<std::mutex> lock(tables.mutex);
  const auto it = tables.finders.find(find);
  if (it == tables.finders.end() || data == nullptr) {
    SetLastError(posix::kErrorInvalidHandle);
    return false;
  }
  return NextEntry(it->second, data);
}

bool FindClose(Handle find) {
  WizardTables& tables = Tables();
  std::lock_guard<std::mutex> lock(tables.mutex);
  const auto it = tables.finders.find(find);
  if (it == tables.finders.end()) {
    SetLastError(posix::kErrorInvalidHandle);
    return false;
  }
  ::closedir(it->second.dir);
  tables.finders.erase(it);
  return true;
}

std::uint32_t GetFileAttributes(const std::u16string& path) {
  const std::string host = HostPath(path);
  if (host.empty()) return kInvalidFileAttributes;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  return AttributesOf(host, attributes, size) ? attributes : kInvalidFileAttributes;
}

bool SetFileAttributes(const std::u16string& path, std::uint32_t attributes) {
  const std::string host = HostPath(path);
  if (host.empty()) return false;
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  mode_t mode = st.st_mode & 07777;
  mode =
      (attributes & kFileAttributeReadOnly) != 0 ? (mode & ~static_cast<mode_t>(S_IWUSR)) : (mode | S_IWUSR);
  if (::chmod(host.c_str(), mode) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool DecryptFile(const std::u16string& /*path*/) {
  SetLastError(posix::kErrorNotSupported);
  return false;
}

Handle OpenForCompressionChange(const std::u16string& /*path*/) {
  SetLastError(posix::kErrorNotSupported);
  return kInvalidHandle;
}

bool IsAdministrator() {
  return ::geteuid() == 0;
}

Handle CreateNamedMutex(const std::u16string& name, bool* already_exists) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
  std::string file = posix::Utf16ToUtf8(name);
  for (char& c : file) {
    if (c == '/') c = '_';
  }
  const std::string path = folder + "/" + file + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    posix::SetLastErrorFromErrno(errno);
    return kInvalidHandle;
  }
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (already_exists != nullptr) *already_exists = taken;
  WizardTables& tables = Tables();
  std::lock_guard<std::mutex> lock(tables.mutex);
  const Handle h = tables.next++;
  tables.mutexes[h] = fd;
  if (taken) SetLastError(posix::kErrorAlreadyExists);
  return h;
}

bool CloseNamedMutex(Handle mutex) {
  WizardTables& tables = Tables();
  std::lock_guard<std::mutex> lock(tables.mutex);
  const auto it = tables.mutexes.find(mutex);
  if (it == tables.mutexes.end()) {
    SetLastError(posix::kErrorInvalidHandle);
    return false;
  }
  ::close(it->second);  // lets the lock go if this descriptor held it
  tables.mutexes.erase(it);
  return true;
}

bool ExitWindowsForced(bool /*restart*/) {
  // A test host is never restarted by a program under test.
  SetLastError(posix::kErrorAccessDenied);
  return false;
}

bool ReadPagingFileValue(const char* /*value_name*/, std::string& data) {
  data.clear();
  return false;
}

}  // namespace plat
