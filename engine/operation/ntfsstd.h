// The NTFS volume operations: the engine's front door. Each operation creates or
// fetches the engine object of one step and runs it; the space check computes the FAT
// layout of the future FAT32 volume.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class IO;
class CNtfsClusMgr;
struct ConversionParams;
struct ClusterChangeParams;
struct IndexNode;
class IProgress;
class CNtfsResize;
class CToFat32;
class IndexTree;
class UnchangedVolume;

// The int operations answer 1 when their step succeeded and 0 when it failed; a
// failed step sets its information code on the progress object where it knows the
// cause (the engine sequence turns a failure without one into 300).
class INtfsStd {
 public:
  // Number of MFT file records in use, or -1.
  virtual std::int64_t GetFileCount(char16_t drive_letter, plat::Handle volume) = 0;
  virtual int CheckSpaceAndShrink(ConversionParams* params, IProgress* progress) = 0;
  virtual IndexNode* BuildIndexTree(ConversionParams* params, IProgress* progress) = 0;
  virtual void FreeIndexTree() = 0;
  virtual int ConvertToFat32(ConversionParams* params, IndexNode* root, IProgress* progress) = 0;
  virtual CNtfsResize* GetShrinker() = 0;
  virtual IndexTree* GetIndexTree() = 0;
  virtual CToFat32* GetConverter() = 0;
  virtual int ChangeClusterSize(ClusterChangeParams* params, IProgress* progress) = 0;

 protected:
  ~INtfsStd() = default;
};

// The process-wide NTFS volume operations.
INtfsStd* GetNtfsStd();

// The clusters of $Boot: the sum of the runs with clusters of its non-resident $DATA
// attributes, or -1 when its record or runs cannot be read. Clears the process-wide
// $MFT run list first.
std::int64_t GetBootClusters(IO* io);

// The FAT32 layout of the volume whose $Boot holds `boot_clusters` clusters of
// params->SectorsPerCluster: fills FatSectors, BootClusters and FatCount. 1 when the
// layout is a FAT32 volume and the free space can take in what the FATs displace; 0
// with code 220 ($Boot unmeasured or short), 104 or 301 set and explained.
int CheckFat32Layout(ConversionParams* params, std::int64_t boot_clusters, IProgress* progress);

// The refusals of the FAT32 build, before the first write: the volume as it is now
// (params->SectorsPerCluster), planned as the FAT32 volume of
// `final_sectors_per_cluster` sectors per cluster that the cluster-size change and
// the shrink will make of it. Surveys the records in use, lays out the FAT32 volume
// (CheckFat32Layout), builds the directory tree and runs the FAT32 planning pass
// over it (CToFat32::CheckPlan). 1 when nothing the plan checks refuses the volume;
// 0 with the code the build would stop with. Reads only.
//
// The space it counts is never less than the build will need: new clusters shared
// by the pieces of a fragmented attribute, the bad clusters and the $MFTMirr that
// the restructurings rewrite count as kept, so a volume within those few clusters of
// fitting is refused (none without a cluster-size change on the volumes the tests
// convert, up to 6 with one).
//
// `unchanged` (may be null): what the consistency check made of the same volume,
// unchanged since; the survey and the tree are then taken from it, not made again.
int CheckFat32Plan(ConversionParams* params, std::uint16_t final_sectors_per_cluster, IProgress* progress,
                   UnchangedVolume* unchanged = nullptr);

// The space check and the shrink's checking pass (CNtfsResize::Check) of
// `conversion`, whose SectorsPerCluster is the new cluster size, on `changed`: the
// volume as the cluster-size change will leave it, its writes staged. 1 when neither
// refuses; 0 with the information code of the refusal. Reads only; the stage
// percentage is left to the change. Clears the process-wide $MFT run list.
int CheckShrinkAfterChange(const ConversionParams& conversion, IO* changed, IProgress* progress);

// The process-wide cluster manager: the clusters in use that the shrink leaves, from
// which the FAT32 build allocates.
CNtfsClusMgr* GetNtfsClusMgr();
