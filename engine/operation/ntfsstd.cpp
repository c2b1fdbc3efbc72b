// The NTFS volume operations. The engine steps behind them arrive one by one; a step
// that is not there yet answers failure with information code 220, so that a
// conversion stops cleanly before it, with nothing written.
#include "engine/operation/ntfsstd.h"

#include <algorithm>

#include "DiskIO"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/infocodes.h"
#include "engine/operation/log.h"
#include "engine/operation/progress.h"

namespace {

class CNtfsStd final : public INtfsStd {
 public:
  std::int64_t GetFileCount(char16_t drive_letter, plat::Handle volume) override;
  int CheckSpaceAndShrink(ConversionParams*, IProgress* progress) override { return NotAvailable(progress); }
  IndexNode* BuildIndexTree(ConversionParams*, IProgress* progress) override {
    NotAvailable(progress);
    return nullptr;
  }
  void FreeIndexTree() override {}
  int ConvertToFat32(ConversionParams*, IndexNode*, IProgress* progress) override {
    return NotAvailable(progress);
  }
  CNtfsResize* GetShrinker() override { return nullptr; }
  IndexTree* GetIndexTree() override { return nullptr; }
  CToFat32* GetConverter() override { return nullptr; }
  int ChangeClusterSize(ClusterChangeParams*, IProgress* progress) override { return NotAvailable(progress); }

 private:
  static std::int64_t CountRecordsInUse(char16_t drive_letter, plat::Handle volume);

  static int NotAvailable(IProgress* progress = nullptr) {
    GetLogFile()->Log("%s: Not available yet.", SRCPOS);
    if (progress != nullptr) progress->SetInfoCode(info::kUnsupportedFeature);
    return 0;
  }
};

std::int64_t CNtfsStd::GetFileCount(char16_t drive_letter, plat::Handle volume) {
  ClearMftRunList();
  std::int64_t count = CountRecordsInUse(drive_letter, volume);
  ClearMftRunList();
  return count;
}

// Counts the records that the $MFT bitmap marks in use: one lookup per record number,
// no per-record I/O.
std::int64_t CNtfsStd::CountRecordsInUse(char16_t drive_letter, plat::Handle volume) {
  CVolObj vol;
  if (!vol.OpenVolume(drive_letter)) {
    if (volume == plat::kInvalidHandle) {
      GetLogFile()->Log("%s: Failed to open %c: volume", SRCPOS, static_cast<char>(drive_letter));
      return -1;
    }
    vol.Attach(volume);
  }
  // A failed read counts as a sector that is not a boot sector.
  NtfsDbrInfo info;
  if (!ReadNtfsBootSector(&vol, &info)) {
    GetLogFile()->Log("%s: Invalid NTFS DBR.", SRCPOS);
    return -1;
  }

  MftBitmap bitmap;
  if (!bitmap.Init(&vol, info.SectorsPerCluster)) {
    GetLogFile()->Log("%s: Failed to init MftBitmap.", SRCPOS);
    return -1;
  }
  std::int64_t count = 0;
  for (const RecordExtent& extent : bitmap.Extents()) {
    // Extents may reach past the records the bitmap covers only on a damaged
    // bitmap; count what lies inside.
    const std::int64_t end = std::min(extent.First + extent.Count, bitmap.GetTotalRecords());
    if (end > extent.First) count += end - extent.First;
  }
  return count;
}

}  // namespace

INtfsStd* GetNtfsStd() {
  static CNtfsStd instance;
  return &instance;
}
