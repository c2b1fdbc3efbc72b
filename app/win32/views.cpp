// The Win32 views of the wizard.
#include "app/win32/views.h"

#include <commctrl.h>
#include <richedit.h>

#include <algorithm>

#include "app/MainDlg.h"
#include "app/WizDialog.h"
#include "app/res/resource.h"
#include "app/win32/htmltext.h"

namespace gui {

namespace {

// Messages of the page logic: its private ones (posted by its workers) and the
// progress object's notification. The system's own dialog messages lie below.
constexpr UINT kFirstLogicMessage = 0x0800;
constexpr UINT kLastLogicMessage = 0xBFFF;
// The view's own: a list whose row lost its selection checks that one is still chosen.
constexpr UINT kKeepListChoice = WM_USER + 0x100;
static_assert(kKeepListChoice < kFirstLogicMessage);

// The analysis page's marks, in the order of the list's images and of the legend.
constexpr int kResultIcons[] = {IDI_COMPRESSED_FILE, IDI_ENCRYPTED_FILE, IDI_LARGE_FILE};
constexpr const char16_t* kResultLegend[] = {u"NTFS压缩文件", u"EFS加密文件", u"超过4GB的文件"};

// Dialogs that close only through their buttons or their end: Enter and Esc do nothing.
bool SwallowsEnterAndEscape(int dialog) {
  return dialog == IDD_WIZARD || dialog == IDD_ANALYSE_PARTITION || dialog == IDD_DECRYPT_AND_DECOMPRESS;
}

// Dialogs drawn on the page colour.
bool UsesPageColour(int dialog) {
  return dialog != IDD_WIZARD && dialog != IDD_CONVERSION_REPORT && dialog != IDD_HELP &&
         dialog != IDD_ABOUTBOX;
}

RECT ChildRect(HWND parent, HWND child) {
  RECT rect{};
  ::GetWindowRect(child, &rect);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

bool HighDpi() {
  return ScreenDpi() >= 120;
}

// The NTFS and the FAT partition list pages: the same list, made by the page's window,
// the same hint under it and the same frame around both.
static_assert(IDC_NTFS_PARTITION_LIST == IDC_FAT_PARTITION_LIST && IDC_NTFS_LIST_HINT == IDC_FAT_LIST_HINT);
constexpr int kPartitionList = IDC_NTFS_PARTITION_LIST;
constexpr int kPartitionHint = IDC_NTFS_LIST_HINT;
static_assert(CListViewEx::kGroupRow == wiz::kListGroupRow);

bool IsPartitionListPage(int dialog) {
  return dialog == IDD_LIST_NTFS_PARTITION || dialog == IDD_LIST_FAT_PARTITION;
}

}  // namespace

// ---------------------------------------------------------------------------
// A dialog's view
// ---------------------------------------------------------------------------

CWinView::CWinView(wiz::CDialog& dialog, Init init) : dialog_(dialog), init_(init) {}

CWinView::~CWinView() {
  // The window goes first: its controls' notifications still reach the lists.
  Destroy();
  lists_.clear();
}

int CWinView::RunModalLoop(HWND owner) {
  modal_ = true;
  ended_ = false;
  const HWND top_owner = owner ? ::GetAncestor(owner, GA_ROOT) : nullptr;
  if (CreateChild(top_owner, dialog_.TemplateId()) == nullptr) return wiz::kIdCancel;
  const bool owner_enabled = top_owner && ::IsWindowEnabled(top_owner);
  if (owner_enabled) ::EnableWindow(top_owner, FALSE);
  if (!ended_) ::ShowWindow(hwnd(), SW_SHOW);
  const bool swallow = SwallowsEnterAndEscape(dialog_.TemplateId());
  MSG message{};
  while (!ended_) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) {
      // WM_QUIT belongs to the outer loop too.
      if (got == 0) ::PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    if (message.message == WM_KEYDOWN && hwnd() && ::IsChild(hwnd(), message.hwnd)) {
      if (message.wParam == VK_F1) {
        dialog_.OnHelp();
        continue;
      }
      if (swallow && (message.wParam == VK_ESCAPE || message.wParam == VK_RETURN)) continue;
    }
    if (hwnd() == nullptr || !::IsDialogMessageW(hwnd(), &message)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  // The owner is enabled before the dialog goes, so that it is activated again.
  if (owner_enabled) ::EnableWindow(top_owner, TRUE);
  if (top_owner) ::SetActiveWindow(top_owner);
  Destroy();
  modal_ = false;
  return result_;
}

void CWinView::SetText(int control, const std::u16string& text) {
  SetItemText(hwnd(), control, text);
}

void CWinView::AppendText(int control, const std::u16string& text) {
  const HWND item = Item(control);
  if (item == nullptr) return;
  // A rich edit takes no more than 32767 characters through EM_REPLACESEL unless its
  // limit is raised; the output box holds up to 65536 and one more piece.
  const int end = ::GetWindowTextLengthW(item);
  wchar_t name[9] = {};  // the class name's first 8 characters: "RichEdit20W" and the like
  ::GetClassNameW(item, name, 9);
  if (::lstrcmpiW(name, L"RichEdit") == 0) {
    const auto needed = static_cast<LPARAM>(end) + static_cast<LPARAM>(text.size()) + 1;
    if (::SendMessageW(item, EM_GETLIMITTEXT, 0, 0) < needed)
      ::SendMessageW(item, EM_EXLIMITTEXT, 0, needed * 2);
  }
  // The caret goes to the end (a rich edit counts a line break as one character, so
  // the window text's length is at or past it), the text replaces the empty selection
  // there, and the control scrolls until the caret shows.
  ::SendMessageW(item, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
  ::SendMessageW(item, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(W(text)));
  ::SendMessageW(item, EM_SCROLLCARET, 0, 0);
}

std::u16string CWinView::GetText(int control) {
  return GetItemText(hwnd(), control);
}

void CWinView::SetCaption(const std::u16string& text) {
  ::SetWindowTextW(hwnd(), W(text));
}

void CWinView::Enable(int control, bool enabled) {
  const HWND item = Item(control);
  // A button that is disabled while it has the focus would leave the keyboard nowhere.
  if (!enabled && item && ::GetFocus() == item)
    ::SendMessageW(::GetAncestor(hwnd(), GA_ROOT), WM_NEXTDLGCTL, 0, FALSE);
  if (item) ::EnableWindow(item, enabled ? TRUE : FALSE);
}

bool CWinView::IsEnabled(int control) {
  const HWND item = Item(control);
  return item && ::IsWindowEnabled(item);
}

void CWinView::Show(int control, bool shown) {
  if (const HWND item = Item(control)) ::ShowWindow(item, shown ? SW_SHOW : SW_HIDE);
}

void CWinView::SetCheck(int control, bool checked) {
  ::CheckDlgButton(hwnd(), control, checked ? BST_CHECKED : BST_UNCHECKED);
}

bool CWinView::GetCheck(int control) {
  return ::IsDlgButtonChecked(hwnd(), control) == BST_CHECKED;
}

void CWinView::SetFocus(int control) {
  if (const HWND item = Item(control)) {
    ::SendMessageW(::GetAncestor(hwnd(), GA_ROOT), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item), TRUE);
  }
}

void CWinView::SetProgress(int control, int position) {
  ::SendDlgItemMessageW(hwnd(), control, PBM_SETRANGE32, 0, 100);
  ::SendDlgItemMessageW(hwnd(), control, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

CListViewEx* CWinView::List(int control) {
  auto found = lists_.find(control);
  if (found != lists_.end()) return found->second.get();
  const HWND item = Item(control);
  if (item == nullptr) return nullptr;
  auto list = std::make_unique<CListViewEx>();
  list->Attach(item);
  return lists_.emplace(control, std::move(list)).first->second.get();
}

void CWinView::ListSetColumns(int control, const std::vector<wiz::ListColumn>& columns) {
  CListViewEx* list = List(control);
  if (list == nullptr) return;
  // The columns are set once; a second call replaces them rather than adding more.
  list->RemoveColumns();
  for (const wiz::ListColumn& column : columns) list->AddColumn(column.title, column.width);
}

void CWinView::ListClear(int control) {
  if (CListViewEx* list = List(control)) list->Clear();
}

void CWinView::ListAddRow(int control, const std::vector<std::u16string>& cells, int image,
                          std::intptr_t data) {
  if (CListViewEx* list = List(control)) list->AddRow(cells, data, image);
}

void CWinView::ListSelect(int control, std::intptr_t data) {
  if (CListViewEx* list = List(control)) list->Select(data);
}

void CWinView::ShowWindow(bool shown) {
  ::ShowWindow(hwnd(), shown ? SW_SHOW : SW_HIDE);
  if (shown) ::EnableWindow(hwnd(), TRUE);
}

void CWinView::Invalidate() {
  ::InvalidateRect(hwnd(), nullptr, TRUE);
}

void CWinView::EndDialog(int result) {
  result_ = result;
  ended_ = true;
  // A dialog that ends while its loop waits for a message: wake the loop.
  ::PostMessageW(hwnd(), WM_NULL, 0, 0);
}

int CWinView::ShowMessage(const std::u16string& text, const std::u16string& caption, std::uint32_t style) {
  const std::u16string title = caption.empty() ? LoadString(IDS_APP_NAME) : caption;
  return ::MessageBoxW(::GetAncestor(hwnd(), GA_ROOT), W(text), W(title), style);
}

int CWinView::RunDialog(wiz::CDialog& dialog) {
  CWinView view(dialog);
  return view.RunModalLoop(hwnd());
}

void CWinView::Beep() {
  ::MessageBeep(MB_OK);
}

void CWinView::SetTimer(int id, int period_ms) {
  ::SetTimer(hwnd(), static_cast<UINT_PTR>(id), period_ms, nullptr);
}

void CWinView::KillTimer(int id) {
  ::KillTimer(hwnd(), static_cast<UINT_PTR>(id));
}

void CWinView::Post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  const HWND window = hwnd();
  if (window) ::PostMessageW(window, message, wparam, lparam);
}

plat::Window CWinView::NotifyWindow() {
  return &notifier_;
}

std::intptr_t CWinView::Notifier::OnMessage(std::uint32_t message, std::uintptr_t wparam,
                                            std::intptr_t lparam) {
  const HWND window = view_.hwnd();
  // The worker waits here until the user-interface thread has handled the message.
  return window ? ::SendMessageW(window, message, wparam, lparam) : 0;
}

void CWinView::PrepareControls() {
  const int dialog = dialog_.TemplateId();
  if (IsPartitionListPage(dialog)) {
    auto list = std::make_unique<CListViewEx>();
    RECT rect{0, 0, 10, 10};
    if (list->Create(hwnd(), kPartitionList, rect)) lists_.emplace(kPartitionList, std::move(list));
    // The list comes first in the keyboard order, before the hint.
    ::SetWindowPos(Item(kPartitionList), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  }
  if (dialog == IDD_ANALYSE_RESULT) {
    if (CListViewEx* list = List(IDC_RESULT_LIST))
      list->SetIcons({std::begin(kResultIcons), std::end(kResultIcons)});
  }
  OnSize();
}

void CWinView::ShowHelpPage() {
  const HWND place = Item(IDC_HELP_HTML);
  if (place == nullptr) return;
  const HMODULE module = ::GetModuleHandleW(nullptr);
  const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(IDR_HELP_HTML), MAKEINTRESOURCEW(23));
  const HGLOBAL loaded = found ? ::LoadResource(module, found) : nullptr;
  const auto* bytes = loaded ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
  const int size = found ? static_cast<int>(::SizeofResource(module, found)) : 0;
  std::u16string html;
  if (bytes && size > 0) {
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, bytes, size, nullptr, 0);
    html.resize(static_cast<std::size_t>(length));
    ::MultiByteToWideChar(CP_UTF8, 0, bytes, size, reinterpret_cast<wchar_t*>(html.data()), length);
  }
  // The page is shown as text in a read-only box over the static: there is no browser
  // control to draw it, and the text holds everything the page says.
  const RECT rect = ChildRect(hwnd(), place);
  ::DestroyWindow(place);
  const HWND text = ::CreateWindowExW(
      0, L"EDIT", W(HtmlToText(html)),
      WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
      rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, hwnd(),
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_HELP_HTML)), module, nullptr);
  ::SendMessageW(text, WM_SETFONT, ::SendMessageW(hwnd(), WM_GETFONT, 0, 0), FALSE);
  ::SendMessageW(text, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(8, 8));
}

void CWinView::OnSize() {
  if (dialog_.TemplateId() == IDD_ANALYSE_RESULT) {
    // The list ends above the legend, which lies at y 160 in pixels whatever the font.
    const HWND list = Item(IDC_RESULT_LIST);
    if (list == nullptr) return;
    const RECT rect = ChildRect(hwnd(), list);
    ::MoveWindow(list, rect.left, rect.top, rect.right - rect.left, ScalePixels(156) - rect.top, TRUE);
    return;
  }
  if (!IsPartitionListPage(dialog_.TemplateId())) return;
  RECT client{};
  ::GetClientRect(hwnd(), &client);
  // The list fills the page but 10 pixels at the left, top and right and 130 at the
  // bottom (160 at 120 DPI); the hint sits under it inside the painted frame.
  const int bottom = client.bottom - (HighDpi() ? ScalePixels(160) : 130);
  const HWND list = Item(kPartitionList);
  const int inset = 10;
  if (list) ::MoveWindow(list, inset, inset, client.right - 2 * inset, std::max(bottom - inset, 20), TRUE);
  if (const HWND hint = Item(kPartitionHint)) {
    const int top = std::max(bottom, 30) + ScalePixels(10);
    ::MoveWindow(hint, inset + 6, top, client.right - 2 * inset - 12, ScalePixels(40), TRUE);
  }
  ::InvalidateRect(hwnd(), nullptr, TRUE);
}

void CWinView::OnPaint(HDC dc) {
  RECT client{};
  ::GetClientRect(hwnd(), &client);
  const int dialog = dialog_.TemplateId();
  if (IsPartitionListPage(dialog)) {
    // The frame around the list: page colour inside a grey line, 9 pixels in from the
    // left, top and right and 28 from the bottom (38 at 120 DPI, and then 2 pixels
    // narrower and 1 taller).
    const bool high = HighDpi();
    RECT frame{9, 9, client.right - 9 - (high ? 2 : 0), client.bottom - (high ? 38 : 28) + (high ? 1 : 0)};
    const HPEN pen = ::CreatePen(PS_SOLID, 1, RGB(150, 150, 150));
    const HGDIOBJ old_pen = ::SelectObject(dc, pen);
    const HGDIOBJ old_brush = ::SelectObject(dc, PageBrush());
    ::Rectangle(dc, frame.left, frame.top, frame.right, frame.bottom);
    ::SelectObject(dc, old_brush);
    ::SelectObject(dc, old_pen);
    ::DeleteObject(pen);
  }
  if (dialog == IDD_ANALYSE_RESULT) {
    // The legend under the list: a light strip, 20 pixels high at y 160, 2 pixels in
    // from both sides, with the three marks and their names 150 pixels apart.
    const RECT strip{2, ScalePixels(160), client.right - 2, ScalePixels(180)};
    const HBRUSH fill = ::CreateSolidBrush(RGB(230, 230, 230));
    ::FillRect(dc, &strip, fill);
    ::DeleteObject(fill);
    const HBRUSH border = ::CreateSolidBrush(RGB(160, 160, 160));
    ::FrameRect(dc, &strip, border);
    ::DeleteObject(border);
    const HGDIOBJ old_font =
        ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(hwnd(), WM_GETFONT, 0, 0)));
    ::SetBkMode(dc, TRANSPARENT);
    const int icon_size = ::GetSystemMetrics(SM_CXSMICON);
    for (int i = 0; i < 3; ++i) {
      const int x = strip.left + ScalePixels(8 + 150 * i);
      const auto icon =
          static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kResultIcons[i]),
                                          IMAGE_ICON, icon_size, icon_size, LR_DEFAULTCOLOR));
      const int y = (strip.top + strip.bottom - icon_size) / 2;
      if (icon) {
        ::DrawIconEx(dc, x, y, icon, icon_size, icon_size, 0, nullptr, DI_NORMAL);
        ::DestroyIcon(icon);
      }
      RECT label{x + icon_size + 4, strip.top, x + ScalePixels(148), strip.bottom};
      ::DrawTextW(dc, W(kResultLegend[i]), -1, &label, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    }
    ::SelectObject(dc, old_font);
  }
}

INT_PTR CWinView::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  const int dialog = dialog_.TemplateId();
  if (UsesPageColour(dialog)) {
    if (const INT_PTR brush = PageColours(message, wparam)) return brush;
  }
  switch (message) {
    case WM_INITDIALOG:
      PrepareControls();
      if (init_ == Init::kByView) {
        dialog_.Attach(this);
        dialog_.OnInitDialog();
      }
      if (dialog == IDD_HELP) ShowHelpPage();
      // The report's text is read, not edited: the keyboard starts on its button, and
      // nothing of the text is selected.
      if (dialog == IDD_CONVERSION_REPORT || dialog == IDD_HELP) {
        ::SetFocus(Item(IDOK));
        return FALSE;
      }
      return TRUE;
    case WM_COMMAND:
      if (HIWORD(wparam) == BN_CLICKED) {
        dialog_.OnCommand(LOWORD(wparam));
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      // The caption's close box is Cancel.
      dialog_.OnCommand(IDCANCEL);
      return TRUE;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lparam);
      for (const auto& [id, list] : lists_) {
        if (list->OnCustomDraw(hwnd(), header) || list->RefusesChange(hwnd(), header)) return TRUE;
      }
      if (header->code == LVN_ITEMCHANGED) {
        const auto* change = reinterpret_cast<const NMLISTVIEW*>(lparam);
        const auto control = static_cast<int>(header->idFrom);
        const bool was = (change->uOldState & LVIS_SELECTED) != 0;
        const bool is = (change->uNewState & LVIS_SELECTED) != 0;
        if ((change->uChanged & LVIF_STATE) == 0 || was == is) return TRUE;
        const auto list = lists_.find(control);
        if (is) {
          if (list != lists_.end()) list->second->NoteChoice(change->lParam);
          dialog_.OnListSelect(control, change->lParam);
        } else if (list != lists_.end()) {
          // A row loses its selection before the next one gains it; when the next one
          // was a group row, which is refused, nothing is left selected: then the
          // choice goes back to the row that had it.
          ::PostMessageW(hwnd(), kKeepListChoice, static_cast<WPARAM>(control), 0);
        }
        return TRUE;
      }
      return FALSE;
    }
    case WM_TIMER:
      dialog_.OnTimer(static_cast<int>(wparam));
      return TRUE;
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      const HDC dc = ::BeginPaint(hwnd(), &paint);
      OnPaint(dc);
      ::EndPaint(hwnd(), &paint);
      return TRUE;
    }
    case WM_SIZE:
      OnSize();
      return FALSE;
    case WM_HELP:
      // F1 is handled by the message loop; the system's help request is ignored.
      return TRUE;
    default:
      break;
  }
  if (message == kKeepListChoice) {
    const auto list = lists_.find(static_cast<int>(wparam));
    if (list != lists_.end()) list->second->KeepChoice();
    return TRUE;
  }
  if (message >= kFirstLogicMessage && message <= kLastLogicMessage) {
    SetResult(dialog_.OnMessage(message, wparam, lparam));
    return TRUE;
  }
  return FALSE;
}

// ---------------------------------------------------------------------------
// The frame
// ---------------------------------------------------------------------------

CFrameView::CFrameView(wiz::CWizDialog& frame) : CWinView(frame), frame_(frame) {}

CFrameView::~CFrameView() {
  pages_.clear();
  if (title_font_) ::DeleteObject(title_font_);
  if (subtitle_font_) ::DeleteObject(subtitle_font_);
}

void CFrameView::Run() {
  RunModalLoop(nullptr);
}

wiz::IView* CFrameView::CreatePage(wiz::CWizPage& page) {
  auto view = std::make_unique<CWinView>(page, Init::kByFrame);
  const HWND window = view->CreateChild(hwnd(), page.TemplateId());
  if (window == nullptr) return nullptr;
  // The page's control id is its id, so that a test driver can tell which page shows.
  ::SetWindowLongPtrW(window, GWLP_ID, page.PageId());
  ::ShowWindow(window, SW_HIDE);
  CWinView* raw = view.get();
  pages_[&page] = std::move(view);
  return raw;
}

void CFrameView::DestroyPage(wiz::CWizPage& page) {
  pages_.erase(&page);
}

void CFrameView::PlacePage(wiz::CWizPage& page, bool last_page) {
  auto found = pages_.find(&page);
  if (found == pages_.end()) return;
  RECT client{};
  ::GetClientRect(hwnd(), &client);
  const RECT header_line = ChildRect(hwnd(), Item(IDC_WIZ_HEADER_LINE));
  const RECT bottom_line = ChildRect(hwnd(), Item(IDC_WIZ_BOTTOM_LINE));
  const int top = last_page ? client.top : header_line.bottom;
  ::SetWindowPos(found->second->hwnd(), nullptr, 0, top, client.right, bottom_line.top - top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  Show(IDC_WIZ_HEADER_LINE, !last_page);
  Show(IDC_WIZ_HEADER_PICTURE, !last_page);
}

RECT CFrameView::HeaderBand() const {
  RECT client{};
  ::GetClientRect(hwnd(), &client);
  const RECT line = ChildRect(hwnd(), Item(IDC_WIZ_HEADER_LINE));
  return RECT{client.left, client.top, client.right, line.top - 2};
}

void CFrameView::InvalidateHeader() {
  RECT band = HeaderBand();
  // The picture at the right keeps its place: only the texts' part is drawn again.
  band.right -= ScalePixels(100);
  ::InvalidateRect(hwnd(), &band, TRUE);
}

void CFrameView::PrepareControls() {
  frame_.AttachFrame(this);
  const std::u16string caption = LoadString(IDS_APP_NAME);
  ::SetWindowTextW(hwnd(), W(caption));
  const HMENU menu = ::GetSystemMenu(hwnd(), FALSE);
  if (menu) {
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, W(LoadString(IDS_ABOUTBOX)));
  }
  const auto icon = static_cast<HICON>(
      ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(128), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
  if (icon) {
    ::SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    ::SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  // The header's texts: 14 pixels high, the title bold.
  LOGFONTW face{};
  face.lfHeight = -ScalePixels(14);
  face.lfWeight = FW_BOLD;
  face.lfCharSet = DEFAULT_CHARSET;
  face.lfQuality = DEFAULT_QUALITY;
  ::lstrcpynW(face.lfFaceName, L"MS Sans Serif", LF_FACESIZE);
  title_font_ = ::CreateFontIndirectW(&face);
  face.lfWeight = FW_NORMAL;
  subtitle_font_ = ::CreateFontIndirectW(&face);
}

void CFrameView::OnPaint(HDC dc) {
  wiz::CWizPage* page = frame_.ActivePage();
  if (page == nullptr || page->IsLastPage()) return;
  const RECT band = HeaderBand();
  ::FillRect(dc, &band, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, RGB(0, 0, 0));
  const int middle = (band.top + band.bottom) / 2;
  const int right = band.right - ScalePixels(100);
  RECT title{band.left + ScalePixels(12), band.top, right, middle};
  const HGDIOBJ old_font = ::SelectObject(dc, title_font_);
  ::DrawTextW(dc, W(page->Title()), -1, &title,
              DT_SINGLELINE | DT_BOTTOM | DT_LEFT | DT_END_ELLIPSIS | DT_NOPREFIX);
  RECT subtitle{band.left + ScalePixels(26), middle + ScalePixels(3), right, band.bottom};
  ::SelectObject(dc, subtitle_font_);
  ::DrawTextW(dc, W(page->Subtitle()), -1, &subtitle,
              DT_SINGLELINE | DT_TOP | DT_LEFT | DT_END_ELLIPSIS | DT_NOPREFIX);
  ::SelectObject(dc, old_font);
}

INT_PTR CFrameView::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_POWERBROADCAST:
      // A suspend in the middle of a conversion would stop the engine between two writes.
      SetResult(BROADCAST_QUERY_DENY);
      return TRUE;
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == IDM_ABOUTBOX) {
        frame_.OnCommand(IDM_ABOUTBOX);
        return TRUE;
      }
      return FALSE;
    case WM_CTLCOLORSTATIC:
      // The header picture sits on the white band.
      if (reinterpret_cast<HWND>(lparam) == Item(IDC_WIZ_HEADER_PICTURE)) {
        return reinterpret_cast<INT_PTR>(::GetStockObject(WHITE_BRUSH));
      }
      return FALSE;
    default:
      return CWinView::OnMessage(message, wparam, lparam);
  }
}

// ---------------------------------------------------------------------------
// The application's host
// ---------------------------------------------------------------------------

void CWinAppHost::ShowMessage(const std::u16string& text) {
  gui::MessageBox(nullptr, text, MB_OK);
}

int CWinAppHost::LogicalDpiX() {
  return ScreenDpi();
}

void CWinAppHost::RunWizard(wiz::CMainDlg& dialog) {
  CFrameView view(dialog);
  view.Run();
}

}  // namespace gui
