// The record count of the NTFS volume operations: its refusals, each with its line and
// -1. (Counts on real volumes are checked against ntfs-3g in the image tests.)
#include "engine/operation/ntfsstd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "enginetest.h"
#include "ntfsbuild.h"

namespace {

using namespace ntfsbuild;

class NtfsStdTest : public testutil::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    setenv("QUILLON_NO_DISCOVERY", "1", 1);
  }

  // An image file of 1 MiB holding `sectors` at their sector numbers.
  std::string Image(const std::vector<std::pair<std::int64_t, Bytes>>& sectors) {
    const std::string path = dir_ / ("v" + std::to_string(images_++) + ".img");
    std::vector<std::uint8_t> bytes(1 << 20, 0);
    for (const auto& [sector, data] : sectors)
      std::memcpy(bytes.data() + sector * 512, data.data(), data.size());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  int images_ = 0;
};

TEST_F(NtfsStdTest, file_count_refusals_answer_minus_one_with_their_line) {
  // 8 sectors per cluster, $MFT at cluster 4: record 0 names a $MFT bitmap at
  // cluster 100, past the end of the 1 MiB image, so it cannot be read.
  const Bytes boot = BootSector(8, 2047, 4);
  const Bytes record_zero = Protect(FileRecord(
      {NonResidentAttribute(0x80, {{4, 4}}, 4096), NonResidentAttribute(0xB0, {{300, 1}}, 4096, 8)}));
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, Bytes>> sectors;
    const char* line;
  };
  const Case cases[] = {
      {"no boot sector", {}, "Invalid NTFS DBR."},
      {"unreadable $MFT bitmap", {{0, boot}, {32, record_zero}}, "Failed to init MftBitmap."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char16_t letter = plat::BindDrive(0, Image(c.sectors));
    ASSERT_NE(letter, 0);
    const std::size_t mark = Mark();
    EXPECT_EQ(GetNtfsStd()->GetFileCount(letter, plat::kInvalidHandle), -1);
    EXPECT_NE(LogSince(mark).find(c.line), std::string::npos) << LogSince(mark);
    EXPECT_TRUE(MftRunList().empty());
  }

  const std::size_t mark = Mark();
  EXPECT_EQ(GetNtfsStd()->GetFileCount(u'Q', plat::kInvalidHandle), -1);
  EXPECT_NE(LogSince(mark).find("Failed to open Q: volume"), std::string::npos) << LogSince(mark);
}

}  // namespace
