// The file scan: the walk's rules and the dialog that runs it on a worker thread.
#include "app/AnalysePartitionDlg.h"

#include <algorithm>

#include "app/AnalysisResult.h"
#include "app/HelpDlg.h"
#include "app/Strings.h"
#include "app/res/resource.h"
#include "engine/core/log.h"

namespace wiz {

void AnalysisResult::Clear() {
  compressed_.clear();
  encrypted_.clear();
  large_.clear();
}

namespace {

// A hidden system folder that holds the system's own restore data: counted, never
// entered. A folder of that name with any other attributes is the user's.
bool IsSystemVolumeInformation(const FindData& entry) {
  constexpr std::u16string_view kName = u"System Volume Information";
  if (entry.attributes != (kAttrHidden | kAttrSystem | kAttrDirectory)) return false;
  if (entry.name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    char16_t c = entry.name[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    char16_t k = kName[i];
    if (k >= u'a' && k <= u'z') k = static_cast<char16_t>(k - u'a' + u'A');
    if (c != k) return false;
  }
  return true;
}

}  // namespace

CFileScan::CFileScan(IServices& services, AnalysisResult& result, const std::atomic<bool>& stop)
    : services_(services), result_(result), stop_(stop), last_update_(services.GetTickCount()) {}

void CFileScan::MaybeReportProgress() {
  const std::uint32_t now = services_.GetTickCount();
  // Unsigned difference: right across the tick count's wrap after 49.7 days.
  if (now - last_update_ <= 999) return;
  if (callback_ != nullptr) callback_(context_, visited_);
  last_update_ = now;
}

void CFileScan::Walk(const std::u16string& directory) {
  FindData entry;
  const plat::Handle find = services_.FindFirstFile(directory + u"\\*.*", &entry);
  if (find == plat::kInvalidHandle) return;
  do {
    if (stop_.load()) break;
    MaybeReportProgress();
    Visit(directory, entry);
  } while (!stop_.load() && services_.FindNextFile(find, &entry));
  services_.FindClose(find);
}

void CFileScan::Visit(const std::u16string& directory, const FindData& entry) {
  if ((entry.attributes & kAttrTemporary) != 0) return;
  const bool is_directory = (entry.attributes & kAttrDirectory) != 0;
  if (is_directory) {
    // A junction or mounted folder leads out of the volume (or back into it).
    if ((entry.attributes & kAttrReparsePoint) != 0) return;
    if (entry.name == u"." || entry.name == u"..") return;
  }
  ++visited_;
  if (is_directory && IsSystemVolumeInformation(entry)) return;
  const std::u16string path = directory + u"\\" + entry.name;
  if ((entry.attributes & kAttrCompressed) != 0) {
    result_.AddCompressed(path);
  } else if ((entry.attributes & kAttrEncrypted) != 0) {
    result_.AddEncrypted(path);
  }
  if (is_directory) {
    Walk(path);
    return;
  }
  // FAT32 holds at most 2^32 - 1 bytes in a file.
  if (entry.size_high >= 1) result_.AddLarge(path);
}

CAnalysePartitionDlg::CAnalysePartitionDlg(IServices& services, AnalysisResult& result, char16_t letter)
    : services_(services), result_(result), letter_(letter) {}

CAnalysePartitionDlg::~CAnalysePartitionDlg() {
  stop_ = true;
  JoinWorker();
}

int CAnalysePartitionDlg::TemplateId() const {
  return IDD_ANALYSE_PARTITION;
}

void CAnalysePartitionDlg::OnInitDialog() {
  View()->SetText(IDC_SCAN_TEXT, FormatText(String(IDS_SCAN_RUNNING), {letter_}));
  IView* view = View();
  worker_ = std::thread([this, view] {
    Work();
    view->Post(WM_SCAN_FINISHED, 0, 0);
  });
}

void CAnalysePartitionDlg::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

void CAnalysePartitionDlg::OnProgress(void* context, std::int64_t visited) {
  auto* dialog = static_cast<CAnalysePartitionDlg*>(context);
  // The count travels with the message, so that the page shows what the walk had
  // counted when it reported (a volume holds fewer than 2^32 files).
  dialog->View()->Post(kMsgScanProgress, static_cast<std::uintptr_t>(visited), 0);
}

void CAnalysePartitionDlg::Work() {
  total_ = services_.GetFileCount(letter_);
  if (total_ < 0) {
    GetLogFile()->Log("%s: GetFileCount failure.", SRCPOS);
    failed_ = true;
    return;
  }
  result_.Clear();
  CFileScan scan(services_, result_, stop_);
  scan.SetProgressCallback(&CAnalysePartitionDlg::OnProgress, this);
  scan.Walk(std::u16string(1, letter_) + u":");
}

std::intptr_t CAnalysePartitionDlg::OnMessage(std::uint32_t message, std::uintptr_t wparam,
                                              std::intptr_t /*lparam*/) {
  if (message == kMsgScanProgress) {
    const std::int64_t total = total_;
    const auto visited = static_cast<std::int64_t>(wparam);
    // More entries than records in use (hard links, a count taken before new files)
    // must not run the bar past its end.
    const std::int64_t percent = total > 0 ? std::min<std::int64_t>(100, visited * 100 / total) : 0;
    View()->SetProgress(IDC_SCAN_PROGRESS, static_cast<int>(percent));
    View()->SetText(IDC_SCAN_COUNT_TEXT, FormatText(u"进度: %I64d/%I64d", {visited, total}));
    return 0;
  }
  if (message == WM_SCAN_FINISHED) {
    JoinWorker();
    if (failed_) {
      View()->ShowMessage(String(IDS_SCAN_FAILED), u"", kMbOk | kMbIconWarning);
      View()->EndDialog(kIdCancel);
    } else {
      View()->EndDialog(kIdOk);
    }
  }
  return 0;
}

void CAnalysePartitionDlg::OnHelp() {
  CHelpDlg help;
  View()->RunDialog(help);
}

void CAnalysePartitionDlg::OnCommand(int control) {
  if (control != IDCANCEL) return;
  stop_ = true;
  JoinWorker();
  View()->EndDialog(kIdCancel);
}

}  // namespace wiz
