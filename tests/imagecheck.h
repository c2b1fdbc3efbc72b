// Facts about a converted FAT32 image read by hand, never through the engine: the
// reserved region's fields, FSInfo, the root directory's label entry, and the free
// cluster count that fsck.fat arrives at. Shared by the end-to-end conversion tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "Bytes"
#include "testutil.h"

namespace imagecheck {

inline constexpr std::int64_t kSectorBytes = 512;

// tools/checkfat on a converted image against the manifest of the NTFS it came from
// (`args`: its options, such as --label); exit 0 when every file reads back.
inline testutil::CommandResult CheckFat(const std::string& image, const std::string& manifest,
                                        const std::string& args = "") {
  using testutil::Quote;
  return testutil::Run(Quote(std::string(QUILLON_SOURCE_DIR) + "/tools/checkfat") + " " + Quote(image) + " " +
                       Quote(manifest) + (args.empty() ? "" : " " + args));
}

// The plan check before the first write counts what the FAT32 build will allocate
// and what will be free for it ("The FAT32 plan fits: ..."); the build's own plan
// says what it took ("The FAT32 plan takes ..."). The check may never count less
// need or more free space than the build met, and may be more careful only by
// `margin` clusters, the few its header names.
inline void ExpectPlanEstimateHolds(const std::string& log, long long margin) {
  long long est_need = -1, est_free = -1, need = -1, free = -1;
  const auto fits = log.find("The FAT32 plan fits: ");
  const auto takes = log.find("The FAT32 plan takes ");
  ASSERT_NE(fits, std::string::npos) << log;
  ASSERT_NE(takes, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + log.find("directories, ", fits), "directories, %lld of %lld", &est_need,
                        &est_free),
            2);
  ASSERT_EQ(std::sscanf(log.c_str() + takes, "The FAT32 plan takes %lld of the %lld", &need, &free), 2);
  std::printf("[ plan     ] the check counted %lld of %lld free clusters, the build took %lld of %lld\n",
              est_need, est_free, need, free);
  EXPECT_GE(est_need, need);
  EXPECT_LE(est_free, free);
  EXPECT_LE((free - need) - (est_free - est_need), margin) << "the plan check is more careful than it says";
}

// [offset, offset + length) of a file, or less at its end.
inline std::string ReadAt(const std::string& path, std::int64_t offset, std::int64_t length) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  f.seekg(offset);
  f.read(bytes.data(), length);
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(f.gcount(), 0)));
  return bytes;
}

inline bytes::Span View(const std::string& s) {
  return bytes::View(s.data(), s.size());
}

// The FAT32 volume as its reserved region and root directory describe it.
struct Fat32Facts {
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t reserved_sectors = 0;
  std::uint32_t fat_count = 0;
  std::uint32_t fat_sectors = 0;
  std::uint32_t total_sectors = 0;
  std::uint32_t hidden_sectors = 0;
  std::uint32_t root_cluster = 0;
  std::string boot_label;  // 11 bytes at offset 71
  bool fsinfo_signed = false;
  std::uint32_t fsinfo_free = 0;
  std::optional<std::string> root_label;        // the root directory's label entry, 11 bytes
  std::optional<std::string> root_label_entry;  // the same entry, all 32 bytes
};

// Follows the root directory's chain (at most as many clusters as the volume has)
// to its label entry: the first entry with attribute 0x08 that is not part of a long
// name, before the end-of-directory mark. All 32 bytes of it.
inline std::optional<std::string> RootLabelEntry(const std::string& image, std::int64_t offset,
                                                 const Fat32Facts& f) {
  const std::int64_t cluster_bytes = std::int64_t{f.sectors_per_cluster} * kSectorBytes;
  const std::int64_t fat_start = offset + std::int64_t{f.reserved_sectors} * kSectorBytes;
  const std::int64_t data_start = fat_start + std::int64_t{f.fat_count} * f.fat_sectors * kSectorBytes;
  const std::int64_t clusters =
      (std::int64_t{f.total_sectors} - f.reserved_sectors - std::int64_t{f.fat_count} * f.fat_sectors) /
      f.sectors_per_cluster;
  std::int64_t cluster = f.root_cluster;
  for (std::int64_t walked = 0; walked < clusters && cluster >= 2 && cluster < clusters + 2; ++walked) {
    const std::string block = ReadAt(image, data_start + (cluster - 2) * cluster_bytes, cluster_bytes);
    for (std::size_t at = 0; at + 32 <= block.size(); at += 32) {
      const auto first = static_cast<unsigned char>(block[at]);
      const auto attributes = static_cast<unsigned char>(block[at + 11]);
      if (first == 0x00) return std::nullopt;
      if (first == 0xE5 || (attributes & 0x0F) == 0x0F) continue;
      if ((attributes & 0x08) != 0) return block.substr(at, 32);
    }
    const std::string link = ReadAt(image, fat_start + 4 * cluster, 4);
    cluster = bytes::ReadOr<std::uint32_t>(View(link), 0, 0) & 0x0FFFFFFF;
  }
  return std::nullopt;
}

inline std::optional<Fat32Facts> ReadFat32Facts(const std::string& image, std::int64_t offset = 0) {
  const std::string boot = ReadAt(image, offset, kSectorBytes);
  if (boot.size() != kSectorBytes) return std::nullopt;
  const bytes::Span b = View(boot);
  Fat32Facts f;
  f.sectors_per_cluster = bytes::ReadOr<std::uint8_t>(b, 13, 0);
  f.reserved_sectors = bytes::ReadOr<std::uint16_t>(b, 14, 0);
  f.fat_count = bytes::ReadOr<std::uint8_t>(b, 16, 0);
  f.hidden_sectors = bytes::ReadOr<std::uint32_t>(b, 28, 0);
  f.total_sectors = bytes::ReadOr<std::uint32_t>(b, 32, 0);
  f.fat_sectors = bytes::ReadOr<std::uint32_t>(b, 36, 0);
  f.root_cluster = bytes::ReadOr<std::uint32_t>(b, 44, 0);
  f.boot_label = boot.substr(71, 11);
  if (f.sectors_per_cluster == 0 || f.fat_count == 0 || f.fat_sectors == 0) return std::nullopt;
  const std::uint16_t fsinfo_sector = bytes::ReadOr<std::uint16_t>(b, 48, 0);
  const std::string fsinfo = ReadAt(image, offset + fsinfo_sector * kSectorBytes, kSectorBytes);
  f.fsinfo_signed = fsinfo.size() == kSectorBytes && fsinfo.compare(0, 4, "RRaA") == 0 &&
                    fsinfo.compare(484, 4, "rrAa") == 0 &&
                    fsinfo.compare(508, 4, std::string("\0\0\x55\xAA", 4)) == 0;
  f.fsinfo_free = bytes::ReadOr<std::uint32_t>(View(fsinfo), 488, 0);
  f.root_label_entry = RootLabelEntry(image, offset, f);
  if (f.root_label_entry) f.root_label = f.root_label_entry->substr(0, 11);
  return f;
}

// Every FAT of the FAT32 volume in `image` (`f` its facts) marks the clusters `bad`
// (FAT cluster numbers) bad, 0x0FFFFFF7, and no other entry links to one of them.
inline void ExpectBadInEveryFat(const std::string& image, const Fat32Facts& f,
                                const std::set<std::int64_t>& bad) {
  const std::int64_t data_start = f.reserved_sectors + std::int64_t{f.fat_count} * f.fat_sectors;
  const std::int64_t clusters = (f.total_sectors - data_start) / f.sectors_per_cluster;
  for (std::uint32_t k = 0; k < f.fat_count; ++k) {
    const std::string fat = ReadAt(
        image, (f.reserved_sectors + std::int64_t{k} * f.fat_sectors) * kSectorBytes, (clusters + 2) * 4);
    ASSERT_EQ(fat.size(), static_cast<std::size_t>((clusters + 2) * 4)) << "FAT " << k;
    for (std::int64_t c = 2; c < clusters + 2; ++c) {
      const std::uint32_t value =
          bytes::ReadOr<std::uint32_t>(View(fat), static_cast<std::size_t>(c * 4), 0) & 0x0FFFFFFF;
      if (bad.count(c) != 0)
        EXPECT_EQ(value, 0x0FFFFFF7u) << "FAT " << k << ": bad cluster " << c;
      else
        EXPECT_EQ(bad.count(value), 0u)
            << "FAT " << k << ": cluster " << c << " links to bad cluster " << value;
    }
  }
}

// The free clusters fsck.fat counts: its summary line "IMAGE: N files, USED/ALL clusters".
inline std::optional<std::int64_t> FsckFreeClusters(const std::string& image) {
  const auto r = testutil::Run("fsck.fat -n -v " + testutil::Quote(image));
  static const std::regex summary(R"(: \d+ files, (\d+)/(\d+) clusters)");
  std::smatch m;
  if (!std::regex_search(r.output, m, summary)) return std::nullopt;
  return std::stoll(m[2].str()) - std::stoll(m[1].str());
}

}  // namespace imagecheck
