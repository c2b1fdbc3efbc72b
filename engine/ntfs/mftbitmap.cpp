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

// The records of `bytes` more bitmap bytes, added to the total; false when the total
// would no longer be representable (only a damaged size gets there).
bool AddRecords(std::int64_t bytes, std::int64_t* total_records) {
  if (bytes < 0 || bytes > (kInt64Max - *total_records) / 8) return false;
  *total_records += bytes * 8;
  return true;
}

// One bitmap attribute of $MFT: its records join the total and its set bits the
// extents. The scan position carries over from the attributes before it.
bool LoadBitmapAttribute(IO* io, std::uint16_t sectors_per_cluster, std::int64_t total_clusters,
                         const Attribute& attribute, BitExtentScanner& scanner, std::int64_t* total_records) {
  const BitmapLoad load = ScanBitmapAttribute(io, sectors_per_cluster, total_clusters, attribute, scanner);
  if (load != BitmapLoad::kDone) {
    GetLogFile()->Log("%s: Failed to load the record bitmap of $MFT: %s.", SRCPOS, BitmapLoadText(load));
    return false;
  }
  const std::int64_t bytes = attribute.IsNonResident() ? attribute.DataSize() : attribute.ValueLength();
  if (!AddRecords(bytes, total_records)) {
    GetLogFile()->Log("%s: The record bitmap of $MFT claims more records than any volume holds.", SRCPOS);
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
    if (!LoadBitmapAttribute(io, sectors_per_cluster, total_clusters, attribute, scanner, &m_TotalRecords))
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
