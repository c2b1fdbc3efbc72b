// Reading one directory of the NTFS volume: its index entries grouped by record, and
// the facts of a file record.
#include "engine/ntfs/dirlist.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>
#include <unordered_map>

#include "Bytes"
#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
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

  // Each key's record's first key, through the keys sorted by record (then by their
  // place): one sort of the directory instead of a hash node for every key.
  std::vector<std::pair<RecordNo, std::size_t>> by_record(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) by_record[i] = {keys[i].Record, i};
  std::sort(by_record.begin(), by_record.end());
  std::vector<std::size_t> first_key(keys.size());
  for (std::size_t i = 0; i < by_record.size(); ++i)
    first_key[by_record[i].second] = i > 0 && by_record[i - 1].first == by_record[i].first
                                         ? first_key[by_record[i - 1].second]
                                         : by_record[i].second;
  // The entry of the record whose first key is key i, once it is met.
  std::vector<std::size_t> entry_of(keys.size(), 0);
  out->reserve(out->size() + keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    IndexKey& key = keys[i];
    if (first_key[i] == i) {
      entry_of[i] = out->size();
      ListedRecord record;
      record.Record = key.Record;
      out->push_back(std::move(record));
    }
    ListedRecord& record = (*out)[entry_of[first_key[i]]];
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

// Where the facts of a record go wrong: logged and coded for a reader, silent for the
// walk that collects facts ahead of the readers (they report it when they get there).
struct FactsFault {
  IProgress* Progress = nullptr;
  bool Quiet = false;
  template <typename... Args>
  bool operator()(const char* format, Args... args) const {
    if (Quiet) return false;
    GetLogFile()->Log(format, args...);
    if (Progress != nullptr) Progress->SetInfoCode(info::kInvalidFileSystem);
    return false;
  }
  template <typename... Args>
  bool Coded(int code, const char* format, Args... args) const {
    if (Quiet) return false;
    GetLogFile()->Log(format, args...);
    if (Progress != nullptr) Progress->SetInfoCode(code);
    return false;
  }
};

// The facts of record `record`, read into `file`.
// Empties `facts` as a fresh FileFacts, keeping the room its lists have: a walk over
// many files reuses one FileFacts without an allocation per file.
void ClearFacts(FileFacts* facts) {
  std::vector<RunEntry> runs = std::move(facts->Runs);
  std::vector<NamedStream> streams = std::move(facts->Streams);
  runs.clear();
  streams.clear();
  *facts = FileFacts();
  facts->Runs = std::move(runs);
  facts->Streams = std::move(streams);
}

bool FactsOfRecord(RecordNo record, MftFile& file, FileFacts* facts, const FactsFault& fault) {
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
      if (a.IsNonResident() || value.size() < ntfs::stdinfo::kMinimumSize)
        return fault("%s: The standard information of record %" PRId64 " is damaged.", SRCPOS, record);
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
      if (a.Value().size() != a.ValueLength())
        return fault("%s: The resident data of record %" PRId64 " does not lie inside its attribute.", SRCPOS,
                     record);
      facts->Resident = true;
      facts->DataSize = a.ValueLength();
      facts->InitializedSize = a.ValueLength();
      sizes_seen = true;
      continue;
    }
    // Only the piece that starts at VCN 0 carries the sizes.
    if (a.FirstVcn() == 0) {
      if (a.DataSize() < 0 || a.InitializedSize() < 0 || a.AllocatedSize() < 0)
        return fault("%s: The data sizes of record %" PRId64 " are invalid.", SRCPOS, record);
      facts->DataSize = static_cast<std::uint64_t>(a.DataSize());
      facts->InitializedSize = static_cast<std::uint64_t>(std::min(a.InitializedSize(), a.DataSize()));
      sizes_seen = true;
    }
    // One run list for every record's data pieces, its room reused.
    static thread_local DataRun runs;
    if (!runs.InitFromAttribute(a.Bytes()) || !runs.Valid() || a.FirstVcn() < 0)
      return fault.Coded(info::kDataRunFailed,
                         "%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.",
                         SRCPOS, record, static_cast<unsigned>(ntfs::kAttrData));
    for (RunEntry run : runs.Runs()) {
      run.Vcn += a.FirstVcn();
      facts->Runs.push_back(run);
    }
  }
  if (file.WalkFailed())
    return fault("%s: The file record %" PRId64 " is damaged or invalid.", SRCPOS, record);
  if (!standard_seen && !name_times_seen)
    return fault("%s: The file record %" PRId64 " has neither standard information nor a file name.", SRCPOS,
                 record);
  if (facts->HasData && !facts->Resident && !sizes_seen)
    return fault("%s: The data of record %" PRId64 " has no piece at VCN 0.", SRCPOS, record);
  std::sort(facts->Runs.begin(), facts->Runs.end(),
            [](const RunEntry& a, const RunEntry& b) { return a.Vcn < b.Vcn; });
  return true;
}

// What the base record alone shows, walked without a word: whether its walk ends at
// the end marker, whether it names other records (an attribute list) and whether it
// holds an index root.
struct BaseRecordShape {
  bool Whole = false;
  bool AttributeList = false;
  bool IndexRoot = false;
};

BaseRecordShape ShapeOf(MftFile& file) {
  BaseRecordShape shape;
  if (!file.IsValidRecord()) return shape;
  const bytes::MutableSpan in_use = RecordInUse(file.Bytes());
  std::size_t cursor = bytes::ReadOr<std::uint16_t>(file.Bytes(), ntfs::record::kFirstAttribute, 0);
  for (;;) {
    Attribute a;
    const AttrStep step = AttributeAt(in_use, cursor, &a);
    if (step == AttrStep::kDamaged) return shape;
    if (step == AttrStep::kEnd) break;
    if (a.Type() == ntfs::kAttrAttributeList) shape.AttributeList = true;
    if (a.Type() == ntfs::kAttrIndexRoot) shape.IndexRoot = true;
    cursor += a.Length();
  }
  shape.Whole = true;
  return shape;
}

constexpr std::uint8_t kKept = 1;
constexpr std::uint8_t kInUse = 2;
constexpr std::uint8_t kDirectory = 4;
constexpr std::uint8_t kHasData = 8;
constexpr std::uint8_t kResident = 16;
constexpr std::uint8_t kHasStreams = 32;

// Records read between two looks at the cancel button, and between two drops of the
// blocks the walk has read (a walk in record order reads each of them once).
constexpr std::int64_t kCollectStride = 4096;

}  // namespace

bool RecordFacts::Reset(std::int64_t records) {
  Clear();
  if (records <= 0) return true;
  try {
    m_Entries.resize(static_cast<std::size_t>(records));
  } catch (const std::bad_alloc&) {
    Clear();
    return false;
  }
  return true;
}

void RecordFacts::Clear() {
  std::vector<Entry>().swap(m_Entries);
  std::vector<RunEntry>().swap(m_Runs);
  m_Streams.clear();
}

void RecordFacts::Keep(RecordNo record, const FileFacts& facts) {
  if (record < 0 || static_cast<std::size_t>(record) >= m_Entries.size()) return;
  if (m_Runs.size() + facts.Runs.size() > UINT32_MAX) return;
  Entry& e = m_Entries[static_cast<std::size_t>(record)];
  try {
    if (!facts.Streams.empty()) m_Streams.emplace_back(record, facts.Streams);
    e.FirstRun = static_cast<std::uint32_t>(m_Runs.size());
    m_Runs.insert(m_Runs.end(), facts.Runs.begin(), facts.Runs.end());
  } catch (const std::bad_alloc&) {
    return;  // not kept: read again when asked for
  }
  e.RunCount = static_cast<std::uint32_t>(facts.Runs.size());
  e.CreationTime = facts.CreationTime;
  e.ModificationTime = facts.ModificationTime;
  e.AccessTime = facts.AccessTime;
  e.DataSize = facts.DataSize;
  e.InitializedSize = facts.InitializedSize;
  e.Attributes = facts.Attributes;
  e.DataFlags = facts.DataFlags;
  e.Bits = static_cast<std::uint8_t>(kKept | (facts.InUse ? kInUse : 0) | (facts.Directory ? kDirectory : 0) |
                                     (facts.HasData ? kHasData : 0) | (facts.Resident ? kResident : 0) |
                                     (facts.Streams.empty() ? 0 : kHasStreams));
}

bool RecordFacts::Find(RecordNo record, FileFacts* facts) const {
  if (record < 0 || static_cast<std::size_t>(record) >= m_Entries.size()) return false;
  const Entry& e = m_Entries[static_cast<std::size_t>(record)];
  if ((e.Bits & kKept) == 0) return false;
  ClearFacts(facts);
  facts->InUse = (e.Bits & kInUse) != 0;
  facts->Directory = (e.Bits & kDirectory) != 0;
  facts->HasData = (e.Bits & kHasData) != 0;
  facts->Resident = (e.Bits & kResident) != 0;
  facts->Attributes = e.Attributes;
  facts->CreationTime = e.CreationTime;
  facts->ModificationTime = e.ModificationTime;
  facts->AccessTime = e.AccessTime;
  facts->DataFlags = e.DataFlags;
  facts->DataSize = e.DataSize;
  facts->InitializedSize = e.InitializedSize;
  const auto first = m_Runs.begin() + static_cast<std::ptrdiff_t>(e.FirstRun);
  facts->Runs.assign(first, first + static_cast<std::ptrdiff_t>(e.RunCount));
  if ((e.Bits & kHasStreams) != 0) {
    // Kept in record order, as the walk met them.
    const auto it = std::lower_bound(m_Streams.begin(), m_Streams.end(), record,
                                     [](const auto& kept, RecordNo r) { return kept.first < r; });
    if (it == m_Streams.end() || it->first != record) return false;
    facts->Streams = it->second;
  }
  return true;
}

void NoteRecordFacts(RecordNo record, MftFile& file, RecordFacts* facts, MftBitmap* tree_records) {
  const BaseRecordShape shape = ShapeOf(file);
  const std::uint16_t flags = bytes::ReadOr<std::uint16_t>(file.Bytes(), ntfs::record::kFlags, 0);
  // The build reads a record to learn whether it has an index root, and stops on
  // one it cannot walk: only a whole base record without an attribute list and
  // without an index root is a file it would drop unread.
  const bool file_only =
      shape.Whole && !shape.AttributeList && !shape.IndexRoot && (flags & ntfs::record::kFlagDirectory) == 0;
  if (tree_records != nullptr && !file_only) tree_records->AddRange(record, 1);
  // Facts that need extension records, or a walk that would report damage, are left
  // to the reader that asks for them.
  if (facts == nullptr || !shape.Whole || shape.AttributeList) return;
  // One per thread, its lists' room reused from record to record.
  static thread_local FileFacts found;
  ClearFacts(&found);
  FactsFault quiet;
  quiet.Quiet = true;
  file.SetBaseOnly(true);
  const bool read = FactsOfRecord(record, file, &found, quiet);
  file.SetBaseOnly(false);
  if (read) facts->Keep(record, found);
}

FactsWalk CollectRecordFacts(IO* io, std::uint16_t sectors_per_cluster, const MftBitmap& records,
                             RecordFacts* facts, MftBitmap* tree_records, IProgress* progress) {
  MftAccess mft;
  const std::int64_t total = records.GetTotalRecords();
  if (!mft.Init(io)) {
    GetLogFile()->Log("%s: Initialize $MFT to fail.", SRCPOS);
    if (progress != nullptr) progress->SetInfoCode(info::kInitMftFailed);
    return FactsWalk::kReadFailed;
  }
  mft.SetWalkOnly(true);
  if (facts != nullptr && !facts->Reset(std::min(total, records.EndOfUsed()))) return FactsWalk::kPartial;
  std::int64_t read = 0;
  // One record object for the walk, its buffers reused; NoteRecordFacts leaves it
  // walking whole records, as a fresh one does.
  MftFile file(io, sectors_per_cluster);
  for (const RecordExtent& extent : records.Extents()) {
    // Records the bitmap marks in use past its own bits are the build's to meet.
    if (extent.First + extent.Count > total && tree_records != nullptr) {
      const RecordNo from = std::max(extent.First, total);
      tree_records->AddRange(from, extent.First + extent.Count - from);
    }
    const std::int64_t end = std::min(extent.First + extent.Count, total);
    for (RecordNo record = extent.First; record < end; ++record) {
      if (++read % kCollectStride == 0) {
        mft.ClearCache();
        // The readers after it see the cancel and stop with its code.
        if (progress != nullptr && progress->IsCancelRequested()) return FactsWalk::kPartial;
      }
      if (mft.ReadRecord(record, &file, false)) {
        NoteRecordFacts(record, file, facts, tree_records);
        continue;
      }
      // A record past $MFT's data is damage for the readers to name; a transfer the
      // disk refused stops here, as it would stop them.
      if (mft.FindRun(record) != nullptr) {
        GetLogFile()->Log("%s: Failed to read the file record, FrNumber:%" PRId64 ".", SRCPOS, record);
        if (progress != nullptr) progress->SetInfoCode(info::kReadRecordFailed);
        return FactsWalk::kReadFailed;
      }
      if (tree_records != nullptr) tree_records->AddRange(record, 1);
    }
  }
  return FactsWalk::kWhole;
}

bool DirectoryReader::ReadFacts(RecordNo record, FileFacts* facts) {
  if (m_Known != nullptr && m_Known->Find(record, facts)) return true;
  ClearFacts(facts);
  MftFile file(m_Io, m_S);
  if (!m_Mft->ReadRecord(record, &file, false)) {
    GetLogFile()->Log("%s: Failed to read the file record, FrNumber:%" PRId64 ".", SRCPOS, record);
    SetInfoCode(info::kReadRecordFailed);
    return false;
  }
  FactsFault fault;
  fault.Progress = m_Progress;
  return FactsOfRecord(record, file, facts, fault);
}
