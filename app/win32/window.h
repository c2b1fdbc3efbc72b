// The small class library of the wizard over Win32 dialogs: a dialog object bound to
// its window (a page as a child dialog, or a modal dialog), text helpers between the
// engine's UTF-16 and the system's wide characters, and the resources of the program.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types they use.
#include <commctrl.h>
#include <winioctl.h>
// The wizard's classes carry the plain names of these calls.
#undef LoadString
#undef MessageBox

#include <string>

namespace gui {

// char16_t and wchar_t are both UTF-16 units on Windows.
inline const wchar_t* W(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline const wchar_t* W(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}
inline std::u16string U(const wchar_t* text) {
  return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : u"";
}

// The background of the pages and of the small dialogs, and the brush that paints it.
inline constexpr COLORREF kPageColour = RGB(202, 200, 207);
HBRUSH PageBrush();

// A string resource of the program ("" when there is none).
std::u16string LoadString(UINT id);
// The text of a dialog control.
std::u16string GetItemText(HWND dialog, int id);
void SetItemText(HWND dialog, int id, const std::u16string& text);

// Pixels of a length given at 96 dots per inch, for the screen's dots per inch.
int ScalePixels(int pixels);
int ScreenDpi();

// A dialog of the program's resources bound to an object: the window's user data
// holds the object, and every message goes to its virtual handler. Created modeless as
// a child (a wizard page) or run modally.
class CDialogWindow {
 public:
  CDialogWindow() = default;
  CDialogWindow(const CDialogWindow&) = delete;
  CDialogWindow& operator=(const CDialogWindow&) = delete;
  virtual ~CDialogWindow();

  // The child dialog of template `id` inside `parent`; null when it cannot be made.
  HWND CreateChild(HWND parent, int id);
  // Runs the dialog of template `id` modally; its result, or -1 when it cannot run.
  INT_PTR RunModal(HWND owner, int id);
  void Destroy();
  HWND hwnd() const { return hwnd_; }
  HWND Item(int id) const { return ::GetDlgItem(hwnd_, id); }

 protected:
  // A message of the dialog: TRUE when handled (with the result set through
  // SetResult where the message has one), FALSE for the system's handling.
  virtual INT_PTR OnMessage(UINT message, WPARAM wparam, LPARAM lparam) = 0;
  // The result of a handled message that answers through DWLP_MSGRESULT.
  void SetResult(LRESULT result) const { ::SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, result); }
  // Paints the background and static texts of the dialog on the page colour.
  static INT_PTR PageColours(UINT message, WPARAM wparam);

 private:
  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  HWND hwnd_ = nullptr;
};

// The message box of the program: the text, the caption "Quillon" (string 132) and
// the buttons and icon of `flags`; the button pressed.
int MessageBox(HWND owner, const std::u16string& text, UINT flags);

}  // namespace gui
