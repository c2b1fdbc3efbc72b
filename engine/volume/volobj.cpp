// The sector helpers, the sector I/O objects over a volume or a whole disk, and the
// raw disk open.
#include <cstring>
#include <string>

#include "DiskIO"
#include "engine/core/log.h"
#include "engine/core/text.h"
#include "engine/volume/sys.h"

namespace {

constexpr std::uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;
constexpr std::uint32_t kShareReadWrite = plat::kShareRead | plat::kShareWrite;

plat::Handle OpenDevice(const std::u16string& path) {
  return plat::CreateFile(path, kReadWrite, kShareReadWrite, plat::kOpenExisting);
}

// Volume-relative sector to handle sector, with full 64-bit carry (wrapping rather
// than overflowing a signed sum on nonsense input).
std::int64_t AddOffset(std::int64_t sector, std::int64_t offset) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(sector) + static_cast<std::uint64_t>(offset));
}

}  // namespace

int SetSectorPos(plat::Handle handle, std::int64_t sector) {
  const std::uint64_t offset = static_cast<std::uint64_t>(sector) * kSectorSize;
  std::int32_t high = static_cast<std::int32_t>(offset >> 32);
  const auto low = static_cast<std::int32_t>(offset & 0xFFFFFFFFu);
  // A multiple of 512 never has all low 32 bits set, so the failure value is
  // unambiguous without consulting the last error.
  if (plat::SetFilePointer(handle, low, &high, plat::kFileBegin) == plat::kInvalidSetFilePointer) {
    GetLogFile()->Log("%s: Failed to SetFilePointer.", SRCPOS);
    return 0;
  }
  return 1;
}

int ReadSector(plat::Handle handle, void* buffer, std::int64_t sector, std::int64_t count) {
  if (!SetSectorPos(handle, sector)) {
    GetLogFile()->Log("%s: Failed to SetSectorPos in ReadSector.", SRCPOS);
    return 0;
  }
  const std::uint32_t bytes = static_cast<std::uint32_t>(count) * kSectorSize;
  std::uint32_t done = 0;
  if (!plat::ReadFile(handle, buffer, bytes, &done)) return 0;
  if (done % kSectorSize != 0) return 0;
  if (done < bytes) std::memset(static_cast<unsigned char*>(buffer) + done, 0, bytes - done);
  return 1;
}

int WriteSector(plat::Handle handle, const void* buffer, std::int64_t sector, std::int64_t count) {
  if (!SetSectorPos(handle, sector)) {
    GetLogFile()->Log("%s: Failed to SetSectorPos in WriteSector.", SRCPOS);
    return 0;
  }
  const std::uint32_t bytes = static_cast<std::uint32_t>(count) * kSectorSize;
  std::uint32_t done = 0;
  if (!plat::WriteFile(handle, buffer, bytes, &done)) return 0;
  if (done != bytes) {
    GetLogFile()->Log("%s: Only %u of %u bytes were written at sector %lld.", SRCPOS, static_cast<unsigned>(done),
                      static_cast<unsigned>(bytes), static_cast<long long>(sector));
    return 0;
  }
  return 1;
}

std::u16string VolumeDevicePath(char16_t letter) {
  std::u16string path = u"\\\\.\\";
  path += letter;
  path += u':';
  return path;
}

plat::Handle OpenRawDisk(int disk_number) {
  std::u16string path;
  if (plat::RawDiskNeedsDriver()) {
    // Raw writes to a disk with mounted volumes are refused by the system there;
    // the kernel driver's device names the disk by its DR number.
    const int dr = GetSys()->GetDrNumber(disk_number);
    if (dr == -1) return plat::kInvalidHandle;
    path = Format16("\\\\.\\kvtwrt\\DR%d\\DISK%d", dr, disk_number);
  } else {
    path = Format16("\\\\.\\PhysicalDrive%d", disk_number);
  }
  return OpenDevice(path);
}

// ---------------------------------------------------------------------------
// CVolObj
// ---------------------------------------------------------------------------

CVolObj::~CVolObj() {
  if (plat::IsOpen(m_Handle) && !m_Borrowed) plat::CloseHandle(m_Handle);
}

int CVolObj::ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) {
  return ReadSector(m_Handle, buffer, AddOffset(sector, m_SectorOffset), count);
}

int CVolObj::WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) {
  return WriteSector(m_Handle, buffer, AddOffset(sector, m_SectorOffset), count);
}

int CVolObj::DeviceControl(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                           std::uint32_t out_size, std::uint32_t* returned, void* overlapped) {
  return plat::DeviceIoControl(m_Handle, code, in, in_size, out, out_size, returned, overlapped) ? 1 : 0;
}

int CVolObj::OpenVolume(char16_t letter) {
  // An owned handle of an earlier open would otherwise leak.
  if (plat::IsOpen(m_Handle) && !m_Borrowed) plat::CloseHandle(m_Handle);
  m_Borrowed = 0;
  m_Handle = OpenDevice(VolumeDevicePath(letter));
  m_SectorOffset = 0;
  return plat::IsOpen(m_Handle) ? 1 : 0;
}

void CVolObj::Attach(plat::Handle handle) {
  if (plat::IsOpen(m_Handle) && !m_Borrowed) plat::CloseHandle(m_Handle);
  m_Handle = handle;
  m_Borrowed = 1;
}

// ---------------------------------------------------------------------------
// CVolObj2
// ---------------------------------------------------------------------------

CVolObj2::~CVolObj2() {
  if (plat::IsOpen(m_Handle)) plat::CloseHandle(m_Handle);
  m_Handle = plat::kInvalidHandle;
}

int CVolObj2::ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) {
  return ReadSector(m_Handle, buffer, AddOffset(sector, m_SectorOffset), count);
}

int CVolObj2::WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) {
  return WriteSector(m_Handle, buffer, AddOffset(sector, m_SectorOffset), count);
}

int CVolObj2::DeviceControl(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                            std::uint32_t out_size, std::uint32_t* returned, void* overlapped) {
  return plat::DeviceIoControl(m_Handle, code, in, in_size, out, out_size, returned, overlapped) ? 1 : 0;
}

int CVolObj2::OpenVolume(char16_t letter) {
  if (plat::IsOpen(m_Handle)) plat::CloseHandle(m_Handle);
  m_Handle = OpenDevice(VolumeDevicePath(letter));
  m_SectorOffset = 0;
  return plat::IsOpen(m_Handle) ? 1 : 0;
}

int CVolObj2::OpenDisk(int disk_number, std::int64_t sector_offset) {
  if (plat::IsOpen(m_Handle)) plat::CloseHandle(m_Handle);
  m_DiskNumber = disk_number;
  m_SectorOffset = sector_offset;
  m_Handle = OpenRawDisk(disk_number);
  return plat::IsOpen(m_Handle) ? 1 : 0;
}
