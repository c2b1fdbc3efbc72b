// The extended list view of the partition lists and the analysis page: a report-style
// list view with full-row selection, grid lines and a header, rows that carry an item
// value, and light stripes drawn on every other row. A row whose value is kGroupRow
// heads the rows under it: it is drawn as a band and cannot be selected, and the
// stripes start again under it.
#pragma once

#include <string>
#include <vector>

#include "app/win32/window.h"

namespace gui {

class CListViewEx {
 public:
  static constexpr LPARAM kGroupRow = -1;

  // Takes over a list view of a dialog template.
  void Attach(HWND list);
  // Creates one as a child of `parent` with control id `id` over `rect`.
  bool Create(HWND parent, int id, const RECT& rect);
  HWND hwnd() const { return list_; }

  void AddColumn(const std::u16string& title, int width_pixels);
  void RemoveColumns();
  // A small-icon image list of 16 x 16 icons from the icon resources; -1 in
  // AddRow's image means none.
  void SetIcons(const std::vector<int>& icon_ids);
  // Appends a row: its cells left to right, its item value and its image.
  void AddRow(const std::vector<std::u16string>& cells, LPARAM value, int image = -1);
  void Clear();
  int Count() const;
  // The item value of the selected row, or -1.
  LPARAM Selected() const;
  // Selects the row of item value `value` (not a group row) and scrolls it into view;
  // the parent hears of it as of a click. False when there is no such row.
  bool Select(LPARAM value);
  // The row the user (or Select) chose last, from the parent's LVN_ITEMCHANGED; and,
  // when no row is selected any more, that row selected again.
  void NoteChoice(LPARAM value) { chosen_ = value; }
  void KeepChoice();
  // Answers this list's custom draw of the stripes and the group rows; call from the
  // parent's WM_NOTIFY. True when the notification was that (the result is set).
  bool OnCustomDraw(HWND dialog, const NMHDR* header) const;
  // Answers this list's LVN_ITEMCHANGING: true (the result set) when the change would
  // select a group row, which is refused.
  bool RefusesChange(HWND dialog, const NMHDR* header) const;

 private:
  bool IsGroupRow(int row) const;
  bool IsStriped(int row) const;

  HWND list_ = nullptr;
  HIMAGELIST images_ = nullptr;
  int columns_ = 0;
  std::vector<int> groups_;  // the group rows, in order
  LPARAM chosen_ = kGroupRow;  // none yet
};

}  // namespace gui
