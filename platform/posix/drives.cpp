// Drive letters and disks on POSIX: the drive table (command line, environment,
// discovery through libblkid), the disk table in the kernel's order, volume
// information, the system drive and the version answers.
#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/posix/posix.h"

namespace plat {

namespace posix {

namespace {

char16_t UpperLetter(char16_t c) {
  if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return c >= u'A' && c <= u'Z' ? c : 0;
}

// Paths are compared after resolving links and relative parts, so "/dev/disk/by-id/x"
// and the node it names are one volume.
std::string CanonicalPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string result = resolved;
  std::free(resolved);
  return result;
}

bool DiscoveryDisabled() {
  const char* value = std::getenv("QUILLON_NO_DISCOVERY");
  return value != nullptr && value[0] != 0 && std::string(value) != "0";
}

// ---------------------------------------------------------------------------
// Block devices in the kernel's order
// ---------------------------------------------------------------------------

struct KernelDevice {
  std::string name;  // the sysfs name ("sda1", "cciss!c0d0")
  std::string node;  // "/dev/sda1", "/dev/cciss/c0d0"
  std::uint64_t blocks = 0;
  unsigned major_number = 0;
  unsigned minor_number = 0;
};

// /proc/partitions lists disks and their partitions in the kernel's order, with the
// size in 1 KiB blocks.
std::vector<KernelDevice> KernelDevices() {
  std::vector<KernelDevice> devices;
  std::ifstream file("/proc/partitions");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    unsigned major_number = 0;
    unsigned minor_number = 0;
    KernelDevice device;
    if (!(fields >> major_number >> minor_number >> device.blocks >> device.node)) continue;
    device.major_number = major_number;
    device.minor_number = minor_number;
    device.name = device.node;
    std::replace(device.name.begin(), device.name.end(), '/', '!');
    device.node = "/dev/" + device.node;
    devices.push_back(std::move(device));
  }
  return devices;
}

bool IsWholeDisk(const KernelDevice& device) {
  struct stat st;
  return ::stat(("/sys/block/" + device.name).c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// Probing
// ---------------------------------------------------------------------------

struct ProbeResult {
  std::string type;
  std::string label;      // LABEL: UTF-8 where libblkid converts
  std::string label_raw;  // LABEL_RAW: the bytes on disk
  std::string version;
  std::string sec_type;
  bool has_label = false;
};

std::string LookupValue(blkid_probe probe, const char* name, bool* found = nullptr) {
  const char* data = nullptr;
  std::size_t size = 0;
  const bool ok = blkid_probe_lookup_value(probe, name, &data, &size) == 0 && data != nullptr;
  if (found != nullptr) *found = ok;
  if (!ok) return std::string();
  // The size counts the terminating zero.
  return std::string(data, size > 0 && data[size - 1] == 0 ? size - 1 : size);
}

// The file system on an open device or image; false when libblkid recognises none.
bool Probe(int fd, ProbeResult& result) {
  blkid_probe probe = blkid_new_probe();
  if (probe == nullptr) return false;
  bool found = false;
  if (blkid_probe_set_device(probe, fd, 0, 0) == 0) {
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_LABELRAW |
                                                 BLKID_SUBLKS_SECTYPE | BLKID_SUBLKS_VERSION);
    if (blkid_do_safeprobe(probe) == 0) {
      result.type = LookupValue(probe, "TYPE");
      result.label = LookupValue(probe, "LABEL", &result.has_label);
      result.label_raw = LookupValue(probe, "LABEL_RAW");
      result.version = LookupValue(probe, "VERSION");
      result.sec_type = LookupValue(probe, "SEC_TYPE");
      found = !result.type.empty();
    }
  }
  blkid_free_probe(probe);
  return found;
}

bool ProbePath(const std::string& path, ProbeResult& result) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool found = Probe(fd, result);
  ::close(fd);
  return found;
}

bool IsConvertibleType(const std::string& type) {
  return type == "ntfs" || type == "vfat" || type == "msdos";
}

// Block devices that carry a file system of interest, in the kernel's order.
std::vector<std::string> DiscoverVolumes() {
  std::vector<std::string> found;
  for (const KernelDevice& device : KernelDevices()) {
    if (device.blocks == 0) continue;
    ProbeResult result;
    if (ProbePath(device.node, result) && IsConvertibleType(result.type))
      found.push_back(CanonicalPath(device.node));
  }
  return found;
}

// ---------------------------------------------------------------------------
// The drive table
// ---------------------------------------------------------------------------

struct Request {
  char16_t letter = 0;
  std::string path;  // canonical
};

// "X=PATH;Y=PATH"; malformed entries are skipped.
std::vector<Request> EnvironmentBindings() {
  std::vector<Request> requests;
  const char* value = std::getenv("QUILLON_DRIVES");
  if (value == nullptr) return requests;
  std::string entry;
  std::istringstream entries(value);
  while (std::getline(entries, entry, ';')) {
    if (entry.size() < 3 || entry[1] != '=') continue;
    const char16_t letter = UpperLetter(static_cast<unsigned char>(entry[0]));
    if (letter == 0) continue;
    requests.push_back({letter, CanonicalPath(entry.substr(2))});
  }
  return requests;
}

// The device that holds "/"; only a block device bound to exactly this number is the
// system drive (the disk around a root partition is not).
bool IsSystemDevice(const std::string& path) {
  struct stat root;
  struct stat st;
  if (::stat("/", &root) != 0 || ::stat(path.c_str(), &st) != 0) return false;
  return S_ISBLK(st.st_mode) && st.st_rdev == root.st_dev;
}

// Bindings in order of precedence: the command line's (BindDrive), then the
// environment's, then discovered volumes on the free letters from C. A path is bound
// once, to the letter of its highest-precedence binding.
class DriveTable {
 public:
  char16_t Bind(char16_t letter, const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    EnsureLoaded();
    const std::string canonical = CanonicalPath(path);
    if (const DriveBinding* existing = FindPath(canonical); existing != nullptr) {
      const bool on_command_line = CommandLineLetter(canonical) != 0;
      if (on_command_line || letter == 0 || existing->letter == letter) {
        // Taking over a lower binding's letter keeps it through later reloads.
        if (!on_command_line) command_line_.push_back({existing->letter, canonical});
        return existing->letter;
      }
    }
    if (letter == 0) {
      letter = FreeLetterFrom(u'D');
      if (letter == 0) return 0;
    }
    for (const Request& request : command_line_) {
      if (request.letter == letter) return 0;
    }
    command_line_.push_back({letter, canonical});
    Compose();
    return letter;
  }

  void Reload(bool keep_command_line) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!keep_command_line) command_line_.clear();
    Load();
  }

  void Forget() {
    std::lock_guard<std::mutex> guard(mutex_);
    command_line_.clear();
    loaded_ = false;
  }

  std::vector<DriveBinding> List() {
    std::lock_guard<std::mutex> guard(mutex_);
    EnsureLoaded();
    return bindings_;
  }

 private:
  void EnsureLoaded() {
    if (!loaded_) Load();
  }

  void Load() {
    environment_ = EnvironmentBindings();
    discovered_ = DiscoveryDisabled() ? std::vector<std::string>() : DiscoverVolumes();
    loaded_ = true;
    Compose();
  }

  void Compose() {
    bindings_.clear();
    for (const Request& request : command_line_) Add(request.letter, request.path);
    for (const Request& request : environment_) {
      if (!Taken(request.letter) && FindPath(request.path) == nullptr) Add(request.letter, request.path);
    }
    for (const std::string& path : discovered_) {
      if (FindPath(path) != nullptr) continue;
      const char16_t letter = FreeLetterFrom(u'C');
      if (letter != 0) Add(letter, path);
    }
    std::sort(bindings_.begin(), bindings_.end(),
              [](const DriveBinding& a, const DriveBinding& b) { return a.letter < b.letter; });
  }

  void Add(char16_t letter, const std::string& path) {
    DriveBinding binding;
    binding.letter = letter;
    binding.path = path;
    binding.is_system = IsSystemDevice(path);
    bindings_.push_back(std::move(binding));
  }

  bool Taken(char16_t letter) const {
    return std::any_of(bindings_.begin(), bindings_.end(),
                       [letter](const DriveBinding& b) { return b.letter == letter; });
  }

  char16_t FreeLetterFrom(char16_t first) const {
    for (char16_t letter = first; letter <= u'Z'; ++letter) {
      if (!Taken(letter)) return letter;
    }
    return 0;
  }

  const DriveBinding* FindPath(const std::string& canonical) const {
    for (const DriveBinding& binding : bindings_) {
      if (binding.path == canonical) return &binding;
    }
    return nullptr;
  }

  char16_t CommandLineLetter(const std::string& canonical) const {
    for (const Request& request : command_line_) {
      if (request.path == canonical) return request.letter;
    }
    return 0;
  }

  std::mutex mutex_;
  bool loaded_ = false;
  std::vector<Request> command_line_;
  std::vector<Request> environment_;
  std::vector<std::string> discovered_;
  std::vector<DriveBinding> bindings_;
};

DriveTable& Drives() {
  static DriveTable table;
  return table;
}

// ---------------------------------------------------------------------------
// Volume information
// ---------------------------------------------------------------------------

// Without a VERSION from libblkid the boot sector decides: FAT32 has no fixed root
// directory and keeps its FAT size in the 32-bit field, so both 16-bit fields are 0.
bool BootSectorSaysFat32(int fd) {
  std::array<unsigned char, 512> sector{};
  if (::pread(fd, sector.data(), sector.size(), 0) != static_cast<ssize_t>(sector.size())) return false;
  const unsigned root_entries = sector[17] | (sector[18] << 8);
  const unsigned fat_size_16 = sector[22] | (sector[23] << 8);
  return root_entries == 0 && fat_size_16 == 0;
}

std::u16string FileSystemName(int fd, const ProbeResult& result) {
  if (result.type == "ntfs") return u"NTFS";
  if (result.type == "vfat" || result.type == "msdos") {
    if (!result.version.empty()) return result.version == "FAT32" ? u"FAT32" : u"FAT";
    if (result.sec_type.empty() && BootSectorSaysFat32(fd)) return u"FAT32";
    return u"FAT";
  }
  if (result.type == "exfat") return u"exFAT";
  std::string upper = result.type;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Utf8ToUtf16(upper);
}

// A FAT label is stored in the ANSI code page, padded with spaces, and libblkid
// passes its bytes through unconverted; the labels of other file systems it converts
// to UTF-8.
std::u16string VolumeLabel(int fd, const ProbeResult& result) {
  if (result.type == "vfat" || result.type == "msdos") {
    std::string bytes = result.label_raw.empty() ? result.label : result.label_raw;
    while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == 0)) bytes.pop_back();
    return AnsiToUtf16(bytes);
  }
  if (result.has_label && !result.label.empty()) return Utf8ToUtf16(result.label);
  if (result.type == "ntfs") return ReadNtfsLabel(fd).value_or(std::u16string());
  return std::u16string();
}

void CopyBounded(const std::u16string& text, char16_t* buffer, std::uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  std::copy_n(text.begin(), n, buffer);
  buffer[n] = 0;
}

}  // namespace

std::string DrivePath(char16_t letter) {
  letter = UpperLetter(letter);
  for (const DriveBinding& binding : Drives().List()) {
    if (binding.letter == letter) return binding.path;
  }
  return std::string();
}

void ReloadDrives(bool keep_command_line) {
  Drives().Reload(keep_command_line);
}

void ForgetDrives() {
  Drives().Forget();
}

// Disk numbers stay with their disk for the life of the process, as on Windows: a
// number is given when the disk is first seen, in the kernel's order, and is never
// given to another disk. Without that, a loop device attached or detached by another
// process would shift the numbers between finding a partition's disk and opening it,
// and a boot record write would reach the wrong disk. A disk that went away keeps
// its number with no device behind it; if its device numbers come back, that is a
// new disk with a new number.
std::vector<std::string> DiskTable() {
  struct Entry {
    std::string node;  // empty once the disk has gone
    unsigned major_number;
    unsigned minor_number;
  };
  static std::mutex mutex;
  static std::vector<Entry> table;
  std::lock_guard<std::mutex> lock(mutex);

  std::vector<KernelDevice> present;
  for (const KernelDevice& device : KernelDevices()) {
    // Unattached loop devices are listed with no size.
    if (device.blocks != 0 && IsWholeDisk(device)) present.push_back(device);
  }
  auto same = [](const Entry& e, const KernelDevice& d) {
    return e.major_number == d.major_number && e.minor_number == d.minor_number;
  };
  for (Entry& entry : table) {
    if (entry.node.empty()) continue;
    const bool still_there = std::any_of(present.begin(), present.end(),
                                         [&](const KernelDevice& d) { return same(entry, d); });
    if (!still_there) entry.node.clear();
  }
  for (const KernelDevice& device : present) {
    const bool known = std::any_of(table.begin(), table.end(),
                                   [&](const Entry& e) { return !e.node.empty() && same(e, device); });
    if (!known) table.push_back({device.node, device.major_number, device.minor_number});
  }

  std::vector<std::string> disks;
  disks.reserve(table.size());
  for (const Entry& entry : table) disks.push_back(entry.node);
  return disks;
}

}  // namespace posix

bool CanBindDrives() { return true; }

char16_t BindDrive(char16_t letter, const std::string& path) {
  if (path.empty()) return 0;
  if (letter != 0) {
    letter = posix::UpperLetter(letter);
    if (letter == 0) return 0;
  }
  return posix::Drives().Bind(letter, path);
}

char16_t FindDrive(const std::string& path) {
  const std::string canonical = posix::CanonicalPath(path);
  for (const DriveBinding& binding : posix::Drives().List()) {
    if (binding.path == canonical) return binding.letter;
  }
  return 0;
}

std::vector<DriveBinding> ListDrives() {
  return posix::Drives().List();
}

std::uint32_t GetLogicalDrives() {
  std::uint32_t mask = 0;
  for (const DriveBinding& binding : ListDrives()) mask |= 1u << (binding.letter - u'A');
  return mask;
}

std::uint32_t GetWindowsDirectory(char16_t* buffer, std::uint32_t size) {
  for (const DriveBinding& binding : ListDrives()) {
    if (!binding.is_system) continue;
    const char16_t root[] = {binding.letter, u':', u'\\', 0};
    // Too small a buffer gets the size it needs, terminator included.
    if (buffer == nullptr || size < 4) return 4;
    std::copy_n(root, 4, buffer);
    return 3;
  }
  return 0;
}

int GetWindowsMajorVersion() {
  return 6;
}

bool RawDiskNeedsDriver() {
  return false;
}

bool GetVolumeInformation(const std::u16string& root, char16_t* label, std::uint32_t label_size,
                          char16_t* fs_name, std::uint32_t fs_name_size) {
  posix::CopyBounded(u"", label, label_size);
  posix::CopyBounded(u"", fs_name, fs_name_size);
  const bool is_root =
      root.size() == 3 && root[1] == u':' && root[2] == u'\\' && posix::UpperLetter(root[0]) != 0;
  const std::string path = is_root ? posix::DrivePath(root[0]) : std::string();
  if (path.empty()) {
    SetLastError(posix::kErrorPathNotFound);
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  posix::ProbeResult result;
  if (!posix::Probe(fd, result)) {
    ::close(fd);
    SetLastError(posix::kErrorUnrecognizedVolume);
    return false;
  }
  posix::CopyBounded(posix::FileSystemName(fd, result), fs_name, fs_name_size);
  posix::CopyBounded(posix::VolumeLabel(fd, result), label, label_size);
  ::close(fd);
  return true;
}

}  // namespace plat

namespace plat {

namespace {

constexpr std::int32_t kStatusObjectNameNotFound = static_cast<std::int32_t>(0xC0000034u);
constexpr std::int32_t kStatusInvalidHandle = static_cast<std::int32_t>(0xC0000008u);

std::int32_t NoNamespace() {
  SetLastError(posix::kErrorFileNotFound);
  return kStatusObjectNameNotFound;
}

std::int32_t NoObject() {
  SetLastError(posix::kErrorInvalidHandle);
  return kStatusInvalidHandle;
}

}  // namespace

// Raw access to a disk is never refused here (RawDiskNeedsDriver is false), so the
// engine writes sector 0 itself: there is no second way.
int SetPartitionType(int, std::int64_t, std::uint8_t, std::uint8_t) { return 0; }

// There is no object namespace here: nothing opens, so nothing can be queried.
std::int32_t OpenSymbolicLinkObject(const std::u16string&, Handle* link) {
  if (link != nullptr) *link = kInvalidHandle;
  return NoNamespace();
}
std::int32_t QuerySymbolicLinkObject(Handle, char16_t*, std::uint32_t) { return NoObject(); }
bool CloseObject(Handle) {
  SetLastError(posix::kErrorInvalidHandle);
  return false;
}

}  // namespace plat
