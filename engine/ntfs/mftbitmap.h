// Which file records are in use: the bitmap attribute (0xB0) of $MFT, kept as sorted
// extents of used records rather than as bits.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <vector>

#include "engine/ntfs/layout.h"

class IO;

struct RecordExtent {
  RecordNo First = 0;
  std::int64_t Count = 0;
};

class MftBitmap {
 public:
  MftBitmap() = default;

  // Reads the bitmap attribute(s) of record 0 and builds the extents.
  bool Init(IO* io, std::uint16_t sectors_per_cluster);
  // True when [first, first + count) lies inside one extent.
  bool IsUsed(RecordNo first, std::int64_t count) const;
  // Records the bitmap covers: 8 x the data size of the bitmap attribute(s).
  std::int64_t GetTotalRecords() const { return m_TotalRecords; }
  // One past the last record in use (0 when none is): a table by record number needs
  // no more, whatever size a damaged bitmap claims.
  std::int64_t EndOfUsed() const {
    return m_Extents.empty() ? 0 : std::prev(m_Extents.end())->first + std::prev(m_Extents.end())->second;
  }
  // Inserts a range of used records, merged with the extents it touches or overlaps.
  void AddRange(RecordNo first, std::int64_t count);

  // The extents in ascending order.
  std::vector<RecordExtent> Extents() const;

 private:
  // First record -> count. Extents never touch or overlap.
  std::map<RecordNo, std::int64_t> m_Extents;
  IO* m_Io = nullptr;
  std::uint16_t m_SectorsPerCluster = 0;
  std::int64_t m_TotalRecords = 0;
};
