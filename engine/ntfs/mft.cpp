// Reading and writing file records by number. A miss reads ahead up to 2048 sectors
// (1024 records) across consecutive runs of $MFT and caches them, so that a walk in
// ascending record order costs one large read per 1024 records.
//
// With 512-byte clusters a record may straddle two runs: its first sector is the last
// of one run and its second the first of the next. The reader holds the first half
// until the next run's chunk supplies the second; the writer splits the write.
#include "engine/ntfs/mft.h"

#include <algorithm>
#include <cinttypes>
#include <new>

#include "DiskIO"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/log.h"

namespace {

using namespace ntfs;

// The most one read-ahead reads: 1024 records.
constexpr std::int64_t kReadAheadSectors = 2048;
constexpr std::int64_t kSectorsPerRecord = kRecordSize / kSectorSize;

std::size_t RunIndex(const RunEntry* run) {
  return static_cast<std::size_t>(run - MftRunList().data());
}

}  // namespace

MftAccess::~MftAccess() {
  ClearCache();
}

bool MftAccess::Init(IO* io) {
  m_Io = io;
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
  if (MftRunList().empty() && !BuildMftRunList(io)) {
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

void MftAccess::ClearCache() {
  m_CacheBytes.clear();
  m_CacheFirst = 0;
  m_CacheCount = 0;
  m_CacheObjects.clear();
}

const std::byte* MftAccess::CachedBytes(RecordNo record) const {
  if (record < m_CacheFirst || record - m_CacheFirst >= m_CacheCount) return nullptr;
  return m_CacheBytes.data() + (record - m_CacheFirst) * kRecordSize;
}

MftFile* MftAccess::FindCached(RecordNo record) {
  if (const auto it = m_CacheObjects.find(record); it != m_CacheObjects.end()) return it->second.get();
  const std::byte* data = CachedBytes(record);
  if (data == nullptr) return nullptr;
  std::unique_ptr<MftFile> file(new (std::nothrow) MftFile(m_Io, MftSectorsPerCluster()));
  if (!file || !Deliver(data, record, file.get())) return nullptr;
  MftFile* raw = file.get();
  m_CacheObjects.emplace(record, std::move(file));
  return raw;
}

const RunEntry* MftAccess::FindRun(RecordNo record) const {
  const std::int64_t s = MftSectorsPerCluster();
  if (s == 0 || record < 0) return nullptr;
  return FindMftRunByVcn(record * static_cast<std::int64_t>(kRecordSize) / (s * kSectorSize));
}

bool MftAccess::ReadRecord(RecordNo record, MftFile* out, bool first_run_only) {
  if (MftRunList().empty()) {
    GetLogFile()->Log("%s: The data run list of $MFT is not initialization.", SRCPOS);
    return false;
  }
  if (const std::byte* cached = CachedBytes(record)) return Deliver(cached, record, out);
  ClearCache();
  if (!ReadAhead(record, first_run_only)) {
    // A read-ahead cut short by a failed read must not answer later lookups.
    ClearCache();
    return false;
  }
  const std::byte* read = CachedBytes(record);
  return read != nullptr && Deliver(read, record, out);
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
  return true;
}

bool MftAccess::CacheRecord(const std::byte* data, RecordNo number) {
  if (m_CacheCount == 0) m_CacheFirst = number;
  // Runs follow one another in VCN order, so a read-ahead meets consecutive records.
  if (number != m_CacheFirst + m_CacheCount) {
    GetLogFile()->Log("%s: The data run list of $MFT is not contiguous.", SRCPOS);
    return false;
  }
  try {
    m_CacheBytes.insert(m_CacheBytes.end(), data, data + kRecordSize);
  } catch (const std::bad_alloc&) {
    GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
    return false;
  }
  ++m_CacheCount;
  return true;
}

bool MftAccess::ReadAhead(RecordNo record, bool first_run_only) {
  const RunEntry* start = FindRun(record);
  if (start == nullptr) {
    GetLogFile()->Log("%s: Failed to get the data run.", SRCPOS);
    return false;
  }
  const std::vector<RunEntry>& list = MftRunList();
  const std::int64_t s = MftSectorsPerCluster();
  std::int64_t read = 0;  // sectors read so far
  bool half_pending = false;
  std::vector<std::byte> holding(kRecordSize);
  bool found = false;
  m_CacheBytes.reserve(static_cast<std::size_t>(kReadAheadSectors) * kSectorSize);

  for (std::size_t index = RunIndex(start); index < list.size() && read < kReadAheadSectors; ++index) {
    RunEntry run = list[index];
    if (index == RunIndex(start)) {
      // Start the first run at the cluster that holds the record.
      const Vcn t = record * static_cast<std::int64_t>(kRecordSize) / (s * kSectorSize);
      run.Lcn += t - run.Vcn;
      run.Length -= t - run.Vcn;
      run.Vcn = t;
    }
    SectorNo chunk_start = run.Lcn * s;
    std::int64_t n = std::min(kReadAheadSectors - read, run.Length * s);
    const std::int64_t position = run.Vcn * s;  // sectors into $MFT
    RecordNo first_record = position / kSectorsPerRecord;

    if (position % kSectorsPerRecord != 0) {
      // Only with one sector per cluster: the chunk begins with the second half of a
      // record whose first half ended the previous run.
      if (half_pending && n > 0) {
        if (!m_Io->ReadSectors(holding.data() + kSectorSize, chunk_start, 1)) {
          GetLogFile()->Log("%s: Read sector failed.", SRCPOS);
          return false;
        }
        const RecordNo straddling = ((run.Vcn + 1) * s) / kSectorsPerRecord - 1;
        if (!CacheRecord(holding.data(), straddling)) return false;
        found = found || straddling == record;
        read += kSectorsPerRecord;
        half_pending = false;
      }
      ++chunk_start;
      --n;
      first_record = (position + 1) / kSectorsPerRecord;
    }
    if (n % kSectorsPerRecord != 0 && s == 1) {
      // The chunk ends with the first half of a record: hold it for the next run.
      std::fill(holding.begin(), holding.end(), std::byte{0});
      if (!m_Io->ReadSectors(holding.data(), chunk_start + n - 1, 1)) {
        GetLogFile()->Log("%s: Read sector failed.", SRCPOS);
        return false;
      }
      half_pending = true;
      --n;
    }

    if (n > 0) {
      // The chunk is read straight into the cache, behind the records before it.
      if (m_CacheCount != 0 && first_record != m_CacheFirst + m_CacheCount) {
        GetLogFile()->Log("%s: The data run list of $MFT is not contiguous.", SRCPOS);
        return false;
      }
      if (m_CacheCount == 0) m_CacheFirst = first_record;
      const std::size_t at = m_CacheBytes.size();
      try {
        m_CacheBytes.resize(at + static_cast<std::size_t>(n) * kSectorSize);
      } catch (const std::bad_alloc&) {
        GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
        return false;
      }
      if (!m_Io->ReadSectors(m_CacheBytes.data() + at, chunk_start, n)) {
        GetLogFile()->Log("%s: Read sector failed.", SRCPOS);
        return false;
      }
      const std::int64_t records = n / kSectorsPerRecord;
      m_CacheCount += records;
      found = found || (record >= first_record && record < first_record + records);
    }
    read += n;
    // The extension walk reads one run; a record whose first half ends it still
    // needs the next run's first sector, or a straddling extension record could
    // never be read.
    if (first_run_only && !half_pending) break;
    if (first_run_only && found) break;
  }
  return found;
}

bool MftAccess::WriteRecord(RecordNo record, const void* data, std::uint32_t size) {
  if (size != kRecordSize) {
    GetLogFile()->Log("%s: The size of the file record is not right.", SRCPOS);
    return false;
  }
  if (MftRunList().empty()) {
    GetLogFile()->Log("%s: The data run list of $MFT is not initialization.", SRCPOS);
    return false;
  }
  const SectorNo sector = RecordToSector(record, m_Io);
  if (sector < 0) {
    GetLogFile()->Log("%s: Failed to get the start sector of the file record.", SRCPOS);
    return false;
  }
  const std::int64_t s = MftSectorsPerCluster();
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
  const RunEntry* next = FindMftRunByVcn(2 * record + 1);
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
