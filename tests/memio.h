// IO objects for the engine tests: a volume held in memory, a volume image file, and
// a decorator that counts, records and can fail transfers.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DiskIO"

namespace testutil {

// A volume in memory. Transfers outside it fail (and are counted), never wrap.
class MemoryIO : public IO {
 public:
  explicit MemoryIO(std::size_t bytes = 0) : image(bytes) {}
  explicit MemoryIO(std::vector<std::uint8_t> bytes) : image(std::move(bytes)) {}

  static MemoryIO FromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return MemoryIO(
        std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    ++reads;
    if (!Inside(sector, count)) return ++out_of_range, 0;
    std::memcpy(buffer, image.data() + sector * 512, static_cast<std::size_t>(count) * 512);
    return 1;
  }
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override {
    ++writes;
    if (!Inside(sector, count)) return ++out_of_range, 0;
    std::memcpy(image.data() + sector * 512, buffer, static_cast<std::size_t>(count) * 512);
    return 1;
  }
  int DeviceControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*,
                    void*) override {
    return 0;
  }
  plat::Handle GetHandle() override { return plat::kInvalidHandle; }
  int Flush() override { return ++flushes, 1; }

  // Sector `s` as a byte pointer (tests that plant structures).
  std::uint8_t* Sector(std::int64_t s) { return image.data() + s * 512; }

  std::vector<std::uint8_t> image;
  int reads = 0;
  int writes = 0;
  int flushes = 0;
  int out_of_range = 0;

 private:
  bool Inside(std::int64_t sector, std::int64_t count) const {
    return sector >= 0 && count >= 0 && static_cast<std::uint64_t>(sector + count) * 512 <= image.size();
  }
};

// A volume image file, read and written in place.
#ifdef _WIN32
class ImageIO : public IO {
 public:
  explicit ImageIO(const std::string& path, bool writable = true)
      : file_(std::fopen(path.c_str(), writable ? "r+b" : "rb")) {}
  ~ImageIO() {
    if (file_ != nullptr) std::fclose(file_);
  }
  ImageIO(const ImageIO&) = delete;
  ImageIO& operator=(const ImageIO&) = delete;

  bool ok() const { return file_ != nullptr; }

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    ++reads;
    const auto want = static_cast<std::size_t>(count * 512);
    return sector >= 0 && ::_fseeki64(file_, sector * 512, SEEK_SET) == 0 &&
                   std::fread(buffer, 1, want, file_) == want
               ? 1
               : 0;
  }
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override {
    ++writes;
    const auto want = static_cast<std::size_t>(count * 512);
    return sector >= 0 && ::_fseeki64(file_, sector * 512, SEEK_SET) == 0 &&
                   std::fwrite(buffer, 1, want, file_) == want
               ? 1
               : 0;
  }
  int DeviceControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*,
                    void*) override {
    return 0;
  }
  plat::Handle GetHandle() override { return plat::kInvalidHandle; }
  int Flush() override { return file_ != nullptr && std::fflush(file_) == 0 ? 1 : 0; }

  int reads = 0;
  int writes = 0;

 private:
  std::FILE* file_;
};
#else
class ImageIO : public IO {
 public:
  explicit ImageIO(const std::string& path, bool writable = true)
      : fd_(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC)) {}
  ~ImageIO() {
    if (fd_ >= 0) ::close(fd_);
  }
  ImageIO(const ImageIO&) = delete;
  ImageIO& operator=(const ImageIO&) = delete;

  bool ok() const { return fd_ >= 0; }

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    ++reads;
    const auto want = static_cast<ssize_t>(count * 512);
    return sector >= 0 && ::pread(fd_, buffer, static_cast<std::size_t>(want), sector * 512) == want ? 1 : 0;
  }
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override {
    ++writes;
    const auto want = static_cast<ssize_t>(count * 512);
    return sector >= 0 && ::pwrite(fd_, buffer, static_cast<std::size_t>(want), sector * 512) == want ? 1 : 0;
  }
  int DeviceControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*,
                    void*) override {
    return 0;
  }
  plat::Handle GetHandle() override { return plat::kInvalidHandle; }
  int Flush() override { return fd_ >= 0 && ::fdatasync(fd_) == 0 ? 1 : 0; }

  int reads = 0;
  int writes = 0;

 private:
  int fd_;
};
#endif  // _WIN32

// Wraps another IO: counts and records every transfer and fails the N-th read or
// write (1-based; 0 never), or every write.
class FaultyIO : public IO {
 public:
  struct Transfer {
    bool write;
    std::int64_t sector;
    std::int64_t count;
  };

  explicit FaultyIO(IO* inner) : inner_(inner) {}

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    ++reads;
    log.push_back({false, sector, count});
    if (fail_read_at != 0 && reads == fail_read_at) return 0;
    if (fail_reads_from != 0 && reads >= fail_reads_from) return 0;
    return inner_->ReadSectors(buffer, sector, count);
  }
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override {
    ++writes;
    log.push_back({true, sector, count});
    if (fail_all_writes || (fail_write_at != 0 && writes == fail_write_at)) return 0;
    return inner_->WriteSectors(buffer, sector, count);
  }
  int DeviceControl(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                    std::uint32_t out_size, std::uint32_t* returned, void* overlapped) override {
    return inner_->DeviceControl(code, in, in_size, out, out_size, returned, overlapped);
  }
  plat::Handle GetHandle() override { return inner_->GetHandle(); }
  int Flush() override { return inner_->Flush(); }

  int reads = 0;
  int writes = 0;
  int fail_read_at = 0;
  int fail_reads_from = 0;  // every read from the N-th on: a disk that stopped answering
  int fail_write_at = 0;
  bool fail_all_writes = false;
  std::vector<Transfer> log;

 private:
  IO* inner_;
};

}  // namespace testutil
