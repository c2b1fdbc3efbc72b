// Mapping pairs: the run list of a non-resident attribute, decoded through the format
// core once (mappingpairs), and cluster extents encoded back into an attribute.
#include "engine/ntfs/datarun.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "engine/core/log.h"

namespace {

using namespace ntfs;

// A field of a pair is at most 8 bytes: anything wider cannot come from a 64-bit
// length or LCN difference, so only damaged data has it.
constexpr unsigned kMaxFieldWidth = 8;
// The encoder stops adding pairs once the attribute has grown past one file record:
// a longer attribute could not be written back into its record anyway.
constexpr std::size_t kEncodeLimit = kRecordSize;
// Header byte, 8-byte length and 8-byte offset: the longest pair the encoder writes.
constexpr std::size_t kMaxPairSize = 1 + 2 * kMaxFieldWidth;

// A non-resident header: long enough for its fixed part, flagged non-resident, and
// with mapping pairs that start behind the fixed part and inside the attribute.
bool IsNonResidentHeader(bytes::Span attribute, std::size_t end) {
  if (attribute.size() < attr::kNonResidentHeaderSize) return false;
  if (bytes::ReadOr<std::uint8_t>(attribute, attr::kNonResident, 0) == 0) return false;
  const std::size_t pairs = bytes::ReadOr<std::uint16_t>(attribute, nonresident::kMappingPairsOffset, 0);
  return pairs >= attr::kNonResidentHeaderSize && pairs <= end;
}

// The fewest bytes that give `count` back when read as a signed number: the length
// field is unsigned on disk, but a top bit set would read as negative elsewhere.
unsigned CountWidth(std::uint32_t count) {
  if (count == 0) return 0;
  for (unsigned width = 1; width < 5; ++width)
    if (count <= (std::uint64_t{1} << (8 * width - 1)) - 1) return width;
  return 5;
}

// The fewest bytes (1 to 8) that hold `offset` as a two's-complement number.
unsigned OffsetWidth(std::int64_t offset) {
  // -v - 1 of a negative v has the same width bound as a positive number.
  const std::uint64_t magnitude =
      offset < 0 ? ~static_cast<std::uint64_t>(offset) : static_cast<std::uint64_t>(offset);
  for (unsigned width = 1; width < kMaxFieldWidth; ++width)
    if (magnitude <= (std::uint64_t{1} << (8 * width - 1)) - 1) return width;
  return kMaxFieldWidth;
}

void AppendLittleEndian(std::vector<std::byte>& out, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

}  // namespace

bool DataRun::InitFromAttribute(bytes::Span attribute) {
  // Emptied, its room kept: a run list reused for attribute after attribute
  // allocates once.
  m_Pairs.clear();
  m_Runs.clear();
  m_Decoded = false;
  if (attribute.size() < attr::kResidentHeaderSize) {
    GetLogFile()->Log("%s: The attribute of %u bytes is shorter than an attribute header.", SRCPOS,
                      static_cast<unsigned>(attribute.size()));
    return false;
  }
  if (bytes::ReadOr<std::uint8_t>(attribute, attr::kNonResident, 0) == 0) return true;

  // The length field bounds the pairs; a span cut shorter than it bounds them too.
  const std::size_t length = bytes::ReadOr<std::uint32_t>(attribute, attr::kLength, 0);
  const std::size_t end = std::min(length, attribute.size());
  if (!IsNonResidentHeader(attribute, end)) {
    GetLogFile()->Log(
        "%s: The non-resident attribute header is damaged, length:%u, mapping pairs offset:0x%X.", SRCPOS,
        static_cast<unsigned>(length),
        static_cast<unsigned>(bytes::ReadOr<std::uint16_t>(attribute, nonresident::kMappingPairsOffset, 0)));
    return false;
  }
  const std::size_t pairs = bytes::ReadOr<std::uint16_t>(attribute, nonresident::kMappingPairsOffset, 0);
  try {
    m_Pairs.assign(attribute.begin() + static_cast<std::ptrdiff_t>(pairs),
                   attribute.begin() + static_cast<std::ptrdiff_t>(end));
  } catch (const std::bad_alloc&) {
    GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
    return false;
  }
  return true;
}

bool DataRun::Decode() {
  switch (DecodeMappingPairs(m_Pairs, &m_Runs)) {
    case PairsDecode::kDone:
      return true;
    case PairsDecode::kNoMemory:
      GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
      return false;
    case PairsDecode::kDamaged:
      return false;
  }
  return false;
}

bool DataRun::EnsureDecoded() {
  if (m_Decoded) return true;
  if (!Decode()) {
    m_Runs.clear();
    GetLogFile()->Log("%s: Failed to initialize data run list.", SRCPOS);
    return false;
  }
  m_Decoded = true;
  return true;
}

std::int64_t DataRun::GetRunCount() {
  if (!EnsureDecoded()) return 0;
  return static_cast<std::int64_t>(m_Runs.size());
}

const RunEntry* DataRun::GetRun(std::int64_t i) {
  if (i < 0 || i >= GetRunCount()) return nullptr;
  return &m_Runs[static_cast<std::size_t>(i)];
}

const std::vector<RunEntry>& DataRun::Runs() {
  EnsureDecoded();
  return m_Runs;
}

void DataRun::Clear() {
  m_Pairs.clear();
  m_Pairs.shrink_to_fit();
  m_Runs.clear();
  m_Runs.shrink_to_fit();
  m_Decoded = false;
}

std::uint32_t EncodeMappingPairs(bytes::Span header, const std::vector<ClusterExtent>& extents,
                                 bytes::MutableSpan out) {
  if (!IsNonResidentHeader(header, header.size())) {
    GetLogFile()->Log("%s: The attribute to encode is not a non-resident attribute.", SRCPOS);
    return 0;
  }
  const std::size_t pairs_offset = bytes::ReadOr<std::uint16_t>(header, nonresident::kMappingPairsOffset, 0);

  // The pairs are built aside and written only once the whole attribute is known to
  // fit, so a buffer that is too small is left untouched. That also lets `out` be
  // the very bytes of `header` (an attribute rewritten in place).
  std::vector<std::byte> pairs;
  std::size_t used = 0;  // extents encoded or skipped
  try {
    pairs.reserve(kEncodeLimit + kMaxPairSize);
    Lcn previous = 0;  // the LCN of the last extent with clusters; the first is relative to 0
    for (const ClusterExtent& extent : extents) {
      if (extent.Lcn < -1) {
        GetLogFile()->Log("%s: Invalid cluster extent, LCN:%" PRId64 ".", SRCPOS, extent.Lcn);
        return 0;
      }
      ++used;
      const bool sparse = extent.Lcn == -1;
      // An empty sparse extent would encode as a 0 header byte, the terminator, and
      // cut off every extent behind it; it covers nothing, so it is left out.
      if (sparse && extent.Count == 0) continue;
      const unsigned length_width = CountWidth(extent.Count);
      const std::int64_t offset = sparse ? 0 : extent.Lcn - previous;
      const unsigned offset_width = sparse ? 0 : OffsetWidth(offset);
      pairs.push_back(static_cast<std::byte>(length_width | (offset_width << 4)));
      AppendLittleEndian(pairs, extent.Count, length_width);
      AppendLittleEndian(pairs, static_cast<std::uint64_t>(offset), offset_width);
      if (!sparse) previous = extent.Lcn;
      if (pairs_offset + pairs.size() > kEncodeLimit) break;
    }
    pairs.push_back(std::byte{0});
  } catch (const std::bad_alloc&) {
    GetLogFile()->Log("%s: No sufficient memory.", SRCPOS);
    return 0;
  }
  if (used < extents.size())
    GetLogFile()->Log("%s: The mapping pairs of %u extents exceed a file record, only %u were encoded.",
                      SRCPOS, static_cast<unsigned>(extents.size()), static_cast<unsigned>(used));

  const std::size_t unpadded = pairs_offset + pairs.size();
  const std::size_t length = (unpadded + attr::kAlignment - 1) / attr::kAlignment * attr::kAlignment;
  if (out.size() < length) {
    GetLogFile()->Log("%s: The buffer of %u bytes cannot hold the attribute of %u bytes.", SRCPOS,
                      static_cast<unsigned>(out.size()), static_cast<unsigned>(length));
    return 0;
  }
  std::memmove(out.data(), header.data(), pairs_offset);
  std::memcpy(out.data() + pairs_offset, pairs.data(), pairs.size());
  std::memset(out.data() + unpadded, 0, length - unpadded);
  bytes::Write<std::uint32_t>(out, attr::kLength, static_cast<std::uint32_t>(length));
  return static_cast<std::uint32_t>(length);
}

bool RunsInsideVolume(const std::vector<RunEntry>& runs, std::int64_t total_clusters) {
  return std::all_of(runs.begin(), runs.end(), [total_clusters](const RunEntry& run) {
    if (run.Lcn == -1 || run.Length == 0) return true;  // nothing on disk
    return run.Lcn >= 0 && run.Length > 0 && run.Lcn < total_clusters &&
           run.Length <= total_clusters - run.Lcn;
  });
}
