// One in-place conversion of an NTFS volume to FAT32, from a drive letter to an
// information code: checks, geometry, locking, the engine steps in their fixed order,
// and the finishing steps (dismount, unlock, remount, partition type).
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/params.h"
#include "platform/platform.h"

class IO;
class IProgress;
class IVol;
class ISys;
class INtfsStd;
class IFatStd;
class MftBitmap;
class IStepJournal;
class UnchangedVolume;

// The engine steps of one conversion on its opened and locked volume, in their fixed
// order: the count of records in use, the consistency check, the refusals of the
// FAT32 plan (nothing is written before these three), the cluster-size change
// (when `new_sectors_per_cluster` is set), the space check and shrink, the directory
// index tree and the FAT32 build. Each step begins its progress stage; a failed
// step stops the sequence.
struct EngineSteps {
  INtfsStd* ntfs = nullptr;
  // The consistency check of the locked volume before the first write: 1 when it
  // may be converted, 0 with the information code set. It may leave what it learnt
  // in `unchanged` for the plan check (engine/ntfs/prewrite.h).
  int (*check_volume)(IO* io, IProgress* progress, UnchangedVolume* unchanged) = nullptr;
  // The refusals of the FAT32 plan, before the first write, at the cluster size the
  // volume will have (CheckFat32Plan); null skips them.
  int (*check_plan)(ConversionParams* params, std::uint16_t final_sectors_per_cluster, IProgress* progress,
                    UnchangedVolume* unchanged) = nullptr;
  // The sectors per cluster the volume gets before the shrink; 0 keeps its own.
  std::uint16_t new_sectors_per_cluster = 0;
  // Hears of the first write and of each writing step (the undo file); null: none.
  IStepJournal* journal = nullptr;
};

// Runs the engine steps on params->Io. 1 when the FAT32 volume was built; 0 when a
// step stopped the conversion, with that step's information code on the progress
// object, or 300 (unknown error) when the step named none. `build_began` (may be
// null) tells whether the FAT32 build was reached.
// Whatever the outcome, the index tree is freed and params->MftBitmap is null.
int RunEngineSteps(ConversionParams* params, const EngineSteps& steps, IProgress* progress,
                   bool* build_began = nullptr);

// Why the volume of the letter is not taken for NTFS, in one sentence for the user
// ("D: is not an NTFS volume (it holds FAT32)."); `fs_name` is the file system the
// system names for it, empty when it names none.
std::u16string NotNtfsText(char16_t letter, const std::u16string& fs_name);

// Empty when the volume behind `handle` holds every sector of the NTFS file system
// that its boot sector describes (`total_sectors`), or when the system cannot tell
// its size; otherwise the sentence that says it is shorter. A truncated image or a
// partition shrunk under its file system reads its missing sectors as nothing and
// would lose every write there.
std::u16string ShortVolumeText(char16_t letter, plat::Handle handle, std::int64_t total_sectors);
// The same for the volume of the letter, read through a handle of its own: empty also
// when its first sector is no NTFS boot sector.
std::u16string ShortVolumeText(char16_t letter);

class IOperation {
 public:
  virtual void Release() = 0;
  // 1 when the volume was converted and the information code is 0; 0 otherwise, and
  // then the information code is never 0: a failure that no step named a cause for
  // ends with 300 (unknown error).
  virtual int Run(char16_t drive_letter, IProgress* progress) = 0;

 protected:
  ~IOperation() = default;
};

// The undo file a conversion keeps (see engine/operation/undo.h).
struct UndoOptions {
  std::u16string path;      // where it is written
  bool count_only = false;  // no file: count what it would hold (a dry run)
  // What the conversion did with it.
  bool started = false;  // its header was durable before the first write
  bool failed = false;   // it could not be written: the conversion stopped there
  std::int64_t bytes = 0;
  std::int64_t saved_sectors = 0;
};

// The services a conversion calls. The production factory uses the process-wide
// objects; tests pass fakes.
struct OperationServices {
  INtfsStd* ntfs = nullptr;
  IVol* vol = nullptr;
  ISys* sys = nullptr;
  IFatStd* fat = nullptr;
  // Existence of a marker file beside the program ("cluster.txt", "nolock.txt").
  bool (*marker_exists)(const char* name) = nullptr;
  // Windows major version as the lock rules see it.
  int (*major_version)() = nullptr;
  // The consistency check of the locked volume before the first write
  // (EngineSteps::check_volume).
  int (*check_volume)(IO* io, IProgress* progress, UnchangedVolume* unchanged) = nullptr;
  // The refusals of the FAT32 plan before the first write (EngineSteps::check_plan).
  int (*check_plan)(ConversionParams* params, std::uint16_t final_sectors_per_cluster, IProgress* progress,
                    UnchangedVolume* unchanged) = nullptr;
  // The undo file; null converts without one.
  UndoOptions* undo = nullptr;
};

OperationServices DefaultOperationServices();

IOperation* CreateOperation();
IOperation* CreateOperation(const OperationServices& services);
