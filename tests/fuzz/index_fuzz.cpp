// Fuzzes the directory index parsers of the tree build: the input is the value of an
// index root, and it is an INDX block (cut or zero-padded to the 4096 bytes the
// engine reads, and as it is).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/ntfs/indextree.h"
#include "fuzzsupport.h"

namespace {

void CheckEntries(const IndexNodeEntries& entries, std::size_t size) {
  // Entries are at least 16 bytes each, and system records are never children.
  FUZZ_CHECK(entries.Records.size() <= size / 16);
  for (const RecordNo record : entries.Records) FUZZ_CHECK(record >= ntfs::kFirstUserRecord);
  if (entries.Damage != nullptr) fuzz::Sink(entries.DamageOffset);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return -1;
  const std::vector<std::byte> value(reinterpret_cast<const std::byte*>(data),
                                     reinterpret_cast<const std::byte*>(data) + size);
  const IndexNodeEntries root = ParseIndexRootValue(value);
  CheckEntries(root, size);
  if (root.Damage == nullptr) FUZZ_CHECK(size >= 0x20);

  std::vector<std::byte> block(ntfs::kIndexBlockSize);
  std::copy_n(value.begin(), std::min(value.size(), block.size()), block.begin());
  const IndexNodeEntries indx = ParseIndexBlockEntries(block);
  CheckEntries(indx, block.size());

  std::vector<std::byte> exact = value;
  CheckEntries(ParseIndexBlockEntries(exact), exact.size());
  return 0;
}
