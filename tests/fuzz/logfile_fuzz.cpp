// Fuzzes what the conversion reads to learn whether Windows closed the volume: the
// restart pages at the start of $LogFile and the signature of hiberfil.sys. The input
// is the start of a log, read as it is and once more with the update sequence of each
// 512-byte unit put in place (so that mutated pages get past their fixups and reach
// the restart area behind).
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/ntfs/ntfsclean.h"
#include "fuzzsupport.h"

namespace {

// Saves the last word of every unit of every 4096-byte page into the page's update
// sequence array (where the page's header says it is, when that fits) and writes
// the update sequence number in its place.
void Protect(std::vector<std::byte>& bytes) {
  constexpr std::size_t kPage = 4096;
  for (std::size_t page = 0; page + kPage <= bytes.size(); page += kPage) {
    const bytes::MutableSpan p = bytes::MutableSpan(bytes).subspan(page, kPage);
    const std::size_t usa = bytes::ReadOr<std::uint16_t>(p, 0x04, 0);
    if (!bytes::Fits(p.size(), usa, 2 * (kPage / 512 + 1))) continue;
    const std::uint16_t usn = bytes::ReadOr<std::uint16_t>(p, usa, 0);
    for (std::size_t i = 0; i < kPage / 512; ++i) {
      const std::size_t last = (i + 1) * 512 - 2;
      bytes::Write<std::uint16_t>(p, usa + 2 * (i + 1), bytes::ReadOr<std::uint16_t>(p, last, 0));
      bytes::Write<std::uint16_t>(p, last, usn);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return -1;
  const std::vector<std::byte> input(reinterpret_cast<const std::byte*>(data),
                                     reinterpret_cast<const std::byte*>(data) + size);
  fuzz::Sink(IsHibernationSignature(input) ? 1 : 0);

  std::vector<std::byte> raw = input;
  FUZZ_CHECK(std::strcmp(LogStateName(ReadLogState(raw)), "?") != 0);

  std::vector<std::byte> protected_copy = input;
  Protect(protected_copy);
  std::vector<std::byte> again = protected_copy;
  const LogState state = ReadLogState(protected_copy);
  FUZZ_CHECK(std::strcmp(LogStateName(state), "?") != 0);
  // The state depends on the bytes alone.
  FUZZ_CHECK(ReadLogState(again) == state);

  // One page on its own: a page that is not a whole number of units never decodes.
  std::vector<std::byte> page = input;
  const RestartPage parsed = ParseRestartPage(page);
  if (size % 512 != 0 && parsed.State != LogState::kEmpty) FUZZ_CHECK(parsed.State == LogState::kInvalid);
  fuzz::Sink(parsed.CurrentLsn);
  return 0;
}
