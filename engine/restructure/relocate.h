// What both NTFS restructurings share: the two passes, the rewrite of one file record
// from new cluster lists, data copies through the write coalescer, the progress
// conventions, the check of the whole plan before the first write, and the rewrite of
// the system files that describe the volume as a whole.
//
// Two restructurings are built on this: the cluster-size change (ntfschangeclus.h),
// which rewrites every record in larger clusters, and the volume shrink, which
// empties the clusters that FAT32 will cover with its reserved sectors and FATs:
//
//   before   | $Boot | $MFT, its bitmap, files ...          | files ...            |
//            0       A                                  B-1 B
//   after    | $Boot | free (becomes FAT1, FAT2)        |R| files, moved data    |
//            0       A                                  B-1 B
//
// R (RootCluster) holds the first cluster of the root directory's index: it becomes
// the FAT32 root directory's first cluster. Every file keeps its data clusters
// outside [A, B); what lay inside moves to free clusters beyond B.
//
// Both restructurings plan everything twice from the same state. The checking pass
// runs every step against a staged volume (stagedio.h): its writes stay in memory, its
// copies are only planned, so it proves that every allocation succeeds and every
// record fits without touching the disk. Its plan is then checked against the
// clusters that files hold (no copy may land on data that has not been moved away,
// and nothing may stay in the emptied area). The writing pass repeats the same steps
// on the disk, and the staged volume refuses any write the checking pass did not plan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/progress.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsbit.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/restructure/stagedio.h"

class IProgress;
class Attribute;

// A move order of the shrink: `SourceCount` clusters from `SourceFirst`, written to
// the destination extents one after another.
struct RangeMove {
  Lcn SourceFirst = 0;
  std::int64_t SourceCount = 0;
  std::vector<ClusterExtent> Destination;
};

// A move order of the cluster-size change: source extents read one after another,
// written to the destination extents one after another.
struct ExtentMove {
  std::vector<ClusterExtent> Source;
  std::vector<ClusterExtent> Destination;
};

// Joins extents that continue one another; a sparse extent is never joined.
void MergeExtents(std::vector<ClusterExtent>& list);

// Record lists: each number once.
void AppendOnce(std::vector<RecordNo>& list, RecordNo record);
bool Contains(const std::vector<RecordNo>& list, RecordNo record);

// Appends `attribute`'s bytes to the record being built at `*length`; false when they
// do not fit in the record.
bool AppendAttribute(std::vector<std::byte>& record, std::uint32_t* length, bytes::Span attribute);

class CRelocator {
 public:
  CRelocator(const CRelocator&) = delete;
  CRelocator& operator=(const CRelocator&) = delete;

  // When in the writing pass a planned copy runs: data of ordinary records right after
  // their record's plan, then deferred groups, then the finishing steps.
  enum Stage : int { kStageRecord = 0, kStageRoot = 1, kStageMft = 2, kStageFinish = 3, kStageLast = 4 };

  std::uint64_t MovedSectors() const { return m_MovedSectors; }
  // Time the writing pass spent copying data, in seconds: the rate of the mover alone.
  double CopySeconds() const { return m_CopySeconds; }

 protected:
  // `source` names the operation in log positions ("ntfsresize").
  explicit CRelocator(const char* source);
  virtual ~CRelocator();

  // A log position naming the operation's source file.
  const char* Pos(int line) const;
  // Logs `text` with the position, sets `code` and answers false.
  bool Fail(int line, const char* text, int code);
  bool FailRecord(int line, const char* text, RecordNo record, int code);

  // --- Progress ---
  void SetProgressWeight(double fraction);
  // The start of a pass: the checking pass stages every write; the writing pass
  // shows `stage_text`, starts from the cluster manager as it was before the
  // checking pass, allows no more cancelling and forgets the checking pass's new
  // $Bitmap extents and $MFT and $MFTMirr start clusters.
  void BeginCheckingPass();
  void BeginWritingPass(const char16_t* stage_text);
  void ReportProgress(double percent);
  // The shrink and the cluster-size change word their moved share differently.
  virtual std::u16string MovedText(int percent) = 0;

  // --- Record tests ---
  int HasAttributeList(RecordNo record);
  // Decodes the runs of a non-resident attribute of `record` and checks them against
  // the volume; 211 and the log line when they cannot be used.
  bool DecodeRuns(RecordNo record, const Attribute& attribute, DataRun& runs);
  // Reads a record that must be in use and valid; 210 on a failed read, 218 on a
  // record the bitmap marks in use that is not a valid file record.
  bool ReadRecord(RecordNo record, MftFile* out, bool base_only);

  // --- Record rewrite ---
  // Moves the data of every record of the list that the restructuring does not skip,
  // record by record (RewriteRecord), then, for $MFT's list, $MFT's own data; last
  // the list's records are written (CommitRecords). Cancellation is honoured between
  // records. False stops the restructuring, with the information code set.
  bool MoveFrData(const std::vector<RecordNo>& list, bool mft_mode);
  // One record of a MoveFrData list: plans its non-resident attributes through
  // PlanAttribute, retries once in retry mode when the result does not fit, writes
  // the record and runs its moves in the writing pass.
  bool RewriteRecord(RecordNo record, bool mft_mode);
  // The records of a list whose data stays where it is (none by default).
  virtual bool SkipsRecord(RecordNo /*record*/) const { return false; }
  // The record's planning begins: the move orders of the record before are dropped.
  virtual void BeginRecord(RecordNo /*record*/) {}
  // The checking pass has planned `done` of the list's `count` records.
  virtual void ReportListProgress(std::size_t done, std::size_t count);
  // $MFT's own data, whose moves wait until the list's records are planned.
  virtual bool RunMftMoves() { return true; }
  // The run planner: the new extents of one non-resident attribute, and move
  // orders kept by the derived class. `*changed` is false when no run moves.
  virtual bool PlanAttribute(RecordNo record, const Attribute& attribute, const std::vector<RunEntry>& runs,
                             bool retry, std::vector<ClusterExtent>& out, bool* changed) = 0;
  // Drops the move orders of the record being planned and gives back their clusters.
  virtual void UndoRecordMoves() = 0;
  // Runs (writing pass) or plans the copies of (checking pass) the record's moves;
  // the derived class decides which wait.
  virtual bool RunRecordMoves(RecordNo record, bool mft_mode) = 0;
  // Writes the rebuilt record; the shrink holds the root directory's back.
  virtual bool WriteRebuiltRecord(RecordNo record, std::vector<std::byte>& bytes);
  // For a restructuring that changes more of a record than its runs: `copy` is a
  // resident attribute as copied into the rebuilt record, to be edited in place
  // (`*changed` set when it was), and `rebuilt` a non-resident attribute just encoded
  // from its new extents, whose header fields follow them. False stops the record;
  // the hook has logged and set the information code.
  virtual bool EditResidentAttribute(RecordNo record, bytes::MutableSpan copy, bool* changed);
  virtual bool EditRebuiltAttribute(RecordNo record, const Attribute& source, bytes::MutableSpan rebuilt);
  // The report text of "too much file fragment".
  virtual const char16_t* FragmentReport() = 0;

  // --- Copies ---
  // Copies `count` clusters (of m_S sectors) from `from` to the destination extents,
  // in the writing pass; in the checking pass it only plans the copy. 0 or the
  // information code.
  int CopyClusters(Lcn from, std::int64_t count, const std::vector<ClusterExtent>& destination);
  bool WriteCoalesced(const void* data, SectorNo sector, std::int64_t count);
  bool FlushCoalesced();

  // --- Write order ---
  // The page cache may write back what it holds in any order, so a power cut can
  // leave any subset of the writes since the last flush. A barrier issues what the
  // coalescer holds and flushes the volume: every write before it is on disk before
  // any write after it. A failed flush is a failed write (34).
  bool Barrier();
  // Rebuilt records wait here until their data is on disk: CommitRecords puts a
  // barrier between the copies and the records that name them, then writes the
  // records. The records of the last commit are kept for WriteCommittedAgain, which
  // writes them once more where $MFT's run list puts them now (the copy of $MFT at
  // its new place still holds their old versions).
  bool CommitRecords();
  bool WriteCommittedAgain();
  // $Bitmap's rebuilt record, written only once the bitmap data is on disk.
  bool WriteBitmapRecordNow();
  // A rebuilt record that the step writes after $MFTMirr, or null: the mirror gets it
  // as it will be.
  virtual const std::vector<std::byte>* LaterRecord(RecordNo record) const;

  // --- The plan check ---
  // Data that files hold at the start, and clusters no copy may ever take.
  void AddLive(Lcn first, std::int64_t count) { extents::Insert(m_Live, first, count); }
  void AddForbidden(Lcn first, std::int64_t count) { extents::Insert(m_Forbidden, first, count); }
  // Clusters that must hold no file data once the plan has run.
  void SetMustEmpty(Lcn first, std::int64_t count) {
    m_MustEmptyFirst = first;
    m_MustEmptyCount = count;
  }
  // Records, in the checking pass, that clusters get new data at `stage`, and which
  // clusters the same step leaves.
  void PlanOccupy(Stage stage, RecordNo record, const std::vector<ClusterExtent>& destination,
                  const std::vector<ClusterExtent>& source);
  // Replays the plan in the order the writing pass will run it; 215 and a log line
  // for a copy onto data still in place, outside the volume, onto a cluster no copy
  // may take, or data left in the area that must be empty.
  bool VerifyPlan();

  // --- System files ---
  // The records that hold $MFT's attributes, each once, into m_MftRecords; and the
  // protected copy of record 1 (read with `sectors_per_cluster`) that $MFTMirr is
  // rebuilt from.
  bool CollectMftRecords(std::uint16_t sectors_per_cluster);
  bool SaveMirrorRecord(std::uint16_t sectors_per_cluster);
  bool InitNewPartBadClusterInfo(std::uint16_t sectors_per_cluster, std::int64_t total_clusters);
  bool ResetLogFile();
  // $BadClus's data over the volume, as T clusters of m_S: one sparse run, or the
  // listed bad clusters between sparse runs.
  bool ResetBadClus();
  std::vector<ClusterExtent> ListedBadRuns() const;
  bool RebuildBitmapRecord(std::vector<ClusterExtent>& out);
  bool WriteBitmapData(const std::vector<ClusterExtent>& extents);
  bool RebuildMftMirror();
  bool UpdateBootSector();
  bool UpdateBackupBootSector();
  // The variants of a cluster-size change, with S and T the new size and count:
  // $Bitmap sized for T clusters, and a boot sector that also gives the new cluster
  // size and the size fields encoded for it, copied to the backup position.
  bool RebuildBitmapRecordResized(std::vector<ClusterExtent>& out);
  bool UpdateBootSectorResized();
  // Texts of the bitmap progress, with the percentage.
  virtual std::u16string BitmapText(int percent) = 0;
  // New clusters for a system file, in clusters of m_S.
  virtual bool AllocateSystem(std::int64_t count, std::vector<ClusterExtent>& out);
  // The first cluster of $MFT in the units of the boot sector, and of the volume.
  Lcn MftStartCluster() const { return m_NewMftStart != -1 ? m_NewMftStart : m_Dbr.MftStartCluster; }
  // Reads `count` sectors of $MFT from sector `first` of its data, through its runs.
  bool ReadMftSectors(std::int64_t first, std::int64_t count, std::byte* out);

  // --- Common state ---
  const char* m_Source;
  StagedIO m_Io;
  IProgress* m_Progress = nullptr;
  int m_Checking = 1;
  CNtfsClusMgr m_ClusMgr;
  CNtfsClusMgr m_Snapshot;
  MftAccess m_Mft;
  std::uint64_t m_MovedSectors = 0;
  std::uint64_t m_TotalToMove = 0;
  double m_CopySeconds = 0;
  double m_ProgressWeight = 0;
  int m_ProgressBase = 0;
  Lcn m_NewMftStart = -1;
  Lcn m_NewMirrStart = -1;
  // S and T of the system file routines: the cluster size once the restructuring is
  // done and the volume's clusters of that size.
  std::uint16_t m_S = 0;
  std::int64_t m_T = 0;
  // Clusters of the plan check per cluster of m_S: the plan is kept in the clusters
  // that data moves in, which a cluster-size change leaves before the system files.
  std::int64_t m_PlanScale = 1;
  NtfsDbrInfo m_Dbr;

  // The system file state.
  std::vector<ClusterExtent> m_BadExtents;
  std::vector<RecordNo> m_BadClusRecords;
  // The bad clusters the rewritten $BadClus goes on naming, in clusters of m_S
  // (ascending, disjoint); empty: one sparse run, no cluster is bad any more.
  std::vector<ClusterExtent> m_ListedBadExtents;
  std::array<std::byte, ntfs::kRecordSize> m_SavedMirror{};
  std::vector<RecordNo> m_MftRecords;
  std::vector<ClusterExtent> m_NewBitmapExtents;

  // The record being rewritten: its moves run after it only once it fits.
  bool m_Retry = false;
  // Records waiting for their data (CommitRecords), and the last ones written.
  std::vector<std::pair<RecordNo, std::vector<std::byte>>> m_PendingRecords;
  std::vector<std::pair<RecordNo, std::vector<std::byte>>> m_CommittedRecords;
  std::vector<std::byte> m_BitmapRecord;

  // Empties everything an earlier run left: plan, staged volume, coalescer, lists.
  void ResetRelocation();
  // At most once per `interval_ms`: time for the next text of a long step.
  bool TextDueEvery(std::uint32_t interval_ms);

 private:
  bool RebuildRecordOnce(RecordNo record, bool* overflow, std::vector<std::byte>& out, bool* changed);
  bool WriteSectors(const void* data, SectorNo sector, std::int64_t count);
  int CopyClusterData(Lcn from, std::int64_t count, const std::vector<ClusterExtent>& destination);
  bool FillRun(const std::vector<std::byte>& pattern, Lcn first, std::int64_t count);
  // Rebuilds a system file's record with its non-resident data attribute encoded from
  // `extents`; `edit` sets that attribute's header fields. False (logged by the caller)
  // when it does not fit in a record.
  // Gives $Bitmap `clusters` new clusters, `edit` setting its data attribute's header,
  // and writes its record.
  template <typename Edit>
  bool WriteBitmapRecord(MftFile& file, std::int64_t clusters, Edit edit, std::vector<ClusterExtent>& out);
  template <typename Edit>
  bool RebuildDataRecord(MftFile& file, const std::vector<ClusterExtent>& extents, Edit edit,
                         std::vector<std::byte>& out, bool* fits);

  // The write coalescer: one 8 MiB buffer.
  std::unique_ptr<std::byte[]> m_Coalesce;
  std::int64_t m_CoalesceHeld = 0;
  SectorNo m_CoalesceNext = -1;
  SectorNo m_CoalesceFirst = 0;
  std::unique_ptr<std::byte[]> m_Chunk;

  // The plan check.
  struct Occupation {
    Stage When = kStageRecord;
    std::int64_t Order = 0;
    RecordNo Record = -1;
    std::vector<ClusterExtent> Destination;
    std::vector<ClusterExtent> Source;
  };
  ExtentMap m_Live;
  ExtentMap m_Forbidden;
  Lcn m_MustEmptyFirst = 0;
  std::int64_t m_MustEmptyCount = 0;
  std::vector<Occupation> m_Occupations;
  mutable char m_PosBuffer[96] = {};
  // The pacing of the stage texts of one restructuring.
  TextClock m_TextClock;
  TextClock m_StageTextClock;
};
