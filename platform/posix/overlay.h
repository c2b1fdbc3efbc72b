// The dry run's copy-on-write overlay: writes to a volume or disk kept in a private
// sparse scratch file with the set of byte ranges they covered, reads answered from
// the overlay where it was written and from the real device everywhere else.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace plat::posix {

class WriteOverlay {
 public:
  // The overlay of a device or image (its resolved path): the one that handles opened
  // on it already share, or a new, empty one. It lives while a handle holds it.
  static std::shared_ptr<WriteOverlay> Attach(const std::string& path, bool is_block);

  WriteOverlay(std::string path, bool is_block) : path_(std::move(path)), is_block_(is_block) {}
  WriteOverlay(const WriteOverlay&) = delete;
  WriteOverlay& operator=(const WriteOverlay&) = delete;
  ~WriteOverlay();

  // ReadFile and WriteFile at a byte offset, over base_fd (the real device opened
  // read-only): the same results, short transfers and failures as the real calls
  // would give, with the last error set on failure.
  bool Read(int base_fd, std::int64_t offset, void* out, std::uint32_t size, std::uint32_t& done);
  bool Write(int base_fd, std::int64_t offset, const void* in, std::uint32_t size, std::uint32_t& done);
  // The size the device or file would have: a block device keeps its own; a file
  // grows with writes past its end.
  bool Size(int base_fd, std::int64_t& size);

  const std::string& path() const { return path_; }
  // Bytes covered by writes, and the number of separate ranges they form.
  std::uint64_t WrittenBytes();
  std::uint64_t RangeCount();

 private:
  bool BaseSize(int base_fd, std::int64_t& size) const;
  bool OpenScratch();
  bool ReadBase(int base_fd, std::int64_t from, std::int64_t to, char* out);
  bool ReadScratch(std::int64_t from, std::int64_t to, char* out);
  void AddRange(std::int64_t from, std::int64_t to);
  std::uint64_t WrittenBytesLocked() const;

  const std::string path_;
  const bool is_block_;
  std::mutex mutex_;
  int scratch_fd_ = -1;  // created on the first write, unlinked at once
  // Written ranges [first, second), disjoint and never touching: touching ones merge.
  std::map<std::int64_t, std::int64_t> ranges_;
  std::int64_t high_water_ = 0;  // the end of the furthest write
};

}  // namespace plat::posix
