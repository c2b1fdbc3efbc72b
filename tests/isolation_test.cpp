// The test binary runs as one process (scripts/test runs it shuffled, twice over):
// what a test leaves in the process's own tables must not reach the next test. The
// drive table is the platform's: the letters a test bound go with it. The folders a
// test points the log and the state at are its own temporary ones, removed when it
// ends: the next test's log lines and undo files would make them again, and nobody
// would remove them then. After each test the log writes into one folder of the
// process, and the variables that name folders are as the process found them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/text.h"
#include "platform/posix/posix.h"
#include "testutil.h"

namespace {

constexpr const char* kFolderVariables[] = {"HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};

class ResetProcessState : public ::testing::EmptyTestEventListener {
 public:
  ResetProcessState() {
    for (const char* name : kFolderVariables) {
      const char* value = std::getenv(name);
      found_.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
    }
  }

 private:
  void OnTestEnd(const ::testing::TestInfo&) override {
    plat::posix::ForgetDrives();
    for (const auto& [name, value] : found_) {
      if (value.has_value())
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // Made after the variables are back: TMPDIR names where it goes.
    if (!logs_) logs_.emplace();
    SetLogFolderOverride(Utf8ToUtf16(logs_->path()));
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> found_;
  std::optional<testutil::TempDir> logs_;
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetProcessState);
  return true;
}();

}  // namespace
