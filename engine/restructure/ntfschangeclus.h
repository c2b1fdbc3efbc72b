// The cluster-size change: turns a live NTFS volume into a valid NTFS volume with
// clusters R times larger, so that every new cluster can become one FAT32 cluster.
//
//   old clusters  |B B|a a a a|b b|c c c c c|       |d d d d|
//   new clusters  |B . . .|a a a a|b b c c|c c c c|c . . .|d d d d|
//
// A run that starts on a new-cluster boundary and spans whole new clusters stays
// where it is (d); any other whole new clusters of a run move to aligned free space
// (a). What is left of a run that does not fill its last new cluster shares one new,
// aligned cluster with the start of the run after it (b, c), so that every VCN keeps
// its data and the attribute reads as before; a new cluster that a file fills only in
// part (the end of c) is padded with zeros. $Boot gets the new clusters at cluster 0
// that hold its sixteen boot sectors. See relocate.h for the two passes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/params.h"
#include "engine/ntfs/indextree.h"
#include "engine/restructure/relocate.h"

class IProgress;

class CNtfsChangeClus final : public CRelocator {
 public:
  CNtfsChangeClus();
  ~CNtfsChangeClus() override;

  // 1 when the volume has the new cluster size, 0 on failure (the information code on
  // the progress object says which).
  int Execute(ClusterChangeParams* params, IProgress* progress);

  // A run split at the last new-cluster boundary it crosses: the head spans whole new
  // clusters, the tail (fewer than one new cluster) is what is left. One piece when
  // the run spans whole new clusters, or when it is no longer than one new cluster
  // (then the piece is a tail). Counts in old clusters.
  static std::vector<ClusterExtent> SplitRun(const ClusterExtent& run, std::uint16_t old_sectors,
                                             std::uint16_t new_sectors);
  // An extent list in old clusters, every extent whole new clusters, turned into new
  // clusters: counts divided by the ratio (at least 1), first clusters too.
  static void ToNewUnits(std::vector<ClusterExtent>& list, std::int64_t ratio);

 private:
  // One piece of an attribute that continues in other records of the file: the
  // record that holds it and the VCNs it covers, in old clusters.
  struct Piece {
    RecordNo Record = -1;
    Vcn First = 0;
    Vcn End = 0;                 // one past its last VCN
    std::vector<RunEntry> Runs;  // VCNs absolute within the attribute
  };
  // An attribute whose runs lie in more than one record.
  struct SplitAttribute {
    std::vector<Piece> Pieces;         // in VCN order
    std::int64_t NewClusters = 0;      // of the whole attribute, holes included
    std::int64_t RealNewClusters = 0;  // that hold data
    std::int64_t DataSize = 0;
  };
  using PieceKey = std::tuple<RecordNo, std::uint32_t, std::u16string, Vcn>;
  // An attribute's data that refers to VCNs of the attribute it indexes or lists:
  // rewritten in place once the data is in its new clusters.
  struct DataFixup {
    bool IndexBlocks = false;            // INDX blocks; otherwise an attribute list
    std::vector<ClusterExtent> Extents;  // new clusters, from FirstVcn on
    Vcn FirstVcn = 0;                    // new clusters
    std::int64_t DataSize = 0;
    std::uint32_t BlockSize = 0;
  };
  // The header fields of the attribute being rebuilt, in new clusters.
  struct HeaderPlan {
    Vcn FirstVcn = 0;
    Vcn LastVcn = -1;
    std::int64_t AllocatedSize = 0;
    std::int64_t CompressedSize = -1;  // -1: left as it is
  };
  // One segment of an attribute's VCN range being planned: a run, a hole, or the
  // zeros that pad the attribute's last new cluster.
  struct Segment {
    Lcn First = -1;
    std::int64_t Count = 0;
    bool Pad = false;
  };

  void ResetState();
  // S, T and the plan scale of the old clusters or of the new ones.
  void UseUnits(bool new_units);

  int Restructure();
  bool EnumFileRecord();
  bool SurveyRecord(RecordNo record, MftFile& file);
  bool SurveyFileGroup(RecordNo base);
  bool AddSplitAttribute(RecordNo base, std::uint32_t type, const std::u16string& name,
                         std::vector<Piece> pieces, std::int64_t data_size);
  bool RunPass(int pass);
  bool FinishPass(int pass);
  bool RebuildRunList();
  void InstallNewMftRuns();
  void RescaleClusMgr();
  bool SkipsRecord(RecordNo record) const override;
  void BeginRecord(RecordNo record) override;
  void ReportListProgress(std::size_t done, std::size_t count) override;
  bool RunMftMoves() override;

  // The run planner and the record rewrite's hooks.
  bool PlanAttribute(RecordNo record, const Attribute& attribute, const std::vector<RunEntry>& runs,
                     bool retry, std::vector<ClusterExtent>& out, bool* changed) override;
  std::vector<Segment> AttributeSegments(Vcn first, const std::vector<RunEntry>& runs,
                                         const SplitAttribute* split, std::size_t piece) const;
  void PlanAttributeHeader(const Attribute& attribute, const SplitAttribute* split,
                           const std::vector<ClusterExtent>& out);
  void NoteDataFixup(const Attribute& attribute, const SplitAttribute* split,
                     const std::vector<ClusterExtent>& out);
  bool PlanBoot(const std::vector<RunEntry>& runs, std::vector<ClusterExtent>& out);
  bool PlanSegments(RecordNo record, std::vector<Segment>& segments, bool retry,
                    std::vector<ClusterExtent>& w);
  bool PlanWholeClusters(const Segment& segment, std::int64_t count, bool retry,
                         std::vector<ClusterExtent>& w);
  bool PlanSharedCluster(RecordNo record, std::vector<Segment>& segments, std::size_t* at, bool retry,
                         std::vector<ClusterExtent>& w);
  std::vector<ClusterExtent> TakeContinuation(const SplitAttribute& split, std::size_t piece) const;
  int AllocateAligned(std::int64_t count, int mode, std::vector<ClusterExtent>& out, bool report = true);
  bool EditResidentAttribute(RecordNo record, bytes::MutableSpan copy, bool* changed) override;
  bool EditRebuiltAttribute(RecordNo record, const Attribute& source, bytes::MutableSpan rebuilt) override;
  bool EditIndexRoot(RecordNo record, bytes::MutableSpan copy);
  void UndoRecordMoves() override;
  bool RunRecordMoves(RecordNo record, bool mft_mode) override;
  int ExecuteMove(const ExtentMove& move, Stage stage, RecordNo record);
  int ExecuteSharedMove(const ExtentMove& move);
  bool ApplyFixup(RecordNo record, const DataFixup& fixup);
  bool FixIndexBlocks(RecordNo record, const DataFixup& fixup);
  const IndexBlockBitmap* IndexBitsOf(RecordNo record);
  bool FixAttributeList(RecordNo record, const DataFixup& fixup);
  bool ReadAttributeBytes(const DataFixup& fixup, std::int64_t offset, std::int64_t length, std::byte* out);
  bool WriteAttributeBytes(const DataFixup& fixup, std::int64_t offset, std::int64_t length,
                           const std::byte* in);
  bool AllocateSystem(std::int64_t count, std::vector<ClusterExtent>& out) override;

  const char16_t* FragmentReport() override;
  std::u16string MovedText(int percent) override;
  std::u16string BitmapText(int percent) override;

  // VCNs of index blocks in the units NTFS counts them in: the cluster when it is no
  // larger than the block, 512 bytes otherwise.
  static std::int64_t IndexVcnUnit(std::int64_t cluster_bytes, std::uint32_t block_size);
  Vcn ToNewIndexVcn(Vcn old_vcn, std::uint32_t block_size) const;
  std::uint32_t IndexBlockSizeFor(const std::u16string& name) const;
  Vcn NewFirstVcn(Vcn old_first) const { return (old_first + m_Ratio - 1) / m_Ratio; }
  bool IsAligned(Lcn lcn) const { return lcn % m_Ratio == 0; }
  std::int64_t NewClusterBytes() const { return static_cast<std::int64_t>(m_SNew) * kSectorSize; }

  ClusterChangeParams m_Params;
  std::uint16_t m_SOld = 0;
  std::uint16_t m_SNew = 0;
  std::int64_t m_Ratio = 1;
  std::int64_t m_OldTotal = 0;
  std::int64_t m_NewTotal = 0;
  // New clusters of $Boot at cluster 0, in old clusters.
  std::int64_t m_BootOldClusters = 0;
  std::vector<RecordNo> m_FileList;
  std::vector<RecordNo> m_MftList;
  std::vector<SplitAttribute> m_Splits;
  std::map<PieceKey, std::pair<std::size_t, std::size_t>> m_PieceIndex;

  // The record being planned: its moves, the fixups after them, the attribute's
  // header, the index block sizes its index roots give.
  RecordNo m_Record = -1;
  std::vector<ExtentMove> m_RecordMoves;
  std::vector<DataFixup> m_RecordFixups;
  std::vector<ClusterExtent> m_BootSources;
  HeaderPlan m_Header;
  std::map<std::u16string, std::uint32_t> m_BlockSizes;
  // The $I30 bitmaps of the directories met so far, by base record.
  std::map<RecordNo, IndexBlockBitmap> m_IndexBits;
  // The $MFT list's moves, run after its last record, and $MFT's new runs.
  std::vector<ExtentMove> m_MftMoves;
  std::vector<RunEntry> m_MftNewRuns;
  std::vector<std::byte> m_SharedBuffer;
  std::vector<std::byte> m_Zeros;
  std::u16string m_FragmentReport;
  // The pacing of the analysis and move texts of one change.
  TextClock m_EnumClock;
  TextClock m_MoveClock;
};
