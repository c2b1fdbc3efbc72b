// The dry run: the process-wide switch, the copy-on-write overlays of the volumes and
// disks written under it, and the tally of what they would have written.
//
// A dry run must run every step of a conversion for real, and later steps read what
// earlier ones wrote, so the writes cannot simply be dropped. Each device written
// under the switch gets one overlay, shared by every handle opened on it while the
// switch was on:
//
//   real device (opened read-only)   |AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA|
//   overlay ranges                   |    [BB]      [BBBBBBBB]          [B]   |
//   what a read sees                 |AAAABBAAAAAAAABBBBBBBBAAAAAAAAAAAABAAAA|
//
// The written bytes live at their own offsets in a sparse scratch file, unlinked as
// soon as it is made, so it costs only what was written and vanishes with the last
// handle (or with the process, however it ends).
#include "platform/posix/overlay.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/posix.h"

namespace plat::posix {

namespace {

std::atomic<bool> g_dry_run{false};

// The overlays alive now, by device path, and what the closed ones wrote since the
// switch was last turned on.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<WriteOverlay>> live;
  std::map<std::string, DryRunWrites> closed;
  bool scratch_failed = false;
};

Registry& Overlays() {
  static Registry registry;
  return registry;
}

void NoteScratchFailure() {
  Registry& r = Overlays();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.scratch_failed = true;
}

// TMPDIR, else /var/tmp rather than /tmp: a conversion moves a lot of data, and /tmp
// is often memory.
std::string ScratchFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] != 0) return tmpdir;
  return "/var/tmp";
}

void Accumulate(DryRunWrites& into, std::uint64_t bytes, std::uint64_t ranges) {
  into.bytes += bytes;
  into.ranges += ranges;
}

}  // namespace

std::shared_ptr<WriteOverlay> WriteOverlay::Attach(const std::string& path, bool is_block) {
  Registry& r = Overlays();
  std::lock_guard<std::mutex> guard(r.mutex);
  std::weak_ptr<WriteOverlay>& slot = r.live[path];
  if (std::shared_ptr<WriteOverlay> existing = slot.lock()) return existing;
  auto overlay = std::make_shared<WriteOverlay>(path, is_block);
  slot = overlay;
  return overlay;
}

WriteOverlay::~WriteOverlay() {
  if (scratch_fd_ >= 0) ::close(scratch_fd_);
  Registry& r = Overlays();
  std::lock_guard<std::mutex> guard(r.mutex);
  DryRunWrites& tally = r.closed[path_];
  tally.path = path_;
  Accumulate(tally, WrittenBytesLocked(), ranges_.size());
  // A newer overlay of the same path may already have taken the slot.
  const auto it = r.live.find(path_);
  if (it != r.live.end() && it->second.expired()) r.live.erase(it);
}

bool WriteOverlay::BaseSize(int base_fd, std::int64_t& size) const {
  if (is_block_) {
    std::uint64_t bytes = 0;
    if (::ioctl(base_fd, BLKGETSIZE64, &bytes) != 0) return false;
    size = static_cast<std::int64_t>(bytes);
    return true;
  }
  struct stat st;
  if (::fstat(base_fd, &st) != 0) return false;
  size = st.st_size;
  return true;
}

bool WriteOverlay::Size(int base_fd, std::int64_t& size) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!BaseSize(base_fd, size)) return false;
  if (!is_block_) size = std::max(size, high_water_);
  return true;
}

bool WriteOverlay::OpenScratch() {
  if (scratch_fd_ >= 0) return true;
  std::string name = ScratchFolder() + "/quillon-dry-run-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back(0);
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::unlink(buffer.data());
  scratch_fd_ = fd;
  return true;
}

// The real bytes of [from, to). Past the end of a file (which the overlay has made
// longer) a real file would read zeros, and so does this.
bool WriteOverlay::ReadBase(int base_fd, std::int64_t from, std::int64_t to, char* out) {
  while (from < to) {
    const ssize_t n = ::pread(base_fd, out, static_cast<std::size_t>(to - from), from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      std::memset(out, 0, static_cast<std::size_t>(to - from));
      return true;
    }
    from += n;
    out += n;
  }
  return true;
}

bool WriteOverlay::ReadScratch(std::int64_t from, std::int64_t to, char* out) {
  while (from < to) {
    const ssize_t n = ::pread(scratch_fd_, out, static_cast<std::size_t>(to - from), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Every written range is in the scratch file; coming up short means it is not.
      if (n == 0) errno = EIO;
      return false;
    }
    from += n;
    out += n;
  }
  return true;
}

bool WriteOverlay::Read(int base_fd, std::int64_t offset, void* out, std::uint32_t size, std::uint32_t& done) {
  done = 0;
  std::lock_guard<std::mutex> guard(mutex_);
  std::int64_t logical = 0;
  if (!BaseSize(base_fd, logical)) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!is_block_) logical = std::max(logical, high_water_);
  // The end of the device or file: what lies before it is the result.
  const std::int64_t end = offset >= logical ? offset : std::min<std::int64_t>(offset + size, logical);
  char* const bytes = static_cast<char*>(out);

  // The first written range that ends after the offset.
  auto it = ranges_.upper_bound(offset);
  if (it != ranges_.begin() && std::prev(it)->second > offset) --it;
  std::int64_t at = offset;
  while (at < end) {
    char* const into = bytes + (at - offset);
    if (it != ranges_.end() && it->first <= at) {
      const std::int64_t stop = std::min(it->second, end);
      if (!ReadScratch(at, stop, into)) {
        SetLastErrorFromErrno(errno);
        return false;
      }
      at = stop;
      ++it;
      continue;
    }
    const std::int64_t stop = it != ranges_.end() ? std::min(it->first, end) : end;
    if (!ReadBase(base_fd, at, stop, into)) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    at = stop;
  }
  done = static_cast<std::uint32_t>(end - offset);
  return true;
}

bool WriteOverlay::Write(int base_fd, std::int64_t offset, const void* in, std::uint32_t size,
                         std::uint32_t& done) {
  done = 0;
  std::lock_guard<std::mutex> guard(mutex_);
  std::int64_t count = size;
  if (is_block_) {
    // A device ends where it ends: a write running into its end is short, one that
    // starts there fails, as the real write would.
    std::int64_t device_size = 0;
    if (!BaseSize(base_fd, device_size)) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    count = std::min<std::int64_t>(count, std::max<std::int64_t>(0, device_size - offset));
    if (count == 0 && size != 0) {
      SetLastErrorFromErrno(ENOSPC);
      return false;
    }
  }
  if (count == 0) return true;
  if (!OpenScratch()) {
    const int err = errno;
    NoteScratchFailure();
    SetLastErrorFromErrno(err);
    return false;
  }
  const char* from = static_cast<const char*>(in);
  std::int64_t written = 0;
  while (written < count) {
    const ssize_t n = ::pwrite(scratch_fd_, from + written, static_cast<std::size_t>(count - written),
                               offset + written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The scratch space ran out: the write fails whole, and the ranges stay as they
      // were, so nothing half-written is ever read back.
      const int err = n < 0 ? errno : ENOSPC;
      NoteScratchFailure();
      SetLastErrorFromErrno(err);
      return false;
    }
    written += n;
  }
  AddRange(offset, offset + count);
  high_water_ = std::max(high_water_, offset + count);
  done = static_cast<std::uint32_t>(count);
  return true;
}

// Merges [from, to) into the ranges, joining every range it overlaps or touches.
void WriteOverlay::AddRange(std::int64_t from, std::int64_t to) {
  auto it = ranges_.upper_bound(from);
  if (it != ranges_.begin() && std::prev(it)->second >= from) --it;
  while (it != ranges_.end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(from, to);
}

std::uint64_t WriteOverlay::WrittenBytesLocked() const {
  std::uint64_t total = 0;
  for (const auto& [from, to] : ranges_) total += static_cast<std::uint64_t>(to - from);
  return total;
}

std::uint64_t WriteOverlay::WrittenBytes() {
  std::lock_guard<std::mutex> guard(mutex_);
  return WrittenBytesLocked();
}

std::uint64_t WriteOverlay::RangeCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return ranges_.size();
}

}  // namespace plat::posix

namespace plat {

void SetDryRun(bool on) {
  if (on) {
    posix::Registry& r = posix::Overlays();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.closed.clear();
    r.scratch_failed = false;
  }
  posix::g_dry_run = on;
}

bool IsDryRun() { return posix::g_dry_run; }

DryRunTally GetDryRunTally() {
  DryRunTally tally;
  std::vector<std::shared_ptr<posix::WriteOverlay>> live;
  std::map<std::string, DryRunWrites> by_path;
  {
    posix::Registry& r = posix::Overlays();
    std::lock_guard<std::mutex> guard(r.mutex);
    by_path = r.closed;
    tally.scratch_failed = r.scratch_failed;
    for (const auto& entry : r.live) {
      if (std::shared_ptr<posix::WriteOverlay> overlay = entry.second.lock()) live.push_back(std::move(overlay));
    }
  }
  // Outside the registry's lock: the last reference to an overlay may go here, and
  // its destructor takes that lock.
  for (const std::shared_ptr<posix::WriteOverlay>& overlay : live) {
    DryRunWrites& writes = by_path[overlay->path()];
    writes.path = overlay->path();
    posix::Accumulate(writes, overlay->WrittenBytes(), overlay->RangeCount());
  }
  live.clear();
  // Handles that only read, or wrote nothing, leave nothing to report.
  for (const auto& entry : by_path) {
    if (entry.second.bytes != 0) tally.writes.push_back(entry.second);
  }
  return tally;
}

}  // namespace plat
