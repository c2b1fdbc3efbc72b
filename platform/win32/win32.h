// Internals shared by the units of the Win32 platform layer: handle conversions, text
// conversions, the functions of ntdll looked up at run time, and the dry run's
// overlays.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <winioctl.h>
// The layer's own functions carry the names of the calls they stand in for.
#undef CreateFile
#undef CreateDirectory
#undef CreateProcess
#undef GetVolumeInformation
#undef GetWindowsDirectory
#undef OutputDebugString
#undef SendMessage
#undef SetVolumeLabel
#undef GetDriveType
#undef GetDiskFreeSpaceEx
#undef FindFirstFile
#undef FindNextFile
#undef GetFileAttributes
#undef SetFileAttributes
#undef DecryptFile

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace plat::win32 {

// A plat::Handle is the system's handle value itself: 0 and -1 are the same null and
// invalid handles there.
inline HANDLE ToNative(Handle h) {
  return reinterpret_cast<HANDLE>(h);
}
inline Handle FromNative(HANDLE h) {
  return reinterpret_cast<Handle>(h);
}

// char16_t and wchar_t are both UTF-16 units on Windows.
inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline wchar_t* Wide(char16_t* text) {
  return reinterpret_cast<wchar_t*>(text);
}

// UTF-8 to and from UTF-16 through the system's converter; malformed input becomes
// U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// The native API of ntdll. Each is looked up once; a missing one is null.
struct UnicodeString {
  USHORT length;  // bytes
  USHORT maximum_length;
  wchar_t* buffer;
};
struct ObjectAttributes {
  ULONG length;
  HANDLE root_directory;
  UnicodeString* object_name;
  ULONG attributes;
  void* security_descriptor;
  void* security_quality_of_service;
};
struct IoStatusBlock {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
struct Ntdll {
  LONG(WINAPI* query_volume_information_file)(HANDLE, IoStatusBlock*, void*, ULONG, int) = nullptr;
  LONG(WINAPI* rtl_get_version)(OSVERSIONINFOEXW*) = nullptr;
  ULONG(WINAPI* rtl_nt_status_to_dos_error)(LONG) = nullptr;
  LONG(WINAPI* open_symbolic_link_object)(HANDLE*, ACCESS_MASK, ObjectAttributes*) = nullptr;
  LONG(WINAPI* query_symbolic_link_object)(HANDLE, UnicodeString*, ULONG*) = nullptr;
  LONG(WINAPI* close)(HANDLE) = nullptr;
};
const Ntdll& NativeApi();

// Sets the last error from an NTSTATUS (the system's own mapping).
void SetLastErrorFromStatus(LONG status);

// The dry run's copy-on-write overlay of one volume or disk: written bytes kept in
// memory pages, with the byte ranges the writes covered.
class Overlay {
 public:
  static std::shared_ptr<Overlay> Attach(const std::u16string& device);
  explicit Overlay(std::u16string device) : device_(std::move(device)) {}
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;
  ~Overlay();

  // Lays what was written over bytes [offset, offset + size) that were read.
  void Patch(std::int64_t offset, void* data, std::uint32_t size);
  // Keeps a write; false (out of scratch memory) when it cannot.
  bool Store(std::int64_t offset, const void* data, std::uint32_t size);
  std::uint64_t WrittenBytes();
  std::uint64_t RangeCount();
  const std::u16string& device() const { return device_; }

 private:
  static constexpr std::int64_t kPage = 4096;
  void AddRange(std::int64_t from, std::int64_t to);

  const std::u16string device_;
  std::mutex mutex_;
  std::map<std::int64_t, std::unique_ptr<char[]>> pages_;  // page number -> page
  std::map<std::int64_t, std::int64_t> ranges_;            // written [first, second)
};

// The overlay of a handle opened under the dry run, or null.
std::shared_ptr<Overlay> OverlayOf(Handle h);

}  // namespace plat::win32
