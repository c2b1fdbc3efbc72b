// Fuzzes a whole conversion: the engine steps that follow the conversion's checks
// (the consistency check, the space check and shrink, the index tree and the FAT32
// build, through the sequence the conversion runs) over a small NTFS volume made of
// the input, twice in a row, each run writing into a copy of its own of the sectors
// it changes. Every transfer must stay inside the volume the boot sector describes
// (its sectors and the backup boot sector behind them); one outside is a finding.
// Both runs must agree on the outcome and the number of writes (nothing of one
// conversion may steer the next), and a run that answers success must leave a FAT32
// boot sector, a failed one an NTFS one.
//
// The input is a sparse volume: the metadata sectors of an image (make-seeds cuts
// them from a mkntfs volume of about 36 MiB at 512-byte clusters: boot sectors, $MFT,
// $MFTMirr, $Bitmap, index blocks, attribute lists; no file data) behind a table
// that says where they lie; every other sector reads as zeros. Only the sectors the
// input carries and the ones a run writes are held in memory.
//
//   offset 0   "QVOL"
//          4   u32 sectors of the device (the volume and its backup boot sector)
//          8   u32 number of extents E (at most kMaxExtents)
//         12   u32 zero
//         16   E x {u32 first sector, u32 sector count}
//   16 + 8E    the extents' sectors, one after another; a short tail reads as zeros
//
// The custom mutator leaves the header and the table alone most of the time and
// mutates one record-sized or index-block-sized window of the sectors, then puts the
// update sequence number back at the end of each sector of a FILE or INDX block in
// it, so that mutated records get past their fixups and reach the parsers behind.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/fat/fatsize.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsbit.h"
#include "engine/ntfs/ntfscheck.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/operation.h"
#include "enginesteps.h"
#include "fuzzsupport.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

constexpr std::size_t kHeaderBytes = 16;
constexpr std::uint32_t kMaxExtents = 4096;
// 80 MiB: room for the seeds' volume and a boot sector that claims more.
constexpr std::uint32_t kMaxDeviceSectors = 80 * 2048;

struct Extent {
  std::uint32_t First;
  std::uint32_t Count;
};

// The header and the table of an input, or false when it is not one.
bool ParseTable(const std::uint8_t* data, std::size_t size, std::uint32_t* device_sectors,
                std::vector<Extent>* extents) {
  const bytes::Span in = bytes::View(data, size);
  if (size < kHeaderBytes || std::memcmp(data, "QVOL", 4) != 0) return false;
  *device_sectors = bytes::ReadOr<std::uint32_t>(in, 4, 0);
  const std::uint32_t count = bytes::ReadOr<std::uint32_t>(in, 8, 0);
  if (*device_sectors < 2 || *device_sectors > kMaxDeviceSectors || count > kMaxExtents ||
      size < kHeaderBytes + std::size_t{count} * 8)
    return false;
  extents->clear();
  for (std::uint32_t i = 0; i < count; ++i)
    extents->push_back({bytes::ReadOr<std::uint32_t>(in, kHeaderBytes + i * 8, 0),
                        bytes::ReadOr<std::uint32_t>(in, kHeaderBytes + i * 8 + 4, 0)});
  return true;
}

using Sector = std::array<std::uint8_t, kSectorSize>;

// The volume the input describes, sparse: the extents' sectors (clipped to the
// device) by number; every other sector reads as zeros. Only what the input holds is
// kept, so that an input costs what it carries and not the tens of MiB of the device
// it describes.
class SparseDevice {
 public:
  SparseDevice(const std::uint8_t* data, std::size_t size, std::uint32_t device_sectors,
               const std::vector<Extent>& extents)
      : m_Sectors(device_sectors) {
    std::size_t at = kHeaderBytes + extents.size() * 8;
    for (const Extent& e : extents) {
      for (std::uint32_t i = 0; i < e.Count && at < size; ++i, at += kSectorSize) {
        const std::uint64_t sector = std::uint64_t{e.First} + i;
        if (sector >= device_sectors) continue;
        // A later extent over the same sector wins; a short tail keeps what lay
        // behind it.
        const auto [it, added] = m_Data.try_emplace(static_cast<std::int64_t>(sector));
        if (added) it->second.fill(0);
        std::memcpy(it->second.data(), data + at, std::min<std::size_t>(kSectorSize, size - at));
      }
    }
  }
  std::int64_t Sectors() const { return m_Sectors; }
  // The sector's bytes, or null for a sector of zeros.
  const std::uint8_t* Find(std::int64_t sector) const {
    const auto it = m_Data.find(sector);
    return it != m_Data.end() ? it->second.data() : nullptr;
  }

 private:
  std::int64_t m_Sectors;
  std::unordered_map<std::int64_t, Sector> m_Data;
};

// Sector access to the volume in memory. A transfer must lie inside the volume the
// boot sector describes: its sectors and the backup boot sector behind them. When
// the boot sector claims more than the device holds, the transfers past the device
// fail as they would on a disk; within it, any transfer outside the volume is a
// finding. Writes go to the object's own copy of the sectors they change, so that
// every run starts from the device as the input describes it.
class VolumeIO final : public IO {
 public:
  VolumeIO(const SparseDevice* device, std::int64_t volume_sectors)
      : m_Device(device), m_Limit(volume_sectors) {}

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    if (!Check("read", sector, count)) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < count; ++i) {
      const std::uint8_t* from = At(sector + i);
      if (from != nullptr) {
        std::memcpy(out + i * kSectorSize, from, kSectorSize);
      } else {
        std::memset(out + i * kSectorSize, 0, kSectorSize);
      }
    }
    return 1;
  }
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override {
    if (!Check("write", sector, count)) return 0;
    ++writes;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < count; ++i)
      std::memcpy(m_Written[sector + i].data(), in + i * kSectorSize, kSectorSize);
    return 1;
  }
  int DeviceControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*,
                    void*) override {
    return 0;
  }
  plat::Handle GetHandle() override { return plat::kInvalidHandle; }
  int Flush() override { return 1; }

  // Sector 0 as the volume shows it now.
  Sector BootSector() const {
    Sector boot{};
    if (const std::uint8_t* from = At(0)) std::memcpy(boot.data(), from, kSectorSize);
    return boot;
  }

  std::int64_t writes = 0;

 private:
  const std::uint8_t* At(std::int64_t sector) const {
    const auto written = m_Written.find(sector);
    return written != m_Written.end() ? written->second.data() : m_Device->Find(sector);
  }

  bool Check(const char* what, std::int64_t sector, std::int64_t count) const {
    const std::int64_t device = m_Device->Sectors();
    const bool in_device = sector >= 0 && count >= 0 && sector <= device && count <= device - sector;
    const bool in_volume = sector >= 0 && count >= 0 && sector <= m_Limit && count <= m_Limit - sector;
    if (in_volume && in_device) return true;
    // Past the end of a device that is smaller than its boot sector says: a failed
    // transfer, as on a disk.
    if (in_volume) return false;
    std::fprintf(
        stderr, "fuzz finding: a %s of %lld sectors at sector %lld, outside the volume of %lld sectors\n",
        what, static_cast<long long>(count), static_cast<long long>(sector), static_cast<long long>(m_Limit));
    std::abort();
  }

  const SparseDevice* m_Device;
  std::int64_t m_Limit;
  std::unordered_map<std::int64_t, Sector> m_Written;
};

// What the conversion operation knows of the volume when the engine steps begin, or
// false where it would stop before them: a boot sector that is not NTFS or has a
// geometry the engine refuses, a cluster size that must grow first (that step is
// not fuzzed here), a cluster count that FAT32 cannot have (the operation refuses it
// before the lock: a boot sector that claims a volume of terabytes would have the
// steps size their cluster tables by it), or a volume whose free clusters cannot be
// counted.
struct Facts {
  std::int64_t total_sectors = 0;
  std::uint16_t sectors_per_cluster = 0;
  std::int64_t free_sectors = 0;
  std::int64_t used_records = 0;
};

bool ReadFacts(IO* io, Facts* f) {
  NtfsDbrInfo info;
  if (!ReadNtfsBootSector(io, &info)) return false;
  if (info.BytesPerSector != 512 || info.FileRecordSize != 1024 || info.IndexBufferSize != 4096) return false;
  if (info.SectorsPerCluster == 0 || info.TotalSectors <= 0) return false;
  if (static_cast<int>(info.SectorsPerCluster) < MinimumClusterTable(info.TotalSectors)) return false;
  const std::int64_t fat32_clusters = EstimatedFat32DataClusters(info.TotalSectors, info.SectorsPerCluster);
  if (fat32_clusters < kFat32MinClusters || fat32_clusters > kFat32MaxClusters) return false;
  f->total_sectors = info.TotalSectors;
  f->sectors_per_cluster = info.SectorsPerCluster;
  const std::int64_t clusters = info.TotalSectors / info.SectorsPerCluster;
  // The POSIX layer counts an unmounted volume's free clusters from its $Bitmap.
  CNtfsClusMgr bitmap;
  if (!bitmap.Init(io, info.SectorsPerCluster, clusters)) return false;
  f->free_sectors = (clusters - bitmap.UsedClusterCount()) * info.SectorsPerCluster;
  MftBitmap records;
  if (records.Init(io, info.SectorsPerCluster)) {
    for (const RecordExtent& e : records.Extents()) f->used_records += e.Count;
  } else {
    f->used_records = -1;  // GetFileCount's failure value
  }
  return true;
}

using Outcome = testutil::StepsOutcome;

// The engine steps as the conversion operation runs them after its checks, the open
// and the lock.
Outcome Convert(VolumeIO* io, const Facts& facts) {
  const testutil::VolumeFacts v{facts.total_sectors, facts.sectors_per_cluster, facts.free_sectors,
                                facts.used_records};
  return testutil::RunConversionSteps(io, v, u"F", [](testutil::EngineStep) {});
}

bool IsFat32BootSector(const Sector& sector) {
  return std::memcmp(sector.data() + 82, "FAT32   ", 8) == 0 && sector[510] == 0x55 && sector[511] == 0xAA;
}
bool IsNtfsBootSector(const Sector& sector) {
  return std::memcmp(sector.data() + 3, "NTFS    ", 8) == 0;
}

// Puts the update sequence number of a FILE or INDX block at `block` (`size` bytes,
// the block's own length at most) back at the end of each of its sectors.
void ReprotectBlock(std::uint8_t* block, std::size_t size) {
  if (size < kSectorSize || (std::memcmp(block, "FILE", 4) != 0 && std::memcmp(block, "INDX", 4) != 0))
    return;
  const bytes::MutableSpan b = bytes::MutableView(block, size);
  const std::uint16_t usa = bytes::ReadOr<std::uint16_t>(b, 4, 0);
  const std::uint16_t count = bytes::ReadOr<std::uint16_t>(b, 6, 0);
  const std::uint16_t usn = bytes::ReadOr<std::uint16_t>(b, usa, 0);
  for (std::size_t i = 1; i < count && i * kSectorSize <= size; ++i)
    bytes::Write<std::uint16_t>(b, i * kSectorSize - 2, usn);
}

}  // namespace

// The bitmap scans probe for 8 MiB before every piece they read, a dozen times or more
// an input; under AddressSanitizer each probe maps the block and poisons and clears
// its megabyte of shadow memory, which took half of the time of a run. Here memory is
// never short (the probe always answered yes), so this stand-in answers yes at once
// and the engine's own probe is not linked.
bool ProbeMemory(std::size_t) {
  return true;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  std::minstd_rand rng(seed);
  std::uint32_t device_sectors = 0;
  std::vector<Extent> extents;
  const bool sparse_volume = ParseTable(data, size, &device_sectors, &extents);
  const std::size_t sectors_at = kHeaderBytes + extents.size() * 8;
  // Now and then, and for anything that is not a volume, the generic mutations of
  // the whole input, table included.
  if (!sparse_volume || size < sectors_at + kSectorSize || rng() % 16 == 0)
    return LLVMFuzzerMutate(data, size, max_size);

  const std::size_t sectors = (size - sectors_at) / kSectorSize;
  const std::size_t sector = rng() % sectors;
  // A window of one record or one index block from a sector that may begin one.
  const std::size_t window = (rng() % 4 == 0 ? 4096 : 1024);
  std::uint8_t* at = data + sectors_at + sector * kSectorSize;
  const std::size_t length = std::min(window, size - (sectors_at + sector * kSectorSize));
  // The mutation may shorten what it was given; the rest of the window keeps its
  // old bytes, and the input keeps its length.
  LLVMFuzzerMutate(at, length, length);

  // The block that holds the mutated bytes: at most seven sectors back (an INDX
  // block is eight).
  if (rng() % 4 != 0) {
    for (std::size_t back = 0; back < 8 && back <= sector; ++back) {
      std::uint8_t* block = at - back * kSectorSize;
      if (std::memcmp(block, "FILE", 4) == 0 || std::memcmp(block, "INDX", 4) == 0) {
        const std::size_t block_size = std::memcmp(block, "FILE", 4) == 0 ? 1024 : 4096;
        ReprotectBlock(block, std::min(block_size, static_cast<std::size_t>(data + size - block)));
        break;
      }
    }
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t device_sectors = 0;
  std::vector<Extent> extents;
  if (!ParseTable(data, size, &device_sectors, &extents)) return -1;
  const SparseDevice device(data, size, device_sectors, extents);

  // The volume as its boot sector describes it: the conversion operation reads it
  // once and trusts its size. The facts are read inside that volume too, so that a
  // boot sector that claims more than the device holds has the reads past the device
  // fail, as on a disk, and not taken for transfers outside the volume.
  Facts facts;
  std::int64_t volume_sectors = 0;
  {
    NtfsDbrInfo info;
    VolumeIO boot(&device, 1);
    if (!ReadNtfsBootSector(&boot, &info) || info.TotalSectors <= 0 ||
        info.TotalSectors == std::numeric_limits<std::int64_t>::max())
      return 0;
    volume_sectors = info.TotalSectors + 1;
    VolumeIO probe(&device, volume_sectors);
    if (!ReadFacts(&probe, &facts)) return 0;
    if (probe.writes != 0) fuzz::Finding("the volume's facts were read with a write", __FILE__, __LINE__);
  }
  if (fuzz::Tracing())
    std::fprintf(stderr, "volume of %lld sectors, %u per cluster, %lld free, %lld records in use\n",
                 static_cast<long long>(facts.total_sectors),
                 static_cast<unsigned>(facts.sectors_per_cluster), static_cast<long long>(facts.free_sectors),
                 static_cast<long long>(facts.used_records));

  // Twice on the same volume, each run on a copy of its own: nothing of the first
  // run may steer the second.
  VolumeIO first(&device, volume_sectors);
  const Outcome planned = Convert(&first, facts);
  FUZZ_CHECK(planned.built == (planned.code == info::kSuccess));
  FUZZ_CHECK(planned.built ? IsFat32BootSector(first.BootSector()) : IsNtfsBootSector(first.BootSector()));

  VolumeIO second(&device, volume_sectors);
  const Outcome done = Convert(&second, facts);
  if (fuzz::Tracing())
    std::fprintf(stderr, "first run: %s, code %d, %lld writes; second: %s, code %d, %lld writes\n",
                 planned.built ? "built" : "failed", planned.code, static_cast<long long>(first.writes),
                 done.built ? "built" : "failed", done.code, static_cast<long long>(second.writes));
  FUZZ_CHECK(done.built == planned.built);
  FUZZ_CHECK(done.code == planned.code);
  FUZZ_CHECK(second.writes == first.writes);
  FUZZ_CHECK(done.built ? IsFat32BootSector(second.BootSector()) : IsNtfsBootSector(second.BootSector()));
  return 0;
}
