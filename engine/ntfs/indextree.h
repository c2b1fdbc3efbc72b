// The shape of the directory hierarchy: one node per directory, built by walking the
// directory indexes from the root (record 5) down. The FAT32 builder walks it to
// create the FAT directories.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Bytes"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"

class IO;
class IProgress;
class MftBitmap;
class MftFile;

struct IndexNode {
  IndexNode* Parent = nullptr;
  IndexNode* FirstChild = nullptr;
  IndexNode* NextSibling = nullptr;
  RecordNo RecordNumber = 0;
  // The runs of the directory's index allocation attributes, as decoded; empty when
  // the directory has only an index root.
  std::vector<RunEntry> IndexRuns;

  IndexNode* GetParent() const { return Parent; }
  IndexNode* GetFirstChild() const { return FirstChild; }
  IndexNode* GetNextSibling() const { return NextSibling; }
  RecordNo GetRecordNumber() const { return RecordNumber; }
  const std::vector<RunEntry>& GetIndexRuns() const { return IndexRuns; }
};

// What one node of a directory index holds: the record numbers of its entries that
// are not system files (nor the directory's own "." entry), in storage order with
// repeats, or what stopped the walk over them. The tree build and the parser fuzzers
// use these.
struct IndexNodeEntries {
  std::vector<RecordNo> Records;
  bool HasIndexBuffers = false;  // index root: its flags say that INDX blocks exist
  const char* Damage = nullptr;  // null: the node was read to its end
  std::size_t DamageOffset = 0;
};
// The entries of the resident value of a directory's index root.
IndexNodeEntries ParseIndexRootValue(bytes::Span value);
// The entries of one INDX block that the directory's bitmap marks in use, after
// removing its update sequence protection. A block without the "INDX" signature or
// with a torn or mismatched update sequence is damage.
IndexNodeEntries ParseIndexBlockEntries(bytes::MutableSpan block);

// The $FILE_NAME key of one index entry, as far as the FAT32 builder and the file scan
// use it. Sizes and flags there are what NTFS last copied into the index.
struct IndexKey {
  RecordNo Record = 0;
  std::uint8_t Namespace = 0;  // ntfs::filename::kPosix ... kWin32AndDos
  std::uint32_t Flags = 0;
  std::uint64_t DataSize = 0;
  std::u16string Name;
};
struct IndexNodeKeys {
  std::vector<IndexKey> Keys;
  bool HasIndexBuffers = false;
  const char* Damage = nullptr;  // an entry whose key cannot hold its name is damage too
  std::size_t DamageOffset = 0;
};
IndexNodeKeys ParseIndexRootKeys(bytes::Span value);
IndexNodeKeys ParseIndexBlockKeys(bytes::MutableSpan block);

// The data of a directory's index runs read as one byte stream cut into 4096-byte
// INDX blocks: a block may begin in one run and end in the next; a partial block
// after the last run is not handed on. Reads of at most 8 MiB.
class IndexBlockReader {
 public:
  IndexBlockReader(IO* io, std::uint16_t sectors_per_cluster) : m_Io(io), m_S(sectors_per_cluster) {}
  // Hands every whole block to `visit`; false when a read fails (FailedSector says
  // where) or when `visit` answers false.
  bool Read(const std::vector<RunEntry>& runs, const std::function<bool(bytes::MutableSpan)>& visit);
  SectorNo FailedSector() const { return m_FailedSector; }

 private:
  IO* m_Io;
  std::uint16_t m_S;
  SectorNo m_FailedSector = -1;
};

// Which INDX blocks of a directory's index allocation are in use: its $I30 bitmap
// attribute (type 0xB0), one bit per 4096-byte block in stream order. Blocks it marks
// free may hold anything; a block it marks in use must be a whole INDX block.
class IndexBlockBitmap {
 public:
  // Reads the bitmap of the directory `file` (walked across its extension records)
  // for an allocation of `blocks` whole blocks. Null on success; otherwise what is
  // damaged: no bitmap, one that does not lie inside the volume of `volume_clusters`
  // clusters, or one that marks a block past the allocation in use. A read failure
  // says so too, with FailedSector() set.
  const char* Load(IO* io, std::uint16_t sectors_per_cluster, std::int64_t volume_clusters, MftFile* file,
                   std::int64_t blocks);
  bool InUse(std::int64_t block) const;
  SectorNo FailedSector() const { return m_FailedSector; }

 private:
  const char* ReadNonResident(IO* io, std::uint16_t sectors_per_cluster, std::int64_t volume_clusters,
                              std::vector<RunEntry> runs, std::int64_t size);
  std::vector<std::uint8_t> m_Bits;
  SectorNo m_FailedSector = -1;
};

// The whole 4096-byte blocks of a directory's index runs.
std::int64_t IndexBlockCount(const std::vector<RunEntry>& runs, std::uint16_t sectors_per_cluster);
// The index block size an index root value names; the engine reads every block as
// 4096 bytes, so a directory whose root names another size cannot be read.
bool IndexRootBlockSizeReadable(bytes::Span root_value);

// What a walk that only checks the tree, before anything is written, asks beyond the
// build: every entry must name a record in use (a stale entry would become a FAT32
// entry for clusters nobody owns), and the caller words the progress itself.
struct IndexTreeCheck {
  // The records in use; an entry naming any other record is damage.
  const MftBitmap* RecordsInUse = nullptr;
  // Replaces the build's stage texts and percentages: the share of the expected
  // directories visited so far.
  void (*Report)(void* context, int percent) = nullptr;
  void* Context = nullptr;
  // Leaves the tree built when the walk passes, as BuildTree leaves it (GetRoot).
  bool KeepTree = false;
};

class IndexTree {
 public:
  IndexTree() = default;
  ~IndexTree();
  IndexTree(const IndexTree&) = delete;
  IndexTree& operator=(const IndexTree&) = delete;

  // Frees any previous tree and builds a new one. Takes ownership of `bitmap` (a
  // loaded bitmap of the same volume) and deletes it when the build ends, except
  // when $MFT cannot be initialised.
  bool BuildTree(IO* io, std::uint16_t sectors_per_cluster, std::int64_t expected_total, MftBitmap* bitmap,
                 IProgress* progress);
  // Walks the tree exactly as BuildTree does, with the checks of `check`, and frees
  // it again unless `check` keeps it; `directories` is the bitmap BuildTree would
  // take over. True when the tree could be built; otherwise the code is on the
  // progress object. A kept tree is the one BuildTree builds from the same bitmap.
  bool CheckTree(IO* io, std::uint16_t sectors_per_cluster, std::int64_t expected_total,
                 std::unique_ptr<MftBitmap> directories, const IndexTreeCheck& check, IProgress* progress);
  IndexNode* GetRoot() const { return m_Root; }
  void FreeTree();

 private:
  class ChildList;
  struct Frame;
  enum class NodeResult;

  bool BuildFromRoot();
  NodeResult BuildNode(IndexNode* node, RecordNo record, RecordNo parent, std::vector<RecordNo>* children);
  bool ReadDirectoryEntries(RecordNo record, MftFile* file, ChildList* children, bool* is_directory,
                            bool* has_buffers);
  bool CollectIndexRuns(RecordNo record, MftFile* file, std::vector<RunEntry>* runs);
  bool IndexRunsReadable(const std::vector<RunEntry>& runs) const;
  bool ReadIndexBuffers(RecordNo record, MftFile* file, const std::vector<RunEntry>& runs,
                        ChildList* children);
  bool ParseIndexBlock(RecordNo record, bytes::MutableSpan block, ChildList* children);
  bool IndexDamaged(RecordNo record, const char* what, std::size_t offset);
  void ReportProgress();
  void SetInfoCode(int code);

  IndexNode* m_Root = nullptr;
  IO* m_Io = nullptr;
  MftAccess m_Mft;
  std::int64_t m_ExpectedTotal = 1;
  std::int64_t m_Visited = 0;
  IProgress* m_Progress = nullptr;
  // The pacing of the stage text: a build's first report is always made, later ones
  // only when the interval has passed.
  bool m_HasReported = false;
  std::uint32_t m_LastReportTick = 0;
  std::uint32_t m_ReportCalls = 0;  // the clock is read once in kClockStride calls
  std::uint16_t m_SectorsPerCluster = 0;
  std::int64_t m_TotalClusters = 0;  // of the volume, from its boot sector
  MftBitmap* m_Bitmap = nullptr;
  // Set once the build has taken the bitmap over (it keeps it when $MFT fails).
  bool m_BitmapTaken = false;
  // Null for a build; the checks of CheckTree while it runs.
  const IndexTreeCheck* m_Check = nullptr;
  // The directories built so far: an entry naming one of them again is a cycle, or
  // a directory filed in two places.
  std::unordered_set<RecordNo> m_Directories;
};
