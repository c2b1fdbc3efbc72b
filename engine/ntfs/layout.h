// NTFS on-disk layout: every structure the engine reads or writes, as named offsets
// and sizes. Fields are read and written only through the bounded helpers of
// include/Bytes; nothing here is cast onto a disk buffer.
//
// All multi-byte fields are little-endian. Offsets are in bytes from the start of the
// structure named by the namespace.
#pragma once

#include <cstddef>
#include <cstdint>

// Units. They are all signed 64-bit on disk and in memory, but they are different
// things: an LCN numbers a cluster of the volume, a VCN a cluster within one
// attribute, a sector number a 512-byte sector of the volume, a record number a file
// record of $MFT (48 bits of a file reference, the sequence number dropped).
using Lcn = std::int64_t;
using Vcn = std::int64_t;
using SectorNo = std::int64_t;
using RecordNo = std::int64_t;

namespace ntfs {

// Attribute type codes the engine uses.
inline constexpr std::uint32_t kAttrStandardInformation = 0x10;
inline constexpr std::uint32_t kAttrAttributeList = 0x20;
inline constexpr std::uint32_t kAttrFileName = 0x30;
inline constexpr std::uint32_t kAttrVolumeName = 0x60;
inline constexpr std::uint32_t kAttrVolumeInformation = 0x70;
inline constexpr std::uint32_t kAttrData = 0x80;
inline constexpr std::uint32_t kAttrIndexRoot = 0x90;
inline constexpr std::uint32_t kAttrIndexAllocation = 0xA0;
inline constexpr std::uint32_t kAttrBitmap = 0xB0;
inline constexpr std::uint32_t kAttrEnd = 0xFFFFFFFF;

// System file records.
inline constexpr RecordNo kRecordMft = 0;
inline constexpr RecordNo kRecordMftMirr = 1;
inline constexpr RecordNo kRecordLogFile = 2;
inline constexpr RecordNo kRecordVolume = 3;
inline constexpr RecordNo kRecordAttrDef = 4;
inline constexpr RecordNo kRecordRoot = 5;
inline constexpr RecordNo kRecordBitmap = 6;
inline constexpr RecordNo kRecordBoot = 7;
inline constexpr RecordNo kRecordBadClus = 8;
inline constexpr RecordNo kRecordUpCase = 10;
// Records below this number are system files (and the root's own entry).
inline constexpr RecordNo kFirstUserRecord = 12;

// The file record size the engine works with; the update sequence protects each
// 512-byte unit of a record, whatever the device's sector size.
inline constexpr std::uint32_t kRecordSize = 1024;
inline constexpr std::uint32_t kUsaUnit = 512;
// The engine reads every directory index buffer as 4096 bytes.
inline constexpr std::uint32_t kIndexBlockSize = 4096;

// A file reference: 48 bits of record number, 16 bits of sequence number.
inline constexpr RecordNo RecordOfReference(std::uint64_t reference) {
  return static_cast<RecordNo>(reference & 0x0000FFFFFFFFFFFFull);
}

namespace boot {
inline constexpr std::size_t kSize = 512;
inline constexpr std::size_t kOemId = 0x03;  // "NTFS    "
inline constexpr std::size_t kBytesPerSector = 0x0B;
inline constexpr std::size_t kSectorsPerCluster = 0x0D;
inline constexpr std::size_t kReservedSectors = 0x0E;
inline constexpr std::size_t kTotalSectors = 0x28;
inline constexpr std::size_t kMftCluster = 0x30;
inline constexpr std::size_t kMftMirrCluster = 0x38;
inline constexpr std::size_t kFileRecordSize = 0x40;
inline constexpr std::size_t kIndexBufferSize = 0x44;
inline constexpr std::size_t kSerialNumber = 0x48;
inline constexpr std::size_t kEndSignature = 0x1FE;  // 0x55 0xAA
}  // namespace boot

// File record header.
namespace record {
inline constexpr std::size_t kSignature = 0x00;  // "FILE"
inline constexpr std::size_t kUsaOffset = 0x04;
inline constexpr std::size_t kUsaCount = 0x06;
inline constexpr std::size_t kFirstAttribute = 0x14;
inline constexpr std::size_t kFlags = 0x16;
inline constexpr std::size_t kBytesInUse = 0x18;
inline constexpr std::size_t kBytesAllocated = 0x1C;
inline constexpr std::size_t kBaseRecord = 0x20;  // file reference; 0 in a base record
inline constexpr std::size_t kNextAttributeId = 0x28;
// NTFS 3.1 records keep their own number here, and their update sequence array after it.
inline constexpr std::size_t kRecordNumber = 0x2C;
inline constexpr std::uint16_t kFlagInUse = 0x0001;
inline constexpr std::uint16_t kFlagDirectory = 0x0002;
inline constexpr unsigned char kMagic[4] = {'F', 'I', 'L', 'E'};
}  // namespace record

// Attribute header, common part.
namespace attr {
inline constexpr std::size_t kType = 0x00;
inline constexpr std::size_t kLength = 0x04;
inline constexpr std::size_t kNonResident = 0x08;
inline constexpr std::size_t kNameLength = 0x09;
inline constexpr std::size_t kNameOffset = 0x0A;
inline constexpr std::size_t kFlags = 0x0C;
inline constexpr std::size_t kId = 0x0E;
// Attribute lengths are multiples of 8.
inline constexpr std::uint32_t kAlignment = 8;
// The smallest header of each form.
inline constexpr std::size_t kResidentHeaderSize = 0x18;
inline constexpr std::size_t kNonResidentHeaderSize = 0x40;
}  // namespace attr

// Attribute header flags.
namespace attrflags {
inline constexpr std::uint16_t kCompressionMask = 0x00FF;
inline constexpr std::uint16_t kEncrypted = 0x4000;
inline constexpr std::uint16_t kSparse = 0x8000;
}  // namespace attrflags

// $VOLUME_INFORMATION value of $Volume.
namespace volinfo {
inline constexpr std::size_t kFlags = 0x0A;
inline constexpr std::size_t kSize = 0x0C;
inline constexpr std::uint16_t kFlagDirty = 0x0001;
}  // namespace volinfo

// $LogFile: two restart pages at its start, each a restart page header protected by an
// update sequence like a file record, with the restart area at its restart offset.
namespace logfile {
inline constexpr std::size_t kSignature = 0x00;  // "RSTR", or "CHKD" once chkdsk has seen it
inline constexpr std::size_t kUsaOffset = 0x04;
inline constexpr std::size_t kUsaCount = 0x06;
inline constexpr std::size_t kSystemPageSize = 0x10;
inline constexpr std::size_t kLogPageSize = 0x14;
inline constexpr std::size_t kRestartOffset = 0x18;
inline constexpr std::size_t kHeaderSize = 0x1E;  // the update sequence array follows
// The restart area, relative to the restart offset.
inline constexpr std::size_t kCurrentLsn = 0x00;
inline constexpr std::size_t kLogClients = 0x08;
inline constexpr std::size_t kClientInUseList = 0x0C;
inline constexpr std::size_t kAreaFlags = 0x0E;
inline constexpr std::size_t kAreaFixedSize = 0x10;
inline constexpr std::uint16_t kNoClient = 0xFFFF;
inline constexpr std::uint16_t kAreaFlagVolumeClean = 0x0002;
inline constexpr unsigned char kMagicRestart[4] = {'R', 'S', 'T', 'R'};
inline constexpr unsigned char kMagicChecked[4] = {'C', 'H', 'K', 'D'};
}  // namespace logfile

// Standard information value.
namespace stdinfo {
inline constexpr std::size_t kCreationTime = 0x00;
inline constexpr std::size_t kModificationTime = 0x08;
inline constexpr std::size_t kChangeTime = 0x10;
inline constexpr std::size_t kAccessTime = 0x18;
inline constexpr std::size_t kFileAttributes = 0x20;
// The value of the oldest NTFS versions; later ones only add fields after it.
inline constexpr std::size_t kMinimumSize = 0x30;
}  // namespace stdinfo

// File attribute flags, as $STANDARD_INFORMATION and the $FILE_NAME keys keep them.
namespace fileattr {
inline constexpr std::uint32_t kReadOnly = 0x0001;
inline constexpr std::uint32_t kHidden = 0x0002;
inline constexpr std::uint32_t kSystem = 0x0004;
inline constexpr std::uint32_t kArchive = 0x0020;
inline constexpr std::uint32_t kTemporary = 0x0100;
inline constexpr std::uint32_t kReparsePoint = 0x0400;
inline constexpr std::uint32_t kCompressed = 0x0800;
inline constexpr std::uint32_t kEncrypted = 0x4000;
inline constexpr std::uint32_t kDirectory = 0x10000000;  // $FILE_NAME only
}  // namespace fileattr

// Resident attribute header.
namespace resident {
inline constexpr std::size_t kValueLength = 0x10;
inline constexpr std::size_t kValueOffset = 0x14;
}  // namespace resident

// Non-resident attribute header.
namespace nonresident {
inline constexpr std::size_t kFirstVcn = 0x10;
inline constexpr std::size_t kLastVcn = 0x18;
inline constexpr std::size_t kMappingPairsOffset = 0x20;
inline constexpr std::size_t kAllocatedSize = 0x28;
inline constexpr std::size_t kDataSize = 0x30;
inline constexpr std::size_t kInitializedSize = 0x38;
// Only in the longer header of compressed and sparse attributes (pairs at 0x48 on).
inline constexpr std::size_t kCompressedSize = 0x40;
inline constexpr std::size_t kCompressedHeaderSize = 0x48;
}  // namespace nonresident

// File name attribute value; also the key of a directory index entry.
namespace filename {
inline constexpr std::size_t kParent = 0x00;
inline constexpr std::size_t kCreationTime = 0x08;
inline constexpr std::size_t kModificationTime = 0x10;
inline constexpr std::size_t kChangeTime = 0x18;
inline constexpr std::size_t kAccessTime = 0x20;
inline constexpr std::size_t kAllocatedSize = 0x28;
inline constexpr std::size_t kDataSize = 0x30;
inline constexpr std::size_t kFlags = 0x38;
inline constexpr std::size_t kReparse = 0x3C;
inline constexpr std::size_t kNameLength = 0x40;
inline constexpr std::size_t kNamespace = 0x41;
inline constexpr std::size_t kName = 0x42;
inline constexpr std::uint8_t kPosix = 0;
inline constexpr std::uint8_t kWin32 = 1;
inline constexpr std::uint8_t kDos = 2;
inline constexpr std::uint8_t kWin32AndDos = 3;
}  // namespace filename

// Attribute list entry.
namespace attrlist {
inline constexpr std::size_t kType = 0x00;
inline constexpr std::size_t kLength = 0x04;
inline constexpr std::size_t kNameLength = 0x06;
inline constexpr std::size_t kNameOffset = 0x07;
inline constexpr std::size_t kFirstVcn = 0x08;
inline constexpr std::size_t kReference = 0x10;
inline constexpr std::size_t kId = 0x18;
// The fixed part of an entry, before its name.
inline constexpr std::size_t kFixedSize = 0x1A;
}  // namespace attrlist

// The index header that an index root and an index buffer both hold: where the node's
// entries begin and end, counted from the header.
namespace indexheader {
inline constexpr std::size_t kFirstEntry = 0x00;
inline constexpr std::size_t kBytesInUse = 0x04;
inline constexpr std::size_t kBytesAllocated = 0x08;
inline constexpr std::size_t kFlags = 0x0C;
inline constexpr std::size_t kSize = 0x10;
}  // namespace indexheader

// Index root value ($I30 of a directory): an index header at 0x10.
namespace indexroot {
inline constexpr std::size_t kIndexBlockSize = 0x08;
inline constexpr std::size_t kClustersPerBlock = 0x0C;
inline constexpr std::size_t kHeader = 0x10;
inline constexpr std::size_t kFirstEntry = 0x10;  // relative to the header
inline constexpr std::size_t kBytesInUse = 0x14;  // relative to the header
inline constexpr std::size_t kFlags = 0x1C;       // 1: index buffers exist
inline constexpr std::uint8_t kHasIndexBuffers = 1;
static_assert(kFirstEntry == kHeader + indexheader::kFirstEntry);
static_assert(kBytesInUse == kHeader + indexheader::kBytesInUse);
static_assert(kFlags == kHeader + indexheader::kFlags);
}  // namespace indexroot

// Index buffer ("INDX" block): an index header at 0x18.
namespace indx {
inline constexpr std::size_t kSignature = 0x00;
inline constexpr std::size_t kUsaOffset = 0x04;
inline constexpr std::size_t kUsaCount = 0x06;
inline constexpr std::size_t kVcn = 0x10;
inline constexpr std::size_t kHeader = 0x18;
inline constexpr std::size_t kFirstEntry = 0x18;  // relative to the header
inline constexpr std::size_t kBytesInUse = 0x1C;  // relative to the header
inline constexpr unsigned char kMagic[4] = {'I', 'N', 'D', 'X'};
static_assert(kFirstEntry == kHeader + indexheader::kFirstEntry);
static_assert(kBytesInUse == kHeader + indexheader::kBytesInUse);
}  // namespace indx

// Index entry, in an index root or an index buffer.
namespace indexentry {
inline constexpr std::size_t kReference = 0x00;
inline constexpr std::size_t kLength = 0x08;
inline constexpr std::size_t kKeyLength = 0x0A;
inline constexpr std::size_t kFlags = 0x0C;
inline constexpr std::size_t kKey = 0x10;
inline constexpr std::uint16_t kFlagSubnode = 0x01;  // the last 8 bytes are the child's VCN
inline constexpr std::uint16_t kFlagLast = 0x02;
// An entry of at most this length with no key ends its node.
inline constexpr std::uint16_t kLastEntryMaxLength = 24;
}  // namespace indexentry

}  // namespace ntfs
