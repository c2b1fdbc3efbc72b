// The undo of a conversion cut short, offered when the wizard starts: the question for
// each volume an undo file marks, the undo on a worker thread in its own dialog
// (IDD_UNDO_CONVERSION), and the result.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "app/Dialog.h"
#include "app/Services.h"

namespace wiz {

class CUndoConversionDlg : public CDialog {
 public:
  CUndoConversionDlg(IServices& services, std::u16string file, char16_t letter);
  ~CUndoConversionDlg() override;

  int TemplateId() const override;
  void OnInitDialog() override;
  // Cancel (Esc, the close box) is not taken: an undo stopped halfway leaves the
  // volume no better than before.
  void OnCommand(int /*control*/) override {}
  void OnTimer(int id) override;
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override;

  // After the dialog ended.
  const undo::VolumeUndo& Result() const { return result_; }
  // The result's message for the user.
  std::u16string ResultText() const;

 private:
  IServices& services_;
  std::u16string file_;
  char16_t letter_;
  int seconds_ = 0;
  undo::VolumeUndo result_;  // written by the worker before it posts its end
  std::thread worker_;
};

// Asks, for each volume an undo file marks as a conversion cut short (only the volume
// of `only`, when given), whether to undo it, and undoes it in the dialog above; the
// result in a message box owned by `owner`. True when an undo ran (the NTFS list has
// changed).
bool OfferUndo(IServices& services, IView* owner, char16_t only = 0);

}  // namespace wiz
