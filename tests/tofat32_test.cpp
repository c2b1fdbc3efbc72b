// The FAT32 build: the FAT writer and the reserved region on a recorded volume, and
// the planning pass on real NTFS images (mkntfs + ntfs-3g): what it refuses leaves
// the volume NTFS, and what NTFS reads as zeros reads as zeros on FAT32 too.
#include "engine/fat/tofat32.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>

#include "Bytes"
#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/fat/fatboot.h"
#include "engine/ntfs/dirlist.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/ntfsstd.h"
#include "engine/operation/operation.h"
#include "enginetest.h"
#include "memio.h"

namespace {

using testutil::FaultyIO;
using testutil::ImageIO;

// A volume of any size that keeps only what was written (unwritten sectors read as
// zeros), so FAT pieces of many MiB can be checked without a volume behind them.
class SparseIO : public IO {
 public:
  explicit SparseIO(std::int64_t total_sectors) : total_(total_sectors) {}
  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    if (sector < 0 || count < 0 || sector + count > total_) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < count; ++i) {
      const auto it = sectors_.find(sector + i);
      if (it == sectors_.end()) {
        std::memset(out + i * 512, 0, 512);
      } else {
        std::memcpy(out + i * 512, it->second.data(), 512);
      }
    }
    return 1;
  }
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override {
    writes.push_back({sector, count});
    if (sector < 0 || count < 0 || sector + count > total_) return 0;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < count; ++i) std::memcpy(sectors_[sector + i].data(), in + i * 512, 512);
    return 1;
  }
  int DeviceControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*,
                    void*) override {
    return 0;
  }
  plat::Handle GetHandle() override { return plat::kInvalidHandle; }
  int Flush() override { return 1; }

  std::uint32_t Entry(std::int64_t fat_sector, std::int64_t entry) {
    std::array<std::uint8_t, 512> s{};
    ReadSectors(s.data(), fat_sector + entry / 128, 1);
    return bytes::ReadOr<std::uint32_t>(bytes::View(s.data(), s.size()), static_cast<std::size_t>(entry % 128) * 4,
                                        0);
  }
  std::array<std::uint8_t, 512> Sector(std::int64_t sector) {
    std::array<std::uint8_t, 512> s{};
    ReadSectors(s.data(), sector, 1);
    return s;
  }

  struct Write {
    std::int64_t sector;
    std::int64_t count;
  };
  std::vector<Write> writes;

 private:
  std::int64_t total_;
  std::map<std::int64_t, std::array<std::uint8_t, 512>> sectors_;
};

class FatWriterTest : public testutil::ProgressEngineTest {
 protected:
  // One sector per cluster; R reserved clusters, FATs of `fat_sectors`, a volume that
  // the FAT covers exactly.
  void Layout(SparseIO* io, std::int64_t fat_sectors, int fat_count, std::int64_t total_sectors) {
    converter_.SetLayout(io, 1, 32, fat_sectors, fat_count, total_sectors, progress_);
  }
  CToFat32 converter_;
};

TEST_F(FatWriterTest, PiecesOf128KiBAndTheRemainderGoToBothFats) {
  struct Case {
    std::int64_t fat_sectors;
    std::vector<SparseIO::Write> fat1_writes;
  };
  const Case cases[] = {
      {128, {{32, 128}}},                 // one remainder piece, which holds entries 0 and 1
      {256, {{32, 256}}},                 // one whole piece, no remainder
      {257, {{32, 256}, {32 + 256, 1}}},  // a whole piece and one sector whose entries start at 2^15
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fat_sectors);
    const std::int64_t total = 32 + 2 * c.fat_sectors + c.fat_sectors * 128 - 2;
    SparseIO io(total);
    Layout(&io, c.fat_sectors, 2, total);
    // A chain whose last cluster is the first entry of the remainder piece.
    const std::uint32_t last = c.fat_sectors == 257 ? (1u << 15) : 40;
    converter_.Chains().push_back(ClusterChain{{{last - 1, 2}}});
    ASSERT_TRUE(converter_.WriteFat());
    std::vector<SparseIO::Write> expected;
    for (const SparseIO::Write& w : c.fat1_writes) {
      expected.push_back(w);
      expected.push_back({w.sector + c.fat_sectors, w.count});
    }
    ASSERT_EQ(io.writes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(io.writes[i].sector, expected[i].sector) << i;
      EXPECT_EQ(io.writes[i].count, expected[i].count) << i;
    }
    for (const std::int64_t fat : {std::int64_t{32}, 32 + c.fat_sectors}) {
      EXPECT_EQ(io.Entry(fat, 0), 0x0FFFFFF8u);
      EXPECT_EQ(io.Entry(fat, 1), 0x0FFFFFFFu);
      EXPECT_EQ(io.Entry(fat, last - 1), last);
      EXPECT_EQ(io.Entry(fat, last), 0x0FFFFFFFu);
    }
    EXPECT_TRUE(converter_.Chains().empty());
  }
}

TEST_F(FatWriterTest, ChainsLinkAcrossExtentsAndCountWhatIsFree) {
  const std::int64_t fat_sectors = 64;  // 8192 entries
  const std::int64_t total = 32 + fat_sectors + 8000;
  SparseIO io(total);
  Layout(&io, fat_sectors, 1, total);
  converter_.Chains().push_back(ClusterChain{{{100, 3}, {500, 2}}});
  converter_.Chains().push_back(ClusterChain{{{2, 1}}});
  ASSERT_TRUE(converter_.WriteFat());
  const std::pair<std::int64_t, std::uint32_t> links[] = {
      {100, 101}, {101, 102}, {102, 500}, {500, 501}, {501, 0x0FFFFFFF}, {2, 0x0FFFFFFF}, {3, 0}, {103, 0}};
  for (const auto& [entry, value] : links) EXPECT_EQ(io.Entry(32, entry), value) << entry;
  EXPECT_EQ(converter_.FreeClusterCount(), 8000u - 6u);
  EXPECT_EQ(converter_.NextFreeCluster(), 3u);
  // With one FAT nothing is written after the first.
  for (const SparseIO::Write& w : io.writes) EXPECT_LT(w.sector, 32 + fat_sectors);
}

TEST_F(FatWriterTest, AVolumeWhollyInChainsHasNoNextFreeCluster) {
  const std::int64_t fat_sectors = 1;  // 128 entries: clusters 2 to 127 hold 126 clusters
  const std::int64_t total = 32 + 2 * fat_sectors + 126;
  SparseIO io(total);
  Layout(&io, fat_sectors, 2, total);
  converter_.Chains().push_back(ClusterChain{{{2, 126}}});
  ASSERT_TRUE(converter_.WriteFat());
  EXPECT_EQ(converter_.FreeClusterCount(), 0u);
  EXPECT_EQ(converter_.NextFreeCluster(), 0u);
}

TEST_F(FatWriterTest, AFailedFatWriteStopsBeforeTheBootSector) {
  const std::int64_t total = 32 + 2 * 2048 + 200000;
  SparseIO inner(total);
  FaultyIO io(&inner);
  io.fail_write_at = 2;  // the second FAT
  converter_.SetLayout(&io, 1, 32, 2048, 2, total, progress_);
  EXPECT_FALSE(converter_.WriteFat());
  EXPECT_EQ(progress_->GetInfoCode(), info::kWriteSectorFailed);
  EXPECT_EQ(io.writes, 2);
  EXPECT_NE(LogText().find("Failed to write sector."), std::string::npos);
}

TEST_F(FatWriterTest, ReservedRegionHoldsBootSectorFsInfoAndTheirCopies) {
  const std::int64_t total = 64 + 2 * 2048 + 200000;
  SparseIO io(total);
  // An NTFS boot sector's geometry carries over.
  std::array<std::uint8_t, 512> ntfs{};
  bytes::Write<std::uint16_t>(bytes::MutableView(ntfs.data(), 512), 24, 63);
  bytes::Write<std::uint16_t>(bytes::MutableView(ntfs.data(), 512), 26, 255);
  bytes::Write<std::uint32_t>(bytes::MutableView(ntfs.data(), 512), 28, 2048);
  io.WriteSectors(ntfs.data(), 0, 1);
  io.writes.clear();
  converter_.SetLayout(&io, 8, 2, 2048, 2, total, progress_);
  converter_.Chains().push_back(ClusterChain{{{2, 1}}});
  ASSERT_TRUE(converter_.WriteFat());
  ASSERT_TRUE(converter_.WriteReservedSectors());
  // The region after sector 0, then the boot sector alone, last.
  ASSERT_GE(io.writes.size(), 2u);
  EXPECT_EQ(io.writes[io.writes.size() - 2].sector, 1);
  EXPECT_EQ(io.writes[io.writes.size() - 2].count, 15);
  ASSERT_EQ(io.writes.back().sector, 0);
  ASSERT_EQ(io.writes.back().count, 1);

  const auto boot = io.Sector(0);
  const bytes::Span b = bytes::View(boot.data(), boot.size());
  EXPECT_EQ(io.Sector(6), boot);
  EXPECT_EQ(io.Sector(7), io.Sector(1));
  EXPECT_EQ(io.Sector(8), io.Sector(2));
  EXPECT_EQ(bytes::ReadOr<std::uint8_t>(b, 13, 0), 8);
  EXPECT_EQ(bytes::ReadOr<std::uint16_t>(b, 14, 0), 16);
  EXPECT_EQ(bytes::ReadOr<std::uint16_t>(b, 24, 0), 63);
  EXPECT_EQ(bytes::ReadOr<std::uint16_t>(b, 26, 0), 255);
  EXPECT_EQ(bytes::ReadOr<std::uint32_t>(b, 28, 0), 2048u);
  EXPECT_EQ(bytes::ReadOr<std::uint32_t>(b, 32, 0), static_cast<std::uint32_t>(total));
  EXPECT_EQ(bytes::ReadOr<std::uint32_t>(b, 36, 0), 2048u);
  EXPECT_EQ(bytes::ReadOr<std::uint32_t>(b, 44, 0), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data() + 71), 11), "FAT32      ");
  const auto fsinfo = io.Sector(1);
  const bytes::Span f = bytes::View(fsinfo.data(), fsinfo.size());
  EXPECT_EQ(bytes::ReadOr<std::uint32_t>(f, 0, 0), 0x41615252u);
  EXPECT_EQ(bytes::ReadOr<std::uint32_t>(f, 484, 0), 0x61417272u);
  EXPECT_EQ(bytes::ReadOr<std::uint32_t>(f, 488, 0), converter_.FreeClusterCount());
  EXPECT_EQ(bytes::ReadOr<std::uint32_t>(f, 492, 0), 3u);
  EXPECT_EQ(bytes::ReadOr<std::uint32_t>(f, 508, 0), 0xAA550000u);
  EXPECT_EQ(io.Sector(12)[510], 0x55);
  EXPECT_EQ(io.Sector(12)[511], 0xAA);
}

// ---------------------------------------------------------------------------
// The planning pass on real volumes
// ---------------------------------------------------------------------------

// The engine steps of a conversion up to the FAT32 build, on an image file.
class Fat32PlanImageTest : public testutil::ProgressEngineTest {
 protected:
  void SetUp() override {
    ProgressEngineTest::SetUp();
    image_ = dir_ / "volume.img";
    manifest_ = dir_ / "volume.manifest.json";
  }
  void TearDown() override {
    GetNtfsStd()->FreeIndexTree();
    ProgressEngineTest::TearDown();
  }

  // Shrinks the volume for FAT32 and builds the directory tree, through `io`.
  IndexNode* Prepare(IO* io, ConversionParams* params) {
    NtfsDbrInfo info;
    if (!ReadNtfsBootSector(io, &info)) return nullptr;
    params->DriveLetter = u'X';
    params->TotalSectors = info.TotalSectors;
    params->SectorsPerCluster = info.SectorsPerCluster;
    params->Io = io;
    CNtfsClusMgr clusters;
    if (!clusters.Init(io, info.SectorsPerCluster, info.TotalSectors / info.SectorsPerCluster)) return nullptr;
    params->FreeSectors =
        (info.TotalSectors / info.SectorsPerCluster - clusters.UsedClusterCount()) * info.SectorsPerCluster;
    params->UsedRecordCount = 100;
    if (!GetNtfsStd()->CheckSpaceAndShrink(params, progress_)) return nullptr;
    return GetNtfsStd()->BuildIndexTree(params, progress_);
  }

  std::string Checksum() const { return testutil::Sha256(image_); }

  std::string image_;
  std::string manifest_;
};

constexpr char kSmallVolume[] = R"({"size": "300M", "cluster": 4096, "files": [
  {"path": "docs/notes {i}.txt", "size": 900, "count": 40},
  {"path": "docs/big.bin", "size": "2M"},
  {"path": "top.txt", "content": "top"}]})";

// Whatever stops the planning pass stops it before the first write of the FAT32
// build: the volume stays the NTFS volume the shrink left, file for file.
TEST_F(Fat32PlanImageTest, AFailureWhilePlanningLeavesAnNtfsVolume) {
  MAKE_FIXTURE_OR_SKIP(kSmallVolume, image_);
  struct Case {
    const char* name;
    int fail_read_at;  // of the build's own reads; 0: none
    bool full;         // no free cluster left
    int code;  // -1: any failure code
  };
  const Case cases[] = {
      {"read failure", 3, false, -1},
      {"no free cluster", 0, true, info::kNoSpaceForFat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(testutil::MakeFixture(kSmallVolume, image_, manifest_), 0);
    ConversionParams params;
    IndexNode* root = nullptr;
    {
      ImageIO image(image_);
      root = Prepare(&image, &params);
    }
    ASSERT_NE(root, nullptr) << progress_->GetInfoCode();
    const std::string shrunk = Checksum();

    {
      ImageIO image(image_);
      FaultyIO io(&image);
      params.Io = &io;
      CNtfsClusMgr* clusters = GetNtfsClusMgr();
      if (c.full) clusters->MarkUsed(0, clusters->GetTotalClusters());
      const int reads_before = io.reads;
      io.fail_reads_from = c.fail_read_at == 0 ? 0 : reads_before + c.fail_read_at;
      progress_->SetInfoCode(0);
      CToFat32 converter;
      EXPECT_EQ(converter.Convert(&params, root, clusters, progress_), 0);
      if (c.code >= 0) {
        EXPECT_EQ(progress_->GetInfoCode(), c.code);
      }
      EXPECT_NE(progress_->GetInfoCode(), 0);
      EXPECT_EQ(io.writes, 0);
    }
    GetNtfsStd()->FreeIndexTree();
    EXPECT_EQ(Checksum(), shrunk);
    const testutil::CommandResult check = testutil::Run("python3 " QUILLON_SOURCE_DIR "/tools/checkntfs " +
                                                        testutil::Quote(image_) + " " + testutil::Quote(manifest_));
    EXPECT_EQ(check.status, 0) << check.output;
  }
}

// A file whose valid length ends before its size reads as zeros past it on NTFS; its
// clusters there still hold old bytes, which must not become the FAT file's content.
TEST_F(Fat32PlanImageTest, BytesPastTheValidLengthReadAsZeros) {
  MAKE_FIXTURE_OR_SKIP(R"({"size": "300M", "cluster": 4096, "files": [{"path": "valid.bin", "size": 20000}]})",
                       image_);
  // Cut the file's initialized size to 1000 bytes in its record.
  RecordNo record = -1;
  {
    ImageIO io(image_);
    MftAccess mft;
    ASSERT_TRUE(mft.Init(&io));
    for (RecordNo r = ntfs::kFirstUserRecord; r < 1024 && record < 0; ++r) {
      MftFile file(&io, 8);
      if (!mft.ReadRecord(r, &file, false)) continue;
      for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
        if (a.Type() == ntfs::kAttrData && a.IsNonResident() && a.DataSize() == 20000) {
          bytes::Write<std::int64_t>(a.MutableBytes(), ntfs::nonresident::kInitializedSize, 1000);
          std::vector<std::byte> raw(1024);
          ASSERT_TRUE(file.GetFixedUpCopy(raw.data(), 1024));
          ASSERT_TRUE(mft.WriteRecord(r, raw.data(), 1024));
          record = r;
          break;
        }
      }
    }
  }
  ASSERT_GE(record, 0);

  ConversionParams params;
  ImageIO io(image_);
  IndexNode* root = Prepare(&io, &params);
  ASSERT_NE(root, nullptr) << progress_->GetInfoCode();
  ASSERT_EQ(GetNtfsStd()->ConvertToFat32(&params, root, progress_), 1) << progress_->GetInfoCode();

  const std::string out = dir_ / "valid.bin";
  ASSERT_EQ(testutil::Run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + testutil::Quote(image_) + " ::valid.bin " +
                          testutil::Quote(out))
                .status,
            0);
  const std::string bytes = testutil::ReadFileBytes(out);
  ASSERT_EQ(bytes.size(), 20000u);
  EXPECT_EQ(bytes.find_first_not_of('\0', 1000), std::string::npos);
  EXPECT_NE(bytes.substr(0, 1000).find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(testutil::Run("fsck.fat -n " + testutil::Quote(image_)).status, 0);
}

}  // namespace
