// A view of one attribute inside the bytes of a file record. The record walk hands
// out views only for attributes that lie wholly inside the record; every field read
// through a view is bounded by the attribute's own length, so a damaged header reads
// as zero instead of reading past it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Bytes"
#include "engine/ntfs/layout.h"

class Attribute {
 public:
  Attribute() = default;
  // `bytes` is the whole attribute: from its type field to its length.
  explicit Attribute(bytes::MutableSpan bytes) : m_Bytes(bytes) {}

  explicit operator bool() const { return !m_Bytes.empty(); }
  bytes::Span Bytes() const { return m_Bytes; }
  bytes::MutableSpan MutableBytes() const { return m_Bytes; }

  std::uint32_t Type() const { return Field<std::uint32_t>(ntfs::attr::kType); }
  std::uint32_t Length() const { return Field<std::uint32_t>(ntfs::attr::kLength); }
  bool IsNonResident() const { return Field<std::uint8_t>(ntfs::attr::kNonResident) != 0; }
  std::uint8_t NameLength() const { return Field<std::uint8_t>(ntfs::attr::kNameLength); }
  std::uint16_t NameOffset() const { return Field<std::uint16_t>(ntfs::attr::kNameOffset); }
  std::uint16_t Flags() const { return Field<std::uint16_t>(ntfs::attr::kFlags); }
  std::uint16_t Id() const { return Field<std::uint16_t>(ntfs::attr::kId); }

  // Resident form.
  std::uint32_t ValueLength() const { return Field<std::uint32_t>(ntfs::resident::kValueLength); }
  std::uint16_t ValueOffset() const { return Field<std::uint16_t>(ntfs::resident::kValueOffset); }
  // The resident value; empty when the attribute is non-resident or the value does
  // not lie inside the attribute.
  bytes::Span Value() const {
    if (IsNonResident() || !bytes::Fits(m_Bytes.size(), ValueOffset(), ValueLength())) return {};
    return bytes::Span(m_Bytes).subspan(ValueOffset(), ValueLength());
  }

  // Non-resident form.
  Vcn FirstVcn() const { return Field<std::int64_t>(ntfs::nonresident::kFirstVcn); }
  Vcn LastVcn() const { return Field<std::int64_t>(ntfs::nonresident::kLastVcn); }
  std::uint16_t MappingPairsOffset() const {
    return Field<std::uint16_t>(ntfs::nonresident::kMappingPairsOffset);
  }
  std::int64_t AllocatedSize() const { return Field<std::int64_t>(ntfs::nonresident::kAllocatedSize); }
  std::int64_t DataSize() const { return Field<std::int64_t>(ntfs::nonresident::kDataSize); }
  std::int64_t InitializedSize() const { return Field<std::int64_t>(ntfs::nonresident::kInitializedSize); }

  // The attribute's name in UTF-16 units; empty when it does not lie inside.
  std::u16string Name() const {
    std::u16string name;
    const std::size_t offset = NameOffset();
    const std::size_t units = NameLength();
    if (!bytes::Fits(m_Bytes.size(), offset, units * 2)) return name;
    for (std::size_t i = 0; i < units; ++i)
      name.push_back(static_cast<char16_t>(bytes::ReadOr<std::uint16_t>(m_Bytes, offset + 2 * i, 0)));
    return name;
  }

 private:
  template <typename T>
  T Field(std::size_t offset) const {
    return bytes::ReadOr<T>(m_Bytes, offset, T{0});
  }

  bytes::MutableSpan m_Bytes;
};

// One step of a record's attribute walk.
enum class AttrStep {
  kAttribute,  // *out is the attribute at the offset
  kEnd,        // the end marker
  kDamaged,    // the header at the offset does not describe an attribute inside the record
};

// The attribute at `offset` of `record`, the record's bytes cut at its bytes in use.
// A length of 0, one that is not a multiple of 8, one too short for its header or one
// that runs past the bytes is damage: a walk that trusted it would loop or read
// outside the record.
inline AttrStep AttributeAt(bytes::MutableSpan record, std::size_t offset, Attribute* out) {
  const auto type = bytes::U32(record, offset + ntfs::attr::kType);
  if (!type) return AttrStep::kDamaged;
  if (*type == ntfs::kAttrEnd) return AttrStep::kEnd;
  const auto length = bytes::U32(record, offset + ntfs::attr::kLength);
  const auto non_resident = bytes::U8(record, offset + ntfs::attr::kNonResident);
  if (!length || !non_resident) return AttrStep::kDamaged;
  const std::size_t header =
      *non_resident ? ntfs::attr::kNonResidentHeaderSize : ntfs::attr::kResidentHeaderSize;
  if (*length == 0 || *length % ntfs::attr::kAlignment != 0 || *length < header) return AttrStep::kDamaged;
  if (!bytes::Fits(record.size(), offset, *length)) return AttrStep::kDamaged;
  *out = Attribute(record.subspan(offset, *length));
  return AttrStep::kAttribute;
}

// The bytes of a record that its header says are in use (at most the whole record).
inline bytes::MutableSpan RecordInUse(bytes::MutableSpan record) {
  const std::uint32_t in_use = bytes::ReadOr<std::uint32_t>(record, ntfs::record::kBytesInUse, 0);
  return record.first(in_use < record.size() ? in_use : record.size());
}
