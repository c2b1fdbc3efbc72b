// The fixture of the engine unit tests: a temporary folder of the test's own, the
// log written into it, and the process-wide $MFT run list empty before and after.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/ntfs/mftdatarun.h"
#include "engine/operation/log.h"
#include "engine/operation/text.h"
#include "testutil.h"

namespace testutil {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogFolderOverride(Utf8ToUtf16(dir_ / "log"));
    ClearMftRunList();
  }
  void TearDown() override { ClearMftRunList(); }

  // The log of this test. Each test runs in its own process, so it is the first file.
  std::string LogText() const { return ReadFileBytes(dir_ / "log/kvt0.log"); }
  // A position in the log, and what was logged since.
  std::size_t Mark() const { return LogText().size(); }
  std::string LogSince(std::size_t mark) const {
    const std::string text = LogText();
    return text.size() > mark ? text.substr(mark) : std::string();
  }
  int LogCount(const std::string& message) const {
    const std::string text = LogText();
    int n = 0;
    for (auto at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
};

}  // namespace testutil
