// The pages of the FAT-to-NTFS direction: none yet, so the welcome page's second
// choice leads nowhere until they exist.
#include "app/MainDlg.h"

namespace wiz {

std::vector<std::unique_ptr<CWizPage>> CreateFatToNtfsPages(WizardState& /*state*/, IServices& /*services*/) {
  return {};
}

}  // namespace wiz
