// Named data streams through the command line: analyze and the list before a
// conversion name every file that has them (stream names and sizes, a summary when
// there are thousands, the whole list in the log); a file whose data lies only in its
// streams is refused without --force and kept empty with it; the rest of the volume
// reads back from FAT32 file by file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "enginetest.h"
#include "testutil.h"

namespace {

using testutil::Quote;

testutil::CommandResult Quillon(const std::string& args) {
  return testutil::Run("env -u QUILLON_DRIVES QUILLON_NO_DISCOVERY=1 " + Quote(QUILLON_BINARY) + " " + args +
                       " </dev/null");
}

std::string ReadLogFolder(const std::string& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    all += testutil::ReadFileBytes(entry.path());
  return all;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

constexpr const char* kZone = R"({"name": "Zone.Identifier", "content": "[ZoneTransfer]\r\nZoneId=3\r\n"})";

struct StreamCase {
  const char* name;
  std::string files;  // the mkfixture entries besides a plain file
  // Lines analyze prints (it exits 1 for each case: FAT32 cannot hold everything).
  std::vector<std::string> analyzed;
  bool refused;  // convert refuses the volume unless --force
  // Lines of the converting run (the list before it, and the result).
  std::vector<std::string> converted;
  // Lines of the log of the converting run.
  std::vector<std::string> logged;
  // How often "Zone.Identifier" may appear in analyze's output at most.
  std::size_t max_zone_lines;
};

const StreamCase kCases[] = {
    {"one small stream",
     std::string(R"({"path": "a.txt", "content": "hello", "streams": [)") + kZone + "]}",
     {"Named data streams, which FAT32 cannot hold (1 on 1 file):", "  D:\\a.txt:Zone.Identifier (26 bytes)"},
     false,
     {"  D:\\a.txt:Zone.Identifier (26 bytes)",
      "The named data streams of 1 file are not kept on FAT32 (D:\\a.txt:Zone.Identifier); the log file "
      "names "
      "every one."},
     {"D:\\a.txt:Zone.Identifier (26 bytes) is not kept: FAT32 has no named data streams."},
     4},
    {"a large stream on an empty file",
     R"({"path": "e.bin", "size": 0, "streams": [{"name": "big", "size": "3M"}]})",
     {"Files whose data lies only in named streams (1):", "  D:\\e.bin:big (3145728 bytes)"},
     true,
     {"D:\\e.bin is kept without its named data streams, which held all of its data: big (3145728 bytes)."},
     {"D:\\e.bin is kept without its named data streams, which held all of its data: big (3145728 bytes).",
      "D:\\e.bin:big (3145728 bytes) is not kept: FAT32 has no named data streams."},
     0},
    {"thousands of Zone.Identifier streams",
     std::string(R"({"path": "web/page{i:04}.html", "size": 100, "count": 3000, "streams": [)") + kZone +
         "]}",
     {"Named data streams, which FAT32 cannot hold (3000 on 3000 files):",
      "  D:\\web\\page0000.html:Zone.Identifier (26 bytes)",
      "  ... and 2990 more; by name: Zone.Identifier 3000. The log file names every one."},
     false,
     {"The named data streams of 3000 files are not kept on FAT32 (D:\\web\\page0000.html:Zone.Identifier, "
      "D:\\web\\page0001.html:Zone.Identifier, D:\\web\\page0002.html:Zone.Identifier, ...); the log file "
      "names "
      "every one."},
     {"D:\\web\\page0000.html:Zone.Identifier (26 bytes) is not kept",
      "D:\\web\\page2999.html:Zone.Identifier (26 bytes) is not kept"},
     12},
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class NamedStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(NamedStreams, AreNamedByAnalyzeAndConvert) {
  const StreamCase& c = GetParam();
  testutil::TempDir dir;
  const std::string image = dir / "ntfs.img";
  const std::string manifest = dir / "ntfs.manifest.json";
  const std::string json =
      R"({"size": "64M", "cluster": 512, "files": [{"path": "plain.txt", "size": 5000}, )" + c.files + "]}";
  const int built = testutil::MakeFixture(json, image, manifest);
  if (built == testutil::kSkipCode) GTEST_SKIP() << "mkfixture cannot run here";
  ASSERT_EQ(built, 0);
  const std::string before = testutil::Sha256(image);

  // analyze: the streams, and the whole list in its log.
  const std::string analyze_logs = dir / "analyze-log";
  const auto analyzed = Quillon("--log-dir " + Quote(analyze_logs) + " analyze " + Quote(image));
  EXPECT_EQ(analyzed.status, 1) << analyzed.output;
  for (const std::string& line : c.analyzed)
    EXPECT_NE(analyzed.output.find(line + "\n"), std::string::npos) << line << "\n" << analyzed.output;
  EXPECT_EQ(analyzed.output.find("FAT32 can hold every file"), std::string::npos) << analyzed.output;
  EXPECT_EQ(analyzed.output.find("plain.txt"), std::string::npos) << analyzed.output;
  if (c.max_zone_lines > 0) {
    EXPECT_LE(Count(analyzed.output, "Zone.Identifier"), c.max_zone_lines) << analyzed.output;
  }
  const std::string analyze_log = ReadLogFolder(analyze_logs);
  for (const std::string& line : c.logged) {
    const std::string path = line.substr(0, line.find(' '));
    EXPECT_NE(analyze_log.find(path), std::string::npos) << path << "\n" << analyze_log.substr(0, 4000);
  }
  EXPECT_EQ(testutil::Sha256(image), before);

  // convert: refused without --force where a file's data lies only in its streams.
  const std::string logs = dir / "log";
  if (c.refused) {
    const auto refused = Quillon("--log-dir " + Quote(logs) + " convert --yes " + Quote(image));
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("--force"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("Nothing was changed."), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("初始化中"), std::string::npos) << refused.output;
    EXPECT_EQ(testutil::Sha256(image), before);
    std::filesystem::remove_all(logs);
  }
  const auto converted =
      Quillon("--log-dir " + Quote(logs) + " convert --yes " + (c.refused ? "--force " : "") + Quote(image));
  ASSERT_EQ(converted.status, 0) << converted.output;
  const auto success = converted.output.find("这个转换操作已经成功地完成!");
  ASSERT_NE(success, std::string::npos) << converted.output;
  for (const std::string& line : c.converted)
    EXPECT_NE(converted.output.find(line + "\n"), std::string::npos) << line << "\n" << converted.output;
  // The result names what was not kept once: the plan check before the first write
  // names nothing of it.
  const std::string result = converted.output.substr(success);
  for (const std::string& line : c.converted)
    EXPECT_LE(Count(result, line + "\n"), 1u) << line << "\n" << result;
  const std::string log = ReadLogFolder(logs);
  for (const std::string& line : c.logged) EXPECT_EQ(Count(log, line), 1u) << line;
  EXPECT_EQ(log.find("of record"), std::string::npos) << "the log names paths";

  // Every file reads back from FAT32, a file whose data lay in its streams as empty.
  const auto checked = testutil::Run(std::string(QUILLON_SOURCE_DIR) + "/tools/checkfat " + Quote(image) +
                                     " " + Quote(manifest));
  EXPECT_EQ(checked.status, 0) << checked.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, NamedStreams, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                           return name;
                         });

}  // namespace
