// File times end to end: an NTFS image whose files and directories carry known times
// (set through ntfs-3g by tools/mkfixture) is converted by the quillon binary in a
// zone with daylight saving time; tools/checkfat then reads every directory entry
// itself and finds each time as FAT keeps it in that zone (creation to 10 ms, write
// to 2 s, access to the day, the edges of FAT's range held), "." and ".." with their
// directory's times, and fsck.fat silent. The label entry carries the time of the
// conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "Bytes"
#include "imagecheck.h"
#include "testutil.h"

namespace {

using testutil::Quote;

constexpr int kSkipCode = 77;
// Berlin's rules spelt out, so that neither quillon nor checkfat needs a time zone
// database and the host's zone does not matter.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// One entry per case; the times are UTC, what FAT must show is local Berlin time.
constexpr const char* kEntries =
    // ordinary: summer and winter time, the access on the next local day
    R"({"path": "Ordinary file.txt", "size": 5000, "times": {"created": "2019-05-04T10:20:30.4567Z",)"
    R"( "modified": "2020-11-02T08:15:44.5Z", "accessed": "2021-06-30T22:30:00Z"}},)"
    // an odd second: the creation keeps it in its 10 ms field, the write time drops it
    R"( {"path": "odd second.txt", "content": "odd", "times": {"created": "2021-01-15T08:09:07.99Z",)"
    R"( "modified": "2021-01-15T08:09:07.99Z", "accessed": "2021-01-15T08:09:07Z"}},)"
    // before 1980: the first time FAT holds; 1979 in UTC but 1980 in Berlin is kept
    R"( {"path": "pre1980.txt", "size": 100, "times": {"created": "1975-06-01T12:00:00Z",)"
    R"( "modified": "1601-01-01T00:00:00Z", "accessed": "1979-12-31T22:59:59Z"}},)"
    R"( {"path": "new year 1980.txt", "size": 100, "times": {"created": "1979-12-31T23:30:00Z",)"
    R"( "modified": "1979-12-31T23:00:01Z", "accessed": "1979-12-31T23:00:00Z"}},)"
    // beyond 2107: the last time FAT holds, never a wrapped year
    R"( {"path": "far future.txt", "size": 100, "times": {"created": "2200-01-01T00:00:00Z",)"
    R"( "modified": "2107-12-31T23:30:00Z", "accessed": 9223372036854775807}},)"
    // the edges of summer time
    R"( {"path": "dst/spring.txt", "size": 10, "times": {"created": "2021-03-28T00:59:59Z",)"
    R"( "modified": "2021-03-28T01:00:00Z", "accessed": "2021-03-27T23:00:00Z"}},)"
    R"( {"path": "dst/autumn.txt", "size": 10, "times": {"created": "2021-10-31T00:59:59.5Z",)"
    R"( "modified": "2021-10-31T01:00:01Z", "accessed": "2021-10-30T22:59:59Z"}},)"
    // directories: their entry, "." and ".." carry their own times
    R"( {"path": "Folder with times/inner/deep.txt", "size": 3000},)"
    R"( {"dir": "Folder with times", "times": {"created": "2010-07-01T06:00:00Z",)"
    R"( "modified": "2012-02-29T11:11:11Z", "accessed": "2013-03-01T00:00:00Z"}},)"
    R"( {"dir": "Folder with times/inner", "times": {"created": "2008-01-01T00:00:00Z",)"
    R"( "modified": "2009-12-31T23:00:00Z", "accessed": "2011-11-11T11:11:11Z"}},)"
    R"( {"dir": "dst", "times": {"created": "2021-03-28T01:00:00Z", "modified": "2021-10-31T00:59:59Z",)"
    R"( "accessed": "2021-10-31T01:00:00Z"}})";

// The instant a FAT date and time stand for, read as local time.
std::time_t LocalInstant(std::uint16_t date, std::uint16_t time, unsigned hundredths) {
  std::tm parts{};
  parts.tm_year = 80 + (date >> 9);
  parts.tm_mon = ((date >> 5) & 15) - 1;
  parts.tm_mday = date & 31;
  parts.tm_hour = time >> 11;
  parts.tm_min = (time >> 5) & 63;
  parts.tm_sec = 2 * (time & 31) + static_cast<int>(hundredths / 100);
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

TEST(TimesImageTest, every_entry_keeps_its_times_in_local_time) {
  const testutil::ScopedZone zone(kZone);
  testutil::TempDir dir;
  const std::string image = dir / "volume.img";
  const std::string manifest = dir / "volume.manifest.json";
  // 512-byte clusters: 40 MiB give FAT32 enough clusters without a cluster change.
  const std::string description =
      std::string(R"({"size": "40M", "cluster": 512, "seed": "times", "files": [)") + kEntries + "]}";
  const auto built =
      testutil::Run(Quote(std::string(QUILLON_SOURCE_DIR) + "/tools/mkfixture") + " --inline " +
                    Quote(description) + " " + Quote(image) + " --manifest " + Quote(manifest));
  if (built.status == kSkipCode) GTEST_SKIP() << "mkfixture cannot run here: " << built.output;
  ASSERT_EQ(built.status, 0) << built.output;

  const std::string logs = dir / "log";
  std::filesystem::create_directories(logs);
  const std::time_t before = std::time(nullptr);
  const auto converted =
      testutil::Run(Quote(QUILLON_BINARY) + " convert --yes --log-dir " + Quote(logs) + " " + Quote(image));
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(converted.status, 0) << converted.output;

  const auto checked = imagecheck::CheckFat(image, manifest, "--times");
  EXPECT_EQ(checked.status, 0) << checked.output;

  const auto fat = imagecheck::ReadFat32Facts(image);
  ASSERT_TRUE(fat.has_value());
  ASSERT_TRUE(fat->root_label_entry.has_value()) << "the root directory has no label entry";
  const bytes::Span label = imagecheck::View(*fat->root_label_entry);
  const std::time_t created =
      LocalInstant(bytes::ReadOr<std::uint16_t>(label, 16, 0), bytes::ReadOr<std::uint16_t>(label, 14, 0),
                   bytes::ReadOr<std::uint8_t>(label, 13, 0));
  const std::time_t written =
      LocalInstant(bytes::ReadOr<std::uint16_t>(label, 24, 0), bytes::ReadOr<std::uint16_t>(label, 22, 0), 0);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_GE(written, before - 1);  // the write time keeps even seconds
  EXPECT_LE(written, after);
  EXPECT_EQ(bytes::ReadOr<std::uint16_t>(label, 18, 0), bytes::ReadOr<std::uint16_t>(label, 16, 0));
}

}  // namespace
