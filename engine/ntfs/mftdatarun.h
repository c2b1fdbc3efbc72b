// The run list of $MFT's own data attribute on one volume, and the arithmetic that
// turns a record number into the sector where the record starts.
//
// Each MftAccess owns the list it reads through (built by its Init), and the records
// it hands out share it for their extension walks: nothing outlives the volume it was
// read from, so no step has to remember to empty it. The cluster-size change and the
// shrink move $MFT; they rebuild or replace their own object's list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Bytes"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/ntfsdbr.h"

class IO;

// Record 0, protection not removed, into a buffer of at least the record size.
bool ReadRecordZero(IO* io, void* buffer, std::uint32_t buffer_size);

class MftRunList {
 public:
  // Empties the list and fills it from record 0 of the volume (through $MFT's own
  // attribute list when it has one); a failure leaves it empty.
  bool Build(IO* io);
  void Clear() { m_Runs.clear(); }
  // Runs found otherwise (the cluster-size change computes $MFT's new runs in new
  // clusters before the boot sector names them), with their sectors per cluster.
  void Install(std::vector<RunEntry> runs, std::uint16_t sectors_per_cluster);

  bool Empty() const { return m_Runs.empty(); }
  // In VCN order; VCNs are absolute within $MFT.
  const std::vector<RunEntry>& Runs() const { return m_Runs; }
  // The volume's sectors per cluster as read with the list.
  std::uint16_t SectorsPerCluster() const { return m_SectorsPerCluster; }
  // The run holding `vcn`, or null (binary search: the list is in VCN order).
  const RunEntry* FindByVcn(Vcn vcn) const;
  // First sector of record r, or -1. With the list empty: the first sector of $MFT.
  SectorNo RecordToSector(RecordNo record, IO* io) const;
  // Reads `count` sectors of $MFT from its sector `first` (sectors counted within
  // $MFT) into `out`, run by run; false (logged) when a sector lies outside the runs
  // or a read fails.
  bool ReadSectors(IO* io, std::int64_t first, std::int64_t count, std::byte* out) const;

 private:
  bool BuildFromAttributeList(IO* io, std::vector<std::byte>& record_zero, std::int64_t volume_clusters);
  bool AppendRuns(bytes::Span data_attribute, Vcn first_vcn, std::int64_t volume_clusters);

  std::vector<RunEntry> m_Runs;
  std::uint16_t m_SectorsPerCluster = 0;
};
