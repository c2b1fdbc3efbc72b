// Small hand-made NTFS structures for the model's unit tests: boot sectors, file
// records with resident and non-resident attributes, mapping pairs. Real volumes come
// from mkntfs; these exist to show one edge case at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ntfsbuild {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& b, std::size_t o, std::uint16_t v) {
  b[o] = v & 0xFF;
  b[o + 1] = v >> 8;
}
inline void Put32(Bytes& b, std::size_t o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = (v >> (8 * i)) & 0xFF;
}
inline void Put64(Bytes& b, std::size_t o, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[o + i] = (v >> (8 * i)) & 0xFF;
}
inline std::uint16_t Get16(const Bytes& b, std::size_t o) {
  return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8));
}

// A valid NTFS boot sector.
inline Bytes BootSector(std::uint8_t sectors_per_cluster, std::int64_t total_sectors,
                        std::int64_t mft_cluster, std::int64_t mirr_cluster = 2) {
  Bytes b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x52;
  b[2] = 0x90;
  std::memcpy(&b[3], "NTFS    ", 8);
  Put16(b, 0x0B, 512);
  b[0x0D] = sectors_per_cluster;
  Put64(b, 0x28, static_cast<std::uint64_t>(total_sectors));
  Put64(b, 0x30, static_cast<std::uint64_t>(mft_cluster));
  Put64(b, 0x38, static_cast<std::uint64_t>(mirr_cluster));
  b[0x40] = 0xF6;  // 1024-byte records
  b[0x44] = 0xF4;  // 4096-byte index buffers
  b[0x1FE] = 0x55;
  b[0x1FF] = 0xAA;
  return b;
}

// Mapping pairs for (LCN, length) runs; LCN -1 is sparse.
inline Bytes MappingPairs(const std::vector<std::pair<std::int64_t, std::int64_t>>& runs) {
  Bytes out;
  std::int64_t previous = 0;
  for (auto [lcn, length] : runs) {
    auto width = [](std::int64_t v, bool is_signed) {
      int w = 1;
      while (w < 8) {
        const std::int64_t lo = is_signed ? -(std::int64_t{1} << (8 * w - 1)) : 0;
        const std::int64_t hi =
            is_signed ? (std::int64_t{1} << (8 * w - 1)) - 1 : (std::int64_t{1} << (8 * w)) - 1;
        if (v >= lo && v <= hi) break;
        ++w;
      }
      return w;
    };
    const int l = width(length, true);
    const int f = lcn < 0 ? 0 : width(lcn - previous, true);
    out.push_back(static_cast<std::uint8_t>(l | (f << 4)));
    for (int i = 0; i < l; ++i) out.push_back((static_cast<std::uint64_t>(length) >> (8 * i)) & 0xFF);
    if (lcn >= 0) {
      const std::int64_t delta = lcn - previous;
      for (int i = 0; i < f; ++i) out.push_back((static_cast<std::uint64_t>(delta) >> (8 * i)) & 0xFF);
      previous = lcn;
    }
  }
  out.push_back(0);
  return out;
}

inline std::size_t Align8(std::size_t n) {
  return (n + 7) & ~std::size_t{7};
}

// A resident attribute with `value`, optionally named.
inline Bytes ResidentAttribute(std::uint32_t type, const Bytes& value, std::u16string name = {},
                               std::uint16_t id = 0) {
  const std::size_t name_offset = 0x18;
  const std::size_t value_offset = Align8(name_offset + name.size() * 2);
  Bytes a(Align8(value_offset + value.size()), 0);
  Put32(a, 0, type);
  Put32(a, 4, static_cast<std::uint32_t>(a.size()));
  a[8] = 0;
  a[9] = static_cast<std::uint8_t>(name.size());
  Put16(a, 0x0A, static_cast<std::uint16_t>(name_offset));
  Put16(a, 0x0E, id);
  Put32(a, 0x10, static_cast<std::uint32_t>(value.size()));
  Put16(a, 0x14, static_cast<std::uint16_t>(value_offset));
  for (std::size_t i = 0; i < name.size(); ++i) Put16(a, name_offset + 2 * i, name[i]);
  if (!value.empty()) std::memcpy(a.data() + value_offset, value.data(), value.size());
  return a;
}

// A non-resident attribute over `runs`, covering VCNs [first_vcn, first_vcn + clusters).
inline Bytes NonResidentAttribute(std::uint32_t type,
                                  const std::vector<std::pair<std::int64_t, std::int64_t>>& runs,
                                  std::int64_t cluster_bytes, std::int64_t data_size = -1,
                                  std::int64_t first_vcn = 0, std::u16string name = {},
                                  std::uint16_t id = 0) {
  std::int64_t clusters = 0;
  for (auto [lcn, length] : runs) clusters += length;
  const Bytes pairs = MappingPairs(runs);
  const std::size_t name_offset = 0x40;
  const std::size_t pairs_offset = Align8(name_offset + name.size() * 2);
  Bytes a(Align8(pairs_offset + pairs.size()), 0);
  Put32(a, 0, type);
  Put32(a, 4, static_cast<std::uint32_t>(a.size()));
  a[8] = 1;
  a[9] = static_cast<std::uint8_t>(name.size());
  Put16(a, 0x0A, static_cast<std::uint16_t>(name_offset));
  Put16(a, 0x0E, id);
  Put64(a, 0x10, static_cast<std::uint64_t>(first_vcn));
  Put64(a, 0x18, static_cast<std::uint64_t>(first_vcn + clusters - 1));
  Put16(a, 0x20, static_cast<std::uint16_t>(pairs_offset));
  const std::int64_t allocated = clusters * cluster_bytes;
  Put64(a, 0x28, static_cast<std::uint64_t>(allocated));
  Put64(a, 0x30, static_cast<std::uint64_t>(data_size < 0 ? allocated : data_size));
  Put64(a, 0x38, static_cast<std::uint64_t>(data_size < 0 ? allocated : data_size));
  for (std::size_t i = 0; i < name.size(); ++i) Put16(a, name_offset + 2 * i, name[i]);
  std::memcpy(a.data() + pairs_offset, pairs.data(), pairs.size());
  return a;
}

// A 1024-byte file record holding `attributes`, unprotected (the words at the end of
// each 512-byte unit hold their real values, the array holds them too).
inline Bytes FileRecord(const std::vector<Bytes>& attributes, std::uint16_t usn = 0x0001) {
  Bytes r(1024, 0);
  std::memcpy(r.data(), "FILE", 4);
  Put16(r, 0x04, 0x30);  // update sequence array
  Put16(r, 0x06, 3);
  Put16(r, 0x10, 1);     // sequence number
  Put16(r, 0x12, 1);     // link count
  Put16(r, 0x14, 0x38);  // first attribute
  Put16(r, 0x16, 1);     // in use
  std::size_t at = 0x38;
  for (const Bytes& a : attributes) {
    std::memcpy(r.data() + at, a.data(), a.size());
    at += a.size();
  }
  Put32(r, at, 0xFFFFFFFF);
  Put32(r, 0x18, static_cast<std::uint32_t>(at + 8));
  Put32(r, 0x1C, 1024);
  Put16(r, 0x30, usn);
  Put16(r, 0x32, Get16(r, 0x1FE));
  Put16(r, 0x34, Get16(r, 0x3FE));
  return r;
}

// Applies the update sequence protection to a record made by FileRecord.
inline Bytes Protect(Bytes r) {
  const std::uint16_t usn = Get16(r, 0x30);
  Put16(r, 0x32, Get16(r, 0x1FE));
  Put16(r, 0x34, Get16(r, 0x3FE));
  Put16(r, 0x1FE, usn);
  Put16(r, 0x3FE, usn);
  return r;
}

// A file reference to record `record`, sequence 1.
inline std::uint64_t Reference(std::int64_t record) {
  return static_cast<std::uint64_t>(record) | (1ull << 48);
}

// One attribute list entry.
inline Bytes AttrListEntry(std::uint32_t type, std::int64_t first_vcn, std::int64_t record,
                           std::uint16_t id = 0) {
  Bytes e(0x20, 0);
  Put32(e, 0, type);
  Put16(e, 4, 0x20);
  e[7] = 0x1A;
  Put64(e, 8, static_cast<std::uint64_t>(first_vcn));
  Put64(e, 0x10, Reference(record));
  Put16(e, 0x18, id);
  return e;
}

inline Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace ntfsbuild
