// Fuzzes mapping pairs: the input is decoded as the pairs of a non-resident attribute
// built around it, the runs are encoded back with EncodeMappingPairs and decoded
// again, and the round trip must give the same runs. The input is also taken, as
// it is, for a whole attribute.
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/ntfs/datarun.h"
#include "fuzzsupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPairsOffset = ntfs::attr::kNonResidentHeaderSize;

// A non-resident attribute whose mapping pairs are `pairs`, padded to a multiple of 8.
Bytes AttributeAround(const std::uint8_t* pairs, std::size_t size) {
  Bytes a(ntfsbuild::Align8(kPairsOffset + size), 0);
  ntfsbuild::Put32(a, ntfs::attr::kType, ntfs::kAttrData);
  ntfsbuild::Put32(a, ntfs::attr::kLength, static_cast<std::uint32_t>(a.size()));
  a[ntfs::attr::kNonResident] = 1;
  ntfsbuild::Put16(a, ntfs::nonresident::kMappingPairsOffset, kPairsOffset);
  if (size != 0) std::memcpy(a.data() + kPairsOffset, pairs, size);
  return a;
}

// The runs the extents of `runs` encode: the encoder takes 32-bit counts, so longer
// runs are left out, and it leaves out an empty sparse extent, which covers nothing.
// VCNs follow from the lengths of the runs kept.
std::vector<RunEntry> Expected(const std::vector<RunEntry>& runs, std::vector<ClusterExtent>* extents) {
  std::vector<RunEntry> kept;
  std::int64_t vcn = 0;
  for (const RunEntry& run : runs) {
    if (run.Length < 0 || run.Length > std::numeric_limits<std::uint32_t>::max()) continue;
    extents->push_back(ClusterExtent{run.Lcn, static_cast<std::uint32_t>(run.Length)});
    if (run.Lcn == -1 && run.Length == 0) continue;
    kept.push_back(RunEntry{run.Lcn, vcn, run.Length});
    vcn += run.Length;
  }
  return kept;
}

bool SameRun(const RunEntry& a, const RunEntry& b) {
  return a.Lcn == b.Lcn && a.Vcn == b.Vcn && a.Length == b.Length;
}

void CheckDecode(DataRun& runs) {
  const std::int64_t count = runs.GetRunCount();
  FUZZ_CHECK(count == static_cast<std::int64_t>(runs.Runs().size()));
  FUZZ_CHECK(runs.GetRun(-1) == nullptr && runs.GetRun(count) == nullptr);
  std::int64_t vcn = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const RunEntry* run = runs.GetRun(i);
    FUZZ_CHECK(run != nullptr && run->Vcn == vcn && run->Length >= 0 && run->Lcn >= -1);
    vcn += run->Length;
  }
  fuzz::Sink(RunsInsideVolume(runs.Runs(), 0) ^ RunsInsideVolume(runs.Runs(), vcn) ^
             RunsInsideVolume(runs.Runs(), std::numeric_limits<std::int64_t>::max()));
}

void RoundTrip(const Bytes& attribute, const std::vector<RunEntry>& runs) {
  std::vector<ClusterExtent> extents;
  const std::vector<RunEntry> expected = Expected(runs, &extents);

  Bytes out(2 * ntfs::kRecordSize);
  const std::uint32_t length = EncodeMappingPairs(fuzz::View(attribute), extents, fuzz::MutableView(out));
  FUZZ_CHECK(length != 0 && length % 8 == 0 && length <= out.size());
  FUZZ_CHECK(std::memcmp(out.data(), attribute.data(), ntfs::attr::kLength) == 0);
  out.resize(length);
  FUZZ_CHECK(out[ntfs::attr::kLength] == (length & 0xFF) && out[ntfs::attr::kLength + 1] == (length >> 8));

  // A buffer of exactly that length takes the same attribute; one byte less takes
  // nothing and is left as it was.
  Bytes exact(length, 0xEE);
  FUZZ_CHECK(EncodeMappingPairs(fuzz::View(attribute), extents, fuzz::MutableView(exact)) == length &&
             exact == out);
  Bytes short_buffer(length - 1, 0xEE);
  FUZZ_CHECK(EncodeMappingPairs(fuzz::View(attribute), extents, fuzz::MutableView(short_buffer)) == 0);
  FUZZ_CHECK(short_buffer == Bytes(length - 1, 0xEE));

  DataRun again;
  FUZZ_CHECK(again.InitFromAttribute(fuzz::View(out)));
  FUZZ_CHECK(again.Valid());
  const std::vector<RunEntry>& decoded = again.Runs();
  // The encoder stops once the pairs pass one file record; the runs it wrote are a
  // prefix of the runs it was given.
  FUZZ_CHECK(decoded.size() <= expected.size());
  if (decoded.size() < expected.size()) FUZZ_CHECK(length > ntfs::kRecordSize);
  for (std::size_t i = 0; i < decoded.size(); ++i) FUZZ_CHECK(SameRun(decoded[i], expected[i]));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60000) return -1;
  const Bytes attribute = AttributeAround(data, size);
  DataRun runs;
  FUZZ_CHECK(runs.InitFromAttribute(fuzz::View(attribute)));
  CheckDecode(runs);
  if (runs.Valid()) RoundTrip(attribute, runs.Runs());

  // The input as a whole attribute, header and all, cut at exactly its size.
  const Bytes whole(data, data + size);
  DataRun raw;
  if (raw.InitFromAttribute(fuzz::View(whole))) CheckDecode(raw);
  return 0;
}
