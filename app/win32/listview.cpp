// The extended list view.
#include "app/win32/listview.h"

#include <commctrl.h>

namespace gui {

void CListViewEx::Attach(HWND list) {
  list_ = list;
  ListView_SetExtendedListViewStyle(list_, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_DOUBLEBUFFER);
}

bool CListViewEx::Create(HWND parent, int id, const RECT& rect) {
  const HWND list = ::CreateWindowExW(
      WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
      WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
      rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
  if (list == nullptr) return false;
  ::SendMessageW(list, WM_SETFONT, ::SendMessageW(parent, WM_GETFONT, 0, 0), FALSE);
  Attach(list);
  return true;
}

void CListViewEx::AddColumn(const std::u16string& title, int width_pixels) {
  LVCOLUMNW column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
  column.pszText = const_cast<wchar_t*>(W(title));
  column.cx = ScalePixels(width_pixels);
  column.iSubItem = columns_;
  ListView_InsertColumn(list_, columns_, &column);
  ++columns_;
}

void CListViewEx::RemoveColumns() {
  while (columns_ > 0) ListView_DeleteColumn(list_, --columns_);
}

void CListViewEx::SetIcons(const std::vector<int>& icon_ids) {
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  images_ = ImageList_Create(size, size, ILC_COLOR32 | ILC_MASK, static_cast<int>(icon_ids.size()), 0);
  for (const int id : icon_ids) {
    const auto icon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                                                      IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    ImageList_AddIcon(images_, icon);
    if (icon) ::DestroyIcon(icon);
  }
  ListView_SetImageList(list_, images_, LVSIL_SMALL);
}

void CListViewEx::AddRow(const std::vector<std::u16string>& cells, LPARAM value, int image) {
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_PARAM | (image >= 0 ? LVIF_IMAGE : 0);
  item.iItem = Count();
  item.pszText = const_cast<wchar_t*>(cells.empty() ? L"" : W(cells[0]));
  item.lParam = value;
  item.iImage = image;
  const int row = ListView_InsertItem(list_, &item);
  for (std::size_t i = 1; i < cells.size(); ++i) {
    ListView_SetItemText(list_, row, static_cast<int>(i), const_cast<wchar_t*>(W(cells[i])));
  }
}

void CListViewEx::Clear() {
  ListView_DeleteAllItems(list_);
}

int CListViewEx::Count() const {
  return ListView_GetItemCount(list_);
}

LPARAM CListViewEx::Selected() const {
  const int row = ListView_GetNextItem(list_, -1, LVNI_SELECTED);
  if (row < 0) return -1;
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  ListView_GetItem(list_, &item);
  return item.lParam;
}

bool CListViewEx::OnCustomDraw(HWND dialog, const NMHDR* header) {
  if (header->code != NM_CUSTOMDRAW) return false;
  wchar_t name[32] = {};
  ::GetClassNameW(header->hwndFrom, name, 32);
  if (::lstrcmpiW(name, WC_LISTVIEWW) != 0) return false;
  auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(const_cast<NMHDR*>(header));
  LRESULT result = CDRF_DODEFAULT;
  if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) {
    result = CDRF_NOTIFYITEMDRAW;
  } else if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
    // Every other row a light stripe, so that long rows are read across easily.
    if (draw->nmcd.dwItemSpec % 2 == 1) draw->clrTextBk = RGB(242, 241, 246);
    result = CDRF_NEWFONT;
  }
  ::SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
  return true;
}

}  // namespace gui
