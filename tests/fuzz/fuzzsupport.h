// Shared pieces of the parser fuzzers: a volume held in memory, a small NTFS volume
// laid out around the fuzzer's bytes, a log that drops its lines, and the check that
// turns a broken invariant into a crash libFuzzer keeps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bytes"
#include "DiskIO"
#include "engine/core/log.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "ntfsbuild.h"

namespace fuzz {

[[noreturn]] inline void Finding(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz finding: %s (%s:%d)\n", what, file, line);
  std::abort();
}

// An invariant of the parsers; a violation is a finding like a sanitizer report.
#define FUZZ_CHECK(condition)                                        \
  do {                                                               \
    if (!(condition)) fuzz::Finding(#condition, __FILE__, __LINE__); \
  } while (0)

inline bytes::Span View(const std::vector<std::uint8_t>& b) {
  return bytes::View(b.data(), b.size());
}
inline bytes::MutableSpan MutableView(std::vector<std::uint8_t>& b) {
  return bytes::MutableView(b.data(), b.size());
}

// Values read by a target end here, so that no read is optimised away.
inline volatile std::uint64_t g_Sink = 0;
inline void Sink(std::uint64_t value) {
  g_Sink = g_Sink + value;
}

// QUILLON_FUZZ_TRACE=1 makes the targets print what they walk: for a look at what a
// seed or a reproducer reaches.
inline bool Tracing() {
  static const bool tracing = std::getenv("QUILLON_FUZZ_TRACE") != nullptr;
  return tracing;
}

// The engine logs every damaged structure it meets, and a fuzzer feeds it damage on
// every run. The log is pointed below /dev/null, where no folder can be made: it never
// opens and drops each line. QUILLON_FUZZ_LOG names a real folder instead when a
// reproducer's log is wanted (QUILLON_DEBUG=1 prints each line to stderr as well).
inline void QuietLog() {
  const char* folder = std::getenv("QUILLON_FUZZ_LOG");
  const std::string path = folder != nullptr && *folder != '\0' ? folder : "/dev/null/quillon-fuzz-log";
  SetLogFolderOverride(std::u16string(path.begin(), path.end()));
}

// A volume in memory. A transfer that does not lie wholly inside it fails, for any
// sector number and count: the engine's arithmetic on damaged fields may produce any.
// A strict volume is one whose boot sector describes it truly; there a transfer
// outside it is a finding, since the engine checks what it reads against the boot
// sector before it reads.
class MemoryVolume final : public IO {
 public:
  explicit MemoryVolume(std::size_t sectors, bool strict = false)
      : image(sectors * kSectorSize), m_Strict(strict) {}

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    if (!Inside(sector, count)) return Outside("read", sector, count);
    if (count != 0) std::memcpy(buffer, image.data() + Offset(sector), Offset(count));
    return 1;
  }
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override {
    if (!Inside(sector, count)) return Outside("write", sector, count);
    if (count != 0) std::memcpy(image.data() + Offset(sector), buffer, Offset(count));
    return 1;
  }
  int DeviceControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*,
                    void*) override {
    return 0;
  }
  plat::Handle GetHandle() override { return plat::kInvalidHandle; }
  int Flush() override { return 1; }

  std::uint8_t* Sector(std::int64_t sector) { return image.data() + Offset(sector); }
  std::int64_t Sectors() const { return static_cast<std::int64_t>(image.size() / kSectorSize); }

  std::vector<std::uint8_t> image;

 private:
  static std::size_t Offset(std::int64_t sectors) { return static_cast<std::size_t>(sectors) * kSectorSize; }
  int Outside(const char* what, std::int64_t sector, std::int64_t count) const {
    if (!m_Strict) return 0;
    std::fprintf(stderr, "fuzz finding: a %s of %lld sectors at sector %lld, outside the volume of %lld\n",
                 what, static_cast<long long>(count), static_cast<long long>(sector),
                 static_cast<long long>(Sectors()));
    std::abort();
  }
  bool Inside(std::int64_t sector, std::int64_t count) const {
    return sector >= 0 && count >= 0 && sector <= Sectors() && count <= Sectors() - sector;
  }

  bool m_Strict;
};

// A small NTFS volume: the boot sector, a $MFT of kMftRecords records whose record 0
// maps it in one run and marks every record used, and a data area behind it.
// Targets fill the other records and the data area with the fuzzer's bytes.
class SmallVolume {
 public:
  static constexpr std::int64_t kMftRecords = 64;

  SmallVolume(std::uint8_t sectors_per_cluster, std::size_t data_bytes)
      : m_SectorsPerCluster(sectors_per_cluster),
        m_ClusterBytes(std::int64_t{sectors_per_cluster} * kSectorSize),
        m_MftCluster(std::max<std::int64_t>(1, 16 / sectors_per_cluster)),
        m_MftClusters(Clusters(kMftRecords * ntfs::kRecordSize)),
        m_DataCluster(m_MftCluster + m_MftClusters),
        m_DataClusters(std::max<std::int64_t>(1, Clusters(static_cast<std::int64_t>(data_bytes)))),
        m_TotalClusters(m_DataCluster + m_DataClusters),
        io(static_cast<std::size_t>(m_TotalClusters * sectors_per_cluster + 1), true) {
    const ntfsbuild::Bytes boot =
        ntfsbuild::BootSector(sectors_per_cluster, m_TotalClusters * sectors_per_cluster, m_MftCluster);
    std::memcpy(io.Sector(0), boot.data(), boot.size());
    // Record 0: $MFT's data in one run, and a resident bitmap marking every record used.
    const ntfsbuild::Bytes record0 = ntfsbuild::Protect(ntfsbuild::FileRecord({
        ntfsbuild::ResidentAttribute(0x10, ntfsbuild::Bytes(0x48, 0)),
        ntfsbuild::NonResidentAttribute(ntfs::kAttrData, {{m_MftCluster, m_MftClusters}}, m_ClusterBytes,
                                        kMftRecords * ntfs::kRecordSize),
        ntfsbuild::ResidentAttribute(ntfs::kAttrBitmap, ntfsbuild::Bytes(kMftRecords / 8, 0xFF)),
    }));
    PutRecord(0, record0.data(), record0.size());
  }

  std::uint16_t SectorsPerCluster() const { return m_SectorsPerCluster; }
  std::int64_t ClusterBytes() const { return m_ClusterBytes; }
  Lcn DataCluster() const { return m_DataCluster; }
  std::int64_t DataBytes() const { return m_DataClusters * m_ClusterBytes; }

  // Record r's 1024 bytes: `size` bytes of `data`, zeros behind them.
  void PutRecord(RecordNo record, const void* data, std::size_t size) {
    std::uint8_t* at = io.Sector((m_MftCluster * m_SectorsPerCluster) + 2 * record);
    std::memset(at, 0, ntfs::kRecordSize);
    std::memcpy(at, data, std::min<std::size_t>(size, ntfs::kRecordSize));
  }
  std::uint8_t* Data() { return io.Sector(m_DataCluster * m_SectorsPerCluster); }
  // The data area filled with `data`, repeated.
  void FillData(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    std::uint8_t* out = Data();
    for (std::int64_t i = 0; i < DataBytes(); i += static_cast<std::int64_t>(size))
      std::memcpy(out + i, data, std::min<std::size_t>(size, static_cast<std::size_t>(DataBytes() - i)));
  }

 private:
  std::int64_t Clusters(std::int64_t bytes) const { return (bytes + m_ClusterBytes - 1) / m_ClusterBytes; }

  std::uint16_t m_SectorsPerCluster;
  std::int64_t m_ClusterBytes;
  Lcn m_MftCluster;
  std::int64_t m_MftClusters;
  Lcn m_DataCluster;
  std::int64_t m_DataClusters;
  std::int64_t m_TotalClusters;

 public:
  MemoryVolume io;
};

// Reads every field of an attribute the walk handed out, through every accessor, and
// every byte of its view: ASan sees a view that leaves the record's memory.
inline void TouchAttribute(const Attribute& a) {
  FUZZ_CHECK(a.Bytes().size() == a.Length());
  std::uint64_t h = a.Type() ^ a.Length() ^ a.IsNonResident() ^ a.NameLength() ^ a.NameOffset() ^ a.Flags() ^
                    a.Id() ^ a.ValueLength() ^ a.ValueOffset() ^ a.MappingPairsOffset();
  h ^= static_cast<std::uint64_t>(a.FirstVcn() ^ a.LastVcn() ^ a.AllocatedSize() ^ a.DataSize() ^
                                  a.InitializedSize());
  for (const char16_t unit : a.Name()) h += unit;
  const bytes::Span value = a.Value();
  if (!value.empty())
    FUZZ_CHECK(value.data() >= a.Bytes().data() &&
               value.data() + value.size() <= a.Bytes().data() + a.Bytes().size());
  for (const std::byte b : value) h += std::to_integer<unsigned>(b);
  for (const std::byte b : a.Bytes()) h += std::to_integer<unsigned>(b);
  if (a.IsNonResident()) {
    DataRun runs;
    if (runs.InitFromAttribute(a.Bytes())) {
      for (const RunEntry& run : runs.Runs()) h += static_cast<std::uint64_t>(run.Lcn ^ run.Vcn ^ run.Length);
    }
  }
  Sink(h);
}

}  // namespace fuzz
