// The platform layer: the few operating-system services the engine and the front
// ends use, shaped like the Windows calls they stand in for (same results, same
// failure cases). Code outside platform/ calls no POSIX or Win32 function directly;
// each platform has one implementation of this header (platform/posix, later
// platform/win32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

// An open file, volume or disk. 0 is the null handle and -1 the invalid one, as on
// Windows; every other value names an open object of the platform layer.
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;
inline constexpr Handle kNullHandle = 0;
inline bool IsOpen(Handle h) { return h != kNullHandle && h != kInvalidHandle; }

// Access and share bits of CreateFile.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kShareRead = 0x1u;
inline constexpr std::uint32_t kShareWrite = 0x2u;

// Dispositions of CreateFile (the Windows values).
inline constexpr std::uint32_t kCreateNew = 1;  // fails when the file exists
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;

// Opens a file or a device. Paths:
//   "\\.\X:"               the volume bound to drive letter X
//   "\\.\PhysicalDriveN"   whole disk number N of the disk table
//   anything else          an ordinary file path of the platform
// Returns kInvalidHandle on failure and sets the last error.
Handle CreateFile(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                  std::uint32_t disposition);
bool CloseHandle(Handle h);

// SetFilePointer with FILE_BEGIN (method 0) or FILE_END (method 2). The distance is
// low 32 bits plus *high (when high is given). Returns the new low 32 bits of the
// position and stores the high part in *high, or kInvalidSetFilePointer on failure.
inline constexpr std::uint32_t kInvalidSetFilePointer = 0xFFFFFFFFu;
inline constexpr std::uint32_t kFileBegin = 0;
inline constexpr std::uint32_t kFileEnd = 2;
std::uint32_t SetFilePointer(Handle h, std::int32_t distance_low, std::int32_t* distance_high,
                             std::uint32_t method);

// ReadFile/WriteFile at the handle's file pointer, which advances by the bytes moved.
bool ReadFile(Handle h, void* buffer, std::uint32_t bytes, std::uint32_t* transferred);
bool WriteFile(Handle h, const void* buffer, std::uint32_t bytes, std::uint32_t* transferred);
bool FlushFileBuffers(Handle h);
// An exclusive lock on an open file, held until the handle is closed or the process
// ends: false when another handle holds it already (a file in use).
bool TryLockFile(Handle h);
// The size in bytes of what the handle opens: a volume, a disk or an image file
// (Windows: IOCTL_DISK_GET_LENGTH_INFO, a file's size where that is not answered;
// POSIX: BLKGETSIZE64 or the file's size). False, with the last error, when the
// system cannot say.
bool GetDeviceLength(Handle h, std::int64_t* length);

// ---------------------------------------------------------------------------
// Device controls (the Windows control codes)
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t kFsctlLockVolume = 0x00090018u;
inline constexpr std::uint32_t kFsctlUnlockVolume = 0x0009001Cu;
inline constexpr std::uint32_t kFsctlDismountVolume = 0x00090020u;
inline constexpr std::uint32_t kFsctlAllowExtendedDasdIo = 0x00090083u;
inline constexpr std::uint32_t kFsctlSetCompression = 0x0009C040u;
// Output: VOLUME_DISK_EXTENTS, little-endian: u32 extent count, 4 bytes padding, then
// per extent u32 disk number, 4 bytes padding, i64 starting byte offset, i64 length.
// 32 bytes hold one extent; a smaller buffer fails, a larger one holds more.
inline constexpr std::uint32_t kIoctlVolumeGetVolumeDiskExtents = 0x00560000u;
namespace disk_extents {
inline constexpr std::uint32_t kOneExtentSize = 32;
inline constexpr std::size_t kCount = 0;           // u32
inline constexpr std::size_t kFirstDisk = 8;       // u32
inline constexpr std::size_t kFirstStart = 16;     // i64, bytes
inline constexpr std::size_t kFirstLength = 24;    // i64, bytes
}  // namespace disk_extents

bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                     std::uint32_t out_size, std::uint32_t* returned, void* overlapped);

// Why the last FSCTL_LOCK_VOLUME through the handle was refused, in English words for
// the user: the mount and the processes that keep it busy, the process that holds the
// volume (under any of its names: the image, a loop device over it, the whole disk of
// a partition), a partition table whose entries overlap. Empty after a lock that
// succeeded, and where the platform cannot tell (Win32).
std::u16string GetLockRefusal(Handle h);

// ---------------------------------------------------------------------------
// Native volume query (ZwQueryVolumeInformationFile)
// ---------------------------------------------------------------------------

// Class 3, FileFsSizeInformation, 24 bytes: i64 total units, i64 available units,
// u32 sectors per unit, u32 bytes per sector.
// Class 7, FileFsFullSizeInformation, 32 bytes: i64 total units, i64 caller-available
// units, i64 actual available units, u32 sectors per unit, u32 bytes per sector.
// Returns an NTSTATUS: 0 on success, negative on failure.
inline constexpr int kFileFsSizeInformation = 3;
inline constexpr int kFileFsFullSizeInformation = 7;
namespace fs_size {
inline constexpr std::uint32_t kSize = 24;
inline constexpr std::size_t kTotalUnits = 0;       // i64
inline constexpr std::size_t kAvailableUnits = 8;   // i64
inline constexpr std::size_t kSectorsPerUnit = 16;  // u32
inline constexpr std::size_t kBytesPerSector = 20;  // u32
}  // namespace fs_size
namespace fs_full_size {
inline constexpr std::uint32_t kSize = 32;
inline constexpr std::size_t kTotalUnits = 0;            // i64
inline constexpr std::size_t kCallerAvailableUnits = 8;  // i64
inline constexpr std::size_t kActualAvailableUnits = 16;  // i64
inline constexpr std::size_t kSectorsPerUnit = 24;       // u32
inline constexpr std::size_t kBytesPerSector = 28;       // u32
}  // namespace fs_full_size
std::int32_t QueryVolumeInformation(Handle h, int info_class, void* buffer, std::uint32_t size);

// ---------------------------------------------------------------------------
// Object namespace (the native calls of Windows; POSIX has no such namespace, and
// every open there fails with STATUS_OBJECT_NAME_NOT_FOUND)
// ---------------------------------------------------------------------------

// NTSTATUS results: 0 on success, negative on failure (the last error set too).
// Opens a symbolic-link object ("\Device\Harddisk0\Partition0") for query access.
std::int32_t OpenSymbolicLinkObject(const std::u16string& name, Handle* link);
// Its target, zero-terminated within `size` units.
std::int32_t QuerySymbolicLinkObject(Handle link, char16_t* target, std::uint32_t size);
// Closes a handle of the object namespace.
bool CloseObject(Handle h);

// ---------------------------------------------------------------------------
// Volumes, drive letters and disks
// ---------------------------------------------------------------------------

// GetVolumeInformationW of a root path "X:\": the label and the file-system name
// ("NTFS", "FAT", "FAT32", ...). Buffers are zero-terminated within their sizes (in
// UTF-16 units).
bool GetVolumeInformation(const std::u16string& root, char16_t* label, std::uint32_t label_size,
                          char16_t* fs_name, std::uint32_t fs_name_size);

// SetVolumeLabelW of a root path "X:\": the label becomes `label`; an empty one
// removes it. POSIX writes no labels: false with error 50 (not supported).
bool SetVolumeLabel(const std::u16string& root, const std::u16string& label);

// GetLogicalDrives: bit n set when letter 'A' + n is bound.
std::uint32_t GetLogicalDrives();

// GetWindowsDirectory: the system drive's root "X:\" (on POSIX, the letter of the
// device that holds "/"). Returns the length written, 0 when unknown.
std::uint32_t GetWindowsDirectory(char16_t* buffer, std::uint32_t size);

// Major version of the operating system as the engine's rules see it (POSIX: 6, so
// locks are strict).
int GetWindowsMajorVersion();

// Raw whole-disk access: true when it must go through the kernel driver's device
// (Windows 6.0 and later); false when "\\.\PhysicalDriveN" opens the disk itself.
bool RawDiskNeedsDriver();

// True when the drive table takes bindings of the command line and the environment
// (POSIX); on Windows the table is the system's own drive letters.
bool CanBindDrives();

// The partition-type change without raw access to the disk (Windows 6.0 and later,
// when the kernel driver's device is missing): the type byte of the MBR entry of
// disk `disk` that starts at byte `start_bytes` becomes `new_type` when it is
// `old_type`, through IOCTL_DISK_GET_PARTITION_INFO_EX and IOCTL_DISK_SET_PARTITION_INFO,
// which the system allows while the disk's volumes are mounted. Nothing else of the
// disk changes. 1 changed; 0 nothing to change and nothing written (a GPT disk, no
// entry at that start, another type); -1 the system refused (last error set).
int SetPartitionType(int disk, std::int64_t start_bytes, std::uint8_t old_type, std::uint8_t new_type);

// The drive table (POSIX; on Windows the system's drive letters, with their device
// names as paths). A binding maps a letter to a device or image path.
struct DriveBinding {
  char16_t letter = 0;
  std::string path;      // device node or image file
  bool is_system = false;
};
// Binds path to the letter; letter 0 takes the first free letter from D. Returns the
// letter, or 0 when the letter is taken by another path or none is free.
char16_t BindDrive(char16_t letter, const std::string& path);
// The letter bound to path (compared after resolving the path), or 0.
char16_t FindDrive(const std::string& path);
std::vector<DriveBinding> ListDrives();
// Where the volume bound to the letter is mounted now (POSIX); empty when it is not
// mounted or the letter is unbound.
std::vector<std::string> DriveMountPoints(char16_t letter);

// Whether the volume bound to a letter may be written (POSIX), asked before any work:
// a read-only block device (the kernel's read-only flag: losetup -r, a write-protect
// switch), an image on a read-only file system, or one this process may not open for
// writing cannot be written at all; an image file (or the backing file of a loop
// device) whose mode has no write permission bit is write-protected by its owner,
// even for root. path is what is read-only, mode the file's permission bits.
enum class WriteProtection { kNone, kReadOnlyDevice, kReadOnlyFileSystem, kAccessDenied, kNoWritePermission };
struct WriteProtectionInfo {
  WriteProtection kind = WriteProtection::kNone;
  std::string path;
  std::uint32_t mode = 0;
};
WriteProtectionInfo DriveWriteProtection(char16_t letter);

// ---------------------------------------------------------------------------
// Dry run
// ---------------------------------------------------------------------------

// A process-wide switch. While it is on, CreateFile opens volumes and disks (device
// names, block devices, files bound to a drive letter) read-only, and every handle
// opened on one of them shares that device's copy-on-write overlay: writes through a
// handle opened for writing land in the overlay, reads see the overlay over the real
// bytes, and the overlay is dropped when the last of its handles closes. The dismount
// control unmounts nothing (it fails while the volume is mounted); locks are real.
// Ordinary files (the log) are written as usual. Turning the switch on starts a new
// tally; handles opened before a change keep the mode they were opened in.
void SetDryRun(bool on);
bool IsDryRun();

// What the overlays took in since the switch was turned on, per device or image.
struct DryRunWrites {
  std::string path;
  std::uint64_t bytes = 0;   // bytes covered by writes, summed over the path's overlays
  std::uint64_t ranges = 0;  // separate ranges they formed
};
struct DryRunTally {
  std::vector<DryRunWrites> writes;  // paths that took writes, sorted by path
  // The scratch space of an overlay could not be made or ran full: a write failed
  // that the real device would have taken, so the run's outcome says nothing.
  bool scratch_failed = false;
};
DryRunTally GetDryRunTally();

// ---------------------------------------------------------------------------
// Process and system
// ---------------------------------------------------------------------------

// The thread's last error code (GetLastError).
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);

// Full path of the running executable, and its folder.
std::u16string ModulePath();
std::u16string ProgramFolder();
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name);
bool FileExists(const std::u16string& path);
// CreateDirectory: true when created or already there.
bool CreateDirectory(const std::u16string& path);
// Where the log folder goes when "log" cannot be created beside the program
// (POSIX: $XDG_STATE_HOME/quillon/log); empty when there is no such place.
std::u16string FallbackLogFolder();
// Where undo files are kept unless the user names one (POSIX: $XDG_STATE_HOME/quillon/undo;
// Windows: "undo" beside the program, where the log is), made when missing; empty
// when there is no such place.
std::u16string UndoFolder();
// Makes the entries of a folder durable (a file just created in it): POSIX fsyncs the
// folder; on Windows flushing the file itself does it, and this does nothing.
bool FlushFolder(const std::u16string& folder);
bool DeleteFile(const std::u16string& path);
// 1 when the file system that holds `path` (or, when it does not exist, its folder)
// is the volume bound to the letter, 0 when it is another, -1 when it cannot tell.
int PathOnDrive(const std::u16string& path, char16_t letter);
// Bytes that may still be written on the file system of an existing path, or -1.
std::int64_t FreeBytesAt(const std::u16string& path);

// The facts of the log's system information block. Returns false when the platform
// cannot read them (the block is then left out).
struct SystemFacts {
  std::string product_name;
  std::string service_package;
  std::string os_version;
  std::string system_root;
  std::string processor_architecture;
  std::string processor_count;
  std::uint64_t total_memory = 0;      // bytes
  std::uint64_t available_memory = 0;  // bytes
};
bool ReadSystemFacts(SystemFacts& facts);

// The paging files the system is set up with: the multi-string value "PagingFiles"
// under HKEY_LOCAL_MACHINE "System\CurrentControlSet\Control\Session Manager\Memory
// Management" as narrow text, its strings separated by zero bytes ("C:\pagefile.sys
// 1024 2048"; "?:\pagefile.sys" for a system-managed one). False when it cannot be
// read (POSIX has no such setting), which the callers take as no paging file.
bool ReadPagingFiles(std::string& files);

// Any multi-string value of that key ("PagingFiles", "ExistingPageFiles"), the same way.
bool ReadPagingFileValue(const char* value_name, std::string& data);

struct LocalTime {
  int year, month, day, hour, minute, second;
  int millisecond = 0;
};
LocalTime GetLocalTime();
// The machine's local time at a UTC instant given in seconds since 1970-01-01
// 00:00:00 UTC, by the zone rules in force at that instant (daylight saving time
// included), as FAT's local time stamps need it; millisecond is 0. POSIX: the zone
// of TZ or /etc/localtime (localtime_r); Win32: the system's time zone
// (SystemTimeToTzSpecificLocalTime). False when the platform cannot convert the
// instant.
bool UtcToLocalTime(std::int64_t utc_seconds, LocalTime* local);
std::uint32_t GetTickCount();

// Debugger output (POSIX: stderr when QUILLON_DEBUG is set).
void OutputDebugString(const char* text);

// ---------------------------------------------------------------------------
// The wizard: drives, files of mounted volumes, the instance, the computer
// ---------------------------------------------------------------------------

// GetDriveType of a root path "X:\" (the Windows values).
inline constexpr std::uint32_t kDriveUnknown = 0;
inline constexpr std::uint32_t kDriveNoRootDir = 1;
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
std::uint32_t GetDriveType(const std::u16string& root);

// GetDiskFreeSpaceEx of a root path "X:\": bytes free to the caller, total bytes and
// total free bytes (each output may be null). POSIX: the volume's own figures, as the
// native volume query gives them, mounted or not.
bool GetDiskFreeSpaceEx(const std::u16string& root, std::uint64_t* caller_free, std::uint64_t* total,
                        std::uint64_t* total_free);

// Paths of files on a volume are "X:\dir\name". POSIX: the volume's mount point
// stands for "X:", and any other path is a path of the host.

// File attributes (the Windows values).
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kFileAttributeHidden = 0x2;
inline constexpr std::uint32_t kFileAttributeSystem = 0x4;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;
inline constexpr std::uint32_t kFileAttributeTemporary = 0x100;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kFileAttributeCompressed = 0x800;
inline constexpr std::uint32_t kFileAttributeEncrypted = 0x4000;
inline constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;

// One entry of FindFirstFile/FindNextFile (WIN32_FIND_DATAW): its attributes, its size
// in two 32-bit words, its name. POSIX: the NTFS attributes where the file system
// gives them (ntfs-3g's "system.ntfs_attrib_be"), else directory, read-only (no write
// bit), reparse point (a symbolic link); "." and ".." are listed as on Windows.
struct FindData {
  std::uint32_t attributes = 0;
  std::uint32_t size_high = 0;
  std::uint32_t size_low = 0;
  std::u16string name;
};
// The pattern is a directory followed by "\*" or "\*.*". kInvalidHandle when the
// directory cannot be enumerated (last error set).
Handle FindFirstFile(const std::u16string& pattern, FindData* data);
// false at the end (last error 18, no more files).
bool FindNextFile(Handle find, FindData* data);
bool FindClose(Handle find);
std::uint32_t GetFileAttributes(const std::u16string& path);
// POSIX changes only the read-only bit (the owner's write permission).
bool SetFileAttributes(const std::u16string& path, std::uint32_t attributes);
// DecryptFileW(path, 0). POSIX: fails with ERROR_NOT_SUPPORTED (50).
bool DecryptFile(const std::u16string& path);
// CreateFileW(path, GENERIC_ALL, share read and write, OPEN_EXISTING,
// FILE_FLAG_BACKUP_SEMANTICS), for FSCTL_SET_COMPRESSION through DeviceIoControl;
// directories open too. POSIX: fails with ERROR_NOT_SUPPORTED (50), since no POSIX
// file system takes NTFS compression changes.
Handle OpenForCompressionChange(const std::u16string& path);
// The input of FSCTL_SET_COMPRESSION: a 16-bit format, 0 = COMPRESSION_FORMAT_NONE.
inline constexpr std::uint16_t kCompressionFormatNone = 0;

// Whether the calling thread's token (or the process's) holds the enabled built-in
// Administrators group. POSIX: the effective user is root.
bool IsAdministrator();

// Creates the named mutex, owned by the calling process. *already_exists tells that
// another process made it first (the handle is then still valid and must be closed).
// POSIX: an exclusive lock on a file of that name in the runtime folder. Released by
// CloseNamedMutex.
Handle CreateNamedMutex(const std::u16string& name, bool* already_exists);
bool CloseNamedMutex(Handle mutex);

// Restarts (or powers off) the computer by force after enabling the shutdown
// privilege; false when the token or the privilege cannot be had. POSIX: refuses
// with ERROR_ACCESS_DENIED and does nothing.
bool ExitWindowsForced(bool restart);

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

// The system's ANSI code page (POSIX: a setting, 936 by default, QUILLON_CODEPAGE).
std::uint32_t GetAnsiCodePage();
void SetAnsiCodePage(std::uint32_t code_page);
// Conversions through the ANSI code page. Characters it cannot hold become '?'.
std::string Utf16ToAnsi(const std::u16string& text);
std::u16string AnsiToUtf16(const std::string& text);
// Whether `byte` begins a two-byte character of the ANSI code page (a lead byte of a
// double-byte code page such as 936 or 950); never for a single-byte code page.
bool IsAnsiLeadByte(unsigned char byte);

// ---------------------------------------------------------------------------
// Console (the command line)
// ---------------------------------------------------------------------------

enum class StdStream { kInput, kOutput, kError };
// True when the standard stream is an interactive terminal (a console on Windows).
bool IsTerminal(StdStream stream);
// The command line's arguments after the program's name, in UTF-8. POSIX: argv as
// given. Windows: split from the UTF-16 command line (GetCommandLineW), since argv
// holds the ANSI code page's text and turns every name outside it into '?'.
std::vector<std::string> CommandLineArguments(int argc, char** argv);
// Sets the standard streams up for the command line's UTF-8 text (Windows: a console
// is written through its UTF-16 calls, so every character shows whatever its code
// page; redirected output stays UTF-8 bytes).
void PrepareConsole();
// Ctrl-C (SIGINT on POSIX, Ctrl-C and Ctrl-Break of the console on Windows) calls the
// handler, on any thread, instead of ending the process, and ends a waiting
// ReadInputLine with 0; null restores the default.
void SetInterruptHandler(void (*handler)());
// Reads one line of standard input, without its line break, waiting at most
// timeout_ms milliseconds (-1: without limit). 1 with a line; 0 when none came in
// time or a signal interrupted the wait; -1 at the end of the input.
int ReadInputLine(std::string& line, int timeout_ms);

// ---------------------------------------------------------------------------
// Child processes and anonymous pipes (the system converter's run)
// ---------------------------------------------------------------------------

// CreatePipe with inheritable ends: bytes written to *write are read from *read.
// ReadFile on the read end waits until some bytes arrive and returns what came (up
// to the size asked for); once every write end is closed and the bytes are read it
// fails with kErrorBrokenPipe. WriteFile on the write end fails with kErrorNoData
// once the read end is closed everywhere (never a signal). CloseHandle closes an end.
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorNoData = 232;
bool CreatePipe(Handle* read, Handle* write);
// SetHandleInformation with HANDLE_FLAG_INHERIT: whether a child started with
// inherited handles gets a copy of the handle.
bool SetHandleInheritable(Handle h, bool inheritable);

// CreateProcessW without an application name: the first word of command_line (Windows
// quoting) names the program, looked for in the program's folder, the current folder,
// then the system's search path. The child gets std_input, std_output and std_error
// as its standard streams, a hidden window, and the handles marked inheritable. On
// success *process names the child (close it with CloseHandle); its exit code stays
// readable after it ended.
bool CreateProcess(const std::u16string& command_line, Handle std_input, Handle std_output,
                   Handle std_error, Handle* process);
// GetExitCodeProcess: kStillActive while the child runs.
inline constexpr std::uint32_t kStillActive = 259;
bool GetExitCodeProcess(Handle process, std::uint32_t* exit_code);
// TerminateProcess: the child ends at once with exit_code.
bool TerminateProcess(Handle process, std::uint32_t exit_code);
// WaitForSingleObject on a process: kWaitObject0 once it has ended, kWaitTimeout when
// timeout_ms (kInfinite: no limit) passed first, kWaitFailed on a bad handle.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
std::uint32_t WaitForProcess(Handle process, std::uint32_t timeout_ms);

// ---------------------------------------------------------------------------
// Windows and messages
// ---------------------------------------------------------------------------

// A receiver of synchronous messages (a window on Windows). SendMessage calls it on
// the sender's thread and returns its answer; the sender waits until it returns.
class MessageReceiver {
 public:
  virtual std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wparam,
                                  std::intptr_t lparam) = 0;

 protected:
  ~MessageReceiver() = default;
};
using Window = MessageReceiver*;
std::intptr_t SendMessage(Window window, std::uint32_t message, std::uintptr_t wparam,
                          std::intptr_t lparam);

}  // namespace plat
