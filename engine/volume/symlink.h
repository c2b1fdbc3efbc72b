// Reads the system's object namespace: the targets of symbolic links.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class ISymLink {
 public:
  virtual void Release() = 0;
  // The target of a symbolic-link object, zero-terminated within `size` units.
  virtual int SymLimkToTarget(char16_t* target, int size, const char16_t* link) = 0;

 protected:
  ~ISymLink() = default;
};

ISymLink* CreateSymLink();
