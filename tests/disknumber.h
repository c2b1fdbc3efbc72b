// Disk numbers of loop devices in the platform's disk table, for tests that open a
// whole disk by number while other tests add and remove loop devices.
#pragma once

#include <string>
#include <vector>

#include "platform/posix/posix.h"

namespace testutil {

// Position of a whole-disk device in the disk table, or -1.
inline int DiskNumberOf(const std::string& device) {
  const std::vector<std::string> table = plat::posix::DiskTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] == device) return static_cast<int>(i);
  }
  return -1;
}

// Calls fn with the device's disk number until the number was the same before and
// after the call: a loop device that another test detaches meanwhile renumbers the
// disks behind it.
template <typename Fn>
auto WithDiskNumber(const std::string& device, Fn fn) {
  for (int attempt = 0;; ++attempt) {
    const int disk = DiskNumberOf(device);
    auto result = fn(disk);
    if (disk == DiskNumberOf(device) || attempt == 9) return result;
  }
}

}  // namespace testutil
