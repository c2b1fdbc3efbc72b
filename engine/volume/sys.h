// System questions the conversion needs: the free space of a volume and the DR
// number that names a disk for the kernel driver.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class ISys {
 public:
  // Space figures of a volume in bytes: caller-available, total, actual free. Each
  // output may be null. 1 on success, 0 with the outputs unchanged on failure.
  virtual int GetDiskFreeSpace2(plat::Handle volume, std::int64_t* caller_available,
                                std::int64_t* total, std::int64_t* free_bytes) = 0;
  // The DR number of a physical disk, or -1.
  virtual int GetDrNumber(int disk) = 0;

 protected:
  ~ISys() = default;
};

// The process-wide system service.
ISys* GetSys();
