// Reads the system's object namespace: symbolic-link targets and object directories.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class ISymLink {
 public:
  virtual void Release() = 0;
  // The target of a symbolic-link object, zero-terminated within `size` units.
  virtual int SymLimkToTarget(char16_t* target, int size, const char16_t* link) = 0;
  virtual plat::Handle QueryFirstDirectoryItem(const char16_t* directory, char16_t* name, int size,
                                               std::uint32_t* context) = 0;
  virtual int QueryNextDirectoryItem(char16_t* name, int size, std::uint32_t* context,
                                     plat::Handle directory) = 0;
  virtual void CloseDirectory(plat::Handle directory) = 0;

 protected:
  ~ISymLink() = default;
};

ISymLink* CreateSymLink();
