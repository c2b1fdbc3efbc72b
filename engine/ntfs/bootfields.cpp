// Decoding and encoding the size bytes of the NTFS boot sector.
#include "engine/ntfs/bootfields.h"

#include <cstdint>

namespace {

// -log2 of a power of two.
std::uint32_t Log2(std::uint32_t value) {
  std::uint32_t log = 0;
  while (value > 1) {
    value >>= 1;
    ++log;
  }
  return log;
}

}  // namespace

std::int32_t DecodeNtfsSizeByte(std::int8_t value, std::uint32_t sectors_per_cluster,
                                std::uint32_t bytes_per_sector, std::int32_t default_size) {
  if (value == 0) return default_size;
  if (value < 0) {
    // 2^31 and beyond do not fit the signed 32-bit size; such a byte decodes to 0,
    // a size that no reader accepts.
    const int shift = -static_cast<int>(value);
    if (shift > 30) return 0;
    return static_cast<std::int32_t>(1) << shift;
  }
  const std::int64_t size = static_cast<std::int64_t>(value) * sectors_per_cluster * bytes_per_sector;
  return size > INT32_MAX ? 0 : static_cast<std::int32_t>(size);
}

std::uint32_t EncodeNtfsSizeField(std::uint32_t sectors_per_cluster, std::uint32_t target_size) {
  const std::uint64_t cluster_size = static_cast<std::uint64_t>(sectors_per_cluster) * 512;
  if (cluster_size == 0 || target_size == 0) return 0;
  // A cluster larger than the structure: the size is given in bytes as a negative
  // power of two in the low byte, the three higher bytes zero.
  if (cluster_size > target_size) return static_cast<std::uint8_t>(-static_cast<int>(Log2(target_size)));
  return static_cast<std::uint32_t>(target_size / cluster_size);
}
