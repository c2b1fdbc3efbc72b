// The relocation machinery both restructurings share: record rewrite, data copies,
// the write coalescer, progress and the check of the plan. See relocate.h.
#include "engine/restructure/relocate.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "platform/platform.h"

namespace {

// Small moves joined into one write: at most 1 MiB.
constexpr std::int64_t kCoalesceBytes = 0x100000;
// Sectors of one direct copy: 128 KiB, a buffer the processor's cache holds between
// the read into it and the write out of it. Every byte of a larger one is a first
// touch of memory, and only what fills it takes memory.
constexpr std::int64_t kChunkSectors = 0x100;
// A rebuilt attribute's work buffer.
constexpr std::size_t kAttributeBuffer = 32 * 1024;
// The end marker is four 0xFF bytes followed by four zero bytes, and both halves count towards the
// length of the record.
constexpr std::uint32_t kEndMarkerSize = 8;
// Rebuilt records that wait for their data at most: 4 MiB.
constexpr std::size_t kMaxPendingRecords = 4096;

// An extent in clusters `scale` times smaller.
void ScaleExtent(ClusterExtent& e, std::int64_t scale) {
  // A negative Lcn marks a sparse extent and is left as it is, while its count is still scaled.
  // With scale 8, an extent at 100 with 3 clusters becomes one at 800 with 24.
  if (e.Lcn >= 0) e.Lcn *= scale;
  // The product is formed in 64 bits and capped, because the count field holds only 32 bits and
  // would wrap.
  e.Count = static_cast<std::uint32_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(e.Count) * scale, UINT32_MAX));
}

}  // namespace

// Only neighbours in the list are joined, and the order is kept because it is the order of the
// file's data. For example (10, 5), (15, 3), (-1, 4), (-1, 2) becomes (10, 8), (-1, 4), (-1, 2).
void MergeExtents(std::vector<ClusterExtent>& list) {
  std::vector<ClusterExtent> out;
  out.reserve(list.size());
  for (const ClusterExtent& extent : list) {
    if (!out.empty()) {
      ClusterExtent& last = out.back();
      // The sum of the counts is tested in 64 bits: a join that would not fit the 32-bit count
      // leaves two extents.
      const bool joinable = extent.Lcn >= 0 && last.Lcn >= 0 && last.Lcn + last.Count == extent.Lcn &&
                            static_cast<std::uint64_t>(last.Count) + extent.Count <= UINT32_MAX;
      if (joinable) {
        last.Count += extent.Count;
        continue;
      }
    }
    out.push_back(extent);
  }
  // The result replaces the list only here, so the loop can read the old extents while it builds
  // the new ones.
  list = std::move(out);
}

// The search is linear and the order of first insertion is kept.
void AppendOnce(std::vector<RecordNo>& list, RecordNo record) {
  if (std::find(list.begin(), list.end(), record) == list.end()) list.push_back(record);
}

bool Contains(const std::vector<RecordNo>& list, RecordNo record) {
  return std::find(list.begin(), list.end(), record) != list.end();
}

bool AppendAttribute(std::vector<std::byte>& record, std::uint32_t* length, bytes::Span attribute) {
  // The first test keeps the subtraction in the second from going below zero, and the subtraction
  // avoids a sum that could wrap. On false neither the record nor `*length` has changed, so the
  // caller can go on with both.
  if (attribute.size() > record.size() || *length > record.size() - attribute.size()) return false;
  std::memcpy(record.data() + *length, attribute.data(), attribute.size());
  *length += static_cast<std::uint32_t>(attribute.size());
  return true;
}

// Only the pointer is kept, so the string must outlive the object; a literal does.
CRelocator::CRelocator(const char* source) : m_Source(source) {}

CRelocator::~CRelocator() = default;

// The text lives in one buffer of the object, which the next call overwrites. Use it at once, and
// not twice within one log call.
const char* CRelocator::Pos(int line) const {
  std::snprintf(m_PosBuffer, sizeof m_PosBuffer, "%s.cpp(%d)", m_Source, line);
  return m_PosBuffer;
}

// Answers false so that a caller can log and leave in one return statement. A code of 0 logs only
// and leaves the information code as it was.
bool CRelocator::Fail(int line, const char* text, int code) {
  GetLogFile()->Log(text, Pos(line));
  if (code != 0 && m_Progress != nullptr) m_Progress->SetInfoCode(code);
  return false;
}

// `text` must take the position first and the 64-bit record number second, because that is the
// order of the arguments passed to the log.
bool CRelocator::FailRecord(int line, const char* text, RecordNo record, int code) {
  GetLogFile()->Log(text, Pos(line), record);
  if (code != 0 && m_Progress != nullptr) m_Progress->SetInfoCode(code);
  return false;
}

// The flag of this class and the mode of the staged volume are set together: the flag chooses
// between planning and copying here, the mode decides where writes go.
void CRelocator::BeginCheckingPass() {
  m_Checking = 1;
  m_Io.SetChecking(true);
}

void CRelocator::BeginWritingPass(const char16_t* stage_text) {
  if (m_Progress != nullptr) m_Progress->SetStageText(stage_text);
  m_NewBitmapExtents.clear();
  m_Checking = 0;
  // The snapshot must have been taken before the checking pass allocated anything. Starting from
  // the same free clusters is what lets the writing pass repeat the allocations that were checked.
  // The snapshot is used up here, so a second call would need a new one.
  m_ClusMgr.CopyFrom(m_Snapshot);
  m_Snapshot.Reset();
  // The writing pass gets 70 percent of the scale, counted from the point the progress has reached
  // now.
  SetProgressWeight(0.7);
  if (m_Progress != nullptr) m_Progress->SetCancelAllowed(0);
  m_NewMftStart = -1;
  m_NewMirrStart = -1;
}

// The value -1 means "not set" for the start clusters and for the coalescer's next sector, so
// these fields go back to -1 rather than 0, which is a valid position.
void CRelocator::ResetRelocation() {
  m_Io.Reset();
  m_Checking = 1;
  m_ClusMgr = CNtfsClusMgr();
  m_Snapshot = CNtfsClusMgr();
  m_Mft.ClearCache();
  m_MovedSectors = 0;
  m_TotalToMove = 0;
  m_CopySeconds = 0;
  m_NewMftStart = -1;
  m_NewMirrStart = -1;
  m_PlanScale = 1;
  m_Dbr = NtfsDbrInfo();
  m_BadExtents.clear();
  m_BadClusRecords.clear();
  m_ListedBadExtents.clear();
  m_SavedMirror.fill(std::byte{0});
  m_NewBitmapExtents.clear();
  m_Retry = false;
  m_PendingRecords.clear();
  m_CommittedRecords.clear();
  m_BitmapRecord.clear();
  // Bytes the coalescer still holds are dropped here, not written. The buffers themselves stay
  // allocated for the next run.
  m_CoalesceHeld = 0;
  m_CoalesceNext = -1;
  m_Live.clear();
  m_Forbidden.clear();
  m_TextClock = TextClock();
  m_StageTextClock = TextClock();
  m_MustEmptyFirst = 0;
  m_MustEmptyCount = 0;
  m_Occupations.clear();
}

bool CRelocator::TextDueEvery(std::uint32_t interval_ms) {
  return m_TextClock.Due(interval_ms);
}

// The three tests run in this order, so the runs are compared with the volume only after they have
// decoded. m_T must be set before the first call.
bool CRelocator::DecodeRuns(RecordNo record, const Attribute& attribute, DataRun& runs) {
  if (runs.InitFromAttribute(attribute.Bytes()) && runs.Valid() && RunsInsideVolume(runs.Runs(), m_T))
    return true;
  GetLogFile()->Log("%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.",
                    Pos(__LINE__), record, attribute.Type());
  if (m_Progress != nullptr) m_Progress->SetInfoCode(info::kDataRunFailed);
  return false;
}

// --- Progress -----------------------------------------------------------------

void CRelocator::SetProgressWeight(double fraction) {
  m_ProgressWeight = fraction;
  if (m_Progress == nullptr) return;
  m_ProgressBase = static_cast<int>(m_Progress->GetOperationPercent() * m_Progress->GetStageWeight() / 100.0);
}

void CRelocator::ReportProgress(double percent) {
  if (m_Progress == nullptr) return;
  // The sum of finished work can pass the estimate, so the value is capped before it is scaled.
  percent = std::min(percent, 100.0);
  const int value = static_cast<int>(percent * m_ProgressWeight + m_ProgressBase);
  // A smaller value than the one shown is dropped, so the bar does not run backwards. With base 30
  // and weight 0.7, 50 percent gives 65.
  if (value >= m_Progress->GetOperationPercent()) m_Progress->SetStagePercent(value);
  // The text changes at most once a second and only in the writing pass. The clock is not asked in
  // the checking pass.
  if (m_Checking != 0 || !m_StageTextClock.Due(1000)) return;
  // Moved data is counted in sectors and the total in clusters, hence the factor m_S: 2000 sectors
  // moved out of 1000 clusters of 8 sectors is 25 percent. Either count being zero selects the
  // neutral text.
  if (m_MovedSectors != 0 && m_TotalToMove != 0) {
    const double share =
        static_cast<double>(m_MovedSectors) / (static_cast<double>(m_S) * m_TotalToMove) * 100;
    m_Progress->SetStageText(MovedText(static_cast<int>(share)).c_str());
  } else {
    m_Progress->SetStageText(u"Filesystem Adjusting...");
  }
}

// --- Record tests ---------------------------------------------------------------

int CRelocator::HasAttributeList(RecordNo record) {
  MftFile file(&m_Io, m_Dbr.SectorsPerCluster);
  if (!m_Mft.ReadRecord(record, &file, false)) {
    FailRecord(__LINE__, "%s: Failed to read the file record, FrNumber:%" PRId64 ".", record,
               info::kReadRecordFailed);
    return 1;
  }
  file.SetBaseOnly(true);
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute())
    if (a.Type() == ntfs::kAttrAttributeList) return 1;
  // A walk cut short by damage may have missed the list: the record is unusable.
  return file.WalkFailed() ? 1 : 0;
}

bool CRelocator::ReadRecord(RecordNo record, MftFile* out, bool base_only) {
  if (!m_Mft.ReadRecord(record, out, false))
    return FailRecord(__LINE__, "%s: Failed to read the file record, FrNumber:%" PRId64 ".", record,
                      info::kReadRecordFailed);
  // A record the bitmap marks in use but that is no valid record may describe
  // clusters nobody can see: planning around it could move data onto them.
  if (!out->IsValidRecord())
    return FailRecord(__LINE__, "%s: The file record is damaged, FrNumber:%" PRId64 ".", record,
                      info::kInvalidFileSystem);
  out->SetBaseOnly(base_only);
  return true;
}

// --- Record rewrite -------------------------------------------------------------

bool CRelocator::MoveFrData(const std::vector<RecordNo>& list, bool mft_mode) {
  const std::size_t count = list.size();
  for (std::size_t i = 0; i < count; ++i) {
    const RecordNo record = list[i];
    // In the writing pass the copy loop reports progress from the sectors moved, so the count of
    // records is used only while checking.
    if (m_Checking != 0) ReportListProgress(i, count);
    if (m_Progress != nullptr && m_Progress->IsCancelRequested()) {
      GetLogFile()->Log("%s: User cancel operations.", SRCPOS);
      m_Progress->SetInfoCode(info::kCancelled);
      return false;
    }
    if (SkipsRecord(record)) continue;
    BeginRecord(record);
    if (!RewriteRecord(record, mft_mode)) return false;
    if (!FlushCoalesced()) return false;
  }
  // $MFT's own moves run before CommitRecords, so its barrier covers them as well as the copies of
  // the list's other data.
  if (mft_mode && !RunMftMoves()) return false;
  // The list's data on disk, then its records.
  return CommitRecords();
}

void CRelocator::ReportListProgress(std::size_t done, std::size_t count) {
  ReportProgress(static_cast<double>(done + 1) / static_cast<double>(count) * 100);
}

// Tries the record at most twice. A first overflow undoes the planned moves and repeats with
// m_Retry set, which RebuildRecordOnce hands to PlanAttribute; a second overflow ends the
// restructuring.
bool CRelocator::RewriteRecord(RecordNo record, bool mft_mode) {
  m_Retry = false;
  for (;;) {
    std::vector<std::byte> rebuilt;
    bool overflow = false;
    bool changed = false;
    if (!RebuildRecordOnce(record, &overflow, rebuilt, &changed)) return false;
    if (overflow) {
      if (!m_Retry) {
        // Planned again with the largest gaps first; the first plan's clusters go back.
        UndoRecordMoves();
        m_Retry = true;
        continue;
      }
      if (m_Progress != nullptr) m_Progress->AppendReport(FragmentReport());
      return FailRecord(__LINE__, "%s: Too much file fragment, please defragment, FrNumber:%" PRId64 ".",
                        record, info::kTooFragmented);
    }
    m_Retry = false;
    // With no run moved and no attribute edited, the record on disk is already right and is not
    // queued.
    if (!changed) return true;
    if (!FixupRecord(rebuilt.data(), ntfs::kRecordSize))
      return FailRecord(__LINE__, "%s: Invalid of file record, FrNumber:%" PRId64 ".", record,
                        info::kInvalidFileSystem);
    // A record names its new clusters only once its data is on disk, so a failure or
    // a power cut between the two leaves the file readable where it was: the data
    // is copied now (for $MFT's own records, after the whole list), the record waits
    // for the barrier of CommitRecords.
    if (!RunRecordMoves(record, mft_mode) || !FlushCoalesced()) return false;
    // The image is moved into the queue, so `rebuilt` must not be used after this line.
    m_PendingRecords.emplace_back(record, std::move(rebuilt));
    // A long list is committed in batches, so that waiting records stay a few MiB.
    // The records on disk before the next batch's copies, which may take the
    // clusters these records have just left. $MFT's records wait for the whole list.
    if (!mft_mode && m_PendingRecords.size() >= kMaxPendingRecords) return CommitRecords() && Barrier();
    return true;
  }
}

bool CRelocator::Barrier() {
  // Bytes in the coalescer have not reached the volume yet, so they must be issued before the
  // flush can cover them.
  if (!FlushCoalesced()) return false;
  if (!m_Io.Flush()) return Fail(__LINE__, "%s: Failed to flush the volume.", info::kWriteSectorFailed);
  return true;
}

bool CRelocator::CommitRecords() {
  // Only the latest commit is kept for WriteCommittedAgain. A commit with nothing pending
  // therefore leaves that list empty.
  m_CommittedRecords.clear();
  if (m_PendingRecords.empty()) return true;
  // The copies of the records' data before the records that name them.
  if (!Barrier()) return false;
  for (auto& [record, bytes] : m_PendingRecords)
    if (!WriteRebuiltRecord(record, bytes)) return false;
  // The queue changes hands only after every record was written; a failure above leaves it as it
  // was. The clear that follows gives the moved-from vector a definite empty state.
  m_CommittedRecords = std::move(m_PendingRecords);
  m_PendingRecords.clear();
  return true;
}

// Goes through WriteRebuiltRecord again, so an override in the derived class applies here too. It
// issues no barrier of its own, and after a success a second call writes nothing.
bool CRelocator::WriteCommittedAgain() {
  for (auto& [record, bytes] : m_CommittedRecords)
    if (!WriteRebuiltRecord(record, bytes)) return false;
  m_CommittedRecords.clear();
  return true;
}

// The caller must have put the barrier after the bitmap data, as none is issued here. An empty
// m_BitmapRecord means that nothing waits, and the call succeeds.
bool CRelocator::WriteBitmapRecordNow() {
  if (m_BitmapRecord.empty()) return true;
  const bool ok = m_Mft.WriteRecord(ntfs::kRecordBitmap, m_BitmapRecord.data(), ntfs::kRecordSize);
  // Cleared before the result is looked at, so the record is written at most once, even when the
  // write fails.
  m_BitmapRecord.clear();
  if (!ok) return Fail(__LINE__, "%s: Write mft file failed.", info::kReadRecordFailed);
  return true;
}

// The default leaves the copy and `*changed` alone, so a resident attribute does not by itself
// cause a rewrite.
bool CRelocator::EditResidentAttribute(RecordNo, bytes::MutableSpan, bool*) {
  return true;
}

// By default the attribute stays exactly as EncodeMappingPairs built it.
bool CRelocator::EditRebuiltAttribute(RecordNo, const Attribute&, bytes::MutableSpan) {
  return true;
}

// Writes kRecordSize bytes, so `bytes` must hold at least that many. In the checking pass the
// staged volume keeps the write in memory.
bool CRelocator::WriteRebuiltRecord(RecordNo record, std::vector<std::byte>& bytes) {
  if (!m_Mft.WriteRecord(record, bytes.data(), ntfs::kRecordSize))
    return Fail(__LINE__, "%s: Write mft file failed.", info::kReadRecordFailed);
  return true;
}

// Builds a new image by walking the old attributes and appending each one, copied or encoded anew.
// False means an error that stops the restructuring; a record that is merely too large answers
// true with `*overflow` set, so that RewriteRecord can retry.
bool CRelocator::RebuildRecordOnce(RecordNo record, bool* overflow, std::vector<std::byte>& out,
                                   bool* changed) {
  MftFile file(&m_Io, m_Dbr.SectorsPerCluster);
  if (!ReadRecord(record, &file, true)) return false;
  const bytes::Span source = file.Bytes();
  // The full copy supplies the record header. Attributes are then written over it from the first
  // attribute's offset, while the walk reads from `file`, so overwriting does not disturb the
  // source.
  out.assign(source.begin(), source.end());
  std::uint32_t length = bytes::ReadOr<std::uint16_t>(source, ntfs::record::kFirstAttribute, 0);

  std::vector<std::byte> work(kAttributeBuffer);
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (!a.IsNonResident()) {
      // The offset is saved because AppendAttribute advances `length`, and the edit hook needs the
      // place where this copy begins.
      const std::uint32_t at = length;
      if (!AppendAttribute(out, &length, a.Bytes())) {
        *overflow = true;
        // The walk goes on after an overflow, and the remaining attributes are still planned;
        // RewriteRecord then gives their clusters back.
        continue;
      }
      if (!EditResidentAttribute(record, bytes::MutableSpan(out).subspan(at, a.Bytes().size()), changed))
        return false;
      continue;
    }
    DataRun runs;
    if (!DecodeRuns(record, a, runs)) return false;
    std::vector<ClusterExtent> extents;
    bool moved = false;
    if (!PlanAttribute(record, a, runs.Runs(), m_Retry, extents, &moved)) return false;
    if (record == ntfs::kRecordMft && a.Type() == ntfs::kAttrData && !extents.empty() && m_NewMftStart == -1)
      m_NewMftStart = extents.front().Lcn;
    // An attribute whose runs stay is copied byte for byte instead of being encoded again.
    if (!moved) {
      if (!AppendAttribute(out, &length, a.Bytes())) *overflow = true;
      continue;
    }
    *changed = true;
    // Joined extents need fewer mapping pairs, which makes the attribute smaller and the record
    // more likely to fit.
    MergeExtents(extents);
    const std::uint32_t size = EncodeMappingPairs(a.Bytes(), extents, work);
    // The hook edits the work buffer, so it has to run before the attribute is appended to the
    // record.
    if (size != 0 && !EditRebuiltAttribute(record, a, bytes::MutableSpan(work).first(size))) return false;
    if (size == 0 || !AppendAttribute(out, &length, bytes::Span(work).first(size))) {
      // Code 0, because a retry may still make the record fit; RewriteRecord sets the information
      // code if it does not.
      FailRecord(__LINE__, "%s: File fragments, FrNumber:%" PRId64 ".", record, 0);
      *overflow = true;
    }
  }
  // The loop ends the same way for a finished walk and for a broken one. Without this test a
  // damaged record would be rewritten without the attributes the walk did not reach.
  if (file.WalkFailed())
    return FailRecord(__LINE__, "%s: The attributes of the file record are damaged, FrNumber:%" PRId64 ".",
                      record, info::kInvalidFileSystem);

  static constexpr std::byte kEnd[kEndMarkerSize] = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF},
                                                     std::byte{0xFF}};
  // When the marker does not fit, its size is added anyway so that the next test sees the
  // overflow. In a 1024-byte record filled to 1020, the length becomes 1028.
  if (!AppendAttribute(out, &length, kEnd)) length += kEndMarkerSize;
  if (length > ntfs::kRecordSize) {
    *overflow = true;
    return true;
  }
  // Bytes past the end marker are not part of the record; leave no stale attribute.
  std::fill(out.begin() + length, out.end(), std::byte{0});
  bytes::Write<std::uint32_t>(out, ntfs::record::kBytesInUse, length);
  return true;
}

// --- Copies ---------------------------------------------------------------------

bool CRelocator::WriteSectors(const void* data, SectorNo sector, std::int64_t count) {
  if (!m_Io.WriteSectors(data, sector, count))
    return Fail(__LINE__, "%s: Failed to write sector.", info::kWriteSectorFailed);
  return true;
}

// Wraps the copy only to add its duration to m_CopySeconds. The result is an information code, so
// 0 is success here, unlike in the bool methods around it.
int CRelocator::CopyClusters(Lcn from, std::int64_t count, const std::vector<ClusterExtent>& destination) {
  const auto started = std::chrono::steady_clock::now();
  const int code = CopyClusterData(from, count, destination);
  m_CopySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return code;
}

// The source is read as one continuous range and dealt out to the extents in order. With m_S = 8,
// 5 clusters from 100 into (200, 2) and (300, 3) copy sectors 800 to 815 to 1600, then 816 to 839
// to 2400.
int CRelocator::CopyClusterData(Lcn from, std::int64_t count, const std::vector<ClusterExtent>& destination) {
  const std::int64_t s = m_S;
  SectorNo source = from * s;
  std::int64_t left = count * s;
  for (const ClusterExtent& d : destination) {
    // A sparse extent takes no data, so the source position does not advance.
    if (d.Lcn < 0) continue;
    // Limited by what is left of the source: an extent larger than the remainder is filled only in
    // part, and later ones get nothing.
    std::int64_t sectors = std::min<std::int64_t>(static_cast<std::int64_t>(d.Count) * s, left);
    SectorNo target = d.Lcn * s;
    // The checking pass registers the copy with the staged volume and advances exactly as the loop
    // below does, without reading data.
    if (m_Checking != 0) {
      if (sectors > 0 && !m_Io.StageCopy(source, target, sectors)) {
        Fail(__LINE__, "%s: The plan copies data outside the volume.", info::kTooFragmented);
        return info::kTooFragmented;
      }
      source += sectors;
      left -= sectors;
      continue;
    }
    // Left uninitialised: a small move touches only the pages it fills.
    if (m_Chunk == nullptr)
      m_Chunk.reset(new std::byte[static_cast<std::size_t>(kChunkSectors * kSectorSize)]);
    while (sectors > 0) {
      const std::int64_t n = std::min(sectors, kChunkSectors);
      if (!m_Io.ReadSectors(m_Chunk.get(), source, n)) {
        Fail(__LINE__, "%s: Failed to read sector.", info::kReadSectorFailed);
        return info::kReadSectorFailed;
      }
      // Full chunks go straight to the volume and only the shorter tail passes through the
      // coalescer. 600 sectors are copied as 256, 256 and 88, of which the 88 may stay in memory
      // until the next flush.
      const bool written = n == kChunkSectors ? m_Io.WriteSectors(m_Chunk.get(), target, n) != 0
                                              : WriteCoalesced(m_Chunk.get(), target, n);
      if (!written) {
        Fail(__LINE__, "%s: Failed to write sector.", info::kWriteSectorFailed);
        return info::kWriteSectorFailed;
      }
      m_Io.NoteCopy(source, target, n);
      m_MovedSectors += static_cast<std::uint64_t>(n);
      ReportProgress(m_TotalToMove == 0 ? 0
                                        : static_cast<double>(m_MovedSectors) /
                                              (static_cast<double>(s) * m_TotalToMove) * 100);
      source += n;
      target += n;
      sectors -= n;
      left -= n;
    }
  }
  return 0;
}

bool CRelocator::FlushCoalesced() {
  // With nothing started there is nothing to write, and no time is added to the copy total.
  if (m_CoalesceNext == -1) return true;
  const auto started = std::chrono::steady_clock::now();
  const bool ok = WriteCoalesced(nullptr, -1, 0);
  m_CopySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return ok;
}

// Null data means "write what is held". A batch is described by its first sector, the bytes held
// and the sector that would continue it. Small writes at 1000 and 1008 of 8 sectors each become
// one write of 16; a write at 2000 after them first sends that batch and then starts a new one.
bool CRelocator::WriteCoalesced(const void* data, SectorNo sector, std::int64_t count) {
  const std::int64_t bytes = count * kSectorSize;
  if (m_CoalesceNext == -1) {
    if (data == nullptr) return true;
    m_CoalesceFirst = m_CoalesceNext = sector;
    m_CoalesceHeld = 0;
  }
  // A batch ends on an explicit flush, when the new data would exceed the buffer, or when it does
  // not continue where the batch stops.
  if (m_CoalesceHeld > 0 &&
      (data == nullptr || m_CoalesceHeld + bytes > kCoalesceBytes || sector != m_CoalesceNext)) {
    const bool ok = m_Io.WriteSectors(m_Coalesce.get(), m_CoalesceFirst, m_CoalesceHeld / kSectorSize) != 0;
    // The state is reset before the result is tested, so a failed batch is not sent again by a
    // later flush.
    m_CoalesceNext = -1;
    m_CoalesceHeld = 0;
    if (!ok) return Fail(__LINE__, "%s: Failed to write sector.", info::kWriteSectorFailed);
    if (data == nullptr) return true;
    m_CoalesceFirst = m_CoalesceNext = sector;
  }
  if (data == nullptr) {
    m_CoalesceNext = -1;
    return true;
  }
  if (bytes > kCoalesceBytes) return WriteSectors(data, sector, count);
  // Left uninitialised: only what is filled takes memory.
  if (m_Coalesce == nullptr) m_Coalesce.reset(new std::byte[static_cast<std::size_t>(kCoalesceBytes)]);
  // The bytes are copied, so the caller may reuse its buffer as soon as this returns.
  std::memcpy(m_Coalesce.get() + m_CoalesceHeld, data, static_cast<std::size_t>(bytes));
  m_CoalesceHeld += bytes;
  m_CoalesceNext += count;
  return true;
}

// --- The plan check -------------------------------------------------------------

void CRelocator::PlanOccupy(Stage stage, RecordNo record, const std::vector<ClusterExtent>& destination,
                            const std::vector<ClusterExtent>& source) {
  // The writing pass records nothing, because the plan has been verified by then.
  if (m_Checking == 0) return;
  Occupation o;
  o.When = stage;
  o.Order = static_cast<std::int64_t>(m_Occupations.size());
  o.Record = record;
  o.Destination = destination;
  o.Source = source;
  // Both lists are brought to the same smaller clusters, so that occupations recorded at different
  // scales can be compared in one map.
  if (m_PlanScale != 1) {
    for (ClusterExtent& e : o.Destination) ScaleExtent(e, m_PlanScale);
    for (ClusterExtent& e : o.Source) ScaleExtent(e, m_PlanScale);
  }
  m_Occupations.push_back(std::move(o));
}

bool CRelocator::VerifyPlan() {
  if (m_Io.PlanFault()) return Fail(__LINE__, "%s: The plan leaves the volume.", info::kTooFragmented);
  // The sort puts deferred stages last; being stable, it keeps the order of recording within a
  // stage, which the replay depends on.
  std::stable_sort(m_Occupations.begin(), m_Occupations.end(),
                   [](const Occupation& a, const Occupation& b) { return a.When < b.When; });
  // The replay works on a copy, so m_Live keeps the state before the first move.
  ExtentMap live = m_Live;
  for (const Occupation& o : m_Occupations) {
    for (const ClusterExtent& d : o.Destination) {
      if (d.Lcn < 0 || d.Count == 0) continue;
      // Written as a subtraction so that the end of the extent is not computed by a sum that could
      // overflow. With m_T = 1000 and Lcn 998, 2 clusters pass and 3 are refused.
      if (d.Lcn > m_T - static_cast<std::int64_t>(d.Count)) {
        GetLogFile()->Log("%s: The plan moves data of record %" PRId64 " to clusters %" PRId64
                          " and on, outside the volume.",
                          Pos(__LINE__), o.Record, d.Lcn);
        return Fail(__LINE__, "%s: The plan of the volume is not safe.", info::kTooFragmented);
      }
      // A negative answer means no overlap; otherwise it is a cluster to name in the log.
      const std::int64_t taken = extents::FirstOverlap(live, d.Lcn, d.Count);
      const std::int64_t barred = extents::FirstOverlap(m_Forbidden, d.Lcn, d.Count);
      if (taken >= 0 || barred >= 0) {
        GetLogFile()->Log("%s: The plan moves data of record %" PRId64 " onto cluster %" PRId64 ", which %s.",
                          Pos(__LINE__), o.Record, taken >= 0 ? taken : barred,
                          taken >= 0 ? "still holds data" : "no data may take");
        return Fail(__LINE__, "%s: The plan of the volume is not safe.", info::kTooFragmented);
      }
    }
    // The sources are released only after every destination of the step was tested, so a step may
    // not write onto clusters it is itself leaving. Later steps may take them, and they will
    // collide with the destinations entered below.
    for (const ClusterExtent& s : o.Source)
      if (s.Lcn >= 0) extents::Erase(live, s.Lcn, s.Count);
    for (const ClusterExtent& d : o.Destination)
      if (d.Lcn >= 0) extents::Insert(live, d.Lcn, d.Count);
  }
  // Tested after the last step, since data may lie in this area while the plan is still running.
  const std::int64_t left = extents::FirstOverlap(live, m_MustEmptyFirst, m_MustEmptyCount);
  if (left >= 0) {
    GetLogFile()->Log("%s: The plan leaves data at cluster %" PRId64 ", which must be empty.", Pos(__LINE__),
                      left);
    return Fail(__LINE__, "%s: The plan of the volume is not safe.", info::kTooFragmented);
  }
  return true;
}
