// The system service: free space of a volume and the DR number of a disk.
#include "engine/volume/sys.h"

#include <climits>
#include <string>

#include "Bytes"
#include "engine/core/text.h"
#include "engine/volume/symlink.h"

namespace {

namespace full = plat::fs_full_size;
namespace size_info = plat::fs_size;

// Units times bytes per unit, 64-bit; wrapping instead of overflowing a signed
// product on nonsense figures.
std::int64_t UnitsToBytes(std::int64_t units, std::uint64_t bytes_per_unit) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(units) * bytes_per_unit);
}

std::uint64_t BytesPerUnit(bytes::Span info, std::size_t sectors_offset, std::size_t bytes_offset) {
  return static_cast<std::uint64_t>(bytes::ReadOr<std::uint32_t>(info, sectors_offset, 0)) *
         bytes::ReadOr<std::uint32_t>(info, bytes_offset, 0);
}

// The decimal number at the start of text (0 without digits), capped at INT_MAX.
int LeadingNumber(std::u16string_view text) {
  long long value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + (c - u'0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

class CSys final : public ISys {
 public:
  int GetDiskFreeSpace2(plat::Handle volume, std::int64_t* caller_available, std::int64_t* total,
                        std::int64_t* free_bytes) override {
    // Only the full-size query tells the caller's quota apart from the real free
    // space; it is asked for when the real free space is wanted.
    if (free_bytes != nullptr) {
      std::byte full[full::kSize] = {};
      if (plat::QueryVolumeInformation(volume, plat::kFileFsFullSizeInformation, full, sizeof full) >= 0) {
        const bytes::Span info(full, sizeof full);
        const std::uint64_t unit = BytesPerUnit(info, full::kSectorsPerUnit, full::kBytesPerSector);
        if (caller_available != nullptr)
          *caller_available =
              UnitsToBytes(bytes::ReadOr<std::int64_t>(info, full::kCallerAvailableUnits, 0), unit);
        if (total != nullptr)
          *total = UnitsToBytes(bytes::ReadOr<std::int64_t>(info, full::kTotalUnits, 0), unit);
        *free_bytes =
            UnitsToBytes(bytes::ReadOr<std::int64_t>(info, full::kActualAvailableUnits, 0), unit);
        return 1;
      }
    }

    std::byte size[size_info::kSize] = {};
    if (plat::QueryVolumeInformation(volume, plat::kFileFsSizeInformation, size, sizeof size) < 0) return 0;
    const bytes::Span info(size, sizeof size);
    const std::uint64_t unit = BytesPerUnit(info, size_info::kSectorsPerUnit, size_info::kBytesPerSector);
    const std::int64_t available =
        UnitsToBytes(bytes::ReadOr<std::int64_t>(info, size_info::kAvailableUnits, 0), unit);
    if (caller_available != nullptr) *caller_available = available;
    if (total != nullptr)
      *total = UnitsToBytes(bytes::ReadOr<std::int64_t>(info, size_info::kTotalUnits, 0), unit);
    if (free_bytes != nullptr) *free_bytes = available;
    return 1;
  }

  // The kernel names a disk's raw device "...\DR<n>"; n need not equal the disk
  // number.
  int GetDrNumber(int disk) override {
    const std::u16string link = Format16("\\Device\\Harddisk%d\\Partition0", disk);
    char16_t target[128] = {};
    ISymLink* symlink = CreateSymLink();
    if (symlink == nullptr) return -1;
    const int resolved = symlink->SymLimkToTarget(target, 128, link.c_str());
    symlink->Release();
    if (!resolved) return -1;
    const std::u16string_view text(target, Length16(target));
    const std::size_t dr = text.find(u"\\DR");
    if (dr == std::u16string_view::npos) return -1;
    return LeadingNumber(text.substr(dr + 3));
  }
};

}  // namespace

ISys* GetSys() {
  static CSys sys;
  return &sys;
}
