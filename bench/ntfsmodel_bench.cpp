// Times the NTFS model's two whole-volume passes on one image, the way a conversion
// runs them: the count of records in use (GetFileCount, through a drive letter) and
// the directory index tree (IndexTree::BuildTree). Prints the best of several runs.
//
//   ntfsmodel_bench IMAGE [RUNS [LOG_FOLDER]]
//
// Output, one line per measurement, for bench/ntfsmodel to read:
//   GetFileCount count=N best_ms=T
//   MftBitmap::Init records=N best_ms=T
//   BuildTree directories=N best_ms=T
//   CheckNtfsVolume records=N best_ms=T
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DiskIO"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfscheck.h"
#include "engine/ntfs/ntfsdbr.h"
#include "engine/operation/ntfsstd.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct ProgressDeleter {
  void operator()(IProgress* p) const { p->Release(); }
};
struct DbrDeleter {
  void operator()(INtfsDBR* p) const { p->Release(); }
};

// Directories in the tree (the root included), walked without recursion.
std::int64_t CountNodes(const IndexNode* root) {
  std::int64_t n = 0;
  std::vector<const IndexNode*> pending;
  if (root != nullptr) pending.push_back(root);
  while (!pending.empty()) {
    const IndexNode* node = pending.back();
    pending.pop_back();
    ++n;
    for (const IndexNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling())
      pending.push_back(child);
  }
  return n;
}

int Fail(const char* what) {
  std::fprintf(stderr, "ntfsmodel_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: ntfsmodel_bench IMAGE [RUNS [LOG_FOLDER]]\n");
    return 2;
  }
  const std::string image = argv[1];
  const int runs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5;
  if (argc == 4) SetLogFolderOverride(Utf8ToUtf16(argv[3]));

  const char16_t letter = plat::BindDrive(0, image);
  if (letter == 0) return Fail("no free drive letter for the image");

  // The sectors per cluster, from the boot sector.
  CVolObj probe;
  if (!probe.OpenVolume(letter)) return Fail("cannot open the image");
  std::vector<unsigned char> boot(kSectorSize);
  if (!probe.ReadSectors(boot.data(), 0, 1)) return Fail("cannot read the boot sector");
  std::unique_ptr<INtfsDBR, DbrDeleter> dbr(CreateNtfsDBR());
  if (!dbr->IsValid(boot.data())) return Fail("not an NTFS boot sector");
  NtfsDbrInfo info;
  dbr->GetInfo(boot.data(), &info);
  const std::uint16_t spc = info.SectorsPerCluster;

  double count_best = std::numeric_limits<double>::max();
  std::int64_t count = -1;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    count = GetNtfsStd()->GetFileCount(letter, plat::kInvalidHandle);
    count_best = std::min(count_best, MillisecondsSince(start));
    if (count < 0) return Fail("GetFileCount failed (see the log)");
  }

  double bitmap_best = std::numeric_limits<double>::max();
  double tree_best = std::numeric_limits<double>::max();
  std::int64_t records = 0;
  std::int64_t directories = 0;
  for (int i = 0; i < runs; ++i) {
    CVolObj io;
    if (!io.OpenVolume(letter)) return Fail("cannot open the image");
    // BuildTree takes the bitmap over and deletes it.
    auto* bitmap = new MftBitmap;
    auto start = Clock::now();
    if (!bitmap->Init(&io, spc)) return Fail("MftBitmap::Init failed (see the log)");
    bitmap_best = std::min(bitmap_best, MillisecondsSince(start));
    records = bitmap->GetTotalRecords();

    std::unique_ptr<IProgress, ProgressDeleter> progress(CreateProgress());
    IndexTree tree;
    start = Clock::now();
    const bool built = tree.BuildTree(&io, spc, count, bitmap, progress.get());
    const double ms = MillisecondsSince(start);
    if (!built) return Fail("BuildTree failed (see the log)");
    tree_best = std::min(tree_best, ms);
    directories = CountNodes(tree.GetRoot());
    tree.FreeTree();
  }

  // The consistency check before the first write: every record's runs against
  // $Bitmap, then the tree walked once more.
  double check_best = std::numeric_limits<double>::max();
  std::int64_t checked = 0;
  for (int i = 0; i < runs; ++i) {
    CVolObj io;
    if (!io.OpenVolume(letter)) return Fail("cannot open the image");
    std::unique_ptr<IProgress, ProgressDeleter> progress(CreateProgress());
    CNtfsCheck check;
    const auto start = Clock::now();
    if (!check.Run(&io, progress.get())) return Fail("CheckNtfsVolume failed (see the log)");
    check_best = std::min(check_best, MillisecondsSince(start));
    checked = check.RecordsChecked();
  }

  std::printf("GetFileCount count=%lld best_ms=%.3f\n", static_cast<long long>(count), count_best);
  std::printf("MftBitmap::Init records=%lld best_ms=%.3f\n", static_cast<long long>(records), bitmap_best);
  std::printf("BuildTree directories=%lld best_ms=%.3f\n", static_cast<long long>(directories), tree_best);
  std::printf("CheckNtfsVolume records=%lld best_ms=%.3f\n", static_cast<long long>(checked), check_best);
  return 0;
}
