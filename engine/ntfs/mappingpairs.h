// Mapping pairs, the packed run list of a non-resident attribute, decoded into runs.
// A unit of the format core: no logging and no I/O, so that the platform layer's
// probe of an unmounted volume decodes runs by the same rule as the engine.
#pragma once

#include <cstdint>
#include <vector>

#include "Bytes"

// One decoded run. VCNs count from 0 at the first VCN of the attribute record the
// pairs came from.
struct RunEntry {
  std::int64_t Lcn = -1;    // a cluster of the volume; -1: a sparse run, no clusters on disk
  std::int64_t Vcn = 0;     // first cluster within the attribute
  std::int64_t Length = 0;  // clusters
};

enum class PairsDecode {
  kDone,      // up to the terminating 0 byte, or to the end of the bytes
  kDamaged,   // a field wider than 8 bytes or past the end, a run before cluster 0,
              // a length or VCN past what 64 bits hold
  kNoMemory,  // the runs could not be stored
};

// Decodes `pairs` (the bytes from the attribute's mapping-pairs offset to its end)
// into `runs`, which it empties first; on failure `runs` holds the runs before the
// damage.
PairsDecode DecodeMappingPairs(bytes::Span pairs, std::vector<RunEntry>* runs);
