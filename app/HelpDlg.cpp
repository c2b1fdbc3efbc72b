// The help dialog and the About box.
#include "app/HelpDlg.h"

#include "app/Strings.h"
#include "app/res/resource.h"

namespace wiz {

int CHelpDlg::TemplateId() const {
  return IDD_HELP;
}

void CHelpDlg::OnInitDialog() {
  View()->SetCaption(u"帮助");
}

void CHelpDlg::OnCommand(int control) {
  if (control == IDOK || control == IDCANCEL) View()->EndDialog(control);
}

bool CHelpDlg::OnAppLink(const std::u16string& address) {
  // "app:close" is the page's own way out; nothing else is asked of the program.
  if (address == u"app:close") {
    View()->EndDialog(kIdOk);
    return true;
  }
  return false;
}

std::u16string AboutNameText() {
  return std::u16string(String(IDS_APP_NAME)) + u" 2.0";
}

std::u16string AboutNoticeText() {
  return u"无损数据地转换NTFS分区到FAT32,或转换FAT,FAT32分区到NTFS.转换前请备份重要的数据.";
}

std::u16string AboutLinkText() {
  return u"命令行版本: quillon --help";
}

int CAboutDlg::TemplateId() const {
  return IDD_ABOUTBOX;
}

void CAboutDlg::OnInitDialog() {
  View()->SetText(IDC_ABOUT_NAME, AboutNameText());
  View()->SetText(IDC_ABOUT_NOTICE, AboutNoticeText());
  View()->SetText(IDC_ABOUT_LINK, AboutLinkText());
}

void CAboutDlg::OnCommand(int control) {
  if (control == IDOK || control == IDCANCEL) View()->EndDialog(control);
}

}  // namespace wiz
