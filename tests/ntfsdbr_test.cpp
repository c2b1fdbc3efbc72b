// NTFS boot sector: acceptance rules, decoding, size-field encoding, and the check of
// the first $MFT record on a disk.
#include "engine/ntfs/ntfsdbr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disknumber.h"
#include "engine/core/log.h"
#include "engine/core/text.h"
#include "testutil.h"

namespace {

struct DbrDeleter {
  void operator()(INtfsDBR* p) const { p->Release(); }
};
using DbrPtr = std::unique_ptr<INtfsDBR, DbrDeleter>;

// mkntfs -c 4096 on 32 MiB: 8 sectors per cluster, $MFT at cluster 4.
constexpr std::uint64_t kImageBytes = 32ull << 20;
constexpr std::size_t kMftByteOffset = 4 * 4096;

void Put16(std::vector<unsigned char>& b, std::size_t offset, unsigned value) {
  b[offset] = static_cast<unsigned char>(value);
  b[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void WriteAt(const std::string& path, std::uint64_t offset, const std::string& data) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class NtfsDbrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogFolderOverride(Utf8ToUtf16(dir_.path()));
    image_ = dir_ / "ntfs.img";
    ASSERT_TRUE(testutil::MakeNtfsImage(image_, kImageBytes, "-c 4096"));
    const std::string bytes = testutil::ReadFileBytes(image_);
    ASSERT_GE(bytes.size(), kMftByteOffset + 1024);
    boot_.assign(bytes.begin(), bytes.begin() + 512);
    mft_record_ = bytes.substr(kMftByteOffset, 1024);
  }

  std::string LogText() const { return testutil::ReadFileBytes(dir_ / "kvt0.log"); }

  // CheckMftStart of `boot` on a loop device over `image`, starting at `start`.
  int CheckOnLoop(const std::string& image, const std::vector<unsigned char>& boot, std::int64_t start) {
    testutil::LoopDevice loop(image);
    EXPECT_TRUE(loop.ok());
    if (!loop.ok()) return -1;
    DbrPtr dbr(CreateNtfsDBR());
    return dbr->CheckMftStart(boot.data(), testutil::DiskNumberOf(loop.device()), start);
  }

  testutil::TempDir dir_;
  std::string image_;
  std::vector<unsigned char> boot_;
  std::string mft_record_;
};

TEST_F(NtfsDbrTest, AcceptanceRulesOverARealBootSector) {
  struct Case {
    const char* what;
    std::size_t offset;
    std::vector<unsigned char> bytes;
    int valid;
  };
  const Case cases[] = {
      {"as made by mkntfs", 0, {0xEB}, 1},
      {"OEM NTFS with other padding", 0x03, {'N', 'T', 'F', 'S', 'X', ' ', ' ', ' '}, 0},
      {"OEM NTFS zero-padded", 0x07, {0, 0, 0, 0}, 0},
      {"OEM lower case", 0x03, {'n', 't', 'f', 's'}, 0},
      {"4096 bytes per sector", 0x0B, {0x00, 0x10}, 1},
      {"520 bytes per sector", 0x0B, {0x08, 0x02}, 0},
      {"0 bytes per sector", 0x0B, {0x00, 0x00}, 1},
      {"1 sector per cluster", 0x0D, {1}, 1},
      {"128 sectors per cluster", 0x0D, {128}, 1},
      {"0 sectors per cluster", 0x0D, {0}, 0},
      {"3 sectors per cluster", 0x0D, {3}, 0},
      {"255 sectors per cluster", 0x0D, {255}, 0},
      {"reserved sectors 1", 0x0E, {1, 0}, 0},
      {"reserved sectors 0x100", 0x0E, {0, 1}, 0},
      {"end signature 00 AA", 0x1FE, {0x00, 0xAA}, 0},
      {"end signature 55 55", 0x1FE, {0x55, 0x55}, 0},
  };
  DbrPtr dbr(CreateNtfsDBR());
  ASSERT_NE(dbr, nullptr);
  for (const Case& c : cases) {
    std::vector<unsigned char> sector = boot_;
    std::memcpy(sector.data() + c.offset, c.bytes.data(), c.bytes.size());
    const std::vector<unsigned char> before = sector;
    EXPECT_EQ(dbr->IsValid(sector.data()), c.valid) << c.what;
    EXPECT_EQ(sector, before) << c.what;
  }
}

TEST_F(NtfsDbrTest, GetInfoDecodesTheGeometry) {
  DbrPtr dbr(CreateNtfsDBR());
  NtfsDbrInfo info;
  dbr->GetInfo(boot_.data(), &info);
  EXPECT_EQ(info.BytesPerSector, 512u);
  EXPECT_EQ(info.SectorsPerCluster, 8);
  EXPECT_EQ(info.TotalSectors, static_cast<std::int64_t>(kImageBytes / 512) - 1);
  EXPECT_EQ(std::memcmp(info.OemId, "NTFS    ", 8), 0);
  EXPECT_EQ(info.FileRecordSize, 1024);
  EXPECT_EQ(info.IndexBufferSize, 4096);
  // The start clusters must point at the records themselves.
  const std::string bytes = testutil::ReadFileBytes(image_);
  const auto cluster = static_cast<std::size_t>(info.SectorsPerCluster) * 512;
  EXPECT_EQ(bytes.compare(static_cast<std::size_t>(info.MftStartCluster) * cluster, 4, "FILE"), 0);
  EXPECT_EQ(bytes.compare(static_cast<std::size_t>(info.MftMirrStartCluster) * cluster, 4, "FILE"), 0);

  // A positive size byte counts clusters of the bytes-per-sector field as read.
  std::vector<unsigned char> sector = boot_;
  sector[0x40] = 0x02;
  sector[0x44] = 0xF4;
  Put16(sector, 0x0B, 1024);
  dbr->GetInfo(sector.data(), &info);
  EXPECT_EQ(info.FileRecordSize, 2 * 8 * 1024);
  EXPECT_EQ(info.IndexBufferSize, 4096);
}

TEST(NtfsSizeField, Decoding) {
  struct Case {
    std::uint8_t byte;
    std::uint32_t sectors_per_cluster;
    std::uint32_t bytes_per_sector;
    std::int32_t default_size;
    std::int32_t size;
  };
  const Case cases[] = {
      {0xF6, 8, 512, 1024, 1024},
      {0x02, 8, 512, 1024, 8192},
      {0x00, 8, 512, 1024, 1024},
      {0x00, 8, 512, 4096, 4096},
      {0xF4, 8, 512, 4096, 4096},
      {0x01, 8, 512, 4096, 4096},
      {0xF5, 1, 512, 1024, 2048},
      {0xE2, 1, 512, 1024, 1 << 30},
      // Damaged bytes: sizes past the signed 32-bit range decode to 0.
      {0xE1, 1, 512, 1024, 0},
      {0x80, 1, 512, 1024, 0},
      {0x7F, 255, 65535, 1024, 127 * 255 * 65535},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeNtfsSizeByte(static_cast<std::int8_t>(c.byte), c.sectors_per_cluster, c.bytes_per_sector,
                                 c.default_size),
              c.size)
        << "byte " << int{c.byte};
  }
}

TEST(NtfsSizeField, EncodingFollowsTheClusterSize) {
  struct Case {
    std::uint32_t sectors_per_cluster;
    std::uint32_t record_field;
    std::uint32_t index_field;
  };
  const Case cases[] = {
      {1, 2, 8}, {2, 1, 4}, {4, 0xF6, 2}, {8, 0xF6, 1}, {16, 0xF6, 0xF4}, {64, 0xF6, 0xF4}, {128, 0xF6, 0xF4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeNtfsSizeField(c.sectors_per_cluster, 1024), c.record_field) << c.sectors_per_cluster;
    EXPECT_EQ(EncodeNtfsSizeField(c.sectors_per_cluster, 4096), c.index_field) << c.sectors_per_cluster;
  }
}

TEST(NtfsSizeField, EncodingDecodesBackToTheTarget) {
  for (std::uint32_t spc = 1; spc <= 128; spc *= 2) {
    for (std::int32_t target : {1024, 4096}) {
      const std::uint32_t field = EncodeNtfsSizeField(spc, static_cast<std::uint32_t>(target));
      EXPECT_EQ(field & 0xFFFFFF00u, 0u) << spc;
      EXPECT_EQ(DecodeNtfsSizeByte(static_cast<std::int8_t>(field & 0xFF), spc, 512, 0), target) << spc;
    }
  }
}

TEST_F(NtfsDbrTest, CheckMftStartAcceptsTheRecordOfARealVolume) {
  EXPECT_EQ(CheckOnLoop(image_, boot_, 0), 1);
}

TEST_F(NtfsDbrTest, CheckMftStartAddsThePartitionStart) {
  // The volume placed 2048 sectors into a larger disk.
  const std::string disk = dir_ / "disk.img";
  ASSERT_TRUE(testutil::MakeSparseFile(disk, kImageBytes + (2048ull << 9)));
  WriteAt(disk, 2048ull << 9, testutil::ReadFileBytes(image_));
  EXPECT_EQ(CheckOnLoop(disk, boot_, 2048), 1);
  EXPECT_EQ(CheckOnLoop(disk, boot_, 0), 0);
}

TEST_F(NtfsDbrTest, CheckMftStartRejectsDamagedRecords) {
  struct Case {
    const char* what;
    std::size_t offset;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"signature", 0x00, {'B', 'A', 'A', 'D'}},
      {"sequence number at the end of the first stride", 0x1FE, {0x00, 0x00}},
      {"sequence number at the end of the second stride", 0x3FE, {0x00, 0x00}},
      {"update sequence count", 0x06, {0x02, 0x00}},
      {"odd update sequence offset", 0x04, {0x31, 0x00}},
      {"update sequence past the record", 0x04, {0xFE, 0x03}},
      {"first attribute past the record", 0x14, {0x00, 0x04}},
      {"bytes in use above the allocation", 0x18, {0x01, 0x04, 0, 0}},
      {"allocated size other than the record size", 0x1C, {0x00, 0x08, 0, 0}},
  };
  for (const Case& c : cases) {
    std::string record = mft_record_;
    std::memcpy(record.data() + c.offset, c.bytes.data(), c.bytes.size());
    WriteAt(image_, kMftByteOffset, record);
    EXPECT_EQ(CheckOnLoop(image_, boot_, 0), 0) << c.what;
  }
  // A record size of 2048 reads two records' worth whose allocation says 1024.
  WriteAt(image_, kMftByteOffset, mft_record_);
  std::vector<unsigned char> boot = boot_;
  boot[0x40] = 0xF5;
  EXPECT_EQ(CheckOnLoop(image_, boot, 0), 0);
}

TEST_F(NtfsDbrTest, CheckMftStartRefusesWithoutOpeningTheDisk) {
  // No disk has this number: an attempt to open it would answer "passes".
  constexpr int kNoDisk = 9999;
  DbrPtr dbr(CreateNtfsDBR());
  std::vector<unsigned char> sector = boot_;
  sector[0x06] = 'X';
  EXPECT_EQ(dbr->CheckMftStart(sector.data(), kNoDisk, 0), 0);
  sector = boot_;
  for (std::uint8_t size_byte : {0xF3, 0xF9, 0x03}) {  // 8192, 128 and 3 x 4096 bytes
    sector[0x40] = size_byte;
    EXPECT_EQ(dbr->CheckMftStart(sector.data(), kNoDisk, 0), 0) << int{size_byte};
  }
}

TEST_F(NtfsDbrTest, CheckMftStartPassesWhatItCannotRead) {
  DbrPtr dbr(CreateNtfsDBR());
  EXPECT_EQ(dbr->CheckMftStart(boot_.data(), 9999, 0), 1);
  EXPECT_NE(LogText().find("ntfsdbr.cpp("), std::string::npos);
  EXPECT_NE(LogText().find(": Open disk faulty!\r\n"), std::string::npos);

  // $MFT at cluster -1 lies before the disk: the seek fails.
  std::vector<unsigned char> sector = boot_;
  std::memset(sector.data() + 0x30, 0xFF, 8);
  EXPECT_EQ(CheckOnLoop(image_, sector, 0), 1);
  EXPECT_NE(LogText().find(": $MFT start sector was read faulty!\r\n"), std::string::npos);
}

}  // namespace
