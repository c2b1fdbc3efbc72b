// The conversion operation: one NTFS-to-FAT32 conversion of a drive letter, from the
// first check to the partition-type change, reporting through the progress object.
//
// The sequence is fixed: check that the volume is NTFS and that the engine can handle
// its geometry, measure the free space, dismount, open and lock the volume, then run
// the engine steps (record count, the consistency check, cluster-size change when
// needed, space check and shrink, index tree, FAT32 build). Nothing is written before the engine steps, and
// every check that can refuse a volume comes before them.
#include "engine/operation/operation.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "Bytes"
#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/fat/fatsize.h"
#include "engine/fat/fatstd.h"
#include "engine/fat/layout.h"
#include "engine/ntfs/ntfscheck.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/ntfs/prewrite.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/undo.h"
#include "engine/operation/undovolume.h"
#include "engine/volume/sys.h"
#include "engine/volume/vol.h"

namespace {

// The sizes the engine's arithmetic is written for.
constexpr std::uint32_t kEngineBytesPerSector = 512;
constexpr std::int32_t kEngineFileRecordSize = 1024;
constexpr std::int32_t kEngineIndexBufferSize = 4096;

constexpr std::uint16_t kForcedSectorsPerCluster = 128;

// ERROR_WRITE_PROTECT: the volume refuses to be opened for writing.
constexpr std::uint32_t kErrorWriteProtect = 19;

bool DefaultMarkerExists(const char* name) {
  return plat::FileExists(plat::JoinPath(plat::ProgramFolder(), Utf8ToUtf16(name)));
}

int Letter(char16_t c) { return static_cast<int>(c); }

// What to do with a volume that a conversion cut short left: the undo command, with
// its undo file when one in the undo folder marks the volume.
std::u16string HalfConvertedText(IO* io, char16_t drive_letter) {
  const std::string volume = std::string(1, static_cast<char>(drive_letter)) + ":";
  std::string undo_text;
  unsigned char sector[kSectorSize] = {};
  const std::vector<undo::InterruptedConversion> found = io->ReadSectors(sector, 0, 1) != 0
                                                             ? undo::FindInterrupted(sector)
                                                             : std::vector<undo::InterruptedConversion>();
  if (!found.empty()) {
    const std::string file = Utf16ToUtf8(found.front().file);
    undo_text = "its undo file " + file + " brings the NTFS volume back: " + undo::UndoCommand(file, volume);
  } else {
    undo_text = "if the undo file of that conversion was kept, " + undo::UndoCommand("UNDOFILE", volume) +
                " brings the NTFS volume back; otherwise restore the volume from a backup";
  }
  return Utf8ToUtf16("The " + volume +
                     " drive looks like a conversion to FAT32 that was cut short, nothing was "
                     "changed: " +
                     undo_text + "; do not run chkdsk on it, which would make it worse.");
}

// The engine steps in their fixed order; see RunEngineSteps.
int RunSteps(ConversionParams* params, const EngineSteps& steps, IProgress* progress, bool* build_began) {
  const bool change_needed = steps.new_sectors_per_cluster != 0;
  progress->BeginStage(change_needed ? 14 : 28);

  // 13. Records in use.
  params->UsedRecordCount = steps.ntfs->GetFileCount(params->DriveLetter, params->Io->GetHandle());

  // The checks below hand what one learnt of the volume to the next. The scope holds
  // it from before the first check reads until the first write: the volume is locked
  // (no other writer) and the checks only read, so it is the volume they read.
  const std::uint16_t final_size = change_needed ? steps.new_sectors_per_cluster : params->SectorsPerCluster;
  UnchangedVolume unchanged(final_size);

  // The volume is locked and nothing is written yet: a damaged volume stops here,
  // before the steps that move data trust its bitmap and its directories.
  if (!steps.check_volume(params->Io, progress, steps.check_plan != nullptr ? &unchanged : nullptr)) {
    GetLogFile()->Log("%s: The volume failed its consistency check. Information Code:%d.", SRCPOS,
                      progress->GetInfoCode());
    // A volume Windows did not shut down has its own report: what to do in Windows.
    // A disk check would rebuild an NTFS out of what a cut-short conversion left.
    const int letter = Letter(params->DriveLetter);
    if (LooksHalfConverted(params->Io))
      progress->AppendReport(HalfConvertedText(params->Io, params->DriveLetter).c_str());
    else if (!info::IsUncleanShutdown(progress->GetInfoCode()))
      progress->AppendReport(
          Format16("The file system of the %c: drive is damaged, nothing was changed: please "
                   "repair it with chkdsk /f at first, and retry!",
                   letter)
              .c_str());
    return 0;
  }

  // What the FAT32 build would refuse (a directory of too many entries, too little
  // space for the directories and small files, a layout FAT32 cannot express) is
  // refused here too, before the cluster-size change and the shrink write.
  if (steps.check_plan != nullptr && !steps.check_plan(params, final_size, progress, &unchanged)) {
    GetLogFile()->Log("%s: The FAT32 plan refused the volume before the first write. Information Code:%d.",
                      SRCPOS, progress->GetInfoCode());
    return 0;
  }
  // The first write may follow: nothing learnt before it is handed on past it.
  unchanged.Invalidate();

  // The undo file is made durable before the first write, and hears of each step.
  IStepJournal* journal = steps.journal;
  auto journal_failed = [&](const char* what) {
    GetLogFile()->Log("%s: The undo file could not be written %s; the conversion stops here.", SRCPOS, what);
    progress->AppendReport(
        Format16("The undo file could not be written, so the conversion stopped before any further write to "
                 "the %c: drive.",
                 Letter(params->DriveLetter))
            .c_str());
    progress->SetInfoCode(info::kWriteSectorFailed);
    return 0;
  };
  if (journal != nullptr && !journal->Start()) return journal_failed("before the first write");
  auto begins = [&](int step) { return journal == nullptr || journal->StepBegins(step) != 0; };
  auto ends = [&](int step) { return journal == nullptr || journal->StepEnds(step) != 0; };

  // 14. The cluster-size change.
  if (change_needed) {
    if (!begins(undo::kStepChangeClusters)) return journal_failed("as the cluster-size change began");
    ClusterChangeParams change;
    change.Io = params->Io;
    change.OldSectorsPerCluster = params->SectorsPerCluster;
    change.NewSectorsPerCluster = steps.new_sectors_per_cluster;
    params->SectorsPerCluster = steps.new_sectors_per_cluster;
    // The shrink's own refusals come before the change writes as well.
    if (steps.check_plan != nullptr) {
      change.Conversion = params;
      change.check_shrink = CheckShrinkAfterChange;
    }
    if (!steps.ntfs->ChangeClusterSize(&change, progress)) {
      GetLogFile()->Log("%s: Failed to change cluster size.", SRCPOS);
      return 0;
    }
    if (!ends(undo::kStepChangeClusters)) return journal_failed("as the cluster-size change ended");
    progress->SetStagePercent(100);
    progress->BeginStage(14);
  }

  // 15. Space check and shrink.
  if (!begins(undo::kStepShrink)) return journal_failed("as the shrink began");
  if (!steps.ntfs->CheckSpaceAndShrink(params, progress)) {
    GetLogFile()->Log("%s: Failed to convert. Information Code:%d.", SRCPOS, progress->GetInfoCode());
    return 0;
  }
  if (!ends(undo::kStepShrink)) return journal_failed("as the shrink ended");
  progress->SetStagePercent(100);
  progress->BeginStage(15);

  // 16. The directory index tree.
  IndexNode* tree = steps.ntfs->BuildIndexTree(params, progress);
  if (tree == nullptr) {
    GetLogFile()->Log("%s: Failed to Build Index Tree.", SRCPOS);
    steps.ntfs->FreeIndexTree();
    return 0;
  }
  progress->SetStagePercent(100);
  progress->BeginStage(45);

  // 17. The FAT32 build; the tree is freed whatever it answers.
  if (!begins(undo::kStepFat32)) {
    steps.ntfs->FreeIndexTree();
    return journal_failed("as the FAT32 build began");
  }
  if (build_began != nullptr) *build_began = true;
  bool built = steps.ntfs->ConvertToFat32(params, tree, progress) != 0;
  if (!built) GetLogFile()->Log("%s: Failed to convert.", SRCPOS);
  steps.ntfs->FreeIndexTree();
  if (built && !ends(undo::kStepFat32)) built = journal_failed("as the FAT32 build ended") != 0;
  return built ? 1 : 0;
}

}  // namespace

std::u16string NotNtfsText(char16_t letter, const std::u16string& fs_name) {
  const int c = Letter(letter);
  if (!fs_name.empty())
    return Format16("%c: is not an NTFS volume (it holds %s).", c, Utf16ToUtf8(fs_name).c_str());
  // Nothing the system knows: say what the first sector shows.
  const plat::Handle h = plat::CreateFile(VolumeDevicePath(letter), plat::kGenericRead,
                                          plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
  if (!plat::IsOpen(h)) return Format16("%c: is not an NTFS volume: it cannot be opened for reading.", c);
  unsigned char sector[512] = {};
  std::uint32_t done = 0;
  const bool read = plat::ReadFile(h, sector, sizeof sector, &done) && done == sizeof sector;
  plat::CloseHandle(h);
  if (!read)
    return Format16("%c: is not an NTFS volume: it is empty (not one sector can be read from it).", c);
  return Format16("%c: is not an NTFS volume: its first sector holds no NTFS or FAT boot sector.", c);
}

std::u16string ShortVolumeText(char16_t letter, plat::Handle handle, std::int64_t total_sectors) {
  std::int64_t length = 0;
  if (!plat::GetDeviceLength(handle, &length)) {
    GetLogFile()->Log("%s: The size of %c: is unknown (error %u); it is not compared with its file system.",
                      SRCPOS, Letter(letter), plat::GetLastError());
    return {};
  }
  const std::int64_t sectors = length / kSectorSize;
  if (total_sectors <= 0 || sectors >= total_sectors) return {};
  return Format16("%c: holds %lld sectors, but its NTFS file system spans %lld: the partition or image is "
                  "shorter than the file system on it (cut short, or shrunk without its file system), so "
                  "what lies past its end is missing and nothing written there would be kept. Nothing was "
                  "changed.",
                  Letter(letter), static_cast<long long>(sectors), static_cast<long long>(total_sectors));
}

std::u16string ShortVolumeText(char16_t letter) {
  const plat::Handle h = plat::CreateFile(VolumeDevicePath(letter), plat::kGenericRead,
                                          plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
  if (!plat::IsOpen(h)) return {};
  unsigned char boot[kSectorSize] = {};
  std::u16string why;
  INtfsDBR* dbr = CreateNtfsDBR();
  if (ReadSector(h, boot, 0, 1) && dbr != nullptr && dbr->IsValid(boot)) {
    NtfsDbrInfo info;
    dbr->GetInfo(boot, &info);
    why = ShortVolumeText(letter, h, info.TotalSectors);
  }
  if (dbr != nullptr) dbr->Release();
  plat::CloseHandle(h);
  return why;
}

namespace {

class COperation final : public IOperation {
 public:
  explicit COperation(const OperationServices& services) : s_(services) {}

  void Release() override { delete this; }
  int Run(char16_t drive_letter, IProgress* progress) override;

 private:
  // The conversion, step by step; each step that returns false has set the code.
  int Convert(char16_t letter, IProgress* progress);
  static void BeginProgress(IProgress* progress);
  bool ReadVolumeFacts(char16_t letter, IProgress* progress, ConversionParams* params, NtfsDbrInfo* dbr_info);
  bool DecodeBootSector(const unsigned char* boot, char16_t letter, IProgress* progress,
                        NtfsDbrInfo* dbr_info);
  bool OpenVolumeIo(ConversionParams* params, IProgress* progress, CVolObj2* io);
  bool ChooseSteps(const ConversionParams& params, const NtfsDbrInfo& dbr_info, IProgress* progress,
                   EngineSteps* steps);
  bool LockVolume(CVolObj2& io, IProgress* progress, bool* lock_missing);
  void Finish(char16_t letter, CVolObj2& io, bool lock_missing, bool built, UndoJournal* journal,
              IProgress* progress);
  void NoteUndoOutcome(const UndoJournal* journal);
  // A step that stops the conversion with `code`.
  static bool Refuse(IProgress* progress, int code) {
    progress->SetInfoCode(code);
    return false;
  }
  bool CheckEngineGeometry(const NtfsDbrInfo& info, char16_t letter);
  bool CheckFat32ClusterCount(const ConversionParams& params, std::uint32_t sectors_per_cluster,
                              IProgress* progress);
  bool QuerySystemVolumeExtent(ConversionParams& params);
  void ChangePartitionType(char16_t letter, UndoJournal* journal);

  OperationServices s_;
};

// The engine moves 512-byte sectors, 1024-byte file records and 4096-byte index
// buffers only; its arithmetic on any other geometry would corrupt the volume.
bool COperation::CheckEngineGeometry(const NtfsDbrInfo& info, char16_t letter) {
  if (info.BytesPerSector != kEngineBytesPerSector) {
    GetLogFile()->Log("%s: Unsupported bytes per sector %u on %c: (only 512 is supported).", SRCPOS,
                      info.BytesPerSector, Letter(letter));
    return false;
  }
  if (info.FileRecordSize != kEngineFileRecordSize) {
    GetLogFile()->Log("%s: Unsupported file record size %d on %c: (only 1024 is supported).", SRCPOS,
                      info.FileRecordSize, Letter(letter));
    return false;
  }
  if (info.IndexBufferSize != kEngineIndexBufferSize) {
    GetLogFile()->Log("%s: Unsupported index buffer size %d on %c: (only 4096 is supported).", SRCPOS,
                      info.IndexBufferSize, Letter(letter));
    return false;
  }
  return true;
}

// The estimate before the real $Boot is read: a volume too small or too large for
// FAT32 at this cluster size is refused before anything is written.
bool COperation::CheckFat32ClusterCount(const ConversionParams& params, std::uint32_t sectors_per_cluster,
                                        IProgress* progress) {
  return CheckFat32Clusters(params, sectors_per_cluster,
                            EstimatedFat32DataClusters(params.TotalSectors, sectors_per_cluster), progress);
}

// The disk and start sector of the system volume. A volume spread over several
// extents is refused: one start sector cannot address it through its disk.
bool COperation::QuerySystemVolumeExtent(ConversionParams& params) {
  int disk = -1;
  std::int64_t start = -1;
  if (!s_.vol->GetDiskExtent(&disk, &start, params.DriveLetter)) return false;
  params.DiskNumber = disk;
  params.StartSector = start;
  return true;
}

// Marks the partition FAT32 in the master boot record: the first primary entry that
// starts at the volume's start sector and is typed NTFS becomes FAT32. Logical drives
// in extended partitions are not visited.
namespace {

// The same entry, under the same conditions as the sector-0 write: an MBR entry typed
// NTFS that starts at the volume's start sector (a 32-bit LBA).
void ChangePartitionTypeThroughSystem(int disk, std::int64_t start) {
  if ((static_cast<std::uint64_t>(start) >> 32) != 0) return;
  const int changed = plat::SetPartitionType(disk, start * 512, fat::mbr::kTypeNtfs, fat::mbr::kTypeFat32);
  if (changed > 0)
    GetLogFile()->Log("%s: The partition of disk %d at sector %lld is typed FAT32 through the system.", SRCPOS,
                      disk, static_cast<long long>(start));
  else if (changed < 0)
    GetLogFile()->Log("%s: Failed to change the partition type of disk %d through the system.", SRCPOS, disk);
}

}  // namespace

void COperation::ChangePartitionType(char16_t letter, UndoJournal* journal) {
  int disk = -1;
  std::int64_t start = -1;
  if (!s_.vol->GetDiskExtent(&disk, &start, letter)) return;
  // The undo file learns of the change before it is made.
  auto recorded = [&](int entry) {
    if (journal == nullptr ||
        journal->RecordPartitionType(disk, start, entry, fat::mbr::kTypeNtfs, fat::mbr::kTypeFat32))
      return true;
    GetLogFile()->Log("%s: The partition type is left NTFS: the undo file could not record its change.", SRCPOS);
    return false;
  };
  const plat::Handle h = OpenRawDisk(disk);
  if (!plat::IsOpen(h)) {
    // Without the kernel driver's device the system itself changes the entry's type.
    if (plat::RawDiskNeedsDriver() && recorded(-1)) ChangePartitionTypeThroughSystem(disk, start);
    return;
  }
  unsigned char mbr[512] = {};
  if (!ReadSector(h, mbr, 0, 1)) {
    plat::CloseHandle(h);
    return;
  }
  const auto view = bytes::MutableView(mbr, sizeof mbr);
  bool changed = false;
  const bool start_fits_32_bits = (static_cast<std::uint64_t>(start) >> 32) == 0;
  for (int i = 0; i < static_cast<int>(fat::mbr::kEntries) && start_fits_32_bits && !changed; ++i) {
    const std::size_t entry = fat::mbr::kFirstEntry + static_cast<std::size_t>(i) * fat::mbr::kEntrySize;
    const auto lba = bytes::ReadOr<std::uint32_t>(view, entry + fat::mbr::kEntryStartLba, 0);
    const auto type = bytes::ReadOr<std::uint8_t>(view, entry + fat::mbr::kEntryType, 0);
    if (lba != static_cast<std::uint32_t>(start) || type != fat::mbr::kTypeNtfs) continue;
    if (!recorded(i)) break;
    bytes::Write<std::uint8_t>(view, entry + fat::mbr::kEntryType, fat::mbr::kTypeFat32);
    changed = true;
  }
  // Sector 0 of a disk is written only when an entry really changed: a read that
  // moved no bytes must never be written back over the partition table.
  if (changed && !WriteSector(h, mbr, 0, 1))
    GetLogFile()->Log("%s: Failed to write the master boot record of disk %d.", SRCPOS, disk);
  plat::CloseHandle(h);
}

// A conversion that did not convert must not read as a success: a step that failed
// without naming its cause ends with "unknown error".
int COperation::Run(char16_t letter, IProgress* progress) {
  const bool converted = Convert(letter, progress) != 0 && progress->GetInfoCode() == info::kSuccess;
  if (!converted && progress->GetInfoCode() == info::kSuccess) {
    GetLogFile()->Log("%s: The conversion of %c: stopped without an information code.", SRCPOS,
                      Letter(letter));
    progress->SetInfoCode(info::kUnknownError);
  }
  return converted ? 1 : 0;
}

// 1. The progress object as a conversion begins.
void COperation::BeginProgress(IProgress* progress) {
  progress->SetPassCount(1);
  progress->AppendReport(nullptr);
  progress->SetInfoCode(info::kSuccess);
  progress->SetPassIndex(0);
  progress->SetStagePercent(0);
  progress->SetCancelAllowed(1);
  progress->SetStageText(u"初始化中...");
  progress->Update();
  progress->BeginStage(2);
}

// 2. to 6. What the system and the boot sector say of the volume, read while it is
// still the system's: false (the code set) when it is not one the engine converts.
bool COperation::ReadVolumeFacts(char16_t letter, IProgress* progress, ConversionParams* params,
                                 NtfsDbrInfo* dbr_info) {
  // 2. The volume must be NTFS (case-sensitive, as the system reports it).
  char16_t label[128] = {};
  char16_t fs_name[128] = {};
  const std::u16string root = std::u16string(1, letter) + u":\\";
  plat::GetVolumeInformation(root, label, 128, fs_name, 128);
  if (std::u16string(fs_name) != u"NTFS") {
    const std::u16string why = NotNtfsText(letter, fs_name);
    GetLogFile()->Log("%s: The partition is not NTFS. %s", SRCPOS, Utf16ToUtf8(why).c_str());
    progress->AppendReport(why.c_str());
    return Refuse(progress, info::kUnknownError);
  }

  // 3. Read the boot sector through a read-only handle, closed on every path.
  const plat::Handle read_handle =
      plat::CreateFile(VolumeDevicePath(letter), plat::kGenericRead, plat::kShareRead | plat::kShareWrite,
                       plat::kOpenExisting);
  struct CloseAtEnd {
    plat::Handle h;
    ~CloseAtEnd() {
      if (plat::IsOpen(h)) plat::CloseHandle(h);
    }
  } close_read_handle{read_handle};
  unsigned char boot[512] = {};
  if (!ReadSector(read_handle, boot, 0, 1))
    GetLogFile()->Log("%s: Failed to read DBR for %c:.", SRCPOS, Letter(letter));

  // 4. Validate and decode it.
  if (!DecodeBootSector(boot, letter, progress, dbr_info)) return false;
  if (const std::u16string why = ShortVolumeText(letter, read_handle, dbr_info->TotalSectors); !why.empty()) {
    GetLogFile()->Log("%s: %s", SRCPOS, Utf16ToUtf8(why).c_str());
    progress->AppendReport(why.c_str());
    return Refuse(progress, info::kUnknownError);
  }

  // 5. The rest of the parameters.
  params->TotalSectors = dbr_info->TotalSectors;
  params->SectorsPerCluster = dbr_info->SectorsPerCluster;
  params->DriveLetter = letter;
  CopyBounded16(params->VolumeLabel, 128, label);
  params->DiskNumber = -1;
  params->StartSector = -1;
  params->IsSystemVolume = 0;
  params->MftBitmap = nullptr;

  // 6. Free space, while the volume is still the system's.
  std::int64_t free_bytes = 0;
  if (!s_.sys->GetDiskFreeSpace2(read_handle, nullptr, nullptr, &free_bytes)) {
    GetLogFile()->Log("%s: Get the used sector of volume by GetDiskFreeSpace2 failed.", SRCPOS);
    return Refuse(progress, info::kUnknownError);
  }
  params->FreeSectors = free_bytes >> 9;
  return true;
}

// 4. The boot sector must be NTFS's, of a geometry the engine handles.
bool COperation::DecodeBootSector(const unsigned char* boot, char16_t letter, IProgress* progress,
                                  NtfsDbrInfo* dbr_info) {
  INtfsDBR* dbr = CreateNtfsDBR();
  if (dbr == nullptr || !dbr->IsValid(boot)) {
    if (dbr != nullptr) dbr->Release();
    GetLogFile()->Log("%s: Invalid NTFS DBR (%c:).", SRCPOS, Letter(letter));
    progress->AppendReport(
        Format16("%c: is named NTFS, but its boot sector is not a valid NTFS boot sector.", Letter(letter))
            .c_str());
    return Refuse(progress, info::kUnknownError);
  }
  dbr->GetInfo(boot, dbr_info);
  dbr->Release();
  if (!CheckEngineGeometry(*dbr_info, letter)) return Refuse(progress, info::kUnsupportedFeature);
  return true;
}

// 7. to 9. The conversion's I/O object: the system volume through its disk, any
// other through the volume, dismounted first.
bool COperation::OpenVolumeIo(ConversionParams* params, IProgress* progress, CVolObj2* io) {
  const char16_t letter = params->DriveLetter;
  // 7. The system volume is reached through its disk.
  if (s_.vol->GetSystemDriveLetter() == letter) {
    params->IsSystemVolume = 1;
    if (!QuerySystemVolumeExtent(*params)) {
      GetLogFile()->Log("%s: Failed to get disk index and start sector on the system partition.", SRCPOS);
      return Refuse(progress, info::kUnknownError);
    }
  }

  // 8. Dismount.
  if (!s_.vol->DismountVolume(plat::kNullHandle, letter))
    GetLogFile()->Log("%s: Failed to dismount volume (%c:).", SRCPOS, Letter(letter));

  // 9. Open.
  const int opened =
      params->IsSystemVolume ? io->OpenDisk(params->DiskNumber, params->StartSector) : io->OpenVolume(letter);
  if (!opened) {
    const bool write_protected = plat::GetLastError() == kErrorWriteProtect;
    GetLogFile()->Log("%s: Failed to open volume %c:", SRCPOS, Letter(letter));
    if (write_protected)
      progress->AppendReport(
          Format16("The %c: drive is read-only: it cannot be written, so it cannot be converted.",
                   Letter(letter))
              .c_str());
    return Refuse(progress, info::kOpenVolumeFailed);
  }
  params->Io = io;
  return true;
}

// 11. Does the cluster size have to grow first, and to what? A volume too small or
// too large for FAT32 at the size it ends with is refused before the lock.
bool COperation::ChooseSteps(const ConversionParams& params, const NtfsDbrInfo& dbr_info, IProgress* progress,
                             EngineSteps* steps) {
  const bool forced = s_.marker_exists("cluster.txt");
  const int minimum = forced ? kForcedSectorsPerCluster : MinimumClusterTable(params.TotalSectors);
  const bool change_needed = static_cast<int>(dbr_info.SectorsPerCluster) < minimum;
  steps->ntfs = s_.ntfs;
  steps->check_volume = s_.check_volume;
  steps->check_plan = s_.check_plan;
  if (change_needed)
    steps->new_sectors_per_cluster =
        forced ? kForcedSectorsPerCluster
               : static_cast<std::uint16_t>(s_.fat->GetLargeClusterSize(params.TotalSectors, kFat32));
  const std::uint16_t final_size = change_needed ? steps->new_sectors_per_cluster : params.SectorsPerCluster;
  return CheckFat32ClusterCount(params, final_size, progress);
}

// 12. Lock; `lock_missing` when an older system goes on without it ("nolock.txt").
bool COperation::LockVolume(CVolObj2& io, IProgress* progress, bool* lock_missing) {
  *lock_missing = false;
  if (s_.vol->LockVolume(io.GetHandle())) return true;
  GetLogFile()->Log("%s: Failed to lock volume.", SRCPOS);
  // Restarting the machine, which code 4 suggests, is seldom the fix: the user
  // learns what holds the volume, where the platform can tell.
  const std::u16string why = plat::GetLockRefusal(io.GetHandle());
  if (!why.empty()) GetLogFile()->Log("%s: %s", SRCPOS, Utf16ToUtf8(why).c_str());
  if (s_.major_version() >= 6 || !s_.marker_exists("nolock.txt")) {
    if (!why.empty()) progress->AppendReport(why.c_str());
    return Refuse(progress, info::kLockFailed);
  }
  *lock_missing = true;
  return true;
}

// What the undo file did, for the caller that chose it.
void COperation::NoteUndoOutcome(const UndoJournal* journal) {
  if (journal == nullptr || s_.undo == nullptr) return;
  s_.undo->started = journal->Started();
  s_.undo->failed = journal->Failed();
  s_.undo->bytes = journal->Bytes();
  s_.undo->saved_sectors = journal->SavedSectors();
}

// 18. Finishing steps, whatever the build's result: the volume given back to the
// system, and after a build the partition typed FAT32 (the undo file learns of that
// change before it is made).
void COperation::Finish(char16_t letter, CVolObj2& io, bool lock_missing, bool built, UndoJournal* journal,
                        IProgress* progress) {
  if (!s_.vol->DismountVolume(io.GetHandle(), letter))
    GetLogFile()->Log("%s: Dismount %c: fail.", SRCPOS, Letter(letter));
  if (!lock_missing) s_.vol->UnlockVolume(io.GetHandle());
  if (built) progress->SetStagePercent(100);
  progress->BeginStage(2);
  progress->SetStageText(u"与系统同步中...");
  // Opening the volume once makes the system mount it again.
  const plat::Handle remount = plat::CreateFile(VolumeDevicePath(letter), plat::kGenericRead,
                                                plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
  if (plat::IsOpen(remount)) plat::CloseHandle(remount);
  if (built) ChangePartitionType(letter, journal);
  NoteUndoOutcome(journal);
  if (built) progress->SetStagePercent(100);
  progress->SetStageText(u" ");
}

int COperation::Convert(char16_t letter, IProgress* progress) {
  BeginProgress(progress);
  ConversionParams params;
  NtfsDbrInfo dbr_info;
  if (!ReadVolumeFacts(letter, progress, &params, &dbr_info)) return 0;
  CVolObj2 io;
  if (!OpenVolumeIo(&params, progress, &io)) return 0;
  // The undo file: every write of the engine steps goes through it.
  std::unique_ptr<UndoJournal> journal;
  if (s_.undo != nullptr) {
    journal = std::make_unique<UndoJournal>(&io, s_.undo->count_only ? std::u16string() : s_.undo->path);
    params.Io = journal.get();
  }
  // 10. End of the initialising stage.
  progress->SetStagePercent(100);

  EngineSteps steps;
  if (!ChooseSteps(params, dbr_info, progress, &steps)) return 0;
  steps.journal = journal.get();
  bool lock_missing = false;
  if (!LockVolume(io, progress, &lock_missing)) return 0;

  // 13. to 17. The engine steps. A step that stops before the FAT32 build stops the
  // conversion here; once the build has begun, the finishing steps run whatever it
  // answers.
  bool build_began = false;
  const bool built = RunEngineSteps(&params, steps, progress, &build_began) != 0;
  // The finished FAT32 volume's digest, by which an undo sees whether it was used since.
  if (built && journal != nullptr && !journal->Finish())
    GetLogFile()->Log("%s: The undo file could not record the end of the conversion.", SRCPOS);
  NoteUndoOutcome(journal.get());
  if (!build_began) return 0;
  Finish(letter, io, lock_missing, built, journal.get(), progress);
  return built ? 1 : 0;
}
}  // namespace

int RunEngineSteps(ConversionParams* params, const EngineSteps& steps, IProgress* progress,
                   bool* build_began) {
  if (build_began != nullptr) *build_began = false;
  const int built = RunSteps(params, steps, progress, build_began);
  if (!built && progress->GetInfoCode() == info::kSuccess) {
    GetLogFile()->Log("%s: An engine step failed without an information code.", SRCPOS);
    progress->SetInfoCode(info::kUnknownError);
  }
  // The directory bitmap belongs to the tree build; a step that stopped before it
  // leaves the bitmap here.
  delete params->MftBitmap;
  params->MftBitmap = nullptr;
  return built;
}

OperationServices DefaultOperationServices() {
  OperationServices s;
  s.ntfs = GetNtfsStd();
  s.vol = GetVol();
  s.sys = GetSys();
  s.fat = GetFatStd();
  s.marker_exists = DefaultMarkerExists;
  s.major_version = plat::GetWindowsMajorVersion;
  s.check_volume = CheckNtfsVolume;
  s.check_plan = CheckFat32Plan;
  return s;
}

IOperation* CreateOperation() { return CreateOperation(DefaultOperationServices()); }

IOperation* CreateOperation(const OperationServices& services) {
  OperationServices s = services;
  const OperationServices d = DefaultOperationServices();
  if (s.ntfs == nullptr) s.ntfs = d.ntfs;
  if (s.vol == nullptr) s.vol = d.vol;
  if (s.sys == nullptr) s.sys = d.sys;
  if (s.fat == nullptr) s.fat = d.fat;
  if (s.marker_exists == nullptr) s.marker_exists = d.marker_exists;
  if (s.major_version == nullptr) s.major_version = d.major_version;
  if (s.check_volume == nullptr) s.check_volume = d.check_volume;
  if (s.check_plan == nullptr) s.check_plan = d.check_plan;
  return new COperation(s);
}
