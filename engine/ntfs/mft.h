// Reading and writing file records by number, with a read-ahead cache: a miss reads
// up to 1024 records (2048 sectors) across consecutive runs of $MFT and keeps them.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mftfile.h"

class IO;

class MftAccess {
 public:
  MftAccess() = default;
  ~MftAccess();
  MftAccess(const MftAccess&) = delete;
  MftAccess& operator=(const MftAccess&) = delete;

  // Must succeed before any other operation: checks record 0 and builds the
  // process-wide $MFT run list when it is empty.
  bool Init(IO* io);
  // Fills the caller's empty MftFile with a copy of record r. `first_run_only` limits
  // the read-ahead to the run that holds the record.
  bool ReadRecord(RecordNo record, MftFile* out, bool first_run_only);
  // Writes 1024 protected bytes to the record's place; the cache is not updated.
  bool WriteRecord(RecordNo record, const void* bytes, std::uint32_t size);
  // The run of the $MFT run list that holds the record's first cluster, or null.
  const RunEntry* FindRun(RecordNo record) const;
  MftFile* FindCached(RecordNo record);
  void ClearCache();
  bool CheckRecordZero();

  SectorNo MftStartSector() const { return m_MftStartSector; }
  SectorNo MftMirrStartSector() const { return m_MftMirrStartSector; }

 private:
  bool ReadAhead(RecordNo record, MftFile* out, bool first_run_only);
  bool CacheRecord(const void* bytes, RecordNo number, RecordNo wanted, MftFile* out, bool* found);

  std::vector<std::unique_ptr<MftFile>> m_Cache;
  std::unordered_map<RecordNo, std::size_t> m_CacheIndex;
  IO* m_Io = nullptr;
  SectorNo m_MftStartSector = -1;
  SectorNo m_MftMirrStartSector = -1;
};
