// The last engine step of a conversion: turns the restructured NTFS volume into
// FAT32. Every file keeps its NTFS clusters, which receive FAT cluster numbers; the
// directories are written over the NTFS index clusters (and a few new clusters), then
// both FATs and the reserved region.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/fat/fatdir.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/dirlist.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"
#include "platform/platform.h"

class CNtfsClusMgr;
class IO;
class IProgress;
class MftFile;
struct FileFacts;
struct NamedStream;
struct ConversionParams;
struct IndexNode;

// A piece of a FAT cluster chain, in FAT cluster numbers.
struct ChainExtent {
  std::uint32_t First = 0;
  std::uint32_t Count = 0;
};
// The chain of one file or directory: its extents in order.
struct ClusterChain {
  std::vector<ChainExtent> Extents;
};

class CToFat32 {
 public:
  CToFat32();
  ~CToFat32();
  CToFat32(const CToFat32&) = delete;
  CToFat32& operator=(const CToFat32&) = delete;

  // Plans the whole FAT32 volume without writing (every directory listed, every name
  // chosen, every chain built, every allocation made), and only when the plan is
  // whole writes it: file data that needs writing, the directories, both FATs and the
  // reserved region. 1 on success; 0 with the information code set.
  int Convert(ConversionParams* params, IndexNode* root, CNtfsClusMgr* clusters, IProgress* progress);

  // The planning pass before the restructurings, on the volume as it is: lists every
  // directory of `root` (a tree of the volume now, read at its own
  // `current_sectors_per_cluster`), names every entry and counts, at the cluster size
  // and layout that `params` give for the FAT32 volume, the clusters the build will
  // allocate: those of resident files, of the holes of sparse files and of
  // directories longer than their index clusters. 1 when the plan would be whole and
  // its clusters fit into `free_clusters`; 0 with the code the build would stop
  // with (220 for a directory of too many entries or a layout FAT32 cannot express,
  // 301 with the shortfall for too little space, the reader's codes for damage).
  // Writes nothing and reports nothing of what the build renames or leaves out.
  // `known` (may be null): facts of the records collected since the last write.
  int CheckPlan(const ConversionParams& params, std::uint16_t current_sectors_per_cluster, IndexNode* root,
                std::int64_t free_clusters, IProgress* progress, const RecordFacts* known = nullptr);

  // The FAT writer's own entry, for a caller that sets the layout itself: the volume,
  // the sectors per cluster S, the reserved clusters R, the size F of one FAT in
  // sectors, the number of FATs and the volume's total sectors.
  void SetLayout(IO* io, std::uint16_t sectors_per_cluster, std::uint16_t reserved_clusters,
                 std::int64_t fat_sectors, std::int32_t fat_count, std::int64_t total_sectors, IProgress* progress);
  std::vector<ClusterChain>& Chains() { return m_Chains; }
  // Turns the chain list into both FATs, 8 MiB at a time; empties the list and sets
  // the free cluster count and the next free cluster. Stops at the first failed write.
  bool WriteFat();
  // The reserved region: boot sector and FSInfo with their copies, the boot code.
  bool WriteReservedSectors();
  std::uint32_t FreeClusterCount() const { return m_FreeClusters; }
  std::uint32_t NextFreeCluster() const { return m_NextFree; }

 private:
  struct PlannedItem;
  struct PlannedDir;
  struct DataWrite;

  void Reset();
  void StartConversion(const ConversionParams& params, CNtfsClusMgr* clusters, IProgress* progress);
  bool PlanConversion(IndexNode* root);
  bool WriteConversion();
  bool PlanTree(IndexNode* root);
  bool PlanDirectory(std::size_t index);
  bool PlanEntry(std::size_t index, DirectoryReader& reader, const ListedRecord& entry,
                 const std::unordered_map<RecordNo, IndexNode*>& children, PlannedItem* item, bool* kept);
  bool PlanFile(std::size_t index, const ListedRecord& entry, const FileFacts& facts, PlannedItem* item,
                bool* kept);
  bool PlanNames(std::size_t index, const std::vector<fat::NameRequest>& requests,
                 std::vector<PlannedItem> items, std::int64_t* slots);
  bool PlanFileChain(const PlannedDir& dir, const std::u16string& name, RecordNo record, const FileFacts& facts,
                     std::uint32_t* first_cluster);
  bool AllocateResidentFiles();
  bool PlanFilePieces(const PlannedDir& dir, const std::u16string& name, RecordNo record,
                      const FileFacts& facts, std::int64_t needed, std::vector<ClusterExtent>* pieces,
                      std::vector<bool>* from_hole);
  void ZeroPastInitializedSize(const FileFacts& facts, const std::vector<ClusterExtent>& pieces,
                               const std::vector<bool>& from_hole);
  bool PlanDirectoryChain(PlannedDir& dir, std::int64_t slots);
  bool LayoutValid(IndexNode* root);
  bool EstimateFileChain(RecordNo record, const FileFacts& facts);
  void EstimateDirectoryChain(const PlannedDir& dir, std::int64_t slots);
  bool AllocateClusters(std::int64_t count, std::vector<ClusterExtent>* out);
  bool CheckDataRange(RecordNo record, Lcn lcn, std::int64_t count);
  bool RunsDoNotFollow(RecordNo record, Vcn vcn);
  bool RunsCoverTooFew(RecordNo record, Vcn covered, std::int64_t needed);
  bool CheckChainsDisjoint();
  void LeaveOut(const PlannedDir& dir, const std::u16string& name, const char* why);
  void NoteRename(const PlannedDir& dir, const std::u16string& from, const std::u16string& to);
  void NoteStreamsNotKept(const PlannedDir& dir, const std::u16string& name,
                          const std::vector<NamedStream>& streams, bool data_only_in_streams);
  void Report(const std::u16string& line);
  void FlushReport();
  std::u16string ItemPath(const PlannedDir& dir, const std::u16string& name) const;

  bool WritePlan();
  // Flushes the volume: every write before it on disk before any after it.
  bool Barrier();
  // The NTFS boot sector's copy at the sector past the volume: whether there is one
  // of this volume, and its clearing.
  bool FindNtfsBackup();
  bool ClearNtfsBackup();
  // `record`: the record object a resident value is read into, reused from write to write.
  bool WriteDataWrite(const DataWrite& write, MftFile* record);
  bool WriteDirectory(const PlannedDir& dir);
  bool WriteSectors(const void* buffer, SectorNo sector, std::int64_t count, SectorNo lowest);
  bool ZeroSectors(SectorNo sector, std::int64_t count);
  void ReportProgress(bool writing);

  std::uint32_t FatOf(Lcn lcn) const { return static_cast<std::uint32_t>(lcn - m_DataStart + 2); }
  Lcn LcnOf(std::uint32_t cluster) const { return static_cast<Lcn>(cluster) + m_DataStart - 2; }
  std::int64_t ClusterBytes() const { return static_cast<std::int64_t>(m_S) * 512; }

  // The conversion's parameters, as far as this step uses them.
  IO* m_Io = nullptr;
  IProgress* m_Progress = nullptr;
  CNtfsClusMgr* m_Clusters = nullptr;
  std::int64_t m_TotalSectors = 0;
  std::u16string m_Label;
  char16_t m_Drive = u'?';
  std::uint16_t m_S = 0;
  std::int64_t m_FileCount = 1;
  std::int64_t m_FatSectors = 0;
  std::int32_t m_FatCount = 2;
  std::uint16_t m_ReservedClusters = 0;
  // The planning pass before the restructurings: the volume is read at its present
  // cluster size m_ReadS, and the clusters the build will allocate are counted in
  // m_S, the FAT32 cluster size, instead of allocated.
  bool m_Estimate = false;
  std::uint16_t m_ReadS = 0;
  std::int64_t m_Needed = 0;

  Lcn m_DataStart = 0;               // D: the NTFS cluster that is FAT cluster 2
  std::int64_t m_DataClusters = 0;   // clusters of the FAT32 data area
  fat::EntryTimes m_ConversionTimes;  // the volume label's
  std::uint32_t m_FreeClusters = 0;
  std::uint32_t m_NextFree = 0;
  std::int64_t m_Processed = 0;
  std::int64_t m_Written = 0;
  bool m_NtfsBackup = false;
  bool m_HasReported = false;
  std::uint32_t m_LastReportTick = 0;
  std::uint32_t m_ReportCalls = 0;  // planning reads the clock once in kClockStride calls
  // The facts of the entry PlanEntry plans, one object for every entry.
  FileFacts m_EntryFacts;

  bool CollectPlanFacts(RecordFacts* known);
  // Data writes joined into larger ones; FlushDataSectors writes what is queued.
  bool QueueDataSectors(const std::byte* data, SectorNo sector, std::int64_t count);
  bool FlushDataSectors();

  MftAccess m_Mft;
  // The facts of the records for the planning pass, collected while it runs and
  // nothing is written; null outside it and whenever the records are to be read.
  const RecordFacts* m_KnownFacts = nullptr;
  std::vector<ClusterChain> m_Chains;
  std::vector<PlannedDir> m_Dirs;
  std::vector<DataWrite> m_DataWrites;
  // Resident files planned, waiting for their clusters: item `Item` of m_Dirs[Dir].
  struct PendingResident {
    RecordNo Record = 0;
    std::uint32_t Length = 0;
    std::int64_t Clusters = 0;
    std::size_t Dir = 0;
    std::size_t Item = 0;
  };
  std::vector<PendingResident> m_PendingResidents;
  std::vector<std::byte> m_Queued;  // whole sectors from m_QueuedSector on
  SectorNo m_QueuedSector = 0;
  // Files already given an entry, one bit a record number: a further hard link to one
  // of them is left out. Only records that were read lie here, so the bits reach no
  // further than $MFT.
  std::vector<bool> m_Placed;
  std::vector<std::u16string> m_ReportLines;
  std::int64_t m_ReportDropped = 0;
  // Files and directories kept without their named streams (the report sums them up),
  // and the first few streams to name there.
  std::int64_t m_StreamHolders = 0;
  std::vector<std::string> m_StreamExamples;
};
