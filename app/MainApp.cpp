// The application's start-up checks and the wizard's run.
#include "app/MainApp.h"

#include "app/MainDlg.h"
#include "app/Services.h"
#include "app/Strings.h"
#include "app/res/resource.h"

namespace wiz {

int CMainApp::IsLocaleSupported() {
  const std::uint32_t code_page = services_.GetAnsiCodePage();
  if (code_page == 936 || code_page == 950) return 1;
  return services_.MarkerFileExists(u"cn.txt") ? 1 : 0;
}

int CMainApp::IsHighDpi() {
  return host_.LogicalDpiX() > 100 ? 1 : 0;
}

bool CMainApp::InitInstance() {
  // 3. A system whose code page cannot show the Chinese texts: silently nothing.
  if (IsLocaleSupported() == 0) return false;
  // 4. One wizard at a time.
  if (!services_.CreateInstanceMutex()) {
    host_.ShowMessage(String(IDS_ALREADY_RUNNING));
    return false;
  }
  owns_mutex_ = true;
  // 5. Raw volume access needs an administrator.
  if (!services_.IsAdministrator()) {
    host_.ShowMessage(String(IDS_NOT_ADMINISTRATOR));
    return false;
  }
  // 6. The dialogs are laid out for 96 DPI: a warning, no more.
  if (IsHighDpi() != 0) host_.ShowMessage(String(IDS_HIGH_DPI));
  // 7, 8. The wizard, until it closes.
  CMainDlg dialog(services_);
  host_.RunWizard(dialog);
  return false;
}

int CMainApp::ExitInstance() {
  if (owns_mutex_) services_.ReleaseInstanceMutex();
  owns_mutex_ = false;
  return 0;
}

}  // namespace wiz
