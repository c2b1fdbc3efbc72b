// The extended list view of the partition lists and the analysis page: a report-style
// list view with full-row selection, grid lines and a header, rows that carry an item
// value, and light stripes drawn on every other row.
#pragma once

#include <string>
#include <vector>

#include "app/win32/window.h"

namespace gui {

class CListViewEx {
 public:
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
  // Answers the custom draw of the stripes; call from the parent's WM_NOTIFY.
  // TRUE when the notification was the list's custom draw (the result is set).
  static bool OnCustomDraw(HWND dialog, const NMHDR* header);

 private:
  HWND list_ = nullptr;
  HIMAGELIST images_ = nullptr;
  int columns_ = 0;
};

}  // namespace gui
