// Every on-disk structure the FAT32 build writes, as named offsets and sizes: the
// boot sector and FSInfo of the reserved region, the FAT's entries, the short and
// long directory entries, and the partition entries of the master boot record whose
// type byte the conversion changes. Read and written through include/Bytes, never by
// casting a buffer to a struct; the static_asserts tie each layout to its size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fat {

inline constexpr std::size_t kSectorBytes = 512;

// The boot sector: the BIOS parameter block and its FAT32 extension, the boot
// program, the signature in the sector's last two bytes.
namespace boot {
inline constexpr std::size_t kJump = 0;     // 3 bytes
inline constexpr std::size_t kOemName = 3;  // 8 bytes
inline constexpr std::size_t kBytesPerSector = 11;
inline constexpr std::size_t kSectorsPerCluster = 13;
inline constexpr std::size_t kReservedSectors = 14;
inline constexpr std::size_t kFatCount = 16;
inline constexpr std::size_t kRootEntryCount = 17;
inline constexpr std::size_t kTotalSectors16 = 19;
inline constexpr std::size_t kMedia = 21;
inline constexpr std::size_t kFatSize16 = 22;
inline constexpr std::size_t kSectorsPerTrack = 24;
inline constexpr std::size_t kHeads = 26;
inline constexpr std::size_t kHiddenSectors = 28;
inline constexpr std::size_t kTotalSectors32 = 32;
inline constexpr std::size_t kFatSize32 = 36;
inline constexpr std::size_t kExtendedFlags = 40;
inline constexpr std::size_t kVersion = 42;
inline constexpr std::size_t kRootCluster = 44;
inline constexpr std::size_t kFsInfoSector = 48;
inline constexpr std::size_t kBackupBootSector = 50;
inline constexpr std::size_t kDriveNumber = 64;
inline constexpr std::size_t kReserved1 = 65;
inline constexpr std::size_t kBootSignature = 66;
inline constexpr std::size_t kSerial = 67;
inline constexpr std::size_t kLabel = 71;  // 11 bytes
inline constexpr std::size_t kLabelSize = 11;
inline constexpr std::size_t kFileSystemType = 82;  // 8 bytes
inline constexpr std::size_t kFileSystemTypeSize = 8;
inline constexpr std::size_t kCode = 90;  // up to the signature
inline constexpr std::size_t kSignature = 510;
inline constexpr std::uint16_t kSignatureValue = 0xAA55;  // 55 AA

// The FAT32 extension begins where FAT12/16's extended fields would, at 36; the
// label and the type close it, and the program runs from its end to the signature.
static_assert(kFatSize32 == kTotalSectors32 + 4 && kBackupBootSector + 2 + 12 == kDriveNumber);
static_assert(kSerial == kBootSignature + 1 && kLabel == kSerial + 4 &&
              kFileSystemType == kLabel + kLabelSize);
static_assert(kCode == kFileSystemType + kFileSystemTypeSize);
static_assert(kSignature + 2 == kSectorBytes);
}  // namespace boot

// The FSInfo sector: the free cluster count and where to look for the next free
// cluster, between three signatures.
namespace fsinfo {
inline constexpr std::size_t kLeadSignature = 0;
inline constexpr std::size_t kStructSignature = 484;
inline constexpr std::size_t kFreeClusters = 488;
inline constexpr std::size_t kNextFree = 492;
inline constexpr std::size_t kTrailSignature = 508;
inline constexpr std::uint32_t kLeadValue = 0x41615252;    // "RRaA"
inline constexpr std::uint32_t kStructValue = 0x61417272;  // "rrAa"
static_assert(kFreeClusters == kStructSignature + 4 && kNextFree == kFreeClusters + 4);
static_assert(kTrailSignature + 4 == kSectorBytes);
}  // namespace fsinfo

// 00 00 55 AA: the last four bytes of FSInfo and of the other reserved sectors.
inline constexpr std::uint32_t kTrailValue = 0xAA550000;

// The file allocation table: one 32-bit entry per cluster, of which the high four
// bits are reserved; entries 0 and 1 hold the media byte and an end of chain.
namespace table {
inline constexpr std::size_t kEntryBytes = 4;
inline constexpr std::uint32_t kEndOfChain = 0x0FFFFFFF;
inline constexpr std::uint32_t kMediaEntry = 0x0FFFFFF8;
inline constexpr std::uint32_t kBadClusterEntry = 0x0FFFFFF7;
// Entries 0 and 1 stand for no cluster: the first data cluster is 2.
inline constexpr std::uint32_t kReservedEntries = 2;
}  // namespace table

// A directory entry, short or long, is 32 bytes.
inline constexpr std::size_t kDirEntrySize = 32;

// The short entry: the 8.3 name, attributes, times and dates, the first cluster in
// two halves and the size, which ends the entry.
namespace short_entry {
inline constexpr std::size_t kName = 0;  // 11 bytes
inline constexpr std::size_t kNameSize = 11;
inline constexpr std::size_t kAttributes = 11;
inline constexpr std::size_t kCaseFlags = 12;
inline constexpr std::size_t kCreationHundredths = 13;
inline constexpr std::size_t kCreationTime = 14;
inline constexpr std::size_t kCreationDate = 16;
inline constexpr std::size_t kAccessDate = 18;
inline constexpr std::size_t kClusterHigh = 20;
inline constexpr std::size_t kWriteTime = 22;
inline constexpr std::size_t kWriteDate = 24;
inline constexpr std::size_t kClusterLow = 26;
inline constexpr std::size_t kFileSize = 28;
static_assert(kAttributes == kName + kNameSize);
static_assert(kFileSize + 4 == kDirEntrySize, "the size field ends the entry");
}  // namespace short_entry

// The long-name entry: 13 UTF-16 characters in three runs around the fields that
// make a short entry reader skip it (attribute 0x0F, no first cluster).
namespace long_entry {
inline constexpr std::size_t kOrdinal = 0;
inline constexpr std::size_t kAttributes = 11;
inline constexpr std::size_t kType = 12;
inline constexpr std::size_t kChecksum = 13;
inline constexpr std::size_t kFirstCluster = 26;
inline constexpr std::size_t kCharsPerEntry = 13;
inline constexpr std::uint8_t kLastOrdinalFlag = 0x40;
inline constexpr std::uint8_t kAttributeValue = 0x0F;
// Byte offset of character slot i (0..12) within the entry.
constexpr std::size_t SlotOffset(std::size_t i) {
  if (i < 5) return 1 + 2 * i;
  if (i < 11) return 14 + 2 * (i - 5);
  return 28 + 2 * (i - 11);
}
// The runs meet the fields exactly: 5 characters before the attributes, 6 between
// the checksum and the first cluster, 2 after it to the entry's end.
static_assert(SlotOffset(4) + 2 == kAttributes && kAttributes == short_entry::kAttributes);
static_assert(SlotOffset(5) == kChecksum + 1 && SlotOffset(10) + 2 == kFirstCluster);
static_assert(SlotOffset(11) == kFirstCluster + 2 && SlotOffset(kCharsPerEntry - 1) + 2 == kDirEntrySize);
}  // namespace long_entry

// The master boot record's partition table: four 16-byte entries before the
// signature.
namespace mbr {
inline constexpr std::size_t kFirstEntry = 446;
inline constexpr std::size_t kEntrySize = 16;
inline constexpr std::size_t kEntries = 4;
inline constexpr std::size_t kEntryType = 4;
inline constexpr std::size_t kEntryStartLba = 8;
inline constexpr std::size_t kSignature = 510;
inline constexpr std::uint8_t kTypeNtfs = 0x07;
inline constexpr std::uint8_t kTypeFat32 = 0x0B;  // FAT32 with CHS addressing
static_assert(kFirstEntry + kEntries * kEntrySize == kSignature && kSignature + 2 == kSectorBytes);
static_assert(kEntryStartLba + 8 == kEntrySize, "the start and the sector count end the entry");
}  // namespace mbr

}  // namespace fat
