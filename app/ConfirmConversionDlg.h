// The confirmation page (103): the summary of what will be converted and the last
// checks before the conversion (the question, the paging file, the lock test and the
// offer to dismount).
#pragma once

#include <string>

#include "app/WizDialog.h"

namespace wiz {

class CConfirmConversionDlg : public CWizPage {
 public:
  CConfirmConversionDlg(WizardState& state, IServices& services);

  void OnInitDialog() override;
  void OnSetActive() override;
  int OnWizardBack() override;
  int OnWizardNext() override;
  int GetNextPageId() override;
  int GetBackPageId() override;

  // 1 when a paging file lies on the drive.
  int IsPageFileVolume(char16_t letter);
};

// Whether the paging-file list (zero bytes between its strings) names the drive
// "X:" anywhere, compared without regard to case.
bool PagingFilesNameDrive(const std::string& value, char16_t letter);

// The no-lock mode of Windows before 6.0 with "nolock.txt" beside the program.
bool IsNoLockMode(IServices& services);

}  // namespace wiz
