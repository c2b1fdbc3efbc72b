// The wizard frame: one modal dialog (template IDD_WIZARD) that shows one page at a
// time between a header band and a row of buttons, moves between the pages on Next and
// Back by asking the active page, and handles Cancel.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/Dialog.h"

namespace wiz {

class CWizDialog;
class IServices;
struct WizardState;

// A page of the wizard: a child dialog of the frame whose id is its template's.
class CWizPage : public CDialog {
 public:
  CWizPage(int page_id, WizardState& state, IServices& services)
      : page_id_(page_id), state_(state), services_(services) {}

  int TemplateId() const override { return page_id_; }
  int PageId() const { return page_id_; }

  // Called once after the page's window is created; 0 aborts the activation.
  virtual int OnCreatePage() { return 1; }
  // Called before the window is destroyed.
  virtual void OnDestroyPage() {}
  // Called before the page is hidden; 0 keeps it.
  virtual int OnKillActive() { return 1; }
  // Called after the page is shown.
  virtual void OnSetActive() {}
  virtual int QueryCancel() { return 1; }
  // -1 stays, 0 goes to GetBackPageId (or the previous page), other values are the id
  // of the page to go to.
  virtual int OnWizardBack() { return 0; }
  // -1 stays, 0 goes to GetNextPageId (or the next page), other values are the id of
  // the page to go to.
  virtual int OnWizardNext() { return 0; }
  virtual int QueryFinish() { return 1; }
  // 0: the page after this one in the frame's list.
  virtual int GetNextPageId() { return 0; }
  // 0: the page before this one in the frame's list.
  virtual int GetBackPageId() { return 0; }
  // Back is disabled on it; the frame starts on the first page that answers 1.
  virtual int IsFirstPage() { return 0; }
  // Next is disabled when it is entered; it has no header band; Cancel on it closes
  // without asking.
  virtual int IsLastPage() { return 0; }
  // 1 when the page handled Cancel itself.
  virtual int OnCancelPage() { return 0; }

  const std::u16string& Title() const { return title_; }
  const std::u16string& Subtitle() const { return subtitle_; }
  bool IsCreated() const { return created_; }
  bool IsActive() const { return active_; }
  CWizDialog* Frame() const { return frame_; }

 protected:
  void SetTitle(std::u16string title) { title_ = std::move(title); }
  void SetSubtitle(std::u16string subtitle) { subtitle_ = std::move(subtitle); }
  WizardState& State() const { return state_; }
  IServices& Services() const { return services_; }
  // The frame's buttons, which pages enable, disable and relabel.
  IView* FrameView() const;

 private:
  friend class CWizDialog;
  int page_id_;
  WizardState& state_;
  IServices& services_;
  CWizDialog* frame_ = nullptr;
  std::u16string title_;
  std::u16string subtitle_;
  bool created_ = false;
  bool active_ = false;
};

class CWizDialog : public CDialog {
 public:
  int TemplateId() const override;

  // Pages in list order; the frame does not own them.
  void AddPage(CWizPage* page) { pages_.push_back(page); }
  const std::vector<CWizPage*>& Pages() const { return pages_; }
  CWizPage* FindPage(int page_id) const;
  CWizPage* ActivePage() const { return active_; }

  // The frame's window. The Win32 view binds it before OnInitDialog.
  void AttachFrame(IFrameView* view);
  IFrameView* FrameView() const { return frame_view_; }

  // Start: the first page that answers IsFirstPage, Next enabled when there is more
  // than one page, Back disabled.
  void OnInitDialog() override;
  // Next (IDC_WIZ_NEXT), Back (IDC_WIZ_BACK), Cancel (IDCANCEL), Help (IDC_WIZ_HELP),
  // the system menu's About (IDM_ABOUTBOX).
  void OnCommand(int control) override;
  // F1: the active page's OnHelp.
  void OnHelp() override;

  void Next();
  void Back();
  void Cancel();
  // Closes the wizard: every page with a window that lets go (OnKillActive) is
  // destroyed, then the frame's window ends.
  void Close();
  // Makes the page the active one (creating its window first); false when it stays
  // as it was.
  bool Activate(CWizPage* page);

 protected:
  virtual void ShowHelp();
  virtual void ShowAbout();

 private:
  IFrameView* frame_view_ = nullptr;
  std::vector<CWizPage*> pages_;
  CWizPage* active_ = nullptr;
};

}  // namespace wiz
