// The fixture of the engine unit tests: a temporary folder of the test's own and the
// log written into it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "testutil.h"

namespace testutil {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogFolderOverride(Utf8ToUtf16(dir_ / "log")); }

  // The log of this test: the first file of its folder.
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

// The same with a progress object of its own for the engine calls of the test.
class ProgressEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    progress_ = CreateProgress();
  }
  void TearDown() override {
    if (progress_ != nullptr) progress_->Release();
    progress_ = nullptr;
    EngineTest::TearDown();
  }
  // A fresh progress object for the next engine run of the same test.
  void RenewProgress() {
    progress_->Release();
    progress_ = CreateProgress();
  }

  IProgress* progress_ = nullptr;
};

// The exit code by which the fixture tools say this machine cannot run them.
inline constexpr int kSkipCode = 77;

// tools/mkfixture from an inline description (and the manifest where asked): 0
// built, kSkipCode when this machine cannot; any other failure is reported.
inline int MakeFixture(const std::string& json, const std::string& image, const std::string& manifest = "") {
  const std::string tool = std::string(QUILLON_SOURCE_DIR) + "/tools/mkfixture";
  std::string command = Quote(tool) + " --inline " + Quote(json) + " " + Quote(image);
  if (!manifest.empty()) command += " --manifest " + Quote(manifest);
  const CommandResult r = Run(command);
  if (r.status != 0 && r.status != kSkipCode) ADD_FAILURE() << r.output;
  return r.status;
}

}  // namespace testutil

// Builds a fixture image or skips the test where the tools cannot run.
#define MAKE_FIXTURE_OR_SKIP(json, image)                                           \
  do {                                                                              \
    const int built_ = testutil::MakeFixture(json, image);                          \
    if (built_ == testutil::kSkipCode) GTEST_SKIP() << "mkfixture cannot run here"; \
    ASSERT_EQ(built_, 0);                                                           \
  } while (0)
