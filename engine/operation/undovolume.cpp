// The undo file at the level of drive letters: the default place, the volumes it
// marks as cut short, and the undo of a volume.
#include "engine/operation/undovolume.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Bytes"
#include "DiskIO"
#include "engine/core/text.h"
#include "engine/fat/layout.h"
#include "engine/ntfs/layout.h"
#include "engine/volume/vol.h"
#include "platform/platform.h"

namespace undo {

namespace {

// Sector 0 of the volume through a read-only handle; false when it cannot be read.
bool ReadSectorZero(char16_t letter, unsigned char* sector) {
  const plat::Handle h = plat::CreateFile(VolumeDevicePath(letter), plat::kGenericRead,
                                          plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
  if (!plat::IsOpen(h)) return false;
  const bool read = ReadSector(h, sector, 0, 1) != 0;
  plat::CloseHandle(h);
  return read;
}

// The undo files of the undo folder (and `also`) that record a conversion cut short,
// whatever volume they name.
std::vector<InterruptedConversion> InProgressFiles(const std::u16string& also) {
  std::vector<std::u16string> files;
  if (!also.empty()) files.push_back(also);
  const std::u16string folder = plat::UndoFolder();
  std::error_code ec;
  if (!folder.empty()) {
    for (std::filesystem::directory_iterator it(std::filesystem::path(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().extension() == ".undo")
        files.push_back(it->path().u16string());
    }
  }
  std::vector<InterruptedConversion> found;
  for (const std::u16string& file : files) {
    InterruptedConversion c;
    std::string why;
    if (!ReadFileState(file, &c.state, &why, false) || !c.state.InProgress()) continue;
    c.file = file;
    found.push_back(std::move(c));
  }
  return found;
}

// The MBR entry the conversion typed FAT32 gets its NTFS type back.
bool RestorePartitionType(char16_t letter, const PartitionRecord& record) {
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

std::vector<InterruptedConversion> FindInterrupted(const unsigned char* sector0, const std::u16string& also) {
  std::vector<InterruptedConversion> found = InProgressFiles(also);
  found.erase(std::remove_if(found.begin(), found.end(),
                             [sector0](const InterruptedConversion& c) { return !c.state.Matches(sector0); }),
              found.end());
  return found;
}

std::vector<InterruptedConversion> FindInterrupted(char16_t letter, const std::u16string& also) {
  unsigned char sector[kSectorSize] = {};
  if (!ReadSectorZero(letter, sector)) return {};
  std::vector<InterruptedConversion> found = FindInterrupted(sector, also);
  for (InterruptedConversion& c : found) c.letter = letter;
  return found;
}

std::vector<InterruptedConversion> FindInterruptedVolumes() {
  const std::vector<InterruptedConversion> files = InProgressFiles({});
  std::vector<InterruptedConversion> found;
  if (files.empty()) return found;
  const std::uint32_t drives = plat::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((drives & (1u << i)) == 0) continue;
    const auto letter = static_cast<char16_t>(u'A' + i);
    unsigned char sector[kSectorSize] = {};
    if (!ReadSectorZero(letter, sector)) continue;
    for (const InterruptedConversion& c : files) {
      if (!c.state.Matches(sector)) continue;
      found.push_back(c);
      found.back().letter = letter;
      break;
    }
  }
  return found;
}

std::string UndoCommand(const std::string& file, const std::string& volume) {
  auto quote = [](const std::string& s) {
    return s.find_first_of(" \t'\"\\$") == std::string::npos ? s : "'" + s + "'";
  };
  return "quillon undo " + quote(file) + " " + quote(volume);
}

DefaultFile MakeDefaultFile(char16_t letter, std::int64_t used_bytes, std::int64_t total_bytes) {
  DefaultFile d;
  unsigned char sector[kSectorSize] = {};
  const bool have_boot = ReadSectorZero(letter, sector);
  // The counts come from the file system the system mounts for the letter; what the
  // NTFS boot sector names bounds them (a letter whose files lie elsewhere, as in a
  // test rig, would ask for room the undo file never needs).
  const auto boot = bytes::View(sector, sizeof sector);
  if (have_boot && bytes::Equals(boot, ntfs::boot::kOemId, "NTFS    ", 8)) {
    const auto ntfs_bytes = static_cast<std::int64_t>(
        std::min<std::uint64_t>(bytes::ReadOr<std::uint64_t>(boot, ntfs::boot::kTotalSectors, 0) + 1,
                                std::uint64_t{1} << 40) *
        kSectorSize);
    total_bytes = total_bytes > 0 ? std::min(total_bytes, ntfs_bytes) : ntfs_bytes;
    used_bytes = std::min(used_bytes, total_bytes);
  }
  // At most what the volume uses, at least the two FATs at four bytes a cluster of
  // 4 KiB and an eighth of what it uses.
  const std::int64_t fats = total_bytes > 0 ? total_bytes / 4096 * 4 * 2 : 0;
  d.needed_bytes =
      std::min<std::int64_t>(used_bytes + (1 << 20), fats + used_bytes / 8 + (std::int64_t{64} << 20));
  d.folder = plat::UndoFolder();
  if (d.folder.empty()) {
    d.place = DefaultPlace::kNoFolder;
    return d;
  }
  if (plat::PathOnDrive(d.folder, letter) != 0) {
    d.place = DefaultPlace::kOnVolume;
    return d;
  }
  d.free_bytes = plat::FreeBytesAt(d.folder);
  if (d.free_bytes < d.needed_bytes) {
    d.place = DefaultPlace::kNoRoom;
    return d;
  }
  // Named after the serial number; clones of a volume share it, so the name is taken
  // by creating the file, and the next free one is used.
  const std::uint64_t serial = have_boot ? NtfsSerial(sector) : 0;
  for (int n = 0; n < 1000; ++n) {
    char name[48];
    if (n == 0)
      std::snprintf(name, sizeof name, "%016" PRIX64 ".undo", serial);
    else
      std::snprintf(name, sizeof name, "%016" PRIX64 "-%d.undo", serial, n);
    const std::u16string path = plat::JoinPath(d.folder, Utf8ToUtf16(name));
    // Only the name is taken here: the journal creates the file anew and makes it
    // durable before the first write. A handle that may not write has nothing to
    // flush when it closes.
    const plat::Handle h = plat::CreateFile(path, plat::kGenericRead, 0, plat::kCreateNew);
    if (!plat::IsOpen(h)) continue;
    plat::CloseHandle(h);
    d.path = path;
    d.place = DefaultPlace::kMade;
    return d;
  }
  d.place = DefaultPlace::kNoName;
  return d;
}

VolumeUndo UndoVolume(const std::u16string& file, char16_t letter) {
  VolumeUndo u;
  // Nothing may have the volume mounted while its sectors are written back.
  GetVol()->DismountVolume(plat::kNullHandle, letter);
  CVolObj2 io;
  if (!io.OpenVolume(letter)) {
    u.outcome = VolumeUndoOutcome::kOpenFailed;
    return u;
  }
  if (!GetVol()->LockVolume(io.GetHandle())) {
    u.lock_refusal = plat::GetLockRefusal(io.GetHandle());
    u.outcome = VolumeUndoOutcome::kLockFailed;
    return u;
  }
  // The volume must hold the NTFS the undo file names.
  FileState state;
  std::string unreadable;
  std::int64_t length = 0;
  if (ReadFileState(file, &state, &unreadable, false) && plat::GetDeviceLength(io.GetHandle(), &length) &&
      length < state.Id.TotalSectors * static_cast<std::int64_t>(kSectorSize)) {
    GetVol()->UnlockVolume(io.GetHandle());
    u.volume_sectors = length / kSectorSize;
    u.file_sectors = state.Id.TotalSectors;
    u.outcome = VolumeUndoOutcome::kTooSmall;
    return u;
  }
  const auto started = std::chrono::steady_clock::now();
  const int applied = ApplyUndoFile(file, &io, &u.report, &u.why, [letter](const PartitionRecord& r) {
    return RestorePartitionType(letter, r);
  });
  GetVol()->UnlockVolume(io.GetHandle());
  u.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  u.outcome = applied > 0    ? VolumeUndoOutcome::kRestored
              : applied == 0 ? VolumeUndoOutcome::kRefused
                             : VolumeUndoOutcome::kStopped;
  return u;
}

}  // namespace undo
