// The attribute list reader: finds the 0x20 attribute of a base record and parses its
// entries, from the record itself or from the clusters its runs name.
#include "engine/ntfs/attrlist.h"

#include <cinttypes>
#include <limits>
#include <new>

#include "DiskIO"
#include "engine/core/log.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/filerecord.h"
#include "engine/ntfs/ntfsdbr.h"

namespace {

using namespace ntfs;

// The record's own number in an NTFS 3.1 record header; read only to name the record
// in a log line, since the reader is handed bytes, not a record number.
constexpr std::size_t kRecordNumberField = 0x2C;

// An attribute list holds one entry of a few dozen bytes per attribute piece, and
// NTFS keeps it within a few hundred KiB. A data size far beyond that is damage, and
// honouring it would only allocate memory for garbage.
constexpr std::int64_t kMaxListBytes = std::int64_t{4} << 20;

enum class EntryStep {
  kEntry,    // *out is the entry at the position
  kEnd,      // a zero type (or zero padding too short for an entry) ends the list
  kDamaged,  // the entry's length is too short for it or leaves the list bytes
};

bool AllZero(bytes::Span b) {
  for (std::byte x : b)
    if (x != std::byte{0}) return false;
  return true;
}

// The entry at `pos` of the list bytes. Every length is checked against those bytes:
// a length of 0 would loop, one that leaves them would read past them.
EntryStep EntryAt(bytes::Span list, std::size_t pos, AttrListEntry* out) {
  const bytes::Span rest = list.subspan(pos);
  const auto type = bytes::U32(rest, attrlist::kType);
  if (!type) return AllZero(rest) ? EntryStep::kEnd : EntryStep::kDamaged;
  if (*type == 0) return EntryStep::kEnd;
  if (rest.size() < attrlist::kFixedSize) return EntryStep::kDamaged;

  AttrListEntry entry;
  entry.Type = *type;
  entry.Length = bytes::ReadOr<std::uint16_t>(rest, attrlist::kLength, 0);
  entry.NameLength = bytes::ReadOr<std::uint8_t>(rest, attrlist::kNameLength, 0);
  entry.NameOffset = bytes::ReadOr<std::uint8_t>(rest, attrlist::kNameOffset, 0);
  entry.FirstVcn = bytes::ReadOr<std::int64_t>(rest, attrlist::kFirstVcn, 0);
  entry.Reference = bytes::ReadOr<std::uint64_t>(rest, attrlist::kReference, 0);
  entry.Id = bytes::ReadOr<std::uint16_t>(rest, attrlist::kId, 0);
  if (entry.Length < attrlist::kFixedSize || entry.Length > rest.size()) return EntryStep::kDamaged;
  *out = entry;
  return EntryStep::kEntry;
}

}  // namespace

AttrList::AttrList(IO* io, std::uint16_t sectors_per_cluster)
    : m_Io(io), m_SectorsPerCluster(sectors_per_cluster) {}

bool AttrList::Load(const void* record, std::uint32_t length) {
  m_Record.clear();
  m_Entries.clear();
  m_Parsed = false;
  if (record == nullptr || length == 0) return false;
  try {
    const auto* first = static_cast<const std::byte*>(record);
    m_Record.assign(first, first + length);
  } catch (const std::bad_alloc&) {
    GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
    return false;
  }
  if (!UnfixupRecord(m_Record.data(), length)) {
    m_Record.clear();
    return false;
  }
  return true;
}

Attribute AttrList::ListAttribute() const {
  // The walk hands out mutable views; this reader only reads through them.
  const bytes::MutableSpan record(const_cast<std::byte*>(m_Record.data()), m_Record.size());
  const bytes::MutableSpan in_use = RecordInUse(record);
  std::size_t offset = bytes::ReadOr<std::uint16_t>(record, record::kFirstAttribute, 0);
  for (;;) {
    Attribute attribute;
    switch (AttributeAt(in_use, offset, &attribute)) {
      case AttrStep::kAttribute:
        if (attribute.Type() == kAttrAttributeList) return attribute;
        offset += attribute.Length();
        break;
      case AttrStep::kEnd:
        return {};
      case AttrStep::kDamaged:
        GetLogFile()->Log("%s: The attributes of the file record are damaged, FrNumber:%u, offset:0x%X.",
                          SRCPOS,
                          static_cast<unsigned>(bytes::ReadOr<std::uint32_t>(record, kRecordNumberField, 0)),
                          static_cast<unsigned>(offset));
        return {};
    }
  }
}

bool AttrList::ContainsAttributeList() const {
  return static_cast<bool>(ListAttribute());
}

bool AttrList::IsResident() const {
  const Attribute list = ListAttribute();
  if (!list) {
    GetLogFile()->Log("%s: Cannot get the pointer 0x20 attribute.", SRCPOS);
    return false;
  }
  return !list.IsNonResident();
}

std::int64_t AttrList::GetEntryCount() {
  if (!m_Parsed) {
    m_Entries.clear();
    if (!Parse()) {
      // Entries read before the damage are dropped: a caller that trusted a partial
      // list would miss the records of the attributes behind it.
      m_Entries.clear();
      GetLogFile()->Log("%s: Failed to get all attribute item in the 0x20 attribute list.", SRCPOS);
      return 0;
    }
    m_Parsed = true;
  }
  return static_cast<std::int64_t>(m_Entries.size());
}

const AttrListEntry* AttrList::GetEntry(std::int64_t i) const {
  if (!m_Parsed || i < 0 || i >= static_cast<std::int64_t>(m_Entries.size())) return nullptr;
  return &m_Entries[static_cast<std::size_t>(i)];
}

bool AttrList::Parse() {
  const Attribute list = ListAttribute();
  if (!list) {
    GetLogFile()->Log("%s: Cannot get the pointer 0x20 attribute.", SRCPOS);
    return false;
  }
  if (!list.IsNonResident()) {
    // The entries run from the value to the attribute's end; zero padding ends them.
    const bytes::Span attribute = list.Bytes();
    const std::size_t value = list.ValueOffset();
    if (value > attribute.size()) {
      GetLogFile()->Log("%s: The value offset 0x%X lies outside the 0x20 attribute of %u bytes.", SRCPOS,
                        static_cast<unsigned>(value), static_cast<unsigned>(attribute.size()));
      return false;
    }
    return AppendEntries(attribute.subspan(value));
  }
  std::vector<std::byte> list_bytes;
  if (!ReadNonResidentList(list, &list_bytes)) return false;
  return AppendEntries(list_bytes);
}

// The list's bytes are the first data-size bytes of its runs taken in order, so an
// entry that straddles two runs (or several short ones) is whole in the result. The
// data size is not trusted beyond that: no more is read than the runs hold, and a run
// far longer than the list is read only as far as the list goes.
bool AttrList::ReadNonResidentList(const Attribute& list, std::vector<std::byte>* out) {
  if (m_SectorsPerCluster == 0) {
    GetLogFile()->Log("%s: The sector per cluster is 0 invalid.", SRCPOS);
    return false;
  }
  const std::int64_t data_size = list.DataSize();
  if (data_size < 0 || data_size > kMaxListBytes) {
    GetLogFile()->Log("%s: The attribute list size %" PRId64 " is invalid.", SRCPOS, data_size);
    return false;
  }
  DataRun runs;
  if (!runs.InitFromAttribute(list.Bytes()) || (data_size > 0 && runs.GetRunCount() == 0)) {
    GetLogFile()->Log("%s: Failed to initialize DataRun.", SRCPOS);
    return false;
  }
  if (m_Io == nullptr) {
    GetLogFile()->Log("%s: The attribute list is non-resident but no volume is open.", SRCPOS);
    return false;
  }
  // A run past the volume would read as zeros, and zeros end the list early.
  if (!RunsInsideVolume(runs.Runs(), VolumeClusters(m_Io))) {
    GetLogFile()->Log("%s: Failed to initialize DataRun.", SRCPOS);
    return false;
  }

  const std::int64_t sectors_per_cluster = m_SectorsPerCluster;
  const std::int64_t cluster_bytes = sectors_per_cluster * kSectorSize;
  std::vector<std::byte> buffer;
  try {
    out->clear();
    out->reserve(static_cast<std::size_t>(data_size));
    for (const RunEntry& run : runs.Runs()) {
      const std::int64_t remaining = data_size - static_cast<std::int64_t>(out->size());
      if (remaining <= 0) break;
      if (run.Length == 0) continue;
      if (run.Lcn < 0) {
        GetLogFile()->Log("%s: The attribute list has a sparse run at VCN %" PRId64 ".", SRCPOS, run.Vcn);
        return false;
      }
      if (run.Lcn > std::numeric_limits<std::int64_t>::max() / sectors_per_cluster) {
        GetLogFile()->Log("%s: The attribute list run at LCN %" PRId64 " lies outside any volume.", SRCPOS,
                          run.Lcn);
        return false;
      }
      const std::int64_t clusters_needed = (remaining + cluster_bytes - 1) / cluster_bytes;
      const std::int64_t take = run.Length >= clusters_needed ? remaining : run.Length * cluster_bytes;
      const std::int64_t sectors = (take + kSectorSize - 1) / kSectorSize;
      const SectorNo first = run.Lcn * sectors_per_cluster;
      buffer.assign(static_cast<std::size_t>(sectors) * kSectorSize, std::byte{0});
      if (!m_Io->ReadSectors(buffer.data(), first, sectors)) {
        GetLogFile()->Log("%s: Failed to read sector %" PRId64 "(%" PRId64 ").", SRCPOS, first, sectors);
        return false;
      }
      out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
    }
  } catch (const std::bad_alloc&) {
    GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
    return false;
  }
  return true;
}

bool AttrList::AppendEntries(bytes::Span list) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    AttrListEntry entry;
    switch (EntryAt(list, pos, &entry)) {
      case EntryStep::kEntry:
        break;
      case EntryStep::kEnd:
        return true;
      case EntryStep::kDamaged:
        GetLogFile()->Log(
            "%s: The attribute list entry at offset 0x%X has an invalid length %u (%u bytes left).", SRCPOS,
            static_cast<unsigned>(pos),
            static_cast<unsigned>(bytes::ReadOr<std::uint16_t>(list, pos + attrlist::kLength, 0)),
            static_cast<unsigned>(list.size() - pos));
        return false;
    }
    try {
      m_Entries.push_back(entry);
    } catch (const std::bad_alloc&) {
      GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
      return false;
    }
    pos += entry.Length;
  }
  return true;
}
