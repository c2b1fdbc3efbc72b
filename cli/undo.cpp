// The undo file on the command line: where a conversion keeps it, the volumes that an
// undo file marks as half converted, and `quillon undo`.
#include "cli/undo.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "DiskIO"
#include "engine/core/log.h"
#include "engine/core/text.h"
#include "engine/operation/undo.h"
#include "engine/operation/undovolume.h"
#include "platform/platform.h"

namespace cli {

namespace {

std::string DriveText(char16_t letter) {
  return std::string(1, static_cast<char>(letter)) + ":";
}

std::string SizeInMiB(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

std::vector<InterruptedConversion> FindInterrupted(char16_t letter, const std::string& also) {
  std::vector<InterruptedConversion> found;
  for (undo::InterruptedConversion& c : undo::FindInterrupted(letter, Utf8ToUtf16(also)))
    found.push_back({Utf16ToUtf8(c.file), std::move(c.state)});
  return found;
}

std::string UndoCommand(const std::string& file, const std::string& volume) {
  return undo::UndoCommand(file, volume);
}

int RefuseInterrupted(char16_t letter, const std::string& volume, const std::string& also) {
  const std::vector<InterruptedConversion> found = FindInterrupted(letter, also);
  if (found.empty()) return kExitSuccess;
  const InterruptedConversion& c = found.front();
  std::cerr << "quillon: " << DriveText(letter) << " holds a conversion to FAT32 that was cut short during "
            << undo::StepName(c.state.LastStepBegun) << ": it is neither NTFS nor FAT32 now. Nothing was "
            << "changed. Its undo file " << c.file << " brings the NTFS volume back:\n  "
            << UndoCommand(c.file, volume) << "\nDo not run chkdsk on it, which would make it worse.\n";
  return kExitFailed;
}

int ChooseUndoFile(const Options& options, char16_t letter, std::int64_t used_bytes, std::int64_t total_bytes,
                   UndoOptions& undo, bool& use) {
  use = false;
  if (options.no_undo) return kExitSuccess;
  if (options.dry_run) {
    undo.count_only = true;
    use = true;
    return kExitSuccess;
  }
  if (options.undo_file_given) {
    const std::u16string path = Utf8ToUtf16(options.undo_file);
    if (plat::PathOnDrive(path, letter) == 1) {
      std::cerr << "quillon: the undo file " << options.undo_file << " would lie on " << DriveText(letter)
                << ", the volume being converted: it must lie on another volume. Nothing was changed.\n";
      return kExitUsage;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(options.undo_file, ec)) {
      std::cerr << "quillon: the undo file " << options.undo_file
                << " is a directory. Nothing was changed.\n";
      return kExitUsage;
    }
    undo.path = path;
    use = true;
    return kExitSuccess;
  }
  // The state folder, when it is on another volume and has room for the file.
  const undo::DefaultFile place = undo::MakeDefaultFile(letter, used_bytes, total_bytes);
  const std::string folder = Utf16ToUtf8(place.folder);
  std::string why;
  switch (place.place) {
    case undo::DefaultPlace::kMade:
      undo.path = place.path;
      use = true;
      return kExitSuccess;
    case undo::DefaultPlace::kNoFolder:
      why = "there is no state folder";
      break;
    case undo::DefaultPlace::kOnVolume:
      why = "the state folder " + folder + " is on " + DriveText(letter) + " itself";
      break;
    case undo::DefaultPlace::kNoRoom:
      why = "the state folder " + folder + " has " + SizeInMiB(place.free_bytes) + " free, less than the " +
            SizeInMiB(place.needed_bytes) + " the undo file may need";
      break;
    case undo::DefaultPlace::kNoName:
      std::cerr << "quillon: no undo file can be made in " << folder
                << ". Name one (--undo-file FILE) or convert without one (--no-undo). Nothing was changed.\n";
      return kExitUsage;
  }
  std::cerr << "quillon: " << why << ". Name a file on another volume for the undo file, which brings the "
            << "NTFS volume back if the conversion is cut short (--undo-file FILE), or convert without one "
            << "(--no-undo). Nothing was changed.\n";
  return kExitUsage;
}

void FinishUndoFile(const Options& options, const UndoOptions& undo, bool converted,
                    const std::string& volume) {
  if (undo.count_only) {
    std::cout << "The undo file would hold " << undo.bytes << " bytes (" << SizeInMiB(undo.bytes)
              << "): " << undo.saved_sectors
              << " sectors of the NTFS volume that the conversion overwrites.\n";
    return;
  }
  if (undo.path.empty()) return;
  const std::string path = Utf16ToUtf8(undo.path);
  if (converted) {
    if (options.keep_undo) {
      std::cout << "The undo file " << path << " (" << SizeInMiB(undo.bytes)
                << ") is kept: as long as nothing "
                << "is written to the FAT32 volume, " << UndoCommand(path, volume)
                << " brings the NTFS volume "
                << "back.\n";
    } else if (!plat::DeleteFile(undo.path)) {
      std::cout << "The undo file " << path << " could not be deleted.\n";
    }
    return;
  }
  if (undo.saved_sectors == 0) {
    // Nothing the NTFS volume used was overwritten: it is whole as it is. (A file the
    // user named is left alone when the conversion never came to it.)
    if (undo.started || !options.undo_file_given) plat::DeleteFile(undo.path);
    return;
  }
  std::cout << "The volume is half converted. Its undo file " << path << " brings the NTFS volume back:\n  "
            << UndoCommand(path, volume) << '\n';
}

int RunUndo(const Options& options, char16_t letter) {
  const std::u16string path = Utf8ToUtf16(options.undo_file);
  if (!plat::FileExists(path)) {
    std::cerr << "quillon: " << options.undo_file << ": no such undo file\n";
    return kExitUsage;
  }
  const undo::VolumeUndo u = undo::UndoVolume(path, letter);
  switch (u.outcome) {
    case undo::VolumeUndoOutcome::kRestored:
      break;
    case undo::VolumeUndoOutcome::kOpenFailed:
      std::cerr << "quillon: " << DriveText(letter)
                << " cannot be opened for writing. Nothing was changed.\n";
      return kExitFailed;
    case undo::VolumeUndoOutcome::kLockFailed:
      std::cerr << "quillon: " << DriveText(letter) << " cannot be locked"
                << (u.lock_refusal.empty() ? std::string() : ": " + Utf16ToUtf8(u.lock_refusal))
                << ". Nothing was changed.\n";
      return kExitFailed;
    case undo::VolumeUndoOutcome::kTooSmall:
      std::cerr << "quillon: the undo file " << options.undo_file << " is refused: " << DriveText(letter)
                << " holds " << u.volume_sectors << " sectors, fewer than the " << u.file_sectors
                << " of the NTFS volume the undo file was made for. Nothing was written to "
                << DriveText(letter) << ".\n";
      return kExitFailed;
    case undo::VolumeUndoOutcome::kRefused:
      std::cerr << "quillon: the undo file " << options.undo_file << " is refused: " << u.why
                << ". Nothing was written to " << DriveText(letter) << ".\n";
      return kExitFailed;
    case undo::VolumeUndoOutcome::kStopped:
      std::cerr << "quillon: the undo stopped: " << u.why
                << ". The undo file is whole; run the undo again:\n  "
                << UndoCommand(options.undo_file, options.volume) << '\n';
      return kExitFailed;
  }
  const undo::ApplyReport& report = u.report;
  const double seconds = u.seconds;
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  std::cout << "Restored: " << report.SectorsWritten << " sectors ("
            << SizeInMiB(report.SectorsWritten * static_cast<std::int64_t>(kSectorSize))
            << ") written back in " << time << "; " << DriveText(letter)
            << " is the NTFS volume it was before the conversion"
            << (report.Finished ? ""
                                : std::string(" began (it had been cut short during ") +
                                      undo::StepName(report.LastStepBegun) + ")")
            << ".\n";
  if (report.PartitionTypeRestored) std::cout << "The partition is typed NTFS (0x07) again.\n";
  GetLogFile()->Log("%s: The undo of %c: wrote %" PRId64 " sectors back in %.1f s.", SRCPOS,
                    static_cast<int>(letter), report.SectorsWritten, seconds);
  return kExitSuccess;
}

}  // namespace cli
