// Volumes, drive letters and the system's version on Windows: the native volume query,
// volume information, the system's own drive letters as the drive table, the Windows
// directory, and RtlGetVersion.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/win32/win32.h"

namespace plat {

namespace win32 {

namespace {

template <typename Fn>
void Find(HMODULE module, const char* name, Fn& fn) {
  // GetProcAddress answers an untyped address; the name fixes the real type.
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

Ntdll LoadNtdll() {
  Ntdll api;
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return api;
  Find(ntdll, "NtQueryVolumeInformationFile", api.query_volume_information_file);
  Find(ntdll, "RtlGetVersion", api.rtl_get_version);
  Find(ntdll, "RtlNtStatusToDosError", api.rtl_nt_status_to_dos_error);
  Find(ntdll, "NtOpenSymbolicLinkObject", api.open_symbolic_link_object);
  Find(ntdll, "NtQuerySymbolicLinkObject", api.query_symbolic_link_object);
  Find(ntdll, "NtClose", api.close);
  return api;
}

constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000Du);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023u);
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003u);
constexpr LONG kStatusProcedureNotFound = static_cast<LONG>(0xC000007Au);

char16_t UpperLetter(char16_t c) {
  if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return c >= u'A' && c <= u'Z' ? c : 0;
}

// The drive letter a path names: "X:", "X:\" or "\\.\X:" (any case); 0 otherwise.
char16_t LetterOfPath(const std::u16string& path) {
  std::u16string_view view(path);
  if (view.substr(0, 4) == u"\\\\.\\") view.remove_prefix(4);
  if (view.size() == 3 && view[2] == u'\\') view.remove_suffix(1);
  if (view.size() != 2 || view[1] != u':') return 0;
  return UpperLetter(view[0]);
}

// The drives the table lists: disks the system calls fixed or removable.
bool IsDiskDrive(char16_t letter) {
  const std::u16string root = std::u16string(1, letter) + u":\\";
  const UINT type = ::GetDriveTypeW(Wide(root));
  return type == DRIVE_FIXED || type == DRIVE_REMOVABLE;
}

// The system's name for the drive's device ("\Device\HarddiskVolume2"), else the
// volume device path.
std::string DeviceOfLetter(char16_t letter) {
  const std::u16string name = std::u16string(1, letter) + u":";
  char16_t target[512] = {};
  if (::QueryDosDeviceW(Wide(name), Wide(target), 512) != 0 && target[0] != 0) return Utf16ToUtf8(target);
  return Utf16ToUtf8(u"\\\\.\\" + name);
}

}  // namespace

const Ntdll& NativeApi() {
  static const Ntdll api = LoadNtdll();
  return api;
}

void SetLastErrorFromStatus(LONG status) {
  const Ntdll& api = NativeApi();
  ::SetLastError(api.rtl_nt_status_to_dos_error != nullptr ? api.rtl_nt_status_to_dos_error(status)
                                                           : ERROR_GEN_FAILURE);
}

}  // namespace win32

std::int32_t QueryVolumeInformation(Handle h, int info_class, void* buffer, std::uint32_t size) {
  std::uint32_t needed = 0;
  switch (info_class) {
    case kFileFsSizeInformation:
      needed = fs_size::kSize;
      break;
    case kFileFsFullSizeInformation:
      needed = fs_full_size::kSize;
      break;
    default:
      win32::SetLastErrorFromStatus(win32::kStatusInvalidInfoClass);
      return win32::kStatusInvalidInfoClass;
  }
  if (buffer == nullptr) {
    win32::SetLastErrorFromStatus(win32::kStatusInvalidParameter);
    return win32::kStatusInvalidParameter;
  }
  if (size < needed) {
    win32::SetLastErrorFromStatus(win32::kStatusBufferTooSmall);
    return win32::kStatusBufferTooSmall;
  }
  const win32::Ntdll& api = win32::NativeApi();
  if (api.query_volume_information_file == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return win32::kStatusProcedureNotFound;
  }
  win32::IoStatusBlock status{};
  const LONG result =
      api.query_volume_information_file(win32::ToNative(h), &status, buffer, size, info_class);
  if (result < 0) win32::SetLastErrorFromStatus(result);
  return result;
}

bool GetVolumeInformation(const std::u16string& root, char16_t* label, std::uint32_t label_size,
                          char16_t* fs_name, std::uint32_t fs_name_size) {
  DWORD serial = 0;
  DWORD max_component = 0;
  DWORD flags = 0;
  return ::GetVolumeInformationW(win32::Wide(root), label != nullptr ? win32::Wide(label) : nullptr,
                                 label_size, &serial, &max_component, &flags,
                                 fs_name != nullptr ? win32::Wide(fs_name) : nullptr, fs_name_size) != 0;
}

std::uint32_t GetLogicalDrives() {
  return ::GetLogicalDrives();
}

std::uint32_t GetWindowsDirectory(char16_t* buffer, std::uint32_t size) {
  // The system-wide folder: under terminal services the per-user one is elsewhere.
  return ::GetSystemWindowsDirectoryW(win32::Wide(buffer), size);
}

int GetWindowsMajorVersion() {
  // GetVersionEx answers 6.2 on Windows 8 and later to a program without a manifest
  // that names them; RtlGetVersion answers the truth.
  if (const auto rtl_get_version = win32::NativeApi().rtl_get_version; rtl_get_version != nullptr) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (rtl_get_version(&info) >= 0) return static_cast<int>(info.dwMajorVersion);
  }
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // Deprecated, but the fallback for a system without RtlGetVersion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (::GetVersionExW(&info)) return static_cast<int>(info.dwMajorVersion);
#pragma GCC diagnostic pop
  return 6;
}

bool RawDiskNeedsDriver() {
  return GetWindowsMajorVersion() >= 6;
}

int SetPartitionType(int disk, std::int64_t start_bytes, std::uint8_t old_type, std::uint8_t new_type) {
  // The disk's layout names the partition that starts there; the partition's own
  // device takes the controls.
  const std::u16string disk_path = u"\\\\.\\PhysicalDrive" + win32::Utf8ToUtf16(std::to_string(disk));
  const HANDLE disk_handle =
      ::CreateFileW(win32::Wide(disk_path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (disk_handle == INVALID_HANDLE_VALUE) return -1;
  std::vector<unsigned char> layout_bytes(sizeof(DRIVE_LAYOUT_INFORMATION_EX) +
                                          128 * sizeof(PARTITION_INFORMATION_EX));
  DWORD returned = 0;
  const BOOL have_layout =
      ::DeviceIoControl(disk_handle, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout_bytes.data(),
                        static_cast<DWORD>(layout_bytes.size()), &returned, nullptr);
  const DWORD layout_error = ::GetLastError();
  ::CloseHandle(disk_handle);
  if (!have_layout) {
    ::SetLastError(layout_error);
    return -1;
  }
  DRIVE_LAYOUT_INFORMATION_EX layout{};
  std::memcpy(&layout, layout_bytes.data(), sizeof layout);
  // A GPT disk has no type byte to change.
  if (layout.PartitionStyle != PARTITION_STYLE_MBR) return 0;
  // The first four entries of an MBR layout are the primary ones of sector 0, the only
  // ones the sector-0 write visits; logical drives are left alone.
  DWORD number = 0;
  const std::size_t first = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
  for (DWORD i = 0; i < layout.PartitionCount && i < 4 && number == 0; ++i) {
    const std::size_t at = first + i * sizeof(PARTITION_INFORMATION_EX);
    if (at + sizeof(PARTITION_INFORMATION_EX) > returned) break;
    PARTITION_INFORMATION_EX entry{};
    std::memcpy(&entry, layout_bytes.data() + at, sizeof entry);
    if (entry.StartingOffset.QuadPart == start_bytes && entry.PartitionNumber != 0)
      number = entry.PartitionNumber;
  }
  if (number == 0) return 0;

  const std::u16string partition_path = u"\\\\.\\GLOBALROOT\\Device\\Harddisk" +
                                        win32::Utf8ToUtf16(std::to_string(disk)) + u"\\Partition" +
                                        win32::Utf8ToUtf16(std::to_string(number));
  const HANDLE h = ::CreateFileW(win32::Wide(partition_path), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  PARTITION_INFORMATION_EX info{};
  int result = -1;
  if (::DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &info, sizeof info, &returned,
                        nullptr)) {
    if (info.PartitionStyle != PARTITION_STYLE_MBR || info.StartingOffset.QuadPart != start_bytes ||
        info.Mbr.PartitionType != old_type) {
      result = 0;
    } else {
      SET_PARTITION_INFORMATION change{};
      change.PartitionType = new_type;
      result = ::DeviceIoControl(h, IOCTL_DISK_SET_PARTITION_INFO, &change, sizeof change, nullptr, 0,
                                 &returned, nullptr)
                   ? 1
                   : -1;
    }
  }
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  ::SetLastError(error);
  return result;
}

// The drive table is the system's own drive letters: nothing is bound here.
bool CanBindDrives() {
  return false;
}

char16_t BindDrive(char16_t letter, const std::string& path) {
  // A path that names a drive of the system is that drive.
  const char16_t named = FindDrive(path);
  if (named != 0 && (letter == 0 || win32::UpperLetter(letter) == named)) return named;
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

char16_t FindDrive(const std::string& path) {
  const char16_t letter = win32::LetterOfPath(win32::Utf8ToUtf16(path));
  if (letter == 0 || ((::GetLogicalDrives() >> (letter - u'A')) & 1u) == 0) return 0;
  return letter;
}

std::vector<DriveBinding> ListDrives() {
  std::vector<DriveBinding> drives;
  const DWORD bits = ::GetLogicalDrives();
  char16_t windows[MAX_PATH + 1] = {};
  const char16_t system = GetWindowsDirectory(windows, MAX_PATH) != 0 ? win32::UpperLetter(windows[0]) : 0;
  for (int n = 0; n < 26; ++n) {
    if (((bits >> n) & 1u) == 0) continue;
    const auto letter = static_cast<char16_t>(u'A' + n);
    if (!win32::IsDiskDrive(letter)) continue;
    DriveBinding drive;
    drive.letter = letter;
    drive.path = win32::DeviceOfLetter(letter);
    drive.is_system = letter == system;
    drives.push_back(std::move(drive));
  }
  return drives;
}

// A volume of the system is where its letter is: the conversion's own lock and
// dismount take care of it, so there is no other mount point to report.
std::vector<std::string> DriveMountPoints(char16_t /*letter*/) {
  return {};
}

// The system refuses a write-protected volume at the open for writing
// (ERROR_WRITE_PROTECT), which the conversion reports; nothing to ask before.
WriteProtectionInfo DriveWriteProtection(char16_t /*letter*/) {
  return {};
}

// FSCTL_LOCK_VOLUME says only that it was refused (its last error); the system does
// not tell who holds the volume.
std::u16string GetLockRefusal(Handle /*h*/) {
  return {};
}

}  // namespace plat
