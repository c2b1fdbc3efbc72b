// The undo file on the command line: where a conversion keeps it, the volumes that an
// undo file marks as half converted, and `quillon undo`.
#include "cli/undo.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "Bytes"
#include "DiskIO"
#include "engine/core/log.h"
#include "engine/core/text.h"
#include "engine/fat/layout.h"
#include "engine/operation/undo.h"
#include "engine/volume/vol.h"
#include "platform/platform.h"

namespace cli {

namespace {

std::string DriveText(char16_t letter) {
  return std::string(1, static_cast<char>(letter)) + ":";
}

// Sector 0 of the volume through a read-only handle; false when it cannot be read.
bool ReadSectorZero(char16_t letter, unsigned char* sector) {
  const plat::Handle h = plat::CreateFile(VolumeDevicePath(letter), plat::kGenericRead,
                                          plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
  if (!plat::IsOpen(h)) return false;
  const bool read = ReadSector(h, sector, 0, 1) != 0;
  plat::CloseHandle(h);
  return read;
}

std::string SizeInMiB(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// The MBR entry the conversion typed FAT32 gets its NTFS type back.
bool RestorePartitionType(char16_t letter, const undo::PartitionRecord& record) {
  int disk = -1;
  std::int64_t start = -1;
  if (!GetVol()->GetDiskExtent(&disk, &start, letter) || start != record.StartSector) return false;
  const plat::Handle h = OpenRawDisk(disk);
  if (!plat::IsOpen(h)) {
    if (!plat::RawDiskNeedsDriver()) return false;
    return plat::SetPartitionType(disk, start * 512, record.NewType, record.OldType) > 0;
  }
  unsigned char mbr[512] = {};
  bool changed = false;
  if (ReadSector(h, mbr, 0, 1) && record.Entry >= 0 && record.Entry < 4) {
    const auto view = bytes::MutableView(mbr, sizeof mbr);
    const std::size_t entry =
        fat::mbr::kFirstEntry + static_cast<std::size_t>(record.Entry) * fat::mbr::kEntrySize;
    const auto lba = bytes::ReadOr<std::uint32_t>(view, entry + fat::mbr::kEntryStartLba, 0);
    const auto type = bytes::ReadOr<std::uint8_t>(view, entry + fat::mbr::kEntryType, 0);
    if (lba == static_cast<std::uint32_t>(start) && type == record.NewType) {
      bytes::Write<std::uint8_t>(view, entry + fat::mbr::kEntryType, record.OldType);
      changed = WriteSector(h, mbr, 0, 1) != 0;
    }
  }
  plat::CloseHandle(h);
  return changed;
}

}  // namespace

std::vector<InterruptedConversion> FindInterrupted(char16_t letter, const std::string& also) {
  std::vector<InterruptedConversion> found;
  unsigned char sector[512] = {};
  if (!ReadSectorZero(letter, sector)) return found;
  std::vector<std::string> files;
  if (!also.empty()) files.push_back(also);
  const std::u16string folder = plat::UndoFolder();
  std::error_code ec;
  if (!folder.empty())
    for (const auto& entry : std::filesystem::directory_iterator(Utf16ToUtf8(folder), ec))
      if (entry.is_regular_file(ec) && entry.path().extension() == ".undo")
        files.push_back(entry.path().string());
  for (const std::string& file : files) {
    undo::FileState state;
    std::string why;
    if (!undo::ReadFileState(Utf8ToUtf16(file), &state, &why, false)) continue;
    if (state.InProgress() && state.Matches(sector)) found.push_back({file, state});
  }
  return found;
}

std::string UndoCommand(const std::string& file, const std::string& volume) {
  auto quote = [](const std::string& s) {
    return s.find_first_of(" \t'\"\\$") == std::string::npos ? s : "'" + s + "'";
  };
  return "quillon undo " + quote(file) + " " + quote(volume);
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
  // The state folder, when it is on another volume and has room: at most what the
  // volume uses, at least the two FATs at four bytes a cluster of 4 KiB.
  const std::u16string folder = plat::UndoFolder();
  const std::int64_t fats = total_bytes > 0 ? total_bytes / 4096 * 4 * 2 : 0;
  const std::int64_t needed =
      std::min<std::int64_t>(used_bytes + (1 << 20), fats + used_bytes / 8 + (std::int64_t{64} << 20));
  std::string why;
  if (folder.empty()) {
    why = "there is no state folder";
  } else if (plat::PathOnDrive(folder, letter) != 0) {
    why = "the state folder " + Utf16ToUtf8(folder) + " is on " + DriveText(letter) + " itself";
  } else if (const std::int64_t free_bytes = plat::FreeBytesAt(folder); free_bytes < needed) {
    why = "the state folder " + Utf16ToUtf8(folder) + " has " + SizeInMiB(free_bytes) +
          " free, less than the " + SizeInMiB(needed) + " the undo file may need";
  }
  if (!why.empty()) {
    std::cerr << "quillon: " << why << ". Name a file on another volume for the undo file, which brings the "
              << "NTFS volume back if the conversion is cut short (--undo-file FILE), or convert without one "
              << "(--no-undo). Nothing was changed.\n";
    return kExitUsage;
  }
  // Named after the serial number; clones of a volume share it, so the name is taken
  // by creating the file, and the next free one is used.
  unsigned char sector[512] = {};
  const std::uint64_t serial = ReadSectorZero(letter, sector) ? undo::NtfsSerial(sector) : 0;
  for (int n = 0; n < 1000; ++n) {
    char name[48];
    if (n == 0)
      std::snprintf(name, sizeof name, "%016" PRIX64 ".undo", serial);
    else
      std::snprintf(name, sizeof name, "%016" PRIX64 "-%d.undo", serial, n);
    const std::u16string path = plat::JoinPath(folder, Utf8ToUtf16(name));
    const plat::Handle h = plat::CreateFile(path, plat::kGenericWrite, 0, plat::kCreateNew);
    if (!plat::IsOpen(h)) continue;
    plat::CloseHandle(h);
    undo.path = path;
    use = true;
    return kExitSuccess;
  }
  std::cerr << "quillon: no undo file can be made in " << Utf16ToUtf8(folder)
            << ". Name one (--undo-file FILE) or convert without one (--no-undo). Nothing was changed.\n";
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
  // Nothing may have the volume mounted while its sectors are written back.
  GetVol()->DismountVolume(plat::kNullHandle, letter);
  CVolObj2 io;
  if (!io.OpenVolume(letter)) {
    std::cerr << "quillon: " << DriveText(letter) << " cannot be opened for writing. Nothing was changed.\n";
    return kExitFailed;
  }
  if (!GetVol()->LockVolume(io.GetHandle())) {
    const std::u16string why = plat::GetLockRefusal(io.GetHandle());
    std::cerr << "quillon: " << DriveText(letter) << " cannot be locked"
              << (why.empty() ? std::string() : ": " + Utf16ToUtf8(why)) << ". Nothing was changed.\n";
    return kExitFailed;
  }
  // The volume must hold the NTFS the undo file names.
  undo::FileState state;
  std::string unreadable;
  std::int64_t length = 0;
  if (undo::ReadFileState(path, &state, &unreadable, false) &&
      plat::GetDeviceLength(io.GetHandle(), &length) &&
      length < state.Id.TotalSectors * static_cast<std::int64_t>(kSectorSize)) {
    GetVol()->UnlockVolume(io.GetHandle());
    std::cerr << "quillon: the undo file " << options.undo_file << " is refused: " << DriveText(letter)
              << " holds " << length / kSectorSize << " sectors, fewer than the " << state.Id.TotalSectors
              << " of the NTFS volume the undo file was made for. Nothing was written to "
              << DriveText(letter) << ".\n";
    return kExitFailed;
  }
  const auto started = std::chrono::steady_clock::now();
  undo::ApplyReport report;
  std::string why;
  const int applied = undo::ApplyUndoFile(path, &io, &report, &why, [letter](const undo::PartitionRecord& r) {
    return RestorePartitionType(letter, r);
  });
  GetVol()->UnlockVolume(io.GetHandle());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (applied == 0) {
    std::cerr << "quillon: the undo file " << options.undo_file << " is refused: " << why
              << ". Nothing was written to " << DriveText(letter) << ".\n";
    return kExitFailed;
  }
  if (applied < 0) {
    std::cerr << "quillon: the undo stopped: " << why << ". The undo file is whole; run the undo again:\n  "
              << UndoCommand(options.undo_file, options.volume) << '\n';
    return kExitFailed;
  }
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
