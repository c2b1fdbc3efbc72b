// Reading one directory of the NTFS volume as the FAT32 builder and the file scan
// need it: its entries grouped by record with their names, and the facts of a file
// record (attribute flags, data size and runs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/ntfs/datarun.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/layout.h"

class IO;
class IProgress;
class MftAccess;
class MftBitmap;
class MftFile;

// One record listed in a directory, with its names there.
struct ListedRecord {
  RecordNo Record = 0;
  std::u16string LongName;                 // the first Win32, POSIX or combined name
  std::u16string DosName;                  // the DOS (or combined) name, or empty
  std::vector<std::u16string> ExtraLinks;  // further long names of the record here: hard links
};

// A named $DATA attribute of a record: an alternate data stream.
struct NamedStream {
  std::u16string Name;
  std::uint64_t Size = 0;  // the data size of the stream
};

// What a file record says about the file.
struct FileFacts {
  bool InUse = false;
  bool Directory = false;
  std::uint32_t Attributes = 0;  // of $STANDARD_INFORMATION
  // Creation, modification and last access time, in 100 ns units since 1601-01-01
  // 00:00 UTC: of $STANDARD_INFORMATION, or of the first $FILE_NAME where the record
  // has no $STANDARD_INFORMATION.
  std::uint64_t CreationTime = 0;
  std::uint64_t ModificationTime = 0;
  std::uint64_t AccessTime = 0;
  bool HasData = false;          // an unnamed $DATA attribute
  bool Resident = false;
  std::uint16_t DataFlags = 0;  // the attribute flags of its pieces, or'ed
  std::uint64_t DataSize = 0;
  std::uint64_t InitializedSize = 0;
  std::vector<RunEntry> Runs;  // absolute VCNs, in VCN order
  std::vector<NamedStream> Streams;  // each named data stream once, in record order
};

// The facts of file records, kept by record number from one walk over $MFT in record
// order, so that a walk over the directories that follows, while nothing writes to
// the volume, finds them without reading each record again. A record is kept only
// when its facts read without a fault; any other is read again when it is asked for,
// and reported then as before. About 64 bytes a record of $MFT.
class RecordFacts {
 public:
  // Room for the records [0, records); false (and empty) when the memory is missing.
  bool Reset(std::int64_t records);
  void Clear();
  void Keep(RecordNo record, const FileFacts& facts);
  // False when the record was not kept.
  bool Find(RecordNo record, FileFacts* facts) const;
  // A hint that Find follows soon for each record of a directory's listing: the facts
  // lie all over the table, so their entries are fetched into the CPU's cache at once
  // (their misses overlap), and then, once they have had time to arrive, the runs
  // they point to, which lie elsewhere.
  void Prefetch(const std::vector<ListedRecord>& listed) const {
    for (const ListedRecord& entry : listed)
      if (entry.Record >= 0 && static_cast<std::size_t>(entry.Record) < m_Entries.size())
        __builtin_prefetch(&m_Entries[static_cast<std::size_t>(entry.Record)]);
    for (const ListedRecord& entry : listed) {
      if (entry.Record < 0 || static_cast<std::size_t>(entry.Record) >= m_Entries.size()) continue;
      const Entry& e = m_Entries[static_cast<std::size_t>(entry.Record)];
      if (e.RunCount > 0 && e.FirstRun < m_Runs.size()) __builtin_prefetch(&m_Runs[e.FirstRun]);
    }
  }

 private:
  struct Entry {
    std::uint64_t CreationTime = 0;
    std::uint64_t ModificationTime = 0;
    std::uint64_t AccessTime = 0;
    std::uint64_t DataSize = 0;
    std::uint64_t InitializedSize = 0;
    std::uint32_t Attributes = 0;
    std::uint32_t FirstRun = 0;  // into m_Runs
    std::uint32_t RunCount = 0;
    std::uint16_t DataFlags = 0;
    std::uint8_t Bits = 0;  // kKept, kInUse, ...
  };
  std::vector<Entry> m_Entries;
  std::vector<RunEntry> m_Runs;
  // Files with named streams are few: their streams, in the order of the entries.
  std::vector<std::pair<RecordNo, std::vector<NamedStream>>> m_Streams;
};

// One walk over the records that `records` marks in use, in record order: the facts
// of each go to `facts`, and `tree_records` (empty on entry) receives every record
// the directory tree build must read: each one that is not shown to be a file by its
// own record (a directory, a record with an attribute list or an index root, one that
// cannot be read or walked). Given that bitmap, the build drops exactly the records it
// would drop after reading them. Writes no log line and sets no code: what it cannot
// read is left to the readers after it, which report it; only a transfer the disk
// refuses stops the walk (logged, with the code the readers would set: 208 for $MFT,
// 210 for a record). kPartial when the walk could not look at every record (no
// memory, a cancel request): then `tree_records` is incomplete, and the build needs
// `records` itself.
enum class FactsWalk { kWhole, kPartial, kReadFailed };
FactsWalk CollectRecordFacts(IO* io, std::uint16_t sectors_per_cluster, const MftBitmap& records,
                             RecordFacts* facts, MftBitmap* tree_records, IProgress* progress);
// The same for one record that the caller has read (`file`, record `record`).
void NoteRecordFacts(RecordNo record, MftFile& file, RecordFacts* facts, MftBitmap* tree_records);

class DirectoryReader {
 public:
  // `mft` is initialised on `io`; `progress` may be null.
  // `volume_clusters` is the volume's cluster count when the caller knows it; -1
  // reads it from the boot sector.
  DirectoryReader(MftAccess* mft, IO* io, std::uint16_t sectors_per_cluster, IProgress* progress,
                  std::int64_t volume_clusters = -1);

  // The records of the directory's index root, then those of its INDX buffers, each
  // once, in the order first met; system files (records 0 to 11) are not listed.
  // False with the information code set when the index is unreadable or damaged.
  bool List(const IndexNode& node, std::vector<ListedRecord>* out);
  // False with the code set when the record cannot be read, its attributes cannot be
  // walked, its $STANDARD_INFORMATION is cut short, it has neither that nor a
  // $FILE_NAME to take the times from, or its data description is damaged. A record not in use answers true
  // with InUse false.
  bool ReadFacts(RecordNo record, FileFacts* facts);
  // Facts to take instead of reading the record (null: none). The caller guarantees
  // that nothing was written to the volume since they were collected.
  void UseKnownFacts(const RecordFacts* known) { m_Known = known; }

 private:
  bool ListIndexRoot(RecordNo record, MftFile* file, bool* has_buffers, std::vector<IndexKey>* keys);
  bool ListIndexAllocation(const IndexNode& node, MftFile* file, std::vector<IndexKey>* keys);
  bool Damaged(RecordNo record, const char* what);
  void SetInfoCode(int code);

  MftAccess* m_Mft;
  IO* m_Io;
  std::uint16_t m_S;
  IProgress* m_Progress;
  std::int64_t m_VolumeClusters;
  const RecordFacts* m_Known = nullptr;
};
