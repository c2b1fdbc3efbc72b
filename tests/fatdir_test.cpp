// FAT directory entries and the names of one directory: 8.3 names and case flags,
// long-name entries, special entries, labels, and the name plan of a directory.
#include "engine/fat/fatdir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>

#include "engine/core/text.h"
#include "engine/fat/fatboot.h"
#include "platform/platform.h"
#include "testutil.h"

namespace {

using fat::DirEntry;
using fat::NameField;

std::string Text(const NameField& field) {
  return std::string(field.begin(), field.end());
}

unsigned Byte(const DirEntry& e, std::size_t at) {
  return std::to_integer<unsigned>(e[at]);
}
unsigned U16(const DirEntry& e, std::size_t at) {
  return Byte(e, at) | (Byte(e, at + 1) << 8);
}
unsigned U32(const DirEntry& e, std::size_t at) {
  return U16(e, at) | (U16(e, at + 2) << 16);
}
std::string NameOf(const DirEntry& e) {
  std::string name;
  for (std::size_t i = 0; i < 11; ++i) name += static_cast<char>(Byte(e, i));
  return name;
}

// Times whose every field differs from the others.
const fat::EntryTimes kTimes = {{0x3F08, 0x6DA8, 125}, {0x2A43, 0x28A3, 0}, 0x4B21};

void ExpectTimes(const DirEntry& e, const fat::EntryTimes& t) {
  EXPECT_EQ(Byte(e, 13), t.Creation.Hundredths);
  EXPECT_EQ(U16(e, 14), t.Creation.Time);
  EXPECT_EQ(U16(e, 16), t.Creation.Date);
  EXPECT_EQ(U16(e, 18), t.AccessDate);
  EXPECT_EQ(U16(e, 22), t.Write.Time);
  EXPECT_EQ(U16(e, 24), t.Write.Date);
}

TEST(FatDir, ShortNamesCaseFlagsAndLongNameNeed) {
  struct Case {
    const char* name;
    const char* field;
    unsigned case_flags;
    bool needs_long_name;
  };
  const Case cases[] = {
      {"README.TXT", "README  TXT", 0x00, false},
      {"readme.txt", "README  TXT", 0x18, false},
      {"Readme.txt", "README  TXT", 0x00, true},
      {"readme.TXT", "README  TXT", 0x08, false},
      {"README.txt", "README  TXT", 0x10, false},
      {"123", "123        ", 0x18, false},  // no letters: both parts count as lower case
      {"Makefile", "MAKEFILE   ", 0x00, true},
      {"ABCDEFGHI", "ABCDEFGH   ", 0x00, true},  // 9 characters
      {"abc.html", "ABC     HTM", 0x00, true},   // 4-character extension
      {"a.b.c", "A.B     C  ", 0x18, false},     // split at the last dot only
      {"", "           ", 0x00, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(fat::MakeNameField(c.name)), c.field);
    EXPECT_EQ(fat::NeedsLongName(c.name), c.needs_long_name);
    const DirEntry e = fat::BuildShortEntry(c.name, 0x20, 0, fat::EntryTimes{});
    EXPECT_EQ(NameOf(e), c.field);
    EXPECT_EQ(Byte(e, 12), c.case_flags);
  }
}

TEST(FatDir, ShortEntryFieldsFromNtfsFlagsSizeAndTimes) {
  struct Case {
    std::uint32_t ntfs_flags;
    unsigned attributes;
  };
  const Case cases[] = {
      {0x01, 0x01},       {0x02, 0x02},       {0x04, 0x04},
      {0x20, 0x20},       {0x10000000, 0x10}, {0x800, 0x00},  // compressed
      {0x4000, 0x00},                                         // encrypted
      {0x10000027, 0x37},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Byte(fat::BuildShortEntry("A", c.ntfs_flags, 0, fat::EntryTimes{}), 11), c.attributes)
        << std::hex << c.ntfs_flags;
  }

  EXPECT_EQ(fat::DosDate(2011, 8, 8), (31u << 9) | (8u << 5) | 8u);
  DirEntry e = fat::BuildShortEntry("A.B", 0x20, 0x123456789ull, kTimes);
  EXPECT_EQ(U32(e, 28), 0x23456789u);  // the low 32 bits of the size
  ExpectTimes(e, kTimes);
  EXPECT_EQ(fat::GetFirstCluster(e), 0u);
  fat::SetFirstCluster(e, 0x0FEDCBA9);
  EXPECT_EQ(U16(e, 20), 0x0FEDu);
  EXPECT_EQ(U16(e, 26), 0xCBA9u);
  EXPECT_EQ(fat::GetFirstCluster(e), 0x0FEDCBA9u);

  // Seven bits of year: dates outside 1980..2107 stay inside them.
  EXPECT_EQ(fat::DosDate(1970, 1, 1), fat::DosDate(1980, 1, 1));
  EXPECT_EQ(fat::DosDate(2200, 12, 31), fat::DosDate(2107, 12, 31));
}

#ifndef _WIN32
// Zone rules spelt out, so the results need no time zone database: Berlin's and New
// York's daylight saving rules of today. (Windows takes its zone from the system, not
// from TZ, so these run on POSIX only.)
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kUtc = "UTC0";

// An NTFS time: 100 ns units since 1601-01-01 00:00 UTC.
std::uint64_t NtfsTime(int y, unsigned mo, unsigned d, int h, int mi, int s, std::uint64_t ticks = 0) {
  const std::chrono::sys_days day = std::chrono::year{y} / mo / d;
  const std::int64_t seconds = std::int64_t{day.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s;
  return static_cast<std::uint64_t>(seconds + 11644473600) * 10000000 + ticks;
}

// The stamp of a local time given as its parts, centiseconds after the second.
fat::DosStamp Local(int y, int mo, int d, int h, int mi, int s, int cs = 0) {
  return fat::DosStamp{fat::DosDate(y, mo, d), static_cast<std::uint16_t>((h << 11) | (mi << 5) | (s / 2)),
                       static_cast<std::uint8_t>((s % 2) * 100 + cs)};
}

TEST(FatDir, NtfsTimesBecomeLocalStampsInsideFatsRange) {
  const fat::DosStamp first = Local(1980, 1, 1, 0, 0, 0);
  const fat::DosStamp last = Local(2107, 12, 31, 23, 59, 59, 99);
  struct Case {
    const char* what;
    const char* zone;
    std::uint64_t utc;
    fat::DosStamp want;
  };
  const Case cases[] = {
      {"the packing, by hand", kUtc, NtfsTime(2011, 8, 8, 13, 45, 17, 2500000), {0x3F08, 0x6DA8, 125}},
      {"summer time", kBerlin, NtfsTime(2019, 5, 4, 10, 20, 30, 4567000), Local(2019, 5, 4, 12, 20, 30, 45)},
      {"winter time", kBerlin, NtfsTime(2019, 1, 4, 10, 20, 30), Local(2019, 1, 4, 11, 20, 30)},
      {"west of UTC, the day before", kNewYork, NtfsTime(2019, 1, 4, 3, 0, 0), Local(2019, 1, 3, 22, 0, 0)},
      {"an odd second, 10 ms cut", kBerlin, NtfsTime(2021, 1, 15, 8, 9, 7, 9909999),
       Local(2021, 1, 15, 9, 9, 7, 99)},
      {"last second before summer time", kBerlin, NtfsTime(2021, 3, 28, 0, 59, 59),
       Local(2021, 3, 28, 1, 59, 59)},
      {"first second of summer time", kBerlin, NtfsTime(2021, 3, 28, 1, 0, 0), Local(2021, 3, 28, 3, 0, 0)},
      {"last second of summer time", kBerlin, NtfsTime(2021, 10, 31, 0, 59, 59),
       Local(2021, 10, 31, 2, 59, 59)},
      {"first second after it", kBerlin, NtfsTime(2021, 10, 31, 1, 0, 0), Local(2021, 10, 31, 2, 0, 0)},
      {"1979 in UTC, 1980 in Berlin", kBerlin, NtfsTime(1979, 12, 31, 23, 30, 0),
       Local(1980, 1, 1, 0, 30, 0)},
      {"1980 in UTC, 1979 in New York", kNewYork, NtfsTime(1980, 1, 1, 3, 0, 0), first},
      {"1970", kUtc, NtfsTime(1970, 1, 1, 0, 0, 0), first},
      {"NTFS time 0, 1601", kBerlin, 0, first},
      {"2107 in UTC, 2108 in Berlin", kBerlin, NtfsTime(2107, 12, 31, 23, 30, 0), last},
      {"the last second FAT holds", kBerlin, NtfsTime(2107, 12, 31, 22, 59, 59, 5000000),
       Local(2107, 12, 31, 23, 59, 59, 50)},
      {"2200", kNewYork, NtfsTime(2200, 6, 1, 0, 0, 0), last},
      {"the largest NTFS time", kBerlin, ~std::uint64_t{0} >> 1, last},
      {"a negative NTFS time, before 1601", kBerlin, ~std::uint64_t{0}, first},
      {"the most negative NTFS time", kNewYork, std::uint64_t{1} << 63, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testutil::ScopedZone zone(c.zone);
    const fat::DosStamp got = fat::StampOfNtfsTime(c.utc);
    EXPECT_EQ(got.Date, c.want.Date);
    EXPECT_EQ(got.Time, c.want.Time);
    EXPECT_EQ(got.Hundredths, c.want.Hundredths);
  }
}

TEST(FatDir, EntryTimesKeepWhatEachFieldCanHold) {
  const testutil::ScopedZone zone(kBerlin);
  const std::uint64_t odd = NtfsTime(2021, 1, 15, 8, 9, 7, 9909999);
  const fat::EntryTimes t = fat::TimesOfNtfs(odd, odd, NtfsTime(2021, 6, 30, 22, 30, 0));
  EXPECT_EQ(t.Creation, Local(2021, 1, 15, 9, 9, 7, 99));
  // The write time keeps the even second below, the access date only the day (Berlin
  // is already in July).
  EXPECT_EQ(t.Write, (fat::DosStamp{fat::DosDate(2021, 1, 15), Local(2021, 1, 15, 9, 9, 6).Time, 0}));
  EXPECT_EQ(t.AccessDate, fat::DosDate(2021, 7, 1));
  const fat::EntryTimes far =
      fat::TimesOfNtfs(0, NtfsTime(2300, 1, 1, 0, 0, 0), NtfsTime(2300, 1, 1, 0, 0, 0));
  EXPECT_EQ(far.Creation, Local(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(far.Write, Local(2107, 12, 31, 23, 59, 58));
  EXPECT_EQ(far.AccessDate, fat::DosDate(2107, 12, 31));

  // A local time as the clock gives it: a leap second is the second before it.
  const fat::EntryTimes now = fat::TimesAt(plat::LocalTime{2016, 12, 31, 23, 59, 60, 250});
  EXPECT_EQ(now.Creation, Local(2016, 12, 31, 23, 59, 59, 25));
  EXPECT_EQ(now.Write, Local(2016, 12, 31, 23, 59, 58));
  EXPECT_EQ(now.AccessDate, fat::DosDate(2016, 12, 31));
}

#endif  // _WIN32

TEST(FatDir, ChecksumOfTheNameField) {
  // Values of the rotate-and-add sum over the 11 bytes, worked out by hand.
  EXPECT_EQ(fat::ShortNameChecksum("README.TXT"), 0x73);
  EXPECT_EQ(fat::ShortNameChecksum("makefile"), 0xC1);
  EXPECT_EQ(fat::NameFieldChecksum(fat::MakeNameField("LONGFI~1.HTM")), 0x48);
}

TEST(FatDir, LongNameEntriesCarryThirteenCharactersEach) {
  auto unit = [](const DirEntry& e, std::size_t slot) {
    const std::size_t at = slot < 5 ? 1 + 2 * slot : slot < 11 ? 14 + 2 * (slot - 5) : 28 + 2 * (slot - 11);
    return U16(e, at);
  };
  auto check_fixed_fields = [](const DirEntry& e) {
    EXPECT_EQ(Byte(e, 11), 0x0Fu);
    EXPECT_EQ(Byte(e, 12), 0u);
    EXPECT_EQ(Byte(e, 13), 0x5Au);
    EXPECT_EQ(U16(e, 26), 0u);
  };

  const std::u16string thirteen = u"abcdefghijklm";
  const auto one = fat::BuildLongNameEntries(thirteen, 0x5A);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(Byte(one[0], 0), 0x41u);
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(unit(one[0], i), thirteen[i]);  // no terminator
  check_fixed_fields(one[0]);

  const std::u16string fourteen = u"abcdefghijklm中";
  const auto two = fat::BuildLongNameEntries(fourteen, 0x5A);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(Byte(two[0], 0), 0x42u);
  EXPECT_EQ(unit(two[0], 0), u'中');
  EXPECT_EQ(unit(two[0], 1), 0x0000u);
  for (std::size_t i = 2; i < 13; ++i) EXPECT_EQ(unit(two[0], i), 0xFFFFu);
  EXPECT_EQ(Byte(two[1], 0), 0x01u);
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(unit(two[1], i), fourteen[i]);
  for (const DirEntry& e : two) check_fixed_fields(e);

  const auto longest = fat::BuildLongNameEntries(std::u16string(255, u'x'), 0x5A);
  ASSERT_EQ(longest.size(), 20u);
  EXPECT_EQ(Byte(longest[0], 0), 0x40u + 20);
  EXPECT_TRUE(fat::BuildLongNameEntries(std::u16string(256, u'x'), 0).empty());
  EXPECT_TRUE(fat::BuildLongNameEntries(u"", 0).empty());
}

TEST(FatDir, LabelDotAndDotDotEntries) {
  const fat::EntryTimes times = kTimes;
  const DirEntry label = fat::BuildLabelEntry(fat::MakeNameField("DATA"), times);
  EXPECT_EQ(NameOf(label), "DATA       ");
  EXPECT_EQ(Byte(label, 11), 0x08u);
  ExpectTimes(label, times);
  EXPECT_EQ(fat::GetFirstCluster(label), 0u);
  EXPECT_EQ(U32(label, 28), 0u);

  const DirEntry dot = fat::BuildDotEntry(0x12345, times);
  EXPECT_EQ(NameOf(dot), ".          ");
  EXPECT_EQ(Byte(dot, 11), 0x10u);
  EXPECT_EQ(fat::GetFirstCluster(dot), 0x12345u);
  ExpectTimes(dot, times);
  const DirEntry dotdot = fat::BuildDotDotEntry(0, times);
  EXPECT_EQ(NameOf(dotdot), "..         ");
  EXPECT_EQ(Byte(dotdot, 11), 0x10u);
  EXPECT_EQ(fat::GetFirstCluster(dotdot), 0u);
  ExpectTimes(dotdot, times);

  // A name starting with byte 0xE5 would read as a deleted entry.
  NameField gbk = fat::MakeNameField("");
  gbk[0] = static_cast<char>(0xE5);
  gbk[1] = static_cast<char>(0xA1);
  EXPECT_EQ(Byte(fat::BuildLabelEntry(gbk, times), 0), 0x05u);
  EXPECT_EQ(fat::MakeNameField("\xE5\xA1.TXT")[0], '\x05');
}

TEST(FatDir, LabelFieldInTheAnsiCodePage) {
  plat::SetAnsiCodePage(936);
  struct Case {
    std::u16string label;
    std::string field;
  };
  const Case cases[] = {
      {u"", "FAT32      "},
      {u"data", "DATA       "},
      {u"a.b*c?d[e]\t", "A_B_C_D_E__"},
      {u"Backup 2011-08", "BACKUP 2011"},                              // cut at 11 bytes
      {u"中文卷标 ABC", "\xd6\xd0\xce\xc4\xbe\xed\xb1\xea AB"},        // 8 bytes of Chinese
      {u"中文卷标数据", "\xd6\xd0\xce\xc4\xbe\xed\xb1\xea\xca\xfd "},  // no half character
      {u"\u4e57|", "\x81\x5c_        "},                               // the trail byte 0x5C is no backslash
      {u"a\U0001F600b", "A_B        "},  // not in the code page: '?' and then '_'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.label));
    EXPECT_EQ(Text(fat::MakeLabelField(c.label)), c.field);
  }
}

// ---------------------------------------------------------------------------
// Name plans
// ---------------------------------------------------------------------------

struct Planned {
  std::u16string long_name;
  std::string short_name;
  unsigned case_flags;
  bool renamed;
};

std::vector<Planned> Plan(const std::vector<fat::NameRequest>& requests) {
  std::vector<Planned> out;
  for (const fat::NamePlan& p : fat::PlanDirectoryNames(requests))
    out.push_back({p.LongName, Text(p.ShortName), p.CaseFlags, p.Renamed});
  return out;
}

TEST(FatNames, OneNameAlone) {
  struct Case {
    std::u16string long_name;
    std::u16string dos_name;
    std::u16string written_long;  // empty: the short entry shows the name
    std::string short_name;
    unsigned case_flags;
    std::u16string shown;
  };
  const Case cases[] = {
      {u"readme.txt", u"", u"", "README  TXT", 0x18, u"readme.txt"},
      {u"README.TXT", u"", u"", "README  TXT", 0x00, u"README.TXT"},
      {u"readme.TXT", u"", u"", "README  TXT", 0x08, u"readme.TXT"},
      {u"123", u"", u"", "123        ", 0x18, u"123"},
      {u"Readme.txt", u"README.TXT", u"Readme.txt", "README  TXT", 0, u"Readme.txt"},
      // Without a DOS name, a long name of 8.3 form gives its own upper case.
      {u"Makefile", u"", u"Makefile", "MAKEFILE   ", 0, u"Makefile"},
      {u"Long File Name.html", u"LONGFI~1.HTM", u"Long File Name.html", "LONGFI~1HTM", 0,
       u"Long File Name.html"},
      {u"Long File Name.html", u"", u"Long File Name.html", "LONGFI~1HTM", 0, u"Long File Name.html"},
      // A DOS name that is no valid short name is not used.
      {u"Long File Name.html", u"LONG FI.HTM", u"Long File Name.html", "LONGFI~1HTM", 0,
       u"Long File Name.html"},
      {u"a+b.txt", u"", u"a+b.txt", "A_B~1   TXT", 0, u"a+b.txt"},
      {u"x.tar.gz", u"", u"x.tar.gz", "XTAR~1  GZ ", 0, u"x.tar.gz"},
      {u".profile", u"", u".profile", "PROFIL~1   ", 0, u".profile"},
      {u"中文.txt", u"", u"中文.txt", "__~1    TXT", 0, u"中文.txt"},
      {u"\U0001F600.txt", u"", u"\U0001F600.txt", "_~1     TXT", 0, u"\U0001F600.txt"},  // one character
      // Trailing dots and spaces, which FAT readers drop when they look a name up.
      {u" . ", u"", u"", "___        ", 0x18, u"___"},
      {u"notes.", u"", u"", "NOTES_     ", 0x18, u"notes_"},
      {u"Draft 2 .doc ", u"", u"Draft 2 .doc_", "DRAFT2~1DOC", 0, u"Draft 2 .doc_"},
      // Characters FAT forbids in long names; the result may then stand for itself.
      {u"a:b?.txt", u"", u"", "A_B_    TXT", 0x18, u"a_b_.txt"},
      {u"Q\x01<>|\"*/\\.x", u"", u"Q________.x", "Q_____~1X  ", 0, u"Q________.x"},
      // Damaged input: no long name at all.
      {u"", u"NAME.TXT", u"", "NAME    TXT", 0x00, u"NAME.TXT"},
      {u"", u"", u"", "_          ", 0x18, u"_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.long_name));
    const std::vector<fat::NamePlan> plan = fat::PlanDirectoryNames({{c.long_name, c.dos_name}});
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(plan[0].LongName), Utf16ToUtf8(c.written_long));
    EXPECT_EQ(Text(plan[0].ShortName), c.short_name);
    EXPECT_EQ(plan[0].CaseFlags, c.case_flags);
    EXPECT_EQ(Utf16ToUtf8(plan[0].ShownName), Utf16ToUtf8(c.shown));
    EXPECT_EQ(plan[0].Renamed, c.shown != c.long_name);
  }
}

TEST(FatNames, CaseDuplicatesGetTheFirstFreeNumber) {
  const auto plan = Plan({{u"a.txt", u""},
                          {u"A.TXT", u""},
                          {u"x", u""},
                          {u"X", u""},
                          {u"x (2)", u""},
                          {u"Ä", u""},
                          {u"ä", u""},
                          {u"a?", u""},
                          {u"a*", u""}});
  const std::vector<std::u16string> shown = {u"",  u"A (2).TXT", u"", u"X (3)", u"",
                                             u"Ä", u"ä (2)",     u"", u"a_ (2)"};
  ASSERT_EQ(plan.size(), shown.size());
  EXPECT_EQ(plan[0].short_name, "A       TXT");
  EXPECT_EQ(plan[2].short_name, "X          ");
  EXPECT_EQ(plan[1].short_name, "A(2)~1  TXT");
  EXPECT_EQ(plan[4].short_name, "X(2)~1     ");  // a space: no 8.3 form
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (shown[i].empty()) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(Utf16ToUtf8(plan[i].long_name), Utf16ToUtf8(shown[i]));
  }
  EXPECT_FALSE(plan[0].renamed);
  EXPECT_TRUE(plan[1].renamed);
  EXPECT_TRUE(plan[3].renamed);
  EXPECT_FALSE(plan[4].renamed);
  EXPECT_TRUE(plan[7].renamed);  // "a?" -> "a_"
  EXPECT_TRUE(plan[8].renamed);
}

TEST(FatNames, NumberedNameStaysWithin255Characters) {
  const std::u16string base(251, u'n');
  const std::u16string upper(251, u'N');
  const auto plan = fat::PlanDirectoryNames({{base + u".txt", u""}, {upper + u".TXT", u""}});
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[1].LongName.size(), 255u);
  EXPECT_EQ(plan[1].LongName, std::u16string(247, u'N') + u" (2).TXT");
  EXPECT_EQ(fat::BuildLongNameEntries(plan[1].LongName, 0).size(), 20u);
}

TEST(FatNames, ShortNamesAvoidEveryNameOfTheDirectory) {
  const auto plan = Plan({
      {u"Long name one.txt", u""},
      {u"Long name two.txt", u"LONGNA~1.TXT"},  // the volume's DOS name is kept
      {u"longna~2.txt", u""},                   // stands for itself
      {u"Longna~3.txt", u""},                   // a long name whose upper case is 8.3
      {u"Foo bar.txt", u"LONGNA~4.TXT"},        // a DOS name taken by nobody yet
      {u"Another.txt", u"LONGNA~3.TXT"},        // a DOS name equal to another long name
  });
  EXPECT_EQ(plan[1].short_name, "LONGNA~1TXT");
  EXPECT_EQ(plan[2].short_name, "LONGNA~2TXT");
  EXPECT_EQ(plan[3].short_name, "LONGNA~3TXT");
  EXPECT_EQ(plan[4].short_name, "LONGNA~4TXT");
  EXPECT_EQ(plan[5].short_name, "ANOTHER TXT");
  // Every ~N of the stem is taken, so the first name gets the hash form.
  const std::string& hashed = plan[0].short_name;
  EXPECT_EQ(hashed.substr(0, 2), "LO");
  EXPECT_EQ(hashed.find_first_not_of("0123456789ABCDEF", 2), 6u) << hashed;
  EXPECT_EQ(hashed.substr(6), "~1TXT");
}

TEST(FatNames, HashTailsFollowTheFourNumberedTails) {
  std::vector<fat::NameRequest> requests;
  for (int i = 0; i < 7; ++i)
    requests.push_back({u"Long file name " + Utf8ToUtf16(std::to_string(i)) + u".txt", u""});
  const auto plan = Plan(requests);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plan[i].short_name, "LONGFI~" + std::to_string(i + 1) + "TXT");
  for (int i = 4; i < 7; ++i) {
    EXPECT_EQ(plan[i].short_name.substr(0, 2), "LO");
    EXPECT_EQ(plan[i].short_name.substr(6), "~1TXT");
  }
  EXPECT_NE(plan[4].short_name, plan[5].short_name);
  // The same names give the same plan.
  const auto again = Plan(requests);
  for (std::size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(again[i].short_name, plan[i].short_name);
}

// 131,072 case variants of one 17-letter name, and 100,000 names of one short stem:
// every name is numbered or tailed, so a search that rescans the directory for each
// name would take hours. Long names must come out unique regardless of case, and
// short names unique.
TEST(FatNames, ManyCollidingNamesStayUniqueAndFast) {
  std::vector<fat::NameRequest> requests;
  for (std::uint32_t bits = 0; bits < (1u << 17); ++bits) {
    std::u16string name;
    for (int i = 0; i < 17; ++i) name += (bits >> i) & 1 ? u'A' : u'a';
    requests.push_back({name, u""});
  }
  for (int i = 0; i < 100000; ++i)
    requests.push_back({u"Report " + Utf8ToUtf16(std::to_string(i)) + u".doc", u""});

  const std::vector<fat::NamePlan> plan = fat::PlanDirectoryNames(requests);
  ASSERT_EQ(plan.size(), requests.size());
  std::set<std::string> shorts;
  std::set<std::string> longs;
  for (const fat::NamePlan& p : plan) {
    ASSERT_TRUE(shorts.insert(Text(p.ShortName)).second) << Text(p.ShortName);
    std::string folded = Utf16ToUtf8(p.ShownName);
    for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(longs.insert(folded).second) << folded;
    ASSERT_LE(p.ShownName.size(), 255u);
  }
}

// The estimate's plans without short names take the entries the build's take: the
// same long names, renames and shown names, over directories where short names
// collide, stand for themselves, come from DOS names or are generated.
TEST(FatNames, LongNamesAloneTakeTheEntriesOfTheWholePlan) {
  std::vector<fat::NameRequest> reports;
  for (int i = 0; i < 300; ++i)
    reports.push_back({u"Report " + Utf8ToUtf16(std::to_string(i)) + u".doc", u""});
  const std::vector<std::vector<fat::NameRequest>> directories = {
      {{u"readme.txt", u""}, {u"README.TXT", u""}, {u"ReadMe.txt", u""}, {u"readme.TXT", u""}},
      {{u"LONGFI~1.TXT", u""}, {u"Long File.txt", u""}, {u"longfi~1.txt", u""}, {u"Long File.TXT", u""}},
      {{u"Makefile", u"MAKEFILE"}, {u"makefile", u""}, {u"Program Files", u"PROGRA~1"}, {u"PROGRA~1", u""}},
      {{u"a:b.txt", u""},
       {u"a_b.txt", u""},
       {u"中文文件.txt", u""},
       {u".hidden", u""},
       {u"a.b.c", u""},
       {u"abc.TXT", u""},
       {u"ABC.txt", u""},
       {u"x", u""},
       {std::u16string(255, u'n'), u""}},
      reports,
  };
  for (const auto& requests : directories) {
    const std::vector<fat::NamePlan> whole = fat::PlanDirectoryNames(requests);
    const std::vector<fat::NamePlan> alone = fat::PlanLongNames(requests);
    ASSERT_EQ(alone.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      SCOPED_TRACE(Utf16ToUtf8(requests[i].LongName));
      EXPECT_EQ(alone[i].LongName, whole[i].LongName);
      EXPECT_EQ(alone[i].Renamed, whole[i].Renamed);
      EXPECT_EQ(alone[i].ShownName, whole[i].ShownName);
    }
  }
}

// The entries of a planned directory, written into the root directory of a FAT32
// image that mkfs.fat made, read back by fsck.fat and mtools: checksums, the order of
// the long-name entries, case flags and the label as another implementation sees them.
TEST(FatNames, PlannedEntriesReadBackThroughMtools) {
  testutil::TempDir dir;
  const std::string image = dir / "fat.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 64ull << 20));
  ASSERT_EQ(testutil::Run("mkfs.fat -F 32 -s 1 -n TESTVOL " + testutil::Quote(image)).status, 0);

  std::fstream io(image, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(io);
  unsigned char bpb[512];
  io.read(reinterpret_cast<char*>(bpb), sizeof bpb);
  const unsigned reserved = bpb[14] | (bpb[15] << 8);
  const unsigned fats = bpb[16];
  const unsigned fat_sectors =
      bpb[36] | (bpb[37] << 8) | (bpb[38] << 16) | (static_cast<unsigned>(bpb[39]) << 24);
  ASSERT_EQ(bpb[44], 2);  // root at cluster 2: the first data cluster
  const std::uint64_t root = (reserved + fats * static_cast<std::uint64_t>(fat_sectors)) * 512;

  const std::vector<fat::NameRequest> requests = {
      {u"readme.txt", u""},   {u"README.TXT", u""}, {u"Readme.md", u""},        {u"Long File Name.html", u""},
      {u"中文文件.txt", u""}, {u"a:b.txt", u""},    {u"Makefile", u"MAKEFILE"},
  };
  const std::vector<fat::NamePlan> plan = fat::PlanDirectoryNames(requests);
  const fat::EntryTimes times = fat::TimesAt(plat::LocalTime{2011, 8, 8, 12, 30, 15, 0});
  std::vector<DirEntry> entries = {fat::BuildLabelEntry(fat::MakeNameField("TESTVOL"), times)};
  for (const fat::NamePlan& p : plan) {
    for (const DirEntry& e : fat::BuildLongNameEntries(p.LongName, fat::NameFieldChecksum(p.ShortName)))
      entries.push_back(e);
    entries.push_back(fat::BuildShortEntry(p.ShortName, p.CaseFlags, 0x20, 0, times));
  }
  io.seekp(static_cast<std::streamoff>(root));
  for (const DirEntry& e : entries) io.write(reinterpret_cast<const char*>(e.data()), e.size());
  io.close();

  const testutil::CommandResult fsck = testutil::Run("fsck.fat -n " + testutil::Quote(image));
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const testutil::CommandResult listing =
      testutil::Run("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mdir -b -i " + testutil::Quote(image) + " ::");
  ASSERT_EQ(listing.status, 0) << listing.output;
  EXPECT_EQ(listing.output,
            "::/readme.txt\n::/README (2).TXT\n::/Readme.md\n::/Long File Name.html\n"
            "::/中文文件.txt\n::/a_b.txt\n::/Makefile\n");
}

}  // namespace
