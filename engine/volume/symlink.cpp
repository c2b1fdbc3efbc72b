// Object-namespace queries through the platform's native calls: symbolic-link targets
// and the entries of object directories. Where the platform has no such namespace,
// every open fails, which the callers take as "no target", without a log line.
#include "engine/volume/symlink.h"

#include <new>

#include "engine/core/log.h"
#include "engine/core/text.h"

namespace {

// Targets and entry names are read through a zeroed buffer of 512 bytes.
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

  plat::Handle QueryFirstDirectoryItem(const char16_t* directory, char16_t* name, int size,
                                       std::uint32_t* context) override {
    plat::Handle handle = plat::kInvalidHandle;
    if (plat::OpenDirectoryObject(directory, &handle) < 0) return plat::kInvalidHandle;
    char16_t buffer[kQueryUnits] = {};
    std::uint32_t place = 0;
    if (plat::QueryDirectoryObject(handle, buffer, kQueryUnits, true, &place) < 0) {
      plat::CloseObject(handle);
      return plat::kInvalidHandle;
    }
    if (context != nullptr) *context = place;
    if (name != nullptr && size > 0) CopyBounded16(name, static_cast<std::size_t>(size), buffer);
    return handle;
  }

  int QueryNextDirectoryItem(char16_t* name, int size, std::uint32_t* context,
                             plat::Handle directory) override {
    // No directory, no query: nothing failed that the log should hear of.
    if (!plat::IsOpen(directory)) return 0;
    char16_t buffer[kQueryUnits] = {};
    std::uint32_t place = context != nullptr ? *context : 0;
    const std::int32_t status = plat::QueryDirectoryObject(directory, buffer, kQueryUnits, false, &place);
    if (status < 0) {
      // The end of the directory is no failure.
      if (status != plat::kStatusNoMoreEntries)
        GetLogFile()->Log("%s: Failed to ZwQueryDirectoryObject.", SRCPOS);
      return 0;
    }
    if (context != nullptr) *context = place;
    if (name != nullptr && size > 0) CopyBounded16(name, static_cast<std::size_t>(size), buffer);
    return 1;
  }

  void CloseDirectory(plat::Handle directory) override {
    if (plat::IsOpen(directory)) plat::CloseObject(directory);
  }
};

}  // namespace

ISymLink* CreateSymLink() {
  return new (std::nothrow) CSymLink();
}
