// The wizard frame: page activation, Next, Back, Cancel, Help and closing.
#include "app/WizDialog.h"

#include "app/HelpDlg.h"
#include "app/Strings.h"
#include "app/res/resource.h"

namespace wiz {

IView* CWizPage::FrameView() const {
  return frame_ == nullptr ? nullptr : frame_->FrameView();
}

int CWizDialog::TemplateId() const {
  return IDD_WIZARD;
}

void CWizDialog::AttachFrame(IFrameView* view) {
  frame_view_ = view;
  Attach(view);
}

CWizPage* CWizDialog::FindPage(int page_id) const {
  for (CWizPage* page : pages_) {
    if (page->PageId() == page_id) return page;
  }
  return nullptr;
}

void CWizDialog::OnInitDialog() {
  frame_view_->SetCaption(String(IDS_APP_NAME));
  for (CWizPage* page : pages_) {
    if (page->IsFirstPage() == 1) {
      Activate(page);
      break;
    }
  }
  frame_view_->Enable(IDC_WIZ_NEXT, pages_.size() > 1);
  frame_view_->Enable(IDC_WIZ_BACK, false);
}

void CWizDialog::OnCommand(int control) {
  switch (control) {
    case IDC_WIZ_NEXT:
      Next();
      break;
    case IDC_WIZ_BACK:
      Back();
      break;
    case IDCANCEL:
      Cancel();
      break;
    case IDC_WIZ_HELP:
      ShowHelp();
      break;
    case IDM_ABOUTBOX:
      ShowAbout();
      break;
    default:
      break;
  }
}

void CWizDialog::OnHelp() {
  if (active_ != nullptr) active_->OnHelp();
}

bool CWizDialog::Activate(CWizPage* page) {
  // 1. The page's window, made on first use.
  if (!page->created_) {
    IView* view = frame_view_->CreatePage(*page);
    if (view == nullptr) return false;
    page->Attach(view);
    page->frame_ = this;
    page->created_ = true;
    page->OnInitDialog();
    if (page->OnCreatePage() == 0) {
      // Not half made: the next activation makes the window again and asks again.
      frame_view_->DestroyPage(*page);
      page->Attach(nullptr);
      page->created_ = false;
      return false;
    }
  }
  // 2. The old page lets go, or stays.
  if (active_ != nullptr && active_ != page) {
    if (active_->OnKillActive() == 0) return false;
    active_->View()->ShowWindow(false);
    active_->active_ = false;
  }
  // 3. Layout: a last page has no header band.
  const bool last = page->IsLastPage() == 1;
  frame_view_->PlacePage(*page, last);
  // 4. Shown, and told so.
  active_ = page;
  page->active_ = true;
  page->View()->ShowWindow(true);
  page->View()->Invalidate();
  frame_view_->InvalidateHeader();
  page->OnSetActive();
  return true;
}

namespace {

// The page the answer of OnWizardNext/OnWizardBack leads to: the page with that id;
// for 0 the page with the id of GetNextPageId/GetBackPageId; for 0 again the
// neighbour in the list.
CWizPage* Target(const CWizDialog& frame, CWizPage* from, int answer, int named, int step) {
  if (answer != 0) return frame.FindPage(answer);
  if (named != 0) return frame.FindPage(named);
  const auto& pages = frame.Pages();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i] != from) continue;
    const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + step;
    if (j < 0 || j >= static_cast<std::ptrdiff_t>(pages.size())) return nullptr;
    return pages[static_cast<std::size_t>(j)];
  }
  return nullptr;
}

}  // namespace

void CWizDialog::Next() {
  CWizPage* page = active_;
  if (page == nullptr) return;
  const int answer = page->OnWizardNext();
  if (answer == -1) return;
  CWizPage* target = Target(*this, page, answer, answer == 0 ? page->GetNextPageId() : 0, +1);
  if (target == nullptr) return;
  // Finish leads forward to the first page, which has nothing to go back to.
  frame_view_->Enable(IDC_WIZ_BACK, target->IsFirstPage() != 1);
  if (target->IsLastPage() == 1) frame_view_->Enable(IDC_WIZ_NEXT, false);
  Activate(target);
}

void CWizDialog::Back() {
  CWizPage* page = active_;
  if (page == nullptr) return;
  const int answer = page->OnWizardBack();
  if (answer == -1) return;
  CWizPage* target = Target(*this, page, answer, answer == 0 ? page->GetBackPageId() : 0, -1);
  if (target == nullptr) return;
  frame_view_->Enable(IDC_WIZ_NEXT, true);
  if (target->IsFirstPage() == 1) frame_view_->Enable(IDC_WIZ_BACK, false);
  Activate(target);
}

void CWizDialog::Cancel() {
  if (active_ == nullptr) {
    Close();
    return;
  }
  if (active_->OnCancelPage() == 1) return;
  if (active_->IsLastPage() == 1) {
    Close();
    return;
  }
  if (frame_view_->ShowMessage(String(IDS_QUIT_QUESTION), u"", kMbYesNo | kMbIconQuestion) == kIdYes) Close();
}

void CWizDialog::Close() {
  for (CWizPage* page : pages_) {
    if (!page->created_) continue;
    if (page->OnKillActive() != 1) continue;
    page->OnDestroyPage();
    frame_view_->DestroyPage(*page);
    page->Attach(nullptr);
    page->created_ = false;
    page->active_ = false;
    if (active_ == page) active_ = nullptr;
  }
  frame_view_->EndDialog(kIdCancel);
}

void CWizDialog::ShowHelp() {
  CHelpDlg help;
  frame_view_->RunDialog(help);
}

void CWizDialog::ShowAbout() {
  CAboutDlg about;
  frame_view_->RunDialog(about);
}

}  // namespace wiz
