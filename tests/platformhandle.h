// A handle of the platform layer that closes itself, with the volume controls the
// tests send through it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace testutil {

class PlatformHandle {
 public:
  PlatformHandle(const std::u16string& path, bool writable, std::uint32_t disposition = plat::kOpenExisting)
      : h_(plat::CreateFile(path, plat::kGenericRead | (writable ? plat::kGenericWrite : 0),
                            plat::kShareRead | plat::kShareWrite, disposition)) {}
  explicit PlatformHandle(const std::string& path, bool writable = true)
      : PlatformHandle(plat::posix::Utf8ToUtf16(path), writable) {}
  ~PlatformHandle() { Close(); }
  PlatformHandle(const PlatformHandle&) = delete;
  PlatformHandle& operator=(const PlatformHandle&) = delete;

  bool ok() const { return plat::IsOpen(h_); }
  plat::Handle get() const { return h_; }
  void Close() {
    if (plat::IsOpen(h_)) plat::CloseHandle(h_);
    h_ = plat::kInvalidHandle;
  }

  bool Control(std::uint32_t code) const {
    std::uint32_t returned = 0;
    return plat::DeviceIoControl(h_, code, nullptr, 0, nullptr, 0, &returned, nullptr);
  }
  bool Lock() const { return Control(plat::kFsctlLockVolume); }
  bool Unlock() const { return Control(plat::kFsctlUnlockVolume); }
  bool Dismount() const { return Control(plat::kFsctlDismountVolume); }

 private:
  plat::Handle h_;
};

}  // namespace testutil
