// Reading and writing file records by number, with a cache of record blocks: a miss
// reads a window of records from the one asked for on and keeps it, so that a walk in
// any order reads each record from the device about once. The blocks of every
// MftAccess together stay within one memory budget; the least recently used block
// goes first. Each object reads through a $MFT run list of its own, which the records
// it hands out share for their extension walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"

class IO;

class MftAccess {
 public:
  MftAccess() = default;
  ~MftAccess();
  MftAccess(const MftAccess&) = delete;
  MftAccess& operator=(const MftAccess&) = delete;

  // Must succeed before any other operation: checks record 0, drops every cached
  // block and builds this object's $MFT run list again from the volume as it is now
  // (the records it delivered share the list for their extension walks).
  bool Init(IO* io);
  // Fills the caller's empty MftFile with a copy of record r. `first_run_only` limits
  // the window read on a miss to the run that holds the record.
  bool ReadRecord(RecordNo record, MftFile* out, bool first_run_only);
  // Writes 1024 protected bytes to the record's place. A cached copy of the record
  // takes the same bytes, so a read after the write returns them.
  bool WriteRecord(RecordNo record, const void* bytes, std::uint32_t size);
  // The run of the $MFT run list that holds the record's first cluster, or null.
  const RunEntry* FindRun(RecordNo record) const;
  // First sector of record r, or -1 (the run list's arithmetic).
  SectorNo RecordToSector(RecordNo record) const { return m_Runs->RecordToSector(record, m_Io); }
  const MftRunList& RunList() const { return *m_Runs; }
  // $MFT's runs found otherwise (the cluster-size change's in new clusters), for this
  // object and every record it delivered; the cache is dropped.
  void InstallRuns(std::vector<RunEntry> runs, std::uint16_t sectors_per_cluster);
  MftFile* FindCached(RecordNo record);
  // Drops every block of this object; the run list is untouched.
  void ClearCache();
  // For a walk that reads each record once, in record order: the windows it reads are
  // not kept as blocks (copying them there would be all the cache does for it); the
  // records of the last window are delivered from it until another read replaces it
  // or the walk ends.
  void SetWalkOnly(bool walk_only);
  bool CheckRecordZero();

  SectorNo MftMirrStartSector() const { return m_MftMirrStartSector; }

  // Records of a cached block.
  static constexpr std::int64_t kBlockRecords = 4;
  // The most bytes the blocks of all MftAccess objects hold together, and the bytes
  // they hold now. The budget is for tests and benchmarks to change.
  static std::size_t CacheBudget();
  static void SetCacheBudget(std::size_t bytes);
  static std::size_t CachedBytesTotal();

 private:
  struct Block {
    MftAccess* Owner = nullptr;
    RecordNo First = 0;      // a multiple of kBlockRecords
    std::int64_t Count = 0;  // records read, from First on
    // kBlockRecords records back to back, raw (protection applied); a buffer of the
    // block pool.
    std::byte* Bytes = nullptr;
  };
  using BlockList = std::list<Block>;
  using BlockMap = std::unordered_map<RecordNo, BlockList::iterator>;
  // Every block of every object, most recently used first.
  static BlockList& Blocks();

  bool WriteRecordSectors(RecordNo record, const void* bytes, std::uint32_t size);
  // With one sector per cluster a record may straddle two runs, and is written in two
  // halves then.
  bool WriteOneSectorClusters(RecordNo record, SectorNo sector, const std::byte* bytes);
  // Reads the window that starts with the block holding `record`, hands the record
  // to `out` and keeps the window's blocks.
  bool ReadWindow(RecordNo record, bool first_run_only, MftFile* out);
  // The record after the window a miss of `record` reads (its first record is that
  // of the record's block): a block, or 128 records while the walk goes in order or
  // the whole $MFT fits the budget, and never over a block already cached.
  RecordNo WindowEnd(RecordNo record, bool first_run_only, const RunEntry& run, RecordNo mft_records);
  // Keeps the records [first, end) of a window read as blocks, within the budget.
  void KeepBlocks(const std::byte* bytes, RecordNo first, RecordNo end);
  // Reads $MFT's sectors [first, first + count) (sectors counted within $MFT) into
  // `out`, run by run.
  bool ReadMftSectors(std::int64_t first, std::int64_t count, std::byte* out);
  // The block holding `record`, or null; `touch` makes it the most recently used.
  Block* FindBlock(RecordNo record, bool touch);
  void DropBlock(BlockMap::iterator it);
  // Drops least recently used blocks until `incoming` more bytes fit the budget.
  static void MakeRoom(std::size_t incoming);
  // The raw bytes of a cached record, or null.
  const std::byte* CachedBytes(RecordNo record, bool touch);
  // Hands a copy of raw bytes to `out` as record `number`.
  bool Deliver(const std::byte* bytes, RecordNo number, MftFile* out);

  // The raw bytes of a record of the last window of a walk-only object, or null.
  const std::byte* WindowBytes(RecordNo record) const;
  void DropWindow();

  // This object's blocks by block number (first record / kBlockRecords).
  BlockMap m_Blocks;
  bool m_WalkOnly = false;
  // The records [m_WindowFirst, m_WindowEnd) of the shared read buffer, while it is
  // this object's last window.
  RecordNo m_WindowFirst = 0;
  RecordNo m_WindowEnd = 0;
  // The record after the last window read: a miss there is a walk in record order,
  // which gets full windows whatever the budget.
  RecordNo m_NextInOrder = -1;
  // Record objects that FindCached has handed out, built on demand.
  std::unordered_map<RecordNo, std::unique_ptr<MftFile>> m_CacheObjects;
  IO* m_Io = nullptr;
  // Never null; shared with the records delivered.
  std::shared_ptr<MftRunList> m_Runs = std::make_shared<MftRunList>();
  SectorNo m_MftStartSector = -1;
  SectorNo m_MftMirrStartSector = -1;
};
