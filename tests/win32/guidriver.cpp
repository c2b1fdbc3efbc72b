// The wizard's test driver: finds Quillon's windows and sends them what a click, a
// tick or a row selection sends, reads their texts, and waits for pages, message boxes
// and dialogs. One command per run, so that a script can take a screenshot between
// two steps:
//
//   guidriver wait-page ID [SECONDS]         the frame shows the page of template ID
//   guidriver click ID                       a click on button ID (page first, then frame)
//   guidriver check ID                       a click on check box or radio button ID
//   guidriver select ID ROW                  selects row ROW of list view ID on the page
//   guidriver rows ID                        the rows of list view ID, one a line
//   guidriver selected ID                    the index of the selected row of list view ID (-1: none)
//   guidriver key ID up|down|home            that key pressed on control ID
//   guidriver wait-row ID TEXT [SECONDS]     a row of list view ID contains TEXT: prints its index
//   guidriver text ID                        the text of control ID (page first, then frame)
//   guidriver enabled ID                     "1" or "0"
//   guidriver wait-text ID TEXT [SECONDS]    control ID's text contains TEXT
//   guidriver shows-end ID                   rich edit ID shows its last line: prints its
//                                            first visible line, its number of lines and
//                                            where the last one begins in its window
//   guidriver wait-box [SECONDS]             a message box is open: prints its text
//   guidriver answer yes|no|ok|cancel        presses that button of the message box
//   guidriver wait-dialog CAPTION [SECONDS]  a dialog with that caption is open
//   guidriver dialog-text CAPTION ID         the text of control ID of that dialog
//   guidriver dialog-click CAPTION ID        a click on button ID of that dialog
//   guidriver menu ID                        the frame's system menu command ID (About: 16)
//   guidriver wait-closed [SECONDS]          no window of the wizard is left
//   guidriver windows                        lists the wizard's windows (for debugging)
//
// Exit status 0 when the command did what it says, 1 when it timed out or found
// nothing, 2 for wrong usage. Texts are printed as UTF-8.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kNext = 1000;
constexpr int kBack = 1005;
constexpr int kHelp = 1002;
constexpr int kMessageText = 0xFFFF;

void Print(const std::wstring& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
  out += '\n';
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
              nullptr);
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  ::GetClassNameW(window, name, 64);
  return name;
}

// WM_GETTEXT, which the system carries between processes.
std::wstring TextOf(HWND window) {
  if (window == nullptr) return L"";
  DWORD_PTR length = 0;
  if (!::SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return L"";
  std::vector<wchar_t> text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  ::SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                        SMTO_ABORTIFHUNG, 5000, &copied);
  return text.data();
}

bool IsDialog(HWND window) {
  return ClassOf(window) == L"#32770";
}

// The frame: the dialog with the wizard's Next, Back and Help buttons.
BOOL CALLBACK FindFrame(HWND window, LPARAM data) {
  if (!IsDialog(window) || !::IsWindowVisible(window)) return TRUE;
  if (::GetDlgItem(window, kNext) && ::GetDlgItem(window, kBack) && ::GetDlgItem(window, kHelp)) {
    *reinterpret_cast<HWND*>(data) = window;
    return FALSE;
  }
  return TRUE;
}
HWND Frame() {
  HWND found = nullptr;
  ::EnumWindows(&FindFrame, reinterpret_cast<LPARAM>(&found));
  return found;
}

// The frame's visible page: its child dialog, whose control id is the page's id.
HWND Page(HWND frame) {
  if (frame == nullptr) return nullptr;
  for (HWND child = ::GetWindow(frame, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    if (IsDialog(child) && ::IsWindowVisible(child)) return child;
  }
  return nullptr;
}

DWORD ProcessOf(HWND window) {
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  return process;
}

// Top-level dialogs other than the frame (of any process: a second start's message
// box has none).
struct DialogSearch {
  HWND frame = nullptr;
  std::vector<HWND> found;
};
BOOL CALLBACK FindDialogs(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<DialogSearch*>(data);
  if (window != search->frame && IsDialog(window) && ::IsWindowVisible(window)) {
    search->found.push_back(window);
  }
  return TRUE;
}
std::vector<HWND> Dialogs() {
  DialogSearch search;
  search.frame = Frame();
  ::EnumWindows(&FindDialogs, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND MessageBoxWindow() {
  for (HWND dialog : Dialogs()) {
    if (::GetDlgItem(dialog, kMessageText)) return dialog;
  }
  return nullptr;
}

HWND DialogByCaption(const std::wstring& caption) {
  for (HWND dialog : Dialogs()) {
    if (TextOf(dialog) == caption) return dialog;
  }
  return nullptr;
}

// Control `id` of the page, or of the frame when the page has none.
HWND Control(int id, HWND* parent) {
  const HWND frame = Frame();
  const HWND page = Page(frame);
  if (page && ::GetDlgItem(page, id)) {
    *parent = page;
    return ::GetDlgItem(page, id);
  }
  if (frame && ::GetDlgItem(frame, id)) {
    *parent = frame;
    return ::GetDlgItem(frame, id);
  }
  return nullptr;
}

// What a click on a button sends its dialog.
void Click(HWND parent, HWND button) {
  ::PostMessageW(parent, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(button), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
}

template <typename Condition>
bool WaitFor(double seconds, Condition condition) {
  const DWORD until = ::GetTickCount() + static_cast<DWORD>(seconds * 1000);
  for (;;) {
    if (condition()) return true;
    if (static_cast<LONG>(::GetTickCount() - until) > 0) return false;
    ::Sleep(100);
  }
}

// Memory in the wizard's process for the list view's messages, which carry pointers.
class Remote {
 public:
  Remote(HWND window, std::size_t size) : size_(size) {
    process_ =
        ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, ProcessOf(window));
    if (process_) address_ = ::VirtualAllocEx(process_, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
  }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  ~Remote() {
    if (address_) ::VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
    if (process_) ::CloseHandle(process_);
  }
  bool ok() const { return address_ != nullptr; }
  char* at(std::size_t offset) const { return static_cast<char*>(address_) + offset; }
  bool Write(std::size_t offset, const void* data, std::size_t size) const {
    SIZE_T done = 0;
    return offset + size <= size_ && ::WriteProcessMemory(process_, at(offset), data, size, &done);
  }
  bool Read(std::size_t offset, void* data, std::size_t size) const {
    SIZE_T done = 0;
    return offset + size <= size_ && ::ReadProcessMemory(process_, at(offset), data, size, &done);
  }

 private:
  HANDLE process_ = nullptr;
  void* address_ = nullptr;
  std::size_t size_;
};

std::vector<std::wstring> Rows(HWND list) {
  std::vector<std::wstring> rows;
  const auto count = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  const HWND header = reinterpret_cast<HWND>(::SendMessageW(list, LVM_GETHEADER, 0, 0));
  const int columns = header ? static_cast<int>(::SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 1;
  Remote remote(list, sizeof(LVITEMW) + 1024 * sizeof(wchar_t));
  if (!remote.ok()) return rows;
  for (int row = 0; row < count; ++row) {
    std::wstring line;
    for (int column = 0; column < columns; ++column) {
      LVITEMW item{};
      item.iSubItem = column;
      item.pszText = reinterpret_cast<wchar_t*>(remote.at(sizeof(LVITEMW)));
      item.cchTextMax = 1024;
      remote.Write(0, &item, sizeof item);
      ::SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(remote.at(0)));
      std::vector<wchar_t> text(1025, L'\0');
      remote.Read(sizeof(LVITEMW), text.data(), 1024 * sizeof(wchar_t));
      if (column > 0) line += L"\t";
      line += text.data();
    }
    rows.push_back(line);
  }
  return rows;
}

// Selects the row as a click does: the list view tells its parent through LVN_ITEMCHANGED.
bool SelectRow(HWND list, int row) {
  Remote remote(list, sizeof(LVITEMW));
  if (!remote.ok()) return false;
  LVITEMW item{};
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = LVIS_SELECTED | LVIS_FOCUSED;
  remote.Write(0, &item, sizeof item);
  return ::SendMessageW(list, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(remote.at(0))) != 0;
}

int Number(const wchar_t* text) {
  return static_cast<int>(std::wcstol(text, nullptr, 10));
}

double Seconds(int argc, wchar_t** argv, int at, double fallback) {
  return argc > at ? std::wcstod(argv[at], nullptr) : fallback;
}

int Run(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring command = argv[1];
  if (command == L"wait-page" && argc >= 3) {
    const int id = Number(argv[2]);
    if (WaitFor(Seconds(argc, argv, 3, 20), [&] {
          const HWND page = Page(Frame());
          return page && ::GetDlgCtrlID(page) == id;
        })) {
      return 0;
    }
    const HWND page = Page(Frame());
    Print(L"the frame shows page " + std::to_wstring(page ? ::GetDlgCtrlID(page) : 0));
    return 1;
  }
  if ((command == L"click" || command == L"check") && argc >= 3) {
    HWND parent = nullptr;
    const HWND control = Control(Number(argv[2]), &parent);
    if (control == nullptr) return 1;
    if (command == L"check") {
      const bool radio = (::GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK) == BS_AUTORADIOBUTTON;
      const LRESULT state = ::SendMessageW(control, BM_GETCHECK, 0, 0);
      // A radio button of a group is checked alone, as the system does on a click.
      if (radio) {
        for (HWND other = ::GetWindow(parent, GW_CHILD); other; other = ::GetWindow(other, GW_HWNDNEXT)) {
          if ((::GetWindowLongW(other, GWL_STYLE) & BS_TYPEMASK) == BS_AUTORADIOBUTTON) {
            ::SendMessageW(other, BM_SETCHECK, BST_UNCHECKED, 0);
          }
        }
      }
      ::SendMessageW(control, BM_SETCHECK, radio || state != BST_CHECKED ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    Click(parent, control);
    return 0;
  }
  if (command == L"select" && argc >= 4) {
    HWND parent = nullptr;
    const HWND list = Control(Number(argv[2]), &parent);
    return list && SelectRow(list, Number(argv[3])) ? 0 : 1;
  }
  if (command == L"selected" && argc >= 3) {
    HWND parent = nullptr;
    const HWND list = Control(Number(argv[2]), &parent);
    if (list == nullptr) return 1;
    Print(std::to_wstring(::SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED)));
    return 0;
  }
  if (command == L"key" && argc >= 4) {
    HWND parent = nullptr;
    const HWND control = Control(Number(argv[2]), &parent);
    const std::wstring which = argv[3];
    const WPARAM key = which == L"up" ? VK_UP : which == L"down" ? VK_DOWN : which == L"home" ? VK_HOME : 0;
    if (control == nullptr || key == 0) return 1;
    ::SendMessageW(control, WM_KEYDOWN, key, 1);
    ::SendMessageW(control, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
    return 0;
  }
  if (command == L"rows" && argc >= 3) {
    HWND parent = nullptr;
    const HWND list = Control(Number(argv[2]), &parent);
    if (list == nullptr) return 1;
    for (const std::wstring& row : Rows(list)) Print(row);
    return 0;
  }
  if (command == L"wait-row" && argc >= 4) {
    const std::wstring want = std::wstring(argv[3]);
    int found = -1;
    if (WaitFor(Seconds(argc, argv, 4, 20), [&] {
          HWND parent = nullptr;
          const HWND list = Control(Number(argv[2]), &parent);
          if (list == nullptr) return false;
          const std::vector<std::wstring> rows = Rows(list);
          for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].find(want) != std::wstring::npos) found = static_cast<int>(i);
          }
          return found >= 0;
        })) {
      Print(std::to_wstring(found));
      return 0;
    }
    return 1;
  }
  if ((command == L"text" || command == L"enabled") && argc >= 3) {
    HWND parent = nullptr;
    const HWND control = Control(Number(argv[2]), &parent);
    if (control == nullptr) return 1;
    Print(command == L"text" ? TextOf(control) : (::IsWindowEnabled(control) ? L"1" : L"0"));
    return 0;
  }
  if (command == L"wait-text" && argc >= 4) {
    const std::wstring want = std::wstring(argv[3]);
    std::wstring seen;
    if (WaitFor(Seconds(argc, argv, 4, 20), [&] {
          HWND parent = nullptr;
          seen = TextOf(Control(Number(argv[2]), &parent));
          return seen.find(want) != std::wstring::npos;
        })) {
      return 0;
    }
    Print(L"the text is: " + seen);
    return 1;
  }
  if (command == L"shows-end" && argc >= 3) {
    HWND parent = nullptr;
    const HWND control = Control(Number(argv[2]), &parent);
    if (control == nullptr) return 1;
    const auto first = static_cast<int>(::SendMessageW(control, EM_GETFIRSTVISIBLELINE, 0, 0));
    const auto count = static_cast<int>(::SendMessageW(control, EM_GETLINECOUNT, 0, 0));
    const LRESULT last_start = ::SendMessageW(control, EM_LINEINDEX, static_cast<WPARAM>(count - 1), 0);
    // A rich edit writes the character's place to a POINTL that wParam points to.
    Remote remote(control, sizeof(POINTL));
    POINTL place{-1, -1};
    if (!remote.ok() || last_start < 0) return 1;
    remote.Write(0, &place, sizeof place);
    ::SendMessageW(control, EM_POSFROMCHAR, reinterpret_cast<WPARAM>(remote.at(0)), last_start);
    remote.Read(0, &place, sizeof place);
    RECT client{};
    ::GetClientRect(control, &client);
    Print(L"first visible line " + std::to_wstring(first) + L" of " + std::to_wstring(count) +
          L", the last begins at y " + std::to_wstring(place.y) + L" of " + std::to_wstring(client.bottom));
    return place.y >= 0 && place.y < client.bottom ? 0 : 1;
  }
  if (command == L"wait-box") {
    HWND box = nullptr;
    if (!WaitFor(Seconds(argc, argv, 2, 20), [&] { return (box = MessageBoxWindow()) != nullptr; })) return 1;
    Print(TextOf(::GetDlgItem(box, kMessageText)));
    return 0;
  }
  if (command == L"answer" && argc >= 3) {
    const HWND box = MessageBoxWindow();
    if (box == nullptr) return 1;
    const std::wstring which = argv[2];
    const int id = which == L"yes" ? IDYES : which == L"no" ? IDNO : which == L"cancel" ? IDCANCEL : IDOK;
    const HWND button = ::GetDlgItem(box, id);
    if (button == nullptr) return 1;
    Click(box, button);
    return 0;
  }
  if (command == L"wait-dialog" && argc >= 3) {
    const std::wstring caption = std::wstring(argv[2]);
    return WaitFor(Seconds(argc, argv, 3, 20), [&] { return DialogByCaption(caption) != nullptr; }) ? 0 : 1;
  }
  if ((command == L"dialog-text" || command == L"dialog-click") && argc >= 4) {
    const HWND dialog = DialogByCaption(std::wstring(argv[2]));
    const HWND control = dialog ? ::GetDlgItem(dialog, Number(argv[3])) : nullptr;
    if (control == nullptr) return 1;
    if (command == L"dialog-text") {
      Print(TextOf(control));
    } else {
      Click(dialog, control);
    }
    return 0;
  }
  if (command == L"menu" && argc >= 3) {
    const HWND frame = Frame();
    if (frame == nullptr) return 1;
    ::PostMessageW(frame, WM_SYSCOMMAND, static_cast<WPARAM>(Number(argv[2])), 0);
    return 0;
  }
  if (command == L"wait-closed") {
    return WaitFor(Seconds(argc, argv, 2, 20),
                   [] { return Frame() == nullptr && MessageBoxWindow() == nullptr; })
               ? 0
               : 1;
  }
  if (command == L"windows") {
    const HWND frame = Frame();
    const HWND page = Page(frame);
    Print(L"frame " + std::to_wstring(reinterpret_cast<UINT_PTR>(frame)) + L" page " +
          std::to_wstring(page ? ::GetDlgCtrlID(page) : 0));
    for (HWND dialog : Dialogs()) Print(L"dialog \"" + TextOf(dialog) + L"\"");
    return 0;
  }
  return 2;
}

}  // namespace

// The arguments as the system's UTF-16 command line has them (the narrow ones are in
// the ANSI code page).
int wmain(int argc, wchar_t** argv) {
  const int status = Run(argc, argv);
  if (status == 2)
    std::fprintf(stderr, "guidriver: wrong usage (see the comment at the top of guidriver.cpp)\n");
  return status;
}
