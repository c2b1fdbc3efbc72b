// The NTFS model on damaged volumes: a real mkntfs image with a few bytes of its
// $MFT, its index buffers or its boot sector changed at random (seeded, so every run
// is the same), read through every reader of the model. Whatever the damage, the
// readers end (no loop), stay inside their buffers (AddressSanitizer), write nothing,
// and a failed tree build leaves an information code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "Bytes"
#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsclusmgr.h"
#include "enginetest.h"
#include "memio.h"

namespace {

using Image = std::vector<std::uint8_t>;

struct Geometry {
  std::uint16_t spc = 0;
  std::int64_t clusters = 0;
  std::int64_t mft_sector = 0;
};

Geometry GeometryOf(const Image& image) {
  const bytes::Span boot = bytes::View(image.data(), 512);
  Geometry g;
  g.spc = bytes::ReadOr<std::uint8_t>(boot, ntfs::boot::kSectorsPerCluster, 0);
  g.clusters = bytes::ReadOr<std::int64_t>(boot, ntfs::boot::kTotalSectors, 0) / g.spc;
  g.mft_sector = bytes::ReadOr<std::int64_t>(boot, ntfs::boot::kMftCluster, 0) * g.spc;
  return g;
}

// Every reader of the model over one volume. Returns whether the tree was built.
bool ReadEverything(testutil::MemoryIO* io, const Geometry& g) {
  {
    MftAccess mft;
    if (mft.Init(io)) {
      for (RecordNo r = 0; r < 96; ++r) {
        MftFile file(io, g.spc);
        if (!mft.ReadRecord(r, &file, false) || !file.IsValidRecord()) continue;
        for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
          if (!a.IsNonResident()) continue;
          DataRun runs;
          if (runs.InitFromAttribute(a.Bytes())) RunsInsideVolume(runs.Runs(), g.clusters);
        }
      }
    }
  }
  CNtfsClusMgr manager;
  manager.Init(io, g.spc, g.clusters);

  auto* bitmap = new MftBitmap;
  if (!bitmap->Init(io, g.spc)) {
    delete bitmap;
    return false;
  }
  IProgress* progress = CreateProgress();
  IndexTree tree;
  const bool built = tree.BuildTree(io, g.spc, 100, bitmap, progress);
  // The tree keeps the bitmap only when $MFT cannot be initialised.
  if (progress->GetInfoCode() == info::kInitMftFailed) delete bitmap;
  if (!built) {
    EXPECT_NE(progress->GetInfoCode(), 0);
  }
  progress->Release();
  return built;
}

// Boundary values written over lengths, offsets and counts.
constexpr std::uint16_t kValues[] = {0, 1, 7, 8, 0x18, 0x3FF, 0x400, 0x7FFF, 0x8000, 0xFFFF};

class NtfsMutationTest : public testutil::EngineTest {
 protected:
  // A 16 MiB volume with 1 KiB clusters: directories with index buffers spread over
  // several clusters, files with resident and non-resident data, a hard link.
  bool Build(Image* image) {
    const std::string path = dir_ / "ntfs.img";
    const int built = testutil::MakeFixture(R"({"size": "16M", "cluster": 1024, "files": [
        {"dir": "a/b/c"}, {"path": "a/small.txt", "size": 300}, {"path": "a/b/big.bin", "size": "200K"},
        {"path": "many/f{i}.txt", "size": 40, "count": 120}, {"link": "a/link.txt", "target": "a/small.txt"}]})",
                                            path);
    if (built != 0) return false;
    *image = testutil::MemoryIO::FromFile(path).image;
    return image->size() == 16u << 20;
  }
};

TEST_F(NtfsMutationTest, damaged_volumes_give_coded_failures_and_no_writes) {
  Image original;
  if (!Build(&original)) GTEST_SKIP() << "mkfixture cannot run here";
  const Geometry g = GeometryOf(original);
  ASSERT_GT(g.spc, 0);
  {
    testutil::MemoryIO io(original);
    ASSERT_TRUE(ReadEverything(&io, g)) << LogText();
  }

  // QUILLON_MUTATION_ROUNDS and QUILLON_MUTATION_SEED make a longer or another run.
  const char* rounds_text = std::getenv("QUILLON_MUTATION_ROUNDS");
  const char* seed_text = std::getenv("QUILLON_MUTATION_SEED");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 600;
  std::mt19937 random(seed_text != nullptr ? static_cast<unsigned>(std::atoi(seed_text)) : 20261222u);
  const std::size_t mft_bytes = 96 * 1024;
  // Where the directories' index buffers lie: blocks that begin with "INDX".
  std::vector<std::size_t> index_blocks;
  for (std::size_t at = 0; at + 4096 <= original.size(); at += 512)
    if (std::memcmp(original.data() + at, "INDX", 4) == 0) index_blocks.push_back(at);
  ASSERT_FALSE(index_blocks.empty());
  int built = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testutil::MemoryIO io(original);
    const int flips = 1 + static_cast<int>(random() % 8);
    const unsigned where = random() % 12;
    for (int i = 0; i < flips; ++i) {
      const std::size_t records = static_cast<std::size_t>(g.mft_sector) * 512;
      if (where < 4) {
        io.image[records + random() % mft_bytes] = static_cast<std::uint8_t>(random());  // the first records
      } else if (where < 7) {
        // A length, offset or count of a header: a boundary value in a word of the
        // first half of a record, where headers and the first attributes lie.
        const std::size_t at = records + (random() % 96) * 1024 + (random() % 256) * 2;
        const std::uint16_t v = kValues[random() % std::size(kValues)];
        io.image[at] = static_cast<std::uint8_t>(v & 0xFF);
        io.image[at + 1] = static_cast<std::uint8_t>(v >> 8);
      } else if (where < 9) {
        io.image[random() % io.image.size()] =
            static_cast<std::uint8_t>(random());  // bitmaps, data, anything
      } else if (where < 11 && !index_blocks.empty()) {
        // An index buffer: its header, its update sequence or an entry's lengths.
        const std::size_t block = index_blocks[random() % index_blocks.size()];
        const std::size_t at = block + (random() % 512) * 2;
        const std::uint16_t v = kValues[random() % std::size(kValues)];
        io.image[at] = static_cast<std::uint8_t>(v & 0xFF);
        io.image[at + 1] = static_cast<std::uint8_t>(v >> 8);
      } else {
        io.image[random() % 512] = static_cast<std::uint8_t>(random());  // the boot sector
      }
    }
    if (ReadEverything(&io, g)) ++built;
    EXPECT_EQ(io.writes, 0);
  }
  // Most damage to unused bytes goes unnoticed; some must be found.
  EXPECT_LT(built, rounds);
}

}  // namespace
