// The directory index tree: walks every directory index from the root (record 5)
// down and keeps one node per directory with the runs of its index buffers.
//
// The walk does not follow the B-tree: it takes every entry of the index root and of
// every INDX block of a directory in storage order and treats each distinct file
// reference as a child. Children are visited depth first with an explicit stack, so
// the depth of the directory hierarchy never reaches the machine stack, and a
// directory met a second time (a cycle, or one directory filed in two places) stops
// the build: a tree that held it twice would give the FAT32 builder one directory
// with two parents.
#include "engine/ntfs/indextree.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include "Bytes"
#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/fixup.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "platform/platform.h"

namespace {

// The stage text is refreshed at most this often while the tree is built.
constexpr std::uint32_t kProgressIntervalMs = 3000;
// Calls between two reads of the clock by a progress report made for every item.
constexpr std::uint32_t kClockStride = 64;
// One read of index buffers moves at most this many sectors (8 MiB), however long
// the run: the length comes from the disk and must not size an allocation.
constexpr std::int64_t kMaxPieceSectors = 16384;
// An index entry's fixed part: file reference, entry length, key length, flags.
constexpr std::size_t kEntryHeaderSize = ntfs::indexentry::kKey;
// The index header of an index root: first-entry offset, bytes in use, allocated
// size, flags (at 0x0C of the header) and padding.
constexpr std::size_t kRootFlagsInHeader = ntfs::indexroot::kFlags - ntfs::indexroot::kHeader;
// The name of the directory index: "$I30", four UTF-16 units at 0x18 of the
// (resident) index root attribute.
constexpr std::size_t kIndexNameOffset = 0x18;
constexpr char16_t kDirectoryIndexName[] = u"$I30";
constexpr std::size_t kDirectoryIndexNameLength = 4;

// min(done, total) x 100 / total as a whole number, for any positive total.
int Percent(std::int64_t done, std::int64_t total) {
  done = std::min(done, total);
  if (done <= std::numeric_limits<std::int64_t>::max() / 100) return static_cast<int>(done * 100 / total);
  return static_cast<int>(std::min<std::int64_t>(done / (total / 100), 100));
}

bool IsDirectoryIndexName(const Attribute& attribute) {
  if (attribute.NameLength() != kDirectoryIndexNameLength) return false;
  for (std::size_t i = 0; i < kDirectoryIndexNameLength; ++i) {
    const auto unit = bytes::U16(attribute.Bytes(), kIndexNameOffset + 2 * i);
    if (!unit || *unit != static_cast<std::uint16_t>(kDirectoryIndexName[i])) return false;
  }
  return true;
}

bool HasIndxSignature(bytes::Span block) {
  return bytes::Equals(block, ntfs::indx::kSignature, ntfs::indx::kMagic, sizeof ntfs::indx::kMagic);
}

// Where a walk over index entries stopped.
enum class EntryWalk {
  kDone,     // a last entry, or the end of the entries
  kDamaged,  // an entry that does not lie inside the entries, or is shorter than its header
};

// Walks the entries of [begin, end) of `node` and hands each entry that names a file
// that is not a system file (nor the directory's own "." entry) to `visit` (entry
// offset, entry length, key length, record), which answers false for damage it finds
// in the entry. The caller has checked that end lies inside the buffer. An entry's
// lengths come from the disk: one that leaves the entries ends the walk as damage, so
// it can neither loop nor read outside.
template <typename Visit>
EntryWalk WalkEntries(bytes::Span node, std::size_t begin, std::size_t end, Visit visit,
                      std::size_t* damaged_at) {
  std::size_t pos = begin;
  while (pos < end) {
    *damaged_at = pos;
    if (!bytes::Fits(end, pos, kEntryHeaderSize)) return EntryWalk::kDamaged;
    const std::uint64_t reference = bytes::ReadOr<std::uint64_t>(node, pos + ntfs::indexentry::kReference, 0);
    const std::uint16_t length = bytes::ReadOr<std::uint16_t>(node, pos + ntfs::indexentry::kLength, 0);
    const std::uint16_t key_length =
        bytes::ReadOr<std::uint16_t>(node, pos + ntfs::indexentry::kKeyLength, 0);
    if (length <= ntfs::indexentry::kLastEntryMaxLength && key_length == 0) return EntryWalk::kDone;
    if (length < kEntryHeaderSize || !bytes::Fits(end, pos, length)) return EntryWalk::kDamaged;
    if (key_length > length - kEntryHeaderSize) return EntryWalk::kDamaged;
    const RecordNo record = ntfs::RecordOfReference(reference);
    if (record >= ntfs::kFirstUserRecord && !visit(pos, key_length, record)) return EntryWalk::kDamaged;
    pos += length;
  }
  return EntryWalk::kDone;
}

// Collects the record numbers of the entries.
struct RecordCollector {
  std::vector<RecordNo>* records;
  bool operator()(std::size_t, std::uint16_t, RecordNo record) const {
    records->push_back(record);
    return true;
  }
};

// Collects the $FILE_NAME keys of the entries; a key too short for its own name is
// damage.
struct KeyCollector {
  bytes::Span node;
  std::vector<IndexKey>* keys;
  bool operator()(std::size_t pos, std::uint16_t key_length, RecordNo record) const {
    const std::size_t key = pos + ntfs::indexentry::kKey;
    if (key_length < ntfs::filename::kName) return false;
    const std::uint8_t name_length = bytes::ReadOr<std::uint8_t>(node, key + ntfs::filename::kNameLength, 0);
    if (ntfs::filename::kName + 2u * name_length > key_length) return false;
    IndexKey out;
    out.Record = record;
    out.Namespace = bytes::ReadOr<std::uint8_t>(node, key + ntfs::filename::kNamespace, 0);
    out.Flags = bytes::ReadOr<std::uint32_t>(node, key + ntfs::filename::kFlags, 0);
    out.DataSize = bytes::ReadOr<std::uint64_t>(node, key + ntfs::filename::kDataSize, 0);
    out.Name.reserve(name_length);
    for (std::size_t i = 0; i < name_length; ++i) {
      out.Name.push_back(
          static_cast<char16_t>(bytes::ReadOr<std::uint16_t>(node, key + ntfs::filename::kName + 2 * i, 0)));
    }
    keys->push_back(std::move(out));
    return true;
  }
};

template <typename Result>
Result Damaged(Result entries, const char* what, std::size_t offset) {
  entries.Damage = what;
  entries.DamageOffset = offset;
  return entries;
}

}  // namespace

namespace {

// The index root's header and where its entries run; null when they are whole.
template <typename Result, typename MakeVisit>
Result ParseRootValue(bytes::Span value, MakeVisit make_visit) {
  // The value holds an index header and the entries after it. Every offset and length
  // in it comes from the disk and is checked against the value.
  Result entries;
  if (value.size() < ntfs::indexroot::kHeader + ntfs::indexheader::kSize) {
    return Damaged(std::move(entries), "index root too short", value.size());
  }
  const bytes::Span header = value.subspan(ntfs::indexroot::kHeader);
  const std::uint32_t first_entry = bytes::ReadOr<std::uint32_t>(header, 0, 0);
  const std::uint32_t in_use = bytes::ReadOr<std::uint32_t>(header, 4, 0);
  if (first_entry >= header.size() || in_use > header.size()) {
    return Damaged(std::move(entries), "index root header", first_entry);
  }
  entries.HasIndexBuffers =
      bytes::ReadOr<std::uint8_t>(header, kRootFlagsInHeader, 0) == ntfs::indexroot::kHasIndexBuffers;

  // The entries run to the end of the value: the attribute ends there but for its
  // alignment padding.
  std::size_t damaged_at = 0;
  if (WalkEntries(header, first_entry, header.size(), make_visit(header, entries), &damaged_at) ==
      EntryWalk::kDamaged) {
    return Damaged(std::move(entries), "index root entry", ntfs::indexroot::kHeader + damaged_at);
  }
  return entries;
}

template <typename Result, typename MakeVisit>
Result ParseBlock(bytes::MutableSpan block, MakeVisit make_visit) {
  // Only blocks that the directory's $I30 bitmap marks in use come here: each must
  // be a whole INDX block. One the FAT32 build has overwritten, or one a write cut
  // short, would otherwise drop the names it holds without a word.
  Result entries;
  if (!HasIndxSignature(block)) return Damaged(std::move(entries), "no INDX signature", 0);
  if (block.size() < ntfs::indx::kHeader + ntfs::indexheader::kSize) {
    return Damaged(std::move(entries), "INDX header", block.size());
  }
  if (!ntfs::RemoveUpdateSequence(block)) {
    return Damaged(std::move(entries), "INDX update sequence",
                   bytes::ReadOr<std::uint16_t>(block, ntfs::indx::kUsaOffset, 0));
  }

  const std::uint32_t first_entry = bytes::ReadOr<std::uint32_t>(block, ntfs::indx::kFirstEntry, 0);
  const std::uint32_t in_use = bytes::ReadOr<std::uint32_t>(block, ntfs::indx::kBytesInUse, 0);
  const std::size_t room = block.size() - ntfs::indx::kHeader;
  if (first_entry >= room || in_use > room) return Damaged(std::move(entries), "INDX header", first_entry);
  std::size_t damaged_at = 0;
  const bytes::Span node = bytes::Span(block).subspan(ntfs::indx::kHeader);
  if (WalkEntries(node, first_entry, in_use, make_visit(node, entries), &damaged_at) == EntryWalk::kDamaged) {
    return Damaged(std::move(entries), "INDX entry", ntfs::indx::kHeader + damaged_at);
  }
  return entries;
}

auto RecordsOf = [](bytes::Span, IndexNodeEntries& entries) { return RecordCollector{&entries.Records}; };
auto KeysOf = [](bytes::Span node, IndexNodeKeys& keys) { return KeyCollector{node, &keys.Keys}; };

}  // namespace

IndexNodeEntries ParseIndexRootValue(bytes::Span value) {
  return ParseRootValue<IndexNodeEntries>(value, RecordsOf);
}

IndexNodeEntries ParseIndexBlockEntries(bytes::MutableSpan block) {
  return ParseBlock<IndexNodeEntries>(block, RecordsOf);
}

IndexNodeKeys ParseIndexRootKeys(bytes::Span value) {
  return ParseRootValue<IndexNodeKeys>(value, KeysOf);
}

IndexNodeKeys ParseIndexBlockKeys(bytes::MutableSpan block) {
  return ParseBlock<IndexNodeKeys>(block, KeysOf);
}

// The record numbers of one directory's entries in first-seen order, each once. A
// record is named twice in one directory by its DOS name or by a hard link: the
// numbers are kept as they come and their repeats dropped once, through a sorted
// copy, not through a hash set that allocates a node for every entry.
class IndexTree::ChildList {
 public:
  void Add(RecordNo record) { m_Records.push_back(record); }
  bool Empty() const { return m_Records.empty(); }
  std::vector<RecordNo> Take() {
    std::vector<RecordNo> sorted = m_Records;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return std::move(m_Records);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<bool> taken(sorted.size(), false);
    std::vector<RecordNo> once;
    once.reserve(sorted.size());
    for (const RecordNo record : m_Records) {
      const auto at =
          static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), record) - sorted.begin());
      if (taken[at]) continue;
      taken[at] = true;
      once.push_back(record);
    }
    m_Records.clear();
    return once;
  }

 private:
  std::vector<RecordNo> m_Records;
};

// What building one node decided.
enum class IndexTree::NodeResult {
  kFailed,   // the whole build fails (the code is set)
  kDropped,  // not a directory, or a record not in use: no node
  kLeaf,     // a directory without subdirectory candidates
  kParent,   // a directory whose children are still to be built
};

// One directory whose children are being built: the state a recursive build keeps
// on the machine stack, kept on the heap instead.
struct IndexTree::Frame {
  IndexNode* Node = nullptr;
  std::vector<RecordNo> Children;
  std::size_t Next = 0;
  IndexNode* LastKept = nullptr;
};

IndexTree::~IndexTree() {
  FreeTree();
}

void IndexTree::FreeTree() {
  // Post-order without recursion: step down into the first child, unlinking it from
  // its parent on the way, and delete a node once it has no children left.
  IndexNode* node = m_Root;
  m_Root = nullptr;
  while (node != nullptr) {
    if (IndexNode* child = node->FirstChild) {
      node->FirstChild = child->NextSibling;
      node = child;
      continue;
    }
    IndexNode* parent = node->Parent;
    delete node;
    node = parent;
  }
}

bool IndexTree::BuildTree(IO* io, std::uint16_t sectors_per_cluster, std::int64_t expected_total,
                          MftBitmap* bitmap, IProgress* progress) {
  m_Progress = progress;
  if (m_Progress != nullptr && m_Check == nullptr) {
    m_Progress->SetCancelAllowed(1);
    m_Progress->SetStageText(u"正在建立索引...");
  }

  m_Io = io;
  m_SectorsPerCluster = sectors_per_cluster;
  m_ExpectedTotal = expected_total > 0 ? expected_total : 1;
  m_Visited = 0;
  m_Bitmap = bitmap;
  m_BitmapTaken = false;
  m_HasReported = false;
  m_Directories.clear();
  FreeTree();

  m_TotalClusters = VolumeClusters(io);
  if (!m_Mft.Init(io)) {
    GetLogFile()->Log("%s: Initialize $MFT to fail.", SRCPOS);
    SetInfoCode(info::kInitMftFailed);
    m_Bitmap = nullptr;  // still the caller's
    return false;
  }
  m_BitmapTaken = true;

  bool built = false;
  if (m_Bitmap == nullptr) {
    GetLogFile()->Log("%s: The $MFT bitmap is missing.", SRCPOS);
    SetInfoCode(info::kInitMftBitmapFailed);
  } else if (m_SectorsPerCluster == 0) {
    GetLogFile()->Log("%s: The cluster size invalid.", SRCPOS);
    SetInfoCode(info::kBootParamsInvalid);
  } else {
    built = BuildFromRoot();
  }

  delete m_Bitmap;
  m_Bitmap = nullptr;
  m_Directories.clear();
  m_Mft.ClearCache();
  if (!built) {
    FreeTree();
    GetLogFile()->Log("%s: Failed to build index note.", SRCPOS);
    return false;
  }
  if (m_Progress != nullptr && m_Check == nullptr) m_Progress->SetStageText(u" ");
  return true;
}

bool IndexTree::CheckTree(IO* io, std::uint16_t sectors_per_cluster, std::int64_t expected_total,
                          std::unique_ptr<MftBitmap> directories, const IndexTreeCheck& check,
                          IProgress* progress) {
  m_Check = &check;
  MftBitmap* bitmap = directories.release();
  const bool built = BuildTree(io, sectors_per_cluster, expected_total, bitmap, progress);
  if (!m_BitmapTaken) delete bitmap;
  if (!built || !check.KeepTree) FreeTree();
  m_Check = nullptr;
  return built;
}

bool IndexTree::BuildFromRoot() {
  m_Root = new IndexNode;
  std::vector<RecordNo> children;
  const NodeResult root = BuildNode(m_Root, ntfs::kRecordRoot, -1, &children);
  if (root == NodeResult::kFailed) return false;
  if (root == NodeResult::kDropped) {
    // Without an index root in record 5 there is no directory tree to convert.
    GetLogFile()->Log("%s: The root directory (record %" PRId64 ") has no index root.", SRCPOS,
                      ntfs::kRecordRoot);
    SetInfoCode(info::kInvalidFileSystem);
    return false;
  }
  if (root != NodeResult::kParent) return true;

  // Depth first, children in list order: the top frame is the directory whose next
  // child is built; a child with children of its own is linked and pushed, so its
  // whole subtree is built before its next sibling.
  std::vector<Frame> stack;
  stack.push_back(Frame{m_Root, std::move(children), 0, nullptr});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.Next == top.Children.size()) {
      stack.pop_back();
      continue;
    }
    const RecordNo record = top.Children[top.Next++];
    auto child = std::make_unique<IndexNode>();
    child->Parent = top.Node;
    std::vector<RecordNo> grandchildren;
    const NodeResult result = BuildNode(child.get(), record, top.Node->RecordNumber, &grandchildren);
    if (result == NodeResult::kFailed) return false;
    if (result == NodeResult::kDropped) continue;
    IndexNode* kept = child.release();
    if (top.LastKept == nullptr) {
      top.Node->FirstChild = kept;
    } else {
      top.LastKept->NextSibling = kept;
    }
    top.LastKept = kept;
    // `top` is not used after this: the push may move the frames.
    if (result == NodeResult::kParent) stack.push_back(Frame{kept, std::move(grandchildren), 0, nullptr});
  }
  return true;
}

// Builds the node of record `record` up to its children: decides whether it is a
// directory, fills its record number and index runs, and hands back the records of
// its entries for the caller to build.
IndexTree::NodeResult IndexTree::BuildNode(IndexNode* node, RecordNo record, RecordNo parent,
                                           std::vector<RecordNo>* children) {
  if (m_Progress != nullptr && m_Progress->IsCancelRequested()) {
    GetLogFile()->Log("%s: User cancel operations.", SRCPOS);
    SetInfoCode(info::kCancelled);
    return NodeResult::kFailed;
  }
  ++m_Visited;
  ReportProgress();

  if (m_Directories.count(record) != 0) {
    GetLogFile()->Log("%s: Directory record %" PRId64 " is named again by directory record %" PRId64
                      ": a cycle, or a directory in two places.",
                      SRCPOS, record, parent);
    SetInfoCode(info::kInvalidFileSystem);
    return NodeResult::kFailed;
  }
  if (m_Check != nullptr && m_Check->RecordsInUse != nullptr && record != ntfs::kRecordRoot &&
      !m_Check->RecordsInUse->IsUsed(record, 1)) {
    GetLogFile()->Log("%s: Directory record %" PRId64 " names record %" PRId64 ", which is not in use.",
                      SRCPOS, parent, record);
    SetInfoCode(info::kInvalidFileSystem);
    return NodeResult::kFailed;
  }
  if (record != ntfs::kRecordRoot && !m_Bitmap->IsUsed(record, 1)) return NodeResult::kDropped;

  MftFile file(m_Io, m_SectorsPerCluster);
  ChildList entries;
  bool is_directory = false;
  bool has_buffers = false;
  if (!ReadDirectoryEntries(record, &file, &entries, &is_directory, &has_buffers)) return NodeResult::kFailed;
  if (is_directory) m_Directories.insert(record);

  std::vector<RunEntry> runs;
  if (has_buffers) {
    if (!CollectIndexRuns(record, &file, &runs)) return NodeResult::kFailed;
    if (!ReadIndexBuffers(record, &file, runs, &entries)) return NodeResult::kFailed;
  }

  if (entries.Empty() && !is_directory) return NodeResult::kDropped;
  node->RecordNumber = record;
  node->IndexRuns = std::move(runs);
  if (entries.Empty()) return NodeResult::kLeaf;
  *children = entries.Take();
  return NodeResult::kParent;
}

bool IndexTree::ReadDirectoryEntries(RecordNo record, MftFile* file, ChildList* children, bool* is_directory,
                                     bool* has_buffers) {
  *is_directory = false;
  *has_buffers = false;
  if (!m_Mft.ReadRecord(record, file, false)) {
    GetLogFile()->Log("%s: Failed to read the file record, FrNumber:%" PRId64 ".", SRCPOS, record);
    SetInfoCode(info::kReadRecordFailed);
    return false;
  }

  Attribute root = file->FirstAttribute();
  while (root && root.Type() != ntfs::kAttrIndexRoot) root = file->NextAttribute();
  if (!root && file->WalkFailed()) {
    // A record in use that cannot be walked to its end may be a directory whose
    // index root lies behind the damage: dropping it as a file would drop the
    // whole subtree from the FAT32 volume.
    GetLogFile()->Log("%s: The file record %" PRId64 " is damaged or invalid.", SRCPOS, record);
    SetInfoCode(info::kInvalidFileSystem);
    return false;
  }
  if (!root) return true;  // no index root: a file
  *is_directory = true;
  if (!IsDirectoryIndexName(root)) return true;

  const IndexNodeEntries entries = ParseIndexRootValue(root.Value());
  if (entries.Damage != nullptr) return IndexDamaged(record, entries.Damage, entries.DamageOffset);
  *has_buffers = entries.HasIndexBuffers;
  if (*has_buffers && !IndexRootBlockSizeReadable(root.Value()))
    return IndexDamaged(record, "an index block size other than 4096", ntfs::indexroot::kIndexBlockSize);
  for (const RecordNo child : entries.Records) children->Add(child);
  return true;
}

bool IndexTree::CollectIndexRuns(RecordNo record, MftFile* file, std::vector<RunEntry>* runs) {
  for (Attribute a = file->FirstAttribute(); a; a = file->NextAttribute()) {
    if (a.Type() != ntfs::kAttrIndexAllocation || !a.IsNonResident()) continue;
    DataRun data_run;
    const bool decoded = data_run.InitFromAttribute(a.Bytes()) && data_run.GetRunCount() > 0;
    if (!decoded || !IndexRunsReadable(data_run.Runs())) {
      GetLogFile()->Log("%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.", SRCPOS,
                        record, static_cast<unsigned>(a.Id()));
      SetInfoCode(info::kDataRunFailed);
      return false;
    }
    runs->insert(runs->end(), data_run.Runs().begin(), data_run.Runs().end());
  }
  if (file->WalkFailed()) {
    // Index buffers behind the damage would go unread, and their entries with them.
    GetLogFile()->Log("%s: The file record %" PRId64 " is damaged or invalid.", SRCPOS, record);
    SetInfoCode(info::kInvalidFileSystem);
    return false;
  }
  return true;
}

// Index buffers are read from LCN x sectors per cluster for length x sectors per
// cluster sectors: a sparse run has no place to read, and a run whose sector numbers
// overflow has none either.
bool IndexTree::IndexRunsReadable(const std::vector<RunEntry>& runs) const {
  // A run past the volume would read as zeros on a device (a read past its end
  // succeeds with nothing read), and blocks without "INDX" are skipped: the entries
  // there would vanish without a word.
  const std::int64_t limit =
      std::min(std::numeric_limits<std::int64_t>::max() / m_SectorsPerCluster, m_TotalClusters);
  return std::all_of(runs.begin(), runs.end(), [limit](const RunEntry& run) {
    return run.Lcn >= 0 && run.Length > 0 && run.Lcn <= limit && run.Length <= limit - run.Lcn;
  });
}

// The data of all runs is one byte stream cut into 4096-byte INDX blocks: a block may
// begin in one run and end in the next. A partial block after the last run is not
// parsed; the $I30 bitmap says which blocks hold index entries.
bool IndexTree::ReadIndexBuffers(RecordNo record, MftFile* file, const std::vector<RunEntry>& runs,
                                 ChildList* children) {
  // The root says that index blocks exist: without them its entries' subtrees are gone.
  if (runs.empty()) return IndexDamaged(record, "no index allocation", 0);
  IndexBlockBitmap bitmap;
  if (const char* damage = bitmap.Load(m_Io, m_SectorsPerCluster, m_TotalClusters, file,
                                       IndexBlockCount(runs, m_SectorsPerCluster))) {
    if (bitmap.FailedSector() >= 0) {
      SetInfoCode(info::kReadSectorFailed);
      GetLogFile()->Log("%s: Failed to read sector: %" PRId64, SRCPOS, bitmap.FailedSector());
      return false;
    }
    return IndexDamaged(record, damage, 0);
  }
  IndexBlockReader reader(m_Io, m_SectorsPerCluster);
  std::int64_t block_number = 0;
  const bool read = reader.Read(runs, [&](bytes::MutableSpan block) {
    if (!bitmap.InUse(block_number++)) return true;
    return ParseIndexBlock(record, block, children);
  });
  if (read) return true;
  if (reader.FailedSector() >= 0) {
    SetInfoCode(info::kReadSectorFailed);
    GetLogFile()->Log("%s: Failed to read sector: %" PRId64, SRCPOS, reader.FailedSector());
  }
  return false;
}

std::int64_t IndexBlockCount(const std::vector<RunEntry>& runs, std::uint16_t sectors_per_cluster) {
  std::int64_t sectors = 0;
  for (const RunEntry& run : runs)
    if (run.Length > 0 &&
        run.Length <= std::numeric_limits<std::int64_t>::max() / sectors_per_cluster - sectors)
      sectors += run.Length * sectors_per_cluster;
  return sectors / (ntfs::kIndexBlockSize / kSectorSize);
}

bool IndexRootBlockSizeReadable(bytes::Span root_value) {
  return bytes::ReadOr<std::uint32_t>(root_value, ntfs::indexroot::kIndexBlockSize, 0) ==
         ntfs::kIndexBlockSize;
}

bool IndexBlockBitmap::InUse(std::int64_t block) const {
  if (block < 0 || static_cast<std::uint64_t>(block / 8) >= m_Bits.size()) return false;
  return (m_Bits[static_cast<std::size_t>(block / 8)] >> (block % 8) & 1) != 0;
}

const char* IndexBlockBitmap::Load(IO* io, std::uint16_t sectors_per_cluster, std::int64_t volume_clusters,
                                   MftFile* file, std::int64_t blocks) {
  m_Bits.clear();
  m_FailedSector = -1;
  bool found = false;
  bool resident = false;
  std::int64_t size = -1;
  std::vector<RunEntry> runs;
  for (Attribute a = file->FirstAttribute(); a; a = file->NextAttribute()) {
    if (a.Type() != ntfs::kAttrBitmap || a.Name() != kDirectoryIndexName) continue;
    if (!a.IsNonResident()) {
      if (found) return "a second $I30 bitmap";
      const bytes::Span value = a.Value();
      if (value.size() != a.ValueLength()) return "a $I30 bitmap outside its attribute";
      m_Bits.assign(reinterpret_cast<const std::uint8_t*>(value.data()),
                    reinterpret_cast<const std::uint8_t*>(value.data()) + value.size());
      found = resident = true;
      continue;
    }
    if (resident) return "a second $I30 bitmap";
    found = true;
    DataRun pieces;
    if (!pieces.InitFromAttribute(a.Bytes()) || !pieces.Valid() || a.FirstVcn() < 0)
      return "the runs of the $I30 bitmap";
    for (RunEntry run : pieces.Runs()) {
      run.Vcn += a.FirstVcn();
      runs.push_back(run);
    }
    if (a.FirstVcn() == 0) size = a.DataSize();
  }
  if (file->WalkFailed()) return "a record that cannot be walked to its $I30 bitmap";
  if (!found) return "no $I30 bitmap";
  if (!resident) {
    if (size < 0) return "the size of the $I30 bitmap";
    if (const char* damage = ReadNonResident(io, sectors_per_cluster, volume_clusters, std::move(runs), size))
      return damage;
  }
  // Every bit set must name a block the allocation holds.
  for (std::int64_t byte = blocks / 8; static_cast<std::uint64_t>(byte) < m_Bits.size(); ++byte) {
    std::uint8_t bits = m_Bits[static_cast<std::size_t>(byte)];
    if (byte == blocks / 8) bits = static_cast<std::uint8_t>(bits >> (blocks % 8));
    if (bits != 0) return "a $I30 bitmap that marks a block past the index allocation in use";
  }
  return nullptr;
}

// The bitmap's first `size` bytes from its runs, in VCN order; every run must lie
// inside the volume and the runs must hold the bytes.
const char* IndexBlockBitmap::ReadNonResident(IO* io, std::uint16_t sectors_per_cluster,
                                              std::int64_t volume_clusters, std::vector<RunEntry> runs,
                                              std::int64_t size) {
  std::sort(runs.begin(), runs.end(), [](const RunEntry& a, const RunEntry& b) { return a.Vcn < b.Vcn; });
  const std::int64_t cluster_bytes = static_cast<std::int64_t>(sectors_per_cluster) * kSectorSize;
  std::int64_t held = 0;
  Vcn next = 0;
  for (const RunEntry& run : runs) {
    if (run.Vcn != next || run.Lcn < 0 || run.Length <= 0 || run.Lcn > volume_clusters - run.Length)
      return "a $I30 bitmap run outside the volume";
    next += run.Length;
    held += run.Length * cluster_bytes;
    if (held >= size) break;
  }
  if (size > held) return "a $I30 bitmap larger than its runs";
  m_Bits.assign(static_cast<std::size_t>(size), 0);
  std::vector<std::byte> piece;
  std::int64_t done = 0;
  for (const RunEntry& run : runs) {
    if (done >= size) break;
    const std::int64_t sectors =
        std::min(run.Length * sectors_per_cluster, (size - done + kSectorSize - 1) / kSectorSize);
    for (std::int64_t at = 0; at < sectors;) {
      const std::int64_t count = std::min(sectors - at, kMaxPieceSectors);
      piece.resize(static_cast<std::size_t>(count) * kSectorSize);
      if (!io->ReadSectors(piece.data(), run.Lcn * sectors_per_cluster + at, count)) {
        m_FailedSector = run.Lcn * sectors_per_cluster + at;
        return "an unreadable $I30 bitmap";
      }
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::int64_t>(size - done, count * kSectorSize));
      std::memcpy(m_Bits.data() + done, piece.data(), take);
      done += static_cast<std::int64_t>(take);
      at += count;
    }
  }
  return nullptr;
}

bool IndexBlockReader::Read(const std::vector<RunEntry>& runs,
                            const std::function<bool(bytes::MutableSpan)>& visit) {
  m_FailedSector = -1;
  std::vector<std::byte> block(ntfs::kIndexBlockSize);
  std::size_t filled = 0;
  std::vector<std::byte> piece;
  for (const RunEntry& run : runs) {
    const SectorNo first_sector = run.Lcn * m_S;
    const std::int64_t sectors = run.Length * m_S;
    for (std::int64_t done = 0; done < sectors;) {
      const std::int64_t count = std::min(sectors - done, kMaxPieceSectors);
      piece.resize(static_cast<std::size_t>(count) * kSectorSize);
      if (!m_Io->ReadSectors(piece.data(), first_sector + done, count)) {
        m_FailedSector = first_sector + done;
        return false;
      }
      done += count;
      for (std::size_t offset = 0; offset < piece.size();) {
        const std::size_t take = std::min(block.size() - filled, piece.size() - offset);
        std::memcpy(block.data() + filled, piece.data() + offset, take);
        filled += take;
        offset += take;
        if (filled < block.size()) continue;
        filled = 0;
        if (!visit(block)) return false;
      }
    }
  }
  return true;
}

bool IndexTree::ParseIndexBlock(RecordNo record, bytes::MutableSpan block, ChildList* children) {
  const IndexNodeEntries entries = ParseIndexBlockEntries(block);
  if (entries.Damage != nullptr) return IndexDamaged(record, entries.Damage, entries.DamageOffset);
  for (const RecordNo child : entries.Records) children->Add(child);
  return true;
}

// A damaged index makes the volume unusable for the conversion: the FAT32 directories
// would miss whatever the damaged part names.
bool IndexTree::IndexDamaged(RecordNo record, const char* what, std::size_t offset) {
  GetLogFile()->Log("%s: The directory index of record %" PRId64 " is damaged (%s at offset 0x%X).", SRCPOS,
                    record, what, static_cast<unsigned>(offset));
  SetInfoCode(info::kInvalidFileSystem);
  return false;
}

void IndexTree::ReportProgress() {
  if (m_Check != nullptr) {
    if (m_Check->Report != nullptr) m_Check->Report(m_Check->Context, Percent(m_Visited, m_ExpectedTotal));
    return;
  }
  if (m_Progress == nullptr) return;
  // Called for every record the build visits: the clock is read for some of them only.
  if (m_HasReported && ++m_ReportCalls % kClockStride != 0) return;
  const std::uint32_t now = plat::GetTickCount();
  if (m_HasReported && now - m_LastReportTick < kProgressIntervalMs) return;
  m_HasReported = true;
  m_LastReportTick = now;
  const int percent = Percent(m_Visited, m_ExpectedTotal);
  m_Progress->SetStageText(Format16("正在建立索引 (%d%%)...", percent).c_str());
  m_Progress->SetStagePercent(percent);
}

void IndexTree::SetInfoCode(int code) {
  if (m_Progress != nullptr) m_Progress->SetInfoCode(code);
}
