// The execution page: the conversion on a worker thread, its progress on the page,
// and the end of it (the success message or the report).
#include "app/ExecuteConversionDlg.h"

#include "app/ConfirmConversionDlg.h"
#include "app/Services.h"
#include "app/Strings.h"
#include "app/UndoConversionDlg.h"
#include "app/Utility.h"
#include "app/WizState.h"
#include "app/res/resource.h"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/operation/operation.h"
#include "engine/operation/undovolume.h"
#include "platform/platform.h"

namespace wiz {

std::u16string ConversionReportText(int info_code, const char16_t* report) {
  std::u16string text = FormatText(u"当前操作己取消!\r\n信息码: %d\r\n", {std::int64_t{info_code}});
  text += u"描述: ";
  text += InfoCodeMessage(info_code);
  if (report != nullptr) {
    text += u"\r\n更多信息: ";
    text += report;
  }
  return text;
}

namespace {

constexpr const char16_t* kSummaryFormat = u"转换NTFS到FAT32\n\n\t盘符: %c\n\t卷标: %s\n\t大小: %s\n\n";

// The number a percentage text begins with ("42%" is 42), as the page last showed it.
int ShownPercent(const std::u16string& text) {
  int value = 0;
  for (std::size_t i = 0; i < text.size() && i < 32; ++i) {
    if (text[i] < u'0' || text[i] > u'9') break;
    value = value * 10 + (text[i] - u'0');
    if (value > 1000) break;
  }
  return value;
}

}  // namespace

CExecuteConversionDlg::CExecuteConversionDlg(WizardState& state, IServices& services)
    : CWizPage(IDD_EXECUTE_CONVERSION, state, services) {}

CExecuteConversionDlg::~CExecuteConversionDlg() {
  JoinWorker();
}

void CExecuteConversionDlg::OnInitDialog() {
  View()->SetText(IDC_EXEC_SHUTDOWN, String(IDS_SHUTDOWN_AFTER));
}

void CExecuteConversionDlg::OnDestroyPage() {
  JoinWorker();
}

void CExecuteConversionDlg::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

bool CExecuteConversionDlg::IsRunning() {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  if (!worker_active_) return false;
  // Started, and its progress object not made yet: running all the same (closing the
  // wizard now would wait for a conversion that needs this thread for its messages).
  if (progress_ == nullptr) return true;
  return progress_->IsFinished() == 0;
}

void CExecuteConversionDlg::OnSetActive() {
  // A previous conversion's thread has passed its end already; let it go.
  JoinWorker();
  // 1. Nothing to go to while it runs.
  cancel_wanted_ = false;
  FrameView()->SetText(IDC_WIZ_NEXT, u"(&N)下一步");
  FrameView()->Enable(IDC_WIZ_NEXT, false);
  FrameView()->Enable(IDC_WIZ_BACK, false);
  FrameView()->SetFocus(IDC_WIZ_HELP);
  // 2. What is converted.
  const SelectedNtfsVolume& volume = State().ntfs;
  View()->SetText(IDC_EXEC_SUMMARY,
                  FormatText(kSummaryFormat, {volume.letter, volume.label, volume.size_text}));
  View()->SetText(IDC_EXEC_TIME_TEXT, u"");
  View()->SetText(IDC_EXEC_STAGE_TEXT, u"初始化中...");
  View()->SetText(IDC_EXEC_PERCENT_TEXT, u"0%");
  View()->SetProgress(IDC_EXEC_PROGRESS, 0);
  seconds_ = 0;
  // 3. The undo file, or no conversion at all.
  if (!ChooseUndoFile(volume.letter)) {
    View()->SetText(IDC_EXEC_STAGE_TEXT, String(IDS_CNV_CANCELLED));
    FrameView()->Enable(IDCANCEL, true);
    FrameView()->SetText(IDC_WIZ_NEXT, u"(&F)完成");
    FrameView()->Enable(IDC_WIZ_NEXT, true);
    return;
  }
  // 4. The clock, then the conversion.
  View()->SetTimer(IDT_EXEC_ELAPSED, 1000);
  const char16_t letter = volume.letter;
  {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    worker_active_ = true;
  }
  worker_ = std::thread([this, letter] { Work(letter); });
}

bool CExecuteConversionDlg::ChooseUndoFile(char16_t letter) {
  undo_ = UndoOptions{};
  use_undo_ = false;
  std::int64_t total = 0;
  std::int64_t free_bytes = 0;
  if (!Services().GetDiskFreeSpace(letter, &total, &free_bytes)) total = free_bytes = 0;
  const undo::DefaultFile place = Services().MakeUndoFile(letter, total - free_bytes, total);
  std::u16string why;
  switch (place.place) {
    case undo::DefaultPlace::kMade:
      undo_.path = place.path;
      use_undo_ = true;
      GetLogFile()->Log("%s: The undo file is %s.", SRCPOS, plat::Utf16ToAnsi(place.path).c_str());
      return true;
    case undo::DefaultPlace::kNoFolder:
      why = String(IDS_UNDO_NO_FOLDER);
      break;
    case undo::DefaultPlace::kOnVolume:
      why = FormatText(String(IDS_UNDO_ON_VOLUME), {place.folder});
      break;
    case undo::DefaultPlace::kNoRoom:
      why = FormatText(String(IDS_UNDO_NO_ROOM),
                       {place.folder, std::u16string(FormatSizeText(place.free_bytes)),
                        std::u16string(FormatSizeText(place.needed_bytes))});
      break;
    case undo::DefaultPlace::kNoName:
      why = FormatText(String(IDS_UNDO_NO_NAME), {place.folder});
      break;
  }
  GetLogFile()->Log("%s: No undo file for %c: (place %d).", SRCPOS, static_cast<int>(letter),
                    static_cast<int>(place.place));
  return View()->ShowMessage(FormatText(String(IDS_UNDO_NO_PLACE), {why}), u"", kMbYesNo | kMbIconWarning) ==
         kIdYes;
}

void CExecuteConversionDlg::FinishUndoFile(bool converted) {
  if (!use_undo_ || undo_.path.empty()) return;
  if (converted || undo_.saved_sectors == 0) {
    Services().DeleteFile(undo_.path);
  } else {
    GetLogFile()->Log("%s: The undo file %s is kept: it brings the NTFS volume back.", SRCPOS,
                      plat::Utf16ToAnsi(undo_.path).c_str());
  }
}

void CExecuteConversionDlg::Work(char16_t letter) {
  // 1. The conversion's objects.
  IProgress* progress = Services().CreateProgress();
  IOperation* operation = Services().CreateOperation(use_undo_ ? &undo_ : nullptr);
  {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    progress_ = progress;
  }
  // 2. Every notification reaches the page on its own thread, while this one waits.
  NotifyTarget target;
  target.window = View()->NotifyWindow();
  progress->SetNotifyTarget(&target);
  // 3. The conversion; its outcome is the information code.
  operation->Run(letter, progress);
  // 4. The page handles the end inside this notification.
  progress->SetFinished();
  progress->SetCancelAllowed(1);
  // 5. Gone.
  operation->Release();
  {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    progress_ = nullptr;
    worker_active_ = false;
  }
  progress->Release();
}

void CExecuteConversionDlg::OnTimer(int id) {
  if (id != IDT_EXEC_ELAPSED) return;
  ++seconds_;
  View()->SetText(IDC_EXEC_TIME_TEXT, ElapsedTimeText(seconds_));
}

std::intptr_t CExecuteConversionDlg::OnMessage(std::uint32_t message, std::uintptr_t wparam,
                                               std::intptr_t /*lparam*/) {
  if (message != WM_CONVERT_PROGRESS) return 0;
  const auto* target = reinterpret_cast<const NotifyTarget*>(wparam);
  if (target == nullptr || target->progress == nullptr) return 0;
  HandleProgress(target->progress);
  return 0;
}

void CExecuteConversionDlg::HandleProgress(IProgress* progress) {
  // 1. Cancel exactly while the engine would take it.
  FrameView()->Enable(IDCANCEL, progress->IsCancelAllowed() != 0);
  // 2. A notification carries either a new stage text or a new percentage.
  if (progress->IsStageTextChanged() == 0) {
    const int overall = progress->GetOverallPercent();
    if (ShownPercent(View()->GetText(IDC_EXEC_PERCENT_TEXT)) != overall) {
      View()->SetProgress(IDC_EXEC_PROGRESS, overall);
      View()->SetText(IDC_EXEC_PERCENT_TEXT, FormatText(u"%d%%", {std::int64_t{overall}}));
    }
  } else if (const char16_t* stage = progress->GetStageText(); stage != nullptr) {
    View()->SetText(IDC_EXEC_STAGE_TEXT, stage);
    progress->SetStageText(nullptr);
  }
  // 3. The end.
  if (progress->IsFinished() != 0) {
    HandleFinished(progress);
    return;
  }
  // 4. A cancel the user asked for while the engine could not take it.
  if (cancel_wanted_ && progress->IsCancelAllowed() != 0) {
    progress->RequestCancel();
    progress->SetCancelAllowed(0);
    cancel_wanted_ = false;
  }
}

void CExecuteConversionDlg::HandleFinished(IProgress* progress) {
  View()->KillTimer(IDT_EXEC_ELAPSED);
  // The operation has returned: what it did with the undo file is in undo_.
  FinishUndoFile(progress->GetInfoCode() == 0);
  if (View()->GetCheck(IDC_EXEC_SHUTDOWN)) {
    Services().ShutDownComputer();
    return;
  }
  if (progress->GetInfoCode() != 0) {
    CConversionReportDlg report(progress);
    View()->RunDialog(report);
    // Stopped halfway: the undo file brings the NTFS volume back now.
    if (use_undo_ && undo_.saved_sectors > 0) OfferUndo(Services(), View(), State().ntfs.letter);
  } else {
    View()->ShowMessage(String(IDS_CONVERSION_SUCCEEDED), String(IDS_APP_NAME), kMbOk | kMbIconInformation);
  }
  FrameView()->Enable(IDCANCEL, true);
  View()->SetText(IDC_EXEC_STAGE_TEXT, String(IDS_FINISH_HINT));
  FrameView()->SetText(IDC_WIZ_NEXT, u"(&F)完成");
  FrameView()->Enable(IDC_WIZ_NEXT, true);
  // Without the lock the system still has the volume's old view: only a restart ends it.
  if (IsNoLockMode(Services())) FrameView()->Enable(IDCANCEL, false);
}

int CExecuteConversionDlg::OnCancelPage() {
  if (IsRunning()) {
    if (View()->ShowMessage(String(IDS_CANCEL_QUESTION), u"", kMbYesNo | kMbIconQuestion) == kIdYes) {
      cancel_wanted_ = true;
    }
    return 1;
  }
  if (Frame() != nullptr) Frame()->Close();
  return 1;
}

int CExecuteConversionDlg::OnWizardNext() {
  if (IsNoLockMode(Services())) {
    View()->ShowMessage(String(IDS_RESTART_NEEDED), u"", kMbOk | kMbIconInformation);
    if (!Services().RestartComputer())
      View()->ShowMessage(String(IDS_RESTART_BY_HAND), u"", kMbOk | kMbIconWarning);
  } else {
    State().reload_ntfs_list = true;
    State().reload_fat_list = true;
  }
  return 0;
}

int CConversionReportDlg::TemplateId() const {
  return IDD_CONVERSION_REPORT;
}

void CConversionReportDlg::OnInitDialog() {
  View()->SetCaption(u"报告");
  View()->Beep();
  const std::u16string text = ConversionReportText(progress_->GetInfoCode(), progress_->GetReport());
  View()->SetText(IDC_REPORT_TEXT, text);
  std::string narrow = plat::Utf16ToAnsi(text);
  if (narrow.size() > 4095) narrow.resize(4095);
  const char* slashes = "///////////////////////////////////////////////";
  GetLogFile()->Log("%s", slashes);
  GetLogFile()->Log("%s", narrow.c_str());
  GetLogFile()->Log("%s", slashes);
}

void CConversionReportDlg::OnCommand(int control) {
  if (control == IDOK || control == IDCANCEL) View()->EndDialog(control);
}

}  // namespace wiz
