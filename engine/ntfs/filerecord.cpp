// The header checks of a file record and its update sequence protection.
#include "engine/ntfs/filerecord.h"

#include "Bytes"
#include "engine/ntfs/fixup.h"
#include "engine/ntfs/layout.h"

namespace {

using namespace ntfs;

}  // namespace

// The header of a file record: signature, sizes, update sequence array and first
// attribute offset, without looking at the unit tails.
bool CheckRecordLayout(const void* data, std::uint32_t length) {
  if (data == nullptr || length < record::kBytesAllocated + 4) return false;
  const bytes::Span rec = bytes::View(data, length);
  if (!bytes::Equals(rec, record::kSignature, record::kMagic, sizeof record::kMagic)) return false;

  const std::uint32_t allocated = bytes::ReadOr<std::uint32_t>(rec, record::kBytesAllocated, 0);
  const std::uint32_t in_use = bytes::ReadOr<std::uint32_t>(rec, record::kBytesInUse, 0);
  if (length != allocated || allocated < in_use) return false;
  // One array entry per 512-byte unit, inside the record: the fixups read and write
  // every entry. The first attribute's type must lie inside.
  if (!UpdateSequenceFits(rec)) return false;
  const std::size_t first_attribute = bytes::ReadOr<std::uint16_t>(rec, record::kFirstAttribute, 0);
  return bytes::Fits(length, first_attribute, 4);
}

bool CheckFileRecord(const void* data, std::uint32_t length) {
  if (!CheckRecordLayout(data, length)) return false;
  // Protected: every unit ends with the update sequence number. Unprotected (a record
  // in memory): every unit ends with its saved word. Anything else is a torn write,
  // also when only the second unit is stale: trusting it would read two wrong bytes
  // of the record as data.
  const bytes::Span rec = bytes::View(data, length);
  return IsProtected(rec) || IsUnprotected(rec);
}

bool FixupRecord(void* data, std::uint32_t length) {
  // A record built in memory holds new bytes at the unit tails: only its layout counts.
  if (!CheckRecordLayout(data, length)) return false;
  return ApplyUpdateSequence(bytes::MutableView(data, length));
}

bool UnfixupRecord(void* data, std::uint32_t length) {
  if (!CheckFileRecord(data, length)) return false;
  const bytes::MutableSpan rec = bytes::MutableView(data, length);
  // Already unprotected: leave it, so that applying this twice is harmless.
  if (!IsProtected(rec)) return true;
  return RemoveUpdateSequence(rec);
}
