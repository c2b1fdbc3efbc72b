// The Win32 views: the page logic's view interface (app/view.h) over dialog windows
// of the program's templates. A view creates its window, binds it to its CDialog,
// forwards clicks, list selections, timers and private messages to it, and draws
// what the templates cannot say (the frame's header band, the list page's frame, the
// analysis page's legend).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/Dialog.h"
#include "app/MainApp.h"
#include "app/view.h"
#include "app/win32/listview.h"
#include "app/win32/window.h"

namespace wiz {
class CWizDialog;
class CWizPage;
}  // namespace wiz

namespace gui {

// A dialog window bound to a CDialog of the page logic: a page (child of the frame),
// a modal dialog, or (CFrameView) the frame itself.
class CWinView : public CDialogWindow, public wiz::IView {
 public:
  // A page's view leaves OnInitDialog to the frame's logic, which calls it once the
  // window exists; a dialog's view calls it itself.
  enum class Init { kByView, kByFrame };
  explicit CWinView(wiz::CDialog& dialog, Init init = Init::kByView);
  ~CWinView() override;

  // Runs the dialog modally over `owner` in a message loop of the view's own, so that
  // F1, Enter and Esc are handled as the wizard wants; what the dialog ended with.
  int RunModalLoop(HWND owner);

  // wiz::IView
  void SetText(int control, const std::u16string& text) override;
  void AppendText(int control, const std::u16string& text) override;
  std::u16string GetText(int control) override;
  void SetCaption(const std::u16string& text) override;
  void Enable(int control, bool enabled) override;
  bool IsEnabled(int control) override;
  void Show(int control, bool shown) override;
  void SetCheck(int control, bool checked) override;
  bool GetCheck(int control) override;
  void SetFocus(int control) override;
  void SetProgress(int control, int position) override;
  void ListSetColumns(int control, const std::vector<wiz::ListColumn>& columns) override;
  void ListClear(int control) override;
  void ListAddRow(int control, const std::vector<std::u16string>& cells, int image,
                  std::intptr_t data) override;
  void ListSelect(int control, std::intptr_t data) override;
  void ShowWindow(bool shown) override;
  void Invalidate() override;
  void EndDialog(int result) override;
  int ShowMessage(const std::u16string& text, const std::u16string& caption, std::uint32_t style) override;
  int RunDialog(wiz::CDialog& dialog) override;
  void Beep() override;
  void SetTimer(int id, int period_ms) override;
  void KillTimer(int id) override;
  void Post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override;
  plat::Window NotifyWindow() override;

 protected:
  INT_PTR OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
  // The controls a template does not hold (the partition lists), the list views'
  // columns, and the help page.
  virtual void PrepareControls();
  virtual void OnPaint(HDC dc);
  virtual void OnSize();
  wiz::CDialog& dialog() const { return dialog_; }

 private:
  // The receiver that carries the progress object's notification to the window.
  class Notifier : public plat::MessageReceiver {
   public:
    explicit Notifier(CWinView& view) : view_(view) {}
    std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override;

   private:
    CWinView& view_;
  };

  CListViewEx* List(int control);
  void ShowHelpPage();

  wiz::CDialog& dialog_;
  Init init_;
  Notifier notifier_{*this};
  std::map<int, std::unique_ptr<CListViewEx>> lists_;
  bool ended_ = false;
  int result_ = 0;
  bool modal_ = false;
};

// The frame: the wizard's main window with its header band and its pages.
class CFrameView : public CWinView, public wiz::IFrameView {
 public:
  explicit CFrameView(wiz::CWizDialog& frame);
  ~CFrameView() override;

  // Creates the frame's window, shows it and runs it until it closes.
  void Run();

  // wiz::IFrameView (the IView part comes from CWinView)
  IView* CreatePage(wiz::CWizPage& page) override;
  void DestroyPage(wiz::CWizPage& page) override;
  void PlacePage(wiz::CWizPage& page, bool last_page) override;
  void InvalidateHeader() override;

  // Both bases declare the view's operations: CWinView's implement them.
  void SetText(int control, const std::u16string& text) override { CWinView::SetText(control, text); }
  void AppendText(int control, const std::u16string& text) override { CWinView::AppendText(control, text); }
  std::u16string GetText(int control) override { return CWinView::GetText(control); }
  void SetCaption(const std::u16string& text) override { CWinView::SetCaption(text); }
  void Enable(int control, bool enabled) override { CWinView::Enable(control, enabled); }
  bool IsEnabled(int control) override { return CWinView::IsEnabled(control); }
  void Show(int control, bool shown) override { CWinView::Show(control, shown); }
  void SetCheck(int control, bool checked) override { CWinView::SetCheck(control, checked); }
  bool GetCheck(int control) override { return CWinView::GetCheck(control); }
  void SetFocus(int control) override { CWinView::SetFocus(control); }
  void SetProgress(int control, int position) override { CWinView::SetProgress(control, position); }
  void ListSetColumns(int control, const std::vector<wiz::ListColumn>& columns) override {
    CWinView::ListSetColumns(control, columns);
  }
  void ListClear(int control) override { CWinView::ListClear(control); }
  void ListAddRow(int control, const std::vector<std::u16string>& cells, int image,
                  std::intptr_t data) override {
    CWinView::ListAddRow(control, cells, image, data);
  }
  void ListSelect(int control, std::intptr_t data) override { CWinView::ListSelect(control, data); }
  void ShowWindow(bool shown) override { CWinView::ShowWindow(shown); }
  void Invalidate() override { CWinView::Invalidate(); }
  void EndDialog(int result) override { CWinView::EndDialog(result); }
  int ShowMessage(const std::u16string& text, const std::u16string& caption, std::uint32_t style) override {
    return CWinView::ShowMessage(text, caption, style);
  }
  int RunDialog(wiz::CDialog& dialog) override { return CWinView::RunDialog(dialog); }
  void Beep() override { CWinView::Beep(); }
  void SetTimer(int id, int period_ms) override { CWinView::SetTimer(id, period_ms); }
  void KillTimer(int id) override { CWinView::KillTimer(id); }
  void Post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override {
    CWinView::Post(message, wparam, lparam);
  }
  plat::Window NotifyWindow() override { return CWinView::NotifyWindow(); }

 protected:
  INT_PTR OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
  void PrepareControls() override;
  void OnPaint(HDC dc) override;

 private:
  RECT HeaderBand() const;
  wiz::CWizDialog& frame_;
  std::map<wiz::CWizPage*, std::unique_ptr<CWinView>> pages_;
  HFONT title_font_ = nullptr;
  HFONT subtitle_font_ = nullptr;
};

// What start-up needs of the toolkit (wiz::IAppHost) on Win32.
class CWinAppHost : public wiz::IAppHost {
 public:
  void ShowMessage(const std::u16string& text) override;
  int LogicalDpiX() override;
  void RunWizard(wiz::CMainDlg& dialog) override;
};

}  // namespace gui
