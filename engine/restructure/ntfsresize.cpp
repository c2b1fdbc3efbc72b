// The volume shrink: moves every piece of NTFS data out of the clusters [A, B) that the
// FAT32 reserved sectors and FATs will cover, and puts the root directory's first
// index cluster at B - 1, where the FAT32 root directory will begin. See relocate.h.
#include "engine/restructure/ntfsresize.h"

#include <algorithm>
#include <cinttypes>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "platform/platform.h"

namespace {

constexpr std::int64_t kMaxExtent = UINT32_MAX;

// Appends clusters to an extent list, in pieces an extent can count.
void AppendExtent(std::vector<ClusterExtent>& out, Lcn first, std::int64_t count) {
  while (count > 0) {
    const std::int64_t n = std::min(count, kMaxExtent);
    out.push_back({first, static_cast<std::uint32_t>(n)});
    if (first >= 0) first += n;
    count -= n;
  }
}

bool Ascending(const std::vector<ClusterExtent>& list) {
  Lcn last = -1;
  for (const ClusterExtent& e : list) {
    if (e.Lcn < 0) continue;
    if (e.Lcn < last) return false;
    last = e.Lcn;
  }
  return true;
}

}  // namespace

CNtfsResize::CNtfsResize() : CRelocator("ntfsresize") {}

CNtfsResize::~CNtfsResize() = default;

void CNtfsResize::ResetState() {
  ResetRelocation();
  m_TotalClusters = 0;
  m_RegionStart = 0;
  m_RegionEnd = 0;
  m_MftRecords.clear();
  m_MftRuns.clear();
  m_MainList.clear();
  m_MftList.clear();
  m_BitmapToMove = 0;
  m_RecordMoves.clear();
  m_MftMoves.clear();
  m_RootMoves.clear();
  m_RootRecord.clear();
  m_RootBuffer.clear();
  m_CheckOnly = false;
}

std::u16string CNtfsResize::MovedText(int percent) {
  return Format16("文件系统调整中 (%d%%)...", percent);
}

std::u16string CNtfsResize::BitmapText(int percent) {
  if (percent >= 100) return Format16("缩小卷 (处理位图: 100%%)");
  return Format16("缩小卷 (处理位图: %d%%)", percent);
}

const char16_t* CNtfsResize::FragmentReport() {
  m_FragmentReport = Format16(
      "The %s has too much file fragment, please defragment at first or reserve free space of 2GB or more "
      "for the partition, and retry!",
      Utf16ToUtf8(m_Params.VolumeLabel).c_str());
  return m_FragmentReport.c_str();
}

// --- Execute --------------------------------------------------------------------

int CNtfsResize::Execute(ConversionParams* params, IProgress* progress) {
  return Run(params, progress, false);
}

int CNtfsResize::Check(ConversionParams* params, IProgress* progress) {
  return Run(params, progress, true);
}

int CNtfsResize::Run(ConversionParams* params, IProgress* progress, bool check_only) {
  // Nothing of an earlier run may steer this one: the process-wide object is reused.
  ResetState();
  m_CheckOnly = check_only;
  m_Params = *params;
  m_Caller = params;
  m_Progress = progress;

  // The first hundredth of the stage; the user may still cancel.
  SetProgressWeight(0.01);
  ReportProgress(100);
  if (m_Progress != nullptr) m_Progress->SetCancelAllowed(1);

  if (m_Progress != nullptr) m_Progress->SetStageText(u"分析中...");

  // The volume's geometry, and the staged writes over it.
  m_S = m_Params.SectorsPerCluster;
  if (m_S == 0 || m_Params.Io == nullptr || m_Params.TotalSectors <= 0)
    return Fail(__LINE__, "%s: Initialize $MFT to fail.", info::kInitMftFailed);
  m_TotalClusters = m_Params.TotalSectors / m_S;
  m_T = m_TotalClusters;
  // The cluster manager counts clusters in 32 bits; FAT32 never has more.
  if (m_T > kMaxExtent)
    return Fail(__LINE__, "%s: The volume has too many clusters for FAT32.", info::kTotalClustersOutOfRange);
  // The sector after the volume holds the copy of the boot sector.
  m_Io.Attach(m_Params.Io, m_Params.TotalSectors + 1);
  m_Io.SetChecking(true);

  // The boot sector must describe the volume the conversion measured.
  if (!ReadNtfsBootSector(&m_Io, &m_Dbr) || !m_Mft.Init(&m_Io))
    return Fail(__LINE__, "%s: Initialize $MFT to fail.", info::kInitMftFailed);
  if (m_Dbr.SectorsPerCluster != m_S)
    return Fail(__LINE__, "%s: The cluster size of the volume is not the one expected.",
                info::kInvalidFileSystem);

  // The FAT32 region begins after $Boot's clusters.
  if (m_Params.BootClusters == 0)
    return Fail(__LINE__, "%s: Failed to get the total cluster of $BOOT.", info::kUnsupportedFeature);

  // The region the reserved sectors and the FATs take, [A, B), and the root
  // directory's cluster B - 1 at its end.
  m_RegionStart = m_Params.BootClusters;
  m_RegionEnd =
      m_RegionStart + (static_cast<std::int64_t>(m_Params.FatCount) * m_Params.FatSectors) / m_S + 1;
  if (m_Params.FatCount <= 0 || m_Params.FatSectors <= 0 || m_RegionEnd >= m_T)
    return Fail(__LINE__, "%s: There is not space enough.", info::kNoSpaceForFat);

  // The bad clusters, which no copy may use.
  if (!InitNewPartBadClusterInfo(m_S, m_T))
    return Fail(__LINE__, "%s: InitNewPartBadClusterInfo() was called to fail.", info::kBadClusterInfoFailed);

  // The survey, the plan and the moves.
  const int answer = Restructure();
  if (m_Progress != nullptr) m_Progress->SetStageText(u" ");
  return answer;
}

// --- Restructure ----------------------------------------------------------------

int CNtfsResize::Restructure() {
  GetLogFile()->Log("%s: Work on %c:.", Pos(__LINE__), static_cast<char>(m_Params.DriveLetter));
  SetProgressWeight(0.02);
  ReportProgress(100);

  // The restructuring rewrites these two records from their base record alone.
  if (HasAttributeList(ntfs::kRecordBitmap))
    return Fail(__LINE__, "%s: There is 0x20 in $Bitmap.", info::kUnsupportedFeature);
  if (HasAttributeList(ntfs::kRecordRoot)) {
    if (m_Progress != nullptr)
      m_Progress->AppendReport(
          u"The root directory of the partition has too much file fragment, please defragment at first, and "
          u"retry!");
    return Fail(__LINE__, "%s: There is 0x20 in $Root.", info::kUnsupportedFeature);
  }

  m_ClusMgr.SetTotalClusters(m_T);

  // $MFT's own records, and the copy of the records $MFTMirr holds.
  if (!CollectMftRecords(m_S)) return Fail(__LINE__, "%s: error.", 0);
  if (!SaveMirrorRecord(m_S)) return 0;

  // The survey of every record in use: the clusters in use and what must move.
  SetProgressWeight(0.1);
  if (!EnumFileRecord()) return Fail(__LINE__, "%s: EnumFileRecord failed.", 0);

  // The root directory moves too, into RootCluster; the region is taken.
  AppendOnce(m_MainList, ntfs::kRecordRoot);
  m_ClusMgr.MarkUsed(static_cast<std::uint32_t>(m_RegionStart),
                     static_cast<std::uint32_t>(m_RegionEnd - m_RegionStart));
  if (m_TotalToMove == 0) m_TotalToMove = 1;
  m_Snapshot.CopyFrom(m_ClusMgr);

  // No copy may land on a bad cluster or in the area FAT32 takes, and that area must
  // hold no data once the plan has run. RootCluster is taken by the root directory.
  for (const ClusterExtent& e : m_BadExtents) AddForbidden(e.Lcn, e.Count);
  AddForbidden(m_RegionStart, m_RegionEnd - 1 - m_RegionStart);
  SetMustEmpty(m_RegionStart, m_RegionEnd - 1 - m_RegionStart);

  // The checking pass, the check of its plan, then the writing pass.
  if (!RunPass(0) || !FinishPass(0)) return 0;
  if (!VerifyPlan()) return 0;
  if (m_CheckOnly) return 1;
  if (!RunPass(1) || !FinishPass(1)) return 0;
  return 1;
}

// --- The survey -----------------------------------------------------------------

bool CNtfsResize::SurveyInUse(const MftBitmap& records, std::int64_t total, MftBitmap* directories) {
  // One record object for the walk, its buffers reused (ReadRecord sets the walk's
  // scope for every record).
  MftFile file(&m_Io, m_S);
  for (const RecordExtent& extent : records.Extents()) {
    const std::int64_t end = std::min(extent.First + extent.Count, total);
    for (RecordNo i = extent.First; i < end; ++i) {
      const double p = static_cast<double>(i + 1) / static_cast<double>(total) * 100;
      if (m_Checking != 0 && m_Progress != nullptr && TextDueEvery(1000))
        m_Progress->SetStageText(Format16("分析中 (%d%%)...", static_cast<int>(p)).c_str());
      ReportProgress(p);
      if (m_Progress != nullptr && m_Progress->IsCancelRequested())
        return Fail(__LINE__, "%s: User cancel operations.", info::kCancelled);

      if (!ReadRecord(i, &file, true)) return false;
      const std::uint16_t flags = bytes::ReadOr<std::uint16_t>(file.Bytes(), ntfs::record::kFlags, 0);
      // The bitmap may keep a bit for a record that NTFS has since released.
      if ((flags & ntfs::record::kFlagInUse) == 0) continue;
      if (flags == (ntfs::record::kFlagInUse | ntfs::record::kFlagDirectory)) directories->AddRange(i, 1);
      if (!SurveyRecord(i, file)) return false;
    }
  }
  return true;
}

bool CNtfsResize::EnumFileRecord() {
  // Which records are in use; the directories among them are kept for the tree.
  MftBitmap records;
  if (!records.Init(&m_Io, m_S))
    return Fail(__LINE__, "%s: Initialize the $MFT:Bitmap of the source partition to fail.",
                info::kInitMftBitmapFailed);
  auto* directories = new MftBitmap();
  m_Caller->MftBitmap = directories;
  m_Params.MftBitmap = directories;

  // Only records in use are read; the extents skip the rest at once. The passes
  // after the survey read only the records they move: the survey's records are not
  // kept for them.
  const std::int64_t total = records.GetTotalRecords();
  m_Mft.SetWalkOnly(true);
  const bool surveyed = SurveyInUse(records, total, directories);
  m_Mft.SetWalkOnly(false);
  if (!surveyed) return false;

  // Bad clusters count as used: nothing is allocated there.
  for (const ClusterExtent& e : m_BadExtents) m_ClusMgr.MarkUsed(static_cast<std::uint32_t>(e.Lcn), e.Count);
  m_TotalToMove += m_BitmapToMove;
  return true;
}

bool CNtfsResize::SurveyRecord(RecordNo record, MftFile& file) {
  // One run list for the survey's every attribute, its room reused.
  static thread_local DataRun runs;
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (!a.IsNonResident()) continue;
    if (!DecodeRuns(record, a, runs)) return false;
    const bool of_mft = Contains(m_MftRecords, record);
    for (const RunEntry& run : runs.Runs()) {
      if (of_mft) m_MftRuns.push_back(run);
      if (run.Lcn < 0 || run.Length <= 0) continue;
      SurveyRun(record, run);
    }
  }
  // Clusters of attributes the walk could not reach would stay where FAT32 goes.
  if (file.WalkFailed())
    return FailRecord(__LINE__, "%s: The attributes of the file record are damaged, FrNumber:%" PRId64 ".",
                      record, info::kInvalidFileSystem);
  return true;
}

void CNtfsResize::SurveyRun(RecordNo record, const RunEntry& run) {
  const Lcn s = run.Lcn;
  const Lcn e = run.Lcn + run.Length;
  // $Bitmap and $MFTMirr get new clusters at the end, $BadClus a sparse run; their
  // present clusters are not data that must be kept in place.
  const bool rewritten =
      record == ntfs::kRecordBitmap || record == ntfs::kRecordMftMirr || Contains(m_BadClusRecords, record);
  if (!rewritten) AddLive(s, run.Length);
  const bool overlap = s < m_RegionEnd && e > m_RegionStart;
  if (!overlap) {
    if (!rewritten) m_ClusMgr.MarkUsed(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(run.Length));
    return;
  }
  const std::int64_t inside = std::min(e, m_RegionEnd) - std::max(s, m_RegionStart);
  if (record == ntfs::kRecordBitmap)
    m_BitmapToMove += static_cast<std::uint64_t>(inside);
  else
    m_TotalToMove += static_cast<std::uint64_t>(inside);
  if (rewritten) return;
  if (s < m_RegionStart)
    m_ClusMgr.MarkUsed(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(m_RegionStart - s));
  if (e > m_RegionEnd)
    m_ClusMgr.MarkUsed(static_cast<std::uint32_t>(m_RegionEnd), static_cast<std::uint32_t>(e - m_RegionEnd));
  if (Contains(m_MftRecords, record))
    AppendOnce(m_MftList, record);
  else if (m_MainList.empty() || m_MainList.back() != record)
    m_MainList.push_back(record);
}

// --- The passes -----------------------------------------------------------------

bool CNtfsResize::RunPass(int pass) {
  if (pass == 0) {
    BeginCheckingPass();
    GetLogFile()->Log("%s: Begin checking volume.", Pos(__LINE__));
    SetProgressWeight(0.12);
  } else {
    GetLogFile()->Log("%s: Begin shrinking volume.", Pos(__LINE__));
    BeginWritingPass(u"文件系统调整中...");
    m_RootMoves.clear();
    m_MftMoves.clear();
    m_RootRecord.clear();
    m_RootBuffer.clear();
    // The disk as it is: the staged records and the run list of the checking pass go.
    m_Io.SetChecking(false);
    if (!RebuildRunList()) return false;
  }

  // The records of the file list, then the root directory's deferred moves.
  if (!m_MainList.empty()) {
    if (!MoveFrData(m_MainList, false)) return Fail(__LINE__, "%s: MoveFrData failed.", 0);
    for (const RangeMove& move : m_RootMoves) {
      const int code = ExecuteRangeMove(move, kStageRoot, ntfs::kRecordRoot);
      if (code != 0) return Fail(__LINE__, "%s: Move file data error.", code);
    }
    // The root's index clusters in their new place before the record that names
    // them; when its first cluster waits in memory for $MFT to leave RootCluster,
    // the record waits with it (WriteRootBuffer).
    if (!Barrier()) return false;
    if (!m_RootRecord.empty() && m_RootBuffer.empty()) {
      if (!CRelocator::WriteRebuiltRecord(ntfs::kRecordRoot, m_RootRecord)) return false;
      m_RootRecord.clear();
      // The root record on disk before its old clusters are free for $Bitmap, $MFT
      // and $MFTMirr to take.
      if (!Barrier()) return false;
      FreeRootSources();
    }
    m_Mft.ClearCache();
  }

  // $LogFile, $BadClus and $Bitmap. A failure stops the pass. In the checking pass nothing is written
  // yet; in the writing pass the disk has just refused a transfer, and a shrink that
  // went on would answer success over a volume the FAT32 build then reads wrongly.
  if (!ResetLogFile()) return Fail(__LINE__, "%s: Failed to reset $Logfile.", 0);
  if (!ResetBadClus()) return Fail(__LINE__, "%s: Failed to reset $Badclus.", 0);
  if (!RebuildBitmapRecord(m_NewBitmapExtents)) return Fail(__LINE__, "%s: Failed to process $Bitmap.", 0);

  // The records that hold $MFT itself, last.
  if (!m_MftList.empty()) {
    if (pass == 0) SetProgressWeight(0.03);
    if (!MoveFrData(m_MftList, true)) return Fail(__LINE__, "%s: MoveFrData failed.", 0);
    // Records are read from where $MFT is now. The records of $MFT went to its old
    // place, which the boot sector names until UpdateBootSector; the copy at the new
    // place gets them too, so that either boot sector finds the same $MFT.
    if (!RebuildRunList() || !WriteCommittedAgain()) return false;
  }
  // Every record of the pass on disk before $MFTMirr and the bitmap are rewritten.
  return Barrier();
}

bool CNtfsResize::RebuildRunList() {
  if (!m_Mft.Init(&m_Io)) return Fail(__LINE__, "%s: Initialize $MFT to fail.", info::kInitMftFailed);
  return true;
}

// The root directory's first index run leaves its place even outside the region;
// those clusters are free once its moves have run, which is after every other record
// of the list has been planned.
void CNtfsResize::FreeRootSources() {
  for (const RangeMove& move : m_RootMoves) {
    const Lcn first = move.SourceFirst;
    const Lcn end = move.SourceFirst + move.SourceCount;
    if (first < m_RegionStart)
      m_ClusMgr.MarkFree(static_cast<std::uint32_t>(first),
                         static_cast<std::uint32_t>(std::min(end, m_RegionStart) - first));
    if (end > m_RegionEnd) {
      const Lcn from = std::max(first, m_RegionEnd);
      m_ClusMgr.MarkFree(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(end - from));
    }
  }
}

bool CNtfsResize::FinishPass(int pass) {
  const bool checking = pass == 0;
  // The boot sector as it is now. A read the disk refuses stops here: the writes
  // that follow would build on a disk that has just failed.
  NtfsDbrInfo now = m_Dbr;
  if (!ReadNtfsBootSector(&m_Io, &now))
    return Fail(__LINE__, "%s: Read dbr sector failed.", info::kReadSectorFailed);
  if (m_NewMftStart == -1) m_NewMftStart = now.MftStartCluster;

  // $MFTMirr, the bitmap data, the boot sector and the root buffer. As in the
  // passes, the first failure stops: no write follows a transfer the disk refused,
  // and the shrink answers failure.
  if (!RebuildMftMirror()) return Fail(__LINE__, "%s: Failed to process $MFTMirror", 0);
  if (m_NewMirrStart == -1) m_NewMirrStart = now.MftMirrStartCluster;

  // A root record that waits for RootCluster still names its old clusters: they stay
  // taken until no allocation follows, and nothing writes them in this step.
  if (!m_RootRecord.empty()) FreeRootSources();
  // Bad clusters and the region go back to the manager as free, for the bitmap.
  for (const ClusterExtent& e : m_BadExtents) m_ClusMgr.MarkFree(static_cast<std::uint32_t>(e.Lcn), e.Count);
  m_ClusMgr.MarkFree(static_cast<std::uint32_t>(m_RegionStart),
                     static_cast<std::uint32_t>(m_RegionEnd - m_RegionStart - 1));

  // The bitmap in its new clusters before $Bitmap's record names them, and every
  // record on disk before the boot sector names the moved $MFT and $MFTMirr.
  if (!WriteBitmapData(m_NewBitmapExtents)) return Fail(__LINE__, "%s: Move $Bitmap data failed.", 0);
  if (!Barrier() || !WriteBitmapRecordNow()) return Fail(__LINE__, "%s: Failed to process $Bitmap.", 0);
  if (!Barrier()) return false;
  if (!UpdateBootSector()) return Fail(__LINE__, "%s: Failed to process $Boot", 0);
  // The boot sector has left $MFT's old place before RootCluster, which may be part
  // of it, gets the root's first index cluster; that cluster before the root record.
  if (!Barrier() || !WriteRootBuffer()) return false;
  if (!m_RootRecord.empty()) {
    if (!Barrier() || !CRelocator::WriteRebuiltRecord(ntfs::kRecordRoot, m_RootRecord)) return false;
    m_RootRecord.clear();
  }
  // The shrink's writes on disk before the next step's first write.
  if (!Barrier()) return false;

  if (!checking) {
    if (m_Progress != nullptr) m_Progress->SetStagePercent(100);
    GetLogFile()->Log("%s: End shrinking volume.", Pos(__LINE__));
  }

  // The writing pass only (the checking pass's manager is dropped): what the
  // FAT32 build must not allocate: every file's clusters, $Boot, the FAT
  // area, RootCluster and the bad clusters, which the new bitmap shows free but
  // which the FAT marks bad; the log file, the upper-case table and the attribute
  // definitions are not carried over.
  if (checking) return true;
  m_ClusMgr.MarkUsed(static_cast<std::uint32_t>(m_RegionStart),
                     static_cast<std::uint32_t>(m_RegionEnd - m_RegionStart - 1));
  for (const ClusterExtent& e : m_BadExtents) m_ClusMgr.MarkUsed(static_cast<std::uint32_t>(e.Lcn), e.Count);
  m_ClusMgr.SetBadExtents(m_BadExtents);
  // A record that cannot be read here has set its code: the shrink is done and the
  // volume is NTFS still, but a conversion that went on would end with that code
  // after a success.
  return ReleaseFileClusters(ntfs::kRecordLogFile) && ReleaseFileClusters(ntfs::kRecordUpCase) &&
         ReleaseFileClusters(ntfs::kRecordAttrDef);
}

bool CNtfsResize::WriteRootBuffer() {
  if (m_RootBuffer.empty()) return true;
  const bool ok = m_Io.WriteSectors(m_RootBuffer.data(), RootCluster() * m_S, m_S) != 0;
  m_RootBuffer.clear();
  if (!ok) return Fail(__LINE__, "%s: Failed to wirte index root.", info::kWriteSectorFailed);
  return true;
}

bool CNtfsResize::ReleaseFileClusters(RecordNo record) {
  MftFile file(&m_Io, m_S);
  if (!ReadRecord(record, &file, true)) return false;
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (!a.IsNonResident() || a.Type() != ntfs::kAttrData) continue;
    DataRun runs;
    if (!DecodeRuns(record, a, runs)) return false;
    for (const RunEntry& run : runs.Runs())
      if (run.Lcn >= 0 && run.Length > 0)
        m_ClusMgr.MarkFree(static_cast<std::uint32_t>(run.Lcn), static_cast<std::uint32_t>(run.Length));
  }
  return true;
}

// --- MoveFrData -----------------------------------------------------------------

bool CNtfsResize::SkipsRecord(RecordNo record) const {
  return record == ntfs::kRecordBoot || record == ntfs::kRecordMftMirr;
}

void CNtfsResize::BeginRecord(RecordNo /*record*/) {
  m_RecordMoves.clear();
}

bool CNtfsResize::RunMftMoves() {
  for (const RangeMove& move : m_MftMoves) {
    const int code = ExecuteRangeMove(move, kStageMft, ntfs::kRecordMft);
    if (code != 0) return Fail(__LINE__, "%s: Move file data error.", code);
  }
  m_MftMoves.clear();
  return FlushCoalesced();
}

bool CNtfsResize::RunRecordMoves(RecordNo record, bool mft_mode) {
  if (mft_mode) {
    m_MftMoves.insert(m_MftMoves.end(), m_RecordMoves.begin(), m_RecordMoves.end());
  } else if (record == ntfs::kRecordRoot) {
    // RootCluster may still hold data of a record later in the list.
    m_RootMoves.insert(m_RootMoves.end(), m_RecordMoves.begin(), m_RecordMoves.end());
  } else {
    for (const RangeMove& move : m_RecordMoves) {
      const int code = ExecuteRangeMove(move, kStageRecord, record);
      if (code != 0) {
        m_RecordMoves.clear();
        return Fail(__LINE__, "%s: Move file data error.", code);
      }
    }
  }
  m_RecordMoves.clear();
  return true;
}

bool CNtfsResize::WriteRebuiltRecord(RecordNo record, std::vector<std::byte>& bytes) {
  // The root directory names RootCluster, which its deferred moves fill.
  if (record == ntfs::kRecordRoot) {
    m_RootRecord = bytes;
    return true;
  }
  return CRelocator::WriteRebuiltRecord(record, bytes);
}

const std::vector<std::byte>* CNtfsResize::LaterRecord(RecordNo record) const {
  // The root record waits for RootCluster while $MFT still holds it.
  if (record == ntfs::kRecordRoot && !m_RootRecord.empty()) return &m_RootRecord;
  return CRelocator::LaterRecord(record);
}

void CNtfsResize::UndoRecordMoves() {
  for (const RangeMove& move : m_RecordMoves)
    for (const ClusterExtent& d : move.Destination)
      // RootCluster stays part of the reserved region.
      if (d.Lcn >= 0 && !InRegion(d.Lcn)) m_ClusMgr.MarkFree(static_cast<std::uint32_t>(d.Lcn), d.Count);
  m_RecordMoves.clear();
}

bool CNtfsResize::RootClusterHoldsMft() const {
  const Lcn root = RootCluster();
  for (const RunEntry& run : m_MftRuns)
    if (run.Lcn >= 0 && root >= run.Lcn && root < run.Lcn + run.Length) return true;
  return false;
}

int CNtfsResize::ExecuteRangeMove(const RangeMove& move, Stage stage, RecordNo record) {
  if (move.Destination.empty()) {
    Fail(__LINE__, "%s: Failed.", info::kUnsupportedFeature);
    return info::kUnsupportedFeature;
  }
  const std::vector<ClusterExtent> source = {
      {move.SourceFirst, static_cast<std::uint32_t>(move.SourceCount)}};
  const bool to_root = move.SourceCount == 1 && move.Destination.size() == 1 &&
                       move.Destination.front().Lcn == RootCluster() && move.Destination.front().Count == 1;
  if (to_root && RootClusterHoldsMft()) {
    // $MFT leaves RootCluster only at the end of the list: the root's first index
    // cluster is kept in memory and written after it.
    m_RootBuffer.assign(static_cast<std::size_t>(m_S) * kSectorSize, std::byte{0});
    if (!m_Io.ReadSectors(m_RootBuffer.data(), move.SourceFirst * m_S, m_S)) {
      Fail(__LINE__, "%s: Failed to read sector.", info::kReadSectorFailed);
      return info::kReadSectorFailed;
    }
    // The source is free once read, RootCluster taken only when the buffer is written.
    PlanOccupy(stage, record, {}, source);
    PlanOccupy(kStageLast, record, move.Destination, {});
    return 0;
  }
  PlanOccupy(stage, record, move.Destination, source);
  return CopyClusters(move.SourceFirst, move.SourceCount, move.Destination);
}

// --- The run planner ------------------------------------------------------------

bool CNtfsResize::PlanAttribute(RecordNo record, const Attribute& attribute,
                                const std::vector<RunEntry>& runs, bool retry,
                                std::vector<ClusterExtent>& out, bool* changed) {
  const bool root_index = record == ntfs::kRecordRoot && attribute.Type() == ntfs::kAttrIndexAllocation;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunEntry& run = runs[i];
    if (run.Lcn < 0 || run.Length <= 0) {
      AppendExtent(out, run.Lcn < 0 ? -1 : run.Lcn, run.Length);
      continue;
    }
    const Lcn s = run.Lcn;
    const Lcn e = run.Lcn + run.Length;
    if (root_index && i == 0) {
      if (!PlanRootRun(run, out)) return false;
      *changed = true;
    } else if (e <= m_RegionStart || s >= m_RegionEnd) {
      AppendExtent(out, s, run.Length);
      continue;
    } else {
      if (s < m_RegionStart) AppendExtent(out, s, m_RegionStart - s);
      const Lcn first = std::max(s, m_RegionStart);
      const Lcn end = std::min(e, m_RegionEnd);
      if (!PlanRegionPart(first, end - first, retry, out)) return false;
      if (e > m_RegionEnd) AppendExtent(out, m_RegionEnd, e - m_RegionEnd);
      *changed = true;
    }
    if (record == ntfs::kRecordRoot && !Ascending(out))
      return Fail(__LINE__, "%s: Process root index fail.", info::kRootDirectoryFailed);
  }
  return true;
}

bool CNtfsResize::PlanRootRun(const RunEntry& run, std::vector<ClusterExtent>& out) {
  const Lcn root = RootCluster();
  m_ClusMgr.MarkUsed(static_cast<std::uint32_t>(root), 1);
  if (run.Lcn != root) m_RecordMoves.push_back({run.Lcn, 1, {{root, 1}}});
  out.push_back({root, 1});
  if (run.Length == 1) return true;
  std::vector<ClusterExtent> rest;
  if (!AllocateMoved(run.Length - 1, false, rest)) return false;
  m_RecordMoves.push_back({run.Lcn + 1, run.Length - 1, rest});
  out.insert(out.end(), rest.begin(), rest.end());
  return true;
}

bool CNtfsResize::PlanRegionPart(Lcn first, std::int64_t count, bool retry, std::vector<ClusterExtent>& out) {
  std::vector<ClusterExtent> destination;
  // In retry mode the contiguous allocation first tries to continue the piece before.
  if (retry)
    for (auto it = out.rbegin(); it != out.rend(); ++it)
      if (it->Lcn >= 0) {
        destination.push_back(*it);
        break;
      }
  if (!AllocateMoved(count, retry, destination)) return false;
  m_RecordMoves.push_back({first, count, destination});
  out.insert(out.end(), destination.begin(), destination.end());
  return true;
}

bool CNtfsResize::AllocateMoved(std::int64_t count, bool retry, std::vector<ClusterExtent>& out) {
  const std::vector<ClusterExtent> previous = out;
  bool ok = count > 0 && count <= kMaxExtent;
  if (ok) ok = m_ClusMgr.Allocate(static_cast<std::uint32_t>(count), out, retry ? 1 : 0);
  if (ok && !previous.empty() && !out.empty() && out.front().Lcn == previous.front().Lcn &&
      out.front().Count == previous.front().Count && out.size() > 1)
    out.erase(out.begin());
  if (ok) return true;
  out.clear();
  if (m_Progress != nullptr) m_Progress->AppendReport(FragmentReport());
  return Fail(__LINE__, "%s: Too much file fragment, please defragment.", info::kTooFragmented);
}
