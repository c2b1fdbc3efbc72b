// The NTFS volume operations: the engine's front door. Each operation creates or
// fetches the engine object of one step and runs it; the space check computes the FAT
// layout of the future FAT32 volume.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct ConversionParams;
struct ClusterChangeParams;
struct IndexNode;
class IProgress;
class CNtfsResize;
class CToFat32;
class IndexTree;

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
