// The undo file of a conversion, and its use.
//
// Between the first write and the last, the volume being converted is neither NTFS
// nor FAT32. Before any sector that the original NTFS used is overwritten, its old
// content goes to an append-only undo file, and the file is made durable before the
// volume write that needs it can reach the disk: `ApplyUndoFile` then brings back the
// original NTFS after an interruption at any moment.
//
// The file: a 512-byte header that names the volume, then records, each a 32-byte
// head (magic, type, two numbers, the payload's checksum and the head's own) and its
// payload. A batch of saved sectors ends with a commit record; the file is flushed
// after each commit and before the volume writes of that batch are issued, so a
// record after the last commit belongs to writes that never reached the volume.
// Old content that the journal itself wrote elsewhere before (data the conversion
// moved, as the steps tell it through IO::NoteCopy, confirmed byte for byte) is
// recorded as a reference to that place with a check of its content: the
// place is on the volume for good before the reference's batch commits, and is saved
// before anything overwrites it, so an undo walking back finds it as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DiskIO"
#include "engine/ntfs/ntfsbit.h"

namespace undo {

// The writing steps of a conversion, in their order.
enum Step : int {
  kStepNone = 0,
  kStepChangeClusters = 1,
  kStepShrink = 2,
  kStepIndexTree = 3,
  kStepFat32 = 4,
  kStepPartitionType = 5,
};
const char* StepName(int step);

// CRC-32 (the reflected 0xEDB88320 polynomial), continued from `crc`.
std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

// What the header says of the volume.
struct VolumeId {
  std::int64_t TotalSectors = 0;
  std::uint64_t Serial = 0;
  std::uint32_t BootCrc = 0;
  std::uint16_t SectorsPerCluster = 0;
};

// The serial number of an NTFS boot sector (bytes 0x48..0x4F); 0 when it is not one.
std::uint64_t NtfsSerial(const unsigned char* boot_sector);

// The state of a conversion as its undo file records it.
struct FileState {
  VolumeId Id;
  int LastStepBegun = kStepNone;
  int LastStepDone = kStepNone;
  bool Finished = false;  // the conversion ended with FAT32
  bool Restored = false;  // an undo applied the file to its end
  bool InUse = false;     // a running conversion or undo holds it
  std::int64_t SavedSectors = 0;
  std::int64_t Bytes = 0;
  // CRCs of the boot sectors the volume may show: the original, then each written.
  std::vector<std::uint32_t> BootCrcs;
  // True when a volume whose sector 0 holds this is the file's volume.
  bool Matches(const unsigned char* sector0) const;
  // A conversion that wrote and did not finish: the volume is half converted.
  bool InProgress() const { return !Finished && !Restored && !InUse && LastStepBegun != kStepNone; }
};

// Reads the undo file alone (header and records, with their checksums; without
// `check_payloads` the saved sectors are skipped). False with `why` when it is no
// undo file or is damaged.
bool ReadFileState(const std::u16string& path, FileState* state, std::string* why,
                   bool check_payloads = true);

}  // namespace undo

// The writing steps hear of it through this, before the first write of each step
// and after its last.
class IStepJournal {
 public:
  // Called after the checks, before the first step that writes. 0 stops the run.
  virtual int Start() = 0;
  // 0 stops the run before the step.
  virtual int StepBegins(int step) = 0;
  // Flushes the volume and records the step as done. 0 stops the run.
  virtual int StepEnds(int step) = 0;

 protected:
  ~IStepJournal() = default;
};

// The undo file of one conversion: an IO over the volume that saves each used sector
// the first time a write is about to overwrite it. Writes that overwrite saved data
// wait in memory (reads see them) until their batch is committed to the file; the
// file is flushed before they are passed on. Writes to sectors that the original NTFS
// did not use, or that were saved already, go straight through when nothing waiting
// overlaps them.
class UndoJournal final : public IO, public IStepJournal {
 public:
  // `path` empty: the journal counts what it would save and writes no file (a dry run).
  UndoJournal(IO* volume, std::u16string path);
  ~UndoJournal();
  UndoJournal(const UndoJournal&) = delete;
  UndoJournal& operator=(const UndoJournal&) = delete;

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override;
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override;
  int DeviceControl(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                    std::uint32_t out_size, std::uint32_t* returned, void* overlapped) override;
  plat::Handle GetHandle() override { return m_Volume->GetHandle(); }
  // Commits what waits, passes it on and flushes the volume.
  int Flush() override;
  void NoteCopy(std::int64_t from, std::int64_t to, std::int64_t count) override;

  // Reads the boot sector and $Bitmap of the untouched volume, creates the file and
  // makes its header durable.
  int Start() override;
  int StepBegins(int step) override;
  int StepEnds(int step) override;

  // Before the MBR entry's type byte changes: disk, partition start, entry index and
  // the type bytes before and after. Durable when it returns 1.
  int RecordPartitionType(int disk, std::int64_t start_sector, int entry, std::uint8_t old_type,
                          std::uint8_t new_type);
  // The FAT32 volume is whole: a digest of its boot sector, FSInfo and first FAT, by
  // which an undo later sees whether it was changed since.
  int Finish();

  // Hears, after each flush of the file, how many of its bytes are durable (tests that
  // rebuild what a power cut leaves).
  void SetDurableObserver(std::function<void(std::int64_t)> observer) { m_OnDurable = std::move(observer); }

  bool Started() const { return m_Started; }
  bool Failed() const { return m_Failed; }
  // Bytes in the file (or that it would hold, counting only).
  std::int64_t Bytes() const { return m_Bytes; }
  std::int64_t SavedSectors() const { return m_SavedSectors; }
  // Of those, the sectors recorded as references to data the journal wrote elsewhere.
  std::int64_t ReferencedSectors() const { return m_RefSectors; }
  const std::u16string& Path() const { return m_Path; }

 private:
  // The sectors of [first, first + count) that the untouched NTFS used and that are
  // not saved yet, as (first, count) pieces.
  std::vector<std::pair<std::int64_t, std::int64_t>> Unsaved(std::int64_t first, std::int64_t count) const;
  void AppendRecord(std::uint32_t type, std::int64_t a, std::int64_t b, const void* payload,
                    std::size_t size);
  int Commit();
  int WriteFile(const void* data, std::size_t size);
  int Fail(int line, const char* what);

  IO* m_Volume;
  std::u16string m_Path;
  plat::Handle m_File = plat::kInvalidHandle;
  bool m_Started = false;
  bool m_Failed = false;
  std::int64_t m_Bytes = 0;
  std::int64_t m_SavedSectors = 0;
  std::int64_t m_Batches = 0;
  ExtentMap m_Used;   // sectors the untouched NTFS used (and what lies past its clusters)
  ExtentMap m_Saved;  // sectors whose old content is in the file (or the batch)
  // The batch: records not yet in the file, and the writes waiting for them as runs
  // of sectors that do not overlap, each with its bytes in m_WaitingData. A write over
  // a waiting run replaces those bytes in place. The buffers are kept from one batch
  // to the next of a step.
  struct WaitingRun {
    std::int64_t Count = 0;
    std::size_t At = 0;  // byte offset in m_WaitingData
  };
  bool WaitingOverlaps(std::int64_t first, std::int64_t count) const;
  void PutWaiting(const std::uint8_t* data, std::int64_t first, std::int64_t count);
  void ReleaseBatchMemory();
  std::vector<std::uint8_t> m_Records;
  std::map<std::int64_t, WaitingRun> m_Waiting;  // first sector -> its run
  std::vector<std::uint8_t> m_WaitingData;

  // Moved data. The steps tell the journal where they copied data to (NoteCopy); a
  // used unit about to be overwritten whose content such a copy holds, written in a
  // batch already passed on, is recorded as a reference to that place once the
  // volume's bytes there are confirmed to be the same. A copy told of wrongly, or
  // written over since, fails the confirmation and the unit is saved.
  struct Copy {
    std::int64_t Count = 0;
    std::int64_t To = 0;
  };
  std::map<std::int64_t, Copy> m_Copies;  // first source sector -> where it went; no overlaps
  // The batch in whose time each whole unit was last written (0: none known, or only
  // a part of it), in pages of units that were written.
  static constexpr int kUnitPageBits = 6;  // small pages: scattered writes touch one each
  std::int64_t* UnitBatch(std::int64_t unit, bool create);
  void NoteWritten(std::int64_t first, std::int64_t count);
  // Where a copy holds what the unit at `at` holds, written in a batch already passed
  // on and outside [first, first + count), not yet confirmed; -1 when there is none.
  std::int64_t CandidateSource(std::int64_t at, std::int64_t first, std::int64_t count, std::int64_t* batch);
  struct Candidate {
    std::int64_t At = 0;       // the unit about to be overwritten
    std::int64_t Source = -1;  // where its content was copied to; -1 when not confirmed
    std::int64_t Batch = 0;
  };
  std::vector<Candidate> m_Candidates;
  // Appends the old content of [from, from + n), read into `old`, as saved sectors and
  // references.
  void RecordOld(const std::uint8_t* old, std::int64_t from, std::int64_t n, std::int64_t write_first,
                 std::int64_t write_count);
  std::int64_t m_Unit = 1;  // sectors
  std::unordered_map<std::int64_t, std::unique_ptr<std::int64_t[]>> m_UnitPages;
  ExtentMap m_Referenced;           // sources of references: saved before they change
  std::int64_t m_FlushedBatch = 0;  // the volume writes of the batches up to it are durable
  std::int64_t m_SourceBatch = 0;   // the newest batch the batch's references point into
  std::int64_t m_RefSectors = 0;
  std::vector<std::uint8_t> m_Old;    // the old content of a chunk
  std::vector<std::uint8_t> m_Check;  // sources, read to confirm them
  std::function<void(std::int64_t)> m_OnDurable;
};

namespace undo {

// What an undo did, for the report.
struct ApplyReport {
  std::int64_t SectorsWritten = 0;
  bool PartitionTypeRestored = false;
  int LastStepBegun = kStepNone;
  bool Finished = false;
};

// Checks that the undo file belongs to the volume and is whole, then writes the saved
// sectors back, last saved first, and flushes. 1 restored; 0 refused with `why` and
// nothing written; -1 a write failed (the file can be applied again).
// `restore_partition_type` (may be null) is called with the MBR record when there is one.
struct PartitionRecord {
  int Disk = -1;
  std::int64_t StartSector = -1;
  int Entry = -1;
  std::uint8_t OldType = 0;
  std::uint8_t NewType = 0;
};
int ApplyUndoFile(const std::u16string& path, IO* volume, ApplyReport* report, std::string* why,
                  const std::function<bool(const PartitionRecord&)>& restore_partition_type = nullptr);

}  // namespace undo
