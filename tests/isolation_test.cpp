// The test binary runs as one process (scripts/test runs it shuffled, twice over):
// what a test leaves in the process's own tables must not reach the next test. The
// drive table is the platform's: the letters a test bound go with it.
#include <gtest/gtest.h>

#include "platform/posix/posix.h"

namespace {

class ForgetDriveBindings : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { plat::posix::ForgetDrives(); }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetDriveBindings);
  return true;
}();

}  // namespace
