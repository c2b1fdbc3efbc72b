// The staged volume of the checking pass and the plan that guards the writing pass.
//
// The checking pass runs the same code as the writing pass. Its writes land here: small
// ones (file records, the boot sector) are kept so that later reads of the checking
// pass see them, as the writing pass will see them on disk; large ones ($LogFile,
// bitmap data) are only planned, and nothing in the checking pass reads them back,
// but large runs of zeros (the padding of a new cluster) read back as zeros. Data
// moves are not performed at all: a planned copy makes its destination read as its
// source. The volume itself is never written while checking.
#include "engine/restructure/stagedio.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "engine/core/log.h"

namespace {

// Writes up to this many sectors are kept for the reads that follow.
constexpr std::int64_t kStagedWriteLimit = 64;

}  // namespace

void StagedIO::Attach(IO* volume, SectorNo total_sectors) {
  m_Volume = volume;
  m_TotalSectors = total_sectors;
}

void StagedIO::SetChecking(bool checking) {
  m_Checking = checking;
  m_Staged.clear();
  m_Redirects.clear();
  m_Bulk.clear();
  m_Zero.clear();
}

void StagedIO::Reset() {
  m_Checking = true;
  m_PlanFault = false;
  m_Plan.clear();
  m_Staged.clear();
  m_Redirects.clear();
  m_Bulk.clear();
  m_Zero.clear();
}

bool StagedIO::Inside(SectorNo sector, std::int64_t count) const {
  return sector >= 0 && count > 0 && count <= m_TotalSectors && sector <= m_TotalSectors - count;
}

bool StagedIO::Planned(SectorNo sector, std::int64_t count) const {
  return count > 0 && extents::Holds(m_Plan, sector, count);
}

bool StagedIO::PlanWrite(SectorNo sector, std::int64_t count) {
  if (!Inside(sector, count)) {
    GetLogFile()->Log("%s: The plan writes sectors %" PRId64 " to %" PRId64 ", outside the volume of %" PRId64
                      " sectors.",
                      SRCPOS, sector, sector + count - 1, m_TotalSectors);
    m_PlanFault = true;
    return false;
  }
  extents::Insert(m_Plan, sector, count);
  return true;
}

bool StagedIO::StageCopy(SectorNo from, SectorNo to, std::int64_t count) {
  if (!Inside(from, count)) {
    GetLogFile()->Log("%s: The plan copies sectors %" PRId64 " to %" PRId64 ", outside the volume.", SRCPOS,
                      from, from + count - 1);
    m_PlanFault = true;
    return false;
  }
  if (!PlanWrite(to, count)) return false;
  // The source as it reads now: sectors already redirected or staged keep what they
  // hold. Sources are data the plan has not rewritten, so they are read from the
  // volume, where they stay unchanged for the whole checking pass.
  std::vector<std::pair<SectorNo, Redirect>> pieces;
  SectorNo at = from;
  const SectorNo end = from + count;
  while (at < end) {
    auto it = m_Redirects.upper_bound(at);
    SectorNo next_start = it == m_Redirects.end() ? end : std::min(end, it->first);
    if (it != m_Redirects.begin()) {
      const auto& [first, r] = *std::prev(it);
      if (at < first + r.Count) {
        const std::int64_t n = std::min(end, first + r.Count) - at;
        pieces.push_back({to + (at - from), {n, r.From + (at - first)}});
        at += n;
        continue;
      }
    }
    pieces.push_back({to + (at - from), {next_start - at, at}});
    at = next_start;
  }
  std::vector<std::pair<SectorNo, Sector>> staged_source;
  for (auto it = m_Staged.lower_bound(from); it != m_Staged.end() && it->first < end; ++it)
    staged_source.emplace_back(to + (it->first - from), it->second);

  DropRedirects(to, count);
  DropStagedSectors(to, count);
  extents::Erase(m_Bulk, to, count);
  extents::Erase(m_Zero, to, count);
  for (const auto& [first, r] : pieces) m_Redirects[first] = r;
  for (const auto& [sector, bytes] : staged_source) m_Staged[sector] = bytes;
  return true;
}

void StagedIO::DropRedirects(SectorNo sector, std::int64_t count) {
  const SectorNo end = sector + count;
  auto it = m_Redirects.lower_bound(sector);
  if (it != m_Redirects.begin()) {
    auto before = std::prev(it);
    if (before->first + before->second.Count > sector) it = before;
  }
  std::vector<std::pair<SectorNo, Redirect>> keep;
  while (it != m_Redirects.end() && it->first < end) {
    const SectorNo first = it->first;
    const Redirect r = it->second;
    if (first < sector) keep.push_back({first, {sector - first, r.From}});
    if (first + r.Count > end) keep.push_back({end, {first + r.Count - end, r.From + (end - first)}});
    it = m_Redirects.erase(it);
  }
  for (const auto& [first, r] : keep) m_Redirects[first] = r;
}

void StagedIO::DropStagedSectors(SectorNo sector, std::int64_t count) {
  m_Staged.erase(m_Staged.lower_bound(sector), m_Staged.lower_bound(sector + count));
}

int StagedIO::ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) {
  if (m_Volume == nullptr) return 0;
  if (!m_Checking || (m_Staged.empty() && m_Redirects.empty() && m_Bulk.empty() && m_Zero.empty()))
    return m_Volume->ReadSectors(buffer, sector, count);
  if (count <= 0) return m_Volume->ReadSectors(buffer, sector, count);
  return ReadStaged(static_cast<std::byte*>(buffer), sector, count) ? 1 : 0;
}

bool StagedIO::ReadStaged(std::byte* out, SectorNo sector, std::int64_t count) {
  if (extents::Overlaps(m_Bulk, sector, count)) {
    // Only data that nothing reads back is written in bulk; reading it here would
    // give the checking pass other bytes than the writing pass will see.
    GetLogFile()->Log("%s: The checking pass cannot read sectors %" PRId64 " to %" PRId64
                      ", which it wrote in bulk.",
                      SRCPOS, sector, sector + count - 1);
    return false;
  }
  if (!ReadRedirected(out, sector, count)) return false;
  for (auto it = m_Staged.lower_bound(sector); it != m_Staged.end() && it->first < sector + count; ++it)
    std::memcpy(out + (it->first - sector) * kSectorSize, it->second.data(), kSectorSize);
  const SectorNo end = sector + count;
  auto it = m_Zero.upper_bound(sector);
  if (it != m_Zero.begin()) --it;
  for (; it != m_Zero.end() && it->first < end; ++it) {
    const SectorNo from = std::max(it->first, sector);
    const SectorNo to = std::min(it->first + it->second, end);
    if (to > from)
      std::memset(out + (from - sector) * kSectorSize, 0, static_cast<std::size_t>(to - from) * kSectorSize);
  }
  return true;
}

bool StagedIO::ReadRedirected(std::byte* out, SectorNo sector, std::int64_t count) {
  const SectorNo end = sector + count;
  SectorNo at = sector;
  auto it = m_Redirects.upper_bound(sector);
  if (it != m_Redirects.begin()) --it;
  while (at < end) {
    while (it != m_Redirects.end() && it->first + it->second.Count <= at) ++it;
    SectorNo piece_end = end;
    SectorNo from = at;
    if (it != m_Redirects.end() && it->first <= at) {
      piece_end = std::min(end, it->first + it->second.Count);
      from = it->second.From + (at - it->first);
    } else if (it != m_Redirects.end()) {
      piece_end = std::min(end, it->first);
    }
    if (!m_Volume->ReadSectors(out + (at - sector) * kSectorSize, from, piece_end - at)) return false;
    at = piece_end;
  }
  return true;
}

int StagedIO::WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) {
  if (m_Volume == nullptr) return 0;
  if (m_Checking) {
    if (!PlanWrite(sector, count)) return 0;
    DropRedirects(sector, count);
    DropStagedSectors(sector, count);
    extents::Erase(m_Zero, sector, count);
    if (count > kStagedWriteLimit) {
      const auto* first = static_cast<const std::byte*>(buffer);
      const std::byte* last = first + count * kSectorSize;
      if (std::all_of(first, last, [](std::byte b) { return b == std::byte{0}; })) {
        extents::Erase(m_Bulk, sector, count);
        extents::Insert(m_Zero, sector, count);
      } else {
        extents::Insert(m_Bulk, sector, count);
      }
      return 1;
    }
    extents::Erase(m_Bulk, sector, count);
    const auto* bytes = static_cast<const std::byte*>(buffer);
    for (std::int64_t i = 0; i < count; ++i)
      std::memcpy(m_Staged[sector + i].data(), bytes + i * kSectorSize, kSectorSize);
    return 1;
  }
  if (!Planned(sector, count)) {
    // The writing pass must repeat the checking pass exactly; a sector it did not plan
    // may hold live data that nothing has moved away.
    GetLogFile()->Log("%s: Refused to write sectors %" PRId64 " to %" PRId64
                      ", which the checking pass did not plan.",
                      SRCPOS, sector, sector + count - 1);
    return 0;
  }
  return m_Volume->WriteSectors(buffer, sector, count);
}

int StagedIO::DeviceControl(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                            std::uint32_t out_size, std::uint32_t* returned, void* overlapped) {
  if (m_Volume == nullptr) return 0;
  return m_Volume->DeviceControl(code, in, in_size, out, out_size, returned, overlapped);
}

plat::Handle StagedIO::GetHandle() {
  return m_Volume != nullptr ? m_Volume->GetHandle() : plat::kInvalidHandle;
}

int StagedIO::Flush() {
  if (m_Volume == nullptr) return 0;
  return m_Checking ? 1 : m_Volume->Flush();
}

void StagedIO::NoteCopy(std::int64_t from, std::int64_t to, std::int64_t count) {
  if (m_Volume != nullptr && !m_Checking) m_Volume->NoteCopy(from, to, count);
}
