// The dialog object, the text helpers and the resources of the wizard.
#include "app/win32/window.h"

#include <vector>

namespace gui {

HBRUSH PageBrush() {
  // One brush for the process: pages, dialogs and static controls share it.
  static const HBRUSH brush = ::CreateSolidBrush(kPageColour);
  return brush;
}

std::u16string LoadString(UINT id) {
  const wchar_t* text = nullptr;
  // With a zero buffer size the system answers a read-only pointer into the resource.
  const int length = ::LoadStringW(::GetModuleHandleW(nullptr), id, reinterpret_cast<wchar_t*>(&text), 0);
  if (length <= 0 || text == nullptr) return u"";
  return std::u16string(reinterpret_cast<const char16_t*>(text), static_cast<std::size_t>(length));
}

std::u16string GetItemText(HWND dialog, int id) {
  const HWND item = ::GetDlgItem(dialog, id);
  if (item == nullptr) return u"";
  const int length = ::GetWindowTextLengthW(item);
  std::vector<wchar_t> text(static_cast<std::size_t>(length) + 1, L'\0');
  ::GetWindowTextW(item, text.data(), length + 1);
  return U(text.data());
}

void SetItemText(HWND dialog, int id, const std::u16string& text) {
  ::SetDlgItemTextW(dialog, id, W(text));
}

int ScreenDpi() {
  const HDC screen = ::GetDC(nullptr);
  const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

int ScalePixels(int pixels) {
  return ::MulDiv(pixels, ScreenDpi(), 96);
}

CDialogWindow::~CDialogWindow() {
  Destroy();
}

HWND CDialogWindow::CreateChild(HWND parent, int id) {
  if (hwnd_ != nullptr) return hwnd_;
  ::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), parent, &Procedure,
                       reinterpret_cast<LPARAM>(this));
  return hwnd_;
}

INT_PTR CDialogWindow::RunModal(HWND owner, int id) {
  const INT_PTR result = ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), owner,
                                           &Procedure, reinterpret_cast<LPARAM>(this));
  hwnd_ = nullptr;
  return result;
}

void CDialogWindow::Destroy() {
  if (hwnd_ == nullptr) return;
  const HWND window = hwnd_;
  hwnd_ = nullptr;
  ::SetWindowLongPtrW(window, DWLP_USER, 0);
  ::DestroyWindow(window);
}

INT_PTR CDialogWindow::PageColours(UINT message, WPARAM wparam) {
  switch (message) {
    case WM_CTLCOLORDLG:
      return reinterpret_cast<INT_PTR>(PageBrush());
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      // Static texts, radio buttons and check boxes are drawn on the page colour.
      const HDC dc = reinterpret_cast<HDC>(wparam);
      ::SetBkMode(dc, TRANSPARENT);
      ::SetBkColor(dc, kPageColour);
      return reinterpret_cast<INT_PTR>(PageBrush());
    }
    default:
      return FALSE;
  }
}

INT_PTR CALLBACK CDialogWindow::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<CDialogWindow*>(::GetWindowLongPtrW(window, DWLP_USER));
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<CDialogWindow*>(lparam);
    ::SetWindowLongPtrW(window, DWLP_USER, lparam);
    self->hwnd_ = window;
  }
  if (self == nullptr) return FALSE;
  const INT_PTR result = self->OnMessage(message, wparam, lparam);
  if (message == WM_NCDESTROY) self->hwnd_ = nullptr;
  return result;
}

int MessageBox(HWND owner, const std::u16string& text, UINT flags) {
  const std::u16string caption = LoadString(132);
  return ::MessageBoxW(owner, W(text), caption.empty() ? L"Quillon" : W(caption), flags);
}

}  // namespace gui
