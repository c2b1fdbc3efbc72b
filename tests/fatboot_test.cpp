// The FAT32 boot sector, its boot program, the FSInfo sector and the serial number.
#include "engine/fat/fatboot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

unsigned Byte(const fat::Sector& s, std::size_t at) {
  return std::to_integer<unsigned>(s[at]);
}
std::uint32_t Field(const fat::Sector& s, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(Byte(s, at + i)) << (8 * i);
  return v;
}
std::string Chars(const fat::Sector& s, std::size_t at, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < width; ++i) text += static_cast<char>(Byte(s, at + i));
  return text;
}

fat::Fat32BootParams SampleParams() {
  fat::Fat32BootParams p;
  p.SectorsPerCluster = 16;
  p.ReservedSectors = 4096;
  p.FatCount = 2;
  p.SectorsPerTrack = 63;
  p.Heads = 240;
  p.HiddenSectors = 2048;
  p.TotalSectors = 0xFEDCBA98;
  p.FatSectors = 0x00123456;
  p.Serial = 0x0D5807A6;
  p.Label = fat::MakeNameField("FAT32");
  return p;
}

TEST(FatBoot, BootSectorFields) {
  const fat::Sector s = fat::BuildFat32BootSector(SampleParams());
  struct Case {
    std::size_t offset;
    std::size_t width;
    std::uint32_t value;
  };
  const Case cases[] = {
      {0, 3, 0x9058EB},    {11, 2, 512},        {13, 1, 16},      {14, 2, 4096}, {16, 1, 2},    {17, 2, 0},
      {19, 2, 0},          {21, 1, 0xF8},       {22, 2, 0},       {24, 2, 63},   {26, 2, 240},  {28, 4, 2048},
      {32, 4, 0xFEDCBA98}, {36, 4, 0x123456},   {40, 2, 0},       {42, 2, 0},    {44, 4, 2},    {48, 2, 1},
      {50, 2, 6},          {52, 4, 0},          {56, 4, 0},       {60, 4, 0},    {64, 1, 0x80}, {65, 1, 0},
      {66, 1, 0x29},       {67, 4, 0x0D5807A6}, {510, 2, 0xAA55},
  };
  for (const Case& c : cases) EXPECT_EQ(Field(s, c.offset, c.width), c.value) << "offset " << c.offset;
  EXPECT_EQ(Chars(s, 3, 8), "RAVIV4.1");
  EXPECT_EQ(Chars(s, 71, 11), "FAT32      ");
  EXPECT_EQ(Chars(s, 82, 8), "FAT32   ");

  fat::Fat32BootParams unnamed = SampleParams();
  unnamed.Label = {};
  EXPECT_EQ(Chars(fat::BuildFat32BootSector(unnamed), 71, 11), "NO NAME    ");
}

// The jump lands at offset 90, and the two "mov si" of the program name the messages
// where they lie once the BIOS has loaded the sector at 0x7C00.
TEST(FatBoot, BootProgramFindsItsMessages) {
  const fat::Sector s = fat::BuildFat32BootSector(SampleParams());
  EXPECT_EQ(2 + Byte(s, 1), 90u);
  EXPECT_EQ(Byte(s, 90), 0xFAu);  // cli: the program starts at offset 90

  std::vector<std::uint32_t> strings;
  for (std::size_t at = 90; at + 2 < 510; ++at) {
    if (Byte(s, at) == 0xBE && Byte(s, at + 2) == 0x7C) strings.push_back(Field(s, at + 1, 2) - 0x7C00);
    if (strings.size() == 2) break;
  }
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(Chars(s, strings[0], 19), std::string("NTLDR is missing\r\n", 19));
  EXPECT_EQ(Chars(s, strings[1], 27), std::string("Press any key to restart\r\n", 27));
}

TEST(FatBoot, FsInfoTrailAndContinuationSectors) {
  const fat::Sector info = fat::BuildFsInfoSector(123456, 789);
  EXPECT_EQ(Chars(info, 0, 4), "RRaA");
  EXPECT_EQ(Chars(info, 484, 4), "rrAa");
  EXPECT_EQ(Field(info, 488, 4), 123456u);
  EXPECT_EQ(Field(info, 492, 4), 789u);
  EXPECT_EQ(Chars(info, 508, 4), std::string("\0\0\x55\xAA", 4));
  for (std::size_t at = 4; at < 484; ++at) ASSERT_EQ(Byte(info, at), 0u) << at;
  for (std::size_t at = 496; at < 508; ++at) ASSERT_EQ(Byte(info, at), 0u) << at;

  const fat::Sector trail = fat::BuildTrailSector();
  const fat::Sector next = fat::BootCodeContinuation();
  EXPECT_EQ(Chars(trail, 508, 4), std::string("\0\0\x55\xAA", 4));
  EXPECT_EQ(Chars(next, 510, 2), "\x55\xAA");
  for (std::size_t at = 0; at < 508; ++at) ASSERT_EQ(Byte(trail, at), 0u) << at;
}

TEST(FatBoot, SerialFromTheLocalTime) {
  const std::uint32_t serial = fat::VolumeSerial(2011, 8, 8, 14, 5, 9, 250);
  EXPECT_EQ(serial & 0xFFFF, 1958u);
  EXPECT_EQ(serial >> 16, 3416u);
  // Each half is taken modulo 65536.
  EXPECT_EQ(fat::VolumeSerial(65000, 12, 31, 23, 59, 59, 999) >> 16, (2300u + 59 + 65000) % 65536);
}

// The reserved region as the converter lays it out, over the one of a FAT32 volume
// that mkfs.fat made: fsck.fat must find nothing to complain about.
TEST(FatBoot, ReservedRegionPassesFsck) {
  testutil::TempDir dir;
  const std::string image = dir / "fat.img";
  ASSERT_TRUE(testutil::MakeSparseFile(image, 64ull << 20));
  ASSERT_EQ(testutil::Run("mkfs.fat -F 32 -s 1 -R 32 -n FAT32 " + testutil::Quote(image)).status, 0);

  std::fstream io(image, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(io);
  fat::Sector mkfs{};
  io.read(reinterpret_cast<char*>(mkfs.data()), mkfs.size());
  fat::Fat32BootParams p;
  p.SectorsPerCluster = static_cast<std::uint8_t>(Byte(mkfs, 13));
  p.ReservedSectors = static_cast<std::uint16_t>(Field(mkfs, 14, 2));
  p.FatCount = static_cast<std::uint8_t>(Byte(mkfs, 16));
  p.SectorsPerTrack = static_cast<std::uint16_t>(Field(mkfs, 24, 2));
  p.Heads = static_cast<std::uint16_t>(Field(mkfs, 26, 2));
  p.HiddenSectors = Field(mkfs, 28, 4);
  p.TotalSectors = Field(mkfs, 32, 4);
  p.FatSectors = Field(mkfs, 36, 4);
  p.Serial = fat::VolumeSerial(2011, 8, 8, 14, 5, 9, 250);
  p.Label = fat::MakeNameField("FAT32");
  ASSERT_EQ(p.ReservedSectors, 32);

  // mkfs.fat leaves cluster 2 (the root) the only one in use.
  const std::uint32_t clusters =
      (p.TotalSectors - p.ReservedSectors - p.FatCount * p.FatSectors) / p.SectorsPerCluster;
  std::vector<fat::Sector> region(p.ReservedSectors, fat::Sector{});
  region[0] = region[fat::kBackupBootSector] = fat::BuildFat32BootSector(p);
  region[fat::kFsInfoSector] = region[fat::kBackupBootSector + 1] = fat::BuildFsInfoSector(clusters - 1, 3);
  region[2] = region[fat::kBackupBootSector + 2] = fat::BuildTrailSector();
  region[fat::kBootCodeSector] = fat::BootCodeContinuation();
  io.seekp(0);
  for (const fat::Sector& s : region) io.write(reinterpret_cast<const char*>(s.data()), s.size());
  io.close();

  const testutil::CommandResult fsck = testutil::Run("fsck.fat -n -v " + testutil::Quote(image));
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(fsck.output.find("differ"), std::string::npos) << fsck.output;
  EXPECT_EQ(fsck.output.find("wrong"), std::string::npos) << fsck.output;
  EXPECT_NE(fsck.output.find("RAVIV4.1"), std::string::npos) << fsck.output;
}

}  // namespace
