// What the wizard asks of Windows: drive types and sizes, the file API of the scan,
// decryption and decompression, the administrator check, the instance mutex and the
// forced restart or power-off.
#include <vector>

#include "platform/win32/win32.h"

namespace plat {

namespace {

void Fill(const WIN32_FIND_DATAW& native, FindData* data) {
  data->attributes = native.dwFileAttributes;
  data->size_high = native.nFileSizeHigh;
  data->size_low = native.nFileSizeLow;
  data->name.assign(reinterpret_cast<const char16_t*>(native.cFileName));
}

}  // namespace

std::uint32_t GetDriveType(const std::u16string& root) {
  return ::GetDriveTypeW(win32::Wide(root));
}

bool GetDiskFreeSpaceEx(const std::u16string& root, std::uint64_t* caller_free, std::uint64_t* total,
                        std::uint64_t* total_free) {
  ULARGE_INTEGER caller{};
  ULARGE_INTEGER all{};
  ULARGE_INTEGER free_bytes{};
  if (!::GetDiskFreeSpaceExW(win32::Wide(root), &caller, &all, &free_bytes)) return false;
  if (caller_free != nullptr) *caller_free = caller.QuadPart;
  if (total != nullptr) *total = all.QuadPart;
  if (total_free != nullptr) *total_free = free_bytes.QuadPart;
  return true;
}

Handle FindFirstFile(const std::u16string& pattern, FindData* data) {
  WIN32_FIND_DATAW native{};
  const HANDLE find = ::FindFirstFileW(win32::Wide(pattern), &native);
  if (find == INVALID_HANDLE_VALUE) return kInvalidHandle;
  Fill(native, data);
  return win32::FromNative(find);
}

bool FindNextFile(Handle find, FindData* data) {
  WIN32_FIND_DATAW native{};
  if (!::FindNextFileW(win32::ToNative(find), &native)) return false;
  Fill(native, data);
  return true;
}

bool FindClose(Handle find) {
  return ::FindClose(win32::ToNative(find)) != 0;
}

std::uint32_t GetFileAttributes(const std::u16string& path) {
  return ::GetFileAttributesW(win32::Wide(path));
}

bool SetFileAttributes(const std::u16string& path, std::uint32_t attributes) {
  return ::SetFileAttributesW(win32::Wide(path), attributes) != 0;
}

bool DecryptFile(const std::u16string& path) {
  // advapi32's DecryptFileW, looked up so that a system without EFS still starts.
  using DecryptFn = BOOL(WINAPI*)(LPCWSTR, DWORD);
  static const auto decrypt = reinterpret_cast<DecryptFn>(
      reinterpret_cast<void*>(::GetProcAddress(::LoadLibraryW(L"advapi32.dll"), "DecryptFileW")));
  if (decrypt == nullptr) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  return decrypt(win32::Wide(path), 0) != 0;
}

Handle OpenForCompressionChange(const std::u16string& path) {
  const HANDLE file = ::CreateFileW(win32::Wide(path), GENERIC_ALL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return file == INVALID_HANDLE_VALUE ? kInvalidHandle : win32::FromNative(file);
}

bool IsAdministrator() {
  // The built-in Administrators group: authority 5 (NT), sub-authorities 32 and 544.
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!::AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &administrators))
    return false;
  HANDLE token = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    if (::GetLastError() != ERROR_NO_TOKEN ||
        !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      ::FreeSid(administrators);
      return false;
    }
  }
  bool member = false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  if (size > 0) {
    std::vector<std::uint8_t> buffer(size);
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    if (::GetTokenInformation(token, TokenGroups, groups, size, &size)) {
      for (DWORD i = 0; i < groups->GroupCount; ++i) {
        const DWORD attributes = groups->Groups[i].Attributes;
        // A deny-only entry (a filtered token) carries neither bit.
        if ((attributes & (SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT)) == 0) continue;
        if (::EqualSid(groups->Groups[i].Sid, administrators)) {
          member = true;
          break;
        }
      }
    }
  }
  ::CloseHandle(token);
  ::FreeSid(administrators);
  return member;
}

Handle CreateNamedMutex(const std::u16string& name, bool* already_exists) {
  const HANDLE mutex = ::CreateMutexW(nullptr, TRUE, win32::Wide(name));
  const DWORD error = ::GetLastError();
  if (mutex == nullptr) return kInvalidHandle;
  if (already_exists != nullptr) *already_exists = error == ERROR_ALREADY_EXISTS;
  return win32::FromNative(mutex);
}

bool CloseNamedMutex(Handle mutex) {
  ::ReleaseMutex(win32::ToNative(mutex));
  return ::CloseHandle(win32::ToNative(mutex)) != 0;
}

bool ExitWindowsForced(bool restart) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid)) {
    ::CloseHandle(token);
    return false;
  }
  ::SetLastError(ERROR_SUCCESS);
  ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  // AdjustTokenPrivileges succeeds without the privilege; only the last error tells.
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (error != ERROR_SUCCESS) return false;
  return ::ExitWindowsEx((restart ? EWX_REBOOT : EWX_SHUTDOWN) | EWX_FORCE, 0) != 0;
}

}  // namespace plat
