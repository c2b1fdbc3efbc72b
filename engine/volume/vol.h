// The volume service: lock, unlock and dismount a volume, its disk extent, and the
// drive of the Windows directory.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class IVol {
 public:
  virtual int LockVolume(plat::Handle handle) = 0;
  virtual int TryLockVolume(plat::Handle* handle, char16_t letter) = 0;
  virtual int UnlockVolume(plat::Handle handle) = 0;
  virtual int DismountVolume(plat::Handle handle, char16_t letter) = 0;
  virtual int GetDiskExtent(int* disk, std::int64_t* start_sector, char16_t letter) = 0;
  virtual char16_t GetSystemDriveLetter() = 0;

 protected:
  ~IVol() = default;
};

// The process-wide volume service.
IVol* GetVol();
