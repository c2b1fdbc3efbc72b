// The analysis result page (135): what the scan found that FAT32 cannot hold, the
// decompress and decrypt buttons, the advice for large files and the ignore box.
#pragma once

#include "app/WizDialog.h"

namespace wiz {

// Images of the result list (its small-icon image list: icons 140, 141, 143).
inline constexpr int kImageCompressed = 0;
inline constexpr int kImageEncrypted = 1;
inline constexpr int kImageLarge = 2;

class CAnalyseResultDlg : public CWizPage {
 public:
  CAnalyseResultDlg(WizardState& state, IServices& services);

  void OnInitDialog() override;
  void OnSetActive() override;
  void OnCommand(int control) override;
  int OnWizardNext() override;
  int GetNextPageId() override;
  int GetBackPageId() override;

 private:
  void Refresh();
  void HandleFiles(bool decrypt);
  // Runs the scan dialog for the selected volume; true when it ran to its end.
  bool Rescan();
};

}  // namespace wiz
