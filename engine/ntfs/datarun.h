// Mapping pairs: the packed run list of a non-resident attribute, decoded into runs
// and encoded back from cluster extents.
#pragma once

#include <cstdint>
#include <vector>

#include "Bytes"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mappingpairs.h"

// Clusters as the cluster manager hands them out and as runs are written back.
struct ClusterExtent {
  std::int64_t Lcn = -1;  // first cluster of the volume; -1: sparse
  std::uint32_t Count = 0;
};

class DataRun {
 public:
  DataRun() = default;

  // Copies the mapping pairs of a non-resident attribute (the bytes from its
  // mapping-pairs offset to its end). A resident attribute only empties the run list.
  // `attribute` is the whole attribute, bounded by its length.
  bool InitFromAttribute(bytes::Span attribute);

  // Decodes on first use; 0 when the list is empty or cannot be decoded (logged).
  std::int64_t GetRunCount();
  // The i-th run, or null.
  const RunEntry* GetRun(std::int64_t i);
  // All runs (decoded on first use); empty on failure.
  const std::vector<RunEntry>& Runs();
  // Decodes on first use; false (logged) when the pairs cannot be decoded. Tells an
  // empty run list from a damaged one.
  bool Valid() { return EnsureDecoded(); }

  void Clear();

 private:
  bool Decode();
  // Decodes once; logs and answers false while the pairs cannot be decoded.
  bool EnsureDecoded();

  std::vector<std::byte> m_Pairs;
  std::vector<RunEntry> m_Runs;
  bool m_Decoded = false;
};

// Writes a non-resident attribute into `out`: the bytes of `header` up to its
// mapping-pairs offset, the pairs for `extents`, a terminator, padded to a multiple
// of 8. The attribute's length field in `out` holds the final length. Returns the
// length, or 0 when `header` is not a non-resident header or `out` is too small.
std::uint32_t EncodeMappingPairs(bytes::Span header, const std::vector<ClusterExtent>& extents,
                                 bytes::MutableSpan out);

// Whether every run with clusters lies inside a volume of `total_clusters` clusters.
bool RunsInsideVolume(const std::vector<RunEntry>& runs, std::int64_t total_clusters);
