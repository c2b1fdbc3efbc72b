// The base of every window the wizard's logic drives: a dialog made from a template,
// bound to a view (app/view.h) once its window exists, told of the user's actions by
// the view.
#pragma once

#include <cstdint>

#include "app/view.h"

namespace wiz {

class CDialog {
 public:
  CDialog() = default;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;
  virtual ~CDialog() = default;

  // The dialog template the window is made from (app/res/resource.h).
  virtual int TemplateId() const = 0;

  // The window exists and its controls are there (WM_INITDIALOG). The view calls
  // Attach before it.
  virtual void OnInitDialog() {}
  // A button, check box or radio button was clicked (BN_CLICKED), or a menu command
  // came (the frame's system menu: IDM_ABOUTBOX).
  virtual void OnCommand(int /*control*/) {}
  // The selection of a list view moved to the row with this item data.
  virtual void OnListSelect(int /*control*/, std::intptr_t /*data*/) {}
  // A timer set through the view fired.
  virtual void OnTimer(int /*id*/) {}
  // A message that the view does not handle itself: messages posted with IView::Post,
  // WM_CONVERT_PROGRESS through IView::NotifyWindow.
  virtual std::intptr_t OnMessage(std::uint32_t /*message*/, std::uintptr_t /*wparam*/,
                                  std::intptr_t /*lparam*/) {
    return 0;
  }
  // F1.
  virtual void OnHelp() {}

  void Attach(IView* view) { view_ = view; }
  IView* View() const { return view_; }

 private:
  IView* view_ = nullptr;
};

}  // namespace wiz
