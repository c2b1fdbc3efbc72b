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
  bool ReadAhead(RecordNo record, bool first_run_only);
  // Appends one record's raw bytes to the cache; records arrive in ascending order.
  bool CacheRecord(const std::byte* bytes, RecordNo number);
  // The raw bytes of a cached record, or null.
  const std::byte* CachedBytes(RecordNo record) const;
  // Hands a copy of cached raw bytes to `out` as record `number`.
  bool Deliver(const std::byte* bytes, RecordNo number, MftFile* out);

  // The last read-ahead, raw (protection still applied), records m_CacheFirst to
  // m_CacheFirst + m_CacheCount - 1 back to back. Keeping bytes rather than 1024
  // record objects keeps a read-ahead to one allocation.
  std::vector<std::byte> m_CacheBytes;
  RecordNo m_CacheFirst = 0;
  std::int64_t m_CacheCount = 0;
  // Record objects that FindCached has handed out, built on demand.
  std::unordered_map<RecordNo, std::unique_ptr<MftFile>> m_CacheObjects;
  IO* m_Io = nullptr;
  SectorNo m_MftStartSector = -1;
  SectorNo m_MftMirrStartSector = -1;
};
