// The undo file at the level of drive letters, for the command line and the wizard
// alike: where a conversion keeps it unless told, which undo files mark a volume as a
// conversion cut short, and the undo of a volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/operation/undo.h"

namespace undo {

// An undo file that marks a volume as half converted.
struct InterruptedConversion {
  std::u16string file;
  FileState state;
  char16_t letter = 0;  // the volume it marks (FindInterruptedVolumes)
};

// The undo files of the undo folder (and `also`, when given) that mark the volume
// whose first sector is `sector0` as a conversion cut short.
std::vector<InterruptedConversion> FindInterrupted(const unsigned char* sector0,
                                                   const std::u16string& also = {});
// The same for the volume of the letter, its first sector read through a read-only
// handle; none when it cannot be read.
std::vector<InterruptedConversion> FindInterrupted(char16_t letter, const std::u16string& also = {});
// Every present volume that an undo file of the undo folder marks as cut short. The
// drives are read only when some undo file of the folder is in progress.
std::vector<InterruptedConversion> FindInterruptedVolumes();

// "quillon undo FILE VOLUME", quoted for a shell where needed.
std::string UndoCommand(const std::string& file, const std::string& volume);

// Where a conversion keeps its undo file unless told: a new file in the undo folder,
// named after the volume's serial number, when that folder lies on another volume and
// has room for it.
enum class DefaultPlace {
  kMade,      // `path` is the new, empty file
  kNoFolder,  // there is no undo folder
  kOnVolume,  // the folder lies on the volume being converted
  kNoRoom,    // it has `free_bytes`, less than the `needed_bytes` the file may need
  kNoName,    // no file could be created in it
};
struct DefaultFile {
  DefaultPlace place = DefaultPlace::kNoFolder;
  std::u16string folder;
  std::u16string path;
  std::int64_t free_bytes = -1;
  std::int64_t needed_bytes = 0;
};
// `used_bytes` and `total_bytes` of the volume bound the size of the file.
DefaultFile MakeDefaultFile(char16_t letter, std::int64_t used_bytes, std::int64_t total_bytes);

// The undo of the volume of a letter: nothing may hold it mounted, it is opened and
// locked, it must be as large as the NTFS the file names, then the file is applied
// and the partition typed NTFS again.
enum class VolumeUndoOutcome {
  kRestored,
  kOpenFailed,  // the volume cannot be opened for writing
  kLockFailed,  // nor locked (`lock_refusal`: the system's reason, may be empty)
  kTooSmall,    // it holds `volume_sectors`, fewer than the file's `file_sectors`
  kRefused,     // the file does not fit the volume or is not whole (`why`): nothing written
  kStopped,     // a write failed (`why`): the file is whole and can be applied again
};
struct VolumeUndo {
  VolumeUndoOutcome outcome = VolumeUndoOutcome::kRefused;
  ApplyReport report;
  std::string why;
  std::u16string lock_refusal;
  std::int64_t volume_sectors = 0;
  std::int64_t file_sectors = 0;
  double seconds = 0;
};
VolumeUndo UndoVolume(const std::u16string& file, char16_t letter);

}  // namespace undo
