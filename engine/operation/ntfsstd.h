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

// A byte count as a short text with two decimals ("1.50GB", ".50KB", "5KB") written
// into `buffer` of 64 units, which the caller zeroes: no terminator is written.
void FormatSize(char16_t* buffer, std::int64_t bytes);

// The process-wide cluster manager: the clusters in use that the shrink leaves, from
// which the FAT32 build allocates.
CNtfsClusMgr* GetNtfsClusMgr();
