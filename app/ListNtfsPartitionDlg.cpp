// The NTFS partition list page: enumeration on a worker thread, selection, the size
// refusal and the file scan on Next.
#include "app/ListNtfsPartitionDlg.h"

#include "app/AnalysePartitionDlg.h"
#include "app/Services.h"
#include "app/Strings.h"
#include "app/Utility.h"
#include "app/WizState.h"
#include "app/res/resource.h"
#include "engine/core/log.h"

namespace wiz {

namespace {

// Fixed drives, and removable ones other than the floppy letters A: and B:.
bool IsListedDriveType(char16_t letter, std::uint32_t type) {
  if (type == kDriveFixed) return true;
  return type == kDriveRemovable && letter != u'A' && letter != u'B';
}

// The system's own name for the file system, exactly: "ntfs" is not it.
bool IsNtfsName(const std::u16string& name) {
  return name == u"NTFS";
}

}  // namespace

NtfsEnumeration EnumerateNtfsPartitions(IServices& services) {
  NtfsEnumeration found;
  found.system_letter = services.GetSystemDriveLetter();
  for (ListedVolume& volume : EnumerateVolumes(services, {IsListedDriveType, IsNtfsName})) {
    if (volume.letter == found.system_letter) {
      found.system_volume_is_ntfs = true;
      continue;
    }
    NtfsPartitionRecord record;
    record.index = static_cast<int>(found.records.size());
    record.letter = volume.letter;
    record.label = std::move(volume.label);
    record.size_text = FormatSizeText(volume.total_bytes);
    record.free_text = FormatSizeText(volume.free_bytes);
    record.total_sectors = volume.total_bytes / 512;
    found.records.push_back(std::move(record));
  }
  return found;
}

CListNtfsPartitionDlg::CListNtfsPartitionDlg(WizardState& state, IServices& services)
    : CVolumeListPage(IDD_LIST_NTFS_PARTITION, state, services,
                      {IDC_NTFS_PARTITION_LIST, IDC_NTFS_LIST_HINT, kMsgEnumerationFinished},
                      EnumerateNtfsPartitions) {}

void CListNtfsPartitionDlg::OnInitDialog() {
  InitList(String(IDS_NTFS_LIST_TITLE), String(IDS_NTFS_LIST_SUBTITLE));
}

void CListNtfsPartitionDlg::OnSetActive() {
  View()->SetFocus(IDC_NTFS_PARTITION_LIST);
  ReloadOrEnableNext(&State().reload_ntfs_list);
}

void CListNtfsPartitionDlg::ShowList(NtfsEnumeration found) {
  records_ = std::move(found.records);
  for (const NtfsPartitionRecord& record : records_) {
    View()->ListAddRow(
        IDC_NTFS_PARTITION_LIST,
        {FormatText(u"%c: %s", {record.letter, record.label}), u"NTFS", record.size_text, record.free_text},
        -1, record.index);
  }
  View()->SetText(IDC_NTFS_LIST_HINT, u" ");
  if (!records_.empty()) {
    if (IsActive()) FrameView()->Enable(IDC_WIZ_NEXT, true);
  } else if (found.system_volume_is_ntfs) {
    View()->SetText(IDC_NTFS_LIST_HINT, FormatText(String(IDS_SYSTEM_PARTITION_ONLY), {found.system_letter}));
    GetLogFile()->Log("%s: System partition can't be support yet.", SRCPOS);
  } else {
    View()->SetText(IDC_NTFS_LIST_HINT, String(IDS_NO_NTFS_PARTITION));
    GetLogFile()->Log("%s: There are not NTFS partition found.", SRCPOS);
  }
}

void CListNtfsPartitionDlg::OnListSelect(int control, std::intptr_t data) {
  if (control != IDC_NTFS_PARTITION_LIST) return;
  for (const NtfsPartitionRecord& record : records_) {
    if (record.index != data) continue;
    View()->SetText(IDC_NTFS_LIST_HINT, FormatText(String(IDS_NTFS_LIST_NEXT_HINT), {record.letter}));
    SelectedNtfsVolume& selected = State().ntfs;
    selected.letter = record.letter;
    selected.total_sectors = record.total_sectors;
    selected.size_text = record.size_text;
    selected.label = record.label;
    return;
  }
}

int CListNtfsPartitionDlg::OnWizardNext() {
  const SelectedNtfsVolume& selected = State().ntfs;
  // Nothing chosen yet (the list was just filled): nothing to analyse.
  if (selected.letter == 0) return -1;
  // 1. FAT32 addresses at most 2^32 sectors.
  if (selected.total_sectors > kMaxNtfsSectors) {
    View()->ShowMessage(String(IDS_VOLUME_TOO_LARGE), u"", kMbOk | kMbIconWarning);
    return -1;
  }
  // 2. The boot sector's cluster size, once per volume.
  for (NtfsPartitionRecord& record : records_) {
    if (record.letter == selected.letter && record.sectors_per_cluster == 0) {
      record.sectors_per_cluster = Services().ReadSectorsPerCluster(record.letter);
    }
  }
  // 3. The file scan.
  CAnalysePartitionDlg scan(Services(), State().analysis, selected.letter);
  if (View()->RunDialog(scan) != kIdOk) return -1;
  // 4. Where Next leads: the findings, if any, first.
  nothing_to_handle_ = State().analysis.IsEmpty();
  return 0;
}

int CListNtfsPartitionDlg::GetNextPageId() {
  return nothing_to_handle_ ? IDD_CONFIRM_CONVERSION : IDD_ANALYSE_RESULT;
}

}  // namespace wiz
