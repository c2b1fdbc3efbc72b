// The program's main dialog: the wizard frame with its eight pages, the shared state
// they use, and the refusal of suspend requests while it is open.
#pragma once

#include <memory>
#include <vector>

#include "app/WizDialog.h"
#include "app/WizState.h"

namespace wiz {

class CMainDlg : public CWizDialog {
 public:
  explicit CMainDlg(IServices& services);
  ~CMainDlg() override;

  WizardState& State() { return state_; }

  // The main dialog answers every power broadcast (WM_POWERBROADCAST) with
  // BROADCAST_QUERY_DENY while the wizard is open: a suspend in the middle of a
  // conversion would stop the engine between two writes.
  static constexpr bool kDenySuspend = true;

 private:
  WizardState state_;
  std::vector<std::unique_ptr<CWizPage>> owned_pages_;
};

// The pages of the FAT-to-NTFS direction (ids 148, 149, 150), in list order; the
// welcome page leads to 148 when that direction is chosen.
std::vector<std::unique_ptr<CWizPage>> CreateFatToNtfsPages(WizardState& state, IServices& services);

}  // namespace wiz
