// Process and text services of the POSIX platform layer: ANSI conversions, the last
// error, the program's and the log's folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "testutil.h"

namespace {

using plat::posix::Utf16ToUtf8;
using plat::posix::Utf8ToUtf16;

struct AnsiCase {
  std::uint32_t code_page;
  std::u16string text;
  std::string ansi;
};

TEST(PlatformSystem, AnsiConversionsFollowTheCodePage) {
  const AnsiCase round_trips[] = {
      {936, u"中文卷标 ABC", "\xd6\xd0\xce\xc4\xbe\xed\xb1\xea ABC"},
      {950, u"中文", "\xa4\xa4\xa4\xe5"},
      {1252, u"Caf\u00e9", "Caf\xe9"},
  };
  for (const AnsiCase& c : round_trips) {
    SCOPED_TRACE(c.code_page);
    plat::SetAnsiCodePage(c.code_page);
    EXPECT_EQ(plat::GetAnsiCodePage(), c.code_page);
    EXPECT_EQ(plat::Utf16ToAnsi(c.text), c.ansi);
    EXPECT_EQ(plat::AnsiToUtf16(c.ansi), c.text);
  }

  // What the code page cannot hold becomes one '?' per character: a surrogate pair is
  // one character, a lone surrogate is one too.
  const AnsiCase lossy[] = {
      {936, u"a\U0001F600b", "a?b"},
      {936, u"x\xD800y", "x?y"},
      {1252, u"中A", "?A"},
  };
  for (const AnsiCase& c : lossy) {
    plat::SetAnsiCodePage(c.code_page);
    EXPECT_EQ(plat::Utf16ToAnsi(c.text), c.ansi);
  }
  // Malformed GBK: a byte that leads nothing, a lead byte cut off at the end.
  plat::SetAnsiCodePage(936);
  EXPECT_EQ(plat::AnsiToUtf16("A\xff"
                              "B"),
            u"A?B");
  EXPECT_EQ(plat::AnsiToUtf16("A\xd6"), u"A?");
  EXPECT_EQ(plat::Utf16ToAnsi(std::u16string(3000, u'中')).size(), 6000u);
}

TEST(PlatformSystem, Utf8ConversionsReplaceMalformedInput) {
  EXPECT_EQ(Utf8ToUtf16("a\xe4\xb8\xad\xf0\x9f\x98\x80"), u"a中\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(u"a中\U0001F600"), "a\xe4\xb8\xad\xf0\x9f\x98\x80");
  // A truncated sequence, an overlong '/', a stray continuation byte.
  EXPECT_EQ(Utf8ToUtf16("x\xe4\xb8"), u"x\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xc0\xaf"), u"\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\x80z"), u"\uFFFDz");
  EXPECT_EQ(Utf16ToUtf8(u"\xDC00"), "\xef\xbf\xbd");
}

TEST(PlatformSystem, LastErrorBelongsToTheThread) {
  plat::SetLastError(87);
  std::uint32_t seen = 1;
  std::thread other([&seen] {
    seen = plat::GetLastError();
    plat::SetLastError(5);
  });
  other.join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(plat::GetLastError(), 87u);
}

TEST(PlatformSystem, ProgramFolderHoldsTheExecutable) {
  const std::u16string module = plat::ModulePath();
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(plat::FileExists(module));
  EXPECT_EQ(plat::JoinPath(plat::ProgramFolder(), u"quillon_tests"), module);
  EXPECT_EQ(plat::JoinPath(u"/", u"log"), u"/log");
  EXPECT_FALSE(plat::FileExists(plat::JoinPath(plat::ProgramFolder(), u"no-such-file")));
}

TEST(PlatformSystem, FallbackLogFolderIsMadeUnderTheStateHome) {
  testutil::TempDir dir;
  const std::string state = dir / "fresh/state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  const std::u16string folder = plat::FallbackLogFolder();
  EXPECT_EQ(folder, Utf8ToUtf16(state + "/quillon/log"));
  // The parents exist, so one CreateDirectory makes the log folder; a second finds it.
  EXPECT_TRUE(plat::CreateDirectory(folder));
  EXPECT_TRUE(plat::CreateDirectory(folder));

  // A relative state home does not count; the home folder's default is used.
  ::setenv("XDG_STATE_HOME", "relative", 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  EXPECT_EQ(plat::FallbackLogFolder(), Utf8ToUtf16(dir / "home/.local/state/quillon/log"));
  EXPECT_TRUE(plat::CreateDirectory(plat::FallbackLogFolder()));
}

TEST(PlatformSystem, SystemFactsAreRead) {
  plat::SystemFacts facts;
  ASSERT_TRUE(plat::ReadSystemFacts(facts));
  EXPECT_FALSE(facts.product_name.empty());
  EXPECT_FALSE(facts.os_version.empty());
  EXPECT_EQ(facts.system_root, "/");
  EXPECT_GE(std::atoi(facts.processor_count.c_str()), 1);
  EXPECT_GT(facts.total_memory, 0u);
  EXPECT_LE(facts.available_memory, facts.total_memory);
}

}  // namespace
