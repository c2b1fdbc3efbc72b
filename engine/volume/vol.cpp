// The volume service: lock, unlock and dismount a volume, the disk extent of a drive,
// and the drive of the Windows directory.
#include "engine/volume/vol.h"

#include <string>

#include "Bytes"
#include "DiskIO"
#include "engine/core/log.h"
#include "engine/core/text.h"

namespace {

// A volume that another program is just closing may refuse the first lock or
// dismount; the attempts follow each other without a pause.
constexpr int kVolumeAttempts = 31;

// VOLUME_DISK_EXTENTS with room for exactly one extent.
namespace extents_layout = plat::disk_extents;

constexpr std::uint32_t kShareReadWrite = plat::kShareRead | plat::kShareWrite;

bool Control(plat::Handle handle, std::uint32_t code) {
  std::uint32_t returned = 0;
  return plat::DeviceIoControl(handle, code, nullptr, 0, nullptr, 0, &returned, nullptr);
}

int ControlWithRetries(plat::Handle handle, std::uint32_t code) {
  for (int attempt = 0; attempt < kVolumeAttempts; ++attempt) {
    if (Control(handle, code)) return 1;
  }
  return 0;
}

plat::Handle OpenDrive(char16_t letter, std::uint32_t access) {
  return plat::CreateFile(VolumeDevicePath(letter), access, kShareReadWrite, plat::kOpenExisting);
}

class CVol final : public IVol {
 public:
  int LockVolume(plat::Handle handle) override { return ControlWithRetries(handle, plat::kFsctlLockVolume); }

  int UnlockVolume(plat::Handle handle) override {
    return ControlWithRetries(handle, plat::kFsctlUnlockVolume);
  }

  int TryLockVolume(plat::Handle* handle, char16_t letter) override {
    const std::u16string path = VolumeDevicePath(letter);
    *handle = plat::CreateFile(path, plat::kGenericRead | plat::kGenericWrite, kShareReadWrite,
                               plat::kOpenExisting);
    if (!plat::IsOpen(*handle)) {
      GetLogFile()->Log("%s: Create file the %s to fail.", SRCPOS, Utf16ToUtf8(path).c_str());
      *handle = plat::kInvalidHandle;
      return 0;
    }
    if (!Control(*handle, plat::kFsctlLockVolume)) {
      plat::CloseHandle(*handle);
      *handle = plat::kInvalidHandle;
      return 0;
    }
    return 1;
  }

  int DismountVolume(plat::Handle handle, char16_t letter) override {
    plat::Handle own = plat::kInvalidHandle;
    if (!plat::IsOpen(handle)) {
      own = OpenDrive(letter, plat::kGenericRead | plat::kGenericWrite);
      if (!plat::IsOpen(own)) {
        GetLogFile()->Log("%s: Open drive (%c:) fail.", SRCPOS, static_cast<int>(letter));
        return 0;
      }
      handle = own;
    }
    int dismounted = 0;
    for (int attempt = 0; attempt < kVolumeAttempts && !dismounted; ++attempt) {
      // Without extended access the last sectors of the volume may be out of reach
      // for the handle after the dismount.
      Control(handle, plat::kFsctlAllowExtendedDasdIo);
      plat::FlushFileBuffers(handle);
      dismounted = Control(handle, plat::kFsctlDismountVolume) ? 1 : 0;
    }
    if (plat::IsOpen(own)) plat::CloseHandle(own);
    return dismounted;
  }

  int GetDiskExtent(int* disk, std::int64_t* start_sector, char16_t letter) override {
    *disk = -1;
    *start_sector = -1;
    const plat::Handle handle = OpenDrive(letter, plat::kGenericRead);
    if (!plat::IsOpen(handle)) return 0;
    std::byte extents[extents_layout::kOneExtentSize] = {};
    std::uint32_t returned = 0;
    const bool ok = plat::DeviceIoControl(handle, plat::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, extents,
                                          sizeof extents, &returned, nullptr);
    plat::CloseHandle(handle);
    if (!ok) return 0;
    const bytes::Span view(extents, sizeof extents);
    const std::uint32_t count = bytes::ReadOr<std::uint32_t>(view, extents_layout::kCount, 0);
    *disk = static_cast<int>(bytes::ReadOr<std::uint32_t>(view, extents_layout::kFirstDisk, 0));
    *start_sector = bytes::ReadOr<std::int64_t>(view, extents_layout::kFirstStart, 0) / kSectorSize;
    // A volume spread over several disks has no single start to change.
    return count == 1 ? 1 : 0;
  }

  char16_t GetSystemDriveLetter() override {
    char16_t directory[512] = {};
    if (plat::GetWindowsDirectory(directory, 512) == 0) return u'*';
    return directory[0];
  }

};

}  // namespace

IVol* GetVol() {
  static CVol vol;
  return &vol;
}
