// The NTFS volume operations: the engine's front door, one short operation per
// engine step, and the space check that lays out the future FAT32 volume.
#include "engine/operation/ntfsstd.h"

#include <algorithm>
#include <cinttypes>
#include <string>

#include "DiskIO"
#include "engine/fat/tofat32.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/infocodes.h"
#include "engine/operation/log.h"
#include "engine/operation/operation.h"
#include "engine/operation/progress.h"
#include "engine/operation/text.h"
#include "engine/restructure/ntfschangeclus.h"
#include "engine/restructure/ntfsresize.h"

namespace {

// The FAT32 reserved region takes $Boot's place: it must hold the boot sector, its
// copy at sector 6 and the boot code's continuation at sector 12.
constexpr std::int64_t kMinBootSectors = 16;
// The FAT32 layout this engine writes: two FATs.
constexpr std::int32_t kFatCount = 2;

class CNtfsStd final : public INtfsStd {
 public:
  std::int64_t GetFileCount(char16_t drive_letter, plat::Handle volume) override;
  int CheckSpaceAndShrink(ConversionParams* params, IProgress* progress) override;
  IndexNode* BuildIndexTree(ConversionParams* params, IProgress* progress) override;
  void FreeIndexTree() override { GetIndexTree()->FreeTree(); }
  int ConvertToFat32(ConversionParams* params, IndexNode* root, IProgress* progress) override;
  CNtfsResize* GetShrinker() override;
  IndexTree* GetIndexTree() override {
    static IndexTree tree;
    return &tree;
  }
  CToFat32* GetConverter() override {
    static CToFat32 converter;
    return &converter;
  }
  int ChangeClusterSize(ClusterChangeParams* params, IProgress* progress) override;

 private:
  static std::int64_t CountRecordsInUse(char16_t drive_letter, plat::Handle volume);
  static int Shrink(CNtfsResize& shrinker, ConversionParams* params, IProgress* progress);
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

// The FAT32 layout over the NTFS volume: the reserved region covers $Boot, two FATs
// follow, and the FAT32 data area begins where the second FAT ends. A volume is
// refused when its $Boot cannot be measured, when the layout leaves a cluster count
// that is not FAT32, or when the free space cannot take in what the FATs displace.
int CNtfsStd::CheckSpaceAndShrink(ConversionParams* params, IProgress* progress) {
  // BootClusters holds 16 bits: a longer $Boot is damage, and cut to 16 bits it
  // would start the region inside $Boot.
  const std::int64_t boot_clusters = GetBootClusters(params->Io);
  if (boot_clusters < 0 || boot_clusters > UINT16_MAX) {
    GetLogFile()->Log("%s: Failed to get the total cluster of $BOOT.", SRCPOS);
    progress->SetInfoCode(info::kUnsupportedFeature);
    return 0;
  }
  const std::uint32_t s = params->SectorsPerCluster;
  const std::int64_t boot_sectors = static_cast<std::int64_t>(s) * boot_clusters;
  if (boot_sectors < kMinBootSectors) {
    GetLogFile()->Log("%s: The Boot Sector Count is less than 16.", SRCPOS);
    progress->SetInfoCode(info::kUnsupportedFeature);
    return 0;
  }

  const std::int64_t fat_sectors = FatSectorsFor(params->TotalSectors, boot_sectors, s);
  params->FatSectors = fat_sectors;
  params->BootClusters = static_cast<std::uint16_t>(boot_clusters);
  params->FatCount = kFatCount;

  // The early estimate assumed a 16-sector $Boot; the real one may tip the count.
  const std::int64_t clusters = Fat32DataClusters(params->TotalSectors, boot_sectors, s);
  if (!CheckFat32Clusters(*params, s, clusters, progress)) return 0;

  // The data the two FATs displace must find room elsewhere, and the root directory
  // needs its one cluster at the end of the region.
  const std::int64_t needed = kFatCount * fat_sectors + s;
  if (params->FreeSectors <= needed) {
    GetLogFile()->Log("%s: There is not space enough.", SRCPOS);
    progress->SetInfoCode(info::kNoSpaceForFat);
    char16_t size[64] = {};
    FormatSize(size, needed * 512);
    progress->AppendReport(Format16("There is not sufficient space for converting, please release (%s) free "
                                    "space or more for the %c: drive, and retry!",
                                    Utf16ToUtf8(size).c_str(), static_cast<int>(params->DriveLetter))
                               .c_str());
    return 0;
  }

  // The system volume's shrink object outlives the call; any other is temporary.
  if (params->IsSystemVolume) return Shrink(*GetShrinker(), params, progress);
  CNtfsResize shrinker;
  return Shrink(shrinker, params, progress);
}

// The FAT32 build allocates from what the shrink leaves in use, after a failed shrink
// as well.
int CNtfsStd::Shrink(CNtfsResize& shrinker, ConversionParams* params, IProgress* progress) {
  const int result = shrinker.Execute(params, progress);
  GetNtfsClusMgr()->CopyFrom(shrinker.GetClusMgr());
  return result;
}

// The tree takes over the directory bitmap that the shrink left in the parameters.
IndexNode* CNtfsStd::BuildIndexTree(ConversionParams* params, IProgress* progress) {
  ::MftBitmap* bitmap = params->MftBitmap;
  params->MftBitmap = nullptr;
  if (!GetIndexTree()->BuildTree(params->Io, params->SectorsPerCluster, params->UsedRecordCount, bitmap,
                                 progress)) {
    // The build keeps the bitmap only when it could not even start on $MFT.
    if (progress->GetInfoCode() == info::kInitMftFailed) delete bitmap;
    GetLogFile()->Log("%s: Build index tree fail.", SRCPOS);
    return nullptr;
  }
  return GetIndexTree()->GetRoot();
}

int CNtfsStd::ConvertToFat32(ConversionParams* params, IndexNode* root, IProgress* progress) {
  const std::uint32_t started = plat::GetTickCount();
  const int result = GetConverter()->Convert(params, root, GetNtfsClusMgr(), progress);
  if (!result) GetLogFile()->Log("%s: Failed to convert NTFS to FAT32.", SRCPOS);
  GetLogFile()->Log("%s: Time on converting: %d.", SRCPOS, static_cast<int>(plat::GetTickCount() - started));
  return result;
}

int CNtfsStd::ChangeClusterSize(ClusterChangeParams* params, IProgress* progress) {
  CNtfsChangeClus change;
  return change.Execute(params, progress);
}

CNtfsResize* CNtfsStd::GetShrinker() {
  static CNtfsResize shrinker;
  return &shrinker;
}

}  // namespace

INtfsStd* GetNtfsStd() {
  static CNtfsStd instance;
  return &instance;
}

CNtfsClusMgr* GetNtfsClusMgr() {
  static CNtfsClusMgr manager;
  return &manager;
}

std::int64_t GetBootClusters(IO* io) {
  ClearMftRunList();
  MftAccess mft;
  const bool ready = mft.Init(io);
  MftFile record(io, MftSectorsPerCluster());
  if (!ready || !mft.ReadRecord(ntfs::kRecordBoot, &record, false) || !record.IsValidRecord()) {
    GetLogFile()->Log("%s: Failed to read the file record FILE_Boot, FrNumber:%" PRId64 ".", SRCPOS,
                      ntfs::kRecordBoot);
    return -1;
  }

  // Runs past the end of the volume cannot be $Boot's: they would make the FAT32
  // reserved region reach where no sector is.
  const std::int64_t volume_clusters = VolumeClusters(io);
  std::int64_t total = 0;
  record.SetBaseOnly(true);
  for (Attribute a = record.FirstAttribute(); a; a = record.NextAttribute()) {
    if (a.Type() != ntfs::kAttrData || !a.IsNonResident()) continue;
    DataRun data_run;
    const bool decoded = data_run.InitFromAttribute(a.Bytes()) && data_run.GetRunCount() > 0;
    if (!decoded || !RunsInsideVolume(data_run.Runs(), volume_clusters)) {
      GetLogFile()->Log("%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.", SRCPOS,
                        ntfs::kRecordBoot, a.Type());
      return -1;
    }
    for (const RunEntry& run : data_run.Runs())
      if (run.Lcn != -1) total += run.Length;
  }
  // A walk cut short by damage may have missed a run, and a $Boot measured short
  // would let the FATs overwrite its tail.
  if (record.WalkFailed()) {
    GetLogFile()->Log("%s: Failed to read the file record FILE_Boot, FrNumber:%" PRId64 ".", SRCPOS,
                      ntfs::kRecordBoot);
    return -1;
  }
  return total;
}

void FormatSize(char16_t* buffer, std::int64_t bytes) {
  const char* unit_name = "KB";
  double unit = 1024.0;
  if (bytes >= 1073741824) {
    unit_name = "GB";
    unit = 1073741824.0;
  } else if (bytes >= 1048576) {
    unit_name = "MB";
    unit = 1048576.0;
  }
  // Hundredths of the unit: its last two digits become the decimals. At most 18
  // digits and the unit, well inside the 64 units of the buffer. Truncating x + 0.5
  // is the rounding of the texts users have seen; it differs from llround only for
  // negative counts.
  // NOLINTNEXTLINE(bugprone-incorrect-roundings)
  const auto hundredths = static_cast<std::int64_t>(static_cast<double>(bytes) / unit * 100 + 0.5);
  const std::u16string text = Format16("%" PRId64 "%s", hundredths, unit_name);
  if (text.size() < 4) {
    std::copy(text.begin(), text.end(), buffer);
    return;
  }
  const std::size_t head = text.size() - 4;
  std::copy_n(text.begin(), head, buffer);
  buffer[head] = u'.';
  std::copy_n(text.end() - 4, 4, buffer + head + 1);
}
