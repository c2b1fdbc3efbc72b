// Times the cluster-size change on an NTFS image file: CNtfsChangeClus::Execute from
// the boot sector's cluster size to the one asked for, over plain pread/pwrite on the
// image, and prints how long it took, how much it moved and at what rate.
//
//   changeclus_bench IMAGE NEW_SECTORS_PER_CLUSTER [LOG_FOLDER]
//
// The image is changed in place: run it on a scratch copy. Output, one line for
// bench/changeclus to read (key=value, space-separated):
//   changeclus result=1 info_code=0 elapsed_ms=T copy_ms=T moved_sectors=N moved_bytes=N ...
// followed by the transfer counts. Exit 0 when Execute answered 1.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "DiskIO"
#include "bench/imagefileio.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/operation.h"
#include "engine/restructure/ntfschangeclus.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::ImageFileIO;
using bench::ProgressDeleter;

int Fail(const char* what) {
  std::fprintf(stderr, "changeclus_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: changeclus_bench IMAGE NEW_SECTORS_PER_CLUSTER [LOG_FOLDER]\n");
    return 2;
  }
  const long new_spc = std::strtol(argv[2], nullptr, 10);
  if (new_spc < 2 || new_spc > 128 || (new_spc & (new_spc - 1)) != 0)
    return Fail("NEW_SECTORS_PER_CLUSTER must be a power of two from 2 to 128");
  if (argc == 4) SetLogFolderOverride(Utf8ToUtf16(argv[3]));

  ImageFileIO io(argv[1]);
  if (!io.ok()) return Fail("cannot open the image for writing");
  NtfsDbrInfo boot;
  if (!ReadNtfsBootSector(&io, &boot)) return Fail("not an NTFS boot sector");
  if (boot.SectorsPerCluster >= new_spc)
    return Fail("the volume's clusters are not smaller than the new size");

  ClusterChangeParams params;
  params.Io = &io;
  params.OldSectorsPerCluster = static_cast<std::uint16_t>(boot.SectorsPerCluster);
  params.NewSectorsPerCluster = static_cast<std::uint16_t>(new_spc);

  std::unique_ptr<IProgress, ProgressDeleter> progress(CreateProgress());
  // Only the transfers of Execute are counted.
  io.reads = io.writes = io.read_bytes = io.written_bytes = 0;
  CNtfsChangeClus change;
  const auto start = Clock::now();
  const int result = change.Execute(&params, progress.get());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  const std::uint64_t moved_sectors = change.MovedSectors();
  const std::uint64_t moved_bytes = moved_sectors * kSectorSize;
  // The mover alone: the time the writing pass spent copying data.
  const double copy_ms = change.CopySeconds() * 1000.0;
  std::printf("changeclus result=%d info_code=%d elapsed_ms=%.3f copy_ms=%.3f moved_sectors=%" PRIu64
              " moved_bytes=%" PRIu64 " old_cluster_bytes=%u new_cluster_bytes=%ld total_sectors=%" PRId64
              " reads=%" PRIu64 " read_bytes=%" PRIu64 " writes=%" PRIu64 " written_bytes=%" PRIu64 "\n",
              result, progress->GetInfoCode(), ms, copy_ms, moved_sectors, moved_bytes,
              static_cast<unsigned>(boot.SectorsPerCluster * kSectorSize),
              new_spc * static_cast<long>(kSectorSize), static_cast<std::int64_t>(boot.TotalSectors),
              io.reads, io.read_bytes, io.writes, io.written_bytes);
  if (result != 1) {
    const char16_t* report = progress->GetReport();
    std::fprintf(stderr, "changeclus_bench: Execute answered %d, information code %d%s%s\n", result,
                 progress->GetInfoCode(), report != nullptr && *report != 0 ? ": " : "",
                 report != nullptr ? Utf16ToUtf8(report).c_str() : "");
    return 1;
  }
  return 0;
}
