// The volume shrink: empties the clusters that the FAT32 reserved sectors and FATs
// will cover, on a live NTFS volume, and leaves it a valid NTFS volume of the same
// size. See relocate.h for the picture of the disk.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/params.h"
#include "engine/restructure/relocate.h"

class IProgress;

class CNtfsResize final : public CRelocator {
 public:
  CNtfsResize();
  ~CNtfsResize() override;

  // 1 when the region is empty of NTFS data, 0 on failure (the information code on
  // the progress object says which). Sets params->MftBitmap to the directory records.
  int Execute(ConversionParams* params, IProgress* progress);
  // The checking pass and the check of its plan alone: 1 when Execute would get past
  // them, 0 with the information code of its refusal. Writes nothing; sets
  // params->MftBitmap as Execute does.
  int Check(ConversionParams* params, IProgress* progress);

  // The clusters in use at the end: what the FAT32 build must not allocate.
  const CNtfsClusMgr& GetClusMgr() const { return m_ClusMgr; }

  // The region of the last Execute, in clusters: [A, B), RootCluster = B - 1.
  Lcn RegionStart() const { return m_RegionStart; }
  Lcn RegionEnd() const { return m_RegionEnd; }
  Lcn RootCluster() const { return m_RegionEnd - 1; }

 private:
  int Run(ConversionParams* params, IProgress* progress, bool check_only);
  // Restructure and its steps.
  int Restructure();
  bool EnumFileRecord();
  // Surveys every record `records` marks in use below `total`; directories go to `directories`.
  bool SurveyInUse(const MftBitmap& records, std::int64_t total, MftBitmap* directories);
  bool SurveyRecord(RecordNo record, MftFile& file);
  void SurveyRun(RecordNo record, const RunEntry& run);
  bool RunPass(int pass);
  bool FinishPass(int pass);
  bool RebuildRunList();
  bool SkipsRecord(RecordNo record) const override;
  void BeginRecord(RecordNo record) override;
  bool RunMftMoves() override;
  bool ReleaseFileClusters(RecordNo record);
  void ResetState();

  // The run planner of the record rewrite.
  bool PlanAttribute(RecordNo record, const Attribute& attribute, const std::vector<RunEntry>& runs,
                     bool retry, std::vector<ClusterExtent>& out, bool* changed) override;
  void UndoRecordMoves() override;
  bool RunRecordMoves(RecordNo record, bool mft_mode) override;
  const char16_t* FragmentReport() override;
  bool WriteRebuiltRecord(RecordNo record, std::vector<std::byte>& bytes) override;
  const std::vector<std::byte>* LaterRecord(RecordNo record) const override;
  std::u16string MovedText(int percent) override;
  std::u16string BitmapText(int percent) override;
  bool InRegion(Lcn cluster) const { return cluster >= m_RegionStart && cluster < m_RegionEnd; }
  void FreeRootSources();
  bool PlanRootRun(const RunEntry& run, std::vector<ClusterExtent>& out);
  bool PlanRegionPart(Lcn first, std::int64_t count, bool retry, std::vector<ClusterExtent>& out);
  bool AllocateMoved(std::int64_t count, bool retry, std::vector<ClusterExtent>& out);
  int ExecuteRangeMove(const RangeMove& move, Stage stage, RecordNo record);
  bool RootClusterHoldsMft() const;
  bool WriteRootBuffer();

  ConversionParams m_Params;
  ConversionParams* m_Caller = nullptr;
  std::int64_t m_TotalClusters = 0;
  Lcn m_RegionStart = 0;
  Lcn m_RegionEnd = 0;
  std::vector<RunEntry> m_MftRuns;
  std::vector<RecordNo> m_MainList;
  std::vector<RecordNo> m_MftList;
  std::uint64_t m_BitmapToMove = 0;
  // Move orders of the record being rewritten, then of the $MFT list and the root.
  std::vector<RangeMove> m_RecordMoves;
  std::vector<RangeMove> m_MftMoves;
  std::vector<RangeMove> m_RootMoves;
  // Record 5 as rewritten, written once its deferred moves have run.
  std::vector<std::byte> m_RootRecord;
  std::vector<std::byte> m_RootBuffer;
  std::u16string m_FragmentReport;
  // Check: the writing pass does not run.
  bool m_CheckOnly = false;
};
