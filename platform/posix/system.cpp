// Process and system services on POSIX: the last error, the program's folder, system
// facts for the log, clocks, debugger output, the ANSI code page and its conversions,
// and synchronous messages.
#include <fcntl.h>
#include <iconv.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/posix/posix.h"

#include "Utf"

namespace plat {

namespace {

thread_local std::uint32_t t_last_error = 0;

// ---------------------------------------------------------------------------
// The ANSI code page
// ---------------------------------------------------------------------------

constexpr std::uint32_t kDefaultCodePage = 936;

std::uint32_t CodePageFromEnvironment() {
  const char* value = std::getenv("QUILLON_CODEPAGE");
  if (value == nullptr || *value == 0) return kDefaultCodePage;
  char* end = nullptr;
  const unsigned long cp = std::strtoul(value, &end, 10);
  if (*end != 0 || cp == 0 || cp > 0xFFFFu) return kDefaultCodePage;
  return static_cast<std::uint32_t>(cp);
}

std::atomic<std::uint32_t>& CodePage() {
  static std::atomic<std::uint32_t> code_page{CodePageFromEnvironment()};
  return code_page;
}

std::string IconvName(std::uint32_t code_page) {
  switch (code_page) {
    case 65001:
      return "UTF-8";
    case 20127:
      return "ASCII";
    case 28591:
      return "ISO-8859-1";
  }
  return "CP" + std::to_string(code_page);
}

// One converter pair per thread for the code page in use: iconv descriptors carry
// shift state and must not be shared between threads.
class Converters {
 public:
  ~Converters() { Close(); }

  // The descriptor for the direction asked, (iconv_t)-1 when iconv lacks the code page.
  iconv_t Get(bool to_ansi) {
    const std::uint32_t cp = GetAnsiCodePage();
    if (cp != code_page_) {
      Close();
      code_page_ = cp;
      const std::string name = IconvName(cp);
      to_ansi_ = ::iconv_open(name.c_str(), "UTF-16LE");
      from_ansi_ = ::iconv_open("UTF-16LE", name.c_str());
    }
    const iconv_t cd = to_ansi ? to_ansi_ : from_ansi_;
    if (cd != kNone) ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return cd;
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

  void Close() {
    if (to_ansi_ != kNone) ::iconv_close(to_ansi_);
    if (from_ansi_ != kNone) ::iconv_close(from_ansi_);
    to_ansi_ = from_ansi_ = kNone;
    code_page_ = 0;
  }

  std::uint32_t code_page_ = 0;
  iconv_t to_ansi_ = kNone;
  iconv_t from_ansi_ = kNone;
};

Converters& ThreadConverters() {
  thread_local Converters converters;
  return converters;
}

// Runs iconv over the whole input. A sequence the target cannot hold, or a malformed
// one in the source, is replaced by `unknown` and skipped by `skip` bytes (one
// character of the source).
template <typename SkipFn>
std::string Convert(iconv_t cd, std::string input, const std::string& unknown, SkipFn skip) {
  std::string out;
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  char* in = input.data();
  std::size_t in_left = input.size();
  char buffer[1024];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t r = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, dst - buffer);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ: an unconvertible or malformed character; EINVAL: a truncated one at the end.
    const std::size_t n = errno == EINVAL ? in_left : std::min(in_left, skip(in, in_left));
    out += unknown;
    in += n;
    in_left -= n;
  }
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, dst - buffer);
  return out;
}

// ---------------------------------------------------------------------------
// System facts
// ---------------------------------------------------------------------------

std::string OsReleasePrettyName() {
  std::ifstream file("/etc/os-release");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::string();
}

// A "Key:   123 kB" line of /proc/meminfo, in bytes; 0 when absent.
std::uint64_t MemInfoBytes(const std::string& key) {
  std::ifstream file("/proc/meminfo");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Last error
// ---------------------------------------------------------------------------

std::uint32_t GetLastError() {
  return t_last_error;
}
void SetLastError(std::uint32_t code) {
  t_last_error = code;
}

namespace posix {

void SetLastErrorFromErrno(int err) {
  std::uint32_t code = kErrorGenFailure;
  switch (err) {
    case 0:
      code = 0;
      break;
    case ENOENT:
      code = kErrorFileNotFound;
      break;
    case ENOTDIR:
      code = kErrorPathNotFound;
      break;
    case EACCES:
    case EPERM:
    case EISDIR:
      code = kErrorAccessDenied;
      break;
    case EBADF:
      code = kErrorInvalidHandle;
      break;
    case ENOMEM:
      code = kErrorNotEnoughMemory;
      break;
    case EROFS:
      code = kErrorWriteProtect;
      break;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      code = kErrorNotReady;
      break;
    case EBUSY:
      code = kErrorBusy;
      break;
    case ETXTBSY:
      code = kErrorSharingViolation;
      break;
    case EWOULDBLOCK:
      code = kErrorLockViolation;
      break;
    case ENOSPC:
    case EFBIG:
      code = kErrorDiskFull;
      break;
    case EINVAL:
      code = kErrorInvalidParameter;
      break;
    case ENOTTY:
    case ENOSYS:
      code = kErrorInvalidFunction;
      break;
    case EOPNOTSUPP:
      code = kErrorNotSupported;
      break;
    case EEXIST:
      code = kErrorAlreadyExists;
      break;
    case ENAMETOOLONG:
      code = kErrorFilenameTooLong;
      break;
    case EIO:
      code = kErrorIoDevice;
      break;
  }
  SetLastError(code);
}

std::string Utf16ToUtf8(const std::u16string& text) { return utf::ToUtf8(text); }

std::u16string Utf8ToUtf16(const std::string& text) { return utf::ToUtf16(text); }

}  // namespace posix

// ---------------------------------------------------------------------------
// Program folder and files
// ---------------------------------------------------------------------------

std::u16string ModulePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::u16string();
  return posix::Utf8ToUtf16(std::string(buffer, static_cast<std::size_t>(n)));
}

std::u16string ProgramFolder() {
  const std::u16string module = ModulePath();
  const std::size_t slash = module.rfind(u'/');
  if (slash == std::u16string::npos) return std::u16string();
  return slash == 0 ? std::u16string(u"/") : module.substr(0, slash);
}

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  if (folder.back() == u'/') return folder + name;
  return folder + u'/' + name;
}

bool FileExists(const std::u16string& path) {
  struct stat st;
  if (::stat(posix::Utf16ToUtf8(path).c_str(), &st) == 0) return true;
  posix::SetLastErrorFromErrno(errno);
  return false;
}

bool CreateDirectory(const std::u16string& path) {
  const std::string narrow = posix::Utf16ToUtf8(path);
  if (::mkdir(narrow.c_str(), 0755) == 0) return true;
  const int err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(narrow.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  posix::SetLastErrorFromErrno(err);
  return false;
}

std::u16string FallbackLogFolder() {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return std::u16string();
  }
  // The parents are made here, so that the caller's single CreateDirectory of the log
  // folder itself succeeds on a fresh account.
  std::string path;
  for (std::size_t start = 1; start <= base.size(); ++start) {
    const std::size_t slash = base.find('/', start);
    path = base.substr(0, slash);
    ::mkdir(path.c_str(), 0755);
    if (slash == std::string::npos) break;
    start = slash;
  }
  const std::string quillon = base + "/quillon";
  ::mkdir(quillon.c_str(), 0755);
  return posix::Utf8ToUtf16(quillon + "/log");
}

// ---------------------------------------------------------------------------
// System facts, time, debugger output
// ---------------------------------------------------------------------------

bool ReadSystemFacts(SystemFacts& facts) {
  struct utsname names;
  if (::uname(&names) != 0) return false;
  facts.product_name = OsReleasePrettyName();
  if (facts.product_name.empty()) facts.product_name = names.sysname;
  facts.os_version = names.release;
  facts.service_package = names.version;
  // One character by count: GCC 12 at -O3 warns falsely (-Wrestrict) on the literal.
  facts.system_root.assign(1, '/');
  facts.processor_architecture = names.machine;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  facts.processor_count = std::to_string(online > 0 ? online : 1);
  facts.total_memory = MemInfoBytes("MemTotal");
  facts.available_memory = MemInfoBytes("MemAvailable");
  return true;
}

// Swap space is no file of a volume the engine converts: a swap file on a mounted
// volume keeps the volume busy, which the lock already refuses.
bool ReadPagingFiles(std::string& files) {
  files.clear();
  return false;
}

LocalTime GetLocalTime() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const time_t now = ts.tv_sec;
  struct tm parts;
  ::localtime_r(&now, &parts);
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1,  parts.tm_mday,
                   parts.tm_hour,        parts.tm_min,      parts.tm_sec,
                   static_cast<int>(ts.tv_nsec / 1000000)};
}

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSecondsPerHour = 3600;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back: the
// calendar repeats every 400 years (146,097 days); counted from 1 March, the leap day
// ends each year.
std::int64_t DaysOfDate(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

LocalTime LocalTimeOfSeconds(std::int64_t local_seconds) {
  std::int64_t days = local_seconds / kSecondsPerDay;
  std::int64_t rest = local_seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t day_of_era = shifted - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const auto year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  return LocalTime{year,
                   month,
                   day,
                   static_cast<int>(rest / kSecondsPerHour),
                   static_cast<int>(rest % kSecondsPerHour / 60),
                   static_cast<int>(rest % 60),
                   0};
}

// The local clock at an instant, by the zone rules: local seconds counted as if every
// day had 86,400 of them, minus the instant, is the zone's offset then (a zone that
// counts leap seconds shows them as a changed offset).
bool OffsetAt(std::int64_t utc_seconds, std::int64_t* offset, struct tm* parts) {
  const auto instant = static_cast<time_t>(utc_seconds);
  if (static_cast<std::int64_t>(instant) != utc_seconds || ::localtime_r(&instant, parts) == nullptr)
    return false;
  const std::int64_t local =
      DaysOfDate(std::int64_t{parts->tm_year} + 1900, parts->tm_mon + 1, parts->tm_mday) * kSecondsPerDay +
      parts->tm_hour * kSecondsPerHour + parts->tm_min * 60 + parts->tm_sec;
  *offset = local - utc_seconds;
  return true;
}

// localtime_r reads the zone only once per process, so a TZ changed since (the tests
// set it) needs tzset; but tzset stats /etc/localtime on every call when TZ is unset,
// which at three times a file costs more than the conversion of a small file, so it
// runs only when TZ is not what it was at the last call.
//
// The zone's offset is kept for the hours of UTC asked for: when the offset at the
// first and at the last second of an hour is the same, it holds for the whole hour
// (zone rules change the offset at most once in an hour, never forth and back), and
// every instant of that hour is the instant plus that offset, without localtime_r and
// its lock. An hour whose offset changes inside it, or whose clock shows a leap
// second, goes to localtime_r second by second.
class ZoneHours {
 public:
  bool ToLocal(std::int64_t utc_seconds, LocalTime* local) {
    const std::lock_guard<std::mutex> lock(guard_);
    ReadZoneWhenChanged();
    std::int64_t hour = utc_seconds / kSecondsPerHour;
    if (utc_seconds % kSecondsPerHour < 0) --hour;
    Hour& slot = hours_[static_cast<std::size_t>(hour) % hours_.size()];
    if (!slot.Known || slot.Number != hour) Learn(hour, &slot);
    if (slot.Known && slot.Steady) {
      *local = LocalTimeOfSeconds(utc_seconds + slot.Offset);
      return true;
    }
    std::int64_t offset = 0;
    struct tm parts;
    if (!OffsetAt(utc_seconds, &offset, &parts)) return false;
    *local = LocalTime{
        parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, 0};
    return true;
  }

 private:
  struct Hour {
    bool Known = false;
    bool Steady = false;  // one offset for the whole hour
    std::int64_t Number = 0;
    std::int64_t Offset = 0;
  };

  void ReadZoneWhenChanged() {
    const char* tz = std::getenv("TZ");
    const bool same = read_ && (tz == nullptr ? !had_tz_ : had_tz_ && last_ == tz);
    if (same) return;
    ::tzset();
    read_ = true;
    had_tz_ = tz != nullptr;
    last_ = tz == nullptr ? std::string() : std::string(tz);
    hours_.fill(Hour());
  }

  static void Learn(std::int64_t hour, Hour* slot) {
    *slot = Hour();
    if (hour > INT64_MAX / kSecondsPerHour - 1 || hour < INT64_MIN / kSecondsPerHour + 1) return;
    const std::int64_t first = hour * kSecondsPerHour;
    std::int64_t at_first = 0;
    std::int64_t at_last = 0;
    struct tm first_parts;
    struct tm last_parts;
    if (!OffsetAt(first, &at_first, &first_parts) ||
        !OffsetAt(first + kSecondsPerHour - 1, &at_last, &last_parts))
      return;
    slot->Known = true;
    slot->Number = hour;
    slot->Offset = at_first;
    slot->Steady = at_first == at_last && first_parts.tm_sec < 60 && last_parts.tm_sec < 60;
  }

  std::mutex guard_;
  bool read_ = false;
  bool had_tz_ = false;
  std::string last_;
  std::array<Hour, 256> hours_{};
};

}  // namespace

bool UtcToLocalTime(std::int64_t utc_seconds, LocalTime* local) {
  static ZoneHours* const zone = new ZoneHours;
  return zone->ToLocal(utc_seconds, local);
}

std::uint32_t GetTickCount() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms =
      static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // Wraps after 49.7 days, as the Windows counter does.
  return static_cast<std::uint32_t>(ms);
}

void OutputDebugString(const char* text) {
  if (text == nullptr || std::getenv("QUILLON_DEBUG") == nullptr) return;
  std::fputs(text, stderr);
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

std::uint32_t GetAnsiCodePage() {
  return CodePage().load();
}
void SetAnsiCodePage(std::uint32_t code_page) {
  CodePage().store(code_page);
}

std::string Utf16ToAnsi(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  // A character is one UTF-16 unit, or two for a surrogate pair.
  auto skip = [](const char* in, std::size_t left) -> std::size_t {
    if (left < 4) return 2;
    const unsigned unit = static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8);
    const unsigned next = static_cast<unsigned char>(in[2]) | (static_cast<unsigned char>(in[3]) << 8);
    const bool pair = unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF;
    return pair ? 4 : 2;
  };
  return Convert(ThreadConverters().Get(true), std::move(bytes), "?", skip);
}

std::u16string AnsiToUtf16(const std::string& text) {
  // A malformed byte of a multi-byte code page counts as one character.
  auto skip = [](const char*, std::size_t) -> std::size_t { return 1; };
  const std::string bytes = Convert(ThreadConverters().Get(false), text, std::string("?\0", 2), skip);
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return out;
}

bool IsAnsiLeadByte(unsigned char byte) {
  switch (GetAnsiCodePage()) {
    case 932:  // Shift JIS
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case 936:  // GBK
    case 949:  // Unified Hangul
    case 950:  // Big5
      return byte >= 0x81 && byte <= 0xFE;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

std::intptr_t SendMessage(Window window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  if (window == nullptr) return 0;
  return window->OnMessage(message, wparam, lparam);
}

}  // namespace plat

namespace plat {

std::u16string UndoFolder() {
  // The log's fallback makes $XDG_STATE_HOME/quillon; the undo files live beside it.
  const std::u16string log = FallbackLogFolder();
  if (log.empty()) return {};
  const std::string folder = posix::Utf16ToUtf8(log.substr(0, log.size() - 4)) + "/undo";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return posix::Utf8ToUtf16(folder);
}

bool FlushFolder(const std::u16string& folder) {
  const int fd = ::open(posix::Utf16ToUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) posix::SetLastErrorFromErrno(errno);
  ::close(fd);
  return ok;
}

bool DeleteFile(const std::u16string& path) {
  if (::unlink(posix::Utf16ToUtf8(path).c_str()) == 0) return true;
  posix::SetLastErrorFromErrno(errno);
  return false;
}

std::int64_t FreeBytesAt(const std::u16string& path) {
  struct statvfs st {};
  if (::statvfs(posix::Utf16ToUtf8(path).c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

}  // namespace plat
