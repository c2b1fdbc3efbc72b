// The consistency check before the first write: the cluster usage of every record in
// use against $Bitmap, then the directory tree walked once. See ntfscheck.h.
#include "engine/ntfs/ntfscheck.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <memory>
#include <new>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsbit.h"
#include "engine/ntfs/ntfsclean.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/ntfs/prewrite.h"
#include "platform/platform.h"

namespace {

constexpr std::int64_t kBitsPerWord = 64;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint32_t kProgressIntervalMs = 1000;
// Calls between two reads of the clock by a progress report made for every item.
constexpr std::uint32_t kClockStride = 64;
// Shares of the stage text's percentage: the record survey is most of the work, the
// $Bitmap comparison reads one bit per cluster, the tree walk reads the directories.
constexpr int kSurveyShare = 80;
constexpr int kBitmapShare = 5;

// The bits of word `word` that [first, end) covers.
std::uint64_t WordMask(std::int64_t word, Lcn first, Lcn end) {
  const std::int64_t base = word * kBitsPerWord;
  const std::int64_t from = std::max(first, base) - base;
  const std::int64_t to = std::min(end, base + kBitsPerWord) - base;
  const std::uint64_t upper = to == kBitsPerWord ? kAllOnes : (std::uint64_t{1} << to) - 1;
  return upper & (kAllOnes << from);
}

// A record that NTFS uses: the in-use flag of its header. $MFT's bitmap may keep a
// bit for a record that NTFS has since released.
bool RecordInUseFlag(const MftFile& file) {
  return (bytes::ReadOr<std::uint16_t>(file.Bytes(), ntfs::record::kFlags, 0) & ntfs::record::kFlagInUse) !=
         0;
}

// The records the tree build walks: exactly the ones the shrink hands it.
bool IsDirectoryRecord(const MftFile& file) {
  return bytes::ReadOr<std::uint16_t>(file.Bytes(), ntfs::record::kFlags, 0) ==
         (ntfs::record::kFlagInUse | ntfs::record::kFlagDirectory);
}

}  // namespace

// --- ClusterUsage -----------------------------------------------------------

bool ClusterUsage::Create(std::int64_t clusters) {
  m_Words.clear();
  m_Clusters = 0;
  m_Claimed = 0;
  if (clusters <= 0) return false;
  try {
    m_Words.assign(static_cast<std::size_t>((clusters + kBitsPerWord - 1) / kBitsPerWord), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_Clusters = clusters;
  return true;
}

Lcn ClusterUsage::FirstClaimed(Lcn first, std::int64_t count) const {
  const Lcn end = first + count;
  for (std::int64_t word = first / kBitsPerWord; word * kBitsPerWord < end; ++word) {
    const std::uint64_t hit = m_Words[static_cast<std::size_t>(word)] & WordMask(word, first, end);
    if (hit != 0) return word * kBitsPerWord + std::countr_zero(hit);
  }
  return -1;
}

void ClusterUsage::Claim(Lcn first, std::int64_t count) {
  const Lcn end = first + count;
  for (std::int64_t word = first / kBitsPerWord; word * kBitsPerWord < end; ++word)
    m_Words[static_cast<std::size_t>(word)] |= WordMask(word, first, end);
  m_Claimed += count;
}

// --- The check --------------------------------------------------------------

int CNtfsCheck::Run(IO* io, IProgress* progress, UnchangedVolume* unchanged) {
  m_Io = io;
  m_Progress = progress;
  m_Unchanged = unchanged != nullptr && unchanged->Valid() ? unchanged : nullptr;
  m_RecordsChecked = 0;
  m_DirectoryCount = 0;
  m_Reported = false;
  m_LastPercent = -1;
  if (m_Progress != nullptr) m_Progress->SetStageText(u"准备中...");

  const bool consistent = Begin() && SurveyRecords() && CompareWithBitmap() && CheckDirectoryTree();
  m_Mft.ClearCache();
  if (m_Unchanged != nullptr) {
    // Handed on only whole: a check that stopped early saw part of the volume.
    m_Unchanged->Whole = consistent;
    if (!consistent) m_Unchanged->Invalidate();
    m_Unchanged = nullptr;
  }
  if (!consistent) {
    GetLogFile()->Log("%s: The file system is not consistent; nothing was written.", SRCPOS);
    return 0;
  }
  GetLogFile()->Log("%s: The file system is consistent: %" PRId64 " records, %" PRId64
                    " clusters in use, %" PRId64 " directories.",
                    SRCPOS, m_RecordsChecked, m_Usage.ClaimedCount(), m_DirectoryCount);
  return 1;
}

bool CNtfsCheck::Refuse(int code) {
  if (m_Progress != nullptr) m_Progress->SetInfoCode(code);
  return false;
}

// The geometry, the record bitmap and one bit per cluster.
bool CNtfsCheck::Begin() {
  NtfsDbrInfo info;
  if (m_Io == nullptr || !ReadNtfsBootSector(m_Io, &info) || info.SectorsPerCluster == 0 ||
      info.TotalSectors <= 0) {
    GetLogFile()->Log("%s: Invalid NTFS DBR.", SRCPOS);
    return Refuse(info::kInvalidFileSystem);
  }
  m_SectorsPerCluster = info.SectorsPerCluster;
  m_TotalClusters = info.TotalSectors / info.SectorsPerCluster;

  if (!m_Mft.Init(m_Io)) {
    GetLogFile()->Log("%s: Initialize $MFT to fail.", SRCPOS);
    return Refuse(info::kInitMftFailed);
  }
  // The survey reads each record once, in record order, and the tree check reads
  // through its own reader: a cache of the survey's records would serve nobody.
  m_Mft.SetWalkOnly(true);
  if (!m_RecordBitmap.Init(m_Io, m_SectorsPerCluster)) {
    GetLogFile()->Log("%s: Failed to init MftBitmap.", SRCPOS);
    return Refuse(info::kInitMftBitmapFailed);
  }
  if (!m_Usage.Create(m_TotalClusters)) {
    GetLogFile()->Log("%s: No sufficient memory for the usage of %" PRId64 " clusters.", SRCPOS,
                      m_TotalClusters);
    return Refuse(info::kOutOfMemory);
  }
  m_InUse = MftBitmap();
  m_DirectoryRecords = MftBitmap();
  if (m_Unchanged != nullptr) {
    // The plan counts at the ratio of the cluster size to come; one it cannot reach
    // leaves the plan check to refuse it on its own.
    const std::uint16_t final_size = m_Unchanged->FinalSectorsPerCluster();
    m_Unchanged->Ratio = final_size >= m_SectorsPerCluster && final_size % m_SectorsPerCluster == 0
                             ? final_size / m_SectorsPerCluster
                             : 0;
    m_Unchanged->Count = PlanRecordCount();
    m_Unchanged->Fault = PlanRecordFault();
    // Without the memory the plan check reads each file's record itself.
    m_Unchanged->FactsKept = m_Unchanged->Facts.Reset(
        std::min(m_RecordBitmap.GetTotalRecords(), m_RecordBitmap.EndOfUsed()));
  }
  return true;
}

// Every record that $MFT's bitmap marks in use, in ascending order: the read-ahead
// makes this one sequential read of $MFT.
bool CNtfsCheck::SurveyRecords() {
  const std::int64_t total = m_RecordBitmap.GetTotalRecords();
  std::int64_t marked = 0;
  for (const RecordExtent& extent : m_RecordBitmap.Extents())
    marked += std::max<std::int64_t>(0, std::min(extent.First + extent.Count, total) - extent.First);

  std::int64_t visited = 0;
  // One record object for the walk: its buffers are reused, and it starts every
  // record as a fresh one would (the whole walk, not the base record only).
  MftFile file(m_Io, m_SectorsPerCluster);
  for (const RecordExtent& extent : m_RecordBitmap.Extents()) {
    const std::int64_t end = std::min(extent.First + extent.Count, total);
    for (RecordNo record = extent.First; record < end; ++record) {
      ReportProgress(static_cast<int>(++visited * kSurveyShare / std::max<std::int64_t>(marked, 1)));
      if (m_Progress != nullptr && m_Progress->IsCancelRequested()) {
        GetLogFile()->Log("%s: User cancel operations.", SRCPOS);
        return Refuse(info::kCancelled);
      }
      file.SetBaseOnly(false);
      bool in_use = false;
      if (!ReadSurveyed(record, file, &in_use)) return false;
      if (m_Unchanged != nullptr) NoteForPlan(record, file, in_use);
      if (in_use && !SurveyRecord(record, file)) return false;
    }
  }
  return true;
}

// What the plan check's own survey would make of the record: its facts, and its
// clusters counted at the final size up to the first record that stops the count
// (the plan check refuses the volume for it once this check has passed).
void CNtfsCheck::NoteForPlan(RecordNo record, MftFile& file, bool in_use) {
  if (m_Unchanged->FactsKept) NoteRecordFacts(record, file, &m_Unchanged->Facts, nullptr);
  if (in_use && m_Unchanged->Ratio > 0 && m_Unchanged->Fault.What == PlanRecordFault::kNone)
    CountRecordForPlan(record, file, m_Unchanged->Ratio, &m_Unchanged->Count, &m_Unchanged->Fault);
}

bool CNtfsCheck::ReadSurveyed(RecordNo record, MftFile& file, bool* in_use) {
  *in_use = false;
  if (!m_Mft.ReadRecord(record, &file, false)) {
    if (m_Mft.FindRun(record) == nullptr) {
      GetLogFile()->Log("%s: The file record %" PRId64 " is marked in use but lies beyond the data of $MFT.",
                        SRCPOS, record);
      return Refuse(info::kInvalidFileSystem);
    }
    GetLogFile()->Log("%s: Failed to read the file record, FrNumber:%" PRId64 ".", SRCPOS, record);
    return Refuse(info::kReadRecordFailed);
  }
  if (!file.IsValidRecord()) {
    GetLogFile()->Log("%s: The file record %" PRId64 " is marked in use but is not a valid file record.",
                      SRCPOS, record);
    return Refuse(info::kInvalidFileSystem);
  }
  *in_use = RecordInUseFlag(file);
  return true;
}

// One record's own attributes: its extension records are surveyed as records of their
// own, so each attribute is met exactly once.
bool CNtfsCheck::SurveyRecord(RecordNo record, MftFile& file) {
  ++m_RecordsChecked;
  m_InUse.AddRange(record, 1);
  if (IsDirectoryRecord(file)) {
    m_DirectoryRecords.AddRange(record, 1);
    ++m_DirectoryCount;
  }
  file.SetBaseOnly(true);
  // One run list for the survey's every attribute, its room reused.
  static thread_local DataRun runs;
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (!a.IsNonResident()) continue;
    if (!runs.InitFromAttribute(a.Bytes()) || !runs.Valid()) {
      GetLogFile()->Log("%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.", SRCPOS,
                        record, a.Type());
      return Refuse(info::kDataRunFailed);
    }
    if (!ClaimRuns(record, a, runs.Runs())) return false;
  }
  // Runs behind the damage would be clusters nobody is known to own.
  if (file.WalkFailed()) {
    GetLogFile()->Log("%s: The attributes of the file record are damaged, FrNumber:%" PRId64 ".", SRCPOS,
                      record);
    return Refuse(info::kInvalidFileSystem);
  }
  return true;
}

// Sparse runs have no clusters; $BadClus's $Bad stream is one such run over the whole
// volume with the bad clusters as real runs in it, and only those count.
bool CNtfsCheck::ClaimRuns(RecordNo record, const Attribute& attribute, const std::vector<RunEntry>& runs) {
  for (const RunEntry& run : runs) {
    if (run.Lcn == -1 || run.Length == 0) continue;
    if (run.Lcn < 0 || run.Length < 0 || run.Lcn >= m_TotalClusters ||
        run.Length > m_TotalClusters - run.Lcn) {
      GetLogFile()->Log("%s: The file record %" PRId64 " (attribute 0x%X) has a run of %" PRId64
                        " clusters at cluster %" PRId64 ", outside the volume's %" PRId64 " clusters.",
                        SRCPOS, record, attribute.Type(), run.Length, run.Lcn, m_TotalClusters);
      return Refuse(info::kInvalidFileSystem);
    }
    const Lcn twice = m_Usage.FirstClaimed(run.Lcn, run.Length);
    if (twice >= 0) {
      const RecordNo owner = FindOwner(twice);
      GetLogFile()->Log("%s: Cluster %" PRId64 " of the file record %" PRId64
                        " (attribute 0x%X) is also used by the file record %" PRId64 ".",
                        SRCPOS, twice, record, attribute.Type(), owner);
      return Refuse(info::kInvalidFileSystem);
    }
    m_Usage.Claim(run.Lcn, run.Length);
  }
  return true;
}

// --- $Bitmap ----------------------------------------------------------------

// $Bitmap's set bits arrive as extents in ascending order; the stretches between them
// are what it marks free, and no record may claim a cluster there. Bits past the last
// cluster describe no cluster; a bitmap that ends before the last cluster leaves
// clusters that the allocators would take for free.
bool CNtfsCheck::CompareWithBitmap() {
  ReportProgress(kSurveyShare);
  MftFile file(m_Io, m_SectorsPerCluster);
  if (!m_Mft.ReadRecord(ntfs::kRecordBitmap, &file, false) || !file.IsValidRecord()) {
    GetLogFile()->Log("%s: Failed to read $BITMAP file record.", SRCPOS);
    return Refuse(info::kReadRecordFailed);
  }
  m_FreeFrom = 0;
  m_FreeButClaimed = -1;
  BitExtentScanner scanner(&CNtfsCheck::OnBitmapExtent, this);
  for (Attribute a = file.FirstAttribute(); a && m_FreeButClaimed < 0; a = file.NextAttribute()) {
    if (a.Type() == ntfs::kAttrData && !ScanBitmapAttribute(a, scanner)) return false;
  }
  if (m_FreeButClaimed < 0 && file.WalkFailed()) {
    GetLogFile()->Log("%s: The $Bitmap file record invalid.", SRCPOS);
    return Refuse(info::kInvalidFileSystem);
  }
  if (!scanner.Close() && m_FreeButClaimed < 0) {
    GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
    return Refuse(info::kOutOfMemory);
  }
  if (m_FreeButClaimed < 0 && scanner.Position() < m_TotalClusters) {
    GetLogFile()->Log("%s: $Bitmap covers %" PRId64 " clusters, the volume has %" PRId64 ".", SRCPOS,
                      scanner.Position(), m_TotalClusters);
    return Refuse(info::kInvalidFileSystem);
  }
  if (m_FreeButClaimed < 0) CheckFreeStretch(m_FreeFrom, m_TotalClusters);
  if (m_FreeButClaimed >= 0) {
    GetLogFile()->Log("%s: Cluster %" PRId64 " of the file record %" PRId64 " is marked free in $Bitmap.",
                      SRCPOS, m_FreeButClaimed, FindOwner(m_FreeButClaimed));
    return Refuse(info::kInvalidFileSystem);
  }
  ReportProgress(kSurveyShare + kBitmapShare);
  return true;
}

bool CNtfsCheck::ScanBitmapAttribute(const Attribute& attribute, BitExtentScanner& scanner) {
  if (!attribute.IsNonResident()) {
    const bytes::Span value = attribute.Value();
    if (value.size() != attribute.ValueLength() || !ScanResidentBitmap(value, scanner)) {
      if (m_FreeButClaimed >= 0) return true;
      GetLogFile()->Log("%s: Cannot find $DATA attribute of the $Bitmap.", SRCPOS);
      return Refuse(info::kInvalidFileSystem);
    }
    return true;
  }
  // The runs were checked against the volume when record 6 was surveyed.
  DataRun runs;
  if (!runs.InitFromAttribute(attribute.Bytes()) || !runs.Valid() || attribute.DataSize() < 0) {
    GetLogFile()->Log("%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.", SRCPOS,
                      ntfs::kRecordBitmap, attribute.Type());
    return Refuse(info::kDataRunFailed);
  }
  scanner.BeginAttribute(attribute.DataSize() / 8);
  switch (ScanBitmapRuns(m_Io, m_SectorsPerCluster, runs.Runs(), scanner)) {
    case BitmapRead::kDone:
      return true;
    case BitmapRead::kScanFailed:
      // A claimed cluster in a free stretch stops the scan; CompareWithBitmap names it.
      if (m_FreeButClaimed >= 0) return true;
      [[fallthrough]];
    case BitmapRead::kNoBuffer:
    case BitmapRead::kNoMemory:
      GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
      return Refuse(info::kOutOfMemory);
    case BitmapRead::kBadRun:
      GetLogFile()->Log("%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.", SRCPOS,
                        ntfs::kRecordBitmap, attribute.Type());
      return Refuse(info::kDataRunFailed);
    case BitmapRead::kReadFailed:
      GetLogFile()->Log("%s: Failed to read sector for $BITMAP.", SRCPOS);
      return Refuse(info::kReadSectorFailed);
  }
  return true;
}

bool CNtfsCheck::OnBitmapExtent(void* context, std::int64_t first, std::int64_t count) {
  auto* self = static_cast<CNtfsCheck*>(context);
  self->CheckFreeStretch(self->m_FreeFrom, first);
  self->m_FreeFrom = std::max(self->m_FreeFrom, first + count);
  return self->m_FreeButClaimed < 0;
}

void CNtfsCheck::CheckFreeStretch(Lcn first, Lcn end) {
  end = std::min(end, m_TotalClusters);
  if (m_FreeButClaimed >= 0 || first >= end) return;
  m_FreeButClaimed = m_Usage.FirstClaimed(first, end - first);
}

// --- The directory tree -----------------------------------------------------

// The walk the FAT32 build makes later, over the same directories: what would stop it
// after the shrink stops the conversion here.
bool CNtfsCheck::CheckDirectoryTree() {
  IndexTreeCheck check;
  check.RecordsInUse = &m_InUse;
  check.Report = &CNtfsCheck::OnTreeProgress;
  check.Context = this;
  // The plan check takes the tree built here: the same bitmap of directories as its
  // own survey would make, on the same volume.
  check.KeepTree = m_Unchanged != nullptr;
  IndexTree own;
  IndexTree& tree = m_Unchanged != nullptr ? m_Unchanged->Tree : own;
  if (!tree.CheckTree(m_Io, m_SectorsPerCluster, m_DirectoryCount,
                      std::make_unique<MftBitmap>(std::move(m_DirectoryRecords)), check, m_Progress)) {
    GetLogFile()->Log("%s: The directory tree cannot be built.", SRCPOS);
    return false;
  }
  ReportProgress(100);
  return true;
}

void CNtfsCheck::OnTreeProgress(void* context, int percent) {
  static_cast<CNtfsCheck*>(context)->ReportProgress(kSurveyShare + kBitmapShare +
                                                    percent * (100 - kSurveyShare - kBitmapShare) / 100);
}

// --- Helpers ----------------------------------------------------------------

RecordNo CNtfsCheck::FindOwner(Lcn cluster) {
  const std::int64_t total = m_RecordBitmap.GetTotalRecords();
  for (const RecordExtent& extent : m_RecordBitmap.Extents()) {
    const std::int64_t end = std::min(extent.First + extent.Count, total);
    for (RecordNo record = extent.First; record < end; ++record) {
      MftFile file(m_Io, m_SectorsPerCluster);
      if (!m_Mft.ReadRecord(record, &file, false) || !file.IsValidRecord() || !RecordInUseFlag(file))
        continue;
      file.SetBaseOnly(true);
      for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
        if (!a.IsNonResident()) continue;
        DataRun runs;
        if (!runs.InitFromAttribute(a.Bytes())) continue;
        for (const RunEntry& run : runs.Runs())
          if (run.Lcn >= 0 && cluster >= run.Lcn && cluster - run.Lcn < run.Length) return record;
      }
    }
  }
  return -1;
}

// The stage text only: the stage's percentage belongs to the step that follows, which
// starts it from 0.
void CNtfsCheck::ReportProgress(int percent) {
  if (m_Progress == nullptr || percent == m_LastPercent) return;
  // Called for every record the survey reads: the clock is read for some of them only.
  if (m_Reported && percent < 100 && ++m_ReportCalls % kClockStride != 0) return;
  const std::uint32_t now = plat::GetTickCount();
  if (m_Reported && now - m_LastReport < kProgressIntervalMs && percent < 100) return;
  m_Reported = true;
  m_LastReport = now;
  m_LastPercent = percent;
  m_Progress->SetStageText(Format16("准备中 (%d%%)...", std::clamp(percent, 0, 100)).c_str());
}

// Consistency first: a volume that an interrupted conversion left behind is refused
// as such before its $LogFile or $Volume, which the conversion may have overwritten,
// are read for what Windows left.
int CheckNtfsVolume(IO* io, IProgress* progress, UnchangedVolume* unchanged) {
  CNtfsCheck check;
  return check.Run(io, progress, unchanged) && CheckCleanShutdown(io, progress);
}

namespace {

// What a FAT32 directory's first entry holds: an 11-byte name, its attributes at 0x0B.
constexpr std::size_t kFatNameLength = 11;
constexpr std::size_t kFatAttributes = 0x0B;
constexpr std::uint8_t kFatLabel = 0x08;
constexpr std::uint8_t kFatDirectory = 0x10;
// The bits a short entry may carry: read-only to archive.
constexpr std::uint8_t kFatAttributeBits = 0x3F;

bool BeginsWithFatDirectory(bytes::Span sector) {
  const std::uint8_t attributes = bytes::ReadOr<std::uint8_t>(sector, kFatAttributes, 0xFF);
  if ((attributes & ~kFatAttributeBits) != 0) return false;
  if (attributes == kFatDirectory) {
    // A subdirectory begins with ".", blank-padded.
    static constexpr char kDot[kFatNameLength + 1] = ".          ";
    return bytes::Equals(sector, 0, kDot, kFatNameLength);
  }
  if ((attributes & kFatLabel) == 0 || (attributes & kFatDirectory) != 0) return false;
  // The root begins with the volume label: printable, blank-padded.
  for (std::size_t i = 0; i < kFatNameLength; ++i) {
    const std::uint8_t c = bytes::ReadOr<std::uint8_t>(sector, i, 0);
    if (c < 0x20) return false;
  }
  return true;
}

}  // namespace

bool LooksHalfConverted(IO* io) {
  NtfsDbrInfo info;
  if (!ReadNtfsBootSector(io, &info) || info.SectorsPerCluster == 0) return false;
  const std::int64_t clusters = info.TotalSectors / info.SectorsPerCluster;
  MftAccess mft;
  bool traces = false;
  MftFile root(io, info.SectorsPerCluster);
  if (mft.Init(io) && mft.ReadRecord(ntfs::kRecordRoot, &root, false) && root.IsValidRecord()) {
    for (Attribute a = root.FirstAttribute(); a && !traces; a = root.NextAttribute()) {
      if (a.Type() != ntfs::kAttrIndexAllocation || !a.IsNonResident()) continue;
      DataRun runs;
      if (!runs.InitFromAttribute(a.Bytes()) || !runs.Valid() || runs.Runs().empty()) break;
      const RunEntry& first = runs.Runs().front();
      if (first.Lcn < 0 || first.Lcn >= clusters) break;
      std::vector<std::byte> sector(kSectorSize);
      traces = io->ReadSectors(sector.data(), first.Lcn * info.SectorsPerCluster, 1) != 0 &&
               BeginsWithFatDirectory(sector);
      break;
    }
  }
  mft.ClearCache();
  return traces;
}
