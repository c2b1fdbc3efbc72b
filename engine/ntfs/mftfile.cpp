// File records in memory and the attribute walk, which follows a file's attribute
// list into its extension records.
#include "engine/ntfs/mftfile.h"

#include <algorithm>
#include <cinttypes>
#include <new>

#include "DiskIO"
#include "engine/core/log.h"
#include "engine/ntfs/attrlist.h"
#include "engine/ntfs/mftdatarun.h"

namespace {

using namespace ntfs;

// A file record spans this many sectors.
constexpr std::int64_t kSectorsPerRecord = kRecordSize / kSectorSize;

// A run list of $MFT of its own, built from the volume; null when it cannot be.
std::shared_ptr<MftRunList> BuildRunList(IO* io) {
  auto runs = std::make_shared<MftRunList>();
  return runs->Build(io) ? runs : nullptr;
}

}  // namespace

MftFile::MftFile(IO* io, std::uint16_t sectors_per_cluster)
    : m_Io(io), m_SectorsPerCluster(sectors_per_cluster) {}

MftFile::MftFile(const void* data, std::uint32_t length, IO* io, std::uint16_t sectors_per_cluster)
    : MftFile(io, sectors_per_cluster) {
  Attach(data, length, 0, false);
}

MftFile::~MftFile() = default;

void MftFile::Reset() {
  m_Record.clear();
  m_Runs.reset();
  m_FileNumberVtr.clear();
  m_HasAttributeList = false;
  m_Cursor = 0;
  m_ExtensionIndex = 0;
  m_InExtension = false;
  m_LoadedRecord = -1;
}

bool MftFile::Attach(const void* data, std::uint32_t length, RecordNo number, bool parse_attribute_list) {
  Reset();
  if (data == nullptr || length == 0) return false;
  try {
    m_Record.assign(static_cast<const std::byte*>(data), static_cast<const std::byte*>(data) + length);
    m_FileNumberVtr.push_back(number);
  } catch (const std::bad_alloc&) {
    GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
    m_Record.clear();
    return false;
  }
  m_FileNumber = number;
  if (!IsValidRecord()) return false;
  if (!UnfixupRecord(m_Record.data(), Length())) {
    GetLogFile()->Log("%s: Unfixup file record failed.", SRCPOS);
    return false;
  }
  if (parse_attribute_list) return LoadAttributeList();
  return true;
}

void MftFile::SetFileNumber(RecordNo number) {
  m_FileNumber = number;
  if (!m_FileNumberVtr.empty()) m_FileNumberVtr.front() = number;
}

bool MftFile::IsValidRecord() const {
  return CheckFileRecord(m_Record.data(), Length());
}

bool MftFile::GetFixedUpCopy(void* destination, std::uint32_t length) const {
  if (length != Length()) {
    GetLogFile()->Log("%s: The size of the file record is not right.", SRCPOS);
    return false;
  }
  std::vector<std::byte> copy(m_Record);
  if (!FixupRecord(copy.data(), length)) {
    GetLogFile()->Log("%s: Fixup file record failed.", SRCPOS);
    return false;
  }
  std::copy(copy.begin(), copy.end(), static_cast<std::byte*>(destination));
  return true;
}

bool MftFile::CopyTo(MftFile* other) const {
  if (other == nullptr) return false;
  other->Reset();
  try {
    other->m_Record = m_Record;
    other->m_FileNumberVtr = m_FileNumberVtr;
    other->m_ExtensionBuffer = m_ExtensionBuffer;
  } catch (const std::bad_alloc&) {
    GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
    other->Reset();
    return false;
  }
  other->m_HasAttributeList = m_HasAttributeList;
  other->m_Cursor = m_Cursor;
  other->m_ExtensionIndex = m_ExtensionIndex;
  other->m_FileNumber = m_FileNumber;
  other->m_Io = m_Io;
  other->m_Runs = m_Runs;
  other->m_SectorsPerCluster = m_SectorsPerCluster;
  other->m_InExtension = m_InExtension;
  other->m_LoadedRecord = m_LoadedRecord;
  other->m_BaseOnly = m_BaseOnly;
  return true;
}

bool MftFile::LoadAttributeList() {
  AttrList list(m_Io, m_SectorsPerCluster);
  if (!list.Load(m_Record.data(), Length())) {
    GetLogFile()->Log("%s: Failed to initialize AttrList.", SRCPOS);
    return false;
  }
  if (!list.ContainsAttributeList()) return true;
  m_HasAttributeList = true;
  const std::int64_t count = list.GetEntryCount();
  for (std::int64_t i = 0; i < count; ++i) {
    const RecordNo record = list.GetEntry(i)->Record();
    if (std::find(m_FileNumberVtr.begin(), m_FileNumberVtr.end(), record) == m_FileNumberVtr.end())
      m_FileNumberVtr.push_back(record);
  }
  return true;
}

Attribute MftFile::BaseWalkAt(std::uint32_t& cursor) {
  Attribute attribute;
  switch (AttributeAt(RecordInUse(m_Record), cursor, &attribute)) {
    case AttrStep::kAttribute:
      cursor += attribute.Length();
      return attribute;
    case AttrStep::kEnd:
      return {};
    case AttrStep::kDamaged:
      return Damaged(cursor, Length());
  }
  return {};
}

Attribute MftFile::WalkFailure() {
  m_WalkFailed = true;
  return {};
}

// An attribute header at `cursor` that does not describe an attribute inside the
// record: reported once, and the cursor parked at `end` so that later steps end at once.
Attribute MftFile::Damaged(std::uint32_t& cursor, std::uint32_t end) {
  GetLogFile()->Log("%s: The attributes of the file record are damaged, FrNumber:%" PRId64 ", offset:0x%X.",
                    SRCPOS, m_LoadedRecord, cursor);
  cursor = end;
  return WalkFailure();
}

Attribute MftFile::FirstAttribute() {
  m_WalkFailed = false;
  if (m_FileNumberVtr.empty()) {
    GetLogFile()->Log("%s: The vector is empty.", SRCPOS);
    return WalkFailure();
  }
  if (!IsValidRecord()) return WalkFailure();
  m_LoadedRecord = m_FileNumberVtr.front();
  if (!m_BaseOnly) {
    if (m_FileNumberVtr.size() == 1 && !LoadAttributeList()) {
      GetLogFile()->Log("%s: Initialize Attribute List (0x20) failed.", SRCPOS);
      return WalkFailure();
    }
    // A list that names no record but the base record: the base record holds the
    // whole file, so the base walk reads it completely.
    if (m_HasAttributeList && m_FileNumberVtr.size() > 1) return ExtensionFirst();
  }
  m_Cursor = bytes::ReadOr<std::uint16_t>(m_Record, record::kFirstAttribute, 0);
  return BaseWalkAt(m_Cursor);
}

Attribute MftFile::NextAttribute() {
  if (m_Record.empty()) return {};
  if (WalksExtensions() && m_FileNumberVtr.size() > 1) return ExtensionNext();
  return BaseWalkAt(m_Cursor);
}

bool MftFile::LoadExtensionRecord(RecordNo number) {
  std::vector<std::byte> record(kRecordSize);
  if (number < 0 || !m_Runs->ReadSectors(m_Io, number * kSectorsPerRecord, kSectorsPerRecord, record.data())) {
    GetLogFile()->Log("%s: Failed to read MFT file record.", SRCPOS);
    return false;
  }
  if (!UnfixupRecord(record.data(), kRecordSize)) {
    GetLogFile()->Log("%s: The file record invalid.", SRCPOS);
    return false;
  }
  m_ExtensionBuffer = std::move(record);
  m_Cursor = bytes::ReadOr<std::uint16_t>(m_ExtensionBuffer, record::kFirstAttribute, 0);
  m_LoadedRecord = number;
  return true;
}

Attribute MftFile::ExtensionFirst() {
  m_InExtension = false;
  // The extension records are read through the run list of the reader that delivered
  // the record, or one built from the volume for bytes attached by hand.
  if (!m_Runs || m_Runs->Empty()) m_Runs = BuildRunList(m_Io);
  if (!m_Runs) {
    GetLogFile()->Log("%s: Initialize $MFT failed.", SRCPOS);
    return WalkFailure();
  }
  m_ExtensionIndex = 0;
  if (!LoadExtensionRecord(m_FileNumberVtr.front())) return WalkFailure();
  Attribute attribute;
  // A base record with an attribute list holds at least that list.
  if (AttributeAt(RecordInUse(m_ExtensionBuffer), m_Cursor, &attribute) != AttrStep::kAttribute)
    return WalkFailure();
  ++m_ExtensionIndex;
  m_Cursor += attribute.Length();
  return attribute;
}

Attribute MftFile::ExtensionNext() {
  if (m_Cursor >= kRecordSize) {
    GetLogFile()->Log("%s: This file record is invalid!", SRCPOS);
    return WalkFailure();
  }
  Attribute attribute;
  if (!m_InExtension) {
    switch (AttributeAt(RecordInUse(m_ExtensionBuffer), m_Cursor, &attribute)) {
      case AttrStep::kAttribute:
        m_Cursor += attribute.Length();
        return attribute;
      case AttrStep::kEnd:
        break;
      case AttrStep::kDamaged:
        return Damaged(m_Cursor, kRecordSize);
    }
  }
  m_InExtension = true;
  if (m_ExtensionIndex >= m_FileNumberVtr.size()) return {};

  const RecordNo wanted = m_FileNumberVtr[m_ExtensionIndex];
  if (wanted != m_LoadedRecord) {
    if (!LoadExtensionRecord(wanted)) return WalkFailure();
  }
  const bytes::MutableSpan in_use = RecordInUse(m_ExtensionBuffer);
  switch (AttributeAt(in_use, m_Cursor, &attribute)) {
    case AttrStep::kAttribute:
      break;
    case AttrStep::kEnd:
      // The list names this record for an attribute it does not hold; the walk
      // ends here, and later records are not reached.
      GetLogFile()->Log("%s: The extension record holds no attribute, FrNumber:%" PRId64 ".", SRCPOS,
                        m_LoadedRecord);
      return WalkFailure();
    case AttrStep::kDamaged:
      return Damaged(m_Cursor, kRecordSize);
  }
  m_Cursor += attribute.Length();
  // At the end of this record's attributes the next step moves to the next record;
  // damage behind the attribute just returned is met (and reported) there.
  Attribute after;
  if (AttributeAt(in_use, m_Cursor, &after) == AttrStep::kEnd) ++m_ExtensionIndex;
  return attribute;
}

int MftFile::CountAttributes(std::uint32_t type) {
  int count = 0;
  for (Attribute a = FirstAttribute(); a; a = NextAttribute())
    if (a.Type() == type) ++count;
  return count;
}

Attribute MftFile::FindAttribute(std::uint32_t type, int n) {
  for (Attribute a = FirstAttribute(); a; a = NextAttribute()) {
    if (a.Type() != type) continue;
    if (n-- == 0) return a;
  }
  return {};
}
