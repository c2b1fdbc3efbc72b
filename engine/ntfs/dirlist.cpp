// Reading one directory of the NTFS volume: its index entries grouped by record, and
// the facts of a file record.
#include "engine/ntfs/dirlist.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <unordered_map>

#include "Bytes"
#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"

DirectoryReader::DirectoryReader(MftAccess* mft, IO* io, std::uint16_t sectors_per_cluster,
                                 IProgress* progress, std::int64_t volume_clusters)
    : m_Mft(mft),
      m_Io(io),
      m_S(sectors_per_cluster),
      m_Progress(progress),
      m_VolumeClusters(volume_clusters >= 0 ? volume_clusters : VolumeClusters(io)) {}

void DirectoryReader::SetInfoCode(int code) {
  if (m_Progress != nullptr) m_Progress->SetInfoCode(code);
}

bool DirectoryReader::Damaged(RecordNo record, const char* what) {
  GetLogFile()->Log("%s: The directory index of record %" PRId64 " is damaged (%s).", SRCPOS, record, what);
  SetInfoCode(info::kInvalidFileSystem);
  return false;
}

// The directory's records with their names: the index root's entries first, then
// those of the INDX buffers, each record once, in the order first met.
bool DirectoryReader::List(const IndexNode& node, std::vector<ListedRecord>* out) {
  // Without the volume's size no run can be checked: the boot sector did not read.
  if (m_VolumeClusters < 0) {
    GetLogFile()->Log("%s: Failed to read NTFS DBR.", SRCPOS);
    SetInfoCode(info::kReadSectorFailed);
    return false;
  }
  std::vector<IndexKey> keys;
  MftFile file(m_Io, m_S);
  bool has_buffers = false;
  if (!ListIndexRoot(node.GetRecordNumber(), &file, &has_buffers, &keys)) return false;
  if (has_buffers && !ListIndexAllocation(node, &file, &keys)) return false;

  std::unordered_map<RecordNo, std::size_t> where;
  for (IndexKey& key : keys) {
    auto [it, inserted] = where.emplace(key.Record, out->size());
    if (inserted) {
      ListedRecord record;
      record.Record = key.Record;
      out->push_back(std::move(record));
    }
    ListedRecord& record = (*out)[it->second];
    if (key.Namespace == ntfs::filename::kDos) {
      if (record.DosName.empty()) record.DosName = std::move(key.Name);
      continue;
    }
    if (record.LongName.empty()) {
      if (key.Namespace == ntfs::filename::kWin32AndDos && record.DosName.empty()) record.DosName = key.Name;
      record.LongName = std::move(key.Name);
    } else if (key.Name != record.LongName) {
      record.ExtraLinks.push_back(std::move(key.Name));
    }
  }
  // A record listed only through its DOS name still gets an entry.
  for (ListedRecord& record : *out)
    if (record.LongName.empty()) record.LongName = record.DosName;
  return true;
}

bool DirectoryReader::ListIndexRoot(RecordNo record, MftFile* file, bool* has_buffers,
                                    std::vector<IndexKey>* keys) {
  if (!m_Mft->ReadRecord(record, file, false)) {
    GetLogFile()->Log("%s: Failed to read the file record, FrNumber:%" PRId64 ".", SRCPOS, record);
    SetInfoCode(info::kReadRecordFailed);
    return false;
  }
  Attribute root = file->FirstAttribute();
  while (root && root.Type() != ntfs::kAttrIndexRoot) root = file->NextAttribute();
  if (!root || root.Name() != u"$I30") {
    // The tree holds only directories with a readable index root.
    GetLogFile()->Log("%s: The directory record %" PRId64 " has no directory index root.", SRCPOS, record);
    SetInfoCode(info::kInvalidFileSystem);
    return false;
  }
  IndexNodeKeys parsed = ParseIndexRootKeys(root.Value());
  if (parsed.Damage != nullptr) {
    GetLogFile()->Log("%s: The directory index of record %" PRId64 " is damaged (%s at offset 0x%X).", SRCPOS,
                      record, parsed.Damage, static_cast<unsigned>(parsed.DamageOffset));
    SetInfoCode(info::kInvalidFileSystem);
    return false;
  }
  *has_buffers = parsed.HasIndexBuffers;
  if (*has_buffers && !IndexRootBlockSizeReadable(root.Value()))
    return Damaged(record, "an index block size other than 4096");
  for (IndexKey& key : parsed.Keys) keys->push_back(std::move(key));
  return true;
}

// The INDX buffers as one byte stream over the index runs, cut into 4096-byte blocks;
// a block may begin in one run and end in the next.
bool DirectoryReader::ListIndexAllocation(const IndexNode& node, MftFile* file, std::vector<IndexKey>* keys) {
  const RecordNo record = node.GetRecordNumber();
  // The root says that index blocks exist: without them its entries' subtrees are gone.
  if (node.GetIndexRuns().empty()) return Damaged(record, "no index allocation");
  // The tree checked the runs against the volume; checked again, they cannot make a
  // read outside it whoever built the node.
  for (const RunEntry& run : node.GetIndexRuns()) {
    if (run.Lcn < 0 || run.Length <= 0 || run.Lcn > m_VolumeClusters - run.Length) {
      return Damaged(record, "an index run outside the volume");
    }
  }
  IndexBlockBitmap bitmap;
  if (const char* damage =
          bitmap.Load(m_Io, m_S, m_VolumeClusters, file, IndexBlockCount(node.GetIndexRuns(), m_S))) {
    if (bitmap.FailedSector() >= 0) {
      GetLogFile()->Log("%s: Failed to read sector: %" PRId64, SRCPOS, bitmap.FailedSector());
      SetInfoCode(info::kReadSectorFailed);
      return false;
    }
    return Damaged(record, damage);
  }
  IndexBlockReader reader(m_Io, m_S);
  std::int64_t block_number = 0;
  const bool read = reader.Read(node.GetIndexRuns(), [&](bytes::MutableSpan block) {
    // Blocks the bitmap marks free may hold anything.
    if (!bitmap.InUse(block_number++)) return true;
    IndexNodeKeys parsed = ParseIndexBlockKeys(block);
    if (parsed.Damage != nullptr) {
      GetLogFile()->Log("%s: The directory index of record %" PRId64 " is damaged (%s at offset 0x%X).",
                        SRCPOS, record, parsed.Damage, static_cast<unsigned>(parsed.DamageOffset));
      SetInfoCode(info::kInvalidFileSystem);
      return false;
    }
    for (IndexKey& key : parsed.Keys) keys->push_back(std::move(key));
    return true;
  });
  if (!read && reader.FailedSector() >= 0) {
    GetLogFile()->Log("%s: Failed to read sector: %" PRId64, SRCPOS, reader.FailedSector());
    SetInfoCode(info::kReadSectorFailed);
  }
  return read;
}

namespace {

// A named stream split into pieces (through the attribute list) is listed once, found
// again through `index` (name -> position); its size comes from the piece at VCN 0,
// or from its resident value.
void NoteStream(const Attribute& a, FileFacts* facts,
                std::unordered_map<std::u16string, std::size_t>* index) {
  const auto [at, added] = index->emplace(a.Name(), facts->Streams.size());
  if (added) facts->Streams.push_back(NamedStream{at->first, 0});
  NamedStream& stream = facts->Streams[at->second];
  if (!a.IsNonResident()) {
    stream.Size = a.ValueLength();
  } else if (a.FirstVcn() == 0 && a.DataSize() > 0) {
    stream.Size = static_cast<std::uint64_t>(a.DataSize());
  }
}

}  // namespace

bool DirectoryReader::ReadFacts(RecordNo record, FileFacts* facts) {
  MftFile file(m_Io, m_S);
  if (!m_Mft->ReadRecord(record, &file, false)) {
    GetLogFile()->Log("%s: Failed to read the file record, FrNumber:%" PRId64 ".", SRCPOS, record);
    SetInfoCode(info::kReadRecordFailed);
    return false;
  }
  const std::uint16_t flags = bytes::ReadOr<std::uint16_t>(file.Bytes(), ntfs::record::kFlags, 0);
  facts->InUse = (flags & ntfs::record::kFlagInUse) != 0;
  facts->Directory = (flags & ntfs::record::kFlagDirectory) != 0;
  if (!facts->InUse) return true;

  bool sizes_seen = false;
  std::unordered_map<std::u16string, std::size_t> streams;
  bool standard_seen = false;
  bool name_times_seen = false;
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (a.Type() == ntfs::kAttrStandardInformation) {
      // NTFS keeps it resident and never shorter than its oldest form; a shorter one
      // would give the file made-up flags and times.
      const bytes::Span value = a.Value();
      if (a.IsNonResident() || value.size() < ntfs::stdinfo::kMinimumSize) {
        GetLogFile()->Log("%s: The standard information of record %" PRId64 " is damaged.", SRCPOS, record);
        SetInfoCode(info::kInvalidFileSystem);
        return false;
      }
      facts->Attributes = bytes::ReadOr<std::uint32_t>(value, ntfs::stdinfo::kFileAttributes, 0);
      facts->CreationTime = bytes::ReadOr<std::uint64_t>(value, ntfs::stdinfo::kCreationTime, 0);
      facts->ModificationTime = bytes::ReadOr<std::uint64_t>(value, ntfs::stdinfo::kModificationTime, 0);
      facts->AccessTime = bytes::ReadOr<std::uint64_t>(value, ntfs::stdinfo::kAccessTime, 0);
      standard_seen = true;
      continue;
    }
    if (a.Type() == ntfs::kAttrFileName) {
      // The times a $FILE_NAME keeps are those of the file's creation or its last
      // rename; they serve only where $STANDARD_INFORMATION is missing.
      const bytes::Span value = a.Value();
      if (!standard_seen && !name_times_seen && bytes::Fits(value.size(), ntfs::filename::kAccessTime, 8)) {
        facts->CreationTime = bytes::ReadOr<std::uint64_t>(value, ntfs::filename::kCreationTime, 0);
        facts->ModificationTime = bytes::ReadOr<std::uint64_t>(value, ntfs::filename::kModificationTime, 0);
        facts->AccessTime = bytes::ReadOr<std::uint64_t>(value, ntfs::filename::kAccessTime, 0);
        name_times_seen = true;
      }
      continue;
    }
    if (a.Type() != ntfs::kAttrData) continue;
    if (a.NameLength() != 0) {
      NoteStream(a, facts, &streams);
      continue;
    }
    facts->HasData = true;
    facts->DataFlags |= a.Flags();
    if (!a.IsNonResident()) {
      if (a.Value().size() != a.ValueLength()) {
        GetLogFile()->Log("%s: The resident data of record %" PRId64 " does not lie inside its attribute.",
                          SRCPOS, record);
        SetInfoCode(info::kInvalidFileSystem);
        return false;
      }
      facts->Resident = true;
      facts->DataSize = a.ValueLength();
      facts->InitializedSize = a.ValueLength();
      sizes_seen = true;
      continue;
    }
    // Only the piece that starts at VCN 0 carries the sizes.
    if (a.FirstVcn() == 0) {
      if (a.DataSize() < 0 || a.InitializedSize() < 0 || a.AllocatedSize() < 0) {
        GetLogFile()->Log("%s: The data sizes of record %" PRId64 " are invalid.", SRCPOS, record);
        SetInfoCode(info::kInvalidFileSystem);
        return false;
      }
      facts->DataSize = static_cast<std::uint64_t>(a.DataSize());
      facts->InitializedSize = static_cast<std::uint64_t>(std::min(a.InitializedSize(), a.DataSize()));
      sizes_seen = true;
    }
    DataRun runs;
    if (!runs.InitFromAttribute(a.Bytes()) || !runs.Valid() || a.FirstVcn() < 0) {
      GetLogFile()->Log("%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.", SRCPOS,
                        record, static_cast<unsigned>(ntfs::kAttrData));
      SetInfoCode(info::kDataRunFailed);
      return false;
    }
    for (RunEntry run : runs.Runs()) {
      run.Vcn += a.FirstVcn();
      facts->Runs.push_back(run);
    }
  }
  if (file.WalkFailed()) {
    GetLogFile()->Log("%s: The file record %" PRId64 " is damaged or invalid.", SRCPOS, record);
    SetInfoCode(info::kInvalidFileSystem);
    return false;
  }
  if (!standard_seen && !name_times_seen) {
    GetLogFile()->Log("%s: The file record %" PRId64 " has neither standard information nor a file name.",
                      SRCPOS, record);
    SetInfoCode(info::kInvalidFileSystem);
    return false;
  }
  if (facts->HasData && !facts->Resident && !sizes_seen) {
    GetLogFile()->Log("%s: The data of record %" PRId64 " has no piece at VCN 0.", SRCPOS, record);
    SetInfoCode(info::kInvalidFileSystem);
    return false;
  }
  std::sort(facts->Runs.begin(), facts->Runs.end(),
            [](const RunEntry& a, const RunEntry& b) { return a.Vcn < b.Vcn; });
  return true;
}
