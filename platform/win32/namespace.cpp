// The object namespace on Windows: symbolic links through ntdll's native calls,
// looked up at run time.
#include <algorithm>
#include <vector>

#include "platform/win32/win32.h"

namespace plat {

namespace {

constexpr ACCESS_MASK kSymbolicLinkQuery = 0x0001;
constexpr ULONG kObjCaseInsensitive = 0x40;
constexpr LONG kStatusProcedureNotFound = static_cast<LONG>(0xC000007Au);
constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000Du);
// Query results go through a buffer of this many bytes.
constexpr ULONG kQueryBytes = 512;

LONG Missing() {
  SetLastError(ERROR_PROC_NOT_FOUND);
  return kStatusProcedureNotFound;
}

LONG Finish(LONG status) {
  if (status < 0) win32::SetLastErrorFromStatus(status);
  return status;
}

// Copies a counted name into a zero-terminated buffer of `size` units.
void CopyName(const win32::UnicodeString& from, char16_t* to, std::uint32_t size) {
  if (to == nullptr || size == 0) return;
  const std::size_t units = std::min<std::size_t>(from.length / 2, size - 1);
  if (from.buffer != nullptr) std::copy_n(reinterpret_cast<const char16_t*>(from.buffer), units, to);
  to[units] = u'\0';
}

template <typename OpenFn>
LONG OpenObject(OpenFn open, const std::u16string& name, ACCESS_MASK access, Handle* out) {
  if (out == nullptr) return Finish(kStatusInvalidParameter);
  *out = kInvalidHandle;
  if (open == nullptr) return Missing();
  std::u16string text = name;
  win32::UnicodeString counted{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                               reinterpret_cast<wchar_t*>(text.data())};
  win32::ObjectAttributes attributes{
      sizeof(win32::ObjectAttributes), nullptr, &counted, kObjCaseInsensitive, nullptr, nullptr};
  HANDLE handle = nullptr;
  const LONG status = open(&handle, access, &attributes);
  if (status >= 0) *out = win32::FromNative(handle);
  return Finish(status);
}

}  // namespace

std::int32_t OpenSymbolicLinkObject(const std::u16string& name, Handle* link) {
  return OpenObject(win32::NativeApi().open_symbolic_link_object, name, kSymbolicLinkQuery, link);
}

std::int32_t QuerySymbolicLinkObject(Handle link, char16_t* target, std::uint32_t size) {
  const auto query = win32::NativeApi().query_symbolic_link_object;
  if (query == nullptr) return Missing();
  std::vector<wchar_t> buffer(kQueryBytes / 2, L'\0');
  win32::UnicodeString counted{0, static_cast<USHORT>(kQueryBytes), buffer.data()};
  ULONG returned = 0;
  const LONG status = query(win32::ToNative(link), &counted, &returned);
  if (status >= 0) CopyName(counted, target, size);
  return Finish(status);
}

bool CloseObject(Handle h) {
  const auto close = win32::NativeApi().close;
  if (!IsOpen(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (close == nullptr) return ::CloseHandle(win32::ToNative(h)) != 0;
  return Finish(close(win32::ToNative(h))) >= 0;
}

}  // namespace plat
