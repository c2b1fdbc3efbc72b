// Reading and writing file records by number through a cache of record blocks.
//
// A miss reads a window of records, from the block that holds the record on, across
// consecutive runs of $MFT, and keeps it as blocks of four records (4 KiB each, one
// size for all, so that memory given back is taken again). An object's first miss
// reads one block. After it, windows are 128 records while the whole $MFT fits the
// memory budget or the walk goes in record order, so that each record is read once
// however a walk jumps; a walk that jumps over a $MFT larger than the budget reads
// one block (or cluster) a miss, so that a record costs little more than itself. A window ends before the
// first block already cached. The blocks of all objects share one budget; the least recently used goes first.
//
// A window is read in $MFT order, sector by sector through the run list, so a record
// that straddles two runs (512-byte clusters) lands whole in it. The writer splits
// the write, and a cached copy takes the written bytes.
#include "engine/ntfs/mft.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <new>

#include "DiskIO"
#include "engine/core/log.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsdbr.h"

namespace {

using namespace ntfs;

constexpr std::int64_t kSectorsPerRecord = kRecordSize / kSectorSize;
constexpr std::size_t kBlockBytes = MftAccess::kBlockRecords * kRecordSize;
// A full window: 128 records, 128 KiB. Larger windows made every walk slower: the
// copy out of the system's cache into a buffer that no longer fits the processor's
// own cache runs at the speed of the memory, and the walk then reads the records
// from memory again. 128 KiB reads are still long enough for a disk.
constexpr std::int64_t kWindowRecords = 128;

// The blocks of all objects together: 64 MiB, the $MFT of about 65,000 files.
std::size_t g_Budget = std::size_t{64} << 20;
std::size_t g_Cached = 0;

// Block buffers come from slabs of 256 blocks (1 MiB) and go back to a free list. The
// slabs stay for the life of the process (at most the budget and one slab): the
// passes of a conversion drop their blocks one after the other, and memory given back
// between them would be taken again elsewhere in the heap, beside what the pass in
// between allocated, doubling the peak.
constexpr std::size_t kSlabBlocks = 256;
struct BlockPool {
  std::vector<std::unique_ptr<std::byte[]>> Slabs;
  std::vector<std::byte*> Free;
  std::size_t Live = 0;
};

BlockPool& Pool() {
  static BlockPool* const pool = new BlockPool;
  return *pool;
}

std::byte* TakeBuffer() {
  BlockPool& pool = Pool();
  if (pool.Free.empty()) {
    std::unique_ptr<std::byte[]> slab(new (std::nothrow) std::byte[kSlabBlocks * kBlockBytes]);
    if (!slab) return nullptr;
    try {
      pool.Free.reserve(pool.Free.size() + kSlabBlocks);
      pool.Slabs.push_back(std::move(slab));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    for (std::size_t i = kSlabBlocks; i-- > 0;)
      pool.Free.push_back(pool.Slabs.back().get() + i * kBlockBytes);
  }
  std::byte* buffer = pool.Free.back();
  pool.Free.pop_back();
  ++pool.Live;
  return buffer;
}

void GiveBack(std::byte* buffer) {
  BlockPool& pool = Pool();
  pool.Free.push_back(buffer);
  --pool.Live;
}

// Where a window is read before it is cut into blocks; kept for the process, and zeroed
// before each read: a transfer that ends early (past the end of a device smaller than
// its boot sector says) succeeds with nothing read, and what the buffer held, records
// of an earlier window or an earlier volume, would pass for the records asked for.
std::byte* ReadBuffer() {
  static std::byte* const buffer = new std::byte[kWindowRecords * kRecordSize];
  return buffer;
}

// The walk-only object whose last window the read buffer holds, or null.
const MftAccess* g_WindowOwner = nullptr;

}  // namespace

MftAccess::~MftAccess() {
  ClearCache();
}

const std::byte* MftAccess::WindowBytes(RecordNo record) const {
  if (g_WindowOwner != this || record < m_WindowFirst || record >= m_WindowEnd) return nullptr;
  return ReadBuffer() + (record - m_WindowFirst) * static_cast<std::int64_t>(kRecordSize);
}

void MftAccess::SetWalkOnly(bool walk_only) {
  m_WalkOnly = walk_only;
  if (!walk_only) DropWindow();
}

void MftAccess::DropWindow() {
  if (g_WindowOwner == this) g_WindowOwner = nullptr;
}

bool MftAccess::Init(IO* io) {
  m_Io = io;
  // Built again in place, from the volume as it is now: the records this object has
  // delivered walk their extension records through the same list.
  m_Runs->Clear();
  m_MftStartSector = GetMftStartSector(io, &m_MftMirrStartSector);
  ClearCache();
  // An unreadable or invalid boot sector: nothing to read past, the disk has just
  // refused a transfer or the volume is not NTFS.
  if (m_MftStartSector < 0) {
    GetLogFile()->Log("%s: Failed to read NTFS DBR.", SRCPOS);
    return false;
  }
  if (!CheckRecordZero()) {
    GetLogFile()->Log("%s: The file record is invalid.", SRCPOS);
    return false;
  }
  if (!m_Runs->Build(io)) {
    GetLogFile()->Log("%s: Failed to initialize Data Run List of the $MFT.", SRCPOS);
    return false;
  }
  return true;
}

bool MftAccess::CheckRecordZero() {
  NtfsDbrInfo info;
  bool read_failed = false;
  if (!ReadNtfsBootSector(m_Io, &info, &read_failed)) {
    if (read_failed) GetLogFile()->Log("%s: Failed to read NTFS DBR.", SRCPOS);
    return false;
  }
  // The engine reads and writes 1024-byte records only.
  if (info.FileRecordSize != static_cast<std::int32_t>(kRecordSize)) return false;

  std::vector<std::byte> record(kRecordSize);
  // A start cluster outside the volume cannot hold record 0.
  const SectorNo mft_sector = ClusterStartSector(info, info.MftStartCluster);
  if (mft_sector < 0) return false;
  if (!m_Io->ReadSectors(record.data(), mft_sector, kSectorsPerRecord)) {
    GetLogFile()->Log("%s: $MFT start sector was read faulty!", SRCPOS);
    return false;
  }
  return CheckFileRecord(record.data(), kRecordSize);
}

MftAccess::BlockList& MftAccess::Blocks() {
  // Never destroyed: objects with static storage may still drop their blocks when the
  // process ends.
  static BlockList* const blocks = new BlockList;
  return *blocks;
}

std::size_t MftAccess::CacheBudget() {
  return g_Budget;
}

void MftAccess::SetCacheBudget(std::size_t bytes) {
  g_Budget = bytes;
  MakeRoom(0);
}

std::size_t MftAccess::CachedBytesTotal() {
  return g_Cached;
}

void MftAccess::DropBlock(BlockMap::iterator it) {
  const BlockList::iterator b = it->second;
  for (RecordNo r = b->First; r < b->First + kBlockRecords && !m_CacheObjects.empty(); ++r)
    m_CacheObjects.erase(r);
  g_Cached -= kBlockBytes;
  GiveBack(b->Bytes);
  Blocks().erase(b);
  m_Blocks.erase(it);
}

void MftAccess::MakeRoom(std::size_t incoming) {
  BlockList& all = Blocks();
  while (!all.empty() && g_Cached + incoming > g_Budget) {
    MftAccess* owner = all.back().Owner;
    owner->DropBlock(owner->m_Blocks.find(all.back().First / kBlockRecords));
  }
}

void MftAccess::ClearCache() {
  DropWindow();
  while (!m_Blocks.empty()) DropBlock(m_Blocks.begin());
  m_CacheObjects.clear();
  m_NextInOrder = -1;
}

MftAccess::Block* MftAccess::FindBlock(RecordNo record, bool touch) {
  // A negative number would divide into block 0 and point before its bytes.
  if (record < 0) return nullptr;
  const auto it = m_Blocks.find(record / kBlockRecords);
  if (it == m_Blocks.end() || record < it->second->First || record - it->second->First >= it->second->Count)
    return nullptr;
  if (touch) Blocks().splice(Blocks().begin(), Blocks(), it->second);
  return &*it->second;
}

const std::byte* MftAccess::CachedBytes(RecordNo record, bool touch) {
  const Block* b = FindBlock(record, touch);
  if (b == nullptr) return nullptr;
  return b->Bytes + (record - b->First) * static_cast<std::int64_t>(kRecordSize);
}

MftFile* MftAccess::FindCached(RecordNo record) {
  if (const auto it = m_CacheObjects.find(record); it != m_CacheObjects.end()) return it->second.get();
  const std::byte* data = CachedBytes(record, false);
  if (data == nullptr) return nullptr;
  std::unique_ptr<MftFile> file(new (std::nothrow) MftFile(m_Io, m_Runs->SectorsPerCluster()));
  if (!file || !Deliver(data, record, file.get())) return nullptr;
  MftFile* raw = file.get();
  m_CacheObjects.emplace(record, std::move(file));
  return raw;
}

void MftAccess::InstallRuns(std::vector<RunEntry> runs, std::uint16_t sectors_per_cluster) {
  m_Runs->Install(std::move(runs), sectors_per_cluster);
  ClearCache();
}

const RunEntry* MftAccess::FindRun(RecordNo record) const {
  const std::int64_t s = m_Runs->SectorsPerCluster();
  if (s == 0 || record < 0) return nullptr;
  return m_Runs->FindByVcn(record * static_cast<std::int64_t>(kRecordSize) / (s * kSectorSize));
}

bool MftAccess::ReadRecord(RecordNo record, MftFile* out, bool first_run_only) {
  if (m_Runs->Empty()) {
    GetLogFile()->Log("%s: The data run list of $MFT is not initialization.", SRCPOS);
    return false;
  }
  if (const std::byte* cached = CachedBytes(record, true)) return Deliver(cached, record, out);
  if (const std::byte* in_window = WindowBytes(record)) return Deliver(in_window, record, out);
  return ReadWindow(record, first_run_only, out);
}

// A record that is not valid (not in use, never written) is delivered as its raw
// bytes; callers test IsValidRecord before trusting one.
bool MftAccess::Deliver(const std::byte* data, RecordNo number, MftFile* out) {
  const bool valid = CheckFileRecord(data, kRecordSize);
  if (!out->Attach(data, kRecordSize, number, false) && valid) {
    GetLogFile()->Log("%s: Initialize MftFile failed. FILE Record Number: %" PRId64, SRCPOS, number);
    return false;
  }
  out->SetFileNumber(number);
  out->ShareRunList(m_Runs);
  return true;
}

bool MftAccess::ReadMftSectors(std::int64_t first, std::int64_t count, std::byte* out) {
  return m_Runs->ReadSectors(m_Io, first, count, out);
}

bool MftAccess::ReadWindow(RecordNo record, bool first_run_only, MftFile* out) {
  const RunEntry* run = FindRun(record);
  const std::int64_t s = m_Runs->SectorsPerCluster();
  const RunEntry& last = m_Runs->Runs().back();
  // Records whose two halves both lie in $MFT's runs.
  const RecordNo mft_records = (last.Vcn + last.Length) * s / kSectorsPerRecord;
  if (run == nullptr || record >= mft_records) {
    GetLogFile()->Log("%s: Failed to get the data run.", SRCPOS);
    return false;
  }

  const RecordNo first = record - record % kBlockRecords;
  const RecordNo end = WindowEnd(record, first_run_only, *run, mft_records);
  // A failed read leaves nothing behind that could answer a later lookup.
  std::byte* const bytes = ReadBuffer();
  g_WindowOwner = nullptr;
  std::memset(bytes, 0, static_cast<std::size_t>(end - first) * kRecordSize);
  if (!ReadMftSectors(first * kSectorsPerRecord, (end - first) * kSectorsPerRecord, bytes)) return false;
  m_NextInOrder = end;
  if (!Deliver(bytes + (record - first) * static_cast<std::int64_t>(kRecordSize), record, out)) return false;
  if (m_WalkOnly) {
    g_WindowOwner = this;
    m_WindowFirst = first;
    m_WindowEnd = end;
    return true;
  }
  KeepBlocks(bytes, first, end);
  return true;
}

RecordNo MftAccess::WindowEnd(RecordNo record, bool first_run_only, const RunEntry& run,
                              RecordNo mft_records) {
  const std::int64_t s = m_Runs->SectorsPerCluster();
  const RecordNo first = record - record % kBlockRecords;
  const std::int64_t records_per_cluster = std::max<std::int64_t>(1, s / kSectorsPerRecord);
  // The first miss of an object reads one block: many read a record or two (record 0,
  // $Boot, an attribute list's extension records) and nothing more.
  const bool whole = m_NextInOrder >= 0 && static_cast<std::size_t>(mft_records) * kRecordSize <= g_Budget;
  const bool in_order =
      m_NextInOrder >= 0 && record >= m_NextInOrder && record < m_NextInOrder + 4 * kBlockRecords;
  RecordNo end = first + (whole || in_order ? kWindowRecords : std::max(kBlockRecords, records_per_cluster));
  end = std::min(end, mft_records);
  if (first_run_only) {
    // Up to the end of the run, and the record whose first half ends it.
    end = std::min(end, ((run.Vcn + run.Length) * s + kSectorsPerRecord - 1) / kSectorsPerRecord);
  }
  // Not over blocks already cached.
  for (RecordNo b = first + kBlockRecords; b < end; b += kBlockRecords) {
    if (FindBlock(b, false) != nullptr) return std::max(b, record + 1);
  }
  return std::max(end, record + 1);
}

void MftAccess::KeepBlocks(const std::byte* bytes, RecordNo first, RecordNo end) {
  // The record's own block last, so that it is the most recently used.
  for (RecordNo b = first + (end - 1 - first) / kBlockRecords * kBlockRecords; b >= first;
       b -= kBlockRecords) {
    if (const auto it = m_Blocks.find(b / kBlockRecords); it != m_Blocks.end()) DropBlock(it);
    MakeRoom(kBlockBytes);
    if (g_Cached + kBlockBytes > g_Budget) break;
    Block block;
    block.Owner = this;
    block.First = b;
    block.Count = std::min(kBlockRecords, end - b);
    block.Bytes = TakeBuffer();
    // Not caching is no failure: the record has been delivered.
    if (!block.Bytes) break;
    std::memcpy(block.Bytes, bytes + (b - first) * static_cast<std::int64_t>(kRecordSize),
                static_cast<std::size_t>(block.Count) * kRecordSize);
    Blocks().push_front(block);
    m_Blocks.emplace(b / kBlockRecords, Blocks().begin());
    g_Cached += kBlockBytes;
  }
}

bool MftAccess::WriteRecord(RecordNo record, const void* data, std::uint32_t size) {
  const bool written = WriteRecordSectors(record, data, size);
  if (WindowBytes(record) != nullptr) DropWindow();
  Block* b = FindBlock(record, false);
  if (b == nullptr) return written;
  if (written) {
    std::memcpy(b->Bytes + (record - b->First) * static_cast<std::int64_t>(kRecordSize), data, kRecordSize);
    m_CacheObjects.erase(record);
  } else {
    // What the disk holds now is not known.
    DropBlock(m_Blocks.find(record / kBlockRecords));
  }
  return written;
}

bool MftAccess::WriteRecordSectors(RecordNo record, const void* data, std::uint32_t size) {
  if (size != kRecordSize) {
    GetLogFile()->Log("%s: The size of the file record is not right.", SRCPOS);
    return false;
  }
  if (m_Runs->Empty()) {
    GetLogFile()->Log("%s: The data run list of $MFT is not initialization.", SRCPOS);
    return false;
  }
  const SectorNo sector = m_Runs->RecordToSector(record, m_Io);
  if (sector < 0) {
    GetLogFile()->Log("%s: Failed to get the start sector of the file record.", SRCPOS);
    return false;
  }
  const std::int64_t s = m_Runs->SectorsPerCluster();
  if (s == 0) {
    GetLogFile()->Log("%s: The cluster size invalid.", SRCPOS);
    return false;
  }
  const auto* bytes_out = static_cast<const std::byte*>(data);
  if (s >= 2) {
    if (!m_Io->WriteSectors(bytes_out, sector, kSectorsPerRecord)) {
      GetLogFile()->Log("%s: Failed to write a file record.", SRCPOS);
      return false;
    }
    return true;
  }
  return WriteOneSectorClusters(record, sector, bytes_out);
}

bool MftAccess::WriteOneSectorClusters(RecordNo record, SectorNo sector, const std::byte* bytes_out) {
  const RunEntry* run = FindRun(record);
  if (run == nullptr) {
    GetLogFile()->Log("%s: Failed to get the data run.", SRCPOS);
    return false;
  }
  const SectorNo run_end = run->Lcn + run->Length;
  const std::int64_t remaining = run_end - sector;
  if (remaining > 1) {
    if (!m_Io->WriteSectors(bytes_out, sector, kSectorsPerRecord)) {
      GetLogFile()->Log("%s: Failed to write a file record.", SRCPOS);
      return false;
    }
    return true;
  }
  if (remaining < 1) {
    GetLogFile()->Log("%s: The location where the file record be wrote is not right.", SRCPOS);
    return false;
  }
  // The record straddles two runs: its second half is the first sector of the run
  // that holds $MFT's next sector.
  const RunEntry* next = m_Runs->FindByVcn(2 * record + 1);
  if (next == nullptr) {
    GetLogFile()->Log("%s: Failed to get the start sector of the file record.", SRCPOS);
    return false;
  }
  const SectorNo second = next->Lcn + (2 * record + 1 - next->Vcn);
  if (!m_Io->WriteSectors(bytes_out, sector, 1) || !m_Io->WriteSectors(bytes_out + kSectorSize, second, 1)) {
    GetLogFile()->Log("%s: Failed to write a file record.", SRCPOS);
    return false;
  }
  return true;
}
