// Which file records are in use, read from the bitmap attribute of $MFT into sorted
// extents of used records.
#include "engine/ntfs/mftbitmap.h"

#include <limits>
#include <new>

#include "engine/core/log.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsbit.h"

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

bool AddScannedExtent(void* context, std::int64_t first, std::int64_t count) {
  try {
    static_cast<MftBitmap*>(context)->AddRange(first, count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// One bitmap attribute of $MFT: its records join the total and its set bits the
// extents. The scan position carries over from the attributes before it.
// The records of `bytes` more bitmap bytes, added to the total; false when the total
// would no longer be representable (only a damaged size gets there).
bool AddRecords(std::int64_t bytes, std::int64_t* total_records) {
  if (bytes < 0 || bytes > (kInt64Max - *total_records) / 8) return false;
  *total_records += bytes * 8;
  return true;
}

// One bitmap attribute of $MFT: its records join the total and its set bits the
// extents. The scan position carries over from the attributes before it.
bool ScanBitmapAttribute(IO* io, std::uint16_t sectors_per_cluster, std::int64_t total_clusters,
                         const Attribute& attribute, BitExtentScanner& scanner, std::int64_t* total_records) {
  if (!attribute.IsNonResident()) {
    // $MFT's bitmap is normally non-resident; a resident one still marks the records
    // it covers as in use.
    const bytes::Span value = attribute.Value();
    if (value.size() != attribute.ValueLength() ||
        !AddRecords(static_cast<std::int64_t>(value.size()), total_records)) {
      GetLogFile()->Log("%s: Cannot find Bitmap attribute of the $MFT.", SRCPOS);
      return false;
    }
    if (!ScanResidentBitmap(value, scanner)) {
      GetLogFile()->Log("%s:Failed to initialize mftbitmap, because of insufficient memory.", SRCPOS);
      return false;
    }
    return true;
  }

  DataRun runs;
  const std::int64_t data_size = attribute.DataSize();
  // Data but no runs: the mapping pairs are damaged (the decoder has said why).
  if (!runs.InitFromAttribute(attribute.Bytes()) || (runs.GetRunCount() == 0 && data_size > 0) ||
      !RunsInsideVolume(runs.Runs(), total_clusters) || !AddRecords(data_size, total_records)) {
    GetLogFile()->Log("%s: Failed to initialize DataRun.", SRCPOS);
    return false;
  }
  // Only whole 64-bit words are scanned; a shorter tail is not.
  scanner.BeginAttribute(data_size / 8);
  switch (ScanBitmapRuns(io, sectors_per_cluster, runs.Runs(), scanner)) {
    case BitmapRead::kDone:
      break;
    case BitmapRead::kNoBuffer:
      GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
      return false;
    case BitmapRead::kBadRun:
      GetLogFile()->Log("%s: Failed to initialize DataRun.", SRCPOS);
      return false;
    case BitmapRead::kReadFailed:
      GetLogFile()->Log("%s: Failed to read sector for $MFT:Bitamp.", SRCPOS);
      return false;
    case BitmapRead::kNoMemory:
      GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
      GetLogFile()->Log("%s:Failed to initialize mftbitmap, because of insufficient memory.", SRCPOS);
      return false;
    case BitmapRead::kScanFailed:
      GetLogFile()->Log("%s:Failed to initialize mftbitmap, because of insufficient memory.", SRCPOS);
      return false;
  }
  // Runs that end before the data size leave the last extent open: the records read
  // as used are used all the same.
  if (!scanner.Close()) {
    GetLogFile()->Log("%s:Failed to initialize mftbitmap, because of insufficient memory.", SRCPOS);
    return false;
  }
  return true;
}

}  // namespace

bool MftBitmap::Init(IO* io, std::uint16_t sectors_per_cluster) {
  m_Io = io;
  m_SectorsPerCluster = sectors_per_cluster;
  m_TotalRecords = 0;
  m_Extents.clear();

  MftAccess mft;
  MftFile record(io, sectors_per_cluster);
  if (!mft.Init(io) || !mft.ReadRecord(ntfs::kRecordMft, &record, false)) {
    GetLogFile()->Log("%s: Failed to read $MFT file record.", SRCPOS);
    return false;
  }
  if (!record.IsValidRecord()) {
    GetLogFile()->Log("%s: The $MFT file record invalid.", SRCPOS);
    return false;
  }

  const int count = record.CountAttributes(ntfs::kAttrBitmap);
  // A walk cut short by damage may have missed a bitmap attribute: its records
  // would count as unused, and the directories among them would vanish.
  if (record.WalkFailed()) {
    GetLogFile()->Log("%s: The $MFT file record invalid.", SRCPOS);
    return false;
  }
  const std::int64_t total_clusters = VolumeClusters(io);
  BitExtentScanner scanner(&AddScannedExtent, this);
  for (int i = 0; i < count; ++i) {
    const Attribute attribute = record.FindAttribute(ntfs::kAttrBitmap, i);
    if (!attribute) {
      GetLogFile()->Log("%s: Cannot find Bitmap attribute of the $MFT.", SRCPOS);
      return false;
    }
    if (!ScanBitmapAttribute(io, sectors_per_cluster, total_clusters, attribute, scanner, &m_TotalRecords))
      return false;
  }
  return true;
}

bool MftBitmap::IsUsed(RecordNo first, std::int64_t count) const {
  return extents::Holds(m_Extents, first, count);
}

void MftBitmap::AddRange(RecordNo first, std::int64_t count) {
  extents::Insert(m_Extents, first, count);
}

std::vector<RecordExtent> MftBitmap::Extents() const {
  std::vector<RecordExtent> out;
  out.reserve(m_Extents.size());
  for (const auto& [first, count] : m_Extents) out.push_back({first, count});
  return out;
}
