// The undo file: how a conversion writes it and how an undo applies it.
#include "engine/operation/undo.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "Bytes"
#include "engine/core/log.h"
#include "engine/core/text.h"
#include "engine/fat/layout.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/ntfs/ntfsdbr.h"
#include "platform/platform.h"

namespace undo {

namespace {

constexpr char kMagic[8] = {'Q', 'U', 'I', 'L', 'U', 'N', 'D', 'O'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kHeaderCrcAt = kHeaderSize - 4;

constexpr std::uint32_t kRecordMagic = 0x43455251;  // "QREC"
constexpr std::size_t kRecordHead = 32;

enum RecordType : std::uint32_t {
  kSave = 1,       // a = first sector, b = sectors; payload: their old content
  kCommit = 2,     // a = batch number, b = sectors saved so far
  kStepBegin = 3,  // a = step
  kStepEnd = 4,    // a = step
  kPartition = 5,  // payload: disk, start sector, entry, type before, type after
  kBootWrite = 6,  // a = CRC of what a write put in sector 0
  kFinished = 7,   // a = digest of the FAT32 volume
  kUndoBegun = 8,  // an undo is about to write
  kRestored = 9,   // an undo wrote everything back
  // a = first sector, b = sectors: their old content is what the volume holds at the
  // source sector now. Payload: the source sector (8 bytes), the content's check (8,
  // see RefCheck), the sectors of a unit of that check (4), 4 zero bytes. The source is saved again before
  // anything overwrites it, and its writes are flushed to the volume before the batch of the record commits.
  kRef = 10,
  // Written by an undo before its first write: a = the payload offset of the
  // reference it resolves, b = sectors; payload: the content the reference stands
  // for, for a reference whose source the undo itself writes over later.
  kResolved = 11,
};

constexpr std::size_t kRefPayload = 24;

constexpr std::size_t kPartitionPayload = 24;

// A batch is committed when the writes waiting for it and their saved sectors reach
// this many bytes; an engine flush commits it earlier.
constexpr std::size_t kBatchBytes = std::size_t{8} << 20;
// Sectors moved by one call when writes are passed on or read back: 128 KiB, which
// the processor's cache holds while the old content read is compared and saved.
constexpr std::int64_t kChunkSectors = 256;

// A FAT of 2 TiB at 32 KiB clusters: 2^26 entries, 2^19 sectors. Anything larger is
// not a FAT this program wrote.
constexpr std::int64_t kMaxFatSectors = std::int64_t{1} << 21;

// Eight tables: table[0] is the byte-at-a-time table, table[k][i] the CRC of byte i
// followed by k zero bytes, so that eight bytes are folded in with eight lookups
// instead of eight dependent steps.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
CrcTables MakeCrcTables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < t.size(); ++k)
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFFu] ^ (t[k - 1][i] >> 8);
  return t;
}

// A 64-bit hash of a unit's content (a multiple of 64 bytes), eight lanes at a time
// so that the multiplications do not wait for one another. It finds candidates, and
// checks a reference's content at undo time; a match is confirmed byte for byte.
std::uint64_t ContentHash(const std::uint8_t* p, std::size_t size) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15u;
  std::uint64_t lane[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t at = 0; at + 64 <= size; at += 64)
    for (std::size_t k = 0; k < 8; ++k) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + at + k * 8, 8);
      lane[k] = ((lane[k] ^ w) * kMul) ^ (lane[k] >> 32);
    }
  std::uint64_t h = size;
  for (const std::uint64_t l : lane) {
    h = (h ^ l) * 0xBF58476D1CE4E5B9u;
    h ^= h >> 31;
  }
  return h;
}

// The check of a reference's content: the hashes of its units folded in order.
std::uint64_t FoldCheck(std::uint64_t check, std::uint64_t unit_hash) {
  return ((check ^ unit_hash) * 0xD6E8FEB86659FD93u) + 1;
}
std::uint64_t RefCheck(const std::uint8_t* p, std::int64_t sectors, std::int64_t unit) {
  std::uint64_t check = 0;
  const std::size_t unit_bytes = static_cast<std::size_t>(unit) * kSectorSize;
  for (std::int64_t at = 0; at + unit <= sectors; at += unit)
    check = FoldCheck(check, ContentHash(p + at * kSectorSize, unit_bytes));
  return check;
}

// Moves the file pointer to a 64-bit byte offset from the start or the end.
bool SeekFile(plat::Handle h, std::int64_t offset, std::uint32_t method, std::int64_t* where = nullptr) {
  auto high = static_cast<std::int32_t>(static_cast<std::uint64_t>(offset) >> 32);
  const auto low = static_cast<std::int32_t>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  plat::SetLastError(0);
  const std::uint32_t got = plat::SetFilePointer(h, low, &high, method);
  if (got == plat::kInvalidSetFilePointer && plat::GetLastError() != 0) return false;
  if (where != nullptr)
    *where =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | got);
  return true;
}

bool ReadFully(plat::Handle h, void* buffer, std::size_t size, std::size_t* done) {
  *done = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (*done < size) {
    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(size - *done, std::size_t{1} << 24));
    std::uint32_t got = 0;
    if (!plat::ReadFile(h, out + *done, want, &got)) return false;
    if (got == 0) return true;
    *done += got;
  }
  return true;
}

bool WriteFully(plat::Handle h, const void* data, std::size_t size) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(size - done, std::size_t{1} << 24));
    std::uint32_t wrote = 0;
    if (!plat::WriteFile(h, in + done, want, &wrote) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

std::u16string ParentFolder(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"/\\");
  if (slash == std::u16string::npos) return u".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

void PutRecordHead(std::uint8_t* head, std::uint32_t type, std::int64_t a, std::int64_t b,
                   std::uint32_t payload_crc) {
  const auto view = bytes::MutableView(head, kRecordHead);
  bytes::Write<std::uint32_t>(view, 0, kRecordMagic);
  bytes::Write<std::uint32_t>(view, 4, type);
  bytes::Write<std::int64_t>(view, 8, a);
  bytes::Write<std::int64_t>(view, 16, b);
  bytes::Write<std::uint32_t>(view, 24, payload_crc);
  bytes::Write<std::uint32_t>(view, 28, Crc32(head, 28));
}

// Payload bytes of a record of the type with numbers a and b; -1 when they are not
// possible.
std::int64_t PayloadSize(std::uint32_t type, std::int64_t b) {
  switch (type) {
    case kSave:
    case kResolved:
      return b > 0 && b <= (std::int64_t{1} << 23) ? b * kSectorSize : -1;
    case kRef:
      return b > 0 && b <= (std::int64_t{1} << 23) ? static_cast<std::int64_t>(kRefPayload) : -1;
    case kPartition:
      return static_cast<std::int64_t>(kPartitionPayload);
    case kCommit:
    case kStepBegin:
    case kStepEnd:
    case kBootWrite:
    case kFinished:
    case kUndoBegun:
    case kRestored:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc) {
  static const CrcTables t = MakeCrcTables();
  const auto* p = static_cast<const std::uint8_t*>(data);
  crc = ~crc;
  // The saved sectors are most of what passes here: eight bytes a step, read as
  // little-endian words whatever the machine.
  for (; size >= 8; size -= 8, p += 8) {
    const std::uint32_t lo = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                    std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; size > 0; --size, ++p) crc = t[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

std::uint64_t NtfsSerial(const unsigned char* boot_sector) {
  const auto view = bytes::View(boot_sector, kSectorSize);
  if (!bytes::Equals(view, 3, "NTFS    ", 8)) return 0;
  return bytes::ReadOr<std::uint64_t>(view, 0x48, 0);
}

const char* StepName(int step) {
  switch (step) {
    case kStepChangeClusters:
      return "the cluster-size change";
    case kStepShrink:
      return "the shrink";
    case kStepIndexTree:
      return "the directory index tree";
    case kStepFat32:
      return "the FAT32 build";
    case kStepPartitionType:
      return "the partition-type change";
    default:
      return "no step";
  }
}

namespace {

// The digest of a FAT32 volume as this program leaves it: its boot sector, FSInfo and
// first FAT. False when sector 0 is no FAT32 boot sector or a read fails.
bool Fat32Digest(IO* io, std::uint32_t* digest) {
  unsigned char boot[kSectorSize] = {};
  if (!io->ReadSectors(boot, 0, 1)) return false;
  const auto view = bytes::View(boot, sizeof boot);
  if (!bytes::Equals(view, fat::boot::kFileSystemType, "FAT32   ", 8)) return false;
  const std::int64_t reserved = bytes::ReadOr<std::uint16_t>(view, fat::boot::kReservedSectors, 0);
  const std::int64_t fat_sectors = bytes::ReadOr<std::uint32_t>(view, fat::boot::kFatSize32, 0);
  const std::int64_t fsinfo = bytes::ReadOr<std::uint16_t>(view, fat::boot::kFsInfoSector, 0);
  if (bytes::ReadOr<std::uint8_t>(view, fat::boot::kFatCount, 0) == 0 || fat_sectors <= 0 ||
      fat_sectors > kMaxFatSectors)
    return false;
  std::uint32_t crc = Crc32(boot, sizeof boot);
  unsigned char sector[kSectorSize] = {};
  if (fsinfo > 0 && fsinfo < reserved) {
    if (!io->ReadSectors(sector, fsinfo, 1)) return false;
    crc = Crc32(sector, sizeof sector, crc);
  }
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(kChunkSectors) * kSectorSize);
  for (std::int64_t done = 0; done < fat_sectors;) {
    const std::int64_t n = std::min(kChunkSectors, fat_sectors - done);
    if (!io->ReadSectors(chunk.data(), reserved + done, n)) return false;
    crc = Crc32(chunk.data(), static_cast<std::size_t>(n) * kSectorSize, crc);
    done += n;
  }
  *digest = crc;
  return true;
}

// One record as the reader found it.
struct Record {
  std::uint32_t Type = 0;
  std::int64_t A = 0;
  std::int64_t B = 0;
  std::int64_t PayloadAt = 0;  // byte offset of the payload in the file
  std::int64_t PayloadSize = 0;
  std::uint32_t PayloadCrc = 0;
  // A reference: where the content lies on the volume, and its CRC.
  std::int64_t Source = -1;
  std::uint64_t ContentCheck = 0;
  std::int64_t Unit = 0;
};

// The file as read: the header, the records up to the end, and where the committed
// part ends.
struct Parsed {
  VolumeId Id;
  std::vector<Record> Records;
  std::size_t Committed = 0;  // records[0, Committed) are followed by a commit
  std::int64_t CommittedEnd = static_cast<std::int64_t>(kHeaderSize);  // the byte after them
  bool TornTail = false;                                               // the file ends in a record cut short
  // A saved-sectors record cut short at the end: its sector and the whole sectors
  // of it that are there (no checksum covers them).
  Record Torn;
  std::int64_t Size = 0;
};

class FileReader {
 public:
  explicit FileReader(plat::Handle h) : h_(h) {}
  // Up to `size` bytes at the current position; the count read, -1 on an error.
  std::int64_t Read(void* out, std::size_t size) {
    std::size_t done = 0;
    if (!ReadFully(h_, out, size, &done)) return -1;
    return static_cast<std::int64_t>(done);
  }
  bool Seek(std::int64_t offset) { return SeekFile(h_, offset, plat::kFileBegin); }

 private:
  plat::Handle h_;
};

bool ParseHeader(const std::uint8_t* header, VolumeId* id, std::string* why) {
  const auto view = bytes::View(header, kHeaderSize);
  if (!bytes::Equals(view, 0, kMagic, sizeof kMagic)) {
    *why = "it is not an undo file of this program";
    return false;
  }
  if (bytes::ReadOr<std::uint32_t>(view, kHeaderCrcAt, 0) != Crc32(header, kHeaderCrcAt)) {
    *why = "its header is damaged (its checksum does not match)";
    return false;
  }
  if (bytes::ReadOr<std::uint32_t>(view, 8, 0) != kVersion) {
    *why = "it was written by another version of the undo file";
    return false;
  }
  id->TotalSectors = bytes::ReadOr<std::int64_t>(view, 16, 0);
  id->Serial = bytes::ReadOr<std::uint64_t>(view, 24, 0);
  id->BootCrc = bytes::ReadOr<std::uint32_t>(view, 32, 0);
  id->SectorsPerCluster = bytes::ReadOr<std::uint16_t>(view, 36, 0);
  if (id->TotalSectors <= 0 || id->SectorsPerCluster == 0) {
    *why = "its header names no volume";
    return false;
  }
  return true;
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

bool HeadIsValid(const std::uint8_t* head) {
  const auto view = bytes::View(head, kRecordHead);
  return bytes::ReadOr<std::uint32_t>(view, 0, 0) == kRecordMagic &&
         bytes::ReadOr<std::uint32_t>(view, 28, 0) == Crc32(head, 28);
}

// Reads the whole file and checks every checksum. A record cut short or left blank
// at the very end is what an interruption while the file was being appended leaves;
// a bad checksum anywhere else is damage.
bool ParseFile(plat::Handle h, Parsed* out, std::string* why, bool check_payloads = true) {
  std::int64_t size = 0;
  if (!SeekFile(h, 0, plat::kFileEnd, &size) || !SeekFile(h, 0, plat::kFileBegin)) {
    *why = "it cannot be read";
    return false;
  }
  out->Size = size;
  FileReader reader(h);
  std::uint8_t header[kHeaderSize] = {};
  if (reader.Read(header, sizeof header) != static_cast<std::int64_t>(sizeof header)) {
    *why = "it is shorter than its header";
    return false;
  }
  if (!ParseHeader(header, &out->Id, why)) return false;

  std::vector<std::uint8_t> payload;
  std::int64_t at = static_cast<std::int64_t>(kHeaderSize);
  while (at < size) {
    std::uint8_t head[kRecordHead] = {};
    const std::int64_t got = reader.Read(head, sizeof head);
    if (got < 0) {
      *why = "it cannot be read";
      return false;
    }
    // What follows an undo's mark is what the mark was written over.
    // So is what follows the resolved references an undo writes before its mark.
    const bool after_mark = !out->Records.empty() &&
                            (out->Records.back().Type == kUndoBegun ||
                             out->Records.back().Type == kRestored || out->Records.back().Type == kResolved);
    if (got < static_cast<std::int64_t>(kRecordHead) ||
        (!HeadIsValid(head) && (after_mark || AllZero(head, sizeof head)))) {
      out->TornTail = true;
      break;
    }
    if (!HeadIsValid(head)) {
      *why = Utf16ToUtf8(
          Format16("the record at byte %" PRId64 " is damaged (its checksum does not match)", at));
      return false;
    }
    const auto view = bytes::View(head, sizeof head);
    Record r;
    r.Type = bytes::ReadOr<std::uint32_t>(view, 4, 0);
    r.A = bytes::ReadOr<std::int64_t>(view, 8, 0);
    r.B = bytes::ReadOr<std::int64_t>(view, 16, 0);
    r.PayloadCrc = bytes::ReadOr<std::uint32_t>(view, 24, 0);
    r.PayloadAt = at + static_cast<std::int64_t>(kRecordHead);
    r.PayloadSize = PayloadSize(r.Type, r.B);
    if (r.PayloadSize < 0) {
      *why = Utf16ToUtf8(Format16("the record at byte %" PRId64 " is of no known kind", at));
      return false;
    }
    if (r.PayloadAt + r.PayloadSize > size) {
      out->TornTail = true;
      if (r.Type == kSave) {
        out->Torn = r;
        out->Torn.B = (size - r.PayloadAt) / kSectorSize;
        out->Torn.PayloadSize = out->Torn.B * kSectorSize;
      }
      break;
    }
    if (!check_payloads && (r.Type == kSave || r.Type == kResolved)) {
      // A quick look: the saved sectors are skipped unread.
      if (!reader.Seek(r.PayloadAt + r.PayloadSize)) {
        *why = "it cannot be read";
        return false;
      }
    } else if (payload.resize(static_cast<std::size_t>(r.PayloadSize));
               reader.Read(payload.data(), payload.size()) != r.PayloadSize) {
      *why = "it cannot be read";
      return false;
    } else if (Crc32(payload.data(), payload.size()) != r.PayloadCrc) {
      // A payload not yet written out when the machine stopped is possible only in
      // the last record of the file.
      std::uint8_t next[kRecordHead] = {};
      const std::int64_t more = reader.Read(next, sizeof next);
      if (more == static_cast<std::int64_t>(kRecordHead) && HeadIsValid(next) && !after_mark) {
        *why = Utf16ToUtf8(Format16("the saved sectors of the record at byte %" PRId64
                                    " are damaged (their checksum does not match)",
                                    at));
        return false;
      }
      out->TornTail = true;
      break;
    }
    if (r.Type == kRef) {
      const auto ref = bytes::View(payload.data(), payload.size());
      r.Source = bytes::ReadOr<std::int64_t>(ref, 0, -1);
      r.ContentCheck = bytes::ReadOr<std::uint64_t>(ref, 8, 0);
      r.Unit = bytes::ReadOr<std::uint32_t>(ref, 16, 0);
      if (r.Source < 0 || r.A <= 0 || r.Unit <= 0 || r.B % r.Unit != 0) {
        *why = Utf16ToUtf8(Format16("the record at byte %" PRId64 " points to no sector", at));
        return false;
      }
    }
    out->Records.push_back(r);
    at = r.PayloadAt + r.PayloadSize;
    // The marks of an undo are written and flushed one by one: each commits itself.
    if (r.Type == kCommit || r.Type == kUndoBegun || r.Type == kRestored) {
      out->Committed = out->Records.size();
      out->CommittedEnd = at;
    }
  }
  return true;
}

FileState StateOf(const Parsed& p) {
  FileState s;
  s.Id = p.Id;
  s.Bytes = p.Size;
  s.BootCrcs.push_back(p.Id.BootCrc);
  for (std::size_t i = 0; i < p.Committed; ++i) {
    const Record& r = p.Records[i];
    if (r.Type == kStepBegin) s.LastStepBegun = static_cast<int>(r.A);
    if (r.Type == kStepEnd) s.LastStepDone = static_cast<int>(r.A);
    if (r.Type == kSave || r.Type == kRef) s.SavedSectors += r.B;
    if (r.Type == kFinished) s.Finished = true;
    if (r.Type == kRestored) s.Restored = true;
    if (r.Type == kBootWrite) s.BootCrcs.push_back(static_cast<std::uint32_t>(r.A));
  }
  return s;
}

plat::Handle OpenUndoFile(const std::u16string& path, bool writable) {
  return plat::CreateFile(path, plat::kGenericRead | (writable ? plat::kGenericWrite : 0u), plat::kShareRead,
                          plat::kOpenExisting);
}

}  // namespace

bool ReadFileState(const std::u16string& path, FileState* state, std::string* why, bool check_payloads) {
  const plat::Handle h = OpenUndoFile(path, false);
  if (!plat::IsOpen(h)) {
    *why = "it cannot be opened";
    return false;
  }
  state->InUse = !plat::TryLockFile(h);
  Parsed parsed;
  const bool ok = ParseFile(h, &parsed, why, check_payloads);
  plat::CloseHandle(h);
  if (ok) {
    const bool in_use = state->InUse;
    *state = StateOf(parsed);
    state->InUse = in_use;
  }
  return ok;
}

}  // namespace undo

// ---------------------------------------------------------------------------
// Writing the undo file
// ---------------------------------------------------------------------------

UndoJournal::UndoJournal(IO* volume, std::u16string path) : m_Volume(volume), m_Path(std::move(path)) {}

UndoJournal::~UndoJournal() {
  if (plat::IsOpen(m_File)) plat::CloseHandle(m_File);
}

int UndoJournal::Fail(int line, const char* what) {
  GetLogFile()->Log("%s: %s", SourcePos(__FILE__, line), what);
  m_Failed = true;
  return 0;
}

int UndoJournal::WriteFile(const void* data, std::size_t size) {
  m_Bytes += static_cast<std::int64_t>(size);
  if (m_Path.empty()) return 1;
  return undo::WriteFully(m_File, data, size) ? 1 : 0;
}

int UndoJournal::Start() {
  if (m_Started) return 1;
  unsigned char boot[kSectorSize] = {};
  NtfsDbrInfo info;
  if (!m_Volume->ReadSectors(boot, 0, 1) || !ReadNtfsBootSector(m_Volume, &info) ||
      info.SectorsPerCluster == 0)
    return Fail(__LINE__, "The undo file cannot be started: the boot sector cannot be read.");
  const std::int64_t clusters = info.TotalSectors / info.SectorsPerCluster;
  m_Unit = info.SectorsPerCluster;
  {
    CNtfsClusMgr bitmap;
    const bool read = bitmap.Init(m_Volume, info.SectorsPerCluster, clusters);
    if (read)
      for (const UsedExtent& e : bitmap.UsedExtents())
        extents::Insert(m_Used, e.First * info.SectorsPerCluster,
                        static_cast<std::int64_t>(e.Count) * info.SectorsPerCluster);
    if (!read) return Fail(__LINE__, "The undo file cannot be started: $Bitmap cannot be read.");
  }
  // The boot sector always, and everything past the last cluster (the backup boot
  // sector and whatever the volume holds beyond it).
  extents::Insert(m_Used, 0, 1);
  extents::Insert(m_Used, clusters * info.SectorsPerCluster, std::int64_t{1} << 60);

  std::uint8_t header[512] = {};
  const auto view = bytes::MutableView(header, sizeof header);
  std::memcpy(header, undo::kMagic, sizeof undo::kMagic);
  bytes::Write<std::uint32_t>(view, 8, undo::kVersion);
  bytes::Write<std::uint32_t>(view, 12, static_cast<std::uint32_t>(undo::kHeaderSize));
  bytes::Write<std::int64_t>(view, 16, info.TotalSectors);
  bytes::Write<std::uint64_t>(view, 24, undo::NtfsSerial(boot));
  bytes::Write<std::uint32_t>(view, 32, undo::Crc32(boot, sizeof boot));
  bytes::Write<std::uint16_t>(view, 36, info.SectorsPerCluster);
  bytes::Write<std::int64_t>(view, 40, clusters);
  bytes::Write<std::uint32_t>(view, undo::kHeaderCrcAt, undo::Crc32(header, undo::kHeaderCrcAt));

  if (!m_Path.empty()) {
    m_File = plat::CreateFile(m_Path, plat::kGenericRead | plat::kGenericWrite, plat::kShareRead,
                              plat::kCreateAlways);
    if (!plat::IsOpen(m_File)) {
      GetLogFile()->Log("%s: Failed to create the undo file %s.", SRCPOS, Utf16ToUtf8(m_Path).c_str());
      return Fail(__LINE__, "The undo file cannot be created.");
    }
    // Held while the conversion runs: a file in use is no conversion cut short.
    if (!plat::TryLockFile(m_File)) return Fail(__LINE__, "The undo file is in use by another process.");
  }
  if (!WriteFile(header, sizeof header)) return Fail(__LINE__, "Failed to write the undo file's header.");
  if (!m_Path.empty() && (!plat::FlushFileBuffers(m_File) || !plat::FlushFolder(undo::ParentFolder(m_Path))))
    return Fail(__LINE__, "Failed to flush the undo file's header to its disk.");
  if (m_OnDurable) m_OnDurable(m_Bytes);
  m_Started = true;
  GetLogFile()->Log("%s: The undo file %s is started; %" PRId64 " sectors of the volume are in use.", SRCPOS,
                    m_Path.empty() ? "(counted only)" : Utf16ToUtf8(m_Path).c_str(), [&] {
                      std::int64_t n = 0;
                      for (const auto& [first, count] : m_Used) n += count;
                      return n - (std::int64_t{1} << 60);
                    }());
  return 1;
}

std::vector<std::pair<std::int64_t, std::int64_t>> UndoJournal::Unsaved(std::int64_t first,
                                                                        std::int64_t count) const {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  const std::int64_t end = first + count;
  // The used extents that reach into the range: the one before `first` and those
  // starting inside it.
  auto it = m_Used.upper_bound(first);
  if (it != m_Used.begin()) --it;
  for (; it != m_Used.end() && it->first < end; ++it) {
    std::int64_t from = std::max(first, it->first);
    const std::int64_t to = std::min(end, it->first + it->second);
    // Minus the saved extents inside [from, to).
    while (from < to) {
      auto saved = m_Saved.upper_bound(from);
      if (saved != m_Saved.begin()) {
        auto prev = std::prev(saved);
        if (prev->first + prev->second > from) {
          from = prev->first + prev->second;
          continue;
        }
      }
      const std::int64_t stop = saved != m_Saved.end() ? std::min(to, saved->first) : to;
      if (stop > from) out.emplace_back(from, stop - from);
      from = stop;
    }
  }
  if (m_Referenced.empty() || !extents::Overlaps(m_Referenced, first, count)) return out;
  // And the sources of references, saved or not: their content now is what a
  // reference stands for.
  ExtentMap all;
  for (const auto& [at, n] : out) extents::Insert(all, at, n);
  auto ref = m_Referenced.upper_bound(first);
  if (ref != m_Referenced.begin()) --ref;
  for (; ref != m_Referenced.end() && ref->first < end; ++ref) {
    const std::int64_t from = std::max(first, ref->first);
    const std::int64_t to = std::min(end, ref->first + ref->second);
    if (to > from) extents::Insert(all, from, to - from);
  }
  out.assign(all.begin(), all.end());
  return out;
}

void UndoJournal::AppendRecord(std::uint32_t type, std::int64_t a, std::int64_t b, const void* payload,
                               std::size_t size) {
  std::uint8_t head[undo::kRecordHead];
  undo::PutRecordHead(head, type, a, b, undo::Crc32(payload, size));
  m_Records.insert(m_Records.end(), head, head + sizeof head);
  if (size > 0) {
    const auto* p = static_cast<const std::uint8_t*>(payload);
    m_Records.insert(m_Records.end(), p, p + size);
  }
}

bool UndoJournal::WaitingOverlaps(std::int64_t first, std::int64_t count) const {
  if (m_Waiting.empty()) return false;
  auto it = m_Waiting.lower_bound(first + count);
  if (it == m_Waiting.begin()) return false;
  --it;
  return it->first + it->second.Count > first;
}

void UndoJournal::PutWaiting(const std::uint8_t* data, std::int64_t first, std::int64_t count) {
  const std::int64_t end = first + count;
  std::int64_t at = first;
  auto it = m_Waiting.upper_bound(at);
  if (it != m_Waiting.begin() && std::prev(it)->first + std::prev(it)->second.Count > at) --it;
  while (at < end) {
    if (it != m_Waiting.end() && it->first <= at) {
      // Over a waiting run: the later write wins.
      const std::int64_t stop = std::min(end, it->first + it->second.Count);
      std::memcpy(
          m_WaitingData.data() + it->second.At + static_cast<std::size_t>(at - it->first) * kSectorSize,
          data + (at - first) * kSectorSize, static_cast<std::size_t>(stop - at) * kSectorSize);
      at = stop;
      ++it;
      continue;
    }
    // A gap: its bytes go to the end of the buffer, as a run of their own or as the
    // tail of the run before when that run ends there in sectors and in bytes.
    const std::int64_t stop = it != m_Waiting.end() ? std::min(end, it->first) : end;
    const std::size_t bytes = static_cast<std::size_t>(stop - at) * kSectorSize;
    const std::size_t where = m_WaitingData.size();
    // Appended in one copy: a resize would zero the bytes first.
    const std::uint8_t* from = data + (at - first) * kSectorSize;
    m_WaitingData.insert(m_WaitingData.end(), from, from + bytes);
    auto before = it != m_Waiting.begin() ? std::prev(it) : m_Waiting.end();
    if (before != m_Waiting.end() && before->first + before->second.Count == at &&
        before->second.At + static_cast<std::size_t>(before->second.Count) * kSectorSize == where)
      before->second.Count += stop - at;
    else
      m_Waiting.emplace_hint(it, at, WaitingRun{stop - at, where});
    at = stop;
  }
}

void UndoJournal::ReleaseBatchMemory() {
  std::vector<std::uint8_t>().swap(m_Records);
  std::vector<std::uint8_t>().swap(m_WaitingData);
}

int UndoJournal::ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) {
  if (!m_Volume->ReadSectors(buffer, sector, count)) return 0;
  if (!WaitingOverlaps(sector, count)) return 1;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::int64_t end = sector + count;
  auto it = m_Waiting.upper_bound(sector);
  if (it != m_Waiting.begin()) --it;
  for (; it != m_Waiting.end() && it->first < end; ++it) {
    const std::int64_t from = std::max(sector, it->first);
    const std::int64_t to = std::min(end, it->first + it->second.Count);
    if (from >= to) continue;
    std::memcpy(
        out + (from - sector) * kSectorSize,
        m_WaitingData.data() + it->second.At + static_cast<std::size_t>(from - it->first) * kSectorSize,
        static_cast<std::size_t>(to - from) * kSectorSize);
  }
  return 1;
}

int UndoJournal::WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) {
  if (m_Failed) return 0;
  if (!m_Started) return Fail(__LINE__, "A write came before the undo file was started; it is refused.");
  if (count <= 0 || sector < 0) return m_Volume->WriteSectors(buffer, sector, count);
  const auto pieces = Unsaved(sector, count);
  if (pieces.empty() && sector > 0 && !WaitingOverlaps(sector, count)) {
    NoteWritten(sector, count);
    return m_Volume->WriteSectors(buffer, sector, count);
  }

  // A step's buffers are reserved whole when its first batch begins: grown by
  // doubling they would hold up to twice the batch, and copy it on the way. Only what
  // is filled takes memory.
  if (m_Records.capacity() < undo::kBatchBytes)
    m_Records.reserve(undo::kBatchBytes + undo::kChunkSectors * kSectorSize);
  if (m_WaitingData.capacity() < undo::kBatchBytes) m_WaitingData.reserve(undo::kBatchBytes);
  // The old content of what the volume used, before anything of it changes, read
  // straight into its record. A chunk that already holds what the write puts there
  // is neither saved nor written: it stays as the untouched volume had it.
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  ExtentMap unchanged;
  m_Old.resize(static_cast<std::size_t>(undo::kChunkSectors) * kSectorSize);
  for (const auto& [first, n] : pieces) {
    for (std::int64_t done = 0; done < n;) {
      const std::int64_t from = first + done;
      const std::int64_t part = std::min(undo::kChunkSectors, n - done);
      const std::size_t size = static_cast<std::size_t>(part) * kSectorSize;
      // Nothing waits over these sectors: the volume holds their content.
      if (!m_Volume->ReadSectors(m_Old.data(), from, part))
        return Fail(__LINE__, "Failed to read sectors the undo file must save; the write is refused.");
      done += part;
      if (from > 0 && std::memcmp(m_Old.data(), in + (from - sector) * kSectorSize, size) == 0) {
        extents::Insert(unchanged, from, part);
        continue;
      }
      RecordOld(m_Old.data(), from, part, sector, count);
      if (m_Failed) return 0;
      if (!m_Referenced.empty()) extents::Erase(m_Referenced, from, part);
    }
  }
  NoteWritten(sector, count);
  if (sector == 0) AppendRecord(undo::kBootWrite, undo::Crc32(in, kSectorSize), 0, nullptr, 0);
  // What changes waits for the batch, in the runs between the unchanged chunks.
  std::int64_t at = sector;
  for (const auto& [first, n] : unchanged) {
    if (first > at) PutWaiting(in + (at - sector) * kSectorSize, at, first - at);
    at = first + n;
  }
  if (sector + count > at) PutWaiting(in + (at - sector) * kSectorSize, at, sector + count - at);
  if (m_WaitingData.size() + m_Records.size() >= undo::kBatchBytes) return Commit();
  return 1;
}

int UndoJournal::Commit() {
  if (m_Failed) return 0;
  if (m_Records.empty() && m_Waiting.empty()) return 1;
  // The sources of the batch's references must be on the volume for good before the
  // batch can matter: before its records are durable, and so before its writes.
  if (m_SourceBatch > m_FlushedBatch) {
    if (!m_Volume->Flush())
      return Fail(__LINE__, "Failed to flush the volume; nothing more is written to it.");
    m_FlushedBatch = m_Batches;
  }
  m_SourceBatch = 0;
  AppendRecord(undo::kCommit, ++m_Batches, m_SavedSectors, nullptr, 0);
  if (!WriteFile(m_Records.data(), m_Records.size()))
    return Fail(__LINE__, "Failed to write the undo file; nothing more is written to the volume.");
  if (!m_Path.empty() && !plat::FlushFileBuffers(m_File))
    return Fail(__LINE__,
                "Failed to flush the undo file to its disk; nothing more is written to the volume.");
  if (m_OnDurable) m_OnDurable(m_Bytes);
  m_Records.clear();
  // Now the writes that waited for it: runs that follow one another on the volume go
  // out as one write, straight from the buffer where they follow one another in it
  // too, gathered into one piece where they do not.
  std::vector<std::uint8_t> gathered;
  for (auto it = m_Waiting.begin(); it != m_Waiting.end();) {
    const std::int64_t first = it->first;
    const std::size_t from = it->second.At;
    bool in_place = true;
    std::int64_t n = 0;
    auto stop = it;
    for (;
         stop != m_Waiting.end() && stop->first == first + n && n + stop->second.Count <= undo::kChunkSectors;
         ++stop) {
      in_place = in_place && stop->second.At == from + static_cast<std::size_t>(n) * kSectorSize;
      n += stop->second.Count;
    }
    if (n == 0) {  // one run longer than a chunk: written in chunks from its place
      n = it->second.Count;
      stop = std::next(it);
    }
    const std::uint8_t* data = m_WaitingData.data() + from;
    if (!in_place) {
      gathered.resize(static_cast<std::size_t>(n) * kSectorSize);
      for (auto run = it; run != stop; ++run)
        std::memcpy(gathered.data() + static_cast<std::size_t>(run->first - first) * kSectorSize,
                    m_WaitingData.data() + run->second.At,
                    static_cast<std::size_t>(run->second.Count) * kSectorSize);
      data = gathered.data();
    }
    for (std::int64_t done = 0; done < n;) {
      const std::int64_t part = std::min(undo::kChunkSectors, n - done);
      if (!m_Volume->WriteSectors(data + static_cast<std::size_t>(done) * kSectorSize, first + done, part)) {
        GetLogFile()->Log("%s: Failed to write %" PRId64 " sectors at %" PRId64 ".", SRCPOS, part,
                          first + done);
        return Fail(__LINE__, "A write to the volume failed; nothing more is written to it.");
      }
      done += part;
    }
    it = stop;
  }
  m_Waiting.clear();
  m_WaitingData.clear();
  return 1;
}

int UndoJournal::Flush() {
  if (!Commit() || !m_Volume->Flush()) return 0;
  m_FlushedBatch = m_Batches;
  return 1;
}

std::int64_t* UndoJournal::UnitBatch(std::int64_t unit, bool create) {
  const std::int64_t page = unit >> kUnitPageBits;
  auto it = m_UnitPages.find(page);
  if (it == m_UnitPages.end()) {
    if (!create) return nullptr;
    it = m_UnitPages.emplace(page, std::make_unique<std::int64_t[]>(std::size_t{1} << kUnitPageBits)).first;
  }
  return &it->second[static_cast<std::size_t>(unit & ((std::int64_t{1} << kUnitPageBits) - 1))];
}

void UndoJournal::NoteWritten(std::int64_t first, std::int64_t count) {
  if (m_Path.empty()) return;  // a dry run writes nothing a reference could point to
  const std::int64_t end = first + count;
  for (std::int64_t unit = first / m_Unit; unit * m_Unit < end; ++unit) {
    const std::int64_t at = unit * m_Unit;
    const bool whole = at >= first && at + m_Unit <= end;  // in part: its content is unknown
    if (std::int64_t* batch = UnitBatch(unit, whole); batch != nullptr) *batch = whole ? m_Batches + 1 : 0;
  }
}

void UndoJournal::NoteCopy(std::int64_t from, std::int64_t to, std::int64_t count) {
  if (m_Path.empty() || count <= 0 || from < 0 || to < 0) return;
  const std::int64_t end = from + count;
  // What was told of these sources before is replaced: the pieces of older copies
  // that reach into [from, end) are cut away.
  auto it = m_Copies.upper_bound(from);
  if (it != m_Copies.begin()) {
    auto before = std::prev(it);
    const std::int64_t before_end = before->first + before->second.Count;
    if (before_end > from) {
      before->second.Count = from - before->first;
      if (before_end > end)
        m_Copies.emplace(end, Copy{before_end - end, before->second.To + (end - before->first)});
      if (before->second.Count == 0) m_Copies.erase(before);
    }
  }
  while (it != m_Copies.end() && it->first < end) {
    const std::int64_t it_end = it->first + it->second.Count;
    if (it_end > end) {
      const Copy rest{it_end - end, it->second.To + (end - it->first)};
      m_Copies.erase(it);
      m_Copies.emplace(end, rest);
      break;
    }
    it = m_Copies.erase(it);
  }
  m_Copies.emplace(from, Copy{count, to});
}

std::int64_t UndoJournal::CandidateSource(std::int64_t at, std::int64_t first, std::int64_t count,
                                          std::int64_t* batch) {
  auto it = m_Copies.upper_bound(at);
  if (it == m_Copies.begin()) return -1;
  --it;
  if (it->first + it->second.Count < at + m_Unit) return -1;
  const std::int64_t source = it->second.To + (at - it->first);
  if (source % m_Unit != 0) return -1;
  const std::int64_t* written = UnitBatch(source / m_Unit, false);
  if (written == nullptr || *written == 0 || *written > m_Batches) return -1;
  if (source < first + count && source + m_Unit > first) return -1;
  if (WaitingOverlaps(source, m_Unit)) return -1;
  *batch = *written;
  return source;
}

void UndoJournal::RecordOld(const std::uint8_t* old, std::int64_t from, std::int64_t n,
                            std::int64_t write_first, std::int64_t write_count) {
  const std::int64_t end = from + n;
  std::int64_t save_from = from;
  // A reference being gathered: [ref_first, ref_first + ref_count) from ref_source.
  std::int64_t ref_first = 0;
  std::int64_t ref_count = 0;
  std::int64_t ref_source = 0;
  std::uint64_t ref_check = 0;
  const auto put_save = [&](std::int64_t stop) {
    if (stop <= save_from) return;
    AppendRecord(undo::kSave, save_from, stop - save_from, old + (save_from - from) * kSectorSize,
                 static_cast<std::size_t>(stop - save_from) * kSectorSize);
    m_SavedSectors += stop - save_from;
  };
  const auto put_ref = [&] {
    if (ref_count == 0) return;
    std::uint8_t payload[undo::kRefPayload] = {};
    const auto view = bytes::MutableView(payload, sizeof payload);
    bytes::Write<std::int64_t>(view, 0, ref_source);
    bytes::Write<std::uint64_t>(view, 8, ref_check);
    bytes::Write<std::uint32_t>(view, 16, static_cast<std::uint32_t>(m_Unit));
    AppendRecord(undo::kRef, ref_first, ref_count, payload, sizeof payload);
    extents::Insert(m_Referenced, ref_source, ref_count);
    m_SavedSectors += ref_count;
    m_RefSectors += ref_count;
    ref_count = 0;
  };
  if (m_Path.empty()) {
    put_save(end);
    extents::Insert(m_Saved, from, n);
    return;
  }
  // The whole units whose content a copy holds elsewhere, as the steps told...
  const std::size_t unit_bytes = static_cast<std::size_t>(m_Unit) * kSectorSize;
  m_Candidates.clear();
  for (std::int64_t at = std::max((from + m_Unit - 1) / m_Unit * m_Unit, m_Unit); at + m_Unit <= end;
       at += m_Unit) {
    Candidate c;
    c.At = at;
    c.Source = CandidateSource(at, write_first, write_count, &c.Batch);
    if (c.Source >= 0) m_Candidates.push_back(c);
  }
  // ...then confirmed byte for byte against what the volume holds there: candidates
  // whose places and sources both follow one another are read with one read.
  for (std::size_t i = 0; i < m_Candidates.size();) {
    std::size_t j = i + 1;
    while (j < m_Candidates.size() && m_Candidates[j].At == m_Candidates[j - 1].At + m_Unit &&
           m_Candidates[j].Source == m_Candidates[j - 1].Source + m_Unit)
      ++j;
    const std::int64_t sectors = static_cast<std::int64_t>(j - i) * m_Unit;
    m_Check.resize(static_cast<std::size_t>(sectors) * kSectorSize);
    const bool read = m_Volume->ReadSectors(m_Check.data(), m_Candidates[i].Source, sectors) != 0;
    for (std::size_t k = i; k < j; ++k)
      if (!read || std::memcmp(m_Check.data() + (k - i) * unit_bytes,
                               old + (m_Candidates[k].At - from) * kSectorSize, unit_bytes) != 0)
        m_Candidates[k].Source = -1;
    i = j;
  }
  for (const Candidate& c : m_Candidates) {
    if (c.Source < 0) continue;
    const std::int64_t at = c.At;
    const std::uint64_t hash = undo::ContentHash(old + (at - from) * kSectorSize, unit_bytes);
    if (ref_count > 0 && ref_first + ref_count == at && ref_source + ref_count == c.Source &&
        save_from == at) {
      ref_check = undo::FoldCheck(ref_check, hash);
      ref_count += m_Unit;
    } else {
      put_ref();
      put_save(at);
      ref_first = at;
      ref_count = m_Unit;
      ref_source = c.Source;
      ref_check = undo::FoldCheck(0, hash);
    }
    save_from = at + m_Unit;
    m_SourceBatch = std::max(m_SourceBatch, c.Batch);
  }
  put_ref();
  put_save(end);
  extents::Insert(m_Saved, from, n);
}

int UndoJournal::DeviceControl(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                               std::uint32_t out_size, std::uint32_t* returned, void* overlapped) {
  return m_Volume->DeviceControl(code, in, in_size, out, out_size, returned, overlapped);
}

int UndoJournal::StepBegins(int step) {
  if (m_Failed || !m_Started) return 0;
  AppendRecord(undo::kStepBegin, step, 0, nullptr, 0);
  return Commit();
}

int UndoJournal::StepEnds(int step) {
  if (!Flush()) return 0;
  AppendRecord(undo::kStepEnd, step, 0, nullptr, 0);
  if (!Commit()) return 0;
  // The memory of the batches goes back: they may hold tens of MiB, and what the next
  // step plans before its first write must not sit beside them.
  ReleaseBatchMemory();
  return 1;
}

int UndoJournal::RecordPartitionType(int disk, std::int64_t start_sector, int entry, std::uint8_t old_type,
                                     std::uint8_t new_type) {
  if (m_Failed || !m_Started) return 0;
  std::uint8_t payload[undo::kPartitionPayload] = {};
  const auto view = bytes::MutableView(payload, sizeof payload);
  bytes::Write<std::int32_t>(view, 0, disk);
  bytes::Write<std::int64_t>(view, 4, start_sector);
  bytes::Write<std::int32_t>(view, 12, entry);
  bytes::Write<std::uint8_t>(view, 16, old_type);
  bytes::Write<std::uint8_t>(view, 17, new_type);
  AppendRecord(undo::kPartition, 0, 0, payload, sizeof payload);
  return Commit();
}

int UndoJournal::Finish() {
  if (!Flush()) return 0;
  std::uint32_t digest = 0;
  if (!undo::Fat32Digest(m_Volume, &digest)) return Fail(__LINE__, "The FAT32 volume cannot be read back.");
  AppendRecord(undo::kFinished, digest, 0, nullptr, 0);
  return Commit();
}

// ---------------------------------------------------------------------------
// Applying the undo file
// ---------------------------------------------------------------------------

namespace undo {

namespace {

bool ReadAt(plat::Handle h, std::int64_t offset, void* out, std::size_t size) {
  std::size_t done = 0;
  return SeekFile(h, offset, plat::kFileBegin) && ReadFully(h, out, size, &done) && done == size;
}

bool ReadPayload(plat::Handle h, const Record& r, std::vector<std::uint8_t>* out) {
  out->resize(static_cast<std::size_t>(r.PayloadSize));
  return ReadAt(h, r.PayloadAt, out->data(), out->size()) && Crc32(out->data(), out->size()) == r.PayloadCrc;
}

}  // namespace

bool FileState::Matches(const unsigned char* sector0) const {
  const std::uint32_t crc = Crc32(sector0, kSectorSize);
  return std::find(BootCrcs.begin(), BootCrcs.end(), crc) != BootCrcs.end();
}

namespace {

// Where the content that the undo has written to a sector lies, at a moment of its
// walk back through the records: in the undo file at a byte offset, or on the volume
// at a sector that the undo never writes.
struct Piece {
  std::int64_t Count = 0;
  std::int64_t FileAt = -1;  // -1: on the volume
  std::int64_t VolumeAt = 0;
  Piece From(std::int64_t sectors) const {
    Piece p = *this;
    if (p.FileAt >= 0)
      p.FileAt += sectors * static_cast<std::int64_t>(kSectorSize);
    else
      p.VolumeAt += sectors;
    p.Count -= sectors;
    return p;
  }
};
using PieceMap = std::map<std::int64_t, Piece>;

// [first, first + piece.Count) now holds `piece`.
void Assign(PieceMap& map, std::int64_t first, const Piece& piece) {
  const std::int64_t end = first + piece.Count;
  auto it = map.upper_bound(first);
  if (it != map.begin()) {
    auto before = std::prev(it);
    const std::int64_t before_end = before->first + before->second.Count;
    if (before_end > first) {
      if (before_end > end) map.emplace(end, before->second.From(end - before->first));
      before->second.Count = first - before->first;
    }
  }
  while (it != map.end() && it->first < end) {
    const std::int64_t it_end = it->first + it->second.Count;
    if (it_end > end) map.emplace(end, it->second.From(end - it->first));
    it = map.erase(it);
  }
  map.emplace(first, piece);
}

// The pieces that [first, first + count) holds, in order, parts the undo did not
// write as the volume's own sectors.
std::vector<std::pair<std::int64_t, Piece>> Slice(const PieceMap& map, std::int64_t first,
                                                  std::int64_t count) {
  std::vector<std::pair<std::int64_t, Piece>> out;
  const std::int64_t end = first + count;
  std::int64_t at = first;
  auto it = map.upper_bound(first);
  if (it != map.begin() && std::prev(it)->first + std::prev(it)->second.Count > first) --it;
  for (; at < end; ++it) {
    const std::int64_t next = it != map.end() ? std::min(end, it->first) : end;
    if (next > at) {
      Piece own;
      own.Count = next - at;
      own.VolumeAt = at;
      out.emplace_back(at, own);
      at = next;
    }
    if (it == map.end() || at >= end) break;
    Piece piece = it->second.From(at - it->first);
    piece.Count = std::min(piece.Count, end - at);
    out.emplace_back(at, piece);
    at += piece.Count;
  }
  return out;
}

}  // namespace

// What the undo does with each reference: read its source on the volume, or the
// copy of its content in the undo file.
struct RefPlan {
  std::int64_t CopyAt = -1;  // the copy's byte offset in the file
};

namespace {

// Walks the committed records from the last, as the undo will, and checks each
// reference's content against its CRC. A reference whose source the undo writes over
// afterwards (a record before it targets it) gets its content copied into the file:
// an undo cut short and run again would find its source changed. Without
// `undo_begun` the copies are appended at *end and flushed; with it they are the ones
// an earlier undo made. 1 done; 0 refused with `why`; -1 the file failed.
int ResolveReferences(plat::Handle h, const Parsed& p, IO* volume, bool undo_begun,
                      std::vector<RefPlan>* plan, std::int64_t* end, std::string* why) {
  plan->assign(p.Committed, RefPlan{});
  bool any = false;
  std::vector<bool> copy(p.Committed, false);
  {
    ExtentMap targets;
    for (std::size_t i = 0; i < p.Committed; ++i) {
      const Record& r = p.Records[i];
      if (r.Type == kRef) {
        any = true;
        copy[i] = extents::Overlaps(targets, r.Source, r.B);
      }
      if (r.Type == kSave || r.Type == kRef) extents::Insert(targets, r.A, r.B);
    }
  }
  if (!any) return 1;
  std::unordered_map<std::int64_t, const Record*> earlier;  // a copy an earlier undo made, by reference
  if (undo_begun)
    for (std::size_t i = 0; i < p.Committed; ++i)
      if (p.Records[i].Type == kResolved) earlier[p.Records[i].A] = &p.Records[i];

  // Copies go out in blocks; a piece of one still in the block is read from it.
  std::vector<std::uint8_t> block;
  std::int64_t block_at = *end;
  const auto write_block = [&]() -> bool {
    if (block.empty()) return true;
    if (!SeekFile(h, block_at, plat::kFileBegin) || !WriteFully(h, block.data(), block.size())) return false;
    block_at += static_cast<std::int64_t>(block.size());
    block.clear();
    return true;
  };
  PieceMap written;
  std::vector<std::uint8_t> content;
  for (std::size_t i = p.Committed; i-- > 0;) {
    const Record& r = p.Records[i];
    if (r.Type == kSave) {
      Piece piece;
      piece.Count = r.B;
      piece.FileAt = r.PayloadAt;
      Assign(written, r.A, piece);
    }
    if (r.Type != kRef) continue;
    const std::size_t size = static_cast<std::size_t>(r.B) * kSectorSize;
    content.resize(size);
    if (copy[i] && undo_begun) {
      const auto found = earlier.find(r.PayloadAt);
      if (found == earlier.end() || found->second->B != r.B) {
        *why = "the undo file is not whole: a copy of moved data that an earlier undo made is missing";
        return 0;
      }
      if (!ReadAt(h, found->second->PayloadAt, content.data(), size)) return -1;
      (*plan)[i].CopyAt = found->second->PayloadAt;
    } else {
      const auto slices = Slice(written, r.Source, r.B);
      for (const auto& [at, piece] : slices) {
        std::uint8_t* out = content.data() + (at - r.Source) * kSectorSize;
        const std::size_t bytes = static_cast<std::size_t>(piece.Count) * kSectorSize;
        if (piece.FileAt < 0) {
          if (!volume->ReadSectors(out, piece.VolumeAt, piece.Count)) {
            *why = "the volume cannot be read";
            return 0;
          }
        } else if (piece.FileAt >= block_at) {
          std::memcpy(out, block.data() + (piece.FileAt - block_at), bytes);
        } else if (!ReadAt(h, piece.FileAt, out, bytes)) {
          return -1;
        }
      }
      if (!copy[i])
        for (const auto& [at, piece] : slices) Assign(written, r.A + (at - r.Source), piece);
    }
    if (RefCheck(content.data(), r.B, r.Unit) != r.ContentCheck) {
      *why =
          Utf16ToUtf8(Format16("sector %" PRId64 " no longer holds the moved data that the undo file points "
                               "to for sector %" PRId64 ": the volume was changed after the conversion",
                               r.Source, r.A));
      return 0;
    }
    if (!copy[i]) continue;
    if ((*plan)[i].CopyAt < 0) {
      const std::size_t at = block.size();
      block.resize(at + kRecordHead + size);
      PutRecordHead(block.data() + at, kResolved, r.PayloadAt, r.B, Crc32(content.data(), size));
      std::memcpy(block.data() + at + kRecordHead, content.data(), size);
      (*plan)[i].CopyAt = block_at + static_cast<std::int64_t>(at + kRecordHead);
      if (block.size() >= kBatchBytes && !write_block()) return -1;
    }
    Piece piece;
    piece.Count = r.B;
    piece.FileAt = (*plan)[i].CopyAt;
    Assign(written, r.A, piece);
  }
  if (!write_block()) return -1;
  if (block_at > *end && !plat::FlushFileBuffers(h)) return -1;
  *end = block_at;
  return 1;
}

// Writes a mark after the committed records, over what followed them (records of
// writes never made, or a record cut short), and flushes it.
bool AppendMark(plat::Handle h, std::int64_t* at, std::uint32_t type) {
  std::uint8_t head[kRecordHead];
  PutRecordHead(head, type, 0, 0, Crc32(nullptr, 0));
  if (!SeekFile(h, *at, plat::kFileBegin) || !WriteFully(h, head, sizeof head) || !plat::FlushFileBuffers(h))
    return false;
  *at += static_cast<std::int64_t>(kRecordHead);
  return true;
}

int Refuse(std::string* why, std::string text) {
  *why = std::move(text);
  GetLogFile()->Log("%s: The undo is refused: %s.", SRCPOS, why->c_str());
  return 0;
}

}  // namespace

int ApplyUndoFile(const std::u16string& path, IO* volume, ApplyReport* report, std::string* why,
                  const std::function<bool(const PartitionRecord&)>& restore_partition_type) {
  const plat::Handle h = OpenUndoFile(path, true);
  if (!plat::IsOpen(h)) return Refuse(why, "the undo file cannot be opened for reading and writing");
  struct Closer {
    plat::Handle h;
    ~Closer() { plat::CloseHandle(h); }
  } closer{h};

  if (!plat::TryLockFile(h))
    return Refuse(why, "the undo file is in use: a conversion or an undo is running with it");
  Parsed p;
  std::string bad;
  if (!ParseFile(h, &p, &bad)) return Refuse(why, "the undo file is not whole: " + bad);
  const FileState state = StateOf(p);
  report->LastStepBegun = state.LastStepBegun;
  report->Finished = state.Finished;
  if (state.Restored)
    return Refuse(why, "this undo file was applied to its end already; the volume may have been used since");

  // The volume the header names: its size, and sector 0 as it was or as the
  // conversion wrote it.
  unsigned char sector[kSectorSize] = {};
  if (!volume->ReadSectors(sector, p.Id.TotalSectors, 1) || !volume->ReadSectors(sector, 0, 1))
    return Refuse(why, "the volume is smaller than the one the undo file was made for, or cannot be read");
  const std::uint32_t boot_now = Crc32(sector, sizeof sector);
  bool boot_known = boot_now == p.Id.BootCrc;
  bool undo_begun = false;
  for (std::size_t i = 0; i < p.Committed; ++i) {
    const Record& r = p.Records[i];
    if (r.Type == kBootWrite && static_cast<std::uint32_t>(r.A) == boot_now) boot_known = true;
    if (r.Type == kUndoBegun) undo_begun = true;
  }
  if (!boot_known && p.TornTail)
    return Refuse(
        why,
        "the undo file is cut short: it ends before the record of what the volume's boot sector holds "
        "now (or it belongs to another volume)");
  if (!boot_known)
    return Refuse(why,
                  "the boot sector of the volume is neither the one this undo file was made for nor one the "
                  "conversion wrote: it is another volume, or the volume was changed since");

  // A finished conversion's FAT32 volume must be as it was left: files written to it
  // since would lie in clusters the undo file does not hold.
  if (state.Finished && !undo_begun && boot_now != p.Id.BootCrc) {
    std::uint32_t digest = 0;
    std::uint32_t expected = 0;
    for (std::size_t i = 0; i < p.Committed; ++i)
      if (p.Records[i].Type == kFinished) expected = static_cast<std::uint32_t>(p.Records[i].A);
    if (!Fat32Digest(volume, &digest) || digest != expected)
      return Refuse(why,
                    "the FAT32 volume was changed after the conversion (its FAT or boot sector differs from "
                    "what the conversion left), so the NTFS volume can no longer be brought back");
  }

  // Records after the last commit belong to writes that were never passed on: the
  // volume must still hold what they saved. If it does not, the file lost the commit
  // that followed them, and with it what came after: it was cut short.
  // After an undo's mark, what follows is what the marks were written over.
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> current;
  for (std::size_t i = p.Committed; i < p.Records.size() && !undo_begun; ++i) {
    const Record& r = p.Records[i];
    if (r.Type == kRef) {
      current.resize(static_cast<std::size_t>(r.B) * kSectorSize);
      if (!volume->ReadSectors(current.data(), r.A, r.B)) return Refuse(why, "the volume cannot be read");
      if (RefCheck(current.data(), r.B, r.Unit) != r.ContentCheck)
        return Refuse(why,
                      "the undo file is cut short: the volume was written after the last part the file still "
                      "holds");
      continue;
    }
    if (r.Type != kSave) continue;
    if (!ReadPayload(h, r, &payload)) return Refuse(why, "the undo file cannot be read");
    current.resize(payload.size());
    if (!volume->ReadSectors(current.data(), r.A, r.B)) return Refuse(why, "the volume cannot be read");
    if (current != payload)
      return Refuse(why,
                    "the undo file is cut short: the volume was written after the last part the file still "
                    "holds");
  }
  if (p.Torn.B > 0 && !undo_begun) {
    // What an interrupted append left of its last record is what it read from the
    // volume a moment before.
    payload.resize(static_cast<std::size_t>(p.Torn.PayloadSize));
    current.resize(payload.size());
    if (!ReadAt(h, p.Torn.PayloadAt, payload.data(), payload.size()) ||
        !volume->ReadSectors(current.data(), p.Torn.A, p.Torn.B))
      return Refuse(why, "the undo file or the volume cannot be read");
    if (current != payload)
      return Refuse(why,
                    "the undo file is cut short: the volume was written after the last part the file still "
                    "holds");
  }

  // Sector 0 after the undo must be the NTFS boot sector the header names.
  bool boot_saved = false;
  for (std::size_t i = 0; i < p.Committed && !boot_saved; ++i) {
    const Record& r = p.Records[i];
    if (r.Type != kSave || r.A != 0) continue;
    if (!ReadPayload(h, r, &payload)) return Refuse(why, "the undo file cannot be read");
    if (Crc32(payload.data(), kSectorSize) != p.Id.BootCrc)
      return Refuse(why, "the boot sector the undo file saved is not the one its header names");
    boot_saved = true;
  }
  if (!boot_saved && boot_now != p.Id.BootCrc)
    return Refuse(why, "the undo file is cut short: it does not hold the NTFS boot sector the volume lost");

  // The references: each one's content is checked before anything is written, and
  // copied into the file where the undo itself writes over its source later.
  std::vector<RefPlan> plan;
  std::int64_t mark_at = p.CommittedEnd;
  if (const int resolved = ResolveReferences(h, p, volume, undo_begun, &plan, &mark_at, why); resolved != 1)
    return resolved == 0 ? Refuse(why, *why) : Refuse(why, "the undo file cannot be written or read");

  // From here on the volume is written. The mark tells a later undo of this file that
  // the FAT32 volume may be half restored.
  if (!AppendMark(h, &mark_at, kUndoBegun))
    return Refuse(why, "the undo file cannot be written (it is kept to mark an undo under way)");
  GetLogFile()->Log("%s: Writing back %" PRId64 " saved sectors (the conversion had begun %s).", SRCPOS,
                    state.SavedSectors, StepName(state.LastStepBegun));
  for (std::size_t i = p.Committed; i-- > 0;) {
    const Record& r = p.Records[i];
    if (r.Type == kRef) {
      payload.resize(static_cast<std::size_t>(r.B) * kSectorSize);
      const bool read = plan[i].CopyAt >= 0 ? ReadAt(h, plan[i].CopyAt, payload.data(), payload.size())
                                            : volume->ReadSectors(payload.data(), r.Source, r.B) != 0;
      if (!read || RefCheck(payload.data(), r.B, r.Unit) != r.ContentCheck) {
        *why = Utf16ToUtf8(Format16("sector %" PRId64 " no longer holds the moved data that the undo file "
                                    "points to for sector %" PRId64 "; nothing more was written",
                                    r.Source, r.A));
        GetLogFile()->Log("%s: The undo stopped: %s.", SRCPOS, why->c_str());
        return -1;
      }
      if (!volume->WriteSectors(payload.data(), r.A, r.B)) {
        *why = Utf16ToUtf8(Format16("writing %" PRId64 " sectors at sector %" PRId64 " failed", r.B, r.A));
        GetLogFile()->Log("%s: The undo failed: %s.", SRCPOS, why->c_str());
        return -1;
      }
      report->SectorsWritten += r.B;
      continue;
    }
    if (r.Type != kSave) continue;
    if (!ReadPayload(h, r, &payload)) {
      *why = "the undo file could not be read back while the volume was being restored";
      return -1;
    }
    if (!volume->WriteSectors(payload.data(), r.A, r.B)) {
      *why = Utf16ToUtf8(Format16("writing %" PRId64 " sectors at sector %" PRId64 " failed", r.B, r.A));
      GetLogFile()->Log("%s: The undo failed: %s.", SRCPOS, why->c_str());
      return -1;
    }
    report->SectorsWritten += r.B;
  }
  if (!volume->Flush()) {
    *why = "the volume refused to flush what was written back";
    return -1;
  }
  for (std::size_t i = 0; i < p.Committed; ++i) {
    const Record& r = p.Records[i];
    if (r.Type != kPartition || restore_partition_type == nullptr) continue;
    if (!ReadPayload(h, r, &payload)) continue;
    const auto view = bytes::View(payload.data(), payload.size());
    PartitionRecord record;
    record.Disk = bytes::ReadOr<std::int32_t>(view, 0, -1);
    record.StartSector = bytes::ReadOr<std::int64_t>(view, 4, -1);
    record.Entry = bytes::ReadOr<std::int32_t>(view, 12, -1);
    record.OldType = bytes::ReadOr<std::uint8_t>(view, 16, 0);
    record.NewType = bytes::ReadOr<std::uint8_t>(view, 17, 0);
    report->PartitionTypeRestored = restore_partition_type(record) || report->PartitionTypeRestored;
  }
  if (!AppendMark(h, &mark_at, kRestored))
    GetLogFile()->Log("%s: The undo file could not be marked as applied.", SRCPOS);
  return 1;
}

}  // namespace undo
