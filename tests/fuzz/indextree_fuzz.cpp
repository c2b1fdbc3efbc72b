// Fuzzes the whole directory tree build (IndexTree::BuildTree) on a small volume
// made of the input: the input's first 1024 bytes are the root directory's record 5,
// the next 1024-byte pieces records 12, 13, ... (repeated up to record 63), and the
// volume's data area repeats the whole input from its first cluster, so index
// allocation runs that point there read INDX blocks of the input. An odd length gives
// the volume 512-byte clusters, an even one 4096-byte clusters.
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include "engine/ntfs/indextree.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "fuzzsupport.h"

namespace {

// Every node is a distinct directory record of the volume, linked to its parent.
std::size_t CheckTree(const IndexNode* root) {
  std::size_t nodes = 0;
  std::vector<const IndexNode*> stack{root};
  while (!stack.empty()) {
    const IndexNode* node = stack.back();
    stack.pop_back();
    FUZZ_CHECK(++nodes <= static_cast<std::size_t>(fuzz::SmallVolume::kMftRecords));
    FUZZ_CHECK(node->GetRecordNumber() == ntfs::kRecordRoot ||
               (node->GetRecordNumber() >= ntfs::kFirstUserRecord &&
                node->GetRecordNumber() < fuzz::SmallVolume::kMftRecords));
    for (const RunEntry& run : node->GetIndexRuns())
      fuzz::Sink(static_cast<std::uint64_t>(run.Lcn ^ run.Length));
    if (fuzz::Tracing())
      std::fprintf(stderr, "directory %lld, %zu index runs\n",
                   static_cast<long long>(node->GetRecordNumber()), node->GetIndexRuns().size());
    for (const IndexNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      FUZZ_CHECK(child->GetParent() == node);
      stack.push_back(child);
    }
  }
  return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return -1;
  fuzz::SmallVolume volume(size % 2 == 1 ? 1 : 8, 64 * 1024);
  const std::size_t pieces = (size + ntfs::kRecordSize - 1) / ntfs::kRecordSize;
  auto put = [&](RecordNo record, std::size_t piece) {
    const std::size_t at = (piece % pieces) * ntfs::kRecordSize;
    volume.PutRecord(record, data + at, std::min<std::size_t>(ntfs::kRecordSize, size - at));
  };
  put(ntfs::kRecordRoot, 0);
  for (RecordNo r = ntfs::kFirstUserRecord; r < fuzz::SmallVolume::kMftRecords; ++r)
    put(r, static_cast<std::size_t>(r - ntfs::kFirstUserRecord + 1));
  volume.FillData(data, size);

  auto* bitmap = new MftBitmap();
  if (!bitmap->Init(&volume.io, volume.SectorsPerCluster())) {
    delete bitmap;
    fuzz::Finding("the volume's own $MFT bitmap does not load", __FILE__, __LINE__);
  }
  IndexTree tree;
  const bool built =
      tree.BuildTree(&volume.io, volume.SectorsPerCluster(), fuzz::SmallVolume::kMftRecords, bitmap, nullptr);
  if (built) {
    FUZZ_CHECK(tree.GetRoot() != nullptr && tree.GetRoot()->GetParent() == nullptr);
    CheckTree(tree.GetRoot());
  } else {
    FUZZ_CHECK(tree.GetRoot() == nullptr);
  }
  if (fuzz::Tracing()) std::fprintf(stderr, "build %s\n", built ? "succeeded" : "failed");
  tree.FreeTree();
  return 0;
}
