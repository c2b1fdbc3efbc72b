// The consistency check before the first write. A conversion that trusted a damaged
// volume would move data onto live data: $Bitmap decides where moved clusters go, the
// directory indexes decide what FAT32 keeps. So before anything is written, the
// cluster usage is rebuilt from the runs of every record in use and compared with
// $Bitmap, and the directory tree is walked once, read-only, as the FAT32 build will
// walk it.
//
//   cluster      0 ...
//   runs claim   BB MMMM ffff .... MM ffff XX ....
//   $Bitmap      ## #### #### #### ## #### .. ####
//                             ^ leaked     ^ claimed, marked free
//   (B $Boot, M $MFT and its mirror, f files, X any record)
//
// Refused: a cluster claimed twice, a claimed cluster that $Bitmap marks free, a run
// outside the volume, a $Bitmap that does not cover the volume, a record in use that
// is not a valid file record or whose attributes cannot be walked, and every damage
// the tree walk finds (a cycle, an entry naming a record not in use, an index block
// that the directory's $I30 bitmap marks in use but that is not a whole INDX block).
// Clusters that $Bitmap marks used but no record claims are not refused: NTFS leaks
// them.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"

class Attribute;
class BitExtentScanner;
class IO;
class IProgress;
class MftFile;
struct RunEntry;
class UnchangedVolume;

// Which clusters the records claim: one bit per cluster of the volume.
class ClusterUsage {
 public:
  // False when the bits cannot be allocated.
  bool Create(std::int64_t clusters);
  std::int64_t Clusters() const { return m_Clusters; }
  // The first claimed cluster of [first, first + count), or -1. The range lies
  // inside the volume.
  Lcn FirstClaimed(Lcn first, std::int64_t count) const;
  void Claim(Lcn first, std::int64_t count);
  std::int64_t ClaimedCount() const { return m_Claimed; }

 private:
  std::vector<std::uint64_t> m_Words;
  std::int64_t m_Clusters = 0;
  std::int64_t m_Claimed = 0;
};

class CNtfsCheck {
 public:
  CNtfsCheck() = default;
  CNtfsCheck(const CNtfsCheck&) = delete;
  CNtfsCheck& operator=(const CNtfsCheck&) = delete;

  // 1 when the volume is consistent; 0 with the information code on the progress
  // object (218 for damage) and a log line naming the first offending record.
  // Reads only. `progress` may be null. With `unchanged`, the survey also counts and
  // notes what the FAT32 plan check needs of every record, and the tree walk leaves
  // its tree there (prewrite.h).
  int Run(IO* io, IProgress* progress, UnchangedVolume* unchanged = nullptr);

  // What the last Run saw.
  std::int64_t RecordsChecked() const { return m_RecordsChecked; }
  std::int64_t Directories() const { return m_DirectoryCount; }

 private:
  bool Begin();
  bool SurveyRecords();
  // A record read for the survey: true with `*in_use` telling whether NTFS uses it.
  bool ReadSurveyed(RecordNo record, MftFile& file, bool* in_use);
  bool SurveyRecord(RecordNo record, MftFile& file);
  bool ClaimRuns(RecordNo record, const Attribute& attribute, const std::vector<RunEntry>& runs);
  bool CompareWithBitmap();
  bool ScanBitmapAttribute(const Attribute& attribute, BitExtentScanner& scanner);
  static bool OnBitmapExtent(void* context, std::int64_t first, std::int64_t count);
  void CheckFreeStretch(Lcn first, Lcn end);
  bool CheckDirectoryTree();
  static void OnTreeProgress(void* context, int percent);
  // The first record in use whose runs hold `cluster`, or -1: for the log line of a
  // fault that one bit per cluster cannot attribute.
  RecordNo FindOwner(Lcn cluster);
  bool Refuse(int code);
  void ReportProgress(int percent);

  // What the survey of a record hands on to the plan check.
  void NoteForPlan(RecordNo record, MftFile& file, bool in_use);

  IO* m_Io = nullptr;
  IProgress* m_Progress = nullptr;
  UnchangedVolume* m_Unchanged = nullptr;
  std::uint16_t m_SectorsPerCluster = 0;
  std::int64_t m_TotalClusters = 0;
  MftAccess m_Mft;
  MftBitmap m_RecordBitmap;
  ClusterUsage m_Usage;
  // Records that are in use, and the directories among them: what the tree walk
  // checks entries against and walks.
  MftBitmap m_InUse;
  MftBitmap m_DirectoryRecords;
  std::int64_t m_DirectoryCount = 0;
  std::int64_t m_RecordsChecked = 0;
  // The $Bitmap comparison: where the next stretch marked free begins, and the
  // first claimed cluster found in one.
  Lcn m_FreeFrom = 0;
  Lcn m_FreeButClaimed = -1;
  // Stage texts at most once a second.
  bool m_Reported = false;
  std::uint32_t m_LastReport = 0;
  std::uint32_t m_ReportCalls = 0;  // the clock is read once in kClockStride calls
  int m_LastPercent = -1;
};

// The check the conversion runs after the lock and before the first write: the
// consistency check, then whether Windows shut the volume down cleanly (ntfsclean.h).
// `unchanged` (may be null) receives what the check learnt, for the plan check.
int CheckNtfsVolume(IO* io, IProgress* progress, UnchangedVolume* unchanged = nullptr);

// After a refusal: true when the volume still has its NTFS boot sector but looks like
// a conversion to FAT32 that was cut short. The FAT32 build writes the root directory
// first, into the cluster that holds the NTFS root's first index block, so that block
// then begins with FAT32 directory entries (the volume label entry, or a "." entry).
// Such a volume is neither NTFS nor FAT32: a disk check would only make it worse.
// Reads only; false when the volume cannot be read that far.
bool LooksHalfConverted(IO* io);
