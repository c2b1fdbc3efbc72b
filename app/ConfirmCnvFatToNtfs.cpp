// The confirmation page of the FAT-to-NTFS direction: what will be converted, the
// question, and the dismount that lets the converter lock the volume.
#include "app/FatToNtfsPages.h"
#include "app/Services.h"
#include "app/Strings.h"
#include "app/res/resource.h"
#include "engine/core/log.h"

namespace wiz {

CConfirmCnvFatToNtfs::CConfirmCnvFatToNtfs(WizardState& state, IServices& services,
                                           std::shared_ptr<const SelectedFatVolume> selected)
    : CWizPage(IDD_CONFIRM_CNV_FAT_TO_NTFS, state, services), selected_(std::move(selected)) {}

void CConfirmCnvFatToNtfs::OnInitDialog() {
  SetTitle(String(IDS_CONFIRM_TITLE));
  SetSubtitle(String(IDS_CNV_CONFIRM_SUBTITLE));
  View()->SetText(IDC_CNV_CONFIRM_START_TEXT, String(IDS_CONFIRM_START));
}

void CConfirmCnvFatToNtfs::OnSetActive() {
  FrameView()->SetText(IDC_WIZ_NEXT, u"&Proceed");
  View()->SetText(
      IDC_CNV_CONFIRM_SUMMARY,
      FormatText(
          u"转换FAT/FAT32到NTFS\n\n\t盘符: %c\n\t卷标: %s\n\t大小: %s\n\n程序己准备好转换%c:分区到NTFS.",
          {selected_->letter, selected_->label, selected_->size_text, selected_->letter}));
}

int CConfirmCnvFatToNtfs::OnWizardBack() {
  FrameView()->SetText(IDC_WIZ_NEXT, u"(&N)下一步");
  return IDD_LIST_FAT_PARTITION;
}

int CConfirmCnvFatToNtfs::OnWizardNext() {
  if (View()->ShowMessage(String(IDS_CONVERT_QUESTION), u"", kMbYesNo) != kIdYes) return -1;
  // The converter locks the volume itself; a dismount now closes what the system had
  // open on it. The Windows drive cannot be dismounted: the converter then offers the
  // next restart.
  const char16_t letter = selected_->letter;
  if (letter != Services().GetSystemDriveLetter() && !Services().DismountVolume(letter)) {
    GetLogFile()->Log("%s: Dismount the volume failed in StartConvert.", SRCPOS);
  }
  return IDD_EXECUTE_CNV_TO_NTFS;
}

int CConfirmCnvFatToNtfs::GetNextPageId() {
  return IDD_EXECUTE_CNV_TO_NTFS;
}

int CConfirmCnvFatToNtfs::GetBackPageId() {
  return IDD_LIST_FAT_PARTITION;
}

}  // namespace wiz
