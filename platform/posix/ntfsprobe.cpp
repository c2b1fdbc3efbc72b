// A small, self-contained NTFS reader for what the platform layer must know of an
// unmounted NTFS volume: its free clusters (from $Bitmap) and its label (from
// $Volume). Every byte comes from the disk and is checked before it is used.
#include "platform/posix/posix.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "Bytes"

namespace plat::posix {

namespace {

constexpr std::uint32_t kSectorBytes = 512;
constexpr std::int64_t kBitmapRecord = 6;
constexpr std::int64_t kVolumeRecord = 3;
constexpr std::uint32_t kAttrVolumeName = 0x60;
constexpr std::uint32_t kAttrData = 0x80;
constexpr std::uint32_t kAttrEnd = 0xFFFFFFFFu;
constexpr std::size_t kChunkBytes = 1 << 20;

// Boot sector fields.
constexpr std::size_t kBootOem = 0x03;
constexpr std::size_t kBootBytesPerSector = 0x0B;
constexpr std::size_t kBootSectorsPerCluster = 0x0D;
constexpr std::size_t kBootTotalSectors = 0x28;
constexpr std::size_t kBootMftLcn = 0x30;
constexpr std::size_t kBootRecordSize = 0x40;

// File record header fields.
constexpr std::size_t kRecUsaOffset = 0x04;
constexpr std::size_t kRecUsaCount = 0x06;
constexpr std::size_t kRecAttrOffset = 0x14;
constexpr std::size_t kRecFlags = 0x16;
constexpr std::size_t kRecBytesInUse = 0x18;
constexpr std::size_t kRecNumber = 0x2C;
// The update sequence array follows the fixed header: at 0x2A in NTFS 1.2 records,
// at 0x30 (after the record's own number) in NTFS 3.1 ones.
constexpr std::size_t kRecUsaMinOffset = 0x2A;
constexpr std::size_t kRecUsaOffset31 = 0x30;
constexpr std::uint16_t kRecInUse = 0x0001;

// Attribute header fields.
constexpr std::size_t kAttrType = 0x00;
constexpr std::size_t kAttrLength = 0x04;
constexpr std::size_t kAttrNonResident = 0x08;
constexpr std::size_t kAttrNameLength = 0x09;
constexpr std::size_t kAttrValueLength = 0x10;  // resident
constexpr std::size_t kAttrValueOffset = 0x14;  // resident
constexpr std::size_t kAttrStartVcn = 0x10;     // non-resident
constexpr std::size_t kAttrRunsOffset = 0x20;   // non-resident
constexpr std::size_t kAttrDataSize = 0x30;     // non-resident
constexpr std::size_t kAttrInitSize = 0x38;     // non-resident
constexpr std::size_t kAttrNonResidentHeader = 0x40;

struct Geometry {
  std::uint32_t sectors_per_cluster = 0;
  std::int64_t cluster_bytes = 0;
  std::int64_t total_clusters = 0;
  std::int64_t volume_bytes = 0;
  std::int64_t mft_offset = 0;  // byte offset of $MFT's first cluster
  std::uint32_t record_bytes = 0;
};

// pread of exactly `size` bytes at an absolute offset.
bool ReadAt(int fd, std::int64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// File record size: a negative byte is a power of two in bytes, a positive one a
// count of clusters.
std::int64_t DecodeRecordSize(std::int8_t v, std::int64_t cluster_bytes) {
  if (v < 0) return v < -31 ? 0 : std::int64_t{1} << -v;
  return static_cast<std::int64_t>(v) * cluster_bytes;
}

bool ReadGeometry(int fd, Geometry& g) {
  std::byte sector[kSectorBytes];
  if (!ReadAt(fd, 0, sector, sizeof sector)) return false;
  const bytes::Span boot = bytes::View(sector, sizeof sector);
  if (!bytes::Equals(boot, kBootOem, "NTFS    ", 8)) return false;
  // The engine moves 512-byte sectors; a volume with other sectors is not ours.
  if (bytes::ReadOr<std::uint16_t>(boot, kBootBytesPerSector, 0) != kSectorBytes) return false;
  const std::uint8_t spc = bytes::ReadOr<std::uint8_t>(boot, kBootSectorsPerCluster, 0);
  if (!IsPowerOfTwo(spc) || spc > 128) return false;
  const std::int64_t total_sectors = bytes::ReadOr<std::int64_t>(boot, kBootTotalSectors, -1);
  const std::int64_t mft_lcn = bytes::ReadOr<std::int64_t>(boot, kBootMftLcn, -1);
  if (total_sectors <= 0 || total_sectors > std::numeric_limits<std::int64_t>::max() / kSectorBytes) return false;

  g.sectors_per_cluster = spc;
  g.cluster_bytes = static_cast<std::int64_t>(spc) * kSectorBytes;
  g.total_clusters = total_sectors / spc;
  g.volume_bytes = total_sectors * kSectorBytes;
  if (g.total_clusters <= 0 || mft_lcn < 0 || mft_lcn >= g.total_clusters) return false;
  g.mft_offset = mft_lcn * g.cluster_bytes;

  const std::int64_t record = DecodeRecordSize(bytes::ReadOr<std::int8_t>(boot, kBootRecordSize, 0), g.cluster_bytes);
  if (record < 1024 || record > 4096 || record % kSectorBytes != 0) return false;
  g.record_bytes = static_cast<std::uint32_t>(record);
  return true;
}

// Undoes the update sequence: the last two bytes of every 512-byte block were replaced
// by the sequence number when the record was written; a block whose bytes differ was
// torn and the record cannot be trusted.
bool ApplyFixups(bytes::MutableSpan rec) {
  const bytes::Span in(rec.data(), rec.size());
  const std::uint16_t usa_offset = bytes::ReadOr<std::uint16_t>(in, kRecUsaOffset, 0);
  const std::uint16_t usa_count = bytes::ReadOr<std::uint16_t>(in, kRecUsaCount, 0);
  const std::size_t blocks = rec.size() / kSectorBytes;
  if (usa_count != blocks + 1 || usa_offset < kRecUsaMinOffset || usa_offset % 2 != 0) return false;
  if (!bytes::Fits(rec.size(), usa_offset, std::size_t{usa_count} * 2)) return false;
  const std::uint16_t usn = bytes::ReadOr<std::uint16_t>(in, usa_offset, 0);
  for (std::size_t i = 1; i <= blocks; ++i) {
    const std::size_t tail = i * kSectorBytes - 2;
    if (bytes::ReadOr<std::uint16_t>(in, tail, 0) != usn) return false;
    bytes::Write<std::uint16_t>(rec, tail, bytes::ReadOr<std::uint16_t>(in, usa_offset + 2 * i, 0));
  }
  return true;
}

// Reads one of the first records of $MFT, which mkntfs and Windows keep in its first
// extent, and checks its header.
bool ReadSystemRecord(int fd, const Geometry& g, std::int64_t number, std::vector<std::byte>& rec) {
  std::int64_t offset = 0;
  if (__builtin_add_overflow(g.mft_offset, number * g.record_bytes, &offset)) return false;
  if (offset > g.volume_bytes - g.record_bytes) return false;
  rec.assign(g.record_bytes, std::byte{0});
  if (!ReadAt(fd, offset, rec.data(), rec.size())) return false;
  const bytes::MutableSpan span(rec.data(), rec.size());
  if (!bytes::Equals(span, 0, "FILE", 4)) return false;
  if (!ApplyFixups(span)) return false;
  if ((bytes::ReadOr<std::uint16_t>(span, kRecFlags, 0) & kRecInUse) == 0) return false;
  // Records written by NTFS 3.1 carry their own number; older ones have the update
  // sequence array there instead.
  if (bytes::ReadOr<std::uint16_t>(span, kRecUsaOffset, 0) >= kRecUsaOffset31 &&
      bytes::ReadOr<std::uint32_t>(span, kRecNumber, 0) != number)
    return false;
  return true;
}

// An attribute found in a record: its bytes, bounded by its own length.
using Attribute = bytes::Span;

// Looks for the first unnamed attribute of a type; `found` stays empty when the record
// has none. Every length is checked against the bytes in use, so a damaged chain fails
// the walk (false) instead of running off the record.
bool FindUnnamedAttribute(bytes::Span rec, std::uint32_t type, std::optional<Attribute>& found) {
  found.reset();
  const std::uint32_t in_use = bytes::ReadOr<std::uint32_t>(rec, kRecBytesInUse, 0);
  if (in_use > rec.size()) return false;
  const bytes::Span used = rec.first(in_use);
  // Attributes follow the update sequence array, 8-byte aligned.
  const std::size_t usa_end = bytes::ReadOr<std::uint16_t>(rec, kRecUsaOffset, 0) +
                              std::size_t{2} * bytes::ReadOr<std::uint16_t>(rec, kRecUsaCount, 0);
  std::size_t at = bytes::ReadOr<std::uint16_t>(rec, kRecAttrOffset, 0);
  if (at < usa_end || at % 8 != 0) return false;
  for (;;) {
    const auto attr_type = bytes::U32(used, at + kAttrType);
    if (!attr_type) return false;
    if (*attr_type == kAttrEnd) return true;
    const auto length = bytes::U32(used, at + kAttrLength);
    if (!length || *length == 0 || *length % 8 != 0 || !bytes::Fits(used.size(), at, *length)) return false;
    const Attribute attr = used.subspan(at, *length);
    if (*attr_type == type && bytes::ReadOr<std::uint8_t>(attr, kAttrNameLength, 1) == 0) {
      found = attr;
      return true;
    }
    at += *length;
  }
}

// The value of a resident attribute.
std::optional<bytes::Span> ResidentValue(Attribute attr) {
  if (bytes::ReadOr<std::uint8_t>(attr, kAttrNonResident, 1) != 0) return std::nullopt;
  const auto length = bytes::U32(attr, kAttrValueLength);
  const auto offset = bytes::U16(attr, kAttrValueOffset);
  if (!length || !offset || !bytes::Fits(attr.size(), *offset, *length)) return std::nullopt;
  return attr.subspan(*offset, *length);
}

// One extent of a non-resident attribute on the volume.
struct Run {
  std::int64_t lcn = 0;
  std::int64_t clusters = 0;
};

// Little-endian integer of 1..8 bytes, sign-extended when `is_signed`.
std::optional<std::int64_t> ReadVarInt(bytes::Span b, std::size_t at, unsigned width, bool is_signed) {
  if (width == 0 || width > 8 || !bytes::Fits(b.size(), at, width)) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{std::to_integer<std::uint8_t>(b[at + i])} << (8 * i);
  if (is_signed && width < 8 && (v >> (8 * width - 1)) != 0) v |= ~std::uint64_t{0} << (8 * width);
  return static_cast<std::int64_t>(v);
}

// Decodes mapping pairs into runs on the volume. A sparse run, a negative LCN or a run
// past the last cluster fails the whole list: $Bitmap has none on a sound volume.
bool DecodeRuns(Attribute attr, const Geometry& g, std::vector<Run>& runs) {
  std::size_t at = bytes::ReadOr<std::uint16_t>(attr, kAttrRunsOffset, 0);
  if (at < kAttrNonResidentHeader) return false;
  std::int64_t lcn = 0;
  for (;;) {
    const auto header = bytes::U8(attr, at);
    if (!header) return false;
    if (*header == 0) return true;
    const unsigned length_bytes = *header & 0x0F;
    const unsigned offset_bytes = *header >> 4;
    if (length_bytes == 0 || length_bytes > 8 || offset_bytes == 0 || offset_bytes > 8) return false;
    const auto clusters = ReadVarInt(attr, at + 1, length_bytes, false);
    const auto delta = ReadVarInt(attr, at + 1 + length_bytes, offset_bytes, true);
    if (!clusters || !delta || *clusters <= 0) return false;
    if (__builtin_add_overflow(lcn, *delta, &lcn)) return false;
    if (lcn < 0 || lcn >= g.total_clusters || *clusters > g.total_clusters - lcn) return false;
    runs.push_back(Run{lcn, *clusters});
    at += 1 + length_bytes + offset_bytes;
  }
}

// Counts the set bits among the first `bits` bits of a little-endian bit array
// (cluster n is bit n % 8 of byte n / 8).
std::int64_t CountSetBits(bytes::Span b, std::int64_t bits) {
  const std::size_t whole_bytes = static_cast<std::size_t>(bits / 8);
  std::int64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= whole_bytes; i += 8) count += std::popcount(bytes::ReadOr<std::uint64_t>(b, i, 0));
  for (; i < whole_bytes; ++i) count += std::popcount(bytes::ReadOr<std::uint8_t>(b, i, 0));
  const unsigned rest = static_cast<unsigned>(bits % 8);
  if (rest != 0) count += std::popcount(static_cast<std::uint8_t>(bytes::ReadOr<std::uint8_t>(b, i, 0) & ((1u << rest) - 1)));
  return count;
}

// Sums the allocated clusters of a non-resident bitmap, reading its runs in chunks.
// Bytes past the initialized size read as zeros, as NTFS defines them.
bool CountAllocatedNonResident(int fd, Attribute attr, const Geometry& g, std::int64_t& allocated) {
  if (bytes::ReadOr<std::int64_t>(attr, kAttrStartVcn, -1) != 0) return false;
  const std::int64_t data_size = bytes::ReadOr<std::int64_t>(attr, kAttrDataSize, -1);
  const std::int64_t init_size = bytes::ReadOr<std::int64_t>(attr, kAttrInitSize, -1);
  const std::int64_t needed = (g.total_clusters + 7) / 8;
  if (data_size < needed || init_size < 0 || init_size > data_size) return false;
  std::vector<Run> runs;
  if (!DecodeRuns(attr, g, runs)) return false;

  const std::int64_t readable = std::min(needed, init_size);
  std::vector<std::byte> chunk(kChunkBytes);
  std::int64_t done = 0;  // bitmap bytes counted
  allocated = 0;
  for (const Run& run : runs) {
    if (done >= readable) break;
    std::int64_t run_bytes = run.clusters * g.cluster_bytes;  // fits: clusters <= total
    std::int64_t disk = run.lcn * g.cluster_bytes;
    while (run_bytes > 0 && done < readable) {
      const std::int64_t n = std::min({run_bytes, readable - done, static_cast<std::int64_t>(kChunkBytes)});
      if (!ReadAt(fd, disk, chunk.data(), static_cast<std::size_t>(n))) return false;
      const std::int64_t bits_left = g.total_clusters - done * 8;
      allocated += CountSetBits(bytes::View(chunk.data(), static_cast<std::size_t>(n)), std::min(bits_left, n * 8));
      done += n;
      disk += n;
      run_bytes -= n;
    }
  }
  // Runs that end before the initialized size leave part of the bitmap unread.
  return done >= readable;
}

bool CountAllocated(int fd, Attribute attr, const Geometry& g, std::int64_t& allocated) {
  if (bytes::ReadOr<std::uint8_t>(attr, kAttrNonResident, 1) != 0)
    return CountAllocatedNonResident(fd, attr, g, allocated);
  const auto value = ResidentValue(attr);
  const std::int64_t needed = (g.total_clusters + 7) / 8;
  if (!value || static_cast<std::int64_t>(value->size()) < needed) return false;
  allocated = CountSetBits(*value, g.total_clusters);
  return true;
}

}  // namespace

bool CountNtfsFreeClusters(int fd, NtfsSpace& space) {
  Geometry g;
  if (!ReadGeometry(fd, g)) return false;
  std::vector<std::byte> rec;
  if (!ReadSystemRecord(fd, g, kBitmapRecord, rec)) return false;
  std::optional<Attribute> data;
  if (!FindUnnamedAttribute(bytes::View(rec.data(), rec.size()), kAttrData, data) || !data) return false;
  std::int64_t allocated = 0;
  if (!CountAllocated(fd, *data, g, allocated)) return false;
  space.total_clusters = g.total_clusters;
  space.free_clusters = g.total_clusters - allocated;
  space.sectors_per_cluster = g.sectors_per_cluster;
  return true;
}

std::optional<std::u16string> ReadNtfsLabel(int fd) {
  Geometry g;
  if (!ReadGeometry(fd, g)) return std::nullopt;
  std::vector<std::byte> rec;
  if (!ReadSystemRecord(fd, g, kVolumeRecord, rec)) return std::nullopt;
  std::optional<Attribute> attr;
  if (!FindUnnamedAttribute(bytes::View(rec.data(), rec.size()), kAttrVolumeName, attr)) return std::nullopt;
  // A volume that was never given a name may have no $VOLUME_NAME at all.
  if (!attr) return std::u16string();
  const auto value = ResidentValue(*attr);
  if (!value || value->size() % 2 != 0) return std::nullopt;
  std::u16string label(value->size() / 2, u'\0');
  for (std::size_t i = 0; i < label.size(); ++i) label[i] = static_cast<char16_t>(bytes::ReadOr<std::uint16_t>(*value, 2 * i, 0));
  return label;
}

}  // namespace plat::posix
