// The NTFS-to-FAT32 transformation and the FAT writer.
//
// The conversion runs in two passes over one plan. The planning pass reads only: it
// walks the directory tree from the root, lists every directory (its index root and
// its INDX buffers), chooses every FAT name, builds every file's cluster chain from
// its runs and makes every allocation (a resident file's clusters, zeroed clusters for
// the holes of a sparse file, the clusters a directory needs beyond its index
// clusters). Anything that cannot be converted stops the conversion there, before the
// first write, and the volume is still the NTFS volume it was.
//
// The writing pass then carries the plan out, in an order that keeps the volume valid
// NTFS for as long as possible: first the data that goes into clusters NTFS calls
// free (resident files, zeroed holes) and the zeros over data past a file's valid
// length, then the directories (from here on the volume is no longer NTFS), then both
// FATs, and last the reserved region, whose boot sector makes it FAT32.
//
// Directory layout. A directory's entries are laid out in one stream: "." and ".."
// (the root: its volume label), then every item with its long-name entries, then
// zeros to the end of the last cluster. The stream goes over the directory's former
// index clusters first (the root's first one is FAT cluster 2, where the shrink put
// it), then over new clusters when it is longer; index clusters it does not need
// become free.
#include "engine/fat/tofat32.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "Bytes"
#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/params.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/fat/fatboot.h"
#include "engine/fat/fatsize.h"
#include "engine/fat/layout.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/dirlist.h"
#include "engine/ntfs/filescan.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/ntfs/ntfsdbr.h"

namespace {

// Disk transfers are at most 8 MiB.
constexpr std::int64_t kMaxTransferSectors = 16384;
// The writes this step makes from buffers of its own (zeros, joined data, a piece of
// the FAT) take 128 KiB at a time: a buffer that stays in the processor's cache
// between its filling and the copy that the write makes of it. Larger buffers made
// the whole conversion slower, not faster: every byte of one is a first touch of
// memory, and the copies of it run at the speed of the memory, not of the cache.
constexpr std::int64_t kBufferSectors = 256;
constexpr std::uint32_t kProgressIntervalMs = 3000;
// Calls between two reads of the clock by a progress report made for every item.
constexpr std::uint32_t kClockStride = 64;
// Joined data writes: at most 128 KiB.
constexpr std::int64_t kQueuedSectors = kBufferSectors;
// One FAT piece: 128 KiB of entries.
constexpr std::int64_t kFatPieceBytes = kBufferSectors * kSectorSize;
constexpr std::int64_t kFatPieceEntries = kFatPieceBytes / fat::table::kEntryBytes;
using fat::table::kBadClusterEntry;
using fat::table::kEndOfChain;
using fat::table::kMediaEntry;
// FAT allows 65,536 entries of 32 bytes in one directory.
constexpr std::int64_t kMaxDirectorySlots = 65536;
// The report keeps this many lines of left-out and renamed entries; the log has all.
constexpr std::size_t kMaxReportLines = 40;
constexpr std::size_t kLongNameChars = fat::long_entry::kCharsPerEntry;
// The report names this many of the named streams it leaves behind; the log has all.
constexpr std::size_t kStreamExamples = 3;

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

std::int64_t EntrySlots(const fat::NamePlan& names) {
  return 1 + CeilDiv(static_cast<std::int64_t>(names.LongName.size()), kLongNameChars);
}

}  // namespace

// What the planning pass decides for one entry of a directory.
struct CToFat32::PlannedItem {
  fat::NamePlan Names;
  std::uint32_t NtfsFlags = 0;  // file attribute flags, with the directory flag for directories
  std::uint64_t Size = 0;
  fat::EntryTimes Times;
  std::uint32_t FirstCluster = 0;  // files
  std::int64_t ChildDir = -1;      // directories: index into m_Dirs
};

struct CToFat32::PlannedDir {
  IndexNode* Node = nullptr;
  std::int64_t Parent = -1;
  std::u16string Path;  // "X:\dir\sub" as the report names it
  std::vector<PlannedItem> Items;
  std::vector<ChainExtent> Chain;
  std::uint32_t FirstCluster = 0;
  fat::EntryTimes Times;  // the directory's own, for its "." and ".." entries
};

// Data the writing pass puts on the disk before the directories.
struct CToFat32::DataWrite {
  enum Type {
    kResident,      // a resident file's value into its new clusters, re-read from its record
    kZeroClusters,  // new clusters for a hole
    kZeroSectors,   // sectors [From, To) of a file's clusters, but the first Skip bytes
  };
  Type Kind = kZeroClusters;
  RecordNo Record = -1;
  std::uint32_t Length = 0;
  std::vector<ClusterExtent> Extents;
  SectorNo From = 0;
  SectorNo To = 0;
  std::uint32_t Skip = 0;
};

CToFat32::CToFat32() = default;
CToFat32::~CToFat32() = default;

void CToFat32::Reset() {
  m_Chains.clear();
  m_Dirs.clear();
  m_DataWrites.clear();
  m_PendingResidents.clear();
  std::vector<std::byte>().swap(m_Queued);
  std::vector<bool>().swap(m_Placed);
  m_ReportLines.clear();
  m_ReportDropped = 0;
  m_StreamHolders = 0;
  m_StreamExamples.clear();
  m_FreeClusters = 0;
  m_NextFree = 0;
  m_Processed = 0;
  m_Written = 0;
  m_HasReported = false;
  m_Estimate = false;
  m_Needed = 0;
  m_Mft.ClearCache();
}

void CToFat32::SetLayout(IO* io, std::uint16_t sectors_per_cluster, std::uint16_t reserved_clusters,
                         std::int64_t fat_sectors, std::int32_t fat_count, std::int64_t total_sectors,
                         IProgress* progress) {
  m_Io = io;
  m_S = sectors_per_cluster;
  m_ReadS = sectors_per_cluster;
  m_ReservedClusters = reserved_clusters;
  m_FatSectors = fat_sectors;
  m_FatCount = fat_count;
  m_TotalSectors = total_sectors;
  m_Progress = progress;
  m_DataStart = sectors_per_cluster == 0 ? 0 : reserved_clusters + fat_count * fat_sectors / sectors_per_cluster;
  m_DataClusters = sectors_per_cluster == 0
                       ? 0
                       : (total_sectors - static_cast<std::int64_t>(reserved_clusters) * sectors_per_cluster -
                          fat_count * fat_sectors) /
                             sectors_per_cluster;
}

int CToFat32::Convert(ConversionParams* params, IndexNode* root, CNtfsClusMgr* clusters, IProgress* progress) {
  StartConversion(*params, clusters, progress);
  if (clusters == nullptr || !LayoutValid(root)) return 0;
  if (!m_Mft.Init(m_Io)) {
    GetLogFile()->Log("%s: Initialize $MFT to fail.", SRCPOS);
    progress->SetInfoCode(info::kInitMftFailed);
    return 0;
  }
  // The whole plan, and the NTFS boot sector's copy past the volume's last sector
  // (which recovery tools copy back over sector 0), before anything is written; the
  // copy is cleared before the FAT32 boot sector lands.
  if (!PlanConversion(root) || !FindNtfsBackup()) {
    m_Mft.ClearCache();
    return 0;
  }
  // The writing pass reads records only for the resident values, in record order:
  // the blocks the planning kept go, and that walk keeps none.
  m_Mft.ClearCache();
  m_Mft.SetWalkOnly(true);
  const bool ok = WriteConversion();
  m_Mft.SetWalkOnly(false);
  m_Mft.ClearCache();
  m_Progress->SetCancelAllowed(1);
  m_Progress->SetStageText(u" ");
  return ok ? 1 : 0;
}

void CToFat32::StartConversion(const ConversionParams& params, CNtfsClusMgr* clusters, IProgress* progress) {
  const plat::LocalTime now = plat::GetLocalTime();
  Reset();
  SetLayout(params.Io, params.SectorsPerCluster, params.BootClusters, params.FatSectors, params.FatCount,
            params.TotalSectors, progress);
  m_Clusters = clusters;
  m_Label = params.VolumeLabel;
  m_Drive = params.DriveLetter != 0 ? params.DriveLetter : u'?';
  m_FileCount = params.UsedRecordCount > 0 ? params.UsedRecordCount : 1;
  m_ConversionTimes = fat::TimesAt(now);
  progress->SetStageText(u"正在转换...");
}

// The planning pass: reads only. It takes the facts of the files from one walk over
// $MFT in record order just before it; nothing is written until it has ended, when
// they are dropped.
bool CToFat32::PlanConversion(IndexNode* root) {
  const std::int64_t free_before = m_Clusters->GetTotalClusters() - m_Clusters->UsedClusterCount();
  RecordFacts known;
  const bool collected = CollectPlanFacts(&known);
  m_KnownFacts = &known;
  const bool planned = collected && PlanTree(root) && AllocateResidentFiles() && CheckChainsDisjoint();
  m_KnownFacts = nullptr;
  known.Clear();
  FlushReport();
  if (!planned) {
    GetLogFile()->Log("%s: Failed to build index note.", SRCPOS);
    return false;
  }
  GetLogFile()->Log("%s: The FAT32 plan takes %" PRId64 " of the %" PRId64 " free clusters.", SRCPOS,
                    free_before - (m_Clusters->GetTotalClusters() - m_Clusters->UsedClusterCount()),
                    free_before);
  return true;
}

// The writing pass: from here on nothing is undone, so nothing may be cancelled (the
// caller allows it again). Its order keeps every state a power cut can leave either
// the NTFS volume or one that refuses to convert again: the data and both FATs (all
// in clusters NTFS calls free), then the directories over the NTFS indexes, then the
// reserved region with the FAT32 boot sector last. A barrier between each.
bool CToFat32::WriteConversion() {
  m_Progress->SetCancelAllowed(0);
  if (!WritePlan()) {
    GetLogFile()->Log("%s: Failed to build index note.", SRCPOS);
    return false;
  }
  m_Progress->BeginStage(8);
  m_Progress->SetStageText(u"正在建立文件分配表...");
  // The directories on disk before the reserved region names them.
  if (!Barrier() || !ClearNtfsBackup() || !WriteReservedSectors()) {
    GetLogFile()->Log("%s: Failed to process FAT table.", SRCPOS);
    return false;
  }
  return true;
}

// The layout must describe a FAT32 volume this writer can express.
bool CToFat32::LayoutValid(IndexNode* root) {
  const std::int64_t reserved_sectors = static_cast<std::int64_t>(m_ReservedClusters) * m_S;
  if (m_S != 0 && root != nullptr && m_FatCount >= 1 && m_FatCount <= 2 && m_FatSectors > 0 &&
      m_FatSectors % m_S == 0 && reserved_sectors >= 16 && reserved_sectors <= 0xFFFF && m_TotalSectors > 0 &&
      m_TotalSectors <= 0xFFFFFFFFll && m_FatSectors <= 0xFFFFFFFFll && m_DataClusters >= kFat32MinClusters &&
      m_DataClusters <= kFat32MaxClusters && m_FatSectors * 128 >= m_DataClusters + 2)
    return true;
  GetLogFile()->Log("%s: The FAT32 layout is invalid: %" PRId64
                    " sectors, %u per cluster, %u reserved clusters, "
                    "%d FATs of %" PRId64 " sectors.",
                    SRCPOS, m_TotalSectors, static_cast<unsigned>(m_S),
                    static_cast<unsigned>(m_ReservedClusters), m_FatCount, m_FatSectors);
  m_Progress->SetInfoCode(info::kUnsupportedFeature);
  return false;
}

int CToFat32::CheckPlan(const ConversionParams& params, std::uint16_t current_sectors_per_cluster,
                        IndexNode* root, std::int64_t free_clusters, IProgress* progress,
                        const RecordFacts* known) {
  Reset();
  SetLayout(params.Io, params.SectorsPerCluster, params.BootClusters, params.FatSectors, params.FatCount,
            params.TotalSectors, progress);
  m_Estimate = true;
  m_ReadS = current_sectors_per_cluster;
  m_Drive = params.DriveLetter != 0 ? params.DriveLetter : u'?';
  m_FileCount = params.UsedRecordCount > 0 ? params.UsedRecordCount : 1;
  bool planned = m_ReadS != 0 && LayoutValid(root);
  if (planned && !m_Mft.Init(m_Io)) {
    GetLogFile()->Log("%s: Initialize $MFT to fail.", SRCPOS);
    progress->SetInfoCode(info::kInitMftFailed);
    planned = false;
  }
  m_KnownFacts = known;
  if (planned) planned = PlanTree(root);
  m_KnownFacts = nullptr;
  FlushReport();
  if (planned && m_Needed > free_clusters) {
    // How much is missing: what the directories, resident files and holes need
    // beyond what is free once the FATs and the reserved region have their place.
    const std::int64_t missing = (m_Needed - free_clusters) * ClusterBytes();
    GetLogFile()->Log("%s: There is not space enough: the FAT32 build needs %" PRId64
                      " clusters of %u sectors, %" PRId64 " are free.",
                      SRCPOS, m_Needed, static_cast<unsigned>(m_S), free_clusters);
    progress->SetInfoCode(info::kNoSpaceForFat);
    char16_t size[64] = {};
    FormatSize(size, missing);
    progress->AppendReport(
        Format16("There is not sufficient space for the FAT32 directories and small files, "
                 "please release (%s) free space or more for the %c: drive, and retry!",
                 Utf16ToUtf8(size).c_str(), static_cast<int>(m_Drive))
            .c_str());
    planned = false;
  }
  if (planned)
    GetLogFile()->Log("%s: The FAT32 plan fits: %" PRId64 " directories, %" PRId64 " of %" PRId64
                      " free clusters of %u sectors needed.",
                      SRCPOS, static_cast<std::int64_t>(m_Dirs.size()), m_Needed, free_clusters,
                      static_cast<unsigned>(m_S));
  Reset();
  return planned ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Planning
// ---------------------------------------------------------------------------

// The facts of every record, for the planning pass. False when the disk refused a read
// (logged, with the code); a record the walk cannot take is left to the readers.
bool CToFat32::CollectPlanFacts(RecordFacts* known) {
  MftBitmap records;
  if (!records.Init(m_Io, m_ReadS)) {
    GetLogFile()->Log("%s: Failed to init MftBitmap.", SRCPOS);
    m_Progress->SetInfoCode(info::kInitMftBitmapFailed);
    return false;
  }
  return CollectRecordFacts(m_Io, m_ReadS, records, known, nullptr, m_Progress) != FactsWalk::kReadFailed;
}

bool CToFat32::PlanTree(IndexNode* root) {
  PlannedDir top;
  top.Node = root;
  top.Path = std::u16string(1, m_Drive) + u":";
  m_Dirs.push_back(std::move(top));
  // Parents are planned before their children (the children's names come from the
  // parent's listing); m_Dirs grows as children are met, so the loop reaches them.
  for (std::size_t i = 0; i < m_Dirs.size(); ++i) {
    if (m_Progress->IsCancelRequested()) {
      GetLogFile()->Log("%s: User cancel operations.", SRCPOS);
      m_Progress->SetInfoCode(info::kCancelled);
      return false;
    }
    if (!PlanDirectory(i)) return false;
  }
  return true;
}

bool CToFat32::PlanDirectory(std::size_t index) {
  std::vector<ListedRecord> listed;
  DirectoryReader reader(&m_Mft, m_Io, m_ReadS, m_Progress, m_TotalSectors / m_ReadS);
  reader.UseKnownFacts(m_KnownFacts);
  if (!reader.List(*m_Dirs[index].Node, &listed)) return false;

  // The subdirectories the tree holds for this directory, by record.
  std::unordered_map<RecordNo, IndexNode*> children;
  for (IndexNode* child = m_Dirs[index].Node->GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    children.emplace(child->GetRecordNumber(), child);

  std::vector<fat::NameRequest> requests;
  std::vector<PlannedItem> items;
  requests.reserve(listed.size());
  items.reserve(listed.size());
  if (m_KnownFacts != nullptr) m_KnownFacts->Prefetch(listed);
  for (ListedRecord& entry : listed) {
    ++m_Processed;
    ReportProgress(false);
    for (const std::u16string& link : entry.ExtraLinks)
      LeaveOut(m_Dirs[index], link, "a further hard link of a file that is kept under another name");
    PlannedItem item;
    bool kept = false;
    const std::size_t pending = m_PendingResidents.size();
    if (!PlanEntry(index, reader, entry, children, &item, &kept)) return false;
    if (!kept) continue;
    if (m_PendingResidents.size() > pending) {
      m_PendingResidents.back().Dir = index;
      m_PendingResidents.back().Item = items.size();
    }
    // The entry is not looked at again: its names move.
    requests.push_back(fat::NameRequest{std::move(entry.LongName), std::move(entry.DosName)});
    items.push_back(std::move(item));
  }

  std::int64_t slots = 0;
  if (!PlanNames(index, requests, std::move(items), &slots)) return false;
  if (!m_Estimate) return PlanDirectoryChain(m_Dirs[index], slots);
  EstimateDirectoryChain(m_Dirs[index], slots);
  return true;
}

// One listed entry of directory `index`: its facts checked against the tree, then a
// subdirectory to plan later or a file with its chain. `kept` is false for an entry
// that is left out.
bool CToFat32::PlanEntry(std::size_t index, DirectoryReader& reader, const ListedRecord& entry,
                         const std::unordered_map<RecordNo, IndexNode*>& children, PlannedItem* item,
                         bool* kept) {
  *kept = false;
  FileFacts& facts = m_EntryFacts;
  if (!reader.ReadFacts(entry.Record, &facts)) return false;
  const auto child = children.find(entry.Record);
  if (!facts.InUse || facts.Directory != (child != children.end())) {
    GetLogFile()->Log("%s: The directory record %" PRId64 " names record %" PRId64 ", which is %s.", SRCPOS,
                      m_Dirs[index].Node->GetRecordNumber(), entry.Record,
                      !facts.InUse ? "not in use" : "not a directory of the index tree");
    m_Progress->SetInfoCode(info::kInvalidFileSystem);
    return false;
  }

  item->NtfsFlags = facts.Attributes & (ntfs::fileattr::kReadOnly | ntfs::fileattr::kHidden |
                                        ntfs::fileattr::kSystem | ntfs::fileattr::kArchive);
  // The plan check writes no entry: only the build needs the times.
  if (!m_Estimate)
    item->Times = fat::TimesOfNtfs(facts.CreationTime, facts.ModificationTime, facts.AccessTime);
  if (!facts.Directory) return PlanFile(index, entry, facts, item, kept);

  if (!facts.Streams.empty()) NoteStreamsNotKept(m_Dirs[index], entry.LongName, facts.Streams, false);
  item->NtfsFlags |= ntfs::fileattr::kDirectory;
  PlannedDir sub;
  sub.Node = child->second;
  sub.Times = item->Times;
  sub.Parent = static_cast<std::int64_t>(index);
  sub.Path = ItemPath(m_Dirs[index], entry.LongName);
  item->ChildDir = static_cast<std::int64_t>(m_Dirs.size());
  m_Dirs.push_back(std::move(sub));
  *kept = true;
  return true;
}

// A file of directory `index`: left out by the rule the file scan lists by, or kept
// with its chain planned (or, for the plan check, estimated).
bool CToFat32::PlanFile(std::size_t index, const ListedRecord& entry, const FileFacts& facts,
                        PlannedItem* item, bool* kept) {
  const auto placed = static_cast<std::size_t>(entry.Record);
  if (placed < m_Placed.size() && m_Placed[placed]) {
    LeaveOut(m_Dirs[index], entry.LongName, "a further hard link of a file that is kept under another name");
    return true;
  }
  // The rule the file scan lists by: what it names is what is left out here.
  const Fat32Fit fit = JudgeForFat32(facts);
  if (const char* why = fit.LeftOutReason(); why != nullptr) {
    LeaveOut(m_Dirs[index], entry.LongName, why);
    return true;
  }
  if (fit.HasStreams) NoteStreamsNotKept(m_Dirs[index], entry.LongName, facts.Streams, fit.DataOnlyInStreams);
  item->Size = facts.DataSize;
  if (m_Estimate ? !EstimateFileChain(entry.Record, facts)
                 : !PlanFileChain(m_Dirs[index], entry.LongName, entry.Record, facts, &item->FirstCluster)) {
    GetLogFile()->Log("%s: False", SRCPOS);
    return false;
  }
  if (placed >= m_Placed.size()) m_Placed.resize(placed + 1);
  m_Placed[placed] = true;
  *kept = true;
  return true;
}

// The FAT names of the kept items and the directory entries they take, which FAT
// limits to 65,536 in one directory.
bool CToFat32::PlanNames(std::size_t index, const std::vector<fat::NameRequest>& requests,
                         std::vector<PlannedItem> items, std::int64_t* slots) {
  // The estimate counts entries only: the short names are the build's to choose.
  std::vector<fat::NamePlan> names =
      m_Estimate ? fat::PlanLongNames(requests) : fat::PlanDirectoryNames(requests);
  const bool is_root = m_Dirs[index].Parent < 0;
  *slots = is_root ? 1 : 2;
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].Names = std::move(names[i]);
    if (items[i].Names.Renamed) NoteRename(m_Dirs[index], requests[i].LongName, items[i].Names.ShownName);
    *slots += EntrySlots(items[i].Names);
    if (items[i].ChildDir >= 0)
      m_Dirs[static_cast<std::size_t>(items[i].ChildDir)].Path = ItemPath(m_Dirs[index], items[i].Names.ShownName);
  }
  m_Dirs[index].Items = std::move(items);
  if (*slots <= kMaxDirectorySlots) return true;
  GetLogFile()->Log("%s: The directory record %" PRId64 " needs %" PRId64 " FAT entries, more than %" PRId64
                    ".",
                    SRCPOS, m_Dirs[index].Node->GetRecordNumber(), *slots, kMaxDirectorySlots);
  Report(Format16("The directory %s holds too many files for FAT32 (%" PRId64
                  " directory entries, at most %" PRId64
                  "): move some of them into another directory, and retry!",
                  Utf16ToUtf8(m_Dirs[index].Path).c_str(), *slots, kMaxDirectorySlots));
  m_Progress->SetInfoCode(info::kUnsupportedFeature);
  return false;
}

// Every cluster a chain names must lie in the FAT32 data area: a cluster below it is
// overwritten by the FATs, one past it has no FAT entry.
bool CToFat32::CheckDataRange(RecordNo record, Lcn lcn, std::int64_t count) {
  if (lcn >= m_DataStart && count > 0 && count <= m_DataClusters && lcn - m_DataStart <= m_DataClusters - count)
    return true;
  GetLogFile()->Log("%s: Record %" PRId64 " names clusters %" PRId64 "+%" PRId64
                    " outside the FAT32 data area [%" PRId64 ", %" PRId64 ").",
                    SRCPOS, record, lcn, count, m_DataStart, m_DataStart + m_DataClusters);
  m_Progress->SetInfoCode(info::kInvalidFileSystem);
  return false;
}

// A file's runs must follow each other from VCN 0 and cover the clusters its size
// needs; a list that does not is damage (211).
bool CToFat32::RunsDoNotFollow(RecordNo record, Vcn vcn) {
  GetLogFile()->Log("%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.", SRCPOS,
                    record, static_cast<unsigned>(ntfs::kAttrData));
  GetLogFile()->Log("%s: The runs of record %" PRId64 " do not follow each other at VCN %" PRId64 ".", SRCPOS,
                    record, vcn);
  m_Progress->SetInfoCode(info::kDataRunFailed);
  return false;
}

bool CToFat32::RunsCoverTooFew(RecordNo record, Vcn covered, std::int64_t needed) {
  GetLogFile()->Log("%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.", SRCPOS,
                    record, static_cast<unsigned>(ntfs::kAttrData));
  GetLogFile()->Log("%s: The runs of record %" PRId64 " cover %" PRId64 " of the %" PRId64
                    " clusters its size needs.",
                    SRCPOS, record, covered, needed);
  m_Progress->SetInfoCode(info::kDataRunFailed);
  return false;
}

bool CToFat32::AllocateClusters(std::int64_t count, std::vector<ClusterExtent>* out) {
  out->clear();
  if (count <= 0) return true;
  if (count > std::numeric_limits<std::uint32_t>::max() ||
      !m_Clusters->Allocate(static_cast<std::uint32_t>(count), *out, 0)) {
    GetLogFile()->Log("%s: There is not space enough.", SRCPOS);
    m_Progress->SetInfoCode(info::kNoSpaceForFat);
    return false;
  }
  // The cluster manager holds everything below the data start as used; a cluster
  // there would land in the reserved region or a FAT.
  for (const ClusterExtent& e : *out) {
    if (e.Lcn < m_DataStart || e.Lcn - m_DataStart + e.Count > m_DataClusters) {
      GetLogFile()->Log("%s: The cluster manager gave clusters %" PRId64 "+%u outside the FAT32 data area.", SRCPOS,
                        e.Lcn, e.Count);
      m_Progress->SetInfoCode(info::kUnknownError);
      return false;
    }
  }
  return true;
}

namespace {

void AppendExtent(std::vector<ChainExtent>* chain, std::uint32_t first, std::uint32_t count) {
  if (count == 0) return;
  if (!chain->empty() && chain->back().First + chain->back().Count == first &&
      chain->back().Count <= std::numeric_limits<std::uint32_t>::max() - count) {
    chain->back().Count += count;
    return;
  }
  chain->push_back(ChainExtent{first, count});
}

}  // namespace

// A file's chain is exactly as long as its size needs: its runs' clusters in VCN
// order, new zeroed clusters for holes, and nothing past ceil(size / cluster size);
// clusters NTFS allocated beyond that become free.
bool CToFat32::PlanFileChain(const PlannedDir& dir, const std::u16string& name, RecordNo record,
                             const FileFacts& facts, std::uint32_t* first_cluster) {
  *first_cluster = 0;
  if (facts.DataSize == 0) return true;
  const std::int64_t needed = CeilDiv(static_cast<std::int64_t>(facts.DataSize), ClusterBytes());
  if (facts.Resident) {
    // Its clusters come once the tree is planned (AllocateResidentFiles).
    m_PendingResidents.push_back(PendingResident{record, static_cast<std::uint32_t>(facts.DataSize), needed});
    return true;
  }
  std::vector<ClusterExtent> pieces;
  std::vector<bool> from_hole;
  if (!PlanFilePieces(dir, name, record, facts, needed, &pieces, &from_hole)) return false;
  ClusterChain chain;
  for (const ClusterExtent& e : pieces) AppendExtent(&chain.Extents, FatOf(e.Lcn), e.Count);
  ZeroPastInitializedSize(facts, pieces, from_hole);
  *first_cluster = chain.Extents.front().First;
  m_Chains.push_back(std::move(chain));
  return true;
}

// The resident files' clusters, given in the order of their records once every
// directory is planned: the writing pass then reads their values from $MFT in record
// order, and writes them into clusters that follow each other.
bool CToFat32::AllocateResidentFiles() {
  std::sort(m_PendingResidents.begin(), m_PendingResidents.end(),
            [](const PendingResident& a, const PendingResident& b) { return a.Record < b.Record; });
  for (const PendingResident& file : m_PendingResidents) {
    DataWrite write;
    write.Kind = DataWrite::kResident;
    write.Record = file.Record;
    write.Length = file.Length;
    if (!AllocateClusters(file.Clusters, &write.Extents)) {
      GetLogFile()->Log("%s: False", SRCPOS);
      return false;
    }
    ClusterChain chain;
    for (const ClusterExtent& e : write.Extents) AppendExtent(&chain.Extents, FatOf(e.Lcn), e.Count);
    m_Dirs[file.Dir].Items[file.Item].FirstCluster = chain.Extents.front().First;
    m_Chains.push_back(std::move(chain));
    m_DataWrites.push_back(std::move(write));
  }
  m_PendingResidents.clear();
  return true;
}

// The clusters of a non-resident file in VCN order, up to the `needed` clusters its
// size covers; a hole gets new clusters, zeroed by the writing pass (`from_hole`).
bool CToFat32::PlanFilePieces(const PlannedDir& dir, const std::u16string& name, RecordNo record,
                              const FileFacts& facts, std::int64_t needed, std::vector<ClusterExtent>* pieces,
                              std::vector<bool>* from_hole) {
  Vcn vcn = 0;
  for (const RunEntry& run : facts.Runs) {
    if (vcn >= needed) break;
    if (run.Length <= 0 || run.Vcn != vcn) return RunsDoNotFollow(record, vcn);
    const std::int64_t take = std::min(run.Length, needed - vcn);
    if (run.Lcn >= 0) {
      if (!CheckDataRange(record, run.Lcn, take)) return false;
      for (std::int64_t done = 0; done < take;) {
        const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(take - done, 0x7FFFFFFF));
        pieces->push_back(ClusterExtent{run.Lcn + done, count});
        from_hole->push_back(false);
        done += count;
      }
    } else {
      if (take > std::numeric_limits<std::uint32_t>::max()) {
        LeaveOut(dir, name, "too sparse");
        return false;
      }
      DataWrite zeros;
      zeros.Kind = DataWrite::kZeroClusters;
      if (!AllocateClusters(take, &zeros.Extents)) return false;
      pieces->insert(pieces->end(), zeros.Extents.begin(), zeros.Extents.end());
      from_hole->resize(pieces->size(), true);
      m_DataWrites.push_back(std::move(zeros));
    }
    vcn += take;
  }
  if (vcn < needed) return RunsCoverTooFew(record, vcn, needed);
  return true;
}

// NTFS reads zeros past the initialized size, whatever its clusters hold there; FAT
// has no such size, so the clusters get the zeros, up to the end of the last cluster
// the size covers. Clusters given to holes are zeroed already.
void CToFat32::ZeroPastInitializedSize(const FileFacts& facts, const std::vector<ClusterExtent>& pieces,
                                       const std::vector<bool>& from_hole) {
  if (facts.InitializedSize >= facts.DataSize) return;
  const std::int64_t cluster_bytes = ClusterBytes();
  const auto init = static_cast<std::int64_t>(facts.InitializedSize);
  std::int64_t file_offset = 0;  // bytes of the file before the piece
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const ClusterExtent& e = pieces[i];
    const std::int64_t piece_end = file_offset + static_cast<std::int64_t>(e.Count) * cluster_bytes;
    if (piece_end > init && !from_hole[i]) {
      const std::int64_t byte_on_disk = e.Lcn * cluster_bytes + (std::max(init, file_offset) - file_offset);
      DataWrite zeros;
      zeros.Kind = DataWrite::kZeroSectors;
      zeros.From = byte_on_disk / kSectorSize;
      zeros.Skip = static_cast<std::uint32_t>(byte_on_disk % kSectorSize);
      zeros.To = (e.Lcn + e.Count) * m_S;
      m_DataWrites.push_back(std::move(zeros));
    }
    file_offset = piece_end;
  }
}

// The directory's chain: its index clusters as far as the entries need them (at
// least one cluster), then new clusters. The root's must begin at FAT cluster 2.
bool CToFat32::PlanDirectoryChain(PlannedDir& dir, std::int64_t slots) {
  const RecordNo record = dir.Node->GetRecordNumber();
  const bool is_root = dir.Parent < 0;
  const std::int64_t needed =
      std::max<std::int64_t>(1, CeilDiv(slots * static_cast<std::int64_t>(fat::kDirEntrySize), ClusterBytes()));
  std::int64_t have = 0;
  std::vector<RunEntry> runs = dir.Node->GetIndexRuns();
  if (is_root && runs.empty()) {
    // The shrink keeps the data start for the root's first cluster even when the
    // root has no index buffers.
    if (!m_Clusters->IsUsed(static_cast<std::uint32_t>(m_DataStart), 1)) {
      GetLogFile()->Log("%s: The root directory has no cluster at the data start %" PRId64 ".", SRCPOS, m_DataStart);
      m_Progress->SetInfoCode(info::kRootDirectoryFailed);
      return false;
    }
    runs.push_back(RunEntry{m_DataStart, 0, 1});
  }
  if (is_root && runs.front().Lcn != m_DataStart) {
    GetLogFile()->Log("%s: The root directory's first index cluster %" PRId64 " is not the data start %" PRId64 ".",
                      SRCPOS, runs.front().Lcn, m_DataStart);
    m_Progress->SetInfoCode(info::kRootDirectoryFailed);
    return false;
  }
  for (const RunEntry& run : runs) {
    if (have >= needed) break;
    if (!CheckDataRange(record, run.Lcn, run.Length)) return false;
    const std::int64_t take = std::min(run.Length, needed - have);
    for (std::int64_t done = 0; done < take;) {
      const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(take - done, 0x7FFFFFFF));
      AppendExtent(&dir.Chain, FatOf(run.Lcn + done), count);
      done += count;
    }
    have += take;
  }
  if (have < needed) {
    std::vector<ClusterExtent> more;
    if (!AllocateClusters(needed - have, &more)) return false;
    for (const ClusterExtent& e : more) AppendExtent(&dir.Chain, FatOf(e.Lcn), e.Count);
  }
  dir.FirstCluster = dir.Chain.front().First;
  ClusterChain chain;
  chain.Extents = dir.Chain;
  m_Chains.push_back(std::move(chain));
  return true;
}

// Before the restructurings the runs are in clusters of m_ReadS sectors; the build
// will see them in clusters of m_S, R = m_S / m_ReadS times larger, where the
// cluster-size change keeps every VCN's data at its VCN: a new cluster holds data
// when any of its R old clusters does, and only a new cluster without any is a hole.
bool CToFat32::EstimateFileChain(RecordNo record, const FileFacts& facts) {
  if (facts.DataSize == 0) return true;
  const auto size = static_cast<std::int64_t>(facts.DataSize);
  const std::int64_t needed = CeilDiv(size, ClusterBytes());
  if (facts.Resident) {
    m_Needed += needed;
    return true;
  }
  // The runs must cover the size without a gap, in old clusters as in new ones.
  const std::int64_t ratio = std::max<std::int64_t>(1, m_S / m_ReadS);
  const std::int64_t needed_old = CeilDiv(size, static_cast<std::int64_t>(m_ReadS) * kSectorSize);
  Vcn vcn = 0;
  std::int64_t with_data = 0;  // new clusters below `needed` that hold data
  Vcn last_counted = -1;
  for (const RunEntry& run : facts.Runs) {
    if (vcn >= needed_old) break;
    if (run.Length <= 0 || run.Vcn != vcn) return RunsDoNotFollow(record, vcn);
    const std::int64_t take = std::min(run.Length, needed_old - vcn);
    if (run.Lcn >= 0) {
      const Vcn first = std::max(vcn / ratio, last_counted + 1);
      const Vcn last = std::min((vcn + take - 1) / ratio, needed - 1);
      if (last >= first) {
        with_data += last - first + 1;
        last_counted = last;
      }
    }
    vcn += take;
  }
  if (vcn < needed_old) return RunsCoverTooFew(record, vcn, needed_old);
  // The holes get new clusters.
  m_Needed += needed - with_data;
  return true;
}

// A directory's index clusters count at least their old clusters over R once they
// are R times larger; the root without index buffers has its cluster at the data
// start from the shrink.
void CToFat32::EstimateDirectoryChain(const PlannedDir& dir, std::int64_t slots) {
  const std::int64_t needed = std::max<std::int64_t>(
      1, CeilDiv(slots * static_cast<std::int64_t>(fat::kDirEntrySize), ClusterBytes()));
  const std::int64_t ratio = std::max<std::int64_t>(1, m_S / m_ReadS);
  std::int64_t old_clusters = 0;
  for (const RunEntry& run : dir.Node->GetIndexRuns()) old_clusters += std::max<std::int64_t>(0, run.Length);
  std::int64_t have = CeilDiv(old_clusters, ratio);
  if (dir.Parent < 0 && old_clusters == 0) have = 1;
  if (needed > have) m_Needed += needed - have;
}

// Two chains naming one cluster would cross-link two files. NTFS damage is the only
// way there (hard links are left out above), and it must stop the conversion here.
bool CToFat32::CheckChainsDisjoint() {
  std::vector<ChainExtent> all;
  for (const ClusterChain& chain : m_Chains) all.insert(all.end(), chain.Extents.begin(), chain.Extents.end());
  std::sort(all.begin(), all.end(), [](const ChainExtent& a, const ChainExtent& b) { return a.First < b.First; });
  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::uint64_t end = static_cast<std::uint64_t>(all[i - 1].First) + all[i - 1].Count;
    if (end > all[i].First) {
      GetLogFile()->Log("%s: FAT cluster %u belongs to two files or directories.", SRCPOS, all[i].First);
      m_Progress->SetInfoCode(info::kInvalidFileSystem);
      return false;
    }
  }
  return true;
}

std::u16string CToFat32::ItemPath(const PlannedDir& dir, const std::u16string& name) const {
  return dir.Path + u"\\" + name;
}

void CToFat32::LeaveOut(const PlannedDir& dir, const std::u16string& name, const char* why) {
  if (m_Estimate) return;  // the build names it
  const std::string path = Utf16ToUtf8(ItemPath(dir, name));
  GetLogFile()->Log("%s: %s is left out of the FAT32 volume: %s.", SRCPOS, path.c_str(), why);
  Report(Format16("%s is left out of the FAT32 volume: %s.", path.c_str(), why));
}

void CToFat32::NoteRename(const PlannedDir& dir, const std::u16string& from, const std::u16string& to) {
  if (m_Estimate) return;  // the build names it
  const std::string old_path = Utf16ToUtf8(ItemPath(dir, from));
  const std::string shown = Utf16ToUtf8(to);
  GetLogFile()->Log("%s: %s is called \"%s\" on FAT32.", SRCPOS, old_path.c_str(), shown.c_str());
  Report(Format16("%s is called \"%s\" on FAT32.", old_path.c_str(), shown.c_str()));
}

// FAT32 has no named data streams: each is logged with its path, a file whose data
// lay only in them is named in the report, and the report sums up the rest.
void CToFat32::NoteStreamsNotKept(const PlannedDir& dir, const std::u16string& name,
                                  const std::vector<NamedStream>& streams, bool data_only_in_streams) {
  if (m_Estimate) return;  // the build names them, once
  const std::u16string path = ItemPath(dir, name);
  if (data_only_in_streams) {
    std::string list;
    for (const NamedStream& stream : streams) {
      if (!list.empty()) list += ", ";
      list += Utf16ToUtf8(stream.Name) + " (" + std::to_string(stream.Size) + " bytes)";
    }
    const std::string line = Utf16ToUtf8(path) +
                             " is kept without its named data streams, which held all of its data: " + list +
                             ".";
    GetLogFile()->Log("%s: %s", SRCPOS, line.c_str());
    Report(Utf8ToUtf16(line));
  } else {
    ++m_StreamHolders;
  }
  for (const NamedStream& stream : streams) {
    GetLogFile()->Log("%s: %s is not kept: FAT32 has no named data streams.", SRCPOS,
                      StreamText(path, stream).c_str());
    if (!data_only_in_streams && m_StreamExamples.size() <= kStreamExamples)
      m_StreamExamples.push_back(Utf16ToUtf8(path) + ":" + Utf16ToUtf8(stream.Name));
  }
}

void CToFat32::Report(const std::u16string& line) {
  if (m_ReportLines.size() < kMaxReportLines) {
    m_ReportLines.push_back(line);
  } else {
    ++m_ReportDropped;
  }
}

void CToFat32::FlushReport() {
  for (const std::u16string& line : m_ReportLines) m_Progress->AppendReport(line.c_str());
  if (m_StreamHolders > 0) {
    std::string examples;
    for (std::size_t i = 0; i < m_StreamExamples.size() && i < kStreamExamples; ++i)
      examples += (i > 0 ? ", " : "") + m_StreamExamples[i];
    if (m_StreamExamples.size() > kStreamExamples) examples += ", ...";
    m_Progress->AppendReport(
        Format16("The named data streams of %" PRId64 " %s are not kept on FAT32 (%s); the log "
                 "file names every one.",
                 m_StreamHolders, m_StreamHolders == 1 ? "file" : "files", examples.c_str())
            .c_str());
  }
  m_StreamHolders = 0;
  m_StreamExamples.clear();
  if (m_ReportDropped > 0)
    m_Progress->AppendReport(Format16("... and %" PRId64 " more, named in the log file.", m_ReportDropped).c_str());
  m_ReportLines.clear();
  m_ReportDropped = 0;
}

void CToFat32::ReportProgress(bool writing) {
  if (m_Estimate) return;
  // Planning calls for every entry: the clock is read for some of them only.
  if (!writing && m_HasReported && ++m_ReportCalls % kClockStride != 0) return;
  const std::uint32_t now = plat::GetTickCount();
  if (!m_HasReported) {
    m_HasReported = true;
    m_LastReportTick = now;
    return;
  }
  if (now - m_LastReportTick < kProgressIntervalMs) return;
  m_LastReportTick = now;
  // Planning is the first half of the step, writing the directories the second.
  std::int64_t done = writing ? static_cast<std::int64_t>(m_Dirs.size()) + m_Written : m_Processed;
  std::int64_t total = writing ? 2 * static_cast<std::int64_t>(m_Dirs.size()) : 2 * m_FileCount;
  done = std::min(done, total);
  const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
  m_Progress->SetStageText(Format16("正在转换 (%d%%)...", percent).c_str());
  m_Progress->SetStagePercent(percent);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

bool CToFat32::Barrier() {
  if (m_Io->Flush()) return true;
  GetLogFile()->Log("%s: Failed to flush the volume.", SRCPOS);
  m_Progress->SetInfoCode(info::kWriteSectorFailed);
  return false;
}

bool CToFat32::FindNtfsBackup() {
  m_NtfsBackup = false;
  std::byte boot[kSectorSize];
  std::byte copy[kSectorSize];
  // The shrink has read and rewritten the copy, so a sector that cannot be read
  // now is a failing disk, not a missing copy.
  if (!m_Io->ReadSectors(boot, 0, 1) || !m_Io->ReadSectors(copy, m_TotalSectors, 1)) {
    GetLogFile()->Log("%s: Failed to read sector: %" PRId64, SRCPOS, m_TotalSectors);
    m_Progress->SetInfoCode(info::kReadSectorFailed);
    return false;
  }
  // Only a copy of this volume's boot sector: the same serial number and size. On a
  // disk reached whole, the sector past a volume without a copy is the next one's.
  INtfsDBR* dbr = CreateNtfsDBR();
  const bool valid = dbr->IsValid(copy) != 0;
  dbr->Release();
  const bytes::Span a(boot, kSectorSize);
  const bytes::Span b(copy, kSectorSize);
  m_NtfsBackup = valid &&
                 bytes::ReadOr<std::uint64_t>(a, ntfs::boot::kSerialNumber, 0) ==
                     bytes::ReadOr<std::uint64_t>(b, ntfs::boot::kSerialNumber, 1) &&
                 bytes::ReadOr<std::int64_t>(a, ntfs::boot::kTotalSectors, 0) ==
                     bytes::ReadOr<std::int64_t>(b, ntfs::boot::kTotalSectors, 1);
  return true;
}

bool CToFat32::ClearNtfsBackup() {
  // The copy lies just past the FAT32 volume, whose total sectors are the NTFS
  // volume's: no FAT32 structure is there. Cleared while sector 0 still says NTFS, so
  // that a failure here stops on a volume that refuses to convert, and never leaves
  // a FAT32 volume that a repair tool would turn back into the broken NTFS.
  if (!m_NtfsBackup) return true;
  const std::vector<std::byte> zeros(kSectorSize);
  if (!m_Io->WriteSectors(zeros.data(), m_TotalSectors, 1)) {
    GetLogFile()->Log("%s: Failed to write sector.", SRCPOS);
    m_Progress->SetInfoCode(info::kWriteSectorFailed);
    return false;
  }
  return true;
}

bool CToFat32::WritePlan() {
  MftFile record(m_Io, m_S);
  for (const DataWrite& write : m_DataWrites)
    if (!WriteDataWrite(write, &record)) return false;
  if (!FlushDataSectors()) return false;
  // Both FATs next: they go over the area the shrink emptied, which NTFS calls
  // free, so until the first directory is written the volume is whole NTFS.
  if (!WriteFat()) {
    GetLogFile()->Log("%s: Failed to process FAT table.", SRCPOS);
    return false;
  }
  // The data and the FATs on disk before the first directory overwrites an NTFS
  // index: a power cut then leaves the NTFS volume or the FAT32 volume's tables whole.
  if (!Barrier()) return false;
  for (const PlannedDir& dir : m_Dirs) {
    if (!WriteDirectory(dir)) return false;
    ++m_Written;
    ReportProgress(true);
  }
  return true;
}

// Every write of this step goes to the data area or, for the FATs and the reserved
// region, to what lies before it; `lowest` is the first sector the caller may write.
bool CToFat32::WriteSectors(const void* buffer, SectorNo sector, std::int64_t count, SectorNo lowest) {
  const SectorNo end = m_TotalSectors;
  if (sector < lowest || count <= 0 || sector > end - count) {
    GetLogFile()->Log("%s: Refused to write sectors %" PRId64 "+%" PRId64 " outside [%" PRId64 ", %" PRId64 ").",
                      SRCPOS, sector, count, lowest, end);
    m_Progress->SetInfoCode(info::kUnknownError);
    return false;
  }
  const auto* bytes = static_cast<const std::byte*>(buffer);
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t n = std::min(count - done, kMaxTransferSectors);
    if (!m_Io->WriteSectors(bytes + done * kSectorSize, sector + done, n)) {
      GetLogFile()->Log("%s: Failed to write sector.", SRCPOS);
      m_Progress->SetInfoCode(info::kWriteSectorFailed);
      return false;
    }
    done += n;
  }
  return true;
}

bool CToFat32::ZeroSectors(SectorNo sector, std::int64_t count) {
  static const std::vector<std::byte> zeros(static_cast<std::size_t>(kBufferSectors) * kSectorSize);
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t n = std::min(count - done, kBufferSectors);
    if (!WriteSectors(zeros.data(), sector + done, n, m_DataStart * m_S)) return false;
    done += n;
  }
  return true;
}

// The resident files' clusters come from the cluster manager one after the other:
// their writes are joined while each begins where the one before ended, up to
// 128 KiB, so that thousands of small files take a few hundred writes. The data
// writes all go to clusters NTFS calls free, before the barrier that precedes the
// directories; their order among themselves does not matter.
bool CToFat32::QueueDataSectors(const std::byte* data, SectorNo sector, std::int64_t count) {
  const SectorNo lowest = m_DataStart * m_S;
  if (sector < lowest || count <= 0 || sector > m_TotalSectors - count)
    return WriteSectors(data, sector, count, lowest);  // refused there, with its message
  const auto queued = static_cast<std::int64_t>(m_Queued.size() / kSectorSize);
  if (queued > 0 && (sector != m_QueuedSector + queued || queued + count > kQueuedSectors) &&
      !FlushDataSectors())
    return false;
  if (m_Queued.empty()) m_QueuedSector = sector;
  // Reserved whole at once: grown by doubling, the queue would copy itself on the way.
  if (m_Queued.capacity() == 0) m_Queued.reserve(static_cast<std::size_t>(kQueuedSectors) * kSectorSize);
  m_Queued.insert(m_Queued.end(), data, data + count * kSectorSize);
  return true;
}

bool CToFat32::FlushDataSectors() {
  if (m_Queued.empty()) return true;
  const bool written =
      WriteSectors(m_Queued.data(), m_QueuedSector, static_cast<std::int64_t>(m_Queued.size() / kSectorSize),
                   m_DataStart * m_S);
  m_Queued.clear();
  return written;
}

bool CToFat32::WriteDataWrite(const DataWrite& write, MftFile* record) {
  if (write.Kind != DataWrite::kResident && !FlushDataSectors()) return false;
  if (write.Kind == DataWrite::kZeroSectors) {
    SectorNo from = write.From;
    if (write.Skip > 0) {
      // The first sector keeps the file's valid bytes.
      std::vector<std::byte> sector(kSectorSize);
      if (!m_Io->ReadSectors(sector.data(), from, 1)) {
        GetLogFile()->Log("%s: Failed to read sector: %" PRId64, SRCPOS, from);
        m_Progress->SetInfoCode(info::kReadSectorFailed);
        return false;
      }
      std::memset(sector.data() + write.Skip, 0, kSectorSize - write.Skip);
      if (!WriteSectors(sector.data(), from, 1, m_DataStart * m_S)) return false;
      ++from;
    }
    return from >= write.To || ZeroSectors(from, write.To - from);
  }
  if (write.Kind == DataWrite::kZeroClusters) {
    for (const ClusterExtent& e : write.Extents)
      if (!ZeroSectors(e.Lcn * m_S, static_cast<std::int64_t>(e.Count) * m_S)) return false;
    return true;
  }

  // A resident value, read again from its record: the planning pass saw it, and no
  // write of this step touches the MFT.
  MftFile& file = *record;
  if (!m_Mft.ReadRecord(write.Record, &file, false)) {
    GetLogFile()->Log("%s: Failed to read the file record, FrNumber:%" PRId64 ".", SRCPOS, write.Record);
    m_Progress->SetInfoCode(info::kReadRecordFailed);
    return false;
  }
  bytes::Span value;
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (a.Type() == ntfs::kAttrData && a.NameLength() == 0 && !a.IsNonResident()) {
      value = a.Value();
      break;
    }
  }
  if (value.size() != write.Length) {
    GetLogFile()->Log("%s: The resident data of record %" PRId64 " changed since it was planned.", SRCPOS,
                      write.Record);
    m_Progress->SetInfoCode(info::kInvalidFileSystem);
    return false;
  }
  std::int64_t total = 0;
  for (const ClusterExtent& e : write.Extents) total += e.Count;
  std::vector<std::byte> buffer(static_cast<std::size_t>(total * ClusterBytes()));
  std::memcpy(buffer.data(), value.data(), value.size());
  std::size_t offset = 0;
  for (const ClusterExtent& e : write.Extents) {
    const std::int64_t sectors = static_cast<std::int64_t>(e.Count) * m_S;
    if (!QueueDataSectors(buffer.data() + offset, e.Lcn * m_S, sectors)) return false;
    offset += static_cast<std::size_t>(sectors) * kSectorSize;
  }
  return true;
}

bool CToFat32::WriteDirectory(const PlannedDir& dir) {
  std::int64_t clusters = 0;
  for (const ChainExtent& e : dir.Chain) clusters += e.Count;
  std::vector<std::byte> buffer(static_cast<std::size_t>(clusters * ClusterBytes()));
  std::size_t offset = 0;
  auto put = [&](const fat::DirEntry& entry) {
    std::memcpy(buffer.data() + offset, entry.data(), entry.size());
    offset += entry.size();
  };

  if (dir.Parent < 0) {
    put(fat::BuildLabelEntry(fat::MakeLabelField(m_Label), m_ConversionTimes));
  } else {
    // "." and ".." both carry the directory's own times, as a FAT driver's mkdir
    // writes them; ".." names the parent only by its cluster.
    const PlannedDir& parent = m_Dirs[static_cast<std::size_t>(dir.Parent)];
    put(fat::BuildDotEntry(dir.FirstCluster, dir.Times));
    put(fat::BuildDotDotEntry(parent.Parent < 0 ? 0 : parent.FirstCluster, dir.Times));
  }
  for (const PlannedItem& item : dir.Items) {
    const std::uint8_t checksum = fat::NameFieldChecksum(item.Names.ShortName);
    for (const fat::DirEntry& entry : fat::BuildLongNameEntries(item.Names.LongName, checksum)) put(entry);
    fat::DirEntry entry = fat::BuildShortEntry(item.Names.ShortName, item.Names.CaseFlags, item.NtfsFlags,
                                               item.ChildDir >= 0 ? 0 : item.Size, item.Times);
    fat::SetFirstCluster(entry, item.ChildDir >= 0 ? m_Dirs[static_cast<std::size_t>(item.ChildDir)].FirstCluster
                                                   : item.FirstCluster);
    put(entry);
  }

  offset = 0;
  for (const ChainExtent& e : dir.Chain) {
    const std::int64_t sectors = static_cast<std::int64_t>(e.Count) * m_S;
    if (!WriteSectors(buffer.data() + offset, LcnOf(e.First) * m_S, sectors, m_DataStart * m_S)) return false;
    offset += static_cast<std::size_t>(sectors) * kSectorSize;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The FAT and the reserved region
// ---------------------------------------------------------------------------

namespace {

// A run of FAT entries: one extent of a chain and the value of its last entry (the
// next extent's first cluster, or the end of the chain).
struct FatLink {
  std::uint32_t First;
  std::uint32_t Count;
  std::uint32_t LastValue;
};

// The chains' extents in cluster order, so that each piece of the FAT visits only the
// extents inside it.
std::vector<FatLink> ChainLinks(const std::vector<ClusterChain>& chains) {
  std::vector<FatLink> links;
  for (const ClusterChain& chain : chains) {
    for (std::size_t i = 0; i < chain.Extents.size(); ++i) {
      const ChainExtent& e = chain.Extents[i];
      if (e.Count == 0) continue;
      const std::uint32_t last = i + 1 < chain.Extents.size() ? chain.Extents[i + 1].First : kEndOfChain;
      links.push_back(FatLink{e.First, e.Count, last});
    }
  }
  std::sort(links.begin(), links.end(), [](const FatLink& a, const FatLink& b) { return a.First < b.First; });
  return links;
}

using EntryRange = std::pair<std::int64_t, std::int64_t>;  // [first, end) entries

// The bad clusters NTFS knew that lie in the data area, as sorted entry ranges; the
// ones under the reserved region and the FATs have no entry.
std::vector<EntryRange> BadEntryRanges(const CNtfsClusMgr* clusters, std::int64_t data_start,
                                       std::int64_t total_clusters) {
  std::vector<EntryRange> bad;
  if (clusters != nullptr) {
    for (const ClusterExtent& e : clusters->GetBadExtents()) {
      const std::int64_t first = std::max<std::int64_t>(e.Lcn, data_start) - data_start + 2;
      const std::int64_t end =
          std::min<std::int64_t>(e.Lcn + e.Count, data_start + total_clusters) - data_start + 2;
      if (e.Lcn >= 0 && end > first) bad.emplace_back(first, end);
    }
  }
  std::sort(bad.begin(), bad.end());
  return bad;
}

// Fills the FAT piece by piece, in entry order: the chains' links first, then the bad
// clusters where no chain holds an entry (a FAT driver never allocates one).
class FatPieceFiller {
 public:
  FatPieceFiller(std::vector<FatLink> links, std::vector<EntryRange> bad, std::int64_t last_cluster)
      : m_Links(std::move(links)), m_Bad(std::move(bad)), m_LastCluster(last_cluster) {}

  // The entries [first_entry, first_entry + piece.size() / 4) into a zeroed piece.
  void Fill(std::vector<std::byte>& piece, std::int64_t first_entry) {
    m_Piece = bytes::MutableSpan(piece);
    m_FirstEntry = first_entry;
    const std::int64_t end_entry = first_entry + static_cast<std::int64_t>(piece.size() / 4);
    FillLinks(end_entry);
    if (first_entry == 0) {
      Set(0, kMediaEntry);
      Set(1, kEndOfChain);
    }
    FillBad(end_entry);
  }

  // The first free entry of the piece just filled that stands for a cluster, or 0.
  std::uint32_t FirstFree() const {
    const std::int64_t from = std::max<std::int64_t>(m_FirstEntry, 2);
    const std::int64_t to = std::min<std::int64_t>(
        m_FirstEntry + static_cast<std::int64_t>(m_Piece.size() / 4), m_LastCluster + 1);
    for (std::int64_t c = from; c < to; ++c)
      if (Get(c) == 0) return static_cast<std::uint32_t>(c);
    return 0;
  }

  std::int64_t Used() const { return m_Used; }
  std::int64_t BadMarked() const { return m_BadMarked; }

 private:
  void Set(std::int64_t entry, std::uint32_t value) {
    bytes::Write<std::uint32_t>(m_Piece, static_cast<std::size_t>((entry - m_FirstEntry) * 4), value);
  }
  std::uint32_t Get(std::int64_t entry) const {
    return bytes::ReadOr<std::uint32_t>(m_Piece, static_cast<std::size_t>((entry - m_FirstEntry) * 4), 1);
  }

  // Links are sorted and disjoint: the ones that reach into this piece start at the
  // cursor, and one may continue into the next piece.
  void FillLinks(std::int64_t end_entry) {
    while (m_LinkCursor < m_Links.size() &&
           static_cast<std::int64_t>(m_Links[m_LinkCursor].First) + m_Links[m_LinkCursor].Count <=
               m_FirstEntry)
      ++m_LinkCursor;
    for (std::size_t i = m_LinkCursor; i < m_Links.size() && m_Links[i].First < end_entry; ++i) {
      const FatLink& link = m_Links[i];
      const std::int64_t link_end = static_cast<std::int64_t>(link.First) + link.Count;
      const std::int64_t to = std::min<std::int64_t>(link_end, end_entry);
      for (std::int64_t c = std::max<std::int64_t>(link.First, m_FirstEntry); c < to; ++c) {
        Set(c, c + 1 == link_end ? link.LastValue : static_cast<std::uint32_t>(c + 1));
        if (c >= 2 && c <= m_LastCluster) ++m_Used;
      }
    }
  }

  void FillBad(std::int64_t end_entry) {
    while (m_BadCursor < m_Bad.size() && m_Bad[m_BadCursor].second <= m_FirstEntry) ++m_BadCursor;
    for (std::size_t i = m_BadCursor; i < m_Bad.size() && m_Bad[i].first < end_entry; ++i) {
      const std::int64_t to = std::min(m_Bad[i].second, end_entry);
      for (std::int64_t c = std::max(m_Bad[i].first, m_FirstEntry); c < to; ++c) {
        if (Get(c) != 0) continue;
        Set(c, kBadClusterEntry);
        ++m_BadMarked;
      }
    }
  }

  std::vector<FatLink> m_Links;
  std::vector<EntryRange> m_Bad;
  // The last entry that stands for a cluster of the volume.
  std::int64_t m_LastCluster;
  std::size_t m_LinkCursor = 0;
  std::size_t m_BadCursor = 0;
  std::int64_t m_Used = 0;
  std::int64_t m_BadMarked = 0;
  bytes::MutableSpan m_Piece;
  std::int64_t m_FirstEntry = 0;
};

}  // namespace

// Both FATs, piece by piece: each piece is written to the first FAT and then to the
// second before the next is built.
bool CToFat32::WriteFat() {
  const std::int64_t total_clusters = m_DataClusters;
  m_FreeClusters = 0;
  m_NextFree = 0;
  FatPieceFiller filler(ChainLinks(m_Chains), BadEntryRanges(m_Clusters, m_DataStart, total_clusters),
                        total_clusters + 1);
  m_Chains.clear();

  const std::int64_t fat_bytes = m_FatSectors * kSectorSize;
  const std::int64_t whole = fat_bytes / kFatPieceBytes;
  const std::int64_t remainder = fat_bytes % kFatPieceBytes;
  const std::int64_t pieces = whole + (remainder != 0 ? 1 : 0);
  const SectorNo fat1 = static_cast<SectorNo>(m_ReservedClusters) * m_S;
  std::vector<std::byte> piece;
  bool reported = false;
  std::uint32_t last_tick = 0;
  for (std::int64_t k = 0; k < pieces; ++k) {
    const std::int64_t bytes = k < whole ? kFatPieceBytes : remainder;
    piece.assign(static_cast<std::size_t>(bytes), std::byte{0});
    filler.Fill(piece, k * kFatPieceEntries);
    if (m_NextFree == 0) m_NextFree = filler.FirstFree();

    const SectorNo sector = fat1 + k * (kFatPieceBytes / kSectorSize);
    const std::int64_t sectors = bytes / kSectorSize;
    if (!WriteSectors(piece.data(), sector, sectors, fat1)) return false;
    if (k < whole) {
      const std::uint32_t now = plat::GetTickCount();
      if (!reported) {
        reported = true;
        last_tick = now;
      } else if (now - last_tick >= kProgressIntervalMs) {
        last_tick = now;
        const int percent = whole > 0 ? static_cast<int>(k * 100 / whole) : 0;
        m_Progress->SetStageText(Format16("正在建立文件分配表 (%d%%)...", percent).c_str());
        m_Progress->SetStagePercent(percent);
      }
    }
    if (m_FatCount == 2 && !WriteSectors(piece.data(), sector + m_FatSectors, sectors, fat1)) return false;
  }
  m_FreeClusters = static_cast<std::uint32_t>(total_clusters - filler.Used() - filler.BadMarked());
  return true;
}

bool CToFat32::WriteReservedSectors() {
  // The geometry fields of the NTFS boot sector carry over; they stand at the same
  // offsets in both boot sectors. Without them the boot sector would name no hidden
  // sectors on a partition: a read failure stops here, before sector 0 is written.
  std::vector<std::byte> old(kSectorSize);
  if (!m_Io->ReadSectors(old.data(), 0, 1)) {
    GetLogFile()->Log("%s: Failed to read sector: 0", SRCPOS);
    m_Progress->SetInfoCode(info::kReadSectorFailed);
    return false;
  }

  const plat::LocalTime now = plat::GetLocalTime();
  fat::Fat32BootParams boot;
  boot.SectorsPerCluster = static_cast<std::uint8_t>(m_S);
  boot.ReservedSectors = static_cast<std::uint16_t>(m_ReservedClusters * m_S);
  boot.FatCount = static_cast<std::uint8_t>(m_FatCount);
  boot.SectorsPerTrack = bytes::ReadOr<std::uint16_t>(old, fat::boot::kSectorsPerTrack, 0);
  boot.Heads = bytes::ReadOr<std::uint16_t>(old, fat::boot::kHeads, 0);
  boot.HiddenSectors = bytes::ReadOr<std::uint32_t>(old, fat::boot::kHiddenSectors, 0);
  boot.TotalSectors = static_cast<std::uint32_t>(m_TotalSectors);
  boot.FatSectors = static_cast<std::uint32_t>(m_FatSectors);
  boot.Serial = fat::VolumeSerial(now.year, now.month, now.day, now.hour, now.minute, now.second, now.millisecond);
  boot.Label = fat::MakeLabelField(m_Label);

  const std::int64_t sectors = static_cast<std::int64_t>(m_ReservedClusters) * m_S;
  std::vector<std::byte> region(static_cast<std::size_t>(sectors) * kSectorSize);
  auto place = [&](std::uint32_t at, const fat::Sector& sector) {
    if (at < sectors) std::memcpy(region.data() + at * kSectorSize, sector.data(), sector.size());
  };
  const fat::Sector boot_sector = fat::BuildFat32BootSector(boot);
  const fat::Sector fsinfo = fat::BuildFsInfoSector(m_FreeClusters, m_NextFree);
  const fat::Sector trail = fat::BuildTrailSector();
  place(0, boot_sector);
  place(fat::kFsInfoSector, fsinfo);
  place(2, trail);
  place(fat::kBackupBootSector, boot_sector);
  place(fat::kBackupBootSector + 1, fsinfo);
  place(fat::kBackupBootSector + 2, trail);
  place(fat::kBootCodeSector, fat::BootCodeContinuation());

  // The boot sector is the commit point: the rest of the region on disk first, then
  // sector 0 alone, a write no power cut can split, then flushed.
  if (!m_Io->WriteSectors(region.data() + kSectorSize, 1, sectors - 1) || !Barrier() ||
      !m_Io->WriteSectors(region.data(), 0, 1) || !Barrier()) {
    GetLogFile()->Log("%s: Failed to write the reserved sector of FAT32.", SRCPOS);
    m_Progress->SetInfoCode(info::kWriteReservedFailed);
    return false;
  }
  return true;
}
