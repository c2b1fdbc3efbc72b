// The welcome page (136): the choice of direction.
#pragma once

#include "app/WizDialog.h"

namespace wiz {

class CWelcomeUseDlg : public CWizPage {
 public:
  CWelcomeUseDlg(WizardState& state, IServices& services);

  void OnInitDialog() override;
  void OnCommand(int control) override;
  void OnSetActive() override;
  int GetNextPageId() override;
  int IsFirstPage() override { return 1; }
};

}  // namespace wiz
