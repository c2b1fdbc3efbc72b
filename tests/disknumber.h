// Disk numbers of loop devices in the platform's disk table, for tests that open a
// whole disk by number. A disk keeps its number for the life of the process, however
// many loop devices other tests add and remove meanwhile.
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

}  // namespace testutil
