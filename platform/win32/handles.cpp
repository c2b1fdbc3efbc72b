// Handles on Windows: CreateFile, the file pointer, reads, writes, flushes and device
// controls over the system's own calls, and the dry run's copy-on-write overlays of
// volumes and disks.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/win32/win32.h"

namespace plat {

namespace win32 {

namespace {

constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";
// Scratch memory the overlays of one dry run may take before writes fail.
constexpr std::uint64_t kScratchLimit = std::uint64_t{1} << 30;

std::atomic<bool> g_dry_run{false};

struct DryRunHandle {
  std::shared_ptr<Overlay> overlay;
  bool writable = false;
};

// The overlays alive now, by device name, what the closed ones wrote since the switch
// was last turned on, and the handles opened under the dry run.
struct Registry {
  std::mutex mutex;
  std::map<std::u16string, std::weak_ptr<Overlay>> live;
  std::map<std::string, DryRunWrites> closed;
  std::map<Handle, DryRunHandle> handles;
  std::uint64_t scratch_bytes = 0;
  bool scratch_failed = false;
};

Registry& Overlays() {
  static Registry registry;
  return registry;
}

std::u16string UpperDevice(std::u16string_view path) {
  std::u16string upper(path);
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return upper;
}

bool IsDeviceName(const std::u16string& path) {
  return std::u16string_view(path).substr(0, kDevicePrefix.size()) == kDevicePrefix;
}

DryRunHandle FindDryRunHandle(Handle h) {
  Registry& r = Overlays();
  std::lock_guard<std::mutex> guard(r.mutex);
  const auto it = r.handles.find(h);
  return it == r.handles.end() ? DryRunHandle{} : it->second;
}

bool CurrentPosition(HANDLE h, std::int64_t& position) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER now{};
  if (!::SetFilePointerEx(h, zero, &now, FILE_CURRENT)) return false;
  position = now.QuadPart;
  return true;
}

// The size of a volume, a disk or a file; false when the system cannot say.
bool DeviceLength(HANDLE h, std::int64_t& length) {
  GET_LENGTH_INFORMATION info{};
  DWORD returned = 0;
  if (::DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &returned, nullptr)) {
    length = info.Length.QuadPart;
    return true;
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return false;
  length = size.QuadPart;
  return true;
}

void Accumulate(DryRunWrites& into, std::uint64_t bytes, std::uint64_t ranges) {
  into.bytes += bytes;
  into.ranges += ranges;
}

}  // namespace

std::shared_ptr<Overlay> Overlay::Attach(const std::u16string& device) {
  Registry& r = Overlays();
  std::lock_guard<std::mutex> guard(r.mutex);
  std::weak_ptr<Overlay>& slot = r.live[device];
  if (std::shared_ptr<Overlay> existing = slot.lock()) return existing;
  auto overlay = std::make_shared<Overlay>(device);
  slot = overlay;
  return overlay;
}

Overlay::~Overlay() {
  Registry& r = Overlays();
  std::lock_guard<std::mutex> guard(r.mutex);
  const std::string name = Utf16ToUtf8(device_);
  DryRunWrites& tally = r.closed[name];
  tally.path = name;
  std::uint64_t bytes = 0;
  for (const auto& [from, to] : ranges_) bytes += static_cast<std::uint64_t>(to - from);
  Accumulate(tally, bytes, ranges_.size());
  const std::uint64_t pages = pages_.size() * static_cast<std::uint64_t>(kPage);
  r.scratch_bytes -= std::min(r.scratch_bytes, pages);
  // A newer overlay of the same device may already have taken the slot.
  const auto it = r.live.find(device_);
  if (it != r.live.end() && it->second.expired()) r.live.erase(it);
}

void Overlay::Patch(std::int64_t offset, void* data, std::uint32_t size) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto* out = static_cast<char*>(data);
  const std::int64_t end = offset + size;
  // Only the written ranges are laid over; the rest of a page holds nothing.
  auto it = ranges_.upper_bound(offset);
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->first < end; ++it) {
    const std::int64_t from = std::max(offset, it->first);
    const std::int64_t to = std::min(end, it->second);
    for (std::int64_t at = from; at < to;) {
      const std::int64_t page = at / kPage;
      const std::int64_t in_page = at % kPage;
      const std::int64_t n = std::min(to - at, kPage - in_page);
      const auto found = pages_.find(page);
      if (found != pages_.end())
        std::memcpy(out + (at - offset), found->second.get() + in_page, static_cast<std::size_t>(n));
      at += n;
    }
  }
}

bool Overlay::Store(std::int64_t offset, const void* data, std::uint32_t size) {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::int64_t end = offset + size;
  // Every page the write needs is made first, so that a failed write changes nothing.
  std::int64_t missing = 0;
  for (std::int64_t page = offset / kPage; page * kPage < end; ++page)
    missing += pages_.count(page) == 0 ? 1 : 0;
  {
    Registry& r = Overlays();
    std::lock_guard<std::mutex> registry_guard(r.mutex);
    const std::uint64_t need = static_cast<std::uint64_t>(missing) * kPage;
    if (r.scratch_bytes + need > kScratchLimit) {
      r.scratch_failed = true;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    r.scratch_bytes += need;
  }
  const auto* in = static_cast<const char*>(data);
  for (std::int64_t at = offset; at < end;) {
    const std::int64_t page = at / kPage;
    const std::int64_t in_page = at % kPage;
    const std::int64_t n = std::min(end - at, kPage - in_page);
    std::unique_ptr<char[]>& slot = pages_[page];
    if (slot == nullptr) slot = std::make_unique<char[]>(kPage);
    std::memcpy(slot.get() + in_page, in + (at - offset), static_cast<std::size_t>(n));
    at += n;
  }
  AddRange(offset, end);
  return true;
}

// Merges [from, to) into the ranges, joining every range it overlaps or touches.
void Overlay::AddRange(std::int64_t from, std::int64_t to) {
  auto it = ranges_.upper_bound(from);
  if (it != ranges_.begin() && std::prev(it)->second >= from) --it;
  while (it != ranges_.end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(from, to);
}

std::uint64_t Overlay::WrittenBytes() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::uint64_t total = 0;
  for (const auto& [from, to] : ranges_) total += static_cast<std::uint64_t>(to - from);
  return total;
}

std::uint64_t Overlay::RangeCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return ranges_.size();
}

std::shared_ptr<Overlay> OverlayOf(Handle h) {
  return FindDryRunHandle(h).overlay;
}

}  // namespace win32

Handle CreateFile(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                  std::uint32_t disposition) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return kInvalidHandle;
  }
  if (disposition != kOpenExisting && disposition != kCreateAlways) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kInvalidHandle;
  }
  // Under the dry run a volume or disk is opened for reading only; what is written to
  // it goes to the overlay that all its handles share.
  const bool dry_run = IsDryRun() && win32::IsDeviceName(path);
  if (dry_run && disposition == kCreateAlways) {
    SetLastError(ERROR_ACCESS_DENIED);
    return kInvalidHandle;
  }
  const DWORD native_access = dry_run ? GENERIC_READ : access;
  const HANDLE h = ::CreateFileW(win32::Wide(path), native_access, share, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kInvalidHandle;
  const Handle handle = win32::FromNative(h);
  if (dry_run) {
    const DWORD error = ::GetLastError();
    std::shared_ptr<win32::Overlay> overlay = win32::Overlay::Attach(win32::UpperDevice(path));
    win32::Registry& r = win32::Overlays();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.handles[handle] = win32::DryRunHandle{std::move(overlay), (access & kGenericWrite) != 0};
    ::SetLastError(error);
  }
  return handle;
}

bool CloseHandle(Handle h) {
  // -1 names the running process to the system, which CloseHandle accepts.
  if (!IsOpen(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The registry's lock may touch the last error; a successful close leaves it alone.
  const DWORD error = ::GetLastError();
  std::shared_ptr<win32::Overlay> overlay;
  {
    win32::Registry& r = win32::Overlays();
    std::lock_guard<std::mutex> guard(r.mutex);
    const auto it = r.handles.find(h);
    if (it != r.handles.end()) {
      overlay = std::move(it->second.overlay);
      r.handles.erase(it);
    }
  }
  // Outside the registry's lock: the overlay's destructor takes it.
  overlay.reset();
  ::SetLastError(error);
  return ::CloseHandle(win32::ToNative(h)) != 0;
}

std::uint32_t SetFilePointer(Handle h, std::int32_t distance_low, std::int32_t* distance_high,
                             std::uint32_t method) {
  LONG high = distance_high != nullptr ? *distance_high : 0;
  const DWORD low =
      ::SetFilePointer(win32::ToNative(h), distance_low, distance_high != nullptr ? &high : nullptr, method);
  if (distance_high != nullptr && !(low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR))
    *distance_high = high;
  return low;
}

bool ReadFile(Handle h, void* buffer, std::uint32_t bytes, std::uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  const std::shared_ptr<win32::Overlay> overlay = win32::OverlayOf(h);
  std::int64_t position = 0;
  if (overlay != nullptr && !win32::CurrentPosition(win32::ToNative(h), position)) return false;
  DWORD done = 0;
  if (!::ReadFile(win32::ToNative(h), buffer, bytes, &done, nullptr)) return false;
  if (overlay != nullptr) overlay->Patch(position, buffer, done);
  if (transferred != nullptr) *transferred = done;
  return true;
}

bool WriteFile(Handle h, const void* buffer, std::uint32_t bytes, std::uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  const win32::DryRunHandle dry = win32::FindDryRunHandle(h);
  if (dry.overlay == nullptr) {
    DWORD done = 0;
    if (!::WriteFile(win32::ToNative(h), buffer, bytes, &done, nullptr)) return false;
    if (transferred != nullptr) *transferred = done;
    return true;
  }
  if (!dry.writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const HANDLE native = win32::ToNative(h);
  std::int64_t position = 0;
  if (!win32::CurrentPosition(native, position)) return false;
  // A volume keeps its size: a write that runs into its end is cut there.
  std::uint32_t count = bytes;
  std::int64_t length = 0;
  if (win32::DeviceLength(native, length)) {
    if (position >= length && bytes > 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    count = static_cast<std::uint32_t>(std::min<std::int64_t>(bytes, length - position));
  }
  if (!dry.overlay->Store(position, buffer, count)) return false;
  LARGE_INTEGER move{};
  move.QuadPart = count;
  if (!::SetFilePointerEx(native, move, nullptr, FILE_CURRENT)) return false;
  if (transferred != nullptr) *transferred = count;
  return true;
}

bool GetDeviceLength(Handle h, std::int64_t* length) {
  std::int64_t bytes = 0;
  if (!win32::DeviceLength(win32::ToNative(h), bytes)) return false;
  *length = bytes;
  return true;
}

bool FlushFileBuffers(Handle h) {
  const win32::DryRunHandle dry = win32::FindDryRunHandle(h);
  if (dry.overlay == nullptr) return ::FlushFileBuffers(win32::ToNative(h)) != 0;
  // The overlay's bytes need not outlive the process.
  if (dry.writable) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                     std::uint32_t out_size, std::uint32_t* returned, void* overlapped) {
  if (returned != nullptr) *returned = 0;
  if (win32::OverlayOf(h) != nullptr) {
    // A dry run dismounts nothing (the lock, which is real, already keeps others
    // out) and changes no file's compression.
    if (code == kFsctlDismountVolume) return true;
    if (code == kFsctlSetCompression) {
      SetLastError(ERROR_WRITE_PROTECT);
      return false;
    }
  }
  DWORD done = 0;
  const BOOL ok = ::DeviceIoControl(win32::ToNative(h), code, const_cast<void*>(in), in_size, out, out_size,
                                    &done, static_cast<OVERLAPPED*>(overlapped));
  if (returned != nullptr) *returned = done;
  return ok != 0;
}

void SetDryRun(bool on) {
  if (on) {
    win32::Registry& r = win32::Overlays();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.closed.clear();
    r.scratch_failed = false;
  }
  win32::g_dry_run = on;
}

bool IsDryRun() {
  return win32::g_dry_run;
}

DryRunTally GetDryRunTally() {
  DryRunTally tally;
  std::vector<std::shared_ptr<win32::Overlay>> live;
  std::map<std::string, DryRunWrites> by_path;
  {
    win32::Registry& r = win32::Overlays();
    std::lock_guard<std::mutex> guard(r.mutex);
    by_path = r.closed;
    tally.scratch_failed = r.scratch_failed;
    for (const auto& entry : r.live) {
      if (std::shared_ptr<win32::Overlay> overlay = entry.second.lock()) live.push_back(std::move(overlay));
    }
  }
  for (const std::shared_ptr<win32::Overlay>& overlay : live) {
    const std::string name = win32::Utf16ToUtf8(overlay->device());
    DryRunWrites& writes = by_path[name];
    writes.path = name;
    win32::Accumulate(writes, overlay->WrittenBytes(), overlay->RangeCount());
  }
  live.clear();
  for (const auto& entry : by_path) {
    if (entry.second.bytes != 0) tally.writes.push_back(entry.second);
  }
  return tally;
}

}  // namespace plat
