// The $MFT run list: built from record 0 (through $MFT's own attribute list when it
// has one), and the record-number-to-sector arithmetic over it.
#include "engine/ntfs/mftdatarun.h"

#include <algorithm>
#include <new>
#include <vector>

#include "DiskIO"
#include "engine/core/log.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/attrlist.h"
#include "engine/ntfs/filerecord.h"
#include "engine/ntfs/ntfsdbr.h"

namespace {

using namespace ntfs;

// The first attribute of `type` in the record's own bytes (no extension walk).
Attribute FirstOfType(bytes::MutableSpan record, std::uint32_t type) {
  const bytes::MutableSpan in_use = RecordInUse(record);
  std::size_t cursor = bytes::ReadOr<std::uint16_t>(record, record::kFirstAttribute, 0);
  Attribute attribute;
  while (AttributeAt(in_use, cursor, &attribute) == AttrStep::kAttribute) {
    if (attribute.Type() == type) return attribute;
    cursor += attribute.Length();
  }
  return {};
}

}  // namespace

bool ReadRecordZero(IO* io, void* buffer, std::uint32_t buffer_size) {
  NtfsDbrInfo info;
  if (!ReadNtfsBootSector(io, &info)) return false;
  // The engine works with 1024-byte records; other sizes are refused before this.
  if (info.FileRecordSize <= 0 || info.FileRecordSize % kSectorSize != 0 || info.FileRecordSize > 65536)
    return false;
  std::vector<std::byte> record;
  try {
    record.assign(static_cast<std::size_t>(info.FileRecordSize), std::byte{0});
  } catch (const std::bad_alloc&) {
    GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
    return false;
  }
  const SectorNo mft_sector = ClusterStartSector(info, info.MftStartCluster);
  if (mft_sector < 0 || !io->ReadSectors(record.data(), mft_sector, info.FileRecordSize / kSectorSize)) {
    GetLogFile()->Log("%s: Failed to read $MFT file record.", SRCPOS);
    return false;
  }
  if (buffer_size < record.size()) {
    GetLogFile()->Log("%s: The buffer is not sufficient.", SRCPOS);
    return false;
  }
  std::copy(record.begin(), record.end(), static_cast<std::byte*>(buffer));
  return true;
}

// Appends the runs of one piece of $MFT's data attribute. The pieces must follow one
// another in VCN order: a list whose VCNs go back or overlap would make two records
// share a sector.
bool MftRunList::AppendRuns(bytes::Span data_attribute, Vcn first_vcn, std::int64_t volume_clusters) {
  DataRun runs;
  if (!runs.InitFromAttribute(data_attribute) || runs.GetRunCount() == 0) {
    GetLogFile()->Log("%s: Failed to initialize DataRun of $MFT.", SRCPOS);
    return false;
  }
  for (const RunEntry& run : runs.Runs()) {
    RunEntry absolute = run;
    absolute.Vcn += first_vcn;
    const Vcn expected = m_Runs.empty() ? 0 : m_Runs.back().Vcn + m_Runs.back().Length;
    const bool inside = absolute.Lcn >= 0 && absolute.Length > 0 && absolute.Lcn <= volume_clusters &&
                        absolute.Length <= volume_clusters - absolute.Lcn;
    if (!inside || absolute.Vcn != expected) {
      GetLogFile()->Log("%s: Failed to initialize DataRun of $MFT.", SRCPOS);
      return false;
    }
    m_Runs.push_back(absolute);
  }
  return true;
}

bool MftRunList::BuildFromAttributeList(IO* io, std::vector<std::byte>& record_zero,
                                        std::int64_t volume_clusters) {
  if (!FirstOfType(record_zero, kAttrAttributeList)) {
    GetLogFile()->Log("%s: Didn't find the 0x20 attribute in $MFT.", SRCPOS);
    return false;
  }
  AttrList list(io, m_SectorsPerCluster);
  if (!list.Load(record_zero.data(), kRecordSize)) {
    GetLogFile()->Log("%s: Failed to initialize AttrList.", SRCPOS);
    return false;
  }
  const std::int64_t count = list.GetEntryCount();
  std::vector<std::byte> record(kRecordSize);
  for (std::int64_t i = 0; i < count; ++i) {
    const AttrListEntry* entry = list.GetEntry(i);
    if (entry->Type != kAttrData) continue;
    // While the list is still empty this is $MFT's first sector, where record 0
    // lies: the first entries name record 0, so they resolve.
    const SectorNo sector = RecordToSector(entry->Record(), io);
    if (sector < 0 || !io->ReadSectors(record.data(), sector, kRecordSize / kSectorSize)) {
      GetLogFile()->Log("%s: Failed to read $BITMAP file record.", SRCPOS);
      GetLogFile()->Log("%s: Failed to query the given file record.", SRCPOS);
      return false;
    }
    if (!UnfixupRecord(record.data(), kRecordSize)) {
      GetLogFile()->Log("%s: Unfixup file record failed.", SRCPOS);
      return false;
    }
    const Attribute data = FirstOfType(record, kAttrData);
    if (!data || !data.IsNonResident()) {
      GetLogFile()->Log("%s: Didn't find the 0x80 attribute.", SRCPOS);
      return false;
    }
    if (!AppendRuns(data.Bytes(), entry->FirstVcn, volume_clusters)) return false;
  }
  return true;
}

bool MftRunList::Build(IO* io) {
  Clear();
  std::vector<std::byte> record_zero(kRecordSize);
  if (!ReadRecordZero(io, record_zero.data(), kRecordSize)) {
    GetLogFile()->Log("%s: Failed to query the file record of $MFT.", SRCPOS);
    return false;
  }
  NtfsDbrInfo info;
  if (!ReadNtfsBootSector(io, &info) || info.SectorsPerCluster == 0) return false;
  m_SectorsPerCluster = info.SectorsPerCluster;
  const std::int64_t volume_clusters = info.TotalSectors / info.SectorsPerCluster;
  AttrList probe(io, m_SectorsPerCluster);
  if (!probe.Load(record_zero.data(), kRecordSize)) {
    GetLogFile()->Log("%s: Failed to initialize AttrList.", SRCPOS);
    return false;
  }
  bool built = false;
  if (probe.ContainsAttributeList()) {
    built = BuildFromAttributeList(io, record_zero, volume_clusters);
  } else if (!UnfixupRecord(record_zero.data(), kRecordSize)) {
    GetLogFile()->Log("%s: Unfixup file record failed.", SRCPOS);
  } else if (const Attribute data = FirstOfType(record_zero, kAttrData); !data || !data.IsNonResident()) {
    GetLogFile()->Log("%s: Didn't find the 0x80 attribute in $MFT.", SRCPOS);
  } else {
    built = AppendRuns(data.Bytes(), 0, volume_clusters);
  }
  // A half-built list would send later reads to wrong sectors.
  if (!built) Clear();
  return built;
}

void MftRunList::Install(std::vector<RunEntry> runs, std::uint16_t sectors_per_cluster) {
  m_Runs = std::move(runs);
  m_SectorsPerCluster = sectors_per_cluster;
}

const RunEntry* MftRunList::FindByVcn(Vcn vcn) const {
  auto it = std::upper_bound(m_Runs.begin(), m_Runs.end(), vcn,
                             [](Vcn v, const RunEntry& run) { return v < run.Vcn; });
  if (it == m_Runs.begin()) return nullptr;
  --it;
  return vcn < it->Vcn + it->Length ? &*it : nullptr;
}

SectorNo MftRunList::RecordToSector(RecordNo record, IO* io) const {
  if (m_Runs.empty()) return GetMftStartSector(io);
  const std::int64_t s = m_SectorsPerCluster;
  if (s == 0 || record < 0) {
    GetLogFile()->Log("%s: Convert VCN to LCN faulty.", SRCPOS);
    return -1;
  }
  const std::int64_t offset = 2 * record;  // sectors into $MFT
  const RunEntry* run = FindByVcn(offset / s);
  if (run == nullptr) {
    GetLogFile()->Log("%s: Convert VCN to LCN faulty.", SRCPOS);
    return -1;
  }
  return offset + (run->Lcn - run->Vcn) * s;
}

bool MftRunList::ReadSectors(IO* io, std::int64_t first, std::int64_t count, std::byte* out) const {
  const std::int64_t s = m_SectorsPerCluster;
  std::int64_t at = first;
  while (at < first + count) {
    const RunEntry* run = s == 0 ? nullptr : FindByVcn(at / s);
    if (run == nullptr) {
      GetLogFile()->Log("%s: The data run list of $MFT is not contiguous.", SRCPOS);
      return false;
    }
    const std::int64_t n = std::min(first + count, (run->Vcn + run->Length) * s) - at;
    if (!io->ReadSectors(out + (at - first) * kSectorSize, run->Lcn * s + (at - run->Vcn * s), n)) {
      GetLogFile()->Log("%s: Read sector failed.", SRCPOS);
      return false;
    }
    at += n;
  }
  return true;
}
