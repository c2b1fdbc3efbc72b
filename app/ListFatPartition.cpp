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

constexpr const char16_t* kLoadingHint = u"加载分区中,请等待...";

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
  const std::uint32_t drives = services.GetLogicalDrives();
  for (int n = 0; n < 26; ++n) {
    if (((drives >> n) & 1u) == 0) continue;
    const auto letter = static_cast<char16_t>(u'A' + n);
    if (!IsListedDriveType(letter, services.GetDriveType(letter))) continue;
    std::u16string label;
    std::u16string file_system;
    if (!services.GetVolumeInformation(letter, &label, &file_system)) continue;
    if (!IsFatFileSystemName(file_system)) continue;
    std::int64_t total = 0;
    std::int64_t free_bytes = 0;
    // A volume the system gives no size for is not one it can convert either.
    if (!services.GetDiskFreeSpace(letter, &total, &free_bytes)) continue;
    FatPartitionRecord record;
    record.index = static_cast<int>(found.size());
    record.letter = letter;
    record.label = std::move(label);
    record.size_text = FormatSizeText(total);
    record.free_text = FormatSizeText(free_bytes);
    record.file_system = std::move(file_system);
    found.push_back(std::move(record));
  }
  return found;
}

CListFatPartition::CListFatPartition(WizardState& state, IServices& services,
                                     std::shared_ptr<SelectedFatVolume> selected)
    : CWizPage(IDD_LIST_FAT_PARTITION, state, services), selected_(std::move(selected)) {}

CListFatPartition::~CListFatPartition() {
  JoinLoading();
}

void CListFatPartition::OnInitDialog() {
  SetTitle(String(IDS_FAT_LIST_TITLE));
  SetSubtitle(String(IDS_FAT_LIST_SUBTITLE));
  View()->ListSetColumns(IDC_FAT_PARTITION_LIST,
                         {{u"分区", 156}, {u"文件系统", 100}, {u"大小", 100}, {u"空闲空间", 100}});
  View()->SetText(IDC_FAT_LIST_HINT, kLoadingHint);
  StartLoading();
}

void CListFatPartition::OnSetActive() {
  FrameView()->SetFocus(IDC_WIZ_NEXT);
  View()->SetFocus(IDC_FAT_PARTITION_LIST);
  if ((State().reload_ntfs_list || State().reload_fat_list) && !loading_) {
    View()->ListClear(IDC_FAT_PARTITION_LIST);
    State().reload_fat_list = false;
    View()->SetText(IDC_FAT_LIST_HINT, kLoadingHint);
    StartLoading();
    return;
  }
  // The frame enabled Next on the way in (Back from the confirmation): only a list
  // with a volume in it may be left with Next.
  FrameView()->Enable(IDC_WIZ_NEXT, !loading_ && !records_.empty());
}

void CListFatPartition::OnDestroyPage() {
  JoinLoading();
}

void CListFatPartition::StartLoading() {
  JoinLoading();
  loading_ = true;
  View()->ListClear(IDC_FAT_PARTITION_LIST);
  records_.clear();
  if (FrameView() != nullptr) FrameView()->Enable(IDC_WIZ_NEXT, false);
  IView* view = View();
  worker_ = std::thread([this, view] {
    std::vector<FatPartitionRecord> found = EnumerateFatPartitions(Services());
    {
      const std::lock_guard<std::mutex> lock(found_mutex_);
      found_ = std::move(found);
    }
    view->Post(WM_FAT_LIST_LOADED, 0, 0);
  });
}

void CListFatPartition::JoinLoading() {
  if (worker_.joinable()) worker_.join();
}

std::intptr_t CListFatPartition::OnMessage(std::uint32_t message, std::uintptr_t /*wparam*/,
                                           std::intptr_t /*lparam*/) {
  if (message == WM_FAT_LIST_LOADED) FinishLoading();
  return 0;
}

void CListFatPartition::FinishLoading() {
  JoinLoading();
  {
    const std::lock_guard<std::mutex> lock(found_mutex_);
    records_ = std::move(found_);
    found_.clear();
  }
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
  loading_ = false;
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
