// The NTFS volume operations: the engine's front door, one short operation per
// engine step, and the space check that lays out the future FAT32 volume.
#include "engine/operation/ntfsstd.h"

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <string>
#include <vector>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/params.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/fat/fatsize.h"
#include "engine/fat/tofat32.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/dirlist.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/ntfs/prewrite.h"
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
  return CountRecordsInUse(drive_letter, volume);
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

// A volume is refused when its $Boot cannot be measured, when the layout leaves a
// cluster count that is not FAT32, or when the free space cannot take in what the
// FATs displace.
int CNtfsStd::CheckSpaceAndShrink(ConversionParams* params, IProgress* progress) {
  if (!CheckFat32Layout(params, GetBootClusters(params->Io), progress)) return 0;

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
  MftAccess mft;
  const bool ready = mft.Init(io);
  MftFile record(io, mft.RunList().SectorsPerCluster());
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

// The FAT32 layout over the NTFS volume: the reserved region covers $Boot, two FATs
// follow, and the FAT32 data area begins where the second FAT ends.
int CheckFat32Layout(ConversionParams* params, std::int64_t boot_clusters, IProgress* progress) {
  // BootClusters holds 16 bits: a longer $Boot is damage, and cut to 16 bits it
  // would start the region inside $Boot.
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
  return 1;
}

namespace {

// What the records in use hold before the restructurings, as the FAT32 build will
// find it: the directories the tree walks, and the clusters the build may not
// allocate (CountRecordForPlan).
struct RecordSurvey {
  MftBitmap* Directories = nullptr;  // for the tree build, which takes it over
  std::int64_t Clusters = 0;
};

// The log line and the code of a record that stops the plan's count.
bool RefuseRecordForPlan(const PlanRecordFault& fault, IProgress* progress) {
  if (fault.What == PlanRecordFault::kDataRun) {
    GetLogFile()->Log("%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.", SRCPOS,
                      fault.Record, fault.AttrType);
    progress->SetInfoCode(info::kDataRunFailed);
  } else {
    GetLogFile()->Log("%s: The file record %" PRId64 " is damaged or invalid.", SRCPOS, fault.Record);
    progress->SetInfoCode(info::kInvalidFileSystem);
  }
  return false;
}

// The facts of every record it reads go to `known`, for the plan that follows.
bool SurveyRecords(IO* io, std::uint16_t s, std::int64_t ratio, std::int64_t new_bitmap_clusters,
                   RecordSurvey* out, RecordFacts* known, IProgress* progress) {
  MftAccess mft;
  if (!mft.Init(io)) {
    GetLogFile()->Log("%s: Initialize $MFT to fail.", SRCPOS);
    progress->SetInfoCode(info::kInitMftFailed);
    return false;
  }
  MftBitmap records;
  if (!records.Init(io, s)) {
    GetLogFile()->Log("%s: Initialize the $MFT:Bitmap of the source partition to fail.", SRCPOS);
    progress->SetInfoCode(info::kInitMftBitmapFailed);
    return false;
  }
  const std::int64_t total = records.GetTotalRecords();
  // Without the memory the plan reads the records again.
  if (!known->Reset(std::min(total, records.EndOfUsed()))) known = nullptr;
  for (const RecordExtent& extent : records.Extents()) {
    const std::int64_t end = std::min(extent.First + extent.Count, total);
    for (RecordNo i = extent.First; i < end; ++i) {
      if (progress->IsCancelRequested()) {
        GetLogFile()->Log("%s: User cancel operations.", SRCPOS);
        progress->SetInfoCode(info::kCancelled);
        return false;
      }
      MftFile file(io, s);
      if (!mft.ReadRecord(i, &file, false)) {
        GetLogFile()->Log("%s: Failed to read the file record, FrNumber:%" PRId64 ".", SRCPOS, i);
        progress->SetInfoCode(info::kReadRecordFailed);
        return false;
      }
      if (known != nullptr) NoteRecordFacts(i, file, known, nullptr);
      const std::uint16_t flags = bytes::ReadOr<std::uint16_t>(file.Bytes(), ntfs::record::kFlags, 0);
      if (!file.IsValidRecord() || (flags & ntfs::record::kFlagInUse) == 0) continue;
      if (flags == (ntfs::record::kFlagInUse | ntfs::record::kFlagDirectory))
        out->Directories->AddRange(i, 1);
      PlanRecordCount count;
      PlanRecordFault fault;
      if (!CountRecordForPlan(i, file, ratio, &count, &fault)) return RefuseRecordForPlan(fault, progress);
      out->Clusters += count.Clusters + (count.BitmapUncounted ? new_bitmap_clusters : 0);
    }
  }
  return true;
}

// Bad sectors where FAT32 puts its reserved region, its FATs or its root directory's
// first cluster: no move can empty them, and the FAT32 build would write its boot
// sectors, its tables or the root directory over them. `plan` holds the layout at the
// final cluster size, the root's cluster at `region_end` - 1; the bad clusters are
// read in the volume's present clusters.
int CheckBadSectorsUnderFat32(const ConversionParams& params, const ConversionParams& plan,
                              std::int64_t region_end, IProgress* progress) {
  const std::uint16_t s = params.SectorsPerCluster;
  CNtfsClusMgr bad;
  if (!bad.InitBadClusters(params.Io, s, params.TotalSectors / s)) {
    GetLogFile()->Log("%s: Failed to read the bad clusters of the volume.", SRCPOS);
    progress->SetInfoCode(info::kBadClusterInfoFailed);
    return 0;
  }
  const std::int64_t sf = plan.SectorsPerCluster;
  const std::int64_t fat_first = std::int64_t{plan.BootClusters} * sf;
  const std::int64_t area_end = region_end * sf;
  const int letter = static_cast<int>(params.DriveLetter);
  for (const ClusterExtent& e : bad.GetBadExtents()) {
    const std::int64_t first = e.Lcn * s;
    const std::int64_t last = (e.Lcn + e.Count) * s - 1;
    if (e.Lcn < 0 || first >= area_end) continue;
    if (first < fat_first) {
      GetLogFile()->Log("%s: Bad sectors %" PRId64 " to %" PRId64
                        " lie in the FAT32 reserved region, sectors 0 to %" PRId64 ".",
                        SRCPOS, first, last, fat_first - 1);
      progress->SetInfoCode(info::kBadSectorsInBoot);
      progress->AppendReport(Format16("The %c: drive has bad sectors (%" PRId64 " to %" PRId64
                                      ") where FAT32 puts its boot sectors (sectors 0 to %" PRId64
                                      "): it cannot be converted.",
                                      letter, first, last, fat_first - 1)
                                 .c_str());
      return 0;
    }
    GetLogFile()->Log("%s: Bad sectors %" PRId64 " to %" PRId64
                      " lie where the FAT32 FATs and root directory begin, sectors %" PRId64 " to %" PRId64
                      ".",
                      SRCPOS, first, last, fat_first, area_end - 1);
    progress->SetInfoCode(info::kBadSectorsInFat);
    progress->AppendReport(Format16("The %c: drive has bad sectors (%" PRId64 " to %" PRId64
                                    ") where FAT32 puts its file allocation tables and the start of its root "
                                    "directory (sectors %" PRId64 " to %" PRId64 "): it cannot be converted.",
                                    letter, first, last, fat_first, area_end - 1)
                               .c_str());
    return 0;
  }
  return 1;
}

// The survey, the layout and the tree of the plan check; the MFT run list is the
// caller's to clear.
int CheckPlanOnVolume(ConversionParams* params, std::uint16_t final_sectors_per_cluster, IProgress* progress,
                      UnchangedVolume* unchanged) {
  const std::uint16_t s = params->SectorsPerCluster;
  if (s == 0 || final_sectors_per_cluster < s || final_sectors_per_cluster % s != 0) {
    GetLogFile()->Log("%s: The cluster size cannot go from %u to %u sectors.", SRCPOS,
                      static_cast<unsigned>(s), static_cast<unsigned>(final_sectors_per_cluster));
    progress->SetInfoCode(info::kBootParamsInvalid);
    return 0;
  }
  const std::int64_t ratio = final_sectors_per_cluster / s;

  RecordSurvey survey;
  auto directories = std::make_unique<MftBitmap>();
  survey.Directories = directories.get();
  const std::int64_t new_clusters = params->TotalSectors / final_sectors_per_cluster;
  const std::int64_t new_bitmap_bytes = (new_clusters + 63) / 64 * 8;
  const std::int64_t cluster_bytes = std::int64_t{final_sectors_per_cluster} * 512;
  const std::int64_t new_bitmap_clusters = (new_bitmap_bytes + cluster_bytes - 1) / cluster_bytes;
  // The survey, the tree and the plan below read the volume and write nothing: the
  // facts the survey collects hold for the plan. The consistency check before it, on
  // the same unchanged volume, may have made the survey and the tree already.
  const bool taken = unchanged != nullptr && unchanged->Usable(ratio);
  RecordFacts own_facts;
  const RecordFacts* known = &own_facts;
  if (taken) {
    if (unchanged->Fault.What != PlanRecordFault::kNone)
      return RefuseRecordForPlan(unchanged->Fault, progress);
    survey.Clusters =
        unchanged->Count.Clusters + (unchanged->Count.BitmapUncounted ? new_bitmap_clusters : 0);
    known = unchanged->FactsKept ? &unchanged->Facts : nullptr;
  } else if (!SurveyRecords(params->Io, s, ratio, new_bitmap_clusters, &survey, &own_facts, progress)) {
    return 0;
  }

  // The layout at the FAT32 cluster size: the cluster-size change gives $Boot the new
  // clusters that hold its sixteen sectors.
  ConversionParams plan = *params;
  plan.MftBitmap = nullptr;
  plan.SectorsPerCluster = final_sectors_per_cluster;
  const std::int64_t boot_clusters =
      ratio == 1 ? GetBootClusters(params->Io)
                 : std::max<std::int64_t>(
                       1, (kMinBootSectors + final_sectors_per_cluster - 1) / final_sectors_per_cluster);
  if (!CheckFat32Layout(&plan, boot_clusters, progress)) return 0;
  // Everything up to the root's cluster at the end of the region is used, and so is
  // every cluster the records keep; the shrink moves what lies in the region out,
  // cluster for cluster.
  const std::int64_t region_end =
      plan.BootClusters + plan.FatCount * plan.FatSectors / final_sectors_per_cluster + 1;
  if (!CheckBadSectorsUnderFat32(*params, plan, region_end, progress)) return 0;
  const std::int64_t free_clusters =
      plan.TotalSectors / final_sectors_per_cluster - region_end - survey.Clusters;

  IndexTree own_tree;
  IndexTree* tree = taken ? &unchanged->Tree : &own_tree;
  if (!taken) {
    MftBitmap* bitmap = directories.release();
    if (!own_tree.BuildTree(params->Io, s, params->UsedRecordCount, bitmap, progress)) {
      // The build keeps the bitmap only when it could not even start on $MFT.
      if (progress->GetInfoCode() == info::kInitMftFailed) delete bitmap;
      GetLogFile()->Log("%s: Build index tree fail.", SRCPOS);
      return 0;
    }
  }
  // The shrink moves the root's first index cluster to the end of the region, which
  // is counted used already: the cluster it leaves becomes free.
  const std::int64_t root_moves = tree->GetRoot()->GetIndexRuns().empty() ? 0 : 1;
  auto converter = std::make_unique<CToFat32>();
  return converter->CheckPlan(plan, s, tree->GetRoot(), free_clusters + root_moves, progress, known);
}

}  // namespace

namespace {

// A progress object that passes everything on but the stage percentage: a check
// run inside a step must not move that step's bar.
class CStageKeeper final : public IProgress {
 public:
  explicit CStageKeeper(IProgress* p) : p_(p) {}
  void Release() override {}
  void Update() override { p_->Update(); }
  void SetStagePercent(int) override {}
  void SetNotifyTarget(NotifyTarget* target) override { p_->SetNotifyTarget(target); }
  void SetPassIndex(int index) override { p_->SetPassIndex(index); }
  void SetPassCount(int count) override { p_->SetPassCount(count); }
  void SetSpareValue(int value) override { p_->SetSpareValue(value); }
  void SetTitle(const char16_t* text) override { p_->SetTitle(text); }
  void SetInfoCode(int code) override { p_->SetInfoCode(code); }
  void SetCancelAllowed(int allowed) override { p_->SetCancelAllowed(allowed); }
  int BeginStage(int weight) override { return p_->BeginStage(weight); }
  void SetFinished() override { p_->SetFinished(); }
  void RequestCancel() override { p_->RequestCancel(); }
  void AppendReport(const char16_t* text) override { p_->AppendReport(text); }
  void SetStageText(const char16_t* text) override { p_->SetStageText(text); }
  int GetOperationPercent() override { return p_->GetOperationPercent(); }
  int GetOverallPercent() override { return p_->GetOverallPercent(); }
  int GetPassIndex() override { return p_->GetPassIndex(); }
  int GetPassCount() override { return p_->GetPassCount(); }
  int GetSpareValue() override { return p_->GetSpareValue(); }
  int GetInfoCode() override { return p_->GetInfoCode(); }
  const char16_t* GetTitle() override { return p_->GetTitle(); }
  int IsCancelAllowed() override { return p_->IsCancelAllowed(); }
  int GetStageWeight() override { return p_->GetStageWeight(); }
  int IsFinished() override { return p_->IsFinished(); }
  int IsCancelRequested() override { return p_->IsCancelRequested(); }
  const char16_t* GetReport() override { return p_->GetReport(); }
  const char16_t* GetStageText() override { return p_->GetStageText(); }
  int IsStageTextChanged() override { return p_->IsStageTextChanged(); }

 private:
  IProgress* p_;
};

}  // namespace

int CheckShrinkAfterChange(const ConversionParams& conversion, IO* changed, IProgress* progress) {
  GetLogFile()->Log("%s: Checking the shrink on the volume as the cluster-size change leaves it.", SRCPOS);
  CStageKeeper keeper(progress);
  ConversionParams plan = conversion;
  plan.Io = changed;
  plan.MftBitmap = nullptr;
  int fits = CheckFat32Layout(&plan, GetBootClusters(changed), &keeper);
  if (fits) {
    CNtfsResize shrink;
    fits = shrink.Check(&plan, &keeper);
  }
  delete plan.MftBitmap;
  return fits;
}

int CheckFat32Plan(ConversionParams* params, std::uint16_t final_sectors_per_cluster, IProgress* progress,
                   UnchangedVolume* unchanged) {
  progress->SetStageText(u"分析中...");
  return CheckPlanOnVolume(params, final_sectors_per_cluster, progress, unchanged);
}
