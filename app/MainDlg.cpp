// The main dialog: the frame with the pages of both directions.
#include "app/MainDlg.h"

#include "app/AnalyseResultDlg.h"
#include "app/ConfirmConversionDlg.h"
#include "app/ExecuteConversionDlg.h"
#include "app/ListNtfsPartitionDlg.h"
#include "app/WelcomeUseDlg.h"

namespace wiz {

CMainDlg::CMainDlg(IServices& services) {
  owned_pages_.push_back(std::make_unique<CWelcomeUseDlg>(state_, services));
  owned_pages_.push_back(std::make_unique<CListNtfsPartitionDlg>(state_, services));
  owned_pages_.push_back(std::make_unique<CConfirmConversionDlg>(state_, services));
  owned_pages_.push_back(std::make_unique<CAnalyseResultDlg>(state_, services));
  owned_pages_.push_back(std::make_unique<CExecuteConversionDlg>(state_, services));
  for (auto& page : CreateFatToNtfsPages(state_, services)) owned_pages_.push_back(std::move(page));
  for (auto& page : owned_pages_) AddPage(page.get());
}

CMainDlg::~CMainDlg() = default;

}  // namespace wiz
