// Object-namespace queries through the platform's native calls: the targets of
// symbolic links. Where the platform has no such namespace, every open fails, which
// the callers take as "no target", without a log line.
#include "engine/volume/symlink.h"

#include <new>

#include "engine/core/log.h"
#include "engine/core/text.h"

namespace {

// Targets are read through a zeroed buffer of 512 bytes.
constexpr std::uint32_t kQueryUnits = 256;

class CSymLink final : public ISymLink {
 public:
  void Release() override { delete this; }

  int SymLimkToTarget(char16_t* target, int size, const char16_t* link) override {
    plat::Handle handle = plat::kInvalidHandle;
    if (plat::OpenSymbolicLinkObject(link, &handle) < 0) return 0;
    char16_t buffer[kQueryUnits] = {};
    const std::int32_t status = plat::QuerySymbolicLinkObject(handle, buffer, kQueryUnits);
    plat::CloseObject(handle);
    if (status < 0) {
      GetLogFile()->Log("%s: Failed to ZwQuerySymbolicLinkObject.", SRCPOS);
      return 0;
    }
    if (target != nullptr && size > 0) CopyBounded16(target, static_cast<std::size_t>(size), buffer);
    return 1;
  }
};

}  // namespace

ISymLink* CreateSymLink() {
  return new (std::nothrow) CSymLink();
}
