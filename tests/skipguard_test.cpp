// On a CI host (CI=true) a skipped test fails the run: the end-to-end tests skip where
// FUSE, ntfs-3g, mkntfs or loop devices are missing, and a host that cannot run them
// must not pass green. On a developer's machine a skip stays a skip.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool OnCiHost() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

class SkipGuard final : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result() != nullptr && info.result()->Skipped())
      skipped_.push_back(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (skipped_.empty()) return;
    for (const std::string& name : skipped_)
      std::fprintf(stderr, "CI=true: %s was skipped; on a CI host every test must run.\n", name.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

 private:
  std::vector<std::string> skipped_;
};

const bool g_registered = [] {
  if (OnCiHost()) testing::UnitTest::GetInstance()->listeners().Append(new SkipGuard);
  return true;
}();

}  // namespace
