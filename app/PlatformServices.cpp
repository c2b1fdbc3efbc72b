// The wizard's services over the platform layer and the engine's process-wide objects.
#include "DiskIO"
#include "app/Services.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/operation.h"
#include "engine/volume/vol.h"

namespace wiz {

namespace {

std::u16string Root(char16_t letter) {
  return std::u16string(1, letter) + u":\\";
}
std::u16string Device(char16_t letter) {
  return u"\\\\.\\" + std::u16string(1, letter) + u":";
}
int Letter(char16_t letter) {
  return static_cast<int>(letter);
}

class CPlatformServices final : public IServices {
 public:
  std::uint32_t GetLogicalDrives() override { return plat::GetLogicalDrives(); }
  std::uint32_t GetDriveType(char16_t letter) override { return plat::GetDriveType(Root(letter)); }

  bool GetVolumeInformation(char16_t letter, std::u16string* label, std::u16string* file_system) override {
    char16_t name[128] = {};
    char16_t fs[128] = {};
    if (!plat::GetVolumeInformation(Root(letter), name, 128, fs, 128)) return false;
    *label = name;
    *file_system = fs;
    return true;
  }

  bool GetDiskFreeSpace(char16_t letter, std::int64_t* total_bytes, std::int64_t* free_bytes) override {
    std::uint64_t total = 0;
    std::uint64_t free_total = 0;
    if (!plat::GetDiskFreeSpaceEx(Root(letter), nullptr, &total, &free_total)) return false;
    *total_bytes = static_cast<std::int64_t>(total);
    *free_bytes = static_cast<std::int64_t>(free_total);
    return true;
  }

  char16_t GetSystemDriveLetter() override { return GetVol()->GetSystemDriveLetter(); }

  int ReadSectorsPerCluster(char16_t letter) override {
    const plat::Handle h = plat::CreateFile(Device(letter), plat::kGenericRead,
                                            plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
    if (!plat::IsOpen(h)) {
      GetLogFile()->Log("%s: Failed to read DBR for %c:.", SRCPOS, Letter(letter));
      return 0;
    }
    unsigned char sector[512] = {};
    const bool read = ReadSector(h, sector, 0, 1) != 0;
    plat::CloseHandle(h);
    if (!read) {
      GetLogFile()->Log("%s: Failed to read DBR for %c:.", SRCPOS, Letter(letter));
      return 0;
    }
    INtfsDBR* dbr = CreateNtfsDBR();
    int sectors_per_cluster = 0;
    if (dbr->IsValid(sector) != 0) {
      NtfsDbrInfo info;
      dbr->GetInfo(sector, &info);
      sectors_per_cluster = info.SectorsPerCluster;
    } else {
      GetLogFile()->Log("%s: Invalid NTFS DBR (%c:).", SRCPOS, Letter(letter));
    }
    dbr->Release();
    return sectors_per_cluster;
  }

  std::int64_t GetFileCount(char16_t letter) override {
    return GetNtfsStd()->GetFileCount(letter, plat::kNullHandle);
  }

  plat::Handle FindFirstFile(const std::u16string& pattern, FindData* data) override {
    plat::FindData found;
    const plat::Handle h = plat::FindFirstFile(pattern, &found);
    if (h != plat::kInvalidHandle) Copy(found, data);
    return h;
  }
  bool FindNextFile(plat::Handle find, FindData* data) override {
    plat::FindData found;
    if (!plat::FindNextFile(find, &found)) return false;
    Copy(found, data);
    return true;
  }
  void FindClose(plat::Handle find) override { plat::FindClose(find); }
  std::uint32_t GetFileAttributes(const std::u16string& path) override {
    return plat::GetFileAttributes(path);
  }
  bool SetFileAttributes(const std::u16string& path, std::uint32_t attributes) override {
    return plat::SetFileAttributes(path, attributes);
  }
  bool DecryptFile(const std::u16string& path) override { return plat::DecryptFile(path); }
  plat::Handle OpenForCompressionChange(const std::u16string& path) override {
    return plat::OpenForCompressionChange(path);
  }
  bool SetCompressionNone(plat::Handle file) override {
    // The input is a 16-bit format; four zero bytes are passed, as the system's own
    // tools do.
    const std::uint32_t format = plat::kCompressionFormatNone;
    std::uint32_t returned = 0;
    return plat::DeviceIoControl(file, plat::kFsctlSetCompression, &format, sizeof format, nullptr, 0,
                                 &returned, nullptr);
  }
  void CloseHandle(plat::Handle handle) override { plat::CloseHandle(handle); }
  std::uint32_t GetLastError() override { return plat::GetLastError(); }

  int GetWindowsMajorVersion() override { return plat::GetWindowsMajorVersion(); }
  bool MarkerFileExists(const char16_t* name) override {
    return plat::FileExists(plat::JoinPath(plat::ProgramFolder(), name));
  }
  bool ReadPagingFileValue(const char* value_name, std::string* data) override {
    return plat::ReadPagingFileValue(value_name, *data);
  }
  bool TryLockVolume(char16_t letter) override {
    plat::Handle h = plat::kInvalidHandle;
    if (GetVol()->TryLockVolume(&h, letter) == 0) return false;
    // Closing the handle lets the lock go.
    if (plat::IsOpen(h)) plat::CloseHandle(h);
    return true;
  }
  bool DismountVolume(char16_t letter) override {
    return GetVol()->DismountVolume(plat::kNullHandle, letter) != 0;
  }

  IProgress* CreateProgress() override { return ::CreateProgress(); }
  IOperation* CreateOperation(UndoOptions* undo) override {
    OperationServices services = DefaultOperationServices();
    services.undo = undo;
    return ::CreateOperation(services);
  }

  undo::DefaultFile MakeUndoFile(char16_t letter, std::int64_t used_bytes,
                                 std::int64_t total_bytes) override {
    return undo::MakeDefaultFile(letter, used_bytes, total_bytes);
  }
  bool DeleteFile(const std::u16string& path) override { return plat::DeleteFile(path); }
  std::vector<undo::InterruptedConversion> FindInterruptedVolumes() override {
    return undo::FindInterruptedVolumes();
  }
  undo::VolumeUndo UndoVolume(const std::u16string& file, char16_t letter) override {
    return undo::UndoVolume(file, letter);
  }

  std::uint32_t GetTickCount() override { return plat::GetTickCount(); }
  std::uint32_t GetAnsiCodePage() override { return plat::GetAnsiCodePage(); }
  bool IsAdministrator() override { return plat::IsAdministrator(); }
  bool CreateInstanceMutex() override {
    bool exists = false;
    mutex_ = plat::CreateNamedMutex(u"ZENVORA_TECHNOLOGY_QUILLON", &exists);
    if (mutex_ == plat::kInvalidHandle) return true;  // no mutex to be had: nothing keeps a second one out
    if (!exists) return true;
    plat::CloseNamedMutex(mutex_);
    mutex_ = plat::kInvalidHandle;
    return false;
  }
  void ReleaseInstanceMutex() override {
    if (mutex_ != plat::kInvalidHandle) plat::CloseNamedMutex(mutex_);
    mutex_ = plat::kInvalidHandle;
  }
  bool RestartComputer() override { return plat::ExitWindowsForced(true); }
  bool ShutDownComputer() override { return plat::ExitWindowsForced(false); }

 private:
  static void Copy(const plat::FindData& from, FindData* to) {
    to->attributes = from.attributes;
    to->size_high = from.size_high;
    to->size_low = from.size_low;
    to->name = from.name;
  }

  plat::Handle mutex_ = plat::kInvalidHandle;
};

}  // namespace

IServices& PlatformServices() {
  static CPlatformServices services;
  return services;
}

}  // namespace wiz
