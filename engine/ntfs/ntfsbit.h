// A plain in-memory bit array with range operations, and the scanner that turns a
// bitmap read from disk into extents of set bits.
//
// Bit order everywhere: bit n of a bitmap is bit (n mod 8), counted from the least
// significant bit, of byte n / 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "Bytes"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"

class IO;

class CNtfsBit {
 public:
  CNtfsBit() = default;

  // Frees any previous array and allocates `bit_count` clear bits; on failure both
  // counts are 0 (logged).
  bool Create(std::int64_t bit_count);
  // Out-of-range ranges are logged and change nothing.
  void Set(std::int64_t first, std::int64_t count);
  void Clear(std::int64_t first, std::int64_t count);
  // True when every bit of the range is set (a count of 0 gives true). No range
  // check: callers keep the range inside the array.
  bool Test(std::int64_t first, std::int64_t count) const;

  std::uint8_t* Data() { return m_Bits.data(); }
  const std::uint8_t* Data() const { return m_Bits.data(); }
  std::int64_t BitCount() const { return m_BitCount; }
  std::int64_t ByteCount() const { return m_ByteCount; }

 private:
  bool InRange(std::int64_t first, std::int64_t count) const;

  std::vector<std::uint8_t> m_Bits;
  std::int64_t m_BitCount = 0;
  std::int64_t m_ByteCount = 0;
};

// Scans a bitmap fed piece by piece as little-endian 64-bit words and reports each
// extent of set bits once it closes. The position and the open extent carry over from
// one piece (and one attribute) to the next. Whole words of 0 or of all ones are taken
// at once, so a mostly empty or mostly full bitmap scans at word speed.
class BitExtentScanner {
 public:
  // Called with (first bit, count) for each closed extent; false stops the scan.
  using Emit = bool (*)(void* context, std::int64_t first, std::int64_t count);

  BitExtentScanner(Emit emit, void* context) : m_Emit(emit), m_Context(context) {}

  // Starts the word count of a new attribute of `words` whole 64-bit words.
  void BeginAttribute(std::int64_t words) { m_WordsLeft = words; }
  bool AttributeDone() const { return m_WordsLeft <= 0; }
  // Scans the whole words of `piece` until the attribute's word count is reached;
  // closes the open extent when it is. False when an emit fails.
  bool ScanPiece(bytes::Span piece);
  // Takes `words` words of 0 without bytes to read (a sparse run), up to the word
  // count; closes the open extent. False when an emit fails.
  bool ScanZeroWords(std::int64_t words);
  // Closes the open extent, if any. `trim` shortens it first (bits past the end of
  // the volume); an extent left empty is dropped.
  bool Close(std::int64_t trim = 0);

  std::int64_t Position() const { return m_Position; }

 private:
  Emit m_Emit;
  void* m_Context;
  std::int64_t m_Position = 0;
  std::int64_t m_OpenLength = 0;
  std::int64_t m_WordsLeft = 0;
};

// Allocates and at once frees `bytes`: a scan that keeps adding extents stops early,
// with a message, when memory is already short. Defined alone in memprobe.cpp.
bool ProbeMemory(std::size_t bytes);

// How feeding one attribute's runs to a scanner ended. The callers log: each reports
// with its own position and its own names.
enum class BitmapRead {
  kDone,        // every run read, or the attribute's word count reached
  kNoBuffer,    // the read buffer could not be allocated
  kBadRun,      // a run whose sectors cannot be addressed
  kReadFailed,  // a sector read failed
  kNoMemory,    // the memory probe before a piece failed
  kScanFailed,  // an emit failed
};

// Feeds the scanner the clusters of `runs` in order, read in pieces of at most 1024
// sectors through one 512 KiB buffer, with the memory probe before every piece. It
// stops once the attribute's word count is reached, so a data size that claims more
// than the runs hold costs no more than the reads. A sparse run reads as zeros.
BitmapRead ScanBitmapRuns(IO* io, std::uint16_t sectors_per_cluster, const std::vector<RunEntry>& runs,
                          BitExtentScanner& scanner);
// Scans a resident bitmap value: every byte of it, the last word padded with zeros.
bool ScanResidentBitmap(bytes::Span value, BitExtentScanner& scanner);

// How loading one bitmap attribute ended: the $Bitmap file's data (the clusters in
// use) and $MFT's bitmap attribute (the records in use) load through the same checks.
enum class BitmapLoad {
  kDone,
  kValueDamaged,  // a resident value that does not lie inside its attribute
  kSizeDamaged,   // a negative data size
  kRunsDamaged,   // mapping pairs that do not decode, or none for an attribute with data
  kRunOutside,    // a run that leaves the volume
  kReadFailed,    // a sector of a run could not be read
  kNoMemory,      // memory ran out while reading or keeping extents
};
// Feeds the scanner one bitmap attribute, resident or not, of a volume of
// `total_clusters` clusters; only the attribute's whole 64-bit words of a
// non-resident one are scanned. Runs that end before the data size leave the rest
// unread; what was read as set is set all the same. The callers log, naming the
// bitmap, with BitmapLoadText.
BitmapLoad ScanBitmapAttribute(IO* io, std::uint16_t sectors_per_cluster, std::int64_t total_clusters,
                               const Attribute& attribute, BitExtentScanner& scanner);
// What went wrong, for the log ("its mapping pairs are damaged").
const char* BitmapLoadText(BitmapLoad load);

// Sorted extents of used units (records, clusters) as first -> count, never
// overlapping; lookups are binary searches.
using ExtentMap = std::map<std::int64_t, std::int64_t>;

namespace extents {
// Inserts [first, first + count) and merges it with the extent before it when that
// reaches it (touching counts) and with every later extent it reaches.
void Insert(ExtentMap& map, std::int64_t first, std::int64_t count);
// True when one extent holds the whole range [first, first + count).
bool Holds(const ExtentMap& map, std::int64_t first, std::int64_t count);
// The first unit of [first, first + count) that an extent holds, or -1.
std::int64_t FirstOverlap(const ExtentMap& map, std::int64_t first, std::int64_t count);
bool Overlaps(const ExtentMap& map, std::int64_t first, std::int64_t count);
// Removes [first, first + count), splitting the extents it cuts.
void Erase(ExtentMap& map, std::int64_t first, std::int64_t count);
}  // namespace extents
