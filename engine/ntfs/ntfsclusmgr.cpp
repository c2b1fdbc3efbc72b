// The cluster manager: used clusters as sorted extents, loaded from $Bitmap and
// $BadClus, and the allocator that the restructurings and the FAT32 builder take
// clusters from.
//
// Allocation walks the gaps between used extents in address order. With alignment
// set, the gap after each extent starts at the next cluster whose first sector is a
// multiple of the alignment (here 8 clusters), so every piece begins on a boundary:
//
//   cluster  0       8       16      24
//            ####..........#####.............
//                ^   ^          ^    ^
//              end   gap      end    gap
#include "engine/ntfs/ntfsclusmgr.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <new>
#include <optional>

#include "engine/core/log.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsbit.h"

namespace {

constexpr std::int64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();
// Loading the bad clusters is refused early when not even this much memory is free.
constexpr std::size_t kBadClusterProbeBytes = 2u << 20;

std::uint32_t ClampToCount(std::int64_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, kUint32Max));
}

// A non-resident attribute that holds clusters must have runs; none means its mapping
// pairs could not be decoded (the decoder has said why).
bool RunsMissing(const Attribute& attribute, DataRun& runs) {
  return attribute.IsNonResident() && runs.GetRunCount() == 0 &&
         (attribute.AllocatedSize() > 0 || attribute.DataSize() > 0);
}

}  // namespace

// --- Loading ----------------------------------------------------------------

bool CNtfsClusMgr::Init(IO* io, std::uint16_t sectors_per_cluster, std::int64_t total_clusters) {
  Reset();
  m_BadClusRuns.clear();
  m_Io = io;
  m_SectorsPerCluster = sectors_per_cluster;
  m_TotalClusters = total_clusters;

  MftAccess mft;
  MftFile record(io, sectors_per_cluster);
  if (!mft.Init(io) || !mft.ReadRecord(ntfs::kRecordBitmap, &record, false)) {
    GetLogFile()->Log("%s: Failed to read $BITMAP file record.", SRCPOS);
    return false;
  }
  if (!record.IsValidRecord()) {
    GetLogFile()->Log("%s: The $Bitmap file record invalid.", SRCPOS);
    return false;
  }

  const int count = record.CountAttributes(ntfs::kAttrData);
  // A walk cut short by damage may have missed a piece of the bitmap, whose clusters
  // would then count as free.
  if (record.WalkFailed()) {
    GetLogFile()->Log("%s: The $Bitmap file record invalid.", SRCPOS);
    return false;
  }
  BitExtentScanner scanner(&CNtfsClusMgr::AddScanned, this);
  for (int i = 0; i < count; ++i) {
    const Attribute attribute = record.FindAttribute(ntfs::kAttrData, i);
    if (!attribute) {
      GetLogFile()->Log("%s: Cannot find $DATA attribute of the $Bitmap.", SRCPOS);
      return false;
    }
    if (!ScanBitmapAttribute(attribute, scanner)) return false;
  }
  return LoadBadClusters();
}

bool CNtfsClusMgr::AddScanned(void* context, std::int64_t first, std::int64_t count) {
  auto* self = static_cast<CNtfsClusMgr*>(context);
  // The bitmap covers whole 64-bit words; bits past the last cluster of the volume
  // (set or not) describe no cluster.
  if (first >= self->m_TotalClusters) return true;
  try {
    extents::Insert(self->m_Used, first, std::min(count, self->m_TotalClusters - first));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CNtfsClusMgr::ScanBitmapAttribute(const Attribute& attribute, BitExtentScanner& scanner) {
  const BitmapLoad load =
      ::ScanBitmapAttribute(m_Io, m_SectorsPerCluster, m_TotalClusters, attribute, scanner);
  if (load == BitmapLoad::kDone) return true;
  GetLogFile()->Log("%s: Failed to load the cluster bitmap ($Bitmap): %s.", SRCPOS, BitmapLoadText(load));
  return false;
}

bool CNtfsClusMgr::InitBadClusters(IO* io, std::uint16_t sectors_per_cluster, std::int64_t total_clusters) {
  m_Io = io;
  m_SectorsPerCluster = sectors_per_cluster;
  m_TotalClusters = total_clusters;
  return LoadBadClusters();
}

bool CNtfsClusMgr::LoadBadClusters() {
  m_BadExtents.clear();
  m_BadClusRuns.clear();
  if (!ProbeMemory(kBadClusterProbeBytes)) {
    GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
    return false;
  }
  MftAccess mft;
  MftFile record(m_Io, m_SectorsPerCluster);
  if (!mft.Init(m_Io) || !mft.ReadRecord(ntfs::kRecordBadClus, &record, false)) {
    GetLogFile()->Log("%s: Failed to read $BadClus file record.", SRCPOS);
    return false;
  }
  if (!record.IsValidRecord()) {
    GetLogFile()->Log("%s: The $BadClus file record invalid.", SRCPOS);
    return false;
  }

  const int count = record.CountAttributes(ntfs::kAttrData);
  if (record.WalkFailed()) {
    GetLogFile()->Log("%s: The $BadClus file record invalid.", SRCPOS);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const Attribute attribute = record.FindAttribute(ntfs::kAttrData, i);
    if (!attribute) {
      GetLogFile()->Log("%s: Cannot find $DATA attribute of the $BadClus.", SRCPOS);
      return false;
    }
    DataRun runs;
    if (!runs.InitFromAttribute(attribute.Bytes()) || RunsMissing(attribute, runs)) {
      GetLogFile()->Log("%s: Failed to initialize DataRun.", SRCPOS);
      return false;
    }
    const std::vector<RunEntry>& list = runs.Runs();
    for (std::size_t r = 0; r < list.size(); ++r) {
      if (RunsInsideVolume({list[r]}, m_TotalClusters)) continue;
      GetLogFile()->Log("%s: The $BadClus run %lu (clusters %" PRId64 "+%" PRId64
                        ") reaches past the volume's last cluster %" PRId64 ".",
                        SRCPOS, static_cast<unsigned long>(r + 1), list[r].Lcn, list[r].Length,
                        m_TotalClusters - 1);
      return false;
    }
    // The $Bad stream is one sparse run over the whole volume, which may exceed the
    // 32-bit count of an extent: such a run is kept as consecutive pieces.
    for (const RunEntry& run : runs.Runs()) {
      for (std::int64_t done = 0; done < run.Length;) {
        const std::uint32_t piece = ClampToCount(run.Length - done);
        const Lcn lcn = run.Lcn == -1 ? -1 : run.Lcn + done;
        m_BadClusRuns.push_back({lcn, piece});
        if (lcn != -1) m_BadExtents.push_back({lcn, piece});
        done += piece;
      }
    }
  }
  return true;
}

void CNtfsClusMgr::Reset() {
  m_Used.clear();
  m_BadExtents.clear();
}

bool CNtfsClusMgr::CopyFrom(const CNtfsClusMgr& other) {
  if (&other == this) return true;
  Reset();
  m_Io = other.m_Io;
  m_SectorsPerCluster = other.m_SectorsPerCluster;
  m_TotalClusters = other.m_TotalClusters;
  m_BadExtents = other.m_BadExtents;
  m_Used = other.m_Used;
  return true;
}

// --- Marking ----------------------------------------------------------------

bool CNtfsClusMgr::IsUsed(std::uint32_t first, std::uint32_t count) const {
  if (first >= m_TotalClusters) return true;
  return extents::Holds(m_Used, first, count);
}

void CNtfsClusMgr::MarkUsed(std::uint32_t first, std::uint32_t count) {
  MarkUsedRange(first, count);
}

void CNtfsClusMgr::MarkFree(std::uint32_t first, std::uint32_t count) {
  MarkFreeRange(first, count);
}

void CNtfsClusMgr::MarkUsedRange(Lcn first, std::int64_t count) {
  if (first < 0 || first >= m_TotalClusters) return;
  extents::Insert(m_Used, first, std::min(count, m_TotalClusters - first));
}

void CNtfsClusMgr::MarkFreeRange(Lcn first, std::int64_t count) {
  if (first < 0 || first >= m_TotalClusters) return;
  count = std::min(count, m_TotalClusters - first);
  if (count <= 0) return;
  const Lcn end = first + count;

  // Only the extents that overlap [first, end): the one that begins before `first`
  // and reaches into it, then those that begin inside.
  auto it = m_Used.lower_bound(first);
  if (it != m_Used.begin()) {
    const auto before = std::prev(it);
    if (before->first + before->second > first) it = before;
  }
  while (it != m_Used.end() && it->first < end) {
    const Lcn e_first = it->first;
    const Lcn e_end = e_first + it->second;
    if (e_first < first) {
      it->second = first - e_first;  // keeps its front
      ++it;
    } else {
      it = m_Used.erase(it);
    }
    if (e_end > end) {
      // Its back survives past the range; nothing after it overlaps.
      m_Used.emplace_hint(it, end, e_end - end);
      break;
    }
  }
}

// --- Gaps -------------------------------------------------------------------

Lcn CNtfsClusMgr::GapStartAfter(Lcn end) const {
  if (m_Aligned == 0 || m_Alignment == 0 || m_SectorsPerCluster == 0) return end;
  const std::int64_t r = (end * m_SectorsPerCluster) % m_Alignment;
  if (r != 0) end += (m_Alignment - r) / m_SectorsPerCluster;
  return end;
}

std::int64_t CNtfsClusMgr::AlignmentUnit() const {
  if (m_Aligned == 0 || m_SectorsPerCluster == 0) return 0;
  return m_Alignment / m_SectorsPerCluster;
}

std::int64_t CNtfsClusMgr::CutToUnits(std::int64_t count) const {
  const std::int64_t unit = AlignmentUnit();
  return unit > 0 ? count - count % unit : count;
}

template <typename Visit>
bool CNtfsClusMgr::WalkGaps(Visit visit, Lcn* tail) const {
  Lcn u = 0;
  for (const auto& [first, count] : m_Used) {
    if (visit(u, first - u)) return true;
    u = GapStartAfter(first + count);
  }
  *tail = u;
  return false;
}

CNtfsClusMgr::Gap CNtfsClusMgr::LargestGap(std::int64_t at_least) const {
  Gap best{0, at_least};
  Lcn tail = 0;
  WalkGaps(
      [&](Lcn start, std::int64_t size) {
        if (size >= best.Size) best = {start, size};
        return false;
      },
      &tail);
  if (tail < m_TotalClusters && m_TotalClusters - tail >= best.Size) best = {tail, m_TotalClusters - tail};
  return best;
}

ClusterExtent CNtfsClusMgr::FindLargestFree() const {
  const Gap best = LargestGap(AlignmentUnit());
  return {best.First, ClampToCount(best.Size)};
}

// --- Allocation -------------------------------------------------------------

bool CNtfsClusMgr::Allocate(std::uint32_t count, std::vector<ClusterExtent>& out, int mode) {
  // Nothing asked, nothing taken: an empty piece would only become an empty run.
  if (count == 0) return true;
  if (mode == 0) return AllocateInAddressOrder(count, out);
  if (mode == 1) return AllocateLargestFirst(count, out);
  return false;
}

bool CNtfsClusMgr::AllocateWithAlignment(std::uint32_t alignment_sectors, std::uint32_t count,
                                         std::vector<ClusterExtent>& out, int mode) {
  m_Alignment = alignment_sectors;
  m_Aligned = 1;
  return Allocate(count, out, mode);
}

bool CNtfsClusMgr::AllocateInAddressOrder(std::uint32_t count, std::vector<ClusterExtent>& out) {
  // First fit: the first gap that holds all of it.
  std::optional<Lcn> fit;
  Lcn tail = 0;
  const bool found = WalkGaps(
      [&](Lcn start, std::int64_t size) {
        if (size < count) return false;
        fit = start;
        return true;
      },
      &tail);
  if (!found && tail < m_TotalClusters && m_TotalClusters - tail >= count) fit = tail;
  if (fit) {
    out.push_back({*fit, count});
    MarkUsedRange(*fit, count);
    return true;
  }

  // Else pieces gathered in address order; aligned pieces span whole units.
  const std::int64_t unit = AlignmentUnit();
  std::int64_t taken = 0;
  auto take = [&](Lcn start, std::int64_t size) {
    const std::int64_t piece = CutToUnits(std::min<std::int64_t>(size, count - taken));
    if (piece > 0) {
      out.push_back({start, static_cast<std::uint32_t>(piece)});
      taken += piece;
    }
    return taken >= count;
  };
  const bool gathered =
      WalkGaps([&](Lcn start, std::int64_t size) { return size > unit && take(start, size); }, &tail);
  if (!gathered && tail < m_TotalClusters) take(tail, m_TotalClusters - tail);

  // Short: the pieces stay in `out` for the caller to see, nothing is marked.
  if (taken < count) return false;
  for (const ClusterExtent& extent : out)
    if (extent.Lcn >= 0) MarkUsedRange(extent.Lcn, extent.Count);
  return true;
}

bool CNtfsClusMgr::AllocateLargestFirst(std::uint32_t count, std::vector<ClusterExtent>& out) {
  if (m_Aligned == 0 && AllocateContiguous(count, out)) return true;

  const std::int64_t unit = AlignmentUnit();
  std::int64_t taken = 0;
  // Every round takes at least one cluster, so `count` rounds are enough.
  for (std::uint32_t round = 0; round < count && taken < count; ++round) {
    const Gap gap = LargestGap(unit);
    if (gap.Size <= unit) break;
    const std::int64_t piece = CutToUnits(std::min<std::int64_t>(gap.Size, count - taken));
    if (piece <= 0) break;
    out.push_back({gap.First, static_cast<std::uint32_t>(piece)});
    MarkUsedRange(gap.First, piece);
    taken += piece;
  }
  if (taken >= count) return true;
  for (const ClusterExtent& extent : out)
    if (extent.Lcn >= 0) MarkFreeRange(extent.Lcn, extent.Count);
  return false;
}

bool CNtfsClusMgr::AllocateContiguous(std::uint32_t count, std::vector<ClusterExtent>& out) {
  // The caller's previous piece: continue it when the gap right behind it holds
  // the whole request, so the file stays in one run.
  std::optional<Lcn> start;
  if (!out.empty()) {
    const Lcn wanted = out.front().Lcn + out.front().Count;
    Lcn tail = 0;
    WalkGaps(
        [&](Lcn gap_start, std::int64_t size) {
          if (gap_start != wanted || size < count) return false;
          start = gap_start;
          return true;
        },
        &tail);
  }
  // The answer is the one new extent alone.
  out.clear();
  // Otherwise the largest gap of the volume.
  if (!start) {
    const Gap largest = LargestGap(0);
    if (largest.Size < count) return false;
    start = largest.First;
  }
  out.push_back({*start, count});
  MarkUsedRange(*start, count);
  return true;
}

// --- Views ------------------------------------------------------------------

void CNtfsClusMgr::Rescale(std::uint16_t new_sectors_per_cluster) {
  if (m_SectorsPerCluster == 0 || new_sectors_per_cluster <= m_SectorsPerCluster) return;
  const std::int64_t ratio = new_sectors_per_cluster / m_SectorsPerCluster;
  std::map<Lcn, std::int64_t> scaled;
  for (const auto& [first, count] : m_Used) {
    // Extents that collapse onto one first cluster become one, with the larger end.
    auto [it, inserted] = scaled.emplace(first / ratio, count / ratio);
    if (!inserted) it->second = std::max(it->second, count / ratio);
  }
  m_Used.swap(scaled);
}

std::vector<UsedExtent> CNtfsClusMgr::UsedExtents() const {
  std::vector<UsedExtent> out;
  out.reserve(m_Used.size());
  for (const auto& [first, count] : m_Used) {
    // An extent beyond a 32-bit count is handed out as consecutive pieces.
    std::int64_t done = 0;
    do {
      const std::uint32_t piece = ClampToCount(count - done);
      out.push_back({first + done, piece});
      done += piece;
    } while (done < count);
  }
  return out;
}

std::int64_t CNtfsClusMgr::UsedClusterCount() const {
  std::int64_t total = 0;
  for (const auto& [first, count] : m_Used) total += count;
  return total;
}
