// The rewrite of the NTFS system files that describe the volume as a whole, once a
// restructuring has moved the data of ordinary files: $LogFile, $BadClus, $Bitmap,
// $MFTMirr and the boot sector.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <set>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/restructure/relocate.h"
#include "platform/platform.h"

namespace {

constexpr std::int64_t kChunkSectors = 0x4000;
constexpr std::int64_t kBitsPerSector = kSectorSize * 8;
constexpr std::uint32_t kEndMarkerSize = 8;
// The data attribute that stands in for a further $BadClus data attribute: resident,
// unnamed, empty.
constexpr std::uint32_t kEmptyDataLength = 24;

// The record's bytes cut to the end marker: header, attributes, then the marker.
bool FinishRecord(std::vector<std::byte>& out, std::uint32_t length) {
  static constexpr std::byte kEnd[kEndMarkerSize] = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF},
                                                     std::byte{0xFF}};
  if (!AppendAttribute(out, &length, kEnd)) return false;
  std::fill(out.begin() + length, out.end(), std::byte{0});
  bytes::Write<std::uint32_t>(out, ntfs::record::kBytesInUse, length);
  return true;
}

// An attribute identifier that no attribute of the record uses.
std::uint16_t UnusedAttributeId(const std::set<std::uint16_t>& used) {
  std::uint16_t id = 1;
  while (used.count(id) != 0 && id != 0xFFFF) ++id;
  return id;
}

bool IsNonResidentData(const Attribute& a) {
  return a.IsNonResident() && a.Type() == ntfs::kAttrData;
}

}  // namespace

bool CRelocator::AllocateSystem(std::int64_t count, std::vector<ClusterExtent>& out) {
  if (count <= 0 || count > UINT32_MAX) return false;
  return m_ClusMgr.Allocate(static_cast<std::uint32_t>(count), out, 0);
}

template <typename Edit>
bool CRelocator::RebuildDataRecord(MftFile& file, const std::vector<ClusterExtent>& extents, Edit edit,
                                   std::vector<std::byte>& out, bool* fits) {
  const bytes::Span source = file.Bytes();
  out.assign(source.begin(), source.end());
  std::uint32_t length = bytes::ReadOr<std::uint16_t>(source, ntfs::record::kFirstAttribute, 0);
  std::vector<std::byte> work(32 * 1024);
  bool replaced = false;
  *fits = true;
  file.SetBaseOnly(true);
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (replaced || !IsNonResidentData(a)) {
      if (!AppendAttribute(out, &length, a.Bytes())) *fits = false;
      continue;
    }
    replaced = true;
    const std::uint32_t size = EncodeMappingPairs(a.Bytes(), extents, work);
    if (size == 0) {
      *fits = false;
      continue;
    }
    const bytes::MutableSpan attribute = bytes::MutableSpan(work).first(size);
    edit(attribute);
    if (!AppendAttribute(out, &length, attribute)) *fits = false;
  }
  if (file.WalkFailed() || !replaced) return false;
  if (*fits && !FinishRecord(out, length)) *fits = false;
  return true;
}

// --- Bad clusters -------------------------------------------------------------

bool CRelocator::InitNewPartBadClusterInfo(std::uint16_t sectors_per_cluster, std::int64_t total_clusters) {
  CNtfsClusMgr bad;
  if (!bad.InitBadClusters(&m_Io, sectors_per_cluster, total_clusters)) {
    GetLogFile()->Log("%s: Failed to init ntfsclusmgr for InitNewPartBadClusterInfo().", Pos(__LINE__));
    return false;
  }
  for (const ClusterExtent& e : bad.GetBadExtents()) m_BadExtents.push_back(e);

  MftFile file(&m_Io, sectors_per_cluster);
  if (!m_Mft.ReadRecord(ntfs::kRecordBadClus, &file, false))
    return FailRecord(__LINE__, "%s: Failed to read the file record, FrNumber:%" PRId64 ".",
                      ntfs::kRecordBadClus, info::kReadRecordFailed);
  if (!file.IsValidRecord() || !file.LoadAttributeList())
    return FailRecord(__LINE__, "%s: Failed to read the file record, FrNumber:%" PRId64 ".",
                      ntfs::kRecordBadClus, info::kReadRecordFailed);
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    const RecordNo holder = file.GetCurrentRecordNumber();
    if (std::find(m_BadClusRecords.begin(), m_BadClusRecords.end(), holder) == m_BadClusRecords.end())
      m_BadClusRecords.push_back(holder);
  }
  // Records of $BadClus left unseen would keep claiming their bad clusters.
  if (file.WalkFailed())
    return FailRecord(__LINE__, "%s: The attributes of the file record are damaged, FrNumber:%" PRId64 ".",
                      ntfs::kRecordBadClus, info::kInvalidFileSystem);
  return true;
}

// --- $LogFile -----------------------------------------------------------------

bool CRelocator::FillRun(const std::vector<std::byte>& pattern, Lcn first, std::int64_t count) {
  SectorNo sector = first * m_S;
  std::int64_t left = count * m_S;
  const auto piece = static_cast<std::int64_t>(pattern.size() / kSectorSize);
  if (piece <= 0) return false;
  while (left > 0) {
    const std::int64_t n = std::min(left, piece);
    if (!WriteSectors(pattern.data(), sector, n)) return false;
    sector += n;
    left -= n;
  }
  return true;
}

bool CRelocator::ResetLogFile() {
  MftFile file(&m_Io, m_Dbr.SectorsPerCluster);
  if (!ReadRecord(ntfs::kRecordLogFile, &file, true)) return false;
  // An empty log file tells NTFS there is nothing to replay. One pattern serves every
  // pass of every step.
  static const std::vector<std::byte> pattern(std::size_t{1} << 20, std::byte{0xFF});
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (!IsNonResidentData(a)) continue;
    DataRun runs;
    if (!DecodeRuns(ntfs::kRecordLogFile, a, runs)) return false;
    for (const RunEntry& run : runs.Runs()) {
      if (run.Lcn < 0) continue;
      if (!FillRun(pattern, run.Lcn, run.Length)) return false;
    }
  }
  return true;
}

// --- $BadClus -----------------------------------------------------------------

std::vector<ClusterExtent> CRelocator::ListedBadRuns() const {
  std::vector<ClusterExtent> runs;
  Lcn at = 0;
  for (const ClusterExtent& e : m_ListedBadExtents) {
    const Lcn end = std::min<Lcn>(e.Lcn + e.Count, m_T);
    if (e.Lcn < at || end <= e.Lcn) continue;
    if (e.Lcn > at) runs.push_back({-1, static_cast<std::uint32_t>(e.Lcn - at)});
    runs.push_back({e.Lcn, static_cast<std::uint32_t>(end - e.Lcn)});
    at = end;
  }
  if (m_T > at) runs.push_back({-1, static_cast<std::uint32_t>(m_T - at)});
  return runs;
}

bool CRelocator::ResetBadClus() {
  bool first_done = false;
  std::vector<std::byte> work(32 * 1024);
  for (const RecordNo record : m_BadClusRecords) {
    MftFile file(&m_Io, m_Dbr.SectorsPerCluster);
    if (!m_Mft.ReadRecord(record, &file, false))
      return FailRecord(__LINE__, "%s: Failed to read the file record of badclus, FrNumber:%" PRId64 ".",
                        record, info::kReadRecordFailed);
    if (!file.IsValidRecord()) return Fail(__LINE__, "%s: Invalid of file record.", info::kInvalidFileSystem);

    std::set<std::uint16_t> ids;
    file.SetBaseOnly(true);
    for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) ids.insert(a.Id());

    const bytes::Span source = file.Bytes();
    std::vector<std::byte> out(source.begin(), source.end());
    std::uint32_t length = bytes::ReadOr<std::uint16_t>(source, ntfs::record::kFirstAttribute, 0);
    bool fits = true;
    for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
      if (!IsNonResidentData(a)) {
        fits = fits && AppendAttribute(out, &length, a.Bytes());
        continue;
      }
      if (!first_done) {
        // The whole volume: sparse, but for the bad clusters still listed.
        first_done = true;
        const std::uint32_t size = EncodeMappingPairs(a.Bytes(), ListedBadRuns(), work);
        const bytes::MutableSpan attribute = bytes::MutableSpan(work).first(size);
        const std::int64_t bytes_total = m_T * m_S * static_cast<std::int64_t>(kSectorSize);
        bytes::Write<std::int64_t>(attribute, ntfs::nonresident::kFirstVcn, 0);
        bytes::Write<std::int64_t>(attribute, ntfs::nonresident::kLastVcn, m_T - 1);
        bytes::Write<std::int64_t>(attribute, ntfs::nonresident::kAllocatedSize, bytes_total);
        bytes::Write<std::int64_t>(attribute, ntfs::nonresident::kDataSize, bytes_total);
        bytes::Write<std::int64_t>(attribute, ntfs::nonresident::kInitializedSize, 0);
        const bool listed = size != 0 && AppendAttribute(out, &length, attribute);
        // The bad clusters that no longer fit in the record would be free to the
        // next allocation.
        if (!listed && !m_ListedBadExtents.empty()) {
          GetLogFile()->Log(
              "%s: The %lu bad cluster extents do not fit in the file record of badclus, "
              "FrNumber:%" PRId64 ".",
              Pos(__LINE__), static_cast<unsigned long>(m_ListedBadExtents.size()), record);
          if (m_Progress != nullptr)
            m_Progress->AppendReport(
                u"The partition has too many bad clusters to list them all for the new cluster size: "
                u"please check the disk, and retry!");
          return Fail(__LINE__, "%s: Too many bad clusters.", info::kTooManyNtfsBadClusters);
        }
        fits = fits && listed;
        continue;
      }
      std::byte empty[kEmptyDataLength] = {};
      bytes::MutableSpan e(empty);
      bytes::Write<std::uint32_t>(e, ntfs::attr::kType, ntfs::kAttrData);
      bytes::Write<std::uint32_t>(e, ntfs::attr::kLength, kEmptyDataLength);
      bytes::Write<std::uint16_t>(e, ntfs::attr::kNameOffset, 0x18);
      // Two attributes of one record never share an identifier.
      const std::uint16_t id = UnusedAttributeId(ids);
      ids.insert(id);
      bytes::Write<std::uint16_t>(e, ntfs::attr::kId, id);
      bytes::Write<std::uint16_t>(e, ntfs::resident::kValueOffset, 0x18);
      fits = fits && AppendAttribute(out, &length, e);
    }
    if (file.WalkFailed()) return Fail(__LINE__, "%s: Invalid of file record.", info::kInvalidFileSystem);
    if (!fits || !FinishRecord(out, length) || !FixupRecord(out.data(), ntfs::kRecordSize))
      return Fail(__LINE__, "%s: Invalid of file record.", info::kInvalidFileSystem);
    if (!m_Mft.WriteRecord(record, out.data(), ntfs::kRecordSize))
      return Fail(__LINE__, "%s: Write mft file failed.", info::kReadRecordFailed);
  }
  return true;
}

// --- $Bitmap ------------------------------------------------------------------

bool CRelocator::RebuildBitmapRecord(std::vector<ClusterExtent>& out) {
  MftFile file(&m_Io, m_Dbr.SectorsPerCluster);
  if (!ReadRecord(ntfs::kRecordBitmap, &file, true)) return false;
  // The volume shrink keeps the bitmap's size: as many clusters as it has now.
  std::int64_t clusters = -1;
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute())
    if (IsNonResidentData(a)) {
      clusters = a.LastVcn() + 1;
      break;
    }
  if (clusters <= 0 || clusters > m_T)
    return FailRecord(__LINE__, "%s: Failed to read the file record, FrNumber:%" PRId64 ".",
                      ntfs::kRecordBitmap, info::kReadRecordFailed);
  return WriteBitmapRecord(
      file, clusters, [](bytes::MutableSpan) {}, out);
}

template <typename Edit>
bool CRelocator::WriteBitmapRecord(MftFile& file, std::int64_t clusters, Edit edit,
                                   std::vector<ClusterExtent>& out) {
  std::vector<ClusterExtent> extents;
  if (!AllocateSystem(clusters, extents))
    return Fail(__LINE__, "%s: Too much file fragment, please defragment.", info::kTooFragmented);

  std::vector<std::byte> rebuilt;
  bool fits = false;
  if (!RebuildDataRecord(file, extents, edit, rebuilt, &fits))
    return FailRecord(__LINE__, "%s: Failed to read the file record, FrNumber:%" PRId64 ".",
                      ntfs::kRecordBitmap, info::kReadRecordFailed);
  if (!fits) {
    if (m_Progress != nullptr) m_Progress->AppendReport(FragmentReport());
    return Fail(__LINE__, "%s: Too much file fragment, please defragment.", info::kTooFragmented);
  }
  if (!FixupRecord(rebuilt.data(), ntfs::kRecordSize))
    return Fail(__LINE__, "%s: Write mft file failed.", info::kReadRecordFailed);
  // Written by WriteBitmapRecordNow once the bitmap is in its new clusters: until
  // then the record names the old ones, which still describe the volume.
  m_BitmapRecord = std::move(rebuilt);
  PlanOccupy(kStageFinish, ntfs::kRecordBitmap, extents, {});
  out = std::move(extents);
  return true;
}

// With a new cluster size the bitmap describes T clusters of the new size: a bit per
// cluster, its bytes rounded up to a multiple of 8, in whole clusters.
bool CRelocator::RebuildBitmapRecordResized(std::vector<ClusterExtent>& out) {
  MftFile file(&m_Io, m_Dbr.SectorsPerCluster);
  if (!ReadRecord(ntfs::kRecordBitmap, &file, true)) return false;
  // One bit per cluster in whole bytes, rounded up to a multiple of 8 bytes as NTFS
  // keeps it, in whole clusters: exact for any T, where doubles round large counts.
  const std::int64_t cluster_bytes = static_cast<std::int64_t>(m_S) * kSectorSize;
  const std::int64_t bytes_used = ((m_T + 7) / 8 + 7) / 8 * 8;
  const std::int64_t clusters = (bytes_used + cluster_bytes - 1) / cluster_bytes;
  const std::int64_t allocated = clusters * cluster_bytes;
  auto edit = [&](bytes::MutableSpan a) {
    bytes::Write<std::int64_t>(a, ntfs::nonresident::kFirstVcn, 0);
    bytes::Write<std::int64_t>(a, ntfs::nonresident::kLastVcn, clusters - 1);
    bytes::Write<std::int64_t>(a, ntfs::nonresident::kAllocatedSize, allocated);
    bytes::Write<std::int64_t>(a, ntfs::nonresident::kDataSize, bytes_used);
    bytes::Write<std::int64_t>(a, ntfs::nonresident::kInitializedSize, bytes_used);
  };
  return WriteBitmapRecord(file, clusters, edit, out);
}

bool CRelocator::WriteBitmapData(const std::vector<ClusterExtent>& extents) {
  std::byte dbr[kSectorSize];
  if (!m_Io.ReadSectors(dbr, 0, 1)) return Fail(__LINE__, "%s: Read DBR failed.", info::kReadSectorFailed);

  const std::vector<UsedExtent> used = m_ClusMgr.UsedExtents();
  std::size_t cursor = 0;
  std::int64_t total_bits = 0;
  for (const ClusterExtent& e : extents)
    total_bits += static_cast<std::int64_t>(e.Count) * m_S * kBitsPerSector;

  std::int64_t bit = 0;  // the first cluster the next window describes
  for (const ClusterExtent& e : extents) {
    if (e.Lcn < 0) continue;
    SectorNo sector = e.Lcn * m_S;
    std::int64_t left = static_cast<std::int64_t>(e.Count) * m_S;
    while (left > 0) {
      const std::int64_t n = std::min(left, kChunkSectors);
      const std::int64_t bits = n * kBitsPerSector;
      CNtfsBit window;
      if (!window.Create(bits))
        return Fail(__LINE__, "%s: Failed to write sector.", info::kWriteSectorFailed);
      // Used extents arrive in address order, so one cursor walks them once.
      while (cursor < used.size() && used[cursor].First + used[cursor].Count <= bit) ++cursor;
      for (std::size_t i = cursor; i < used.size() && used[i].First < bit + bits; ++i) {
        const std::int64_t from = std::max<std::int64_t>(used[i].First, bit);
        const std::int64_t to = std::min<std::int64_t>(used[i].First + used[i].Count, bit + bits);
        if (to > from) window.Set(from - bit, to - from);
      }
      // Bits past the last cluster of the volume are set: there is nothing to allocate.
      if (bit + bits > m_T) {
        const std::int64_t from = std::max<std::int64_t>(m_T, bit);
        window.Set(from - bit, bit + bits - from);
      }
      if (!WriteSectors(window.Data(), sector, n)) return false;
      m_MovedSectors += static_cast<std::uint64_t>(n);
      ReportProgress(m_TotalToMove == 0 ? 0
                                        : static_cast<double>(m_MovedSectors) /
                                              (static_cast<double>(m_S) * m_TotalToMove) * 100);
      if (m_Checking == 0 && m_Progress != nullptr && TextDueEvery(3000))
        m_Progress->SetStageText(
            BitmapText(static_cast<int>(static_cast<double>(bit + bits) / total_bits * 100)).c_str());
      bit += bits;
      sector += n;
      left -= n;
    }
  }
  if (m_Checking == 0 && m_Progress != nullptr) m_Progress->SetStageText(BitmapText(100).c_str());
  return true;
}

// --- $MFTMirr -----------------------------------------------------------------

bool CRelocator::ReadMftSectors(std::int64_t first, std::int64_t count, std::byte* out) {
  const std::int64_t s = m_S;
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t at = first + done;
    const RunEntry* run = m_Mft.RunList().FindByVcn(at / s);
    if (run == nullptr || run->Lcn < 0) return false;
    const std::int64_t run_end_sector = (run->Vcn + run->Length) * s;
    const std::int64_t n = std::min(count - done, run_end_sector - at);
    const SectorNo sector = (run->Lcn - run->Vcn) * s + at;
    if (!m_Io.ReadSectors(out + done * kSectorSize, sector, n)) return false;
    done += n;
  }
  return true;
}

const std::vector<std::byte>* CRelocator::LaterRecord(RecordNo record) const {
  if (record == ntfs::kRecordBitmap && !m_BitmapRecord.empty()) return &m_BitmapRecord;
  return nullptr;
}

bool CRelocator::RebuildMftMirror() {
  MftFile file(&m_Io, m_Dbr.SectorsPerCluster);
  if (!file.Attach(m_SavedMirror.data(), ntfs::kRecordSize, ntfs::kRecordMftMirr, false))
    return FailRecord(__LINE__, "%s: Failed to init the file record, FrNumber:%" PRId64 ".",
                      ntfs::kRecordMftMirr, info::kInitRecordFailed);
  // Room for the first four records of $MFT, in whole clusters.
  const std::int64_t clusters = m_S >= 8 ? 1 : 8 / m_S;
  std::vector<ClusterExtent> extents;
  if (!AllocateSystem(clusters, extents))
    return Fail(__LINE__, "%s: Too much file fragment, please defragment.", info::kTooFragmented);
  std::int64_t total = 0;
  for (const ClusterExtent& e : extents) total += e.Count;
  const std::int64_t size = clusters * m_S * static_cast<std::int64_t>(kSectorSize);
  auto edit = [&](bytes::MutableSpan a) {
    bytes::Write<std::int64_t>(a, ntfs::nonresident::kFirstVcn, 0);
    bytes::Write<std::int64_t>(a, ntfs::nonresident::kLastVcn, total - 1);
    bytes::Write<std::int64_t>(a, ntfs::nonresident::kAllocatedSize, size);
    bytes::Write<std::int64_t>(a, ntfs::nonresident::kDataSize, size);
    bytes::Write<std::int64_t>(a, ntfs::nonresident::kInitializedSize, size);
  };
  std::vector<std::byte> rebuilt;
  bool fits = false;
  if (!RebuildDataRecord(file, extents, edit, rebuilt, &fits) || !fits ||
      !FixupRecord(rebuilt.data(), ntfs::kRecordSize))
    return FailRecord(__LINE__, "%s: Failed to init the file record, FrNumber:%" PRId64 ".",
                      ntfs::kRecordMftMirr, info::kInitRecordFailed);
  // The mirror first, holding record 1 as it is about to be, then record 1 that names
  // it: a record never names clusters whose data is not on disk, and the mirror
  // matches $MFT's first records once both are there.
  std::vector<std::byte> copy(static_cast<std::size_t>(clusters * m_S * kSectorSize));
  if (!ReadMftSectors(0, clusters * m_S, copy.data()))
    return Fail(__LINE__, "%s: Read sector to fail.", info::kReadSectorFailed);
  const std::size_t at = static_cast<std::size_t>(ntfs::kRecordMftMirr) * ntfs::kRecordSize;
  if (copy.size() >= at + ntfs::kRecordSize) std::memcpy(copy.data() + at, rebuilt.data(), ntfs::kRecordSize);
  // Records written later in the step, when the mirror holds them, as they will be.
  for (RecordNo r = 0; static_cast<std::size_t>(r + 1) * ntfs::kRecordSize <= copy.size(); ++r) {
    const std::vector<std::byte>* later = LaterRecord(r);
    if (later != nullptr && later->size() == ntfs::kRecordSize)
      std::memcpy(copy.data() + static_cast<std::size_t>(r) * ntfs::kRecordSize, later->data(),
                  ntfs::kRecordSize);
  }
  std::int64_t offset = 0;
  for (const ClusterExtent& e : extents) {
    const std::int64_t n = static_cast<std::int64_t>(e.Count) * m_S;
    if (!WriteSectors(copy.data() + offset * kSectorSize, e.Lcn * m_S, n)) return false;
    offset += n;
  }
  if (!Barrier()) return false;
  // Record 1 goes where $MFT's runs put it: with small clusters the first run of the
  // moved $MFT may be shorter than two records.
  if (!m_Mft.WriteRecord(ntfs::kRecordMftMirr, rebuilt.data(), ntfs::kRecordSize))
    return Fail(__LINE__, "%s: Write mft file failed.", info::kReadRecordFailed);
  PlanOccupy(kStageFinish, ntfs::kRecordMftMirr, extents, {});
  if (m_NewMirrStart == -1 && !extents.empty()) m_NewMirrStart = extents.front().Lcn;
  return true;
}

// --- The boot sector ----------------------------------------------------------

bool CRelocator::UpdateBootSector() {
  std::byte dbr[kSectorSize];
  if (!m_Io.ReadSectors(dbr, 0, 1)) return Fail(__LINE__, "%s: Read DBR failed.", info::kReadSectorFailed);
  bytes::MutableSpan sector(dbr);
  bytes::Write<std::int64_t>(sector, ntfs::boot::kMftCluster, m_NewMftStart);
  bytes::Write<std::int64_t>(sector, ntfs::boot::kMftMirrCluster, m_NewMirrStart);
  if (!m_Io.WriteSectors(dbr, 0, 1)) return Fail(__LINE__, "%s: Write DBR failed.", info::kWriteSectorFailed);
  return UpdateBackupBootSector();
}

// A new cluster size changes how NTFS reads every other field: the record and index
// buffer sizes are encoded in clusters or as a power of two depending on it. The copy
// after the last sector must say the same, or a repair from it would read the volume
// with the old clusters.
bool CRelocator::UpdateBootSectorResized() {
  std::byte dbr[kSectorSize];
  if (!m_Io.ReadSectors(dbr, 0, 1)) return Fail(__LINE__, "%s: Read DBR failed.", info::kReadSectorFailed);
  bytes::MutableSpan sector(dbr);
  bytes::Write<std::uint8_t>(sector, ntfs::boot::kSectorsPerCluster, static_cast<std::uint8_t>(m_S));
  bytes::Write<std::int64_t>(sector, ntfs::boot::kMftCluster, m_NewMftStart);
  bytes::Write<std::int64_t>(sector, ntfs::boot::kMftMirrCluster, m_NewMirrStart);
  bytes::Write<std::uint32_t>(sector, ntfs::boot::kFileRecordSize,
                              EncodeNtfsSizeField(m_S, ntfs::kRecordSize));
  bytes::Write<std::uint32_t>(sector, ntfs::boot::kIndexBufferSize,
                              EncodeNtfsSizeField(m_S, ntfs::kIndexBlockSize));
  if (!m_Io.WriteSectors(dbr, 0, 1)) return Fail(__LINE__, "%s: Write DBR failed.", info::kWriteSectorFailed);
  // Sector 0 first and on disk: a copy that gave the new size while sector 0 still
  // gave the old one would tell a repair to read the records in the wrong clusters.
  if (!Barrier()) return false;
  if (!m_Io.WriteSectors(dbr, m_Dbr.TotalSectors, 1))
    return Fail(__LINE__, "%s: Write DBR backup failed.", info::kWriteSectorFailed);
  return true;
}

// The copy of the boot sector after the last sector of the volume must name the same
// $MFT: chkdsk falls back to it when sector 0 is damaged, and $MFT's old place is
// free now. A volume without a copy there keeps none.
bool CRelocator::UpdateBackupBootSector() {
  const SectorNo backup = m_Dbr.TotalSectors;
  std::byte copy[kSectorSize] = {};
  if (backup <= 0) return true;
  // A failed read is not a missing copy: the two passes must decide alike.
  if (!m_Io.ReadSectors(copy, backup, 1))
    return Fail(__LINE__, "%s: Read DBR failed.", info::kReadSectorFailed);
  INtfsDBR* dbr = CreateNtfsDBR();
  const bool valid = dbr->IsValid(copy) != 0;
  dbr->Release();
  if (!valid) return true;
  bytes::MutableSpan sector(copy);
  bytes::Write<std::int64_t>(sector, ntfs::boot::kMftCluster, m_NewMftStart);
  bytes::Write<std::int64_t>(sector, ntfs::boot::kMftMirrCluster, m_NewMirrStart);
  if (!m_Io.WriteSectors(copy, backup, 1))
    return Fail(__LINE__, "%s: Write DBR backup failed.", info::kWriteSectorFailed);
  return true;
}

bool CRelocator::CollectMftRecords(std::uint16_t sectors_per_cluster) {
  MftFile file(&m_Io, sectors_per_cluster);
  if (!m_Mft.ReadRecord(ntfs::kRecordMft, &file, false) || !file.IsValidRecord() || !file.LoadAttributeList())
    return FailRecord(__LINE__, "%s: Failed to read the file record, FrNumber:%" PRId64 ".", ntfs::kRecordMft,
                      info::kReadRecordFailed);
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute())
    AppendOnce(m_MftRecords, file.GetCurrentRecordNumber());
  if (file.WalkFailed())
    return FailRecord(__LINE__, "%s: Failed to read the file record, FrNumber:%" PRId64 ".", ntfs::kRecordMft,
                      info::kReadRecordFailed);
  return true;
}

bool CRelocator::SaveMirrorRecord(std::uint16_t sectors_per_cluster) {
  MftFile file(&m_Io, sectors_per_cluster);
  if (!m_Mft.ReadRecord(ntfs::kRecordMftMirr, &file, false) || !file.IsValidRecord() ||
      !file.GetFixedUpCopy(m_SavedMirror.data(), ntfs::kRecordSize))
    return FailRecord(__LINE__, "%s: Failed to read the file record, FrNumber:%" PRId64 ".",
                      ntfs::kRecordMftMirr, info::kReadRecordFailed);
  return true;
}
