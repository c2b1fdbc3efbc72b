// The wizard's view interface: the only way the page logic reaches its controls, the
// user (message boxes, modal dialogs), timers and its own window's message queue. The
// Win32 views bind it to real windows; the tests bind it to a fake that records what
// a page shows and answers questions from a script.
//
// What a view does for its dialog (CDialog, app/Dialog.h), on the user-interface
// thread:
//   window made          dialog.Attach(view), then dialog.OnInitDialog()
//   button, check box,   dialog.OnCommand(id); the frame's Next, Back, Cancel, Help
//   radio clicked        and the system menu's About (IDM_ABOUTBOX) go to the frame
//   close box            the frame: OnCommand(IDCANCEL); a modal dialog: its own
//                        OnCommand(IDCANCEL). Esc is swallowed by the frame, the
//                        pages and the scan dialog, Enter by the pages and the scan
//   list row selected    dialog.OnListSelect(id, item data)
//   timer                dialog.OnTimer(id)
//   Post, NotifyWindow   dialog.OnMessage(message, wparam, lparam)
//   F1                   the frame: CWizDialog::OnHelp (the active page's OnHelp)
// The frame's view paints the header band from the active page's Title and Subtitle
// (none for a page whose IsLastPage answers 1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace wiz {

class CDialog;
class CWizPage;

// Message box styles and answers, with the values of the Windows message box so that
// the Win32 view passes them through.
enum MessageBoxStyle : std::uint32_t {
  kMbOk = 0x0,
  kMbYesNo = 0x4,
  kMbIconError = 0x10,
  kMbIconQuestion = 0x20,
  kMbIconWarning = 0x30,
  kMbIconInformation = 0x40,
};
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// A column of a report-style list view: its header text and width in pixels.
struct ListColumn {
  std::u16string title;
  int width = 0;
};

// The item data of a group row: a row that heads the rows after it, is drawn as a
// band across the list and cannot be selected.
inline constexpr std::intptr_t kListGroupRow = -1;

// One dialog window: a page, a modal dialog or the frame. Controls are named by their
// ids (app/res/resource.h). Every call but Post and NotifyWindow's receiver is made on
// the user-interface thread.
class IView {
 public:
  // Texts of controls (static, edit, button, check box) and of the window itself.
  virtual void SetText(int control, const std::u16string& text) = 0;
  // Adds `text` at the end of an edit control's text and scrolls the control so that
  // its end shows: the newest output of a run is what the user reads.
  virtual void AppendText(int control, const std::u16string& text) = 0;
  virtual std::u16string GetText(int control) = 0;
  virtual void SetCaption(const std::u16string& text) = 0;
  virtual void Enable(int control, bool enabled) = 0;
  virtual bool IsEnabled(int control) = 0;
  virtual void Show(int control, bool shown) = 0;
  virtual void SetCheck(int control, bool checked) = 0;
  virtual bool GetCheck(int control) = 0;
  virtual void SetFocus(int control) = 0;
  // A progress bar's position (range 0 to 100).
  virtual void SetProgress(int control, int position) = 0;

  // Report-style list views: their columns (set once, from OnInitDialog), then rows.
  // A row has one text per column, an image of the list's image list (-1 for none)
  // and item data, which the selection hands back to the dialog's OnListSelect.
  virtual void ListSetColumns(int control, const std::vector<ListColumn>& columns) = 0;
  virtual void ListClear(int control) = 0;
  virtual void ListAddRow(int control, const std::vector<std::u16string>& cells, int image,
                          std::intptr_t data) = 0;
  // Selects the row whose item data is `data` as a click on it does (the dialog's
  // OnListSelect follows) and brings it into view; nothing for a group row or no row.
  virtual void ListSelect(int control, std::intptr_t data) = 0;

  // The window: shown or hidden (pages), repainted, ended (modal dialogs: RunDialog
  // answers `result`; the frame: the wizard closes).
  virtual void ShowWindow(bool shown) = 0;
  virtual void Invalidate() = 0;
  virtual void EndDialog(int result) = 0;

  // The user: a message box (style: MessageBoxStyle bits; caption empty for the
  // program's name), a modal dialog owned by this window (its template is
  // dialog.TemplateId(); answers what the dialog ended with, kIdCancel when it could
  // not be created), the system's default sound.
  virtual int ShowMessage(const std::u16string& text, const std::u16string& caption, std::uint32_t style) = 0;
  virtual int RunDialog(CDialog& dialog) = 0;
  virtual void Beep() = 0;

  // Timers call the dialog's OnTimer(id) every period_ms on the user-interface thread.
  virtual void SetTimer(int id, int period_ms) = 0;
  virtual void KillTimer(int id) = 0;

  // Any thread: queues the message for the dialog's OnMessage on the user-interface
  // thread and returns at once (a worker's "I am done"). Dropped when the window is gone.
  virtual void Post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) = 0;
  // The receiver that the progress object notifies (WM_CONVERT_PROGRESS): called on
  // the worker's thread, it hands the message to the dialog's OnMessage on the
  // user-interface thread and returns when that has returned (the worker waits).
  virtual plat::Window NotifyWindow() = 0;

 protected:
  ~IView() = default;
};

// The frame's window: an IView whose controls are the frame's buttons and lines, and
// which holds the pages as child windows.
class IFrameView : public IView {
 public:
  // Creates the page's window from its template (page.TemplateId()) as a child of the
  // frame, hidden; null when that fails. The view lives until DestroyPage.
  virtual IView* CreatePage(CWizPage& page) = 0;
  virtual void DestroyPage(CWizPage& page) = 0;
  // Places the page: a last page covers the client area from its top to line 1003 and
  // the header line 1004 and picture 1001 are hidden; any other page lies between the
  // bottom of line 1004 and the top of line 1003, and both are shown.
  virtual void PlacePage(CWizPage& page, bool last_page) = 0;
  // Repaints the header band (the frame asks the active page for title and subtitle).
  virtual void InvalidateHeader() = 0;

 protected:
  ~IFrameView() = default;
};

}  // namespace wiz
