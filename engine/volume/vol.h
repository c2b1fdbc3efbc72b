// The volume service: lock, unlock and dismount a volume, its disk extent, and the
// drive of the Windows directory.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class IVol {
 public:
  virtual int LockVolume(plat::Handle handle) = 0;
  virtual int OpenLockVolume(plat::Handle* handle, int disk, std::int64_t start_sector) = 0;
  virtual int OpenLockDrive(plat::Handle* handle, char16_t letter) = 0;
  virtual int TryLockVolume(plat::Handle* handle, char16_t letter) = 0;
  virtual int UnlockVolume(plat::Handle handle) = 0;
  virtual int AssignDriveLetter(char16_t letter, int disk, std::int64_t start_sector) = 0;
  virtual int RemoveDriveLetter(char16_t letter) = 0;
  virtual int DismountVolume(plat::Handle handle, char16_t letter) = 0;
  virtual int DismountPartition(int disk, std::int64_t start_sector) = 0;
  virtual int GetVolumeDevice(char16_t* text, int size, int disk, std::int64_t start_sector) = 0;
  virtual int GetDriveDevice(char16_t* text, int size, char16_t letter) = 0;
  virtual int GetSystemVolumeDevice(char16_t* text, int size) = 0;
  virtual int GetPartitionDriveLetter(char16_t* letter, int disk, std::int64_t start_sector) = 0;
  virtual int GetDiskExtent(int* disk, std::int64_t* start_sector, char16_t letter) = 0;
  virtual int GetVolumeGuid(char16_t* text, int size, int disk, std::int64_t start_sector) = 0;
  virtual int GetDriveVolumeGuid(char16_t* text, int size, char16_t letter) = 0;
  virtual int GetStorageVolumeName(char16_t* text, int size, int disk, std::int64_t start_sector) = 0;
  virtual int GetPartitionNumber(int* number, int disk, std::int64_t start_sector) = 0;
  virtual int FindPartitionNumber(int* number, int disk, std::int64_t start_sector) = 0;
  virtual char16_t GetSystemDriveLetter() = 0;
  virtual char16_t GetSystemPartitionLetter() = 0;
  virtual int IsSystemVolume(int disk, std::int64_t start_sector) = 0;
  virtual int GetPartitionIndex(int disk, std::int64_t start_sector, int flag) = 0;
  virtual int GetPartArcName(char16_t* text, int size, int disk, std::int64_t start_sector) = 0;
  virtual int AllocVolumeGuid(int disk, std::int64_t start_sector) = 0;
  virtual int GetPartitionOfDevice(const char16_t* device, int* disk, std::int64_t* start_sector) = 0;
  virtual plat::Handle OpenNtDevice(const char16_t* device, std::uint32_t access) = 0;
  virtual plat::Handle OpenDevVolume(int disk, std::int64_t start_sector, std::uint32_t access) = 0;

 protected:
  ~IVol() = default;
};

// The process-wide volume service.
IVol* GetVol();
