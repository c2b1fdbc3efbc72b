// The in-memory bit array, the scanner that turns bitmaps read from disk into extents
// of set bits, and the sorted extent set that the record and cluster maps share.
#include "engine/ntfs/ntfsbit.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>

#include "DiskIO"
#include "engine/core/log.h"

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kBitsPerWord = 64;
constexpr std::size_t kWordBytes = 8;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// Bitmaps are read 1024 sectors (512 KiB) at a time.
constexpr std::int64_t kPieceSectors = 1024;
constexpr std::size_t kPieceBytes = static_cast<std::size_t>(kPieceSectors) * kSectorSize;
constexpr std::size_t kScanProbeBytes = 8u << 20;
constexpr std::int64_t kWordsPerSector = kSectorSize / kWordBytes;

// a * b, or -1 when it does not fit in 64 bits (both are non-negative).
std::int64_t CheckedProduct(std::int64_t a, std::int64_t b) {
  if (a != 0 && b > kInt64Max / a) return -1;
  return a * b;
}

// Sets or clears [first, first + count) of an array known to hold the range: the
// partial bytes at both ends bit by bit, whole bytes between at once.
void ChangeBits(std::uint8_t* bits, std::int64_t first, std::int64_t count, bool set) {
  std::int64_t bit = first;
  const std::int64_t end = first + count;
  auto change_one = [&](std::int64_t n) {
    const auto mask = static_cast<std::uint8_t>(1u << (n % 8));
    if (set)
      bits[n / 8] = static_cast<std::uint8_t>(bits[n / 8] | mask);
    else
      bits[n / 8] = static_cast<std::uint8_t>(bits[n / 8] & ~mask);
  };
  for (; bit < end && bit % 8 != 0; ++bit) change_one(bit);
  const std::int64_t whole_bytes = (end - bit) / 8;
  if (whole_bytes > 0) {
    std::memset(bits + bit / 8, set ? 0xFF : 0x00, static_cast<std::size_t>(whole_bytes));
    bit += whole_bytes * 8;
  }
  for (; bit < end; ++bit) change_one(bit);
}

bool BitIsSet(const std::uint8_t* bits, std::int64_t n) {
  return (bits[n / 8] >> (n % 8)) & 1;
}

}  // namespace

// --- CNtfsBit ---------------------------------------------------------------

bool CNtfsBit::Create(std::int64_t bit_count) {
  std::vector<std::uint8_t>().swap(m_Bits);
  m_BitCount = 0;
  m_ByteCount = 0;
  const std::int64_t byte_count = bit_count / 8 + (bit_count % 8 != 0 ? 1 : 0);
  const bool representable = bit_count >= 0 && static_cast<std::uint64_t>(byte_count) <=
                                                   static_cast<std::uint64_t>(m_Bits.max_size());
  try {
    if (!representable) throw std::bad_alloc();
    m_Bits.assign(static_cast<std::size_t>(byte_count), 0);
  } catch (const std::bad_alloc&) {
    GetLogFile()->Log("%s: Failed to allocate memory in CNtfsBit::Create.", SRCPOS);
    return false;
  }
  m_BitCount = bit_count;
  m_ByteCount = byte_count;
  return true;
}

bool CNtfsBit::InRange(std::int64_t first, std::int64_t count) const {
  // Written as a difference so that no first + count can overflow.
  return first >= 0 && first <= m_BitCount && count <= m_BitCount - first;
}

void CNtfsBit::Set(std::int64_t first, std::int64_t count) {
  if (!InRange(first, count)) {
    GetLogFile()->Log("%s: Set Bitmap failed.", SRCPOS);
    return;
  }
  if (count > 0) ChangeBits(m_Bits.data(), first, count, true);
}

void CNtfsBit::Clear(std::int64_t first, std::int64_t count) {
  if (!InRange(first, count)) {
    GetLogFile()->Log("%s: Set Bitmap failed.", SRCPOS);
    return;
  }
  if (count > 0) ChangeBits(m_Bits.data(), first, count, false);
}

bool CNtfsBit::Test(std::int64_t first, std::int64_t count) const {
  if (count <= 0) return true;
  // Callers keep the range inside; a bit outside the array is simply not set.
  if (!InRange(first, count)) return false;
  const std::int64_t end = first + count;
  std::int64_t bit = first;
  for (; bit < end && bit % 8 != 0; ++bit)
    if (!BitIsSet(m_Bits.data(), bit)) return false;
  for (; end - bit >= 8; bit += 8)
    if (m_Bits[static_cast<std::size_t>(bit / 8)] != 0xFF) return false;
  for (; bit < end; ++bit)
    if (!BitIsSet(m_Bits.data(), bit)) return false;
  return true;
}

// --- BitExtentScanner -------------------------------------------------------

bool BitExtentScanner::Close(std::int64_t trim) {
  const std::int64_t first = m_Position - m_OpenLength;
  const std::int64_t length = m_OpenLength - trim;
  m_OpenLength = 0;
  if (length <= 0) return true;
  return m_Emit(m_Context, first, length);
}

bool BitExtentScanner::ScanPiece(bytes::Span piece) {
  const std::size_t words = piece.size() / kWordBytes;
  for (std::size_t i = 0; i < words && m_WordsLeft > 0; ++i) {
    const std::uint64_t word = bytes::ReadOr<std::uint64_t>(piece, i * kWordBytes, 0);
    if (word == 0) {
      if (!Close()) return false;
      m_Position += kBitsPerWord;
    } else if (word == kAllOnes) {
      m_OpenLength += kBitsPerWord;
      m_Position += kBitsPerWord;
    } else {
      // A mixed word, taken as alternating runs of set and clear bits from bit 0 up.
      int bit = 0;
      while (bit < kBitsPerWord) {
        const std::uint64_t rest = word >> bit;
        if (rest & 1) {
          const int ones = std::countr_one(rest);
          m_OpenLength += ones;
          m_Position += ones;
          bit += ones;
        } else {
          const int zeros = std::min(std::countr_zero(rest), static_cast<int>(kBitsPerWord) - bit);
          if (!Close()) return false;
          m_Position += zeros;
          bit += zeros;
        }
      }
    }
    if (--m_WordsLeft == 0) return Close();
  }
  return m_WordsLeft > 0 || Close();
}

bool BitExtentScanner::ScanZeroWords(std::int64_t words) {
  if (!Close()) return false;
  const std::int64_t taken = std::clamp<std::int64_t>(words, 0, std::max<std::int64_t>(m_WordsLeft, 0));
  m_Position += taken * kBitsPerWord;
  m_WordsLeft -= taken;
  return true;
}

// --- Reading bitmaps --------------------------------------------------------

BitmapRead ScanBitmapRuns(IO* io, std::uint16_t sectors_per_cluster, const std::vector<RunEntry>& runs,
                          BitExtentScanner& scanner) {
  std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[kPieceBytes]);
  if (!buffer) return BitmapRead::kNoBuffer;
  for (const RunEntry& run : runs) {
    if (scanner.AttributeDone()) break;
    if (run.Length <= 0) continue;
    const std::int64_t sectors = CheckedProduct(run.Length, sectors_per_cluster);
    if (sectors < 0) return BitmapRead::kBadRun;
    if (run.Lcn == -1) {
      const std::int64_t words = CheckedProduct(sectors, kWordsPerSector);
      if (!scanner.ScanZeroWords(words < 0 ? kInt64Max : words)) return BitmapRead::kScanFailed;
      continue;
    }
    if (run.Lcn < 0) return BitmapRead::kBadRun;
    SectorNo sector = CheckedProduct(run.Lcn, sectors_per_cluster);
    if (sector < 0 || sectors > kInt64Max - sector) return BitmapRead::kBadRun;
    for (std::int64_t left = sectors; left > 0 && !scanner.AttributeDone();) {
      const std::int64_t n = std::min(left, kPieceSectors);
      const std::size_t piece_bytes = static_cast<std::size_t>(n) * kSectorSize;
      std::memset(buffer.get(), 0, piece_bytes);
      if (io == nullptr || !io->ReadSectors(buffer.get(), sector, n)) return BitmapRead::kReadFailed;
      if (!ProbeMemory(kScanProbeBytes)) return BitmapRead::kNoMemory;
      if (!scanner.ScanPiece(bytes::Span(buffer.get(), piece_bytes))) return BitmapRead::kScanFailed;
      sector += n;
      left -= n;
    }
  }
  return BitmapRead::kDone;
}

bool ScanResidentBitmap(bytes::Span value, BitExtentScanner& scanner) {
  const std::size_t words = (value.size() + kWordBytes - 1) / kWordBytes;
  std::vector<std::byte> padded;
  try {
    padded.assign(words * kWordBytes, std::byte{0});
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!value.empty()) std::memcpy(padded.data(), value.data(), value.size());
  scanner.BeginAttribute(static_cast<std::int64_t>(words));
  return scanner.ScanPiece(padded);
}

// --- Extent sets ------------------------------------------------------------

namespace extents {

void Insert(ExtentMap& map, std::int64_t first, std::int64_t count) {
  if (count <= 0) return;
  std::int64_t end = count > kInt64Max - first ? kInt64Max : first + count;
  auto next = map.upper_bound(first);
  // The extent before, when it reaches the new one, grows in place: units added one
  // after the other (records, clusters) then take no node each.
  auto grown = map.end();
  if (next != map.begin()) {
    const auto before = std::prev(next);
    const std::int64_t before_end = before->first + before->second;
    if (before_end >= first) {
      grown = before;
      end = std::max(end, before_end);
    }
  }
  while (next != map.end() && next->first <= end) {
    end = std::max(end, next->first + next->second);
    next = map.erase(next);
  }
  if (grown != map.end()) {
    grown->second = end - grown->first;
    return;
  }
  map.emplace_hint(next, first, end - first);
}

bool Holds(const ExtentMap& map, std::int64_t first, std::int64_t count) {
  // Extents never overlap, so only the last one that begins at or before `first`
  // can hold the range.
  auto it = map.upper_bound(first);
  if (it == map.begin()) return false;
  --it;
  return count <= it->first + it->second - first;
}

std::int64_t FirstOverlap(const ExtentMap& map, std::int64_t first, std::int64_t count) {
  if (count <= 0) return -1;
  auto it = map.upper_bound(first);
  if (it != map.begin()) {
    const auto before = std::prev(it);
    if (before->first + before->second > first) return first;
  }
  if (it != map.end() && it->first - first < count) return it->first;
  return -1;
}

bool Overlaps(const ExtentMap& map, std::int64_t first, std::int64_t count) {
  return FirstOverlap(map, first, count) >= 0;
}

void Erase(ExtentMap& map, std::int64_t first, std::int64_t count) {
  if (count <= 0) return;
  const std::int64_t end = count > kInt64Max - first ? kInt64Max : first + count;
  auto it = map.upper_bound(first);
  if (it != map.begin()) {
    const auto before = std::prev(it);
    const std::int64_t before_end = before->first + before->second;
    if (before_end > first) {
      before->second = first - before->first;
      if (before_end > end) map.emplace(end, before_end - end);
      if (before->second == 0) map.erase(before);
    }
  }
  it = map.lower_bound(first);
  while (it != map.end() && it->first < end) {
    const std::int64_t it_end = it->first + it->second;
    it = map.erase(it);
    if (it_end > end) {
      map.emplace(end, it_end - end);
      break;
    }
  }
}

}  // namespace extents

BitmapLoad ScanBitmapAttribute(IO* io, std::uint16_t sectors_per_cluster, std::int64_t total_clusters,
                               const Attribute& attribute, BitExtentScanner& scanner) {
  if (!attribute.IsNonResident()) {
    // Only a tiny volume keeps a bitmap inside its record.
    const bytes::Span value = attribute.Value();
    if (value.size() != attribute.ValueLength()) return BitmapLoad::kValueDamaged;
    return ScanResidentBitmap(value, scanner) ? BitmapLoad::kDone : BitmapLoad::kNoMemory;
  }

  const std::int64_t data_size = attribute.DataSize();
  if (data_size < 0) return BitmapLoad::kSizeDamaged;
  DataRun runs;
  if (!runs.InitFromAttribute(attribute.Bytes())) return BitmapLoad::kRunsDamaged;
  // An attribute that holds clusters must have runs; none means its mapping pairs
  // could not be decoded (the decoder has said why).
  if (runs.GetRunCount() == 0 && (attribute.AllocatedSize() > 0 || data_size > 0))
    return BitmapLoad::kRunsDamaged;
  if (!RunsInsideVolume(runs.Runs(), total_clusters)) return BitmapLoad::kRunOutside;
  scanner.BeginAttribute(data_size / 8);
  switch (ScanBitmapRuns(io, sectors_per_cluster, runs.Runs(), scanner)) {
    case BitmapRead::kDone:
      break;
    case BitmapRead::kBadRun:
      return BitmapLoad::kRunOutside;
    case BitmapRead::kReadFailed:
      return BitmapLoad::kReadFailed;
    case BitmapRead::kNoBuffer:
    case BitmapRead::kNoMemory:
    case BitmapRead::kScanFailed:
      return BitmapLoad::kNoMemory;
  }
  return scanner.Close() ? BitmapLoad::kDone : BitmapLoad::kNoMemory;
}

const char* BitmapLoadText(BitmapLoad load) {
  switch (load) {
    case BitmapLoad::kDone:
      return "loaded";
    case BitmapLoad::kValueDamaged:
      return "its resident value does not lie inside its attribute";
    case BitmapLoad::kSizeDamaged:
      return "its data size is negative";
    case BitmapLoad::kRunsDamaged:
      return "its mapping pairs are damaged";
    case BitmapLoad::kRunOutside:
      return "a run lies outside the volume";
    case BitmapLoad::kReadFailed:
      return "a sector of its runs could not be read";
    case BitmapLoad::kNoMemory:
      return "there is not enough memory";
  }
  return "unknown";
}
