// What the wizard's pages ask of the system and of the engine, in one interface: the
// real implementation (PlatformServices) goes through platform/platform.h and the
// engine's process-wide objects; the tests pass a fake volume world.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/operation/undovolume.h"
#include "platform/platform.h"

class IProgress;
class IOperation;
struct UndoOptions;

namespace wiz {

// File attributes of the file API (the Windows values).
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrHidden = 0x2;
inline constexpr std::uint32_t kAttrSystem = 0x4;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;
inline constexpr std::uint32_t kAttrTemporary = 0x100;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kAttrCompressed = 0x800;
inline constexpr std::uint32_t kAttrEncrypted = 0x4000;
inline constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;

// Drive types of GetDriveType.
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;

// System error codes the pages tell apart.
inline constexpr std::uint32_t kErrorDiskFull = 112;

// One entry of a directory enumeration.
struct FindData {
  std::uint32_t attributes = 0;
  std::uint32_t size_high = 0;
  std::uint32_t size_low = 0;
  std::u16string name;
};

class IServices {
 public:
  // --- Volumes -----------------------------------------------------------------
  virtual std::uint32_t GetLogicalDrives() = 0;
  // The type of the drive "X:\" (kDriveFixed, kDriveRemovable, others).
  virtual std::uint32_t GetDriveType(char16_t letter) = 0;
  // Label and file-system name of "X:\"; false when the system cannot tell.
  virtual bool GetVolumeInformation(char16_t letter, std::u16string* label, std::u16string* file_system) = 0;
  // Total and free bytes of "X:\"; false when the system cannot tell.
  virtual bool GetDiskFreeSpace(char16_t letter, std::int64_t* total_bytes, std::int64_t* free_bytes) = 0;
  // The letter of the volume that holds the Windows directory, 0 when unknown.
  virtual char16_t GetSystemDriveLetter() = 0;
  // The sectors per cluster of the volume's NTFS boot sector, read from "\\.\X:";
  // 0 after logging "Failed to read DBR" or "Invalid NTFS DBR".
  virtual int ReadSectorsPerCluster(char16_t letter) = 0;
  // The number of file records in use (the engine's GetFileCount, no volume handle);
  // negative when the volume's structures cannot be read.
  virtual std::int64_t GetFileCount(char16_t letter) = 0;

  // --- Files (the file API over the mounted volume; paths "X:\dir\name") ---------
  // FindFirstFile/FindNextFile/FindClose. kInvalidHandle when nothing matches or the
  // directory cannot be enumerated.
  virtual plat::Handle FindFirstFile(const std::u16string& pattern, FindData* data) = 0;
  virtual bool FindNextFile(plat::Handle find, FindData* data) = 0;
  virtual void FindClose(plat::Handle find) = 0;
  virtual std::uint32_t GetFileAttributes(const std::u16string& path) = 0;
  virtual bool SetFileAttributes(const std::u16string& path, std::uint32_t attributes) = 0;
  // DecryptFileW(path, 0).
  virtual bool DecryptFile(const std::u16string& path) = 0;
  // CreateFileW with all access, shared for reading and writing, existing only, with
  // backup semantics (so that directories open too).
  virtual plat::Handle OpenForCompressionChange(const std::u16string& path) = 0;
  // FSCTL_SET_COMPRESSION with COMPRESSION_FORMAT_NONE.
  virtual bool SetCompressionNone(plat::Handle file) = 0;
  virtual void CloseHandle(plat::Handle handle) = 0;
  virtual std::uint32_t GetLastError() = 0;

  // --- Before the conversion ---------------------------------------------------
  virtual int GetWindowsMajorVersion() = 0;
  // Whether a marker file ("nolock.txt", "cn.txt") lies in the program's folder.
  virtual bool MarkerFileExists(const char16_t* name) = 0;
  // A multi-string value of the memory management key ("PagingFiles",
  // "ExistingPageFiles") as narrow text, its strings separated by zero bytes; false
  // when it cannot be read.
  virtual bool ReadPagingFileValue(const char* value_name, std::string* data) = 0;
  // Opens and locks the volume and lets it go again (TryLockVolume); false when the
  // lock was refused.
  virtual bool TryLockVolume(char16_t letter) = 0;
  // Dismounts the volume by letter (DismountVolume with no handle).
  virtual bool DismountVolume(char16_t letter) = 0;

  // --- The engine --------------------------------------------------------------
  virtual IProgress* CreateProgress() = 0;
  // A conversion that keeps its undo file as `undo` says (null: none).
  virtual IOperation* CreateOperation(UndoOptions* undo) = 0;

  // --- The undo file -------------------------------------------------------------
  // A new undo file for a conversion of the volume, in the undo folder beside the log
  // (undo::MakeDefaultFile).
  virtual undo::DefaultFile MakeUndoFile(char16_t letter, std::int64_t used_bytes,
                                         std::int64_t total_bytes) = 0;
  virtual bool DeleteFile(const std::u16string& path) = 0;
  // The present volumes that an undo file of that folder marks as a conversion cut short.
  virtual std::vector<undo::InterruptedConversion> FindInterruptedVolumes() = 0;
  // Writes the undo file back to the volume (undo::UndoVolume); any thread.
  virtual undo::VolumeUndo UndoVolume(const std::u16string& file, char16_t letter) = 0;

  // --- The process and the computer --------------------------------------------
  virtual std::uint32_t GetTickCount() = 0;
  virtual std::uint32_t GetAnsiCodePage() = 0;
  virtual bool IsAdministrator() = 0;
  // Creates the named mutex that keeps a second instance out, owned by this process;
  // false when another process holds it.
  virtual bool CreateInstanceMutex() = 0;
  virtual void ReleaseInstanceMutex() = 0;
  // Forced restart or power-off with the shutdown privilege; false when the token or
  // the privilege could not be had.
  virtual bool RestartComputer() = 0;
  virtual bool ShutDownComputer() = 0;

 protected:
  ~IServices() = default;
};

// The real services, over the platform layer and the engine.
IServices& PlatformServices();

}  // namespace wiz
