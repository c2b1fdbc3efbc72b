// The main dialog: the frame with the pages of both directions.
#include "app/MainDlg.h"

#include "app/AnalyseResultDlg.h"
#include "app/ConfirmConversionDlg.h"
#include "app/ExecuteConversionDlg.h"
#include "app/ListNtfsPartitionDlg.h"
#include "app/UndoConversionDlg.h"
#include "app/WelcomeUseDlg.h"
#include "app/res/resource.h"

namespace wiz {

CMainDlg::CMainDlg(IServices& services) : services_(services) {
  owned_pages_.push_back(std::make_unique<CWelcomeUseDlg>(state_, services));
  owned_pages_.push_back(std::make_unique<CListNtfsPartitionDlg>(state_, services));
  owned_pages_.push_back(std::make_unique<CConfirmConversionDlg>(state_, services));
  owned_pages_.push_back(std::make_unique<CAnalyseResultDlg>(state_, services));
  owned_pages_.push_back(std::make_unique<CExecuteConversionDlg>(state_, services));
  for (auto& page : CreateFatToNtfsPages(state_, services)) owned_pages_.push_back(std::move(page));
  for (auto& page : owned_pages_) AddPage(page.get());
}

CMainDlg::~CMainDlg() = default;

void CMainDlg::OnInitDialog() {
  CWizDialog::OnInitDialog();
  // The questions belong over the wizard's window: asked once it is shown.
  FrameView()->Post(WM_UNDO_OFFER, 0, 0);
}

std::intptr_t CMainDlg::OnMessage(std::uint32_t message, std::uintptr_t /*wparam*/,
                                  std::intptr_t /*lparam*/) {
  if (message != WM_UNDO_OFFER) return 0;
  if (!OfferUndo(services_, FrameView())) return 0;
  // The undone volume is NTFS again: the list shows it as it is now.
  CWizPage* list = FindPage(IDD_LIST_NTFS_PARTITION);
  if (list == nullptr || ActivePage() == nullptr || ActivePage()->IsFirstPage() != 1) return 0;
  state_.direction = Direction::kNtfsToFat32;
  if (list->IsCreated()) state_.reload_ntfs_list = true;
  FrameView()->Enable(IDC_WIZ_BACK, true);
  FrameView()->Enable(IDC_WIZ_NEXT, true);
  Activate(list);
  return 0;
}

}  // namespace wiz
