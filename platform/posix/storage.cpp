// What a volume path stands for on the machine: the bytes it shows, the file or device
// that holds them, and every other name that shows some of the same bytes (the loop
// devices over an image, the whole disk of a partition); and, as /proc tells, which
// processes use them. The volume lock and the dismount rest on this: a lock taken
// through one name must keep out a conversion through any other.
#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/posix/posix.h"

namespace plat::posix {

namespace {

constexpr std::int64_t kSysfsSectorBytes = 512;
// Longest command line a refusal quotes.
constexpr std::size_t kCommandLimit = 120;

std::string RealPathOf(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::string FirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

std::string WholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream all;
  all << f.rdbuf();
  return all.str();
}

bool ReadNumber(const std::string& path, std::int64_t& value) {
  std::ifstream f(path);
  return static_cast<bool>(f >> value);
}

std::optional<dev_t> ParseDev(const std::string& text) {
  unsigned major_num = 0, minor_num = 0;
  char colon = 0;
  if (std::sscanf(text.c_str(), "%u%c%u", &major_num, &colon, &minor_num) != 3 || colon != ':')
    return std::nullopt;
  return makedev(major_num, minor_num);
}

std::string SysDirOf(dev_t dev) {
  return RealPathOf("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
}

std::string BaseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

bool Overlaps(std::int64_t a_begin, std::int64_t a_end, std::int64_t b_begin, std::int64_t b_end) {
  return a_begin < b_end && b_begin < a_end;
}

void AddUnique(std::vector<dev_t>& list, dev_t d) {
  if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
}

// A partition of a whole block device, from sysfs, in bytes from the device's start.
struct SysPartition {
  dev_t dev = 0;
  std::string name;
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

std::vector<SysPartition> PartitionsOf(const std::string& sys_dir) {
  std::vector<SysPartition> parts;
  DIR* dir = ::opendir(sys_dir.c_str());
  if (dir == nullptr) return parts;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string sub = sys_dir + "/" + e->d_name;
    if (::access((sub + "/partition").c_str(), F_OK) != 0) continue;
    const auto d = ParseDev(FirstLine(sub + "/dev"));
    std::int64_t start = 0, size = 0;
    if (!d || !ReadNumber(sub + "/start", start) || !ReadNumber(sub + "/size", size)) continue;
    parts.push_back({*d, e->d_name, start * kSysfsSectorBytes, (start + size) * kSysfsSectorBytes});
  }
  ::closedir(dir);
  return parts;
}

// A bound loop device: the file behind it, known by device and inode, and the bytes
// of that file it shows.
struct LoopBacking {
  std::string name;  // "loop3"
  dev_t dev = 0;     // the loop device
  dev_t file_dev = 0;
  ino_t file_ino = 0;
  bool regular = false;
  std::string file_path;  // empty when the path no longer names that file
  // A loop device over a block device instead: that device's number.
  dev_t backing_rdev = 0;
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

// The loop driver's own record of its backing file (device and inode, or the device
// number when it is a block device), which stays true when the file is renamed or
// deleted; sysfs keeps only the path it was given.
bool LoopStatus(const std::string& node, dev_t& file_dev, ino_t& file_ino, dev_t& rdev) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  loop_info64 info{};
  const bool ok = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  ::close(fd);
  if (!ok) return false;
  file_dev = static_cast<dev_t>(info.lo_device);
  file_ino = static_cast<ino_t>(info.lo_inode);
  rdev = static_cast<dev_t>(info.lo_rdevice);
  return true;
}

std::optional<LoopBacking> ReadLoop(const std::string& name) {
  const std::string sys_dir = "/sys/block/" + name;
  std::string path = FirstLine(sys_dir + "/loop/backing_file");
  if (path.empty()) return std::nullopt;
  LoopBacking loop;
  loop.name = name;
  const auto d = ParseDev(FirstLine(sys_dir + "/dev"));
  std::int64_t offset = 0, sectors = 0;
  if (!d || !ReadNumber(sys_dir + "/size", sectors)) return std::nullopt;
  ReadNumber(sys_dir + "/loop/offset", offset);
  loop.dev = *d;
  loop.begin = offset;
  loop.end = offset + sectors * kSysfsSectorBytes;

  dev_t backing_rdev = 0;
  const bool have_status = LoopStatus("/dev/" + name, loop.file_dev, loop.file_ino, backing_rdev);
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  struct stat st {};
  if (have_status ? backing_rdev != 0 : ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    loop.backing_rdev = have_status ? backing_rdev : st.st_rdev;
    return loop;
  }
  const bool have_path = ::stat(path.c_str(), &st) == 0 &&
                         (!have_status || (st.st_dev == loop.file_dev && st.st_ino == loop.file_ino));
  if (have_path) {
    loop.file_dev = st.st_dev;
    loop.file_ino = st.st_ino;
    loop.regular = S_ISREG(st.st_mode);
    loop.file_path = RealPathOf(path);
  } else if (have_status) {
    // The file was renamed or deleted: it is still known by device and inode, though
    // no path leads to it. (A device behind a loop device keeps its path.)
    loop.regular = true;
  } else {
    return std::nullopt;
  }
  return loop;
}

std::vector<LoopBacking> BoundLoops() {
  std::vector<LoopBacking> loops;
  DIR* dir = ::opendir("/sys/block");
  if (dir == nullptr) return loops;
  while (dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).substr(0, 4) != "loop") continue;
    if (auto loop = ReadLoop(e->d_name)) loops.push_back(std::move(*loop));
  }
  ::closedir(dir);
  return loops;
}

// The loop devices over the storage's file that show some of its bytes (other than
// the volume's own disk), with their partitions that do.
void AddOtherNames(Storage& s) {
  for (const LoopBacking& loop : BoundLoops()) {
    if (!loop.regular || loop.file_dev != s.file_dev || loop.file_ino != s.file_ino) continue;
    if (s.is_block && loop.dev == s.whole) continue;
    if (!Overlaps(loop.begin, loop.end, s.begin, s.end)) continue;
    s.others.push_back({loop.dev, "/dev/" + loop.name});
    AddUnique(s.devices, loop.dev);
    AddUnique(s.other_devices, loop.dev);
    for (const SysPartition& p : PartitionsOf("/sys/block/" + loop.name)) {
      if (!Overlaps(loop.begin + p.begin, loop.begin + p.end, s.begin, s.end)) continue;
      AddUnique(s.devices, p.dev);
      AddUnique(s.other_devices, p.dev);
    }
  }
}

// The loop devices over the volume's own block device: through them, the same bytes
// go around the device's cache.
void AddLoopsOverDevice(Storage& s) {
  for (const LoopBacking& loop : BoundLoops()) {
    if (loop.backing_rdev == 0 || loop.backing_rdev != s.device) continue;
    s.others.push_back({loop.dev, "/dev/" + loop.name});
    AddUnique(s.devices, loop.dev);
    AddUnique(s.other_devices, loop.dev);
    for (const SysPartition& p : PartitionsOf("/sys/block/" + loop.name)) {
      AddUnique(s.devices, p.dev);
      AddUnique(s.other_devices, p.dev);
    }
  }
}

bool IdentifyBlock(Storage& s, dev_t rdev) {
  s.is_block = true;
  s.device = rdev;
  s.whole = rdev;
  s.devices.push_back(rdev);
  const std::string sys_dir = SysDirOf(rdev);
  std::int64_t part_start = 0, part_size = 0;
  if (::access((sys_dir + "/partition").c_str(), F_OK) == 0 && ReadNumber(sys_dir + "/start", part_start) &&
      ReadNumber(sys_dir + "/size", part_size)) {
    s.is_partition = true;
    s.disk_sys_dir = sys_dir.substr(0, sys_dir.rfind('/'));
    const auto whole = ParseDev(FirstLine(s.disk_sys_dir + "/dev"));
    if (!whole) return false;
    s.whole = *whole;
    // A writer of the whole disk writes the partition too; its other partitions are
    // other volumes.
    s.devices.push_back(s.whole);
    s.part_begin = part_start * kSysfsSectorBytes;
    s.part_end = (part_start + part_size) * kSysfsSectorBytes;
  } else {
    for (const SysPartition& p : PartitionsOf(sys_dir)) s.devices.push_back(p.dev);
  }
  AddLoopsOverDevice(s);
  // A loop device (or a partition of one) shows bytes of its backing file, or of the
  // block device behind it, which is held with it.
  const std::string disk_name = BaseName(s.is_partition ? s.disk_sys_dir : sys_dir);
  if (disk_name.rfind("loop", 0) != 0) return true;
  const std::optional<LoopBacking> loop = ReadLoop(disk_name);
  if (loop && loop->backing_rdev != 0) {
    s.others.push_back({loop->backing_rdev, DeviceName(loop->backing_rdev)});
    AddUnique(s.devices, loop->backing_rdev);
    return true;
  }
  if (!loop || !loop->regular) return true;
  s.has_file = true;
  s.file_dev = loop->file_dev;
  s.file_ino = loop->file_ino;
  s.file_path = loop->file_path;
  s.begin = loop->begin + (s.is_partition ? s.part_begin : 0);
  s.end = s.is_partition ? loop->begin + s.part_end : loop->end;
  AddOtherNames(s);
  return true;
}

}  // namespace

Storage IdentifyStorage(const std::string& path) {
  Storage s;
  s.real_path = RealPathOf(path);
  struct stat st {};
  if (::stat(s.real_path.c_str(), &st) != 0) return s;
  if (S_ISBLK(st.st_mode)) {
    if (!IdentifyBlock(s, st.st_rdev)) return s;
  } else if (S_ISREG(st.st_mode)) {
    s.has_file = true;
    s.file_dev = st.st_dev;
    s.file_ino = st.st_ino;
    s.file_path = s.real_path;
    s.begin = 0;
    s.end = st.st_size;
    AddOtherNames(s);
  } else {
    return s;
  }
  s.valid = true;
  return s;
}

std::string DeviceName(dev_t dev) {
  const std::string sys_dir = SysDirOf(dev);
  if (sys_dir.rfind("/sys/", 0) != 0) return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  return "/dev/" + BaseName(sys_dir);
}

// ---------------------------------------------------------------------------
// Partition tables
// ---------------------------------------------------------------------------

std::string FindOverlappingPartition(const Storage& s) {
  if (!s.is_partition) return {};
  const std::string disk = DeviceName(s.whole);
  auto sectors = [](std::int64_t begin, std::int64_t end) {
    return "sectors " + std::to_string(begin / kSysfsSectorBytes) + " to " +
           std::to_string(end / kSysfsSectorBytes - 1);
  };
  const std::string mine = DeviceName(s.device) + " (" + sectors(s.part_begin, s.part_end) + ")";
  // The kernel's partitions...
  for (const SysPartition& p : PartitionsOf(s.disk_sys_dir)) {
    if (p.dev == s.device || p.end - p.begin <= 2 * kSysfsSectorBytes) continue;
    if (!Overlaps(p.begin, p.end, s.part_begin, s.part_end)) continue;
    std::string text = "The partition table of " + disk;
    text += " lets /dev/" + p.name;
    text += " (" + sectors(p.begin, p.end);
    text += ") overlap " + mine;
    text += ": a conversion of one would overwrite the other.";
    return text;
  }
  // ...and the table on the disk, which may hold entries that the kernel refused to
  // add because they overlap. Extended partitions only contain others.
  std::string found;
  blkid_probe probe = blkid_new_probe_from_filename(disk.c_str());
  if (probe == nullptr) return found;
  blkid_probe_enable_superblocks(probe, 0);
  blkid_probe_enable_partitions(probe, 1);
  if (blkid_partlist list = blkid_probe_get_partitions(probe); list != nullptr) {
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count && found.empty(); ++i) {
      blkid_partition part = blkid_partlist_get_partition(list, i);
      if (part == nullptr || blkid_partition_is_extended(part)) continue;
      const std::int64_t begin = blkid_partition_get_start(part) * kSysfsSectorBytes;
      const std::int64_t end = begin + blkid_partition_get_size(part) * kSysfsSectorBytes;
      if (begin == s.part_begin && end == s.part_end) continue;  // this partition's own entry
      if (end - begin <= 0 || !Overlaps(begin, end, s.part_begin, s.part_end)) continue;
      found = "The partition table of " + disk;
      found += " has an entry, partition " + std::to_string(blkid_partition_get_partno(part));
      found += " (" + sectors(begin, end);
      found += "), that overlaps " + mine;
      found += ": a conversion of one would overwrite the other.";
    }
  }
  blkid_free_probe(probe);
  return found;
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

std::string ProcessCommand(pid_t pid) {
  std::string text = WholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) text = FirstLine("/proc/" + std::to_string(pid) + "/comm");
  if (text.size() > kCommandLimit) text = text.substr(0, kCommandLimit - 3) + "...";
  return text;
}

bool IsThisProgram(pid_t pid) {
  const std::string mine = RealPathOf("/proc/self/exe");
  const std::string theirs = RealPathOf("/proc/" + std::to_string(pid) + "/exe");
  return theirs == mine;
}

std::string DescribeProcess(pid_t pid) {
  std::string text = "process " + std::to_string(pid);
  const std::string command = ProcessCommand(pid);
  if (!command.empty()) text += " (" + command + ")";
  if (pid != ::getpid() && IsThisProgram(pid)) text = "another conversion, " + text;
  return text;
}

std::vector<pid_t> FlockHolders(dev_t dev, ino_t ino) {
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952856 0 EOF"; blocked waiters have "->".
  std::vector<pid_t> pids;
  std::ifstream f("/proc/locks");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, id;
    long pid = 0;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->") continue;
    if (kind != "FLOCK" || !(fields >> mode >> access >> pid >> id) || pid <= 0) continue;
    unsigned major_num = 0, minor_num = 0;
    unsigned long long inode = 0;
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &major_num, &minor_num, &inode) != 3) continue;
    if (makedev(major_num, minor_num) != dev || inode != ino) continue;
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

namespace {

// What an open descriptor of another process refers to. The cached attributes do:
// type, device and inode need no answer from a file server or a FUSE daemon, so a
// hung one cannot stall the scan.
struct OpenTarget {
  mode_t type = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
};

// `link` is a path, or a name within the folder open as `dir`: the descriptors of a
// process are stated through their folder, so that every one of the machine's open
// files is one lookup of one name, not a walk of its whole path.
bool StatOpenTarget(const std::string& link, OpenTarget& t, int dir = AT_FDCWD) {
  struct statx sx {};
  if (::statx(dir, link.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) != 0) return false;
  t.type = sx.stx_mode & S_IFMT;
  t.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  t.ino = sx.stx_ino;
  t.rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  return true;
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

bool IsNumber(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One open descriptor (or, with dirs, the working and root folder) of a process.
struct OpenEntry {
  pid_t pid = 0;
  std::string fd;  // the descriptor's number, or "cwd" / "root"
  OpenTarget target;
};

// Calls visit for what every process (but this one, unless include_self) has open,
// until it returns true.
template <typename Visit>
void VisitOpenFiles(bool with_dirs, bool include_self, Visit visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = ::getpid();
  bool stop = false;
  while (!stop) {
    dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (!IsNumber(e->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid == self && !include_self) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    OpenEntry entry;
    entry.pid = pid;
    if (with_dirs) {
      for (const char* name : {"cwd", "root"}) {
        entry.fd = name;
        if (!stop && StatOpenTarget(base + "/" + name, entry.target)) stop = visit(entry);
      }
    }
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;  // gone, or not ours to read
    while (!stop) {
      dirent* f = ::readdir(fds);
      if (f == nullptr) break;
      if (f->d_name[0] == '.') continue;
      entry.fd = f->d_name;
      if (StatOpenTarget(entry.fd, entry.target, ::dirfd(fds))) stop = visit(entry);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
}

bool EntryWrites(const OpenEntry& e) {
  return FdInfoSaysWritable("/proc/" + std::to_string(e.pid) + "/fdinfo/" + e.fd);
}

bool ContainsDev(const std::vector<dev_t>& list, dev_t d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}

}  // namespace

std::optional<ProcessUse> FindUseElsewhere(const Storage& s, bool writers_only) {
  std::optional<ProcessUse> found;
  if (!s.valid) return found;
  VisitOpenFiles(false, false, [&](const OpenEntry& e) {
    const OpenTarget& t = e.target;
    if (!writers_only && S_ISBLK(t.type) && ContainsDev(s.other_devices, t.rdev)) {
      found = ProcessUse{e.pid, DeviceName(t.rdev), EntryWrites(e)};
    } else if (S_ISBLK(t.type) && ContainsDev(s.devices, t.rdev)) {
      if (EntryWrites(e)) found = ProcessUse{e.pid, DeviceName(t.rdev), true};
    } else if (S_ISREG(t.type) && s.has_file && t.dev == s.file_dev && t.ino == s.file_ino) {
      if (EntryWrites(e))
        found = ProcessUse{e.pid, s.file_path.empty() ? "its image file" : s.file_path, true};
    }
    return found.has_value();
  });
  return found;
}

std::vector<ProcessUse> OpenersOf(const std::vector<dev_t>& devices) {
  std::vector<ProcessUse> users;
  // A holder in this very process (a second handle) is named too.
  VisitOpenFiles(false, true, [&](const OpenEntry& e) {
    if (S_ISBLK(e.target.type) && ContainsDev(devices, e.target.rdev))
      users.push_back({e.pid, DeviceName(e.target.rdev), EntryWrites(e)});
    return false;
  });
  return users;
}

std::vector<pid_t> UsersOfMount(dev_t devno) {
  std::vector<pid_t> pids;
  VisitOpenFiles(true, false, [&](const OpenEntry& e) {
    if (e.target.dev == devno && std::find(pids.begin(), pids.end(), e.pid) == pids.end())
      pids.push_back(e.pid);
    return false;
  });
  return pids;
}

}  // namespace plat::posix
