// Helpers shared by the tests: temporary folders, shell commands, sparse images, loop
// devices and ntfs-3g mounts, each cleaned up by its destructor.
#pragma once

#ifdef _WIN32
#include <process.h>
#endif
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testutil {

struct CommandResult {
  int status = -1;  // exit code, or -1 when the command could not run
  std::string output;  // stdout and stderr together
};

// Runs a shell command, capturing its output.
inline CommandResult Run(const std::string& command) {
  CommandResult r;
#ifdef _WIN32
  FILE* p = ::_popen((command + " 2>&1").c_str(), "r");
#else
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
#endif
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
#ifdef _WIN32
  r.status = ::_pclose(p);
#else
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
  return r;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // The first free numbered name: create_directory fails on one that exists.
    static int next = 0;
    const auto base = std::filesystem::temp_directory_path();
    for (int tries = 0; tries < 1000 && path_.empty(); ++tries) {
      const auto candidate = base / ("quillon-test-" + std::to_string(::_getpid()) + "-" + std::to_string(next++));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
#endif
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A sparse file of the given size.
inline bool MakeSparseFile(const std::string& path, std::uint64_t bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.close();
  std::error_code ec;
  std::filesystem::resize_file(path, bytes, ec);
  return !ec;
}

// mkntfs on an image file; extra options are passed through ("-c 4096 -L label").
inline bool MakeNtfsImage(const std::string& path, std::uint64_t bytes, const std::string& options = "") {
  if (!MakeSparseFile(path, bytes)) return false;
  return Run("mkntfs -F -q -f " + options + " " + Quote(path)).status == 0;
}

// mkfs.fat -F 32 on an image file.
inline bool MakeFat32Image(const std::string& path, std::uint64_t bytes, const std::string& options = "") {
  if (!MakeSparseFile(path, bytes)) return false;
  return Run("mkfs.fat -F 32 " + options + " " + Quote(path)).status == 0;
}

#ifndef _WIN32
// A loop device over an image (with its partitions scanned when `partitions`).
// Without udev the kernel's partitions get no /dev nodes: they are added with partx
// when the scan found none and their nodes made from sysfs, and removed again.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image, bool partitions = false) {
    auto r = Run(std::string("losetup --find --show ") + (partitions ? "-P " : "") + Quote(image));
    if (r.status != 0) return;
    device_ = r.output.substr(0, r.output.find('\n'));
    if (partitions) MakePartitionNodes();
  }
  ~LoopDevice() {
    if (device_.empty()) return;
    for (const std::string& node : nodes_) ::unlink(node.c_str());
    if (!nodes_.empty()) Run("partx -d " + Quote(device_));
    Run("losetup -d " + Quote(device_));
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool ok() const { return !device_.empty(); }
  const std::string& device() const { return device_; }
  // "/dev/loop3p1" for partition 1.
  std::string partition(int n) const { return device_ + "p" + std::to_string(n); }

 private:
  void MakePartitionNodes() {
    const std::string name = device_.substr(device_.rfind('/') + 1);
    const std::string sys = "/sys/block/" + name;
    auto has_partitions = [&] {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(sys, ec))
        if (e.path().filename().string().rfind(name + "p", 0) == 0) return true;
      return false;
    };
    if (!has_partitions()) Run("partx -a " + Quote(device_));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sys, ec)) {
      const std::string part = e.path().filename().string();
      if (part.rfind(name + "p", 0) != 0) continue;
      const std::string node = "/dev/" + part;
      struct stat st;
      if (::stat(node.c_str(), &st) == 0) continue;
      unsigned major = 0, minor = 0;
      std::ifstream dev(e.path() / "dev");
      char colon = 0;
      if (!(dev >> major >> colon >> minor)) continue;
      if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(major, minor)) == 0) nodes_.push_back(node);
    }
  }

  std::string device_;
  std::vector<std::string> nodes_;
};

// An ntfs-3g mount of a device or image on a fresh folder; unmounted (if still
// mounted) by the destructor.
class NtfsMount {
 public:
  explicit NtfsMount(const std::string& source, const std::string& options = "") : source_(source) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-mnt-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (::mkdtemp(buf.data()) == nullptr) return;
    point_ = buf.data();
    std::string cmd = "ntfs-3g " + (options.empty() ? "" : "-o " + options + " ") + Quote(source) + " " + Quote(point_);
    mounted_ = Run(cmd).status == 0;
  }
  ~NtfsMount() {
    Unmount();
    std::error_code ec;
    if (!point_.empty()) std::filesystem::remove(point_, ec);
  }
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& point() const { return point_; }
  bool IsMounted() const { return Run("mountpoint -q " + Quote(point_)).status == 0; }
  void Unmount() {
    if (!point_.empty() && IsMounted()) Run("umount " + Quote(point_));
    mounted_ = false;
  }

 private:
  std::string source_;
  std::string point_;
  bool mounted_ = false;
};

// True when no process holds the file open, waiting up to `seconds` for that: ntfs-3g
// returns from umount of an image file before its daemon has written the last of it.
inline bool WaitUntilClosed(const std::string& path, int seconds = 10) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return false;
  for (int tries = 0; tries <= seconds * 10; ++tries) {
    bool open = false;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code fd_ec;
      for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec) == target) open = true;
        if (open) break;
      }
      if (open) break;
    }
    if (!open) return true;
    ::usleep(100 * 1000);
  }
  return false;
}

#endif  // _WIN32

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// SHA-256 of a file as hex, without holding the file in memory; empty on failure.
inline std::string Sha256(const std::string& path) {
  auto r = Run("sha256sum " + Quote(path));
  if (r.status != 0) return std::string();
  return r.output.substr(0, r.output.find(' '));
}

// The SHA-256 of an image's data extents with their offsets: the image is byte for
// byte what it was when this digest is, and a 2 TiB sparse image is hashed in
// seconds (a write into a hole, even of zeros, changes it too).
inline std::string DataDigest(const std::string& path) {
  static const char* const kScript =
      "import hashlib, os, sys\n"
      "h = hashlib.sha256()\n"
      "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
      "end = os.fstat(fd).st_size\n"
      "h.update(str(end).encode())\n"
      "at = 0\n"
      "while at < end:\n"
      "    try:\n"
      "        at = os.lseek(fd, at, os.SEEK_DATA)\n"
      "    except OSError:\n"
      "        break\n"
      "    stop = os.lseek(fd, at, os.SEEK_HOLE)\n"
      "    h.update(b'@%d:%d' % (at, stop))\n"
      "    while at < stop:\n"
      "        chunk = os.pread(fd, min(1 << 24, stop - at), at)\n"
      "        h.update(chunk)\n"
      "        at += len(chunk)\n"
      "print(h.hexdigest())\n";
  const auto r = testutil::Run("python3 -c " + Quote(kScript) + " " + Quote(path));
  if (r.status != 0) return std::string();
  return r.output;
}

#ifndef _WIN32
// Sets TZ for the test, and so for every command it runs, and puts the old value
// back at its end.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};
#endif  // _WIN32

}  // namespace testutil
