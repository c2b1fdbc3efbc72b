// Fuzzes file records: the record checks, the update sequence protection and its
// round trip, and the attribute walk of MftFile with every accessor of every
// attribute, across extension records when the file has an attribute list.
//
// The input, whole, is one record of any length. Cut into 1024-byte pieces, it is
// also the file records 1, 2, ... of a small volume (piece k at record k + 1, the
// pieces repeated up to record 63) whose data area holds the input again; the walk
// then starts at record 1 with its attribute list, so the lists of the input name
// extension records of the input. An odd length gives the volume 512-byte clusters,
// an even one 4096-byte clusters.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "fuzzsupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t Word(const Bytes& b, std::size_t offset) {
  return static_cast<std::uint16_t>(b[offset] | (b[offset + 1] << 8));
}

// The update sequence array lies behind the fixed header and covers no unit tail:
// only then do the protection and its removal undo each other (an array that
// overlaps what it protects is legal to the checks, and nothing to compare).
bool PlainUsa(const Bytes& record) {
  const std::size_t offset = Word(record, ntfs::record::kUsaOffset);
  const std::size_t count = Word(record, ntfs::record::kUsaCount);
  if (record.size() < 1024 || offset < 0x20 || count < 2) return false;
  for (std::size_t unit = 0; unit + 1 < count; ++unit) {
    const std::size_t tail = (unit + 1) * ntfs::kUsaUnit - 2;
    if (tail + 2 > offset && tail < offset + 2 * count) return false;
  }
  return true;
}

void CheckProtection(const Bytes& input) {
  const auto length = static_cast<std::uint32_t>(input.size());
  const bool valid = CheckFileRecord(input.data(), length);
  if (valid) FUZZ_CHECK(CheckRecordLayout(input.data(), length));

  Bytes plain = input;
  if (!UnfixupRecord(plain.data(), length)) {
    FUZZ_CHECK(!valid);
    FUZZ_CHECK(plain == input);
    return;
  }
  FUZZ_CHECK(valid);
  if (!PlainUsa(plain)) return;
  // Removed protection leaves a record that is still valid, and removing it twice
  // changes nothing.
  FUZZ_CHECK(CheckFileRecord(plain.data(), length));
  Bytes twice = plain;
  FUZZ_CHECK(UnfixupRecord(twice.data(), length));
  FUZZ_CHECK(twice == plain);

  // Protect, then remove the protection: every unit tail comes back. The array then
  // holds the tails it saved, so it may differ from the input's array in the units
  // the check does not look at (the third on).
  Bytes protected_copy = plain;
  FUZZ_CHECK(FixupRecord(protected_copy.data(), length));
  FUZZ_CHECK(CheckFileRecord(protected_copy.data(), length));
  Bytes back = protected_copy;
  FUZZ_CHECK(UnfixupRecord(back.data(), length));
  const std::size_t usa = Word(plain, ntfs::record::kUsaOffset);
  const std::size_t count = Word(plain, ntfs::record::kUsaCount);
  for (std::size_t i = 0; i < back.size(); ++i) {
    if (i >= usa + 2 && i < usa + 2 * count) continue;
    FUZZ_CHECK(back[i] == plain[i]);
  }
  Bytes again = back;
  FUZZ_CHECK(FixupRecord(again.data(), length));
  FUZZ_CHECK(again == protected_copy);
}

// A full walk; it must end, and each record holds at most one attribute per 24 bytes.
void Walk(MftFile& file, std::size_t record_bytes) {
  const std::size_t limit =
      (file.FileNumbers().size() + 1) * (std::max<std::size_t>(record_bytes, 1024) / 24 + 1);
  std::size_t steps = 0;
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    fuzz::TouchAttribute(a);
    fuzz::Sink(static_cast<std::uint64_t>(file.GetCurrentRecordNumber()));
    if (fuzz::Tracing())
      std::fprintf(stderr, "record %lld: attribute 0x%X of %u bytes\n",
                   static_cast<long long>(file.GetCurrentRecordNumber()), a.Type(), a.Length());
    FUZZ_CHECK(++steps <= limit);
  }
  fuzz::Sink(file.WalkFailed());
  if (fuzz::Tracing()) std::fprintf(stderr, "walk ended%s\n", file.WalkFailed() ? " on a failure" : "");
  // After its end a walk stays ended.
  FUZZ_CHECK(!file.NextAttribute() || file.HasAttributeList());
}

void WalkEveryWay(MftFile& file) {
  Walk(file, file.Length());
  fuzz::Sink(static_cast<std::uint64_t>(file.CountAttributes(ntfs::kAttrFileName)));
  fuzz::TouchAttribute(file.FindAttribute(ntfs::kAttrData, 0));
  fuzz::TouchAttribute(file.FindAttribute(ntfs::kAttrIndexRoot, 1));

  std::vector<std::uint8_t> fixed(file.Length());
  if (file.GetFixedUpCopy(fixed.data(), file.Length()))
    FUZZ_CHECK(CheckFileRecord(fixed.data(), file.Length()));
  MftFile copy(nullptr, 0);
  if (file.CopyTo(&copy)) {
    FUZZ_CHECK(copy.Length() == file.Length());
    copy.SetBaseOnly(true);
    Walk(copy, copy.Length());
  }
  file.SetBaseOnly(true);
  Walk(file, file.Length());
}

void WalkOnVolume(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t sectors_per_cluster = size % 2 == 1 ? 1 : 8;
  fuzz::SmallVolume volume(sectors_per_cluster, 64 * 1024);
  const std::size_t pieces = (size + ntfs::kRecordSize - 1) / ntfs::kRecordSize;
  for (RecordNo r = 1; r < fuzz::SmallVolume::kMftRecords; ++r) {
    const std::size_t piece = static_cast<std::size_t>(r - 1) % pieces;
    const std::size_t at = piece * ntfs::kRecordSize;
    volume.PutRecord(r, data + at, std::min<std::size_t>(ntfs::kRecordSize, size - at));
  }
  volume.FillData(data, size);

  // The run list of $MFT is process-wide: each input builds it for its own volume.
  std::vector<std::uint8_t> base(ntfs::kRecordSize, 0);
  std::memcpy(base.data(), data, std::min<std::size_t>(size, base.size()));
  MftFile file(&volume.io, volume.SectorsPerCluster());
  if (file.Attach(base.data(), ntfs::kRecordSize, 1, true)) WalkEveryWay(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return -1;
  const Bytes input(data, data + size);
  CheckProtection(input);

  // The whole input as one record of its own length, on no volume: a non-resident
  // attribute list or an extension walk must fail, not read.
  MftFile alone(nullptr, 8);
  if (alone.Attach(input.data(), static_cast<std::uint32_t>(size), 0x40, true)) WalkEveryWay(alone);

  WalkOnVolume(input.data(), size);
  return 0;
}
