// The FAT32 boot sector with its boot program, the FSInfo sector and the serial number.
#include "engine/fat/fatboot.h"

#include <algorithm>
#include <string_view>

#include "Bytes"
#include "engine/fat/layout.h"

namespace fat {
namespace {

constexpr std::uint8_t kExtendedBootSignature = 0x29;  // serial, label and type follow
constexpr std::uint8_t kFixedDiskMedia = 0xF8;
constexpr std::uint8_t kFirstHardDisk = 0x80;

// The address the BIOS loads the boot sector to.
constexpr std::uint16_t kLoadAddress = 0x7C00;

// The boot program. A converted data volume is not meant to start an operating
// system, so the program only says so: it prints the two messages, waits for a key
// and asks the BIOS to try the next boot device. The jump at offset 0 (EB 58 90)
// lands at offset 90; everything is reached through near jumps and calls relative
// to IP, and the data through DS = 0 with absolute addresses, so it runs whether the
// BIOS entered it as 0000:7C00 or 07C0:0000.
//
//   offset  bytes      instruction
//   0x5A    FA         cli
//   0x5B    31 C0      xor  ax, ax
//   0x5D    8E D8      mov  ds, ax
//   0x5F    8E D0      mov  ss, ax
//   0x61    BC 00 7C   mov  sp, 0x7C00        ; stack below the boot sector
//   0x64    FB         sti
//   0x65    FC         cld                    ; lodsb counts upwards
//   0x66    BE 8A 7C   mov  si, 0x7C8A        ; "NTLDR is missing"
//   0x69    E8 0F 00   call print             ; 0x6C + 0x0F = 0x7B
//   0x6C    BE 9D 7C   mov  si, 0x7C9D        ; "Press any key to restart"
//   0x6F    E8 09 00   call print             ; 0x72 + 0x09 = 0x7B
//   0x72    31 C0      xor  ax, ax            ; AH = 0: wait for a key
//   0x74    CD 16      int  0x16
//   0x76    CD 19      int  0x19              ; boot again
//   0x78    F4         hang: hlt              ; in case the BIOS returns
//   0x79    EB FD      jmp  hang
//   0x7B    AC         print: lodsb           ; AL = [DS:SI], SI + 1
//   0x7C    84 C0      test al, al
//   0x7E    74 09      jz   done              ; 0x80 + 0x09 = 0x89
//   0x80    B4 0E      mov  ah, 0x0E          ; teletype output
//   0x82    BB 07 00   mov  bx, 0x0007        ; page 0, light grey
//   0x85    CD 10      int  0x10
//   0x87    EB F2      jmp  print             ; 0x89 - 0x0E = 0x7B
//   0x89    C3         done: ret
//   0x8A    "NTLDR is missing" CR LF 0
//   0x9D    "Press any key to restart" CR LF 0
// clang-format off
constexpr std::uint8_t kBootCode[] = {
    0xFA,
    0x31, 0xC0,
    0x8E, 0xD8,
    0x8E, 0xD0,
    0xBC, 0x00, 0x7C,
    0xFB,
    0xFC,
    0xBE, 0x8A, 0x7C,
    0xE8, 0x0F, 0x00,
    0xBE, 0x9D, 0x7C,
    0xE8, 0x09, 0x00,
    0x31, 0xC0,
    0xCD, 0x16,
    0xCD, 0x19,
    0xF4,
    0xEB, 0xFD,
    0xAC,
    0x84, 0xC0,
    0x74, 0x09,
    0xB4, 0x0E,
    0xBB, 0x07, 0x00,
    0xCD, 0x10,
    0xEB, 0xF2,
    0xC3,
};
// clang-format on
constexpr std::uint8_t kJumpToCode[] = {0xEB, boot::kCode - 2, 0x90};

// The messages with their line ends and terminators, at the addresses the code loads.
// (sizeof keeps the terminating zero that ends the print loop.)
constexpr char kMissingText[] = "NTLDR is missing\r\n";
constexpr char kRestartText[] = "Press any key to restart\r\n";
constexpr std::string_view kMissingMessage(kMissingText, sizeof kMissingText);
constexpr std::string_view kRestartMessage(kRestartText, sizeof kRestartText);
constexpr std::size_t kMissingOffset = boot::kCode + sizeof kBootCode;
constexpr std::size_t kRestartOffset = kMissingOffset + kMissingMessage.size();
static_assert(kLoadAddress + kMissingOffset == 0x7C8A, "the first mov si names the first message");
static_assert(kLoadAddress + kRestartOffset == 0x7C9D, "the second mov si names the second message");
static_assert(kRestartOffset + kRestartMessage.size() <= boot::kSignature, "the program fits its sector");

constexpr std::string_view kOemName = "RAVIV4.1";
constexpr std::string_view kFileSystemType = "FAT32   ";
constexpr std::string_view kTemplateLabel = "NO NAME    ";

bytes::MutableSpan Mutable(Sector& sector) {
  return bytes::MutableSpan(sector);
}

void PutBytes(Sector& sector, std::size_t offset, std::string_view text) {
  if (!bytes::Fits(sector.size(), offset, text.size())) return;
  std::transform(text.begin(), text.end(), sector.begin() + static_cast<std::ptrdiff_t>(offset),
                 [](char c) { return static_cast<std::byte>(c); });
}

template <std::size_t N>
void PutBytes(Sector& sector, std::size_t offset, const std::uint8_t (&data)[N]) {
  if (!bytes::Fits(sector.size(), offset, N)) return;
  std::transform(data, data + N, sector.begin() + static_cast<std::ptrdiff_t>(offset),
                 [](std::uint8_t b) { return static_cast<std::byte>(b); });
}

void PutBootSignature(Sector& sector) {
  bytes::Write<std::uint16_t>(Mutable(sector), boot::kSignature, boot::kSignatureValue);
}

// Zero bytes stand for "no label given": the template's own label is kept.
std::string_view LabelText(const NameField& label) {
  const bool given = std::any_of(label.begin(), label.end(), [](char c) { return c != '\0'; });
  return given ? std::string_view(label.data(), label.size()) : kTemplateLabel;
}

}  // namespace

Sector BuildFat32BootSector(const Fat32BootParams& params) {
  Sector sector{};
  const bytes::MutableSpan out = Mutable(sector);
  PutBytes(sector, boot::kJump, kJumpToCode);
  PutBytes(sector, boot::kOemName, kOemName);
  bytes::Write<std::uint16_t>(out, boot::kBytesPerSector, static_cast<std::uint16_t>(kSectorBytes));
  bytes::Write<std::uint8_t>(out, boot::kSectorsPerCluster, params.SectorsPerCluster);
  bytes::Write<std::uint16_t>(out, boot::kReservedSectors, params.ReservedSectors);
  bytes::Write<std::uint8_t>(out, boot::kFatCount, params.FatCount);
  // FAT32 keeps its root directory in clusters and its sizes in the 32-bit fields, so
  // the FAT12/16 fields are 0.
  bytes::Write<std::uint16_t>(out, boot::kRootEntryCount, 0);
  bytes::Write<std::uint16_t>(out, boot::kTotalSectors16, 0);
  bytes::Write<std::uint8_t>(out, boot::kMedia, kFixedDiskMedia);
  bytes::Write<std::uint16_t>(out, boot::kFatSize16, 0);
  bytes::Write<std::uint16_t>(out, boot::kSectorsPerTrack, params.SectorsPerTrack);
  bytes::Write<std::uint16_t>(out, boot::kHeads, params.Heads);
  bytes::Write<std::uint32_t>(out, boot::kHiddenSectors, params.HiddenSectors);
  bytes::Write<std::uint32_t>(out, boot::kTotalSectors32, params.TotalSectors);
  bytes::Write<std::uint32_t>(out, boot::kFatSize32, params.FatSectors);
  bytes::Write<std::uint16_t>(out, boot::kExtendedFlags, 0);  // every FAT mirrored
  bytes::Write<std::uint16_t>(out, boot::kVersion, 0);
  bytes::Write<std::uint32_t>(out, boot::kRootCluster, kRootCluster);
  bytes::Write<std::uint16_t>(out, boot::kFsInfoSector, static_cast<std::uint16_t>(kFsInfoSector));
  bytes::Write<std::uint16_t>(out, boot::kBackupBootSector, static_cast<std::uint16_t>(kBackupBootSector));
  bytes::Write<std::uint8_t>(out, boot::kDriveNumber, kFirstHardDisk);
  bytes::Write<std::uint8_t>(out, boot::kReserved1, 0);
  bytes::Write<std::uint8_t>(out, boot::kBootSignature, kExtendedBootSignature);
  bytes::Write<std::uint32_t>(out, boot::kSerial, params.Serial);
  PutBytes(sector, boot::kLabel, LabelText(params.Label));
  PutBytes(sector, boot::kFileSystemType, kFileSystemType);
  PutBytes(sector, boot::kCode, kBootCode);
  PutBytes(sector, kMissingOffset, kMissingMessage);
  PutBytes(sector, kRestartOffset, kRestartMessage);
  PutBootSignature(sector);
  return sector;
}

Sector BuildFsInfoSector(std::uint32_t free_clusters, std::uint32_t next_free) {
  Sector sector{};
  const bytes::MutableSpan out = Mutable(sector);
  bytes::Write<std::uint32_t>(out, fsinfo::kLeadSignature, fsinfo::kLeadValue);
  bytes::Write<std::uint32_t>(out, fsinfo::kStructSignature, fsinfo::kStructValue);
  bytes::Write<std::uint32_t>(out, fsinfo::kFreeClusters, free_clusters);
  bytes::Write<std::uint32_t>(out, fsinfo::kNextFree, next_free);
  bytes::Write<std::uint32_t>(out, fsinfo::kTrailSignature, kTrailValue);
  return sector;
}

Sector BuildTrailSector() {
  Sector sector{};
  bytes::Write<std::uint32_t>(Mutable(sector), fsinfo::kTrailSignature, kTrailValue);
  return sector;
}

Sector BootCodeContinuation() {
  // The boot program never reads its continuation, so the sector holds no code; the
  // signature marks it as a boot sector all the same.
  Sector sector{};
  PutBootSignature(sector);
  return sector;
}

std::uint32_t VolumeSerial(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  const auto low = static_cast<std::uint16_t>((month + second) * 100 + millisecond + day);
  const auto high = static_cast<std::uint16_t>(hour * 100 + minute + year);
  return (static_cast<std::uint32_t>(high) << 16) | low;
}

}  // namespace fat
