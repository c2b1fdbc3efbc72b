// Object-namespace queries. This platform has no object namespace: every link fails
// to open (which the callers treat as "no target", without a log line) and no
// directory can be listed.
#include "engine/volume/symlink.h"

#include <new>

namespace {

class CSymLink final : public ISymLink {
 public:
  void Release() override { delete this; }
  int SymLimkToTarget(char16_t*, int, const char16_t*) override { return 0; }
  plat::Handle QueryFirstDirectoryItem(const char16_t*, char16_t*, int, std::uint32_t*) override {
    return plat::kInvalidHandle;
  }
  int QueryNextDirectoryItem(char16_t*, int, std::uint32_t*, plat::Handle) override { return 0; }
  void CloseDirectory(plat::Handle) override {}
};

}  // namespace

ISymLink* CreateSymLink() {
  return new (std::nothrow) CSymLink();
}
