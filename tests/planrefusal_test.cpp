// What the FAT32 build would refuse is refused before the first write. Each volume of
// the table holds one thing the FAT32 plan cannot take (a directory of more FAT
// entries than FAT allows, resident files or the holes of a sparse file that need
// more clusters than are free, a volume too large for the FAT32 boot sector); each
// goes through `quillon convert --yes`, must stop with the build's code, and must
// leave every byte of the image as it was, also where the cluster size would have
// had to change first.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "enginetest.h"
#include "testutil.h"

namespace {

using testutil::Quote;

// 3,200 names of 255 characters: 20 long-name entries and a short entry each, 67,202
// entries with "." and ".." in one directory (FAT allows 65,536).
std::string ManyEntries(const char* size, int cluster) {
  return std::string(R"({"size": ")") + size + R"(", "cluster": )" + std::to_string(cluster) +
         R"(, "files": [{"path": "many/{i:05})" + std::string(250, 'x') +
         R"(", "size": 0, "count": 3200}, {"path": "keep.txt", "content": "kept"}]})";
}

struct Case {
  const char* name;
  std::string description;  // for mkfixture; empty: `mkntfs_bytes` and `mkntfs_options`
  std::uint64_t mkntfs_bytes;
  const char* mkntfs_options;
  int code;
  const char* report;  // a piece of what the user reads
};

const Case kCases[] = {
    {"directory_of_too_many_entries", ManyEntries("40M", 512), 0, nullptr, 220,
     "holds too many files for FAT32 (67202 directory entries, at most 65536)"},
    // Above 64 GiB with 512-byte clusters the cluster size grows to 64 KiB first.
    {"too_many_entries_before_the_cluster_size_change", ManyEntries("65G", 512), 0, nullptr, 220,
     "holds too many files for FAT32"},
    // 6,000 files of 300 bytes live in their records; FAT32 gives each a cluster,
    // 3 MB in all, where about 2.3 MB are free once the FATs have their place.
    {"resident_files_beyond_the_free_space",
     R"({"size": "40M", "cluster": 512, "files": [{"path": "small/r{i}.bin", "size": 300, "count": 6000}],)"
     R"( "fill_percent": 98})",
     0, nullptr, 301, "for the FAT32 directories and small files, please release ("},
    // 60 MiB of holes need 60 MiB of zeroed clusters on a 40 MiB volume.
    {"holes_of_a_sparse_file_beyond_the_free_space",
     R"({"size": "40M", "cluster": 512, "files": [{"path": "holes.bin", "size": "60M",)"
     R"( "sparse_holes": {"data": "4K", "period": "64M"}}]})",
     0, nullptr, 301, "for the FAT32 directories and small files, please release ("},
    // 2 TiB and more: the FAT32 boot sector counts sectors in 32 bits.
    {"volume_too_large_for_the_fat32_boot_sector", "", (std::uint64_t{2} << 40) + (std::uint64_t{1} << 30),
     "-c 65536", 220, "信息码: 220"},
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class PlanRefusalTest : public ::testing::TestWithParam<Case> {};

TEST_P(PlanRefusalTest, is_refused_with_its_code_and_nothing_written) {
  const Case& c = GetParam();
  testutil::TempDir dir;
  const std::string image = dir / "volume.img";
  if (c.description.empty()) {
    ASSERT_TRUE(testutil::MakeNtfsImage(image, c.mkntfs_bytes, c.mkntfs_options));
  } else {
    MAKE_FIXTURE_OR_SKIP(c.description, image);
  }
  const std::string before = testutil::DataDigest(image);
  ASSERT_FALSE(before.empty()) << "cannot read " << image;
  const std::string logs = dir / "log";
  std::filesystem::create_directory(logs);

  const auto r =
      testutil::Run("env -u QUILLON_DRIVES QUILLON_NO_DISCOVERY=1 " + Quote(QUILLON_BINARY) + " --log-dir " +
                    Quote(logs) + " convert --yes " + Quote(image) + " </dev/null");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("信息码: " + std::to_string(c.code) + "\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(c.report), std::string::npos) << r.output;
  EXPECT_EQ(testutil::DataDigest(image), before) << "the refused conversion wrote to the volume";

  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(logs))
    log += testutil::ReadFileBytes(entry.path());
  EXPECT_NE(log.find("The FAT32 plan refused the volume before the first write. Information Code:" +
                     std::to_string(c.code) + "."),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Volumes, PlanRefusalTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
