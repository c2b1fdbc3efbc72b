// What the platform layer must know of an unmounted NTFS volume: its free clusters
// (from $Bitmap) and its label (from $Volume). The on-disk rules are the engine's
// format core (the layout, the size bytes, the file record checks with their update
// sequence, the attribute walk, the mapping pairs); this file only reads through a
// descriptor. Every byte comes from the disk and is checked before it is used.
#include "platform/posix/posix.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "Bytes"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/bootfields.h"
#include "engine/ntfs/filerecord.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mappingpairs.h"

namespace plat::posix {

namespace {

constexpr std::uint32_t kSectorBytes = 512;
constexpr std::size_t kChunkBytes = 1 << 20;
// The first NTFS 3.1 update sequence array offset: a record whose array lies there
// or later carries its own number before it.
constexpr std::size_t kUsaOffset31 = ntfs::record::kRecordNumber + 4;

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

bool ReadGeometry(int fd, Geometry& g) {
  std::byte sector[kSectorBytes];
  if (!ReadAt(fd, 0, sector, sizeof sector)) return false;
  const bytes::Span boot = bytes::View(sector, sizeof sector);
  if (!bytes::Equals(boot, ntfs::boot::kOemId, "NTFS    ", 8)) return false;
  // The engine moves 512-byte sectors; a volume with other sectors is not ours.
  if (bytes::ReadOr<std::uint16_t>(boot, ntfs::boot::kBytesPerSector, 0) != kSectorBytes) return false;
  const std::uint8_t spc = bytes::ReadOr<std::uint8_t>(boot, ntfs::boot::kSectorsPerCluster, 0);
  if (!IsPowerOfTwo(spc) || spc > 128) return false;
  const std::int64_t total_sectors = bytes::ReadOr<std::int64_t>(boot, ntfs::boot::kTotalSectors, -1);
  const std::int64_t mft_lcn = bytes::ReadOr<std::int64_t>(boot, ntfs::boot::kMftCluster, -1);
  if (total_sectors <= 0 || total_sectors > std::numeric_limits<std::int64_t>::max() / kSectorBytes) return false;

  g.sectors_per_cluster = spc;
  g.cluster_bytes = static_cast<std::int64_t>(spc) * kSectorBytes;
  g.total_clusters = total_sectors / spc;
  g.volume_bytes = total_sectors * kSectorBytes;
  if (g.total_clusters <= 0 || mft_lcn < 0 || mft_lcn >= g.total_clusters) return false;
  g.mft_offset = mft_lcn * g.cluster_bytes;

  const std::int32_t record = DecodeNtfsSizeByte(bytes::ReadOr<std::int8_t>(boot, ntfs::boot::kFileRecordSize, 0),
                                                 spc, kSectorBytes, static_cast<std::int32_t>(ntfs::kRecordSize));
  if (record < 1024 || record > 4096 || record % kSectorBytes != 0) return false;
  g.record_bytes = static_cast<std::uint32_t>(record);
  return true;
}

// Reads one of the first records of $MFT, which mkntfs and Windows keep in its first
// extent: a whole, unprotected file record that is in use.
bool ReadSystemRecord(int fd, const Geometry& g, std::int64_t number, std::vector<std::byte>& rec) {
  std::int64_t offset = 0;
  if (__builtin_add_overflow(g.mft_offset, number * g.record_bytes, &offset)) return false;
  if (offset > g.volume_bytes - g.record_bytes) return false;
  rec.assign(g.record_bytes, std::byte{0});
  if (!ReadAt(fd, offset, rec.data(), rec.size())) return false;
  if (!UnfixupRecord(rec.data(), g.record_bytes)) return false;
  const bytes::Span span(rec.data(), rec.size());
  if ((bytes::ReadOr<std::uint16_t>(span, ntfs::record::kFlags, 0) & ntfs::record::kFlagInUse) == 0) return false;
  // Records written by NTFS 3.1 carry their own number; older ones have the update
  // sequence array there instead.
  if (bytes::ReadOr<std::uint16_t>(span, ntfs::record::kUsaOffset, 0) >= kUsaOffset31 &&
      bytes::ReadOr<std::uint32_t>(span, ntfs::record::kRecordNumber, 0) != number)
    return false;
  return true;
}

// Looks for the first unnamed attribute of a type; `found` stays empty when the record
// has none. A damaged chain fails the walk (false) instead of running off the record.
bool FindUnnamedAttribute(bytes::MutableSpan rec, std::uint32_t type, Attribute& found) {
  found = Attribute();
  const bytes::MutableSpan used = RecordInUse(rec);
  std::size_t at = bytes::ReadOr<std::uint16_t>(rec, ntfs::record::kFirstAttribute, 0);
  for (;;) {
    Attribute attribute;
    switch (AttributeAt(used, at, &attribute)) {
      case AttrStep::kEnd:
        return true;
      case AttrStep::kDamaged:
        return false;
      case AttrStep::kAttribute:
        break;
    }
    if (attribute.Type() == type && attribute.NameLength() == 0) {
      found = attribute;
      return true;
    }
    at += attribute.Length();
  }
}

// The runs of a non-resident attribute on the volume. A sparse run, an empty run or a
// run past the last cluster fails the whole list: $Bitmap has none on a sound volume.
bool DecodeRuns(const Attribute& attr, const Geometry& g, std::vector<RunEntry>& runs) {
  const std::size_t at = attr.MappingPairsOffset();
  if (at < ntfs::attr::kNonResidentHeaderSize || at > attr.Bytes().size()) return false;
  if (DecodeMappingPairs(attr.Bytes().subspan(at), &runs) != PairsDecode::kDone || runs.empty()) return false;
  return std::all_of(runs.begin(), runs.end(), [&](const RunEntry& run) {
    return run.Lcn >= 0 && run.Length > 0 && run.Lcn < g.total_clusters && run.Length <= g.total_clusters - run.Lcn;
  });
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
bool CountAllocatedNonResident(int fd, const Attribute& attr, const Geometry& g, std::int64_t& allocated) {
  if (attr.FirstVcn() != 0) return false;
  const std::int64_t data_size = attr.DataSize();
  const std::int64_t init_size = attr.InitializedSize();
  const std::int64_t needed = (g.total_clusters + 7) / 8;
  if (data_size < needed || init_size < 0 || init_size > data_size) return false;
  std::vector<RunEntry> runs;
  if (!DecodeRuns(attr, g, runs)) return false;

  const std::int64_t readable = std::min(needed, init_size);
  std::vector<std::byte> chunk(static_cast<std::size_t>(std::min<std::int64_t>(kChunkBytes, readable)));
  std::int64_t done = 0;  // bitmap bytes counted
  allocated = 0;
  for (const RunEntry& run : runs) {
    if (done >= readable) break;
    std::int64_t run_bytes = run.Length * g.cluster_bytes;  // fits: clusters <= total
    std::int64_t disk = run.Lcn * g.cluster_bytes;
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

bool CountAllocated(int fd, const Attribute& attr, const Geometry& g, std::int64_t& allocated) {
  if (attr.IsNonResident()) return CountAllocatedNonResident(fd, attr, g, allocated);
  const bytes::Span value = attr.Value();
  const std::int64_t needed = (g.total_clusters + 7) / 8;
  if (value.size() != attr.ValueLength() || static_cast<std::int64_t>(value.size()) < needed) return false;
  allocated = CountSetBits(value, g.total_clusters);
  return true;
}

}  // namespace

bool CountNtfsFreeClusters(int fd, NtfsSpace& space) {
  Geometry g;
  if (!ReadGeometry(fd, g)) return false;
  std::vector<std::byte> rec;
  if (!ReadSystemRecord(fd, g, ntfs::kRecordBitmap, rec)) return false;
  Attribute data;
  if (!FindUnnamedAttribute(rec, ntfs::kAttrData, data) || !data) return false;
  std::int64_t allocated = 0;
  if (!CountAllocated(fd, data, g, allocated)) return false;
  space.total_clusters = g.total_clusters;
  space.free_clusters = g.total_clusters - allocated;
  space.sectors_per_cluster = g.sectors_per_cluster;
  return true;
}

std::optional<std::u16string> ReadNtfsLabel(int fd) {
  Geometry g;
  if (!ReadGeometry(fd, g)) return std::nullopt;
  std::vector<std::byte> rec;
  if (!ReadSystemRecord(fd, g, ntfs::kRecordVolume, rec)) return std::nullopt;
  Attribute attr;
  if (!FindUnnamedAttribute(rec, ntfs::kAttrVolumeName, attr)) return std::nullopt;
  // A volume that was never given a name may have no $VOLUME_NAME at all.
  if (!attr) return std::u16string();
  if (attr.IsNonResident()) return std::nullopt;
  const bytes::Span value = attr.Value();
  if (value.size() != attr.ValueLength() || value.size() % 2 != 0) return std::nullopt;
  std::u16string label(value.size() / 2, u'\0');
  for (std::size_t i = 0; i < label.size(); ++i)
    label[i] = static_cast<char16_t>(bytes::ReadOr<std::uint16_t>(value, 2 * i, 0));
  return label;
}

}  // namespace plat::posix
