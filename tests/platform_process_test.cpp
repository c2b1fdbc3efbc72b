// The platform's pipes and child processes, as CreatePipe, CreateProcess,
// GetExitCodeProcess and TerminateProcess behave on Windows: the ends of a pipe, a
// write nobody reads, a program that is not there, a child ended from outside. Runs
// natively and, through the Win32 layer, under Wine.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace {

TEST(PlatformPipe, ReadsWhatWasWrittenThenFailsOnceTheWriterIsGone) {
  plat::Handle read = plat::kNullHandle;
  plat::Handle write = plat::kNullHandle;
  ASSERT_TRUE(plat::CreatePipe(&read, &write));
  std::uint32_t moved = 0;
  ASSERT_TRUE(plat::WriteFile(write, "abc", 3, &moved));
  EXPECT_EQ(moved, 3u);
  ASSERT_TRUE(plat::CloseHandle(write));
  char buffer[16] = {};
  ASSERT_TRUE(plat::ReadFile(read, buffer, sizeof buffer, &moved));
  EXPECT_EQ(std::string(buffer, moved), "abc");
  EXPECT_FALSE(plat::ReadFile(read, buffer, sizeof buffer, &moved));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorBrokenPipe);
  EXPECT_EQ(moved, 0u);
  plat::CloseHandle(read);
}

TEST(PlatformPipe, AWriteNobodyReadsFailsAndTheProcessGoesOn) {
  plat::Handle read = plat::kNullHandle;
  plat::Handle write = plat::kNullHandle;
  ASSERT_TRUE(plat::CreatePipe(&read, &write));
  ASSERT_TRUE(plat::SetHandleInheritable(write, false));
  ASSERT_TRUE(plat::CloseHandle(read));
  std::uint32_t moved = 0;
  // On POSIX a plain pipe would end the process here with SIGPIPE.
  EXPECT_FALSE(plat::WriteFile(write, "Y\r\n", 3, &moved));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorNoData);
  plat::CloseHandle(write);
}

TEST(PlatformProcess, AProgramThatIsNotThereStartsNothing) {
  plat::Handle read = plat::kNullHandle;
  plat::Handle write = plat::kNullHandle;
  ASSERT_TRUE(plat::CreatePipe(&read, &write));
  plat::Handle process = plat::kNullHandle;
  EXPECT_FALSE(plat::CreateProcess(u"no-such-program-here.exe X: /FS:NTFS", read, write, write, &process));
  EXPECT_EQ(plat::GetLastError(), 2u);  // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(process, plat::kNullHandle);
  plat::CloseHandle(read);
  plat::CloseHandle(write);
}

// The stand-in converter beside the tests waits for its first answer: it runs until
// it is ended, then reports the code it was ended with.
TEST(PlatformProcess, AChildEndedFromOutsideHasTheCodeItWasEndedWith) {
  plat::Handle in_read = plat::kNullHandle;
  plat::Handle in_write = plat::kNullHandle;
  plat::Handle out_read = plat::kNullHandle;
  plat::Handle out_write = plat::kNullHandle;
  ASSERT_TRUE(plat::CreatePipe(&in_read, &in_write));
  ASSERT_TRUE(plat::CreatePipe(&out_read, &out_write));
  ASSERT_TRUE(plat::SetHandleInheritable(in_write, false));
  ASSERT_TRUE(plat::SetHandleInheritable(out_read, false));
  plat::Handle process = plat::kNullHandle;
  ASSERT_TRUE(plat::CreateProcess(u"convert.exe X: /FS:NTFS", in_read, out_write, out_write, &process));
  plat::CloseHandle(out_write);
  plat::CloseHandle(in_read);
  // Its first words: it is running and waits.
  char buffer[256] = {};
  std::uint32_t moved = 0;
  ASSERT_TRUE(plat::ReadFile(out_read, buffer, sizeof buffer, &moved));
  EXPECT_GT(moved, 0u);
  std::uint32_t code = 0;
  ASSERT_TRUE(plat::GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, plat::kStillActive);
  EXPECT_EQ(plat::WaitForProcess(process, 0), plat::kWaitTimeout);

  ASSERT_TRUE(plat::TerminateProcess(process, 42));
  EXPECT_EQ(plat::WaitForProcess(process, plat::kInfinite), plat::kWaitObject0);
  ASSERT_TRUE(plat::GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 42u);
  // Its end closed its end of the output: reading ends.
  while (plat::ReadFile(out_read, buffer, sizeof buffer, &moved) && moved > 0) {
  }
  EXPECT_EQ(plat::GetLastError(), plat::kErrorBrokenPipe);
  plat::CloseHandle(process);
  plat::CloseHandle(out_read);
  plat::CloseHandle(in_write);
}

}  // namespace
