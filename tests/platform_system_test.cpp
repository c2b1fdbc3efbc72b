// Process and text services of the POSIX platform layer: ANSI conversions, the last
// error, the program's and the log's folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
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

// The local time of an instant is what localtime_r says, whether the hour it falls in
// was met before or not: every hour of a year at its edges and its middle, and every
// second around a change of the offset, on the hour and at half past (Lord Howe's
// daylight saving time is half an hour), and around a leap second where the zone
// database counts them.
TEST(PlatformSystem, LocalTimesAreThoseOfTheZoneRules) {
  struct Case {
    const char* zone;
    std::int64_t year_from;   // UTC seconds
    std::int64_t dense_from;  // two hours of every second from here
  };
  constexpr std::int64_t k2021 = 1609459200;
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", k2021, 1616887800},        // 2021-03-28 01:00 UTC inside
      {"EST5EDT,M3.2.0,M11.1.0", k2021, 1636261200},            // 2021-11-07 06:00 UTC inside
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", k2021, 1633186800},  // 2021-10-02 15:30 UTC inside
      {"UTC0", k2021, k2021},
      {"right/UTC", 1467331200, 1483225200},  // 2016-12-31 23:00, leap second inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    if (c.zone[0] == 'r' && !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone)) continue;
    const testutil::ScopedZone zone(c.zone);
    int wrong = 0;
    auto check = [&](std::int64_t at) {
      const auto instant = static_cast<time_t>(at);
      struct tm want;
      ASSERT_NE(::localtime_r(&instant, &want), nullptr);
      plat::LocalTime got{};
      ASSERT_TRUE(plat::UtcToLocalTime(at, &got));
      const bool same = got.year == want.tm_year + 1900 && got.month == want.tm_mon + 1 &&
                        got.day == want.tm_mday && got.hour == want.tm_hour && got.minute == want.tm_min &&
                        got.second == want.tm_sec;
      if (!same && ++wrong <= 3) ADD_FAILURE() << "at " << at;
    };
    for (std::int64_t hour = c.year_from; hour < c.year_from + 366 * 86400; hour += 3600) {
      for (std::int64_t second : {0, 1, 1799, 3599}) check(hour + second);
    }
    for (std::int64_t at = c.dense_from; at < c.dense_from + 7200; ++at) check(at);
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
