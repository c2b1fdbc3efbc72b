// The NTFS partition list page (101): the NTFS volumes that may be converted, the
// choice of one, the size refusal and the file scan on Next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/VolumeList.h"

namespace wiz {

// One listed volume.
struct NtfsPartitionRecord {
  int index = 0;
  char16_t letter = 0;
  std::u16string label;
  std::u16string size_text;
  std::u16string free_text;
  std::int64_t total_sectors = 0;
  int sectors_per_cluster = 0;  // read from the boot sector on the first Next
};

// What one enumeration found: the records in order and whether the system volume is
// NTFS (it is never listed).
struct NtfsEnumeration {
  std::vector<NtfsPartitionRecord> records;
  bool system_volume_is_ntfs = false;
  char16_t system_letter = 0;
};
// The enumeration itself, on any thread: fixed drives and removable ones other than
// A: and B:, whose file system is exactly "NTFS", the system volume left out.
NtfsEnumeration EnumerateNtfsPartitions(IServices& services);

// Volumes above 2^32 sectors (2 TiB) are refused.
inline constexpr std::int64_t kMaxNtfsSectors = std::int64_t{1} << 32;

// The private message that ends an enumeration on the page's window.
inline constexpr std::uint32_t kMsgEnumerationFinished = 0x08D5;

class CListNtfsPartitionDlg : public CVolumeListPage<NtfsPartitionRecord, NtfsEnumeration> {
 public:
  CListNtfsPartitionDlg(WizardState& state, IServices& services);

  void OnInitDialog() override;
  void OnSetActive() override;
  void OnListSelect(int control, std::intptr_t data) override;
  int OnWizardNext() override;
  int GetNextPageId() override;

 private:
  void ShowList(NtfsEnumeration found) override;

  bool nothing_to_handle_ = true;
};

}  // namespace wiz
