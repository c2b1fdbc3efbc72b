// The program's main dialog: the wizard frame with its eight pages, the shared state
// they use, the offer to undo a conversion cut short once it shows, and the refusal of
// suspend requests while it is open.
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

  // The first page, then (WM_UNDO_OFFER, once the window shows) the undo of each
  // conversion cut short that the user accepts, after which the wizard goes on to the
  // NTFS list.
  void OnInitDialog() override;
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override;

  // The main dialog answers every power broadcast (WM_POWERBROADCAST) with
  // BROADCAST_QUERY_DENY while the wizard is open: a suspend in the middle of a
  // conversion would stop the engine between two writes.
  static constexpr bool kDenySuspend = true;

 private:
  IServices& services_;
  WizardState state_;
  std::vector<std::unique_ptr<CWizPage>> owned_pages_;
};

// The pages of the FAT-to-NTFS direction (ids 148, 149, 150), in list order; the
// welcome page leads to 148 when that direction is chosen.
std::vector<std::unique_ptr<CWizPage>> CreateFatToNtfsPages(WizardState& state, IServices& services);

}  // namespace wiz
