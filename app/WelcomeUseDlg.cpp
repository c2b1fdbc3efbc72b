// The welcome page: the choice of direction.
#include "app/WelcomeUseDlg.h"

#include "app/Strings.h"
#include "app/WizState.h"
#include "app/res/resource.h"

namespace wiz {

CWelcomeUseDlg::CWelcomeUseDlg(WizardState& state, IServices& services)
    : CWizPage(IDD_WELCOME_USE, state, services) {}

void CWelcomeUseDlg::OnInitDialog() {
  SetTitle(String(IDS_WELCOME_TITLE));
  SetSubtitle(String(IDS_WELCOME_SUBTITLE));
  View()->SetText(IDC_WELCOME_TEXT, String(IDS_WELCOME_TEXT));
  View()->SetCheck(IDC_RADIO_NTFS_TO_FAT32, true);
  View()->SetCheck(IDC_RADIO_FAT_TO_NTFS, false);
  State().direction = Direction::kNtfsToFat32;
}

void CWelcomeUseDlg::OnCommand(int control) {
  if (control == IDC_RADIO_NTFS_TO_FAT32) State().direction = Direction::kNtfsToFat32;
  if (control == IDC_RADIO_FAT_TO_NTFS) State().direction = Direction::kFatToNtfs;
}

void CWelcomeUseDlg::OnSetActive() {
  // Back from a finished conversion: the execution page left "Finish" on the button.
  if (State().reload_ntfs_list || State().reload_fat_list) FrameView()->SetText(IDC_WIZ_NEXT, u"(&N)下一步");
}

int CWelcomeUseDlg::GetNextPageId() {
  return State().direction == Direction::kNtfsToFat32 ? IDD_LIST_NTFS_PARTITION : IDD_LIST_FAT_PARTITION;
}

}  // namespace wiz
