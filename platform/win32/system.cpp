// Process and system services on Windows: the last error, the program's folder, the
// log's system facts from the registry, clocks, debugger output, the ANSI code page
// and its conversions, and synchronous messages.
#include <algorithm>
#include <cstdint>
#include <atomic>
#include <vector>

#include "platform/win32/win32.h"

namespace plat {

namespace win32 {

namespace {

std::u16string WideFromCodePage(UINT code_page, DWORD flags, std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed = ::MultiByteToWideChar(code_page, flags, text.data(), size, nullptr, 0);
  if (needed <= 0) return {};
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  ::MultiByteToWideChar(code_page, flags, text.data(), size, Wide(out.data()), needed);
  return out;
}

std::string NarrowToCodePage(UINT code_page, std::u16string_view input) {
  if (input.empty()) return {};
  // UTF-8 takes no default character: unpaired surrogates become U+FFFD.
  const bool utf8 = code_page == CP_UTF8;
  // A character outside the BMP is one character that the ANSI code pages lack: one
  // '?', not one for each half of its surrogate pair.
  std::u16string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const bool pair = !utf8 && i + 1 < input.size() && input[i] >= 0xD800 && input[i] <= 0xDBFF &&
                      input[i + 1] >= 0xDC00 && input[i + 1] <= 0xDFFF;
    text += pair ? u'\uFFFF' : input[i];
    if (pair) ++i;
  }
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int size = static_cast<int>(text.size());
  const char kUnknown[] = "?";
  const int needed =
      ::WideCharToMultiByte(code_page, 0, wide, size, nullptr, 0, utf8 ? nullptr : kUnknown, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(code_page, 0, wide, size, out.data(), needed, utf8 ? nullptr : kUnknown, nullptr);
  return out;
}

// 0: the system's ANSI code page; anything else was set by SetAnsiCodePage.
std::atomic<std::uint32_t> g_code_page{0};

// A value of a registry key read as narrow text into a zeroed buffer of `size` bytes;
// empty when it cannot be read.
std::string ReadValue(HKEY key, const char* name, DWORD size) {
  std::vector<char> buffer(size + 1, '\0');
  DWORD type = 0;
  DWORD bytes = size;
  if (::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) !=
      ERROR_SUCCESS)
    return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  return std::string(buffer.data());
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  return NarrowToCodePage(CP_UTF8, text);
}

std::u16string Utf8ToUtf16(std::string_view text) {
  return WideFromCodePage(CP_UTF8, 0, text);
}

}  // namespace win32

// ---------------------------------------------------------------------------
// Last error
// ---------------------------------------------------------------------------

std::uint32_t GetLastError() {
  return ::GetLastError();
}
void SetLastError(std::uint32_t code) {
  ::SetLastError(code);
}

// ---------------------------------------------------------------------------
// Program folder and files
// ---------------------------------------------------------------------------

std::u16string ModulePath() {
  // Paths may be longer than MAX_PATH; the buffer grows until the name fits.
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, win32::Wide(path.data()), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

std::u16string ProgramFolder() {
  const std::u16string module = ModulePath();
  const std::size_t slash = module.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return {};
  // "C:\quillon.exe" lives in "C:\".
  return slash == 2 && module[1] == u':' ? module.substr(0, 3) : module.substr(0, slash);
}

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  if (folder.back() == u'\\' || folder.back() == u'/') return folder + name;
  return folder + u'\\' + name;
}

bool FileExists(const std::u16string& path) {
  return ::GetFileAttributesW(win32::Wide(path)) != INVALID_FILE_ATTRIBUTES;
}

bool CreateDirectory(const std::u16string& path) {
  if (::CreateDirectoryW(win32::Wide(path), nullptr)) return true;
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(win32::Wide(path));
  if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return true;
  ::SetLastError(error);
  return false;
}

// The log belongs beside the program, which runs as an administrator there: there is
// no other place.
std::u16string FallbackLogFolder() {
  return {};
}

// ---------------------------------------------------------------------------
// System facts, time, debugger output
// ---------------------------------------------------------------------------

bool ReadSystemFacts(SystemFacts& facts) {
  HKEY version = nullptr;
  HKEY environment = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ,
                      &version) != ERROR_SUCCESS)
    return false;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager\\Environment",
                      0, KEY_READ, &environment) != ERROR_SUCCESS) {
    ::RegCloseKey(version);
    return false;
  }
  facts.product_name = win32::ReadValue(version, "ProductName", 128);
  facts.service_package = win32::ReadValue(version, "CSDVersion", 128);
  facts.os_version = win32::ReadValue(version, "CurrentVersion", 8);
  facts.system_root = win32::ReadValue(version, "SystemRoot", 256);
  facts.processor_architecture = win32::ReadValue(environment, "PROCESSOR_ARCHITECTURE", 32);
  facts.processor_count = win32::ReadValue(environment, "NUMBER_OF_PROCESSORS", 4);
  ::RegCloseKey(environment);
  ::RegCloseKey(version);
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (::GlobalMemoryStatusEx(&memory)) {
    facts.total_memory = memory.ullTotalPhys;
    facts.available_memory = memory.ullAvailPhys;
  }
  return true;
}

bool ReadPagingFiles(std::string& files) { return ReadPagingFileValue("PagingFiles", files); }

bool ReadPagingFileValue(const char* value_name, std::string& files) {
  files.clear();
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "System\\CurrentControlSet\\Control\\Session Manager\\Memory Management", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
    return false;
  // The size first, then the value into a zeroed buffer 512 bytes larger: the value
  // may grow in between, and it is zero-terminated whatever the system wrote.
  DWORD type = 0;
  DWORD size = 0;
  bool ok = ::RegQueryValueExA(key, value_name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
  if (ok) {
    std::vector<char> buffer(size + 512, '\0');
    DWORD bytes = size + 512;
    ok = ::RegQueryValueExA(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                            &bytes) == ERROR_SUCCESS &&
         (type == REG_MULTI_SZ || type == REG_SZ);
    if (ok) {
      std::size_t end = std::min<std::size_t>(bytes, buffer.size());
      while (end > 0 && buffer[end - 1] == '\0') --end;
      files.assign(buffer.data(), end);
    }
  }
  ::RegCloseKey(key);
  return ok;
}

LocalTime GetLocalTime() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

bool UtcToLocalTime(std::int64_t utc_seconds, LocalTime* local) {
  // FILETIME counts 100 ns units from 1601-01-01 UTC; the system's zone rules apply
  // as they stood at that instant.
  constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
  constexpr std::int64_t kUnitsPerSecond = 10000000;
  if (utc_seconds < -kSecondsFrom1601To1970 || utc_seconds > (INT64_MAX / kUnitsPerSecond) - kSecondsFrom1601To1970)
    return false;
  const auto units = static_cast<std::uint64_t>((utc_seconds + kSecondsFrom1601To1970) * kUnitsPerSecond);
  FILETIME file_time{static_cast<DWORD>(units & 0xFFFFFFFFu), static_cast<DWORD>(units >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME there{};
  if (!::FileTimeToSystemTime(&file_time, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &there))
    return false;
  *local = LocalTime{there.wYear, there.wMonth, there.wDay, there.wHour, there.wMinute, there.wSecond, 0};
  return true;
}

std::uint32_t GetTickCount() {
  return ::GetTickCount();
}

void OutputDebugString(const char* text) {
  if (text != nullptr) ::OutputDebugStringA(text);
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

std::uint32_t GetAnsiCodePage() {
  const std::uint32_t chosen = win32::g_code_page.load();
  return chosen != 0 ? chosen : ::GetACP();
}

void SetAnsiCodePage(std::uint32_t code_page) {
  win32::g_code_page.store(code_page);
}

std::string Utf16ToAnsi(const std::u16string& text) {
  return win32::NarrowToCodePage(GetAnsiCodePage(), text);
}

std::u16string AnsiToUtf16(const std::string& text) {
  // A byte the code page does not define becomes the default character; UTF-8 gives
  // U+FFFD for malformed input.
  return win32::WideFromCodePage(GetAnsiCodePage(), 0, text);
}

bool IsAnsiLeadByte(unsigned char byte) {
  return ::IsDBCSLeadByteEx(GetAnsiCodePage(), byte) != 0;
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

// Beside the log: the folder "undo" beside the program.
std::u16string UndoFolder() {
  const std::u16string folder = JoinPath(ProgramFolder(), u"undo");
  return CreateDirectory(folder) ? folder : std::u16string();
}

// NTFS writes a file's metadata with the file when FlushFileBuffers flushes it.
bool FlushFolder(const std::u16string& /*folder*/) { return true; }

bool DeleteFile(const std::u16string& path) { return ::DeleteFileW(win32::Wide(path)) != 0; }

std::int64_t FreeBytesAt(const std::u16string& path) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(win32::Wide(path), &available, nullptr, nullptr)) return -1;
  return static_cast<std::int64_t>(available.QuadPart);
}

// The volume of a path is its volume mount point's drive letter.
int PathOnDrive(const std::u16string& path, char16_t letter) {
  std::u16string full(1024, u'\0');
  const DWORD n = ::GetFullPathNameW(win32::Wide(path), static_cast<DWORD>(full.size()),
                                     win32::Wide(full.data()), nullptr);
  if (n == 0 || n >= full.size()) return -1;
  full.resize(n);
  std::u16string root(1024, u'\0');
  if (!::GetVolumePathNameW(win32::Wide(full), win32::Wide(root.data()), static_cast<DWORD>(root.size())))
    return -1;
  const char16_t drive = root[0] >= u'a' && root[0] <= u'z' ? static_cast<char16_t>(root[0] - 32) : root[0];
  const char16_t wanted = letter >= u'a' && letter <= u'z' ? static_cast<char16_t>(letter - 32) : letter;
  return root.size() >= 2 && root[1] == u':' && drive == wanted ? 1 : 0;
}

}  // namespace plat
