// The undo of a conversion cut short: the offer at start-up and its dialog.
#include "app/UndoConversionDlg.h"

#include "app/Strings.h"
#include "app/res/resource.h"
#include "engine/core/log.h"
#include "engine/core/text.h"

namespace wiz {

CUndoConversionDlg::CUndoConversionDlg(IServices& services, std::u16string file, char16_t letter)
    : services_(services), file_(std::move(file)), letter_(letter) {}

CUndoConversionDlg::~CUndoConversionDlg() {
  if (worker_.joinable()) worker_.join();
}

int CUndoConversionDlg::TemplateId() const {
  return IDD_UNDO_CONVERSION;
}

void CUndoConversionDlg::OnInitDialog() {
  View()->SetText(IDC_UNDO_TEXT, FormatText(String(IDS_UNDO_RUNNING), {letter_}));
  View()->SetText(IDC_UNDO_TIME_TEXT, ElapsedTimeText(0));
  View()->SetTimer(IDT_UNDO_ELAPSED, 1000);
  IView* view = View();
  worker_ = std::thread([this, view] {
    result_ = services_.UndoVolume(file_, letter_);
    view->Post(WM_UNDO_FINISHED, 0, 0);
  });
}

void CUndoConversionDlg::OnTimer(int id) {
  if (id != IDT_UNDO_ELAPSED) return;
  ++seconds_;
  View()->SetText(IDC_UNDO_TIME_TEXT, ElapsedTimeText(seconds_));
}

std::intptr_t CUndoConversionDlg::OnMessage(std::uint32_t message, std::uintptr_t /*wparam*/,
                                            std::intptr_t /*lparam*/) {
  if (message != WM_UNDO_FINISHED) return 0;
  if (worker_.joinable()) worker_.join();
  View()->KillTimer(IDT_UNDO_ELAPSED);
  View()->EndDialog(kIdOk);
  return 0;
}

std::u16string CUndoConversionDlg::ResultText() const {
  if (result_.outcome == undo::VolumeUndoOutcome::kRestored)
    return FormatText(String(IDS_UNDO_DONE), {letter_});
  std::u16string why;
  switch (result_.outcome) {
    case undo::VolumeUndoOutcome::kOpenFailed:
      why = u"不能打开这个分区";
      break;
    case undo::VolumeUndoOutcome::kLockFailed:
      why = u"不能锁定这个分区,请关闭正在使用它的程序";
      if (!result_.lock_refusal.empty()) why += u" (" + result_.lock_refusal + u")";
      break;
    case undo::VolumeUndoOutcome::kTooSmall:
      why = u"这个分区比撤销文件记录的NTFS分区小";
      break;
    default:
      why = Utf8ToUtf16(result_.why);
      break;
  }
  return FormatText(String(IDS_UNDO_FAILED), {letter_, why, file_});
}

bool OfferUndo(IServices& services, IView* owner, char16_t only) {
  bool ran = false;
  for (const undo::InterruptedConversion& cut : services.FindInterruptedVolumes()) {
    if (only != 0 && cut.letter != only) continue;
    GetLogFile()->Log("%s: %c: holds a conversion cut short during %s; its undo file is %s.", SRCPOS,
                      static_cast<int>(cut.letter), undo::StepName(cut.state.LastStepBegun),
                      plat::Utf16ToAnsi(cut.file).c_str());
    if (owner->ShowMessage(FormatText(String(IDS_UNDO_OFFER), {cut.letter, cut.file}), u"",
                           kMbYesNo | kMbIconWarning) != kIdYes)
      continue;
    CUndoConversionDlg dialog(services, cut.file, cut.letter);
    owner->RunDialog(dialog);
    ran = true;
    const undo::VolumeUndo& result = dialog.Result();
    const bool restored = result.outcome == undo::VolumeUndoOutcome::kRestored;
    GetLogFile()->Log("%s: The undo of %c: %s (%d): %s.", SRCPOS, static_cast<int>(cut.letter),
                      restored ? "restored the NTFS volume" : "failed", static_cast<int>(result.outcome),
                      result.why.c_str());
    // The file has done its work; a failed undo keeps it for the next try.
    if (restored) services.DeleteFile(cut.file);
    owner->ShowMessage(dialog.ResultText(), u"",
                       restored ? kMbOk | kMbIconInformation : kMbOk | kMbIconError);
  }
  return ran;
}

}  // namespace wiz
