// The pages of the FAT-to-NTFS direction, in list order, sharing the chosen volume.
#include "app/FatToNtfsPages.h"

#include "app/MainDlg.h"

namespace wiz {

std::vector<std::unique_ptr<CWizPage>> CreateFatToNtfsPages(WizardState& state, IServices& services) {
  auto selected = std::make_shared<SelectedFatVolume>();
  std::vector<std::unique_ptr<CWizPage>> pages;
  pages.push_back(std::make_unique<CListFatPartition>(state, services, selected));
  pages.push_back(std::make_unique<CConfirmCnvFatToNtfs>(state, services, selected));
  pages.push_back(std::make_unique<CExecuteCnvToNtfs>(state, services, selected, SystemConvertRunner()));
  return pages;
}

}  // namespace wiz
