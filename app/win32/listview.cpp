// The extended list view.
#include "app/win32/listview.h"

#include <commctrl.h>

#include <algorithm>

namespace gui {

namespace {

// The band of a group row, and the line under it.
constexpr COLORREF kGroupBand = RGB(221, 224, 234);
constexpr COLORREF kGroupLine = RGB(150, 150, 150);
constexpr COLORREF kStripe = RGB(242, 241, 246);

// The band across the whole row, its first cell's text (if any) on it.
void DrawGroupRow(HWND list, HDC dc, int row) {
  RECT band{};
  if (!ListView_GetItemRect(list, row, &band, LVIR_BOUNDS)) return;
  RECT client{};
  ::GetClientRect(list, &client);
  band.right = std::max(band.right, client.right);
  const HBRUSH fill = ::CreateSolidBrush(kGroupBand);
  ::FillRect(dc, &band, fill);
  ::DeleteObject(fill);
  const HPEN pen = ::CreatePen(PS_SOLID, 1, kGroupLine);
  const HGDIOBJ old_pen = ::SelectObject(dc, pen);
  ::MoveToEx(dc, band.left, band.bottom - 1, nullptr);
  ::LineTo(dc, band.right, band.bottom - 1);
  ::SelectObject(dc, old_pen);
  ::DeleteObject(pen);
  wchar_t text[128] = {};
  ListView_GetItemText(list, row, 0, text, 128);
  if (text[0] != L'\0') {
    RECT place = band;
    place.left += ScalePixels(6);
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
    ::DrawTextW(dc, text, -1, &place, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX | DT_END_ELLIPSIS);
  }
}

}  // namespace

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
  if (row < 0) return;
  for (std::size_t i = 1; i < cells.size(); ++i) {
    ListView_SetItemText(list_, row, static_cast<int>(i), const_cast<wchar_t*>(W(cells[i])));
  }
  // Rows are only ever added at the end: the group rows' list stays in order.
  if (value == kGroupRow) groups_.push_back(row);
}

void CListViewEx::Clear() {
  ListView_DeleteAllItems(list_);
  groups_.clear();
  chosen_ = kGroupRow;
}

void CListViewEx::KeepChoice() {
  if (chosen_ == kGroupRow || ListView_GetNextItem(list_, -1, LVNI_SELECTED) >= 0) return;
  Select(chosen_);
}

bool CListViewEx::IsGroupRow(int row) const {
  return std::binary_search(groups_.begin(), groups_.end(), row);
}

bool CListViewEx::IsStriped(int row) const {
  // The nearest group row above, or -1 for none.
  const auto above = std::lower_bound(groups_.begin(), groups_.end(), row);
  const int group = above == groups_.begin() ? -1 : *(above - 1);
  return (row - group - 1) % 2 == 1;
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

bool CListViewEx::Select(LPARAM value) {
  if (value == kGroupRow) return false;
  LVFINDINFOW find{};
  find.flags = LVFI_PARAM;
  find.lParam = value;
  const int row = ListView_FindItem(list_, -1, &find);
  if (row < 0) return false;
  ListView_SetItemState(list_, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  ListView_EnsureVisible(list_, row, FALSE);
  return true;
}

bool CListViewEx::OnCustomDraw(HWND dialog, const NMHDR* header) const {
  if (header->code != NM_CUSTOMDRAW || header->hwndFrom != list_ || list_ == nullptr) return false;
  auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(const_cast<NMHDR*>(header));
  LRESULT result = CDRF_DODEFAULT;
  if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) {
    result = CDRF_NOTIFYITEMDRAW | (groups_.empty() ? 0 : CDRF_NOTIFYPOSTPAINT);
  } else if (draw->nmcd.dwDrawStage == CDDS_POSTPAINT) {
    // The bands go over the grid lines, which the list draws after its rows.
    const int top = ListView_GetTopIndex(list_);
    const int end = top + ListView_GetCountPerPage(list_) + 1;
    for (auto row = std::lower_bound(groups_.begin(), groups_.end(), top);
         row != groups_.end() && *row <= end; ++row) {
      DrawGroupRow(list_, draw->nmcd.hdc, *row);
    }
  } else if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
    const auto row = static_cast<int>(draw->nmcd.dwItemSpec);
    if (IsGroupRow(row)) {
      result = CDRF_SKIPDEFAULT;
    } else {
      // Every other row a light stripe, so that long rows are read across easily.
      if (IsStriped(row)) draw->clrTextBk = kStripe;
      result = CDRF_NEWFONT;
    }
  }
  ::SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
  return true;
}

bool CListViewEx::RefusesChange(HWND dialog, const NMHDR* header) const {
  if (header->code != LVN_ITEMCHANGING || header->hwndFrom != list_ || list_ == nullptr) return false;
  const auto* change = reinterpret_cast<const NMLISTVIEW*>(header);
  const bool selects = (change->uChanged & LVIF_STATE) != 0 && (change->uNewState & LVIS_SELECTED) != 0 &&
                       (change->uOldState & LVIS_SELECTED) == 0;
  if (!selects || !IsGroupRow(change->iItem)) return false;
  ::SetWindowLongPtrW(dialog, DWLP_MSGRESULT, TRUE);
  return true;
}

}  // namespace gui
