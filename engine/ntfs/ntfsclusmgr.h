// The engine's picture of which clusters of the volume are in use: loaded once from
// $Bitmap and $BadClus, then changed only in memory by the restructurings and the
// FAT32 builder, which allocate from it and free what they vacate.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"

class Attribute;
class BitExtentScanner;
class IO;

struct UsedExtent {
  Lcn First = 0;
  std::uint32_t Count = 0;
};

class CNtfsClusMgr {
 public:
  CNtfsClusMgr() = default;
  CNtfsClusMgr(const CNtfsClusMgr&) = default;
  CNtfsClusMgr& operator=(const CNtfsClusMgr&) = default;

  bool Init(IO* io, std::uint16_t sectors_per_cluster, std::int64_t total_clusters);
  bool InitBadClusters(IO* io, std::uint16_t sectors_per_cluster, std::int64_t total_clusters);
  void Reset();
  // A snapshot: everything but the alignment, the aligned flag and the $BadClus runs.
  bool CopyFrom(const CNtfsClusMgr& other);

  void SetTotalClusters(std::int64_t count) { m_TotalClusters = count; }
  std::uint32_t GetTotalClusters() const { return static_cast<std::uint32_t>(m_TotalClusters); }
  const std::vector<ClusterExtent>& GetBadExtents() const { return m_BadExtents; }
  // For a manager not loaded from the volume: the bad clusters it hands on.
  void SetBadExtents(std::vector<ClusterExtent> extents) { m_BadExtents = std::move(extents); }
  const std::vector<ClusterExtent>& GetBadClusRuns() const { return m_BadClusRuns; }

  // True when `first` is at or beyond the total, or one used extent holds the range.
  bool IsUsed(std::uint32_t first, std::uint32_t count) const;
  void MarkUsed(std::uint32_t first, std::uint32_t count);
  void MarkFree(std::uint32_t first, std::uint32_t count);
  ClusterExtent FindLargestFree() const;
  // mode 0: address order; mode 1: largest gap first.
  bool Allocate(std::uint32_t count, std::vector<ClusterExtent>& out, int mode);
  bool AllocateWithAlignment(std::uint32_t alignment_sectors, std::uint32_t count,
                             std::vector<ClusterExtent>& out, int mode);
  void Rescale(std::uint16_t new_sectors_per_cluster);

  // The used extents in ascending order, and the number of used clusters.
  std::vector<UsedExtent> UsedExtents() const;
  std::int64_t UsedClusterCount() const;

 private:
  // A free stretch between used extents; its size may be negative when alignment
  // moved its start past the next extent.
  struct Gap {
    Lcn First = 0;
    std::int64_t Size = 0;
  };

  static bool AddScanned(void* context, std::int64_t first, std::int64_t count);
  bool ScanBitmapAttribute(const Attribute& attribute, BitExtentScanner& scanner);
  bool LoadBadClusters();
  // MarkUsed and MarkFree on 64-bit cluster numbers.
  void MarkUsedRange(Lcn first, std::int64_t count);
  void MarkFreeRange(Lcn first, std::int64_t count);
  // Where the next gap starts after a used extent ending at `end`.
  Lcn GapStartAfter(Lcn end) const;
  // Clusters per alignment unit (0 when not aligned), and `count` cut down to whole
  // units when aligned.
  std::int64_t AlignmentUnit() const;
  std::int64_t CutToUnits(std::int64_t count) const;
  // Calls visit(start, size) for the gap before each used extent, in address order,
  // until it returns true (then true); otherwise *tail is where the tail gap starts.
  template <typename Visit>
  bool WalkGaps(Visit visit, Lcn* tail) const;
  // The largest gap, the tail included; the later of equal gaps wins, and a gap must
  // be at least `at_least` clusters to replace the start value (0, at_least).
  Gap LargestGap(std::int64_t at_least) const;
  bool AllocateInAddressOrder(std::uint32_t count, std::vector<ClusterExtent>& out);
  bool AllocateLargestFirst(std::uint32_t count, std::vector<ClusterExtent>& out);
  bool AllocateContiguous(std::uint32_t count, std::vector<ClusterExtent>& out);

  // First cluster -> count (64-bit: merged extents may exceed 32 bits).
  std::map<Lcn, std::int64_t> m_Used;
  std::vector<ClusterExtent> m_BadExtents;
  std::vector<ClusterExtent> m_BadClusRuns;
  IO* m_Io = nullptr;
  std::uint16_t m_SectorsPerCluster = 0;
  std::int64_t m_TotalClusters = 0;
  std::uint32_t m_Alignment = 0;
  std::uint32_t m_Aligned = 0;
};
