// The log file: naming by the first free index, header and system block, the
// error-code prefix of source positions, cut lines, and concurrent writers.
#include "engine/core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/text.h"
#include "platform/platform.h"
#ifndef _WIN32
#include "platform/posix/posix.h"
#endif
#include "testutil.h"

namespace {

constexpr char kHeader[] = "Quillon log is as follows:\r\n\r\n";
constexpr char kBlockEnd[] = "================================================================\r\n\r\n";

// The log is one object per process; every test points it at its own folder, where
// the next line opens a new file.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogFolderOverride(Utf8ToUtf16(dir_.path())); }

  std::string LogText(int index = 0) const {
    return testutil::ReadFileBytes(dir_ / ("kvt" + std::to_string(index) + ".log"));
  }

  // The lines after the header and the system information block.
  std::vector<std::string> Lines(int index = 0) const {
    std::string text = LogText(index);
    std::size_t start = text.find(kBlockEnd);
    start = start == std::string::npos ? sizeof kHeader - 1 : start + sizeof kBlockEnd - 1;
    std::vector<std::string> lines;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the log ends inside a line";
    return lines;
  }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      names.insert(entry.path().filename().string());
    return names;
  }

  testutil::TempDir dir_;
};

TEST_F(LogTest, FirstLineCreatesIndexZeroAfterHeaderAndSystemBlock) {
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(GetLogFile()->Log("%s", "first line"), 1);
  EXPECT_EQ(Files(), std::set<std::string>{"kvt0.log"});

  const std::string text = LogText();
  ASSERT_EQ(text.rfind(kHeader, 0), 0u);
  plat::SystemFacts facts;
  if (plat::ReadSystemFacts(facts)) {
    const std::string block = text.substr(sizeof kHeader - 1);
    EXPECT_EQ(block.rfind("====================== System Information ======================\r\n", 0), 0u);
    const std::regex fields(
        "Module Path: [^\r]*\r\nProduct Name: [^\r]*\r\nService Package: [^\r]*\r\nOS Version: [^\r]*\r\n"
        "Total Memory: [0-9]+ MB\r\nAvailable Memory: [0-9]+ MB\r\nSystem Root: [^\r]*\r\n"
        "Processor Architecture: [^\r]*\r\nProcessor Number: [^\r]*\r\n"
        "Current Time: [0-9]{4}-[1-9][0-9]?-[1-9][0-9]? [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}\r\n");
    EXPECT_TRUE(std::regex_search(block, fields)) << block;
  }
  EXPECT_EQ(text.size() - text.rfind(kBlockEnd) - (sizeof kBlockEnd - 1),
            std::string("first line\r\n").size());
  EXPECT_EQ(Lines(), std::vector<std::string>{"first line"});

  GetLogFile()->Log("%s: second %d", "x.cpp(3)", 2);
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_EQ(LogText().find(kHeader, 1), std::string::npos);
}

class LogIndexTest : public LogTest,
                     public ::testing::WithParamInterface<std::pair<std::vector<int>, int>> {};

TEST_P(LogIndexTest, NewRunTakesTheFirstFreeIndex) {
  const auto& [present, expected] = GetParam();
  for (int index : present) std::ofstream(dir_ / ("kvt" + std::to_string(index) + ".log")) << "earlier run";
  GetLogFile()->Log("%s", "this run");
  EXPECT_NE(LogText(expected).find("this run\r\n"), std::string::npos);
  for (int index : present) EXPECT_EQ(LogText(index), "earlier run") << index;
}

INSTANTIATE_TEST_SUITE_P(Indexes, LogIndexTest,
                         ::testing::Values(std::make_pair(std::vector<int>{0, 1}, 2),
                                           std::make_pair(std::vector<int>{0, 2}, 1),
                                           std::make_pair(std::vector<int>{1}, 0)));

#ifndef _WIN32
// The look for a free index opens every earlier log: to read, so that their closes
// flush nothing (each flush of a file waits for the disk).
TEST_F(LogTest, LookingPastEarlierLogsFlushesNoneOfThem) {
  for (int index = 0; index < 30; ++index)
    std::ofstream(dir_ / ("kvt" + std::to_string(index) + ".log")) << "earlier run";
  const std::uint64_t before = plat::posix::FsyncCount();
  GetLogFile()->Log("%s", "this run");
  EXPECT_EQ(plat::posix::FsyncCount(), before);
  EXPECT_NE(LogText(30).find("this run\r\n"), std::string::npos);
}
#endif

TEST_F(LogTest, SourcePositionLinesCarryTheLastErrorCode) {
  // The first line of the run: opening the file must not replace the error.
  plat::SetLastError(5);
  GetLogFile()->Log("%s: Failed to lock volume.", "vol.cpp(42)");
  EXPECT_EQ(plat::GetLastError(), 5u) << "logging replaced the caller's error";
  plat::SetLastError(1117);
  GetLogFile()->Log("%s: Failed to SetFilePointer.", "DiskIO(30)");
  GetLogFile()->Log("Report text without a position");
  plat::SetLastError(87);
  GetLogFile()->Log("%s: Invalid NTFS DBR (%c:).", SRCPOS, 'E');
  plat::SetLastError(2);
  GetLogFile()->Log("%s: x", "fat.h(1)");

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[5       ]vol.cpp(42): Failed to lock volume.");
  EXPECT_EQ(lines[1], "DiskIO(30): Failed to SetFilePointer.");
  EXPECT_EQ(lines[2], "Report text without a position");
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(R"(\[87      \]log_test\.cpp\([0-9]+\): Invalid NTFS DBR \(E:\)\.)")))
      << lines[3];
  EXPECT_EQ(lines[4], "[2       ]fat.h(1): x");
}

// True when the text is whole UTF-8: no sequence is cut off at its end.
bool EndsOnSequenceBoundary(const std::string& text) {
  std::size_t i = text.size();
  std::size_t continuation = 0;
  while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) --i, ++continuation;
  if (i == 0) return continuation == 0;
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return continuation + 1 == length;
}

TEST_F(LogTest, LongMessagesAreCutOnCharacterBoundaries) {
  // 5000 bytes of three-byte characters after an ASCII start of odd length.
  std::string body = "abcde";
  while (body.size() < 5000) body += "\xE5\x88\x86";  // 分
  GetLogFile()->Log("%s", body.c_str());
  plat::SetLastError(21);
  GetLogFile()->Log("%s: %s", "mft.cpp(7)", body.c_str());

  const std::string text = LogText();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "[21      ]mft.cpp(7): ";
  const std::string plain = lines[0];
  ASSERT_EQ(lines[1].rfind(prefix, 0), 0u);
  const std::string cut = lines[1].substr(prefix.size());
  for (const std::string& kept : {plain, cut}) {
    EXPECT_EQ(body.rfind(kept, 0), 0u) << "the line is not a start of the message";
    EXPECT_TRUE(EndsOnSequenceBoundary(kept));
  }
  // Line break included, each line holds 1023 bytes at most and loses no more than
  // the part of one character.
  EXPECT_LE(plain.size() + 2, 1023u);
  EXPECT_GT(plain.size() + 2, 1023u - 3);
  EXPECT_LE(lines[1].size() + 2, 1023u);
  EXPECT_GT(lines[1].size() + 2, 1023u - 3);
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLinesInOneFile) {
  constexpr int kLinesPerThread = 1000;
  auto writer = [](int thread) {
    for (int i = 0; i < kLinesPerThread; ++i)
      GetLogFile()->Log("%s: thread %d line %d of a concurrent run", "worker.cpp(9)", thread, i);
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1);
  a.join();
  b.join();

  EXPECT_EQ(Files(), std::set<std::string>{"kvt0.log"});
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u * kLinesPerThread);
  const std::regex line(R"(\[-?[0-9]+ *\]worker\.cpp\(9\): thread ([01]) line ([0-9]+) of a concurrent run)");
  int next[2] = {0, 0};
  for (const std::string& text : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    const int thread = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[thread]++);
  }
}

TEST_F(LogTest, FailedOpenIsSilentAndRetriedOnTheNextLine) {
  // A folder that cannot exist: its parent is a file.
  std::ofstream(dir_ / "not-a-folder") << "x";
  SetLogFolderOverride(Utf8ToUtf16(dir_ / "not-a-folder/log"));
  EXPECT_EQ(GetLogFile()->Log("%s", "lost"), 0);

  SetLogFolderOverride(Utf8ToUtf16(dir_.path()));
  EXPECT_EQ(GetLogFile()->Log("%s", "kept"), 1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"kept"});
}

TEST_F(LogTest, LinesAfterCloseGoToANewFile) {
  GetLogFile()->Log("%s", "before");
  GetLogFile()->Close();
  GetLogFile()->Release();
  EXPECT_EQ(GetLogFile()->Log("%s", "after"), 1);
  EXPECT_EQ(Lines(0), std::vector<std::string>{"before"});
  EXPECT_EQ(Lines(1), std::vector<std::string>{"after"});
}

// A program that converts twice, or a test binary that points each test at its own
// folder, gets each run's lines in that run's folder.
TEST_F(LogTest, LinesAfterAFolderChangeGoToThatFolder) {
  GetLogFile()->Log("%s", "first");
  const testutil::TempDir other;
  SetLogFolderOverride(Utf8ToUtf16(other.path()));
  GetLogFile()->Log("%s", "second");
  EXPECT_EQ(Lines(), std::vector<std::string>{"first"});
  EXPECT_NE(testutil::ReadFileBytes(other / "kvt0.log").find("second\r\n"), std::string::npos);
  SetLogFolderOverride(Utf8ToUtf16(dir_.path()));
}

}  // namespace
