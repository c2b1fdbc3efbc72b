// Decoding mapping pairs into runs.
#include "engine/ntfs/mappingpairs.h"

#include <limits>
#include <new>

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// A field of a pair is at most 8 bytes: anything wider cannot come from a 64-bit
// length or LCN difference, so only damaged data has it.
constexpr unsigned kMaxFieldWidth = 8;

std::uint64_t ReadUnsigned(bytes::Span b, std::size_t offset, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i)
    v |= static_cast<std::uint64_t>(bytes::ReadOr<std::uint8_t>(b, offset + i, 0)) << (8 * i);
  return v;
}

// Sign-extends the top bit of a `width`-byte field.
std::int64_t ReadSigned(bytes::Span b, std::size_t offset, unsigned width) {
  std::uint64_t v = ReadUnsigned(b, offset, width);
  if (width > 0 && width < 8 && (v >> (8 * width - 1)) & 1) v |= ~std::uint64_t{0} << (8 * width);
  return static_cast<std::int64_t>(v);
}

}  // namespace

PairsDecode DecodeMappingPairs(bytes::Span pairs, std::vector<RunEntry>* runs) {
  runs->clear();
  std::size_t p = 0;
  std::int64_t lcn = 0;
  std::int64_t vcn = 0;
  while (p < pairs.size()) {
    const std::uint8_t header = bytes::ReadOr<std::uint8_t>(pairs, p, 0);
    if (header == 0) break;
    const unsigned length_width = header & 0x0F;
    const unsigned offset_width = header >> 4;
    if (length_width > kMaxFieldWidth || offset_width > kMaxFieldWidth) return PairsDecode::kDamaged;
    if (!bytes::Fits(pairs.size(), p + 1, length_width + offset_width)) return PairsDecode::kDamaged;

    const std::uint64_t length = ReadUnsigned(pairs, p + 1, length_width);
    const std::int64_t offset = ReadSigned(pairs, p + 1 + length_width, offset_width);
    // A run length or VCN that does not fit a signed 64-bit value is damage.
    if (length > static_cast<std::uint64_t>(kInt64Max - vcn)) return PairsDecode::kDamaged;

    RunEntry run;
    run.Vcn = vcn;
    run.Length = static_cast<std::int64_t>(length);
    if (offset_width == 0) {
      run.Lcn = -1;  // sparse: the running LCN stays where the last real run left it
    } else {
      if (__builtin_add_overflow(lcn, offset, &lcn)) return PairsDecode::kDamaged;
      // A run of clusters before the volume's first cluster is damage, not sparse.
      if (lcn < 0) return PairsDecode::kDamaged;
      run.Lcn = lcn;
    }
    vcn += run.Length;
    try {
      runs->push_back(run);
    } catch (const std::bad_alloc&) {
      return PairsDecode::kNoMemory;
    }
    p += 1 + length_width + offset_width;
  }
  return PairsDecode::kDone;
}
