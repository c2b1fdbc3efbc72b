// What the read-only checks before a conversion's first write learn of the volume,
// handed from one check to the next, so that the walk over every record and the walk
// over the directory tree are each made once before anything is written.
//
//   lock ── consistency check ── FAT32 plan check ── (Invalidate) ── first write
//           survey: facts, counts    takes them
//           tree walk: the tree      takes it
//
// What one check learnt holds for the next only while the volume is the one it read:
// the conversion makes the scope after the lock, before the first check reads, and
// ends it before the step that writes first. In between only the checks run, and they
// read; the lock keeps every other writer out.
#pragma once

#include <cstdint>

#include "engine/ntfs/dirlist.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/layout.h"

class MftFile;

// What the FAT32 plan needs of the records in use before the restructurings: the
// clusters that the FAT32 build may not allocate, counted in clusters `ratio` times
// the present ones (an attribute in several records may count a shared new cluster
// twice). $Boot lies in the reserved region, and the log file, the upper-case table
// and the attribute definitions are released after the shrink; with a ratio above 1
// the cluster-size change sizes $Bitmap anew, and the caller counts it at its new size.
struct PlanRecordCount {
  std::int64_t Clusters = 0;
  bool BitmapUncounted = false;  // $Bitmap is in use and left to the caller
};
// Where the count stopped: a run list that cannot be decoded or that begins at a
// negative VCN, or attributes that cannot be walked.
struct PlanRecordFault {
  enum Kind { kNone, kDataRun, kDamaged };
  Kind What = kNone;
  RecordNo Record = -1;
  std::uint32_t AttrType = 0;
};
// Adds one record, read and valid and flagged in use, to `count`. False with `fault`
// set when the record stops the count; logs nothing.
bool CountRecordForPlan(RecordNo record, MftFile& file, std::int64_t ratio, PlanRecordCount* count,
                        PlanRecordFault* fault);

class UnchangedVolume {
 public:
  // `final_sectors_per_cluster`: the cluster size the volume will have, for the count
  // of the plan (0: none).
  explicit UnchangedVolume(std::uint16_t final_sectors_per_cluster) : m_Final(final_sectors_per_cluster) {}
  UnchangedVolume(const UnchangedVolume&) = delete;
  UnchangedVolume& operator=(const UnchangedVolume&) = delete;

  std::uint16_t FinalSectorsPerCluster() const { return m_Final; }
  // Frees what the checks left here; from then on nothing is handed on.
  void Invalidate();
  bool Valid() const { return m_Valid; }

  // Filled by the consistency check while it surveys every record in use, at the
  // ratio of the final cluster size to the present one (0 when it has none):
  // complete once the check has passed.
  std::int64_t Ratio = 0;
  PlanRecordCount Count;
  PlanRecordFault Fault;  // the first record that stopped the count
  RecordFacts Facts;
  bool FactsKept = false;  // false: no memory for them, or they are incomplete
  // The directory tree the check's walk built, kept built.
  IndexTree Tree;
  bool Whole = false;  // the check passed: the count, the facts and the tree are whole

  // What the plan check may take: everything, for the volume at `ratio`, or nothing.
  bool Usable(std::int64_t ratio) const { return m_Valid && Whole && Ratio == ratio && ratio > 0; }

 private:
  std::uint16_t m_Final;
  bool m_Valid = true;
};
