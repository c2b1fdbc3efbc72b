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
};
