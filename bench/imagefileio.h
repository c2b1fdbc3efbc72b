// What the benchmarks run the engine on: an image file read and written in place
// through pread/pwrite, counting what goes through it, so that the figures can be
// set against the bytes the engine says it moved.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "DiskIO"
#include "engine/core/progress.h"
#include "platform/platform.h"

namespace bench {

// The image file; a read that meets its end fails, as a read past a volume's end must.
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
  int Flush() override { return fd_ >= 0 && ::fdatasync(fd_) == 0 ? 1 : 0; }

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

}  // namespace bench
