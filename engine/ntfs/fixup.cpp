// The update sequence protection of file records and INDX blocks: one rule for
// every reader and writer.
#include "engine/ntfs/fixup.h"

#include "engine/ntfs/layout.h"

namespace ntfs {

namespace {

// Both kinds of block keep the array's offset and count at the same place.
constexpr std::size_t kUsaOffsetField = record::kUsaOffset;
constexpr std::size_t kUsaCountField = record::kUsaCount;
static_assert(record::kUsaOffset == indx::kUsaOffset && record::kUsaCount == indx::kUsaCount);
// The array lies after the signature and the two fields that place it.
constexpr std::size_t kFirstArrayOffset = kUsaCountField + 2;

std::size_t ArrayOffset(bytes::Span block) {
  return bytes::ReadOr<std::uint16_t>(block, kUsaOffsetField, 0);
}

std::size_t Units(bytes::Span block) {
  return block.size() / kUsaUnit;
}

// The last word of 512-byte unit i.
std::size_t UnitTail(std::size_t unit) {
  return (unit + 1) * kUsaUnit - 2;
}

std::uint16_t Word(bytes::Span block, std::size_t offset) {
  return bytes::ReadOr<std::uint16_t>(block, offset, 0);
}

}  // namespace

bool UpdateSequenceFits(bytes::Span block) {
  if (block.empty() || block.size() % kUsaUnit != 0) return false;
  const std::size_t offset = ArrayOffset(block);
  const std::size_t count = bytes::ReadOr<std::uint16_t>(block, kUsaCountField, 0);
  if (count != Units(block) + 1) return false;
  if (offset < kFirstArrayOffset || offset % 2 != 0) return false;
  // Inside the first unit, before its last word: the array cannot protect itself.
  return offset + 2 * count <= UnitTail(0);
}

bool IsProtected(bytes::Span block) {
  if (!UpdateSequenceFits(block)) return false;
  const std::uint16_t usn = Word(block, ArrayOffset(block));
  for (std::size_t unit = 0; unit < Units(block); ++unit)
    if (Word(block, UnitTail(unit)) != usn) return false;
  return true;
}

bool IsUnprotected(bytes::Span block) {
  if (!UpdateSequenceFits(block)) return false;
  const std::size_t offset = ArrayOffset(block);
  for (std::size_t unit = 0; unit < Units(block); ++unit)
    if (Word(block, UnitTail(unit)) != Word(block, offset + 2 * (unit + 1))) return false;
  return true;
}

bool RemoveUpdateSequence(bytes::MutableSpan block) {
  if (!IsProtected(block)) return false;
  const std::size_t offset = ArrayOffset(block);
  for (std::size_t unit = 0; unit < Units(block); ++unit)
    bytes::Write<std::uint16_t>(block, UnitTail(unit), Word(block, offset + 2 * (unit + 1)));
  return true;
}

bool ApplyUpdateSequence(bytes::MutableSpan block) {
  if (!UpdateSequenceFits(block)) return false;
  const std::size_t offset = ArrayOffset(block);
  const std::uint16_t usn = Word(block, offset);
  for (std::size_t unit = 0; unit < Units(block); ++unit) {
    bytes::Write<std::uint16_t>(block, offset + 2 * (unit + 1), Word(block, UnitTail(unit)));
    bytes::Write<std::uint16_t>(block, UnitTail(unit), usn);
  }
  return true;
}

}  // namespace ntfs
