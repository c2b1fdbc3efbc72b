// The FAT partition list page: the FAT volumes the system's converter may turn into
// NTFS, loaded on a worker thread, and the choice of one.
#include "app/FatToNtfsPages.h"
#include "app/Services.h"
#include "app/Strings.h"
#include "app/Utility.h"
#include "app/WizState.h"
#include "app/res/resource.h"

namespace wiz {

namespace {

// Fixed drives, and removable ones other than the floppy letters A: and B:; network
// drives, CDs and RAM disks never.
bool IsListedDriveType(char16_t letter, std::uint32_t type) {
  if (type == kDriveFixed) return true;
  return type == kDriveRemovable && letter != u'A' && letter != u'B';
}

}  // namespace

bool IsFatFileSystemName(const std::u16string& name) {
  return name == u"FAT" || name == u"FAT12" || name == u"FAT16" || name == u"FAT32";
}

std::vector<FatPartitionRecord> EnumerateFatPartitions(IServices& services) {
  std::vector<FatPartitionRecord> found;
  for (ListedVolume& volume : EnumerateVolumes(services, {IsListedDriveType, IsFatFileSystemName})) {
    FatPartitionRecord record;
    record.index = static_cast<int>(found.size());
    record.letter = volume.letter;
    record.label = std::move(volume.label);
    record.size_text = FormatSizeText(volume.total_bytes);
    record.free_text = FormatSizeText(volume.free_bytes);
    record.file_system = std::move(volume.file_system);
    found.push_back(std::move(record));
  }
  return found;
}

CListFatPartition::CListFatPartition(WizardState& state, IServices& services,
                                     std::shared_ptr<SelectedFatVolume> selected)
    : CVolumeListPage(IDD_LIST_FAT_PARTITION, state, services,
                      {IDC_FAT_PARTITION_LIST, IDC_FAT_LIST_HINT, WM_FAT_LIST_LOADED},
                      EnumerateFatPartitions),
      selected_(std::move(selected)) {}

void CListFatPartition::OnInitDialog() {
  InitList(String(IDS_FAT_LIST_TITLE), String(IDS_FAT_LIST_SUBTITLE));
}

void CListFatPartition::OnSetActive() {
  FrameView()->SetFocus(IDC_WIZ_NEXT);
  View()->SetFocus(IDC_FAT_PARTITION_LIST);
  ReloadOrEnableNext(&State().reload_fat_list);
}

void CListFatPartition::ShowList(std::vector<FatPartitionRecord> found) {
  records_ = std::move(found);
  View()->SetText(IDC_FAT_LIST_HINT, u" ");
  View()->ListAddRow(IDC_FAT_PARTITION_LIST, {u"", u"", u"", u""}, -1, kGroupRowData);
  for (const FatPartitionRecord& record : records_) {
    View()->ListAddRow(IDC_FAT_PARTITION_LIST,
                       {FormatText(u"%c: %s", {record.letter, record.label}), record.file_system,
                        record.size_text, record.free_text},
                       -1, record.index);
  }
  if (!records_.empty()) {
    // The first row that can be chosen is chosen, and the list says so.
    View()->ListSelect(IDC_FAT_PARTITION_LIST, records_.front().index);
    if (IsActive()) FrameView()->Enable(IDC_WIZ_NEXT, true);
  } else {
    View()->SetText(IDC_FAT_LIST_HINT, String(IDS_NO_FAT_PARTITION));
  }
}

void CListFatPartition::OnListSelect(int control, std::intptr_t data) {
  if (control != IDC_FAT_PARTITION_LIST) return;
  for (const FatPartitionRecord& record : records_) {
    if (record.index != data) continue;
    View()->SetText(IDC_FAT_LIST_HINT, FormatText(String(IDS_FAT_LIST_NEXT_HINT), {record.letter}));
    selected_->letter = record.letter;
    selected_->size_text = record.size_text;
    selected_->label = record.label;
    return;
  }
}

int CListFatPartition::GetNextPageId() {
  return IDD_CONFIRM_CNV_FAT_TO_NTFS;
}

int CListFatPartition::GetBackPageId() {
  return IDD_WELCOME_USE;
}

}  // namespace wiz
