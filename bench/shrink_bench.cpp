// Times the volume shrink on an NTFS image file: CNtfsResize::Execute with the
// parameters the space check fills in, over plain pread/pwrite on the image, and
// prints how long it took, how much it moved and at what rate.
//
//   shrink_bench IMAGE [LOG_FOLDER]
//
// The image is changed in place: run it on a scratch copy. Output, one line for
// bench/shrink to read (key=value, space-separated):
//   shrink result=1 elapsed_ms=T moved_sectors=N moved_bytes=N rate_mib_s=R ...
// followed by the region and the transfer counts. Exit 0 when Execute answered 1.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "DiskIO"
#include "bench/imagefileio.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/fat/fatsize.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/operation.h"
#include "engine/restructure/ntfsresize.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::ImageFileIO;
using bench::ProgressDeleter;

int Fail(const char* what) {
  std::fprintf(stderr, "shrink_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: shrink_bench IMAGE [LOG_FOLDER]\n");
    return 2;
  }
  if (argc == 3) SetLogFolderOverride(Utf8ToUtf16(argv[2]));

  ImageFileIO io(argv[1]);
  if (!io.ok()) return Fail("cannot open the image for writing");

  NtfsDbrInfo boot;
  if (!ReadNtfsBootSector(&io, &boot)) return Fail("not an NTFS boot sector");
  const std::uint32_t s = boot.SectorsPerCluster;

  // As the space check does: the region starts after $Boot as the volume records
  // it, and the FATs are sized for the volume less that reserved area.
  const std::int64_t boot_clusters = GetBootClusters(&io);
  if (boot_clusters <= 0 || boot_clusters > UINT16_MAX) return Fail("cannot measure $Boot");

  ConversionParams params;
  params.DriveLetter = u'X';
  params.TotalSectors = boot.TotalSectors;
  params.SectorsPerCluster = static_cast<std::uint16_t>(s);
  params.BootClusters = static_cast<std::uint16_t>(boot_clusters);
  params.FatSectors = FatSectorsFor(params.TotalSectors, boot_clusters * s, s);
  params.FatCount = 2;
  params.Io = &io;

  std::unique_ptr<IProgress, ProgressDeleter> progress(CreateProgress());
  // Only the transfers of Execute are counted.
  io.reads = io.writes = io.read_bytes = io.written_bytes = 0;
  CNtfsResize shrink;
  const auto start = Clock::now();
  const int result = shrink.Execute(&params, progress.get());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The record bitmap is handed on to the index tree build, which is not run here.
  delete params.MftBitmap;

  const std::uint64_t moved_sectors = shrink.MovedSectors();
  const std::uint64_t moved_bytes = moved_sectors * kSectorSize;
  const double rate = ms > 0 ? static_cast<double>(moved_bytes) / (1 << 20) / (ms / 1000.0) : 0.0;
  // The mover alone: the time the writing pass spent copying data.
  const double copy_ms = shrink.CopySeconds() * 1000.0;
  const double copy_rate = copy_ms > 0 ? static_cast<double>(moved_bytes) / (1 << 20) / (copy_ms / 1000.0) : 0.0;
  std::printf("shrink result=%d info_code=%d elapsed_ms=%.3f copy_ms=%.3f moved_sectors=%" PRIu64
              " moved_bytes=%" PRIu64 " rate_mib_s=%.1f copy_rate_mib_s=%.1f cluster_bytes=%u total_sectors=%" PRId64 " boot_clusters=%" PRId64
              " fat_sectors=%" PRId64 " region_start=%" PRId64 " region_end=%" PRId64 " reads=%" PRIu64
              " read_bytes=%" PRIu64 " writes=%" PRIu64 " written_bytes=%" PRIu64 "\n",
              result, progress->GetInfoCode(), ms, copy_ms, moved_sectors, moved_bytes, rate, copy_rate,
              s * kSectorSize,
              params.TotalSectors, boot_clusters, params.FatSectors, static_cast<std::int64_t>(shrink.RegionStart()),
              static_cast<std::int64_t>(shrink.RegionEnd()), io.reads, io.read_bytes, io.writes,
              io.written_bytes);
  if (result != 1) {
    const char16_t* report = progress->GetReport();
    std::fprintf(stderr, "shrink_bench: Execute answered %d, information code %d%s%s\n", result,
                 progress->GetInfoCode(), report != nullptr && *report != 0 ? ": " : "",
                 report != nullptr ? Utf16ToUtf8(report).c_str() : "");
    return 1;
  }
  return 0;
}
