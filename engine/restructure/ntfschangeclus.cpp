// The cluster-size change: plans every attribute of every file record in new
// clusters, moves what does not lie on new-cluster boundaries, rewrites the records,
// the index blocks and attribute lists that count VCNs, the system files and the boot
// sector. See ntfschangeclus.h for the picture and relocate.h for the two passes.
#include "engine/restructure/ntfschangeclus.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/fixup.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "platform/platform.h"

namespace {

// The largest cluster the boot sector's byte at 0x0D gives directly: 64 KiB.
constexpr std::uint16_t kMaxSectorsPerCluster = 128;
// $Boot holds the boot sector, its code and, on FAT32 later, the reserved sectors.
constexpr std::int64_t kBootSectors = 16;
// The longest attribute list NTFS writes.
constexpr std::int64_t kMaxAttributeList = 256 * 1024;

bool IsPowerOfTwo(std::uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

std::int64_t TotalCount(const std::vector<ClusterExtent>& list) {
  std::int64_t n = 0;
  for (const ClusterExtent& e : list) n += e.Count;
  return n;
}

std::int64_t RealCount(const std::vector<ClusterExtent>& list) {
  std::int64_t n = 0;
  for (const ClusterExtent& e : list)
    if (e.Lcn >= 0) n += e.Count;
  return n;
}

// New clusters that hold data of at least one old cluster: runs in VCN order, VCNs
// absolute within the attribute.
std::int64_t RealNewClusters(const std::vector<RunEntry>& runs, std::int64_t ratio) {
  std::int64_t n = 0;
  Vcn last = -1;
  for (const RunEntry& run : runs) {
    if (run.Lcn < 0 || run.Length <= 0) continue;
    Vcn first = run.Vcn / ratio;
    const Vcn end = (run.Vcn + run.Length - 1) / ratio;
    first = std::max(first, last + 1);
    if (end >= first) n += end - first + 1;
    last = std::max(last, end);
  }
  return n;
}

// The new clusters that hold at least one of the old clusters of `old`: ascending,
// disjoint, in new clusters.
std::vector<ClusterExtent> WholeNewClusters(std::vector<ClusterExtent> old, std::int64_t ratio) {
  std::sort(old.begin(), old.end(),
            [](const ClusterExtent& a, const ClusterExtent& b) { return a.Lcn < b.Lcn; });
  std::vector<ClusterExtent> out;
  for (const ClusterExtent& e : old) {
    if (e.Lcn < 0 || e.Count == 0) continue;
    const Lcn first = e.Lcn / ratio;
    const Lcn end = (e.Lcn + e.Count + ratio - 1) / ratio;
    if (!out.empty() && first <= out.back().Lcn + out.back().Count) {
      const Lcn last_end = std::max<Lcn>(out.back().Lcn + out.back().Count, end);
      out.back().Count = static_cast<std::uint32_t>(last_end - out.back().Lcn);
      continue;
    }
    out.push_back({first, static_cast<std::uint32_t>(end - first)});
  }
  return out;
}

bool HasLongHeader(const Attribute& a) {
  return (a.Flags() & (ntfs::attrflags::kCompressionMask | ntfs::attrflags::kSparse)) != 0 &&
         a.MappingPairsOffset() >= ntfs::nonresident::kCompressedHeaderSize;
}

// Calls convert(vcn) for the child VCN of every entry of [first, end) of `node` that
// has a child node and writes back what it answers. False for entries that leave the
// node or convert's refusal.
template <typename Convert>
bool FixEntryChildren(bytes::MutableSpan node, std::size_t first, std::size_t end, Convert convert) {
  if (end > node.size()) return false;
  std::size_t pos = first;
  while (pos < end) {
    if (!bytes::Fits(end, pos, ntfs::indexentry::kKey)) return false;
    const std::uint16_t length = bytes::ReadOr<std::uint16_t>(node, pos + ntfs::indexentry::kLength, 0);
    const std::uint16_t flags = bytes::ReadOr<std::uint16_t>(node, pos + ntfs::indexentry::kFlags, 0);
    if (length < ntfs::indexentry::kKey || length % 8 != 0 || !bytes::Fits(end, pos, length)) return false;
    if ((flags & ntfs::indexentry::kFlagSubnode) != 0) {
      if (length < ntfs::indexentry::kKey + 8) return false;
      const std::size_t at = pos + length - 8;
      Vcn child = 0;
      if (!convert(bytes::ReadOr<std::int64_t>(node, at, -1), &child)) return false;
      bytes::Write<std::int64_t>(node, at, child);
    }
    if ((flags & ntfs::indexentry::kFlagLast) != 0) return true;
    pos += length;
  }
  return true;
}

// Sets the first VCN of every entry of an attribute list to `convert`'s answer.
template <typename Convert>
bool FixListEntries(bytes::MutableSpan list, Convert convert) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    const std::uint16_t length = bytes::ReadOr<std::uint16_t>(list, pos + ntfs::attrlist::kLength, 0);
    if (length < ntfs::attrlist::kFixedSize || !bytes::Fits(list.size(), pos, length)) return false;
    const Vcn first = bytes::ReadOr<std::int64_t>(list, pos + ntfs::attrlist::kFirstVcn, -1);
    if (first < 0) return false;
    bytes::Write<std::int64_t>(list, pos + ntfs::attrlist::kFirstVcn, convert(first));
    pos += length;
  }
  return true;
}

// Hands `visit(piece, from, to, start)` every piece of `fixup` that holds bytes of
// [offset, offset + length) of the attribute: [from, to) of them, the piece's first
// byte at `start`; stops at the first piece `visit` refuses.
template <typename Fixup, typename Visit>
bool ForEachPieceInRange(const Fixup& fixup, std::int64_t cluster_bytes, std::int64_t offset,
                         std::int64_t length, Visit visit) {
  std::int64_t start = fixup.FirstVcn * cluster_bytes;
  for (const ClusterExtent& e : fixup.Extents) {
    const std::int64_t end = start + static_cast<std::int64_t>(e.Count) * cluster_bytes;
    const std::int64_t from = std::max(start, offset);
    const std::int64_t to = std::min(end, offset + length);
    if (to > from && !visit(e, from, to, start)) return false;
    start = end;
  }
  return true;
}

}  // namespace

CNtfsChangeClus::CNtfsChangeClus() : CRelocator("ntfschangeclus") {}

CNtfsChangeClus::~CNtfsChangeClus() = default;

void CNtfsChangeClus::ResetState() {
  ResetRelocation();
  m_EnumClock = TextClock();
  m_MoveClock = TextClock();
  m_Params = ClusterChangeParams();
  m_SOld = m_SNew = 0;
  m_Ratio = 1;
  m_OldTotal = m_NewTotal = 0;
  m_BootOldClusters = 0;
  m_MftRecords.clear();
  m_FileList.clear();
  m_MftList.clear();
  m_Splits.clear();
  m_PieceIndex.clear();
  m_Record = -1;
  m_RecordMoves.clear();
  m_RecordFixups.clear();
  m_IndexBits.clear();
  m_BootSources.clear();
  m_BlockSizes.clear();
  m_MftMoves.clear();
  m_MftNewRuns.clear();
}

void CNtfsChangeClus::UseUnits(bool new_units) {
  m_S = new_units ? m_SNew : m_SOld;
  m_T = new_units ? m_NewTotal : m_OldTotal;
  // The plan check counts in old clusters: what the system files get is scaled.
  m_PlanScale = new_units ? m_Ratio : 1;
}

std::vector<ClusterExtent> CNtfsChangeClus::SplitRun(const ClusterExtent& run, std::uint16_t old_sectors,
                                                     std::uint16_t new_sectors) {
  const std::int64_t sectors = static_cast<std::int64_t>(old_sectors) * run.Count;
  const std::int64_t r = sectors % new_sectors;
  if (r == 0 || sectors <= new_sectors) return {run};
  const auto head = static_cast<std::uint32_t>((sectors - r) / old_sectors);
  const Lcn tail_first = run.Lcn < 0 ? -1 : run.Lcn + head;
  return {{run.Lcn, head}, {tail_first, static_cast<std::uint32_t>(r / old_sectors)}};
}

void CNtfsChangeClus::ToNewUnits(std::vector<ClusterExtent>& list, std::int64_t ratio) {
  for (ClusterExtent& e : list) {
    e.Count = static_cast<std::uint32_t>(std::max<std::int64_t>(e.Count / ratio, 1));
    if (e.Lcn >= 0) e.Lcn /= ratio;
  }
}

const char16_t* CNtfsChangeClus::FragmentReport() {
  m_FragmentReport =
      u"The partition has too much file fragment, please defragment at first or reserve free space of 2GB or "
      u"more for the partition, and retry!";
  return m_FragmentReport.c_str();
}

std::u16string CNtfsChangeClus::MovedText(int percent) {
  return Format16("正在改变簇大小 %d%% (%" PRId64 "/%" PRId64 ")...", percent,
                  static_cast<std::int64_t>(m_MovedSectors / std::max<std::uint16_t>(m_SOld, 1)),
                  static_cast<std::int64_t>(m_TotalToMove));
}

std::u16string CNtfsChangeClus::BitmapText(int percent) {
  if (percent >= 100) return Format16("处理位图: 100%%");
  return Format16("处理位图: %d%%", percent);
}

// --- Execute --------------------------------------------------------------------

int CNtfsChangeClus::Execute(ClusterChangeParams* params, IProgress* progress) {
  ResetState();
  m_Progress = progress;
  if (params != nullptr) m_Params = *params;

  m_SOld = m_Params.OldSectorsPerCluster;
  m_SNew = m_Params.NewSectorsPerCluster;
  SetProgressWeight(0.01);
  ReportProgress(100);
  if (m_Progress != nullptr) m_Progress->SetCancelAllowed(1);
  m_MovedSectors = m_TotalToMove = 0;

  // The boot sector as it is now: its cluster size must be the one to change from.
  if (m_Params.Io == nullptr || !ReadNtfsBootSector(m_Params.Io, &m_Dbr)) {
    GetLogFile()->Log("%s: Failed to read NTFS DBR.", Pos(__LINE__));
    return Fail(__LINE__, "%s: Get DBR info fail.", info::kBootParamsInvalid);
  }
  if (m_Dbr.SectorsPerCluster != m_SOld || m_Dbr.TotalSectors <= 0)
    return Fail(__LINE__, "%s: Get DBR info fail.", info::kBootParamsInvalid);
  // Both sizes are powers of two; the new one is larger and still fits the boot
  // sector's byte, and the engine's records are 1024 bytes whatever the cluster.
  if (!IsPowerOfTwo(m_SOld) || !IsPowerOfTwo(m_SNew) || m_SNew <= m_SOld || m_SNew > kMaxSectorsPerCluster ||
      m_Dbr.FileRecordSize != static_cast<std::int32_t>(ntfs::kRecordSize)) {
    GetLogFile()->Log("%s: The cluster size cannot change from %u to %u sectors.", Pos(__LINE__),
                      static_cast<unsigned>(m_SOld), static_cast<unsigned>(m_SNew));
    return Fail(__LINE__, "%s: Not supported.", info::kUnsupportedFeature);
  }
  m_Ratio = m_SNew / m_SOld;
  // The sector after the volume holds the copy of the boot sector.
  m_Io.Attach(m_Params.Io, m_Dbr.TotalSectors + 1);
  m_Io.SetChecking(true);

  if (m_Progress != nullptr) m_Progress->SetStageText(u"准备中...");

  m_OldTotal = m_Dbr.TotalSectors / m_SOld;
  m_NewTotal = m_Dbr.TotalSectors / m_SNew;
  if (m_OldTotal > UINT32_MAX)
    return Fail(__LINE__, "%s: The volume has too many clusters.", info::kTotalClustersOutOfRange);
  m_BootOldClusters = std::max<std::int64_t>(1, (kBootSectors + m_SNew - 1) / m_SNew) * m_Ratio;
  UseUnits(false);

  if (!m_Mft.Init(&m_Io)) return Fail(__LINE__, "%s: Initialize $MFT to fail.", info::kInitMftFailed);

  if (!InitNewPartBadClusterInfo(m_SOld, m_OldTotal))
    return Fail(__LINE__, "%s: InitNewPartBadClusterInfo() was called to fail.", info::kBadClusterInfoFailed);
  // A new cluster that holds a bad old cluster is bad as a whole: the new $BadClus
  // names it, so that the shrink and the FAT32 build keep it out of use as well.
  m_ListedBadExtents = WholeNewClusters(m_BadExtents, m_Ratio);

  const int answer = Restructure();
  if (m_Progress != nullptr) m_Progress->SetStageText(u" ");
  return answer;
}

// --- Restructure ----------------------------------------------------------------

int CNtfsChangeClus::Restructure() {
  if (m_Progress != nullptr) m_Progress->SetCancelAllowed(1);
  SetProgressWeight(0.04);
  ReportProgress(100);

  // These files are rewritten from their base record alone.
  if (HasAttributeList(ntfs::kRecordBitmap))
    return Fail(__LINE__, "%s: There is 0x20 in $Bitmap.", info::kUnsupportedFeature);
  if (HasAttributeList(ntfs::kRecordMft)) {
    if (m_Progress != nullptr)
      m_Progress->AppendReport(
          u"The MFT of the partition has too much file fragment, please defragment MFT at first, and retry!");
    return Fail(__LINE__, "%s: There is 0x20 in $MFT.", info::kUnsupportedFeature);
  }
  if (HasAttributeList(ntfs::kRecordRoot)) {
    if (m_Progress != nullptr)
      m_Progress->AppendReport(
          u"The root directory of the partition has too much file fragment, please defragment $Root at "
          u"first, and retry!");
    return Fail(__LINE__, "%s: There is 0x20 in $Root.", info::kUnsupportedFeature);
  }

  // The clusters in use, from $Bitmap, in old clusters.
  if (!m_ClusMgr.Init(&m_Io, m_SOld, m_OldTotal))
    return Fail(__LINE__, "%s: Failed to init cluster manager.", info::kBadClusterInfoFailed);

  if (!CollectMftRecords(m_SOld)) return Fail(__LINE__, "%s: error.", 0);
  if (!SaveMirrorRecord(m_SOld)) return 0;

  SetProgressWeight(0.04);
  if (!EnumFileRecord()) return Fail(__LINE__, "%s: EnumFileRecord failed.", 0);

  // $Boot last: its new cluster at cluster 0 is whole once every file has left it.
  m_FileList.push_back(ntfs::kRecordBoot);
  m_MftList = m_MftRecords;
  m_Snapshot.CopyFrom(m_ClusMgr);
  // No copy may land in a new cluster that holds a bad one.
  for (const ClusterExtent& e : m_ListedBadExtents) AddForbidden(e.Lcn * m_Ratio, e.Count * m_Ratio);

  // The checking pass, the check of its plan, then the writing pass.
  if (!RunPass(0) || !FinishPass(0)) return 0;
  UseUnits(false);
  if (!VerifyPlan()) return 0;
  // The shrink that follows, checked on the volume as the checking pass staged it:
  // a shrink that would refuse the changed volume refuses it now, unwritten.
  if (m_Params.check_shrink != nullptr && m_Params.Conversion != nullptr &&
      !m_Params.check_shrink(*m_Params.Conversion, &m_Io, m_Progress))
    return Fail(__LINE__, "%s: The shrink would fail on the changed volume; nothing was written.", 0);
  if (!RunPass(1) || !FinishPass(1)) return 0;
  return 1;
}

// --- The survey -----------------------------------------------------------------

bool CNtfsChangeClus::EnumFileRecord() {
  MftBitmap records;
  if (!records.Init(&m_Io, m_SOld))
    return Fail(__LINE__, "%s: Initialize the $MFT:Bitmap of the source partition to fail.",
                info::kInitMftBitmapFailed);

  // Only records in use are read; the extents skip the rest at once.
  const std::int64_t total = records.GetTotalRecords();
  for (const RecordExtent& extent : records.Extents()) {
    const std::int64_t end = std::min(extent.First + extent.Count, total);
    for (RecordNo i = extent.First; i < end; ++i) {
      const double p = static_cast<double>(i + 1) / static_cast<double>(total) * 100;
      if (m_Checking != 0 && m_Progress != nullptr && m_EnumClock.Due(1000))
        m_Progress->SetStageText(Format16("分析中 (%d%%)...", static_cast<int>(p)).c_str());
      ReportProgress(p);
      if (m_Progress != nullptr && m_Progress->IsCancelRequested())
        return Fail(__LINE__, "%s: User cancel operations.", info::kCancelled);

      MftFile file(&m_Io, m_SOld);
      if (!ReadRecord(i, &file, true)) return false;
      const std::uint16_t flags = bytes::ReadOr<std::uint16_t>(file.Bytes(), ntfs::record::kFlags, 0);
      // The bitmap may keep a bit for a record that NTFS has since released.
      if ((flags & ntfs::record::kFlagInUse) == 0) continue;
      if (!SurveyRecord(i, file)) return false;
      if (i == ntfs::kRecordBoot || Contains(m_MftRecords, i)) continue;
      if (i == ntfs::kRecordBitmap || i == ntfs::kRecordMftMirr) continue;
      m_FileList.push_back(i);
    }
  }

  // No allocation may take a bad cluster.
  for (const ClusterExtent& e : m_BadExtents) m_ClusMgr.MarkUsed(static_cast<std::uint32_t>(e.Lcn), e.Count);
  return true;
}

// Reads what the plan needs of one record before anything is planned: the data its
// runs hold now, the attributes that cannot change size, and, for a file whose
// attributes continue in other records, where each piece of them lies.
bool CNtfsChangeClus::SurveyRecord(RecordNo record, MftFile& file) {
  // $Bitmap and $MFTMirr get new clusters at the end, $BadClus a sparse run; their
  // present clusters are not data that must be kept.
  const bool rewritten =
      record == ntfs::kRecordBitmap || record == ntfs::kRecordMftMirr || Contains(m_BadClusRecords, record);
  bool has_list = false;
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (a.Type() == ntfs::kAttrAttributeList) has_list = true;
    if (!a.IsNonResident()) continue;
    // Compression units are counted in clusters: compressed data would not read back.
    if ((a.Flags() & ntfs::attrflags::kCompressionMask) != 0) {
      if (m_Progress != nullptr)
        m_Progress->AppendReport(
            u"The partition has compressed files, please decompress them at first, and retry!");
      return FailRecord(__LINE__, "%s: There is a compressed attribute, FrNumber:%" PRId64 ".", record,
                        info::kUnsupportedFeature);
    }
    DataRun runs;
    if (!DecodeRuns(record, a, runs)) return false;
    for (const RunEntry& run : runs.Runs()) {
      if (run.Lcn < 0 || run.Length <= 0) continue;
      if (!rewritten) {
        AddLive(run.Lcn, run.Length);
        continue;
      }
      if (record == ntfs::kRecordBitmap || record == ntfs::kRecordMftMirr) {
        m_ClusMgr.MarkFree(static_cast<std::uint32_t>(run.Lcn), static_cast<std::uint32_t>(run.Length));
        m_TotalToMove += static_cast<std::uint64_t>(run.Length);
      }
    }
  }
  if (file.WalkFailed())
    return FailRecord(__LINE__, "%s: The attributes of the file record are damaged, FrNumber:%" PRId64 ".",
                      record, info::kInvalidFileSystem);
  const bool base = bytes::ReadOr<std::uint64_t>(file.Bytes(), ntfs::record::kBaseRecord, 0) == 0;
  if (has_list && base && !rewritten) return SurveyFileGroup(record);
  return true;
}

bool CNtfsChangeClus::SurveyFileGroup(RecordNo base) {
  MftFile file(&m_Io, m_SOld);
  if (!m_Mft.ReadRecord(base, &file, false) || !file.IsValidRecord() || !file.LoadAttributeList())
    return FailRecord(__LINE__, "%s: Failed to read the file record, FrNumber:%" PRId64 ".", base,
                      info::kReadRecordFailed);
  // Pieces of each non-resident attribute, by type and name, in walk order.
  std::map<std::pair<std::uint32_t, std::u16string>, std::vector<Piece>> found;
  std::map<std::pair<std::uint32_t, std::u16string>, std::int64_t> sizes;
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (!a.IsNonResident()) continue;
    const RecordNo holder = file.GetCurrentRecordNumber();
    DataRun runs;
    if (!DecodeRuns(holder, a, runs)) return false;
    Piece piece;
    piece.Record = holder;
    piece.First = a.FirstVcn();
    piece.End = piece.First;
    for (const RunEntry& run : runs.Runs()) {
      RunEntry absolute = run;
      absolute.Vcn = piece.End;
      piece.End += run.Length;
      piece.Runs.push_back(absolute);
    }
    const auto key = std::make_pair(a.Type(), a.Name());
    if (piece.First == 0) sizes[key] = a.DataSize();
    found[key].push_back(std::move(piece));
  }
  if (file.WalkFailed())
    return FailRecord(__LINE__, "%s: The attributes of the file record are damaged, FrNumber:%" PRId64 ".",
                      base, info::kInvalidFileSystem);
  for (auto& [key, pieces] : found) {
    if (pieces.size() < 2) continue;
    if (!AddSplitAttribute(base, key.first, key.second, std::move(pieces), sizes[key])) return false;
  }
  return true;
}

bool CNtfsChangeClus::AddSplitAttribute(RecordNo base, std::uint32_t type, const std::u16string& name,
                                        std::vector<Piece> pieces, std::int64_t data_size) {
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.First < b.First; });
  SplitAttribute split;
  std::vector<RunEntry> all;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    const Vcn expected = i == 0 ? 0 : pieces[i - 1].End;
    if (p.First != expected || p.End <= p.First)
      return FailRecord(__LINE__,
                        "%s: The pieces of an attribute do not follow one another, FrNumber:%" PRId64 ".",
                        base, info::kDataRunFailed);
    // A piece that the new clusters before it swallow whole would be left without a
    // cluster of its own, and its record without the attribute it names.
    const Vcn new_first = NewFirstVcn(p.First);
    const Vcn new_end = NewFirstVcn(p.End);
    if (new_end <= new_first) {
      GetLogFile()->Log("%s: An attribute piece of %" PRId64 " clusters at VCN %" PRId64
                        " becomes empty, FrNumber:%" PRId64 ".",
                        Pos(__LINE__), p.End - p.First, p.First, p.Record);
      return FailRecord(__LINE__, "%s: File fragments, FrNumber:%" PRId64 ".", base,
                        info::kUnsupportedFeature);
    }
    all.insert(all.end(), p.Runs.begin(), p.Runs.end());
  }
  split.NewClusters = NewFirstVcn(pieces.back().End);
  split.RealNewClusters = RealNewClusters(all, m_Ratio);
  split.DataSize = data_size;
  split.Pieces = std::move(pieces);
  const std::size_t index = m_Splits.size();
  for (std::size_t i = 0; i < split.Pieces.size(); ++i)
    m_PieceIndex[{split.Pieces[i].Record, type, name, split.Pieces[i].First}] = {index, i};
  m_Splits.push_back(std::move(split));
  return true;
}

// --- The passes -----------------------------------------------------------------

bool CNtfsChangeClus::RebuildRunList() {
  if (!m_Mft.Init(&m_Io)) return Fail(__LINE__, "%s: Initialize $MFT to fail.", info::kInitMftFailed);
  return true;
}

// Once the $MFT list is rewritten, records are found through $MFT's new runs, in new
// clusters: the boot sector still gives the old size until the very end.
void CNtfsChangeClus::InstallNewMftRuns() {
  m_Mft.InstallRuns(m_MftNewRuns, m_SNew);
}

bool CNtfsChangeClus::RunPass(int pass) {
  if (pass == 0) {
    BeginCheckingPass();
    GetLogFile()->Log("%s: Begin checking volume.", Pos(__LINE__));
    SetProgressWeight(0.14);
  } else {
    GetLogFile()->Log("%s: Begin shrinking volume.", Pos(__LINE__));
    BeginWritingPass(u"调整文件系统中...");
    m_MftMoves.clear();
    m_MftNewRuns.clear();
    // The disk as it is: the staged records and the run list of the checking pass go.
    m_Io.SetChecking(false);
    UseUnits(false);
    if (!RebuildRunList()) return false;
  }
  UseUnits(false);

  // Every file's records and data, in old clusters; the records on disk before the
  // system files are rewritten.
  if (!MoveFrData(m_FileList, false) || !Barrier()) return Fail(__LINE__, "%s: MoveFrData failed.", 0);
  if (pass == 0 && m_TotalToMove == 0) m_TotalToMove = 1;
  m_Mft.ClearCache();

  // $LogFile, $BadClus and $Bitmap in new clusters. A failure stops the pass: in the
  // checking pass nothing is written yet, and in the writing pass the disk has just
  // refused a transfer; going on would answer success over a half-written volume.
  UseUnits(true);
  if (!ResetLogFile()) return Fail(__LINE__, "%s: Failed to reset $Logfile.", 0);
  if (!ResetBadClus()) return Fail(__LINE__, "%s: Failed to reset $Badclus.", 0);
  if (!RebuildBitmapRecordResized(m_NewBitmapExtents))
    return Fail(__LINE__, "%s: Failed to process $Bitmap.", 0);
  UseUnits(false);

  // $MFT's own records, their data copied after the last of them.
  if (!m_MftList.empty()) {
    if (pass == 0) SetProgressWeight(0.03);
    if (!MoveFrData(m_MftList, true)) return Fail(__LINE__, "%s: MoveFrData failed.", 0);
  }
  return true;
}

bool CNtfsChangeClus::FinishPass(int pass) {
  if (m_NewMftStart < 0 || m_MftNewRuns.empty())
    return Fail(__LINE__, "%s: Failed to process $MFT.", info::kUnsupportedFeature);
  InstallNewMftRuns();
  UseUnits(true);
  // $MFT's records went to its old place, which the boot sector names until the
  // end; its new place gets them too, so that the new boot sector finds them there.
  if (!WriteCommittedAgain() || !Barrier()) return Fail(__LINE__, "%s: MoveFrData failed.", 0);
  // $MFT's old clusters may have shared $Boot's new cluster: planned after $Boot,
  // their release must not free it.
  m_ClusMgr.MarkUsed(0, static_cast<std::uint32_t>(m_BootOldClusters));

  // $MFTMirr, the cluster bitmap, and the boot sector, last. As in the pass, a
  // failure stops: a volume whose boot sector or bitmap did not reach the disk must
  // not pass for converted.
  if (!RebuildMftMirror()) return Fail(__LINE__, "%s: Failed to process $MFTMirror", 0);
  RescaleClusMgr();
  // $BadClus still claims the bad new clusters: the bitmap shows them used.
  for (const ClusterExtent& e : m_ListedBadExtents)
    m_ClusMgr.MarkUsed(static_cast<std::uint32_t>(e.Lcn), e.Count);
  // The bitmap in its new clusters before $Bitmap's record names them, and every
  // record on disk before the boot sector gives the new cluster size: the boot
  // sector is the change's commit point, its last write.
  if (!WriteBitmapData(m_NewBitmapExtents)) return Fail(__LINE__, "%s: Move $Bitmap data failed.", 0);
  if (!Barrier() || !WriteBitmapRecordNow() || !Barrier())
    return Fail(__LINE__, "%s: Failed to process $Bitmap.", 0);
  if (!UpdateBootSectorResized()) return Fail(__LINE__, "%s: Failed to process $Boot", 0);
  // The change on disk before the next step's first write.
  if (!Barrier()) return false;
  if (pass != 0) {
    if (m_Progress != nullptr) m_Progress->SetStagePercent(100);
    GetLogFile()->Log("%s: End shrinking volume.", Pos(__LINE__));
  }
  return true;
}

// The working cluster manager in new clusters. A new cluster is used when any of its
// old clusters is: after the plan every file holds whole new clusters, and a cluster
// only partly used by something no file names (a bad cluster's neighbours) stays used.
void CNtfsChangeClus::RescaleClusMgr() {
  CNtfsClusMgr scaled;
  scaled.SetTotalClusters(m_NewTotal);
  for (const UsedExtent& e : m_ClusMgr.UsedExtents()) {
    const Lcn first = e.First / m_Ratio;
    const Lcn end = (e.First + e.Count + m_Ratio - 1) / m_Ratio;
    if (end > first)
      scaled.MarkUsed(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first));
  }
  m_ClusMgr = scaled;
}

// --- MoveFrData -----------------------------------------------------------------

bool CNtfsChangeClus::SkipsRecord(RecordNo record) const {
  return record == ntfs::kRecordMftMirr || record == ntfs::kRecordBadClus ||
         Contains(m_BadClusRecords, record);
}

void CNtfsChangeClus::ReportListProgress(std::size_t done, std::size_t count) {
  const double p = static_cast<double>(done + 1) / static_cast<double>(count) * 100;
  ReportProgress(p);
  if (m_Progress != nullptr && m_MoveClock.Due(3000))
    m_Progress->SetStageText(Format16("文件分析中 %d%% (%d/%d)...", static_cast<int>(p),
                                      static_cast<int>(done), static_cast<int>(count))
                                 .c_str());
}

void CNtfsChangeClus::BeginRecord(RecordNo record) {
  m_Record = record;
  m_RecordMoves.clear();
  m_RecordFixups.clear();
  m_BlockSizes.clear();
}

bool CNtfsChangeClus::RunMftMoves() {
  for (const ExtentMove& move : m_MftMoves) {
    const int code = ExecuteMove(move, kStageMft, ntfs::kRecordMft);
    if (code != 0) return Fail(__LINE__, "%s: Move file data error.", code);
  }
  m_MftMoves.clear();
  return FlushCoalesced();
}

bool CNtfsChangeClus::RunRecordMoves(RecordNo record, bool mft_mode) {
  if (mft_mode) {
    m_MftMoves.insert(m_MftMoves.end(), m_RecordMoves.begin(), m_RecordMoves.end());
    m_RecordMoves.clear();
    return true;
  }
  if (record == ntfs::kRecordBoot) {
    // Nothing of $Boot is copied: its boot sectors are where its new cluster begins.
    // Its new cluster is whole only once $MFT has left it.
    PlanOccupy(kStageFinish, record, {}, m_BootSources);
    PlanOccupy(kStageFinish, record, {{0, static_cast<std::uint32_t>(m_BootOldClusters)}}, {});
    m_RecordMoves.clear();
    return true;
  }
  for (const ExtentMove& move : m_RecordMoves) {
    const int code = ExecuteMove(move, kStageRecord, record);
    if (code != 0) {
      m_RecordMoves.clear();
      return Fail(__LINE__, "%s: Move file data error.", code);
    }
  }
  m_RecordMoves.clear();
  if (!FlushCoalesced()) return false;
  for (const DataFixup& fixup : m_RecordFixups)
    if (!ApplyFixup(record, fixup)) return false;
  m_RecordFixups.clear();
  return FlushCoalesced();
}

void CNtfsChangeClus::UndoRecordMoves() {
  // Last move first: a move may have been given clusters that an earlier move of the
  // record had just left. Undone in planning order, the later move would free them
  // after the earlier one had taken them back, and the retry could plan data onto
  // clusters that still hold the file.
  for (auto it = m_RecordMoves.rbegin(); it != m_RecordMoves.rend(); ++it) {
    const ExtentMove& move = *it;
    for (const ClusterExtent& d : move.Destination)
      if (d.Lcn >= 0) m_ClusMgr.MarkFree(static_cast<std::uint32_t>(d.Lcn), d.Count);
    for (const ClusterExtent& s : move.Source)
      if (s.Lcn >= 0) m_ClusMgr.MarkUsed(static_cast<std::uint32_t>(s.Lcn), s.Count);
  }
  m_RecordMoves.clear();
  m_RecordFixups.clear();
  if (m_Record == ntfs::kRecordMft) {
    m_NewMftStart = -1;
    m_MftNewRuns.clear();
  }
}

// --- The run planner ------------------------------------------------------------

int CNtfsChangeClus::AllocateAligned(std::int64_t count, int mode, std::vector<ClusterExtent>& out,
                                     bool report) {
  out.clear();
  if (count > 0 && count <= UINT32_MAX &&
      m_ClusMgr.AllocateWithAlignment(m_SNew, static_cast<std::uint32_t>(count), out, mode))
    return 0;
  out.clear();
  // The system file routines report and log their own failure.
  if (!report) return info::kTooFragmented;
  if (m_Progress != nullptr) m_Progress->AppendReport(FragmentReport());
  Fail(__LINE__, "%s: Too much file fragment, please defragment.", info::kTooFragmented);
  return info::kTooFragmented;
}

bool CNtfsChangeClus::AllocateSystem(std::int64_t count, std::vector<ClusterExtent>& out) {
  if (AllocateAligned(count * m_Ratio, 0, out, false) != 0) return false;
  ToNewUnits(out, m_Ratio);
  return true;
}

bool CNtfsChangeClus::PlanAttribute(RecordNo record, const Attribute& attribute,
                                    const std::vector<RunEntry>& runs, bool retry,
                                    std::vector<ClusterExtent>& out, bool* changed) {
  // Every non-resident attribute counts its VCNs anew, whether or not a run moves.
  *changed = true;
  out.clear();
  if (record == ntfs::kRecordBoot) return PlanBoot(runs, out);

  // Where the attribute continues in other records of the file.
  const Vcn first = attribute.FirstVcn();
  const SplitAttribute* split = nullptr;
  std::size_t piece = 0;
  if (auto it = m_PieceIndex.find({record, attribute.Type(), attribute.Name(), first});
      it != m_PieceIndex.end()) {
    split = &m_Splits[it->second.first];
    piece = it->second.second;
  } else if (first != 0) {
    return FailRecord(__LINE__, "%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ".", record,
                      info::kDataRunFailed);
  }

  std::vector<Segment> segments = AttributeSegments(first, runs, split, piece);
  std::vector<ClusterExtent> w;
  if (!PlanSegments(record, segments, retry, w)) return false;
  MergeExtents(w);
  ToNewUnits(w, m_Ratio);
  out = w;

  PlanAttributeHeader(attribute, split, out);
  // $MFT's runs in new clusters, for reading records once its list is rewritten.
  if (record == ntfs::kRecordMft && attribute.Type() == ntfs::kAttrData && attribute.NameLength() == 0) {
    m_MftNewRuns.clear();
    Vcn vcn = m_Header.FirstVcn;
    for (const ClusterExtent& e : out) {
      m_MftNewRuns.push_back({e.Lcn, vcn, e.Count});
      vcn += e.Count;
    }
  }
  NoteDataFixup(attribute, split, out);
  return true;
}

// The VCNs a record's piece of an attribute covers in new clusters, from its first new
// cluster on: its own runs without what the previous piece took, then what it takes
// from the next piece, or zeros to fill its last cluster.
std::vector<CNtfsChangeClus::Segment> CNtfsChangeClus::AttributeSegments(Vcn first,
                                                                         const std::vector<RunEntry>& runs,
                                                                         const SplitAttribute* split,
                                                                         std::size_t piece) const {
  Vcn end = first;
  for (const RunEntry& run : runs) end += run.Length;
  const bool last_piece = split == nullptr || piece + 1 == split->Pieces.size();
  std::vector<Segment> segments;
  std::int64_t skip = NewFirstVcn(first) * m_Ratio - first;
  for (const RunEntry& run : runs) {
    std::int64_t length = run.Length;
    Lcn lcn = run.Lcn < 0 ? -1 : run.Lcn;
    const std::int64_t cut = std::min(skip, length);
    skip -= cut;
    length -= cut;
    if (lcn >= 0) lcn += cut;
    if (length > 0) segments.push_back({lcn, length, false});
  }
  const std::int64_t short_of = NewFirstVcn(end) * m_Ratio - end;
  if (short_of > 0 && !last_piece) {
    for (const ClusterExtent& c : TakeContinuation(*split, piece))
      segments.push_back({c.Lcn, static_cast<std::int64_t>(c.Count), false});
  } else if (short_of > 0) {
    segments.push_back({-1, short_of, true});
  }
  return segments;
}

// The attribute header in new clusters: its VCNs and, for the piece at VCN 0, the
// sizes of the whole attribute.
void CNtfsChangeClus::PlanAttributeHeader(const Attribute& attribute, const SplitAttribute* split,
                                          const std::vector<ClusterExtent>& out) {
  const Vcn first = attribute.FirstVcn();
  m_Header = HeaderPlan();
  m_Header.FirstVcn = NewFirstVcn(first);
  m_Header.LastVcn = m_Header.FirstVcn + TotalCount(out) - 1;
  // An attribute without clusters keeps the last VCN it says it has.
  if (out.empty()) m_Header.LastVcn = attribute.LastVcn();
  const std::int64_t new_bytes = NewClusterBytes();
  if (first == 0) {
    const std::int64_t clusters = split != nullptr ? split->NewClusters : TotalCount(out);
    m_Header.AllocatedSize = clusters * new_bytes;
    if (HasLongHeader(attribute))
      m_Header.CompressedSize = (split != nullptr ? split->RealNewClusters : RealCount(out)) * new_bytes;
  } else {
    // Only the first piece's sizes count; another piece keeps what it says, rounded.
    const std::int64_t old = attribute.AllocatedSize();
    m_Header.AllocatedSize = old <= 0 ? old : (old + new_bytes - 1) / new_bytes * new_bytes;
  }
}

// Data that counts the attribute's VCNs is fixed once it is in its new place: index
// blocks whose VCN unit changes with the cluster size, and attribute lists.
void CNtfsChangeClus::NoteDataFixup(const Attribute& attribute, const SplitAttribute* split,
                                    const std::vector<ClusterExtent>& out) {
  const Vcn first = attribute.FirstVcn();
  DataFixup fixup;
  fixup.Extents = out;
  fixup.FirstVcn = m_Header.FirstVcn;
  fixup.DataSize = first == 0 ? attribute.DataSize() : (split != nullptr ? split->DataSize : 0);
  if (attribute.Type() == ntfs::kAttrIndexAllocation) {
    fixup.IndexBlocks = true;
    fixup.BlockSize = IndexBlockSizeFor(attribute.Name());
    const std::int64_t old_unit =
        IndexVcnUnit(static_cast<std::int64_t>(m_SOld) * kSectorSize, fixup.BlockSize);
    const std::int64_t new_unit = IndexVcnUnit(NewClusterBytes(), fixup.BlockSize);
    if (old_unit != new_unit) m_RecordFixups.push_back(fixup);
  } else if (attribute.Type() == ntfs::kAttrAttributeList) {
    m_RecordFixups.push_back(fixup);
  }
}

bool CNtfsChangeClus::PlanBoot(const std::vector<RunEntry>& runs, std::vector<ClusterExtent>& out) {
  m_BootSources.clear();
  for (const RunEntry& run : runs) {
    if (run.Lcn < 0 || run.Length <= 0) continue;
    m_ClusMgr.MarkFree(static_cast<std::uint32_t>(run.Lcn), static_cast<std::uint32_t>(run.Length));
    m_BootSources.push_back({run.Lcn, static_cast<std::uint32_t>(run.Length)});
  }
  out.push_back({0, static_cast<std::uint32_t>(m_BootOldClusters)});
  m_ClusMgr.MarkUsed(0, static_cast<std::uint32_t>(m_BootOldClusters));
  ToNewUnits(out, m_Ratio);
  m_Header = HeaderPlan();
  m_Header.LastVcn = TotalCount(out) - 1;
  m_Header.AllocatedSize = TotalCount(out) * NewClusterBytes();
  return true;
}

// Walks the segments from one new-cluster boundary to the next: whole new clusters of
// one run stay or move together, and a new cluster that several pieces share gets a
// cluster of its own.
bool CNtfsChangeClus::PlanSegments(RecordNo record, std::vector<Segment>& segments, bool retry,
                                   std::vector<ClusterExtent>& w) {
  std::size_t at = 0;
  while (at < segments.size()) {
    if (m_Progress != nullptr && m_Progress->IsCancelRequested())
      return Fail(__LINE__, "%s: User cancel operations.", info::kCancelled);
    Segment& s = segments[at];
    if (s.Count == 0) {
      ++at;
      continue;
    }
    const std::vector<ClusterExtent> pieces =
        SplitRun({s.First, static_cast<std::uint32_t>(s.Count)}, m_SOld, m_SNew);
    const std::int64_t whole = s.Count < m_Ratio ? 0 : pieces.front().Count;
    if (whole > 0 && !s.Pad) {
      if (!PlanWholeClusters(s, whole, retry, w)) return false;
      s.Count -= whole;
      if (s.First >= 0) s.First += whole;
      continue;
    }
    if (!PlanSharedCluster(record, segments, &at, retry, w)) return false;
  }
  return true;
}

bool CNtfsChangeClus::PlanWholeClusters(const Segment& s, std::int64_t count, bool retry,
                                        std::vector<ClusterExtent>& w) {
  const auto n = static_cast<std::uint32_t>(count);
  if (s.First < 0) {
    w.push_back({-1, n});
    return true;
  }
  if (IsAligned(s.First) && !retry) {
    w.push_back({s.First, n});
    return true;
  }
  std::vector<ClusterExtent> d;
  if (const int code = AllocateAligned(count, retry ? 1 : 0, d); code != 0)
    return Fail(__LINE__, "%s: Failed to get data run list.", code);
  m_ClusMgr.MarkFree(static_cast<std::uint32_t>(s.First), n);
  w.insert(w.end(), d.begin(), d.end());
  m_RecordMoves.push_back({{{s.First, n}}, d});
  if (m_Checking != 0) m_TotalToMove += n;
  return true;
}

bool CNtfsChangeClus::PlanSharedCluster(RecordNo record, std::vector<Segment>& segments, std::size_t* at,
                                        bool retry, std::vector<ClusterExtent>& w) {
  std::vector<ClusterExtent> sources;
  std::int64_t taken = 0;
  std::int64_t data = 0;
  while (taken < m_Ratio && *at < segments.size()) {
    Segment& s = segments[*at];
    const std::int64_t g = std::min(s.Count, m_Ratio - taken);
    // A hole met while a run's tail is being completed: it reads as zeros here.
    if (s.First < 0 && !s.Pad && g > 0 && data > 0)
      GetLogFile()->Log("%s: Find a Hole file.Fr:%" PRId64, Pos(__LINE__), record);
    if (g > 0) sources.push_back({s.First, static_cast<std::uint32_t>(g)});
    if (s.First >= 0) {
      data += g;
      s.First += g;
    }
    s.Count -= g;
    taken += g;
    if (s.Count == 0) ++*at;
  }
  if (taken < m_Ratio)
    return FailRecord(__LINE__, "%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ".", record,
                      info::kDataRunFailed);
  // Holes and padding alone: the new cluster is a hole too.
  if (data == 0) {
    w.push_back({-1, static_cast<std::uint32_t>(m_Ratio)});
    return true;
  }
  std::vector<ClusterExtent> n;
  if (const int code = AllocateAligned(m_Ratio, retry ? 1 : 0, n); code != 0)
    return Fail(__LINE__, "%s: Failed to get data run list.", code);
  for (const ClusterExtent& s : sources)
    if (s.Lcn >= 0) m_ClusMgr.MarkFree(static_cast<std::uint32_t>(s.Lcn), s.Count);
  w.insert(w.end(), n.begin(), n.end());
  m_RecordMoves.push_back({sources, n});
  if (m_Checking != 0) m_TotalToMove += static_cast<std::uint64_t>(data);
  return true;
}

// The old clusters of the next piece that complete this piece's last new cluster:
// the next record of the file holds them, and its own plan passes over them.
std::vector<ClusterExtent> CNtfsChangeClus::TakeContinuation(const SplitAttribute& split,
                                                             std::size_t piece) const {
  std::vector<ClusterExtent> c;
  if (piece + 1 >= split.Pieces.size()) return c;
  const Piece& next = split.Pieces[piece + 1];
  std::int64_t want = NewFirstVcn(next.First) * m_Ratio - next.First;
  for (const RunEntry& run : next.Runs) {
    if (want <= 0) break;
    const std::int64_t g = std::min(want, run.Length);
    c.push_back({run.Lcn < 0 ? -1 : run.Lcn, static_cast<std::uint32_t>(g)});
    want -= g;
  }
  return c;
}

// --- Resident attributes and headers ------------------------------------------

bool CNtfsChangeClus::EditRebuiltAttribute(RecordNo, const Attribute& source, bytes::MutableSpan rebuilt) {
  bytes::Write<std::int64_t>(rebuilt, ntfs::nonresident::kFirstVcn, m_Header.FirstVcn);
  bytes::Write<std::int64_t>(rebuilt, ntfs::nonresident::kLastVcn, m_Header.LastVcn);
  bytes::Write<std::int64_t>(rebuilt, ntfs::nonresident::kAllocatedSize, m_Header.AllocatedSize);
  if (m_Header.CompressedSize >= 0 && HasLongHeader(source))
    bytes::Write<std::int64_t>(rebuilt, ntfs::nonresident::kCompressedSize, m_Header.CompressedSize);
  return true;
}

bool CNtfsChangeClus::EditResidentAttribute(RecordNo record, bytes::MutableSpan copy, bool* changed) {
  const Attribute a(copy);
  if (a.Type() == ntfs::kAttrIndexRoot) {
    *changed = true;
    return EditIndexRoot(record, copy);
  }
  if (a.Type() != ntfs::kAttrAttributeList) return true;
  // Pieces of an attribute that continue in another record start at a new VCN.
  *changed = true;
  const std::size_t offset = a.ValueOffset();
  if (!bytes::Fits(copy.size(), offset, a.ValueLength()) ||
      !FixListEntries(copy.subspan(offset, a.ValueLength()), [&](Vcn v) { return NewFirstVcn(v); }))
    return FailRecord(__LINE__, "%s: The attribute list is damaged, FrNumber:%" PRId64 ".", record,
                      info::kInvalidFileSystem);
  return true;
}

bool CNtfsChangeClus::EditIndexRoot(RecordNo record, bytes::MutableSpan copy) {
  const Attribute a(copy);
  const std::size_t offset = a.ValueOffset();
  const std::size_t length = a.ValueLength();
  if (!bytes::Fits(copy.size(), offset, length) ||
      length < ntfs::indexroot::kHeader + ntfs::indexheader::kSize)
    return FailRecord(__LINE__, "%s: The index root is damaged, FrNumber:%" PRId64 ".", record,
                      info::kInvalidFileSystem);
  const bytes::MutableSpan value = copy.subspan(offset, length);
  const std::uint32_t block_size = bytes::ReadOr<std::uint32_t>(value, ntfs::indexroot::kIndexBlockSize, 0);
  if (block_size == 0 || !IsPowerOfTwo(block_size))
    return FailRecord(__LINE__, "%s: The index root is damaged, FrNumber:%" PRId64 ".", record,
                      info::kInvalidFileSystem);
  m_BlockSizes[a.Name()] = block_size;
  // Clusters per index block; a cluster larger than the block counts the block in
  // 512-byte units, eight of them for the 4096-byte blocks.
  auto per_block = static_cast<std::uint8_t>(block_size / NewClusterBytes());
  if (per_block == 0) per_block = 8;
  bytes::Write<std::uint8_t>(value, ntfs::indexroot::kClustersPerBlock, per_block);

  const bytes::MutableSpan header = value.subspan(ntfs::indexroot::kHeader);
  const std::uint32_t first = bytes::ReadOr<std::uint32_t>(header, 0, 0);
  const std::uint32_t in_use = bytes::ReadOr<std::uint32_t>(header, 4, 0);
  const auto convert = [&](Vcn old_vcn, Vcn* out) {
    *out = ToNewIndexVcn(old_vcn, block_size);
    return *out >= 0;
  };
  if (first > in_use || !FixEntryChildren(header, first, in_use, convert))
    return FailRecord(__LINE__, "%s: The index root is damaged, FrNumber:%" PRId64 ".", record,
                      info::kInvalidFileSystem);
  return true;
}

std::int64_t CNtfsChangeClus::IndexVcnUnit(std::int64_t cluster_bytes, std::uint32_t block_size) {
  return cluster_bytes <= static_cast<std::int64_t>(block_size) ? cluster_bytes : kSectorSize;
}

// -1 for a VCN that does not begin a block.
Vcn CNtfsChangeClus::ToNewIndexVcn(Vcn old_vcn, std::uint32_t block_size) const {
  const std::int64_t old_unit = IndexVcnUnit(static_cast<std::int64_t>(m_SOld) * kSectorSize, block_size);
  const std::int64_t new_unit = IndexVcnUnit(NewClusterBytes(), block_size);
  if (old_vcn < 0 || old_vcn > INT64_MAX / old_unit) return -1;
  const std::int64_t byte = old_vcn * old_unit;
  if (byte % block_size != 0) return -1;
  return byte / new_unit;
}

std::uint32_t CNtfsChangeClus::IndexBlockSizeFor(const std::u16string& name) const {
  if (auto it = m_BlockSizes.find(name); it != m_BlockSizes.end()) return it->second;
  if (m_Dbr.IndexBufferSize > 0 && IsPowerOfTwo(static_cast<std::uint32_t>(m_Dbr.IndexBufferSize)))
    return static_cast<std::uint32_t>(m_Dbr.IndexBufferSize);
  return ntfs::kIndexBlockSize;
}

// --- Moves ----------------------------------------------------------------------

int CNtfsChangeClus::ExecuteMove(const ExtentMove& move, Stage stage, RecordNo record) {
  if (move.Source.empty() || move.Destination.empty()) {
    Fail(__LINE__, "%s: Failed.", info::kUnsupportedFeature);
    return info::kUnsupportedFeature;
  }
  std::vector<ClusterExtent> data;
  for (const ClusterExtent& s : move.Source)
    if (s.Lcn >= 0) data.push_back(s);
  PlanOccupy(stage, record, move.Destination, data);
  const ClusterExtent& only = move.Source.front();
  if (move.Source.size() == 1 && only.Lcn >= 0 && only.Count == TotalCount(move.Destination))
    return CopyClusters(only.Lcn, only.Count, move.Destination);
  return ExecuteSharedMove(move);
}

// Pieces that fill one new cluster together: read one after another into a zeroed
// cluster, holes and padding left zero, and written at once.
int CNtfsChangeClus::ExecuteSharedMove(const ExtentMove& move) {
  const ClusterExtent& d = move.Destination.front();
  if (move.Destination.size() != 1 || d.Count != m_Ratio || TotalCount(move.Source) != m_Ratio) {
    Fail(__LINE__, "%s: Failed.", info::kUnsupportedFeature);
    return info::kUnsupportedFeature;
  }
  const SectorNo target = d.Lcn * m_SOld;
  const std::size_t bytes = static_cast<std::size_t>(m_SNew) * kSectorSize;
  if (m_Zeros.size() != bytes) m_Zeros.assign(bytes, std::byte{0});
  if (m_Checking != 0) {
    // Planned only: data pieces read as their sources from now on, the rest as zeros.
    SectorNo at = target;
    for (const ClusterExtent& s : move.Source) {
      const std::int64_t n = static_cast<std::int64_t>(s.Count) * m_SOld;
      const bool ok =
          s.Lcn >= 0 ? m_Io.StageCopy(s.Lcn * m_SOld, at, n) : m_Io.WriteSectors(m_Zeros.data(), at, n) != 0;
      if (!ok) {
        Fail(__LINE__, "%s: The plan copies data outside the volume.", info::kTooFragmented);
        return info::kTooFragmented;
      }
      at += n;
    }
    return 0;
  }
  m_SharedBuffer.assign(bytes, std::byte{0});
  std::size_t offset = 0;
  for (const ClusterExtent& s : move.Source) {
    const std::int64_t n = static_cast<std::int64_t>(s.Count) * m_SOld;
    if (s.Lcn >= 0 && !m_Io.ReadSectors(m_SharedBuffer.data() + offset, s.Lcn * m_SOld, n)) {
      Fail(__LINE__, "%s: Failed to read sector.", info::kReadSectorFailed);
      return info::kReadSectorFailed;
    }
    offset += static_cast<std::size_t>(n) * kSectorSize;
  }
  if (!WriteCoalesced(m_SharedBuffer.data(), target, m_SNew)) return info::kWriteSectorFailed;
  SectorNo at = target;
  for (const ClusterExtent& s : move.Source) {
    const std::int64_t n = static_cast<std::int64_t>(s.Count) * m_SOld;
    if (s.Lcn >= 0) m_Io.NoteCopy(s.Lcn * m_SOld, at, n);
    at += n;
  }
  m_MovedSectors += m_SNew;
  ReportProgress(static_cast<double>(m_MovedSectors) / (static_cast<double>(m_SOld) * m_TotalToMove) * 100);
  return 0;
}

// --- Data that counts VCNs ----------------------------------------------------

bool CNtfsChangeClus::ApplyFixup(RecordNo record, const DataFixup& fixup) {
  return fixup.IndexBlocks ? FixIndexBlocks(record, fixup) : FixAttributeList(record, fixup);
}

// Reads `length` bytes at byte `offset` of the attribute (both whole sectors) from the
// new clusters of the piece; holes read as zeros.
bool CNtfsChangeClus::ReadAttributeBytes(const DataFixup& f, std::int64_t offset, std::int64_t length,
                                         std::byte* out) {
  return ForEachPieceInRange(
      f, NewClusterBytes(), offset, length,
      [&](const ClusterExtent& e, std::int64_t from, std::int64_t to, std::int64_t start) {
        std::byte* at = out + (from - offset);
        if (e.Lcn < 0) {
          std::memset(at, 0, static_cast<std::size_t>(to - from));
          return true;
        }
        if (m_Io.ReadSectors(at, e.Lcn * m_SNew + (from - start) / kSectorSize, (to - from) / kSectorSize))
          return true;
        return Fail(__LINE__, "%s: Failed to read sector.", info::kReadSectorFailed);
      });
}

bool CNtfsChangeClus::WriteAttributeBytes(const DataFixup& f, std::int64_t offset, std::int64_t length,
                                          const std::byte* in) {
  return ForEachPieceInRange(
      f, NewClusterBytes(), offset, length,
      [&](const ClusterExtent& e, std::int64_t from, std::int64_t to, std::int64_t start) {
        return e.Lcn < 0 ||
               WriteCoalesced(in + (from - offset), e.Lcn * m_SNew + (from - start) / kSectorSize,
                              (to - from) / kSectorSize);
      });
}

// Every INDX block of the piece names its own VCN, and every entry with a child the
// child's VCN, in units that depend on the cluster size: both are counted anew.
// Blocks that the directory's $I30 bitmap marks free hold no index and are left as
// they are; a block it marks in use that is not a whole INDX block of its own VCN is
// damage (the checking pass meets it before anything is written).
bool CNtfsChangeClus::FixIndexBlocks(RecordNo record, const DataFixup& f) {
  const IndexBlockBitmap* bitmap = IndexBitsOf(record);
  if (bitmap == nullptr) return false;
  const std::int64_t cluster = NewClusterBytes();
  const std::int64_t block = f.BlockSize;
  const std::int64_t piece_start = f.FirstVcn * cluster;
  const std::int64_t piece_end = piece_start + TotalCount(f.Extents) * cluster;
  const std::int64_t limit = std::min(piece_end, f.DataSize);
  const std::int64_t old_unit = IndexVcnUnit(static_cast<std::int64_t>(m_SOld) * kSectorSize, f.BlockSize);
  std::vector<std::byte> buffer(static_cast<std::size_t>(block));
  for (std::int64_t at = (piece_start + block - 1) / block * block; at < limit; at += block) {
    if (at + block > piece_end)
      return FailRecord(__LINE__,
                        "%s: An index block crosses the end of its record's clusters, FrNumber:%" PRId64 ".",
                        record, info::kUnsupportedFeature);
    if (!bitmap->InUse(at / block)) continue;
    if (!ReadAttributeBytes(f, at, block, buffer.data())) return false;
    const bytes::MutableSpan b(buffer);
    if (!bytes::Equals(b, ntfs::indx::kSignature, ntfs::indx::kMagic, sizeof ntfs::indx::kMagic) ||
        bytes::ReadOr<std::int64_t>(b, ntfs::indx::kVcn, -1) != at / old_unit ||
        !ntfs::RemoveUpdateSequence(b))
      return FailRecord(__LINE__, "%s: An index block in use is damaged, FrNumber:%" PRId64 ".", record,
                        info::kInvalidFileSystem);
    const std::uint32_t first = bytes::ReadOr<std::uint32_t>(b, ntfs::indx::kFirstEntry, 0);
    const std::uint32_t in_use = bytes::ReadOr<std::uint32_t>(b, ntfs::indx::kBytesInUse, 0);
    const auto convert = [&](Vcn old_vcn, Vcn* out) {
      *out = ToNewIndexVcn(old_vcn, f.BlockSize);
      return *out >= 0;
    };
    bytes::Write<std::int64_t>(b, ntfs::indx::kVcn, ToNewIndexVcn(at / old_unit, f.BlockSize));
    const bytes::MutableSpan node = b.subspan(ntfs::indx::kHeader);
    if (first > in_use || !FixEntryChildren(node, first, in_use, convert))
      return FailRecord(__LINE__, "%s: An index block is damaged, FrNumber:%" PRId64 ".", record,
                        info::kInvalidFileSystem);
    ntfs::ApplyUpdateSequence(b);
    if (!WriteAttributeBytes(f, at, block, buffer.data())) return false;
  }
  return true;
}

// The $I30 bitmap of the directory that `record` belongs to, read from its base record
// as the checking pass found it: the writing pass may already have moved its clusters.
const IndexBlockBitmap* CNtfsChangeClus::IndexBitsOf(RecordNo record) {
  MftFile file(&m_Io, m_SOld);
  if (!ReadRecord(record, &file, true)) return nullptr;
  const RecordNo base =
      ntfs::RecordOfReference(bytes::ReadOr<std::uint64_t>(file.Bytes(), ntfs::record::kBaseRecord, 0));
  if (base != 0) record = base;
  if (const auto it = m_IndexBits.find(record); it != m_IndexBits.end()) return &it->second;
  MftFile directory(&m_Io, m_SOld);
  if (!ReadRecord(record, &directory, false)) return nullptr;
  IndexBlockBitmap bitmap;
  // Bits past the allocation are the tree build's to judge: every block is counted.
  if (const char* damage =
          bitmap.Load(&m_Io, m_SOld, m_OldTotal, &directory, std::numeric_limits<std::int64_t>::max())) {
    GetLogFile()->Log("%s: The directory index of record %" PRId64 " is damaged (%s).", Pos(__LINE__), record,
                      damage);
    if (m_Progress != nullptr)
      m_Progress->SetInfoCode(bitmap.FailedSector() >= 0 ? info::kReadSectorFailed
                                                         : info::kInvalidFileSystem);
    return nullptr;
  }
  return &m_IndexBits.emplace(record, std::move(bitmap)).first->second;
}

bool CNtfsChangeClus::FixAttributeList(RecordNo record, const DataFixup& f) {
  if (f.FirstVcn != 0 || f.DataSize <= 0 || f.DataSize > kMaxAttributeList)
    return FailRecord(__LINE__, "%s: The attribute list is damaged, FrNumber:%" PRId64 ".", record,
                      info::kInvalidFileSystem);
  const std::int64_t sectors = (f.DataSize + kSectorSize - 1) / kSectorSize;
  std::vector<std::byte> list(static_cast<std::size_t>(sectors * kSectorSize));
  if (!ReadAttributeBytes(f, 0, sectors * kSectorSize, list.data())) return false;
  if (!FixListEntries(bytes::MutableSpan(list).first(static_cast<std::size_t>(f.DataSize)),
                      [&](Vcn v) { return NewFirstVcn(v); }))
    return FailRecord(__LINE__, "%s: The attribute list is damaged, FrNumber:%" PRId64 ".", record,
                      info::kInvalidFileSystem);
  return WriteAttributeBytes(f, 0, sectors * kSectorSize, list.data());
}
