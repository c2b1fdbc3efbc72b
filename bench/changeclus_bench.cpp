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
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/log.h"
#include "engine/operation/operation.h"
#include "engine/operation/progress.h"
#include "engine/operation/text.h"
#include "engine/restructure/ntfschangeclus.h"

namespace {

using Clock = std::chrono::steady_clock;

// The image file, read and written in place; counts what goes through it so that
// the figures can be set against the bytes the change says it moved.
class ImageFileIO final : public IO {
 public:
  explicit ImageFileIO(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~ImageFileIO() {
    if (fd_ >= 0) ::close(fd_);
  }
  ImageFileIO(const ImageFileIO&) = delete;
  ImageFileIO& operator=(const ImageFileIO&) = delete;

  bool ok() const { return fd_ >= 0; }

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    if (sector < 0 || count < 0) return 0;
    ++reads;
    const auto bytes = static_cast<std::size_t>(count) * kSectorSize;
    if (!Transfer(buffer, bytes, sector * kSectorSize, false)) return 0;
    read_bytes += bytes;
    return 1;
  }
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override {
    if (sector < 0 || count < 0) return 0;
    ++writes;
    const auto bytes = static_cast<std::size_t>(count) * kSectorSize;
    if (!Transfer(const_cast<void*>(buffer), bytes, sector * kSectorSize, true)) return 0;
    written_bytes += bytes;
    return 1;
  }
  int DeviceControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*,
                    void*) override {
    return 0;
  }
  plat::Handle GetHandle() override { return plat::kInvalidHandle; }

  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t written_bytes = 0;

 private:
  // The whole transfer or failure; a read that meets the end of the file fails, as
  // a read past a volume's end must.
  bool Transfer(void* buffer, std::size_t bytes, std::int64_t offset, bool write) {
    auto* p = static_cast<char*>(buffer);
    while (bytes > 0) {
      const ssize_t done = write ? ::pwrite(fd_, p, bytes, offset) : ::pread(fd_, p, bytes, offset);
      if (done <= 0) return false;
      p += done;
      offset += done;
      bytes -= static_cast<std::size_t>(done);
    }
    return true;
  }

  int fd_;
};

struct ProgressDeleter {
  void operator()(IProgress* p) const { p->Release(); }
};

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
