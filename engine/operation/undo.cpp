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
};

constexpr std::size_t kPartitionPayload = 24;

// A batch is committed when the writes waiting for it and their saved sectors reach
// this many bytes; an engine flush commits it earlier.
constexpr std::size_t kBatchBytes = std::size_t{8} << 20;
// Sectors moved by one call when writes are passed on or read back.
constexpr std::int64_t kChunkSectors = 2048;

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
      return b > 0 && b <= (std::int64_t{1} << 23) ? b * kSectorSize : -1;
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
    const bool after_mark = !out->Records.empty() &&
                            (out->Records.back().Type == kUndoBegun || out->Records.back().Type == kRestored);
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
    if (!check_payloads && r.Type == kSave) {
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
      if (more == static_cast<std::int64_t>(kRecordHead) && HeadIsValid(next)) {
        *why = Utf16ToUtf8(Format16("the saved sectors of the record at byte %" PRId64
                                    " are damaged (their checksum does not match)",
                                    at));
        return false;
      }
      out->TornTail = true;
      break;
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
    if (r.Type == kSave) s.SavedSectors += r.B;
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
    m_WaitingData.resize(where + bytes);
    std::memcpy(m_WaitingData.data() + where, data + (at - first) * kSectorSize, bytes);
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
  if (pieces.empty() && sector > 0 && !WaitingOverlaps(sector, count))
    return m_Volume->WriteSectors(buffer, sector, count);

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
  for (const auto& [first, n] : pieces) {
    for (std::int64_t done = 0; done < n;) {
      const std::int64_t from = first + done;
      const std::int64_t part = std::min(undo::kChunkSectors, n - done);
      const std::size_t size = static_cast<std::size_t>(part) * kSectorSize;
      const std::size_t at = m_Records.size();
      m_Records.resize(at + undo::kRecordHead + size);
      std::uint8_t* record = m_Records.data() + at;
      if (!m_Volume->ReadSectors(record + undo::kRecordHead, from, part))
        return Fail(__LINE__, "Failed to read sectors the undo file must save; the write is refused.");
      done += part;
      if (from > 0 &&
          std::memcmp(record + undo::kRecordHead, in + (from - sector) * kSectorSize, size) == 0) {
        m_Records.resize(at);
        extents::Insert(unchanged, from, part);
        continue;
      }
      undo::PutRecordHead(record, undo::kSave, from, part, undo::Crc32(record + undo::kRecordHead, size));
      extents::Insert(m_Saved, from, part);
      m_SavedSectors += part;
    }
  }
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
  AppendRecord(undo::kCommit, ++m_Batches, m_SavedSectors, nullptr, 0);
  if (!WriteFile(m_Records.data(), m_Records.size()))
    return Fail(__LINE__, "Failed to write the undo file; nothing more is written to the volume.");
  if (!m_Path.empty() && !plat::FlushFileBuffers(m_File))
    return Fail(__LINE__,
                "Failed to flush the undo file to its disk; nothing more is written to the volume.");
  if (m_OnDurable) m_OnDurable(m_Bytes);
  m_Records.clear();
  // Now the writes that waited for it, straight from their runs: runs that follow one
  // another on the volume and in the buffer go out as one write.
  for (auto it = m_Waiting.begin(); it != m_Waiting.end();) {
    const std::int64_t first = it->first;
    const std::size_t from = it->second.At;
    std::int64_t n = it->second.Count;
    for (++it; it != m_Waiting.end() && it->first == first + n &&
               it->second.At == from + static_cast<std::size_t>(n) * kSectorSize;
         ++it)
      n += it->second.Count;
    for (std::int64_t done = 0; done < n;) {
      const std::int64_t part = std::min(undo::kChunkSectors, n - done);
      if (!m_Volume->WriteSectors(m_WaitingData.data() + from + static_cast<std::size_t>(done) * kSectorSize,
                                  first + done, part)) {
        GetLogFile()->Log("%s: Failed to write %" PRId64 " sectors at %" PRId64 ".", SRCPOS, part,
                          first + done);
        return Fail(__LINE__, "A write to the volume failed; nothing more is written to it.");
      }
      done += part;
    }
  }
  m_Waiting.clear();
  m_WaitingData.clear();
  return 1;
}

int UndoJournal::Flush() {
  if (!Commit()) return 0;
  return m_Volume->Flush();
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

bool ReadPayload(plat::Handle h, const Record& r, std::vector<std::uint8_t>* out) {
  out->resize(static_cast<std::size_t>(r.PayloadSize));
  std::size_t done = 0;
  return SeekFile(h, r.PayloadAt, plat::kFileBegin) && ReadFully(h, out->data(), out->size(), &done) &&
         done == out->size() && Crc32(out->data(), out->size()) == r.PayloadCrc;
}

// Writes a mark after the committed records, over what followed them (records of
// writes never made, or a record cut short), and flushes it.
}  // namespace

bool FileState::Matches(const unsigned char* sector0) const {
  const std::uint32_t crc = Crc32(sector0, kSectorSize);
  return std::find(BootCrcs.begin(), BootCrcs.end(), crc) != BootCrcs.end();
}

namespace {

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
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> current;
  for (std::size_t i = p.Committed; i < p.Records.size(); ++i) {
    const Record& r = p.Records[i];
    if (r.Type != kSave) continue;
    if (!ReadPayload(h, r, &payload)) return Refuse(why, "the undo file cannot be read");
    current.resize(payload.size());
    if (!volume->ReadSectors(current.data(), r.A, r.B)) return Refuse(why, "the volume cannot be read");
    if (current != payload)
      return Refuse(why,
                    "the undo file is cut short: the volume was written after the last part the file still "
                    "holds");
  }
  if (p.Torn.B > 0) {
    // What an interrupted append left of its last record is what it read from the
    // volume a moment before.
    payload.resize(static_cast<std::size_t>(p.Torn.PayloadSize));
    current.resize(payload.size());
    std::size_t done = 0;
    if (!SeekFile(h, p.Torn.PayloadAt, plat::kFileBegin) ||
        !ReadFully(h, payload.data(), payload.size(), &done) || done != payload.size() ||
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

  // From here on the volume is written. The mark tells a later undo of this file that
  // the FAT32 volume may be half restored.
  std::int64_t mark_at = p.CommittedEnd;
  if (!AppendMark(h, &mark_at, kUndoBegun))
    return Refuse(why, "the undo file cannot be written (it is kept to mark an undo under way)");
  GetLogFile()->Log("%s: Writing back %" PRId64 " saved sectors (the conversion had begun %s).", SRCPOS,
                    state.SavedSectors, StepName(state.LastStepBegun));
  for (std::size_t i = p.Committed; i-- > 0;) {
    const Record& r = p.Records[i];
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
