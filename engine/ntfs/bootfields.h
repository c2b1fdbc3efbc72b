// The size bytes of the NTFS boot sector (file record and index buffer sizes at 0x40
// and 0x44): a positive byte counts clusters, a negative one is a power of two in
// bytes. A unit of the format core: no logging and no I/O, shared by the engine and
// the platform layer's probe of an unmounted volume.
#pragma once

#include <cstdint>

// Size fields at 0x40 and 0x44: decoding, and the encoding the cluster-size change
// writes (bytes per sector taken as 512).
std::int32_t DecodeNtfsSizeByte(std::int8_t value, std::uint32_t sectors_per_cluster,
                                std::uint32_t bytes_per_sector, std::int32_t default_size);
std::uint32_t EncodeNtfsSizeField(std::uint32_t sectors_per_cluster, std::uint32_t target_size);
