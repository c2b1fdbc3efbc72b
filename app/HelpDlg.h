// The help dialog (147) and the About box (100).
#pragma once

#include <string>

#include "app/Dialog.h"

namespace wiz {

// Shows the help page (HTML resource IDR_HELP_HTML) in the HTML view over static
// IDC_HELP_HTML; the view loads it.
class CHelpDlg : public CDialog {
 public:
  int TemplateId() const override;
  void OnInitDialog() override;
  void OnCommand(int control) override;
  // A link of the page whose address begins with "app:": handed here, and the
  // navigation is cancelled. Answers true when it was understood.
  virtual bool OnAppLink(const std::u16string& address);
};

class CAboutDlg : public CDialog {
 public:
  int TemplateId() const override;
  void OnInitDialog() override;
  void OnCommand(int control) override;
};

// The About box's lines.
std::u16string AboutNameText();
std::u16string AboutNoticeText();
std::u16string AboutLinkText();

}  // namespace wiz
