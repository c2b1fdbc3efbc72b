// The engine steps of one conversion, run in-process on an IO object exactly as the
// conversion operation runs them after its checks, the open and the lock: the tests
// that fail, cut short or record a whole conversion share this one sequence and
// learn which step made each transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "DiskIO"
#include "engine/core/progress.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfscheck.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/operation.h"

namespace testutil {

// What the conversion operation knows of the volume before the engine steps.
struct VolumeFacts {
  std::int64_t total_sectors = 0;
  std::uint16_t sectors_per_cluster = 0;
  std::int64_t free_sectors = 0;
  std::int64_t used_records = 0;
};

inline std::optional<VolumeFacts> ReadVolumeFacts(IO* io) {
  NtfsDbrInfo info;
  if (!ReadNtfsBootSector(io, &info) || info.SectorsPerCluster == 0) return std::nullopt;
  VolumeFacts f;
  f.total_sectors = info.TotalSectors;
  f.sectors_per_cluster = info.SectorsPerCluster;
  const std::int64_t clusters = info.TotalSectors / info.SectorsPerCluster;
  CNtfsClusMgr bitmap;
  MftBitmap records;
  const bool read =
      bitmap.Init(io, info.SectorsPerCluster, clusters) && records.Init(io, info.SectorsPerCluster);
  if (!read) return std::nullopt;
  f.free_sectors = (clusters - bitmap.UsedClusterCount()) * info.SectorsPerCluster;
  for (const RecordExtent& e : records.Extents()) f.used_records += e.Count;
  return f;
}

// The engine steps by the names of their calls.
enum class EngineStep { kChecks, kChangeClusters, kShrink, kIndexTree, kFat32 };

inline const char* EngineStepName(EngineStep step) {
  switch (step) {
    case EngineStep::kChecks:
      return "the checks before the first write";
    case EngineStep::kChangeClusters:
      return "ChangeClusterSize";
    case EngineStep::kShrink:
      return "CheckSpaceAndShrink";
    case EngineStep::kIndexTree:
      return "BuildIndexTree";
    case EngineStep::kFat32:
      return "ConvertToFat32";
  }
  return "?";
}

// The process-wide engine steps, each announced before it runs; the record count is
// the one the volume's bitmap gave, as GetFileCount counts it through the volume's
// own handle.
class AnnouncingNtfsStd final : public INtfsStd {
 public:
  AnnouncingNtfsStd(std::int64_t records, std::function<void(EngineStep)> begins)
      : records_(records), begins_(std::move(begins)) {}

  std::int64_t GetFileCount(char16_t, plat::Handle) override { return records_; }
  int CheckSpaceAndShrink(ConversionParams* params, IProgress* progress) override {
    begins_(EngineStep::kShrink);
    return real_->CheckSpaceAndShrink(params, progress);
  }
  IndexNode* BuildIndexTree(ConversionParams* params, IProgress* progress) override {
    begins_(EngineStep::kIndexTree);
    return real_->BuildIndexTree(params, progress);
  }
  void FreeIndexTree() override { real_->FreeIndexTree(); }
  int ConvertToFat32(ConversionParams* params, IndexNode* root, IProgress* progress) override {
    begins_(EngineStep::kFat32);
    return real_->ConvertToFat32(params, root, progress);
  }
  CNtfsResize* GetShrinker() override { return real_->GetShrinker(); }
  IndexTree* GetIndexTree() override { return real_->GetIndexTree(); }
  CToFat32* GetConverter() override { return real_->GetConverter(); }
  int ChangeClusterSize(ClusterChangeParams* params, IProgress* progress) override {
    begins_(EngineStep::kChangeClusters);
    return real_->ChangeClusterSize(params, progress);
  }

 private:
  INtfsStd* real_ = GetNtfsStd();
  std::int64_t records_;
  std::function<void(EngineStep)> begins_;
};

struct StepsOutcome {
  bool built = false;  // RunEngineSteps answered 1 (callers check the code beside it)
  int code = -1;       // the progress object's information code at the end
  std::string report;  // the report's ASCII text ('?' for the rest)
};

// The whole engine sequence on `io` (RunEngineSteps with the real checks before the
// first write); `begins` hears of each step as it starts, the checks first. A
// non-zero `new_sectors_per_cluster` changes the cluster size to it first; a
// `journal` (the undo file, which is then `io` too) hears of the writing steps.
inline StepsOutcome RunConversionSteps(IO* io, const VolumeFacts& facts, const std::u16string& label,
                                       const std::function<void(EngineStep)>& begins,
                                       std::uint16_t new_sectors_per_cluster = 0,
                                       IStepJournal* journal = nullptr) {
  IProgress* progress = CreateProgress();
  progress->SetPassCount(1);
  progress->SetInfoCode(0);
  ConversionParams params;
  params.DriveLetter = u'X';
  params.TotalSectors = facts.total_sectors;
  params.SectorsPerCluster = facts.sectors_per_cluster;
  params.FreeSectors = facts.free_sectors;
  params.Io = io;
  label.copy(params.VolumeLabel, std::min<std::size_t>(label.size(), 127));

  AnnouncingNtfsStd ntfs(facts.used_records, begins);
  EngineSteps steps;
  steps.ntfs = &ntfs;
  steps.check_volume = CheckNtfsVolume;
  steps.check_plan = CheckFat32Plan;
  steps.new_sectors_per_cluster = new_sectors_per_cluster;
  steps.journal = journal;
  begins(EngineStep::kChecks);
  StepsOutcome out;
  out.built = RunEngineSteps(&params, steps, progress) != 0;
  out.code = progress->GetInfoCode();
  if (const char16_t* report = progress->GetReport(); report != nullptr)
    for (const char16_t* c = report; *c != 0; ++c) out.report += *c < 0x80 ? static_cast<char>(*c) : '?';
  progress->Release();
  return out;
}

// The cluster-size change alone on `io`, to clusters twice as large; `begins` hears
// of it as it starts.
inline StepsOutcome RunClusterChange(IO* io, const VolumeFacts& facts,
                                     const std::function<void(EngineStep)>& begins) {
  IProgress* progress = CreateProgress();
  progress->SetPassCount(1);
  progress->SetInfoCode(0);
  ClusterChangeParams change;
  change.Io = io;
  change.OldSectorsPerCluster = facts.sectors_per_cluster;
  change.NewSectorsPerCluster = static_cast<std::uint16_t>(facts.sectors_per_cluster * 2);
  begins(EngineStep::kChangeClusters);
  progress->BeginStage(14);
  StepsOutcome out;
  out.built = GetNtfsStd()->ChangeClusterSize(&change, progress) != 0;
  out.code = progress->GetInfoCode();
  progress->Release();
  return out;
}

}  // namespace testutil
