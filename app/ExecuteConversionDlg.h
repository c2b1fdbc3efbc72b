// The execution page (138, a last page): runs the conversion of the selected volume on
// a worker thread with an undo file, shows its progress and elapsed time, passes
// Cancel on when the engine allows it, and ends with the success message or the report
// (and, when the conversion stopped after it overwrote NTFS data, the offer to undo it).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "app/Dialog.h"
#include "app/Strings.h"
#include "app/WizDialog.h"
#include "engine/operation/operation.h"

class IProgress;

namespace wiz {

// The report dialog's text for an information code and the engine's report text
// (null when empty).
std::u16string ConversionReportText(int info_code, const char16_t* report);

class CExecuteConversionDlg : public CWizPage {
 public:
  CExecuteConversionDlg(WizardState& state, IServices& services);
  ~CExecuteConversionDlg() override;

  void OnInitDialog() override;
  void OnSetActive() override;
  void OnDestroyPage() override;
  int OnCancelPage() override;
  int OnWizardNext() override;
  int GetNextPageId() override { return 136; }
  int GetBackPageId() override { return 136; }
  int IsLastPage() override { return 1; }
  void OnTimer(int id) override;
  // WM_CONVERT_PROGRESS, on the user-interface thread while the worker waits.
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override;

  bool IsRunning();
  bool CancelWanted() const { return cancel_wanted_; }
  int Seconds() const { return seconds_; }
  // Waits for the conversion thread (tests; the page itself waits when it starts
  // the next conversion or is destroyed).
  void JoinWorker();
  // The undo file of the last conversion; empty path when it ran without one.
  const UndoOptions& Undo() const { return undo_; }

 private:
  // The undo file, before anything is written: the undo folder beside the log when it
  // lies on another volume and has room, otherwise the user chooses to convert without
  // one (true) or not to convert (false).
  bool ChooseUndoFile(char16_t letter);
  // After the run: the undo file goes when the volume is FAT32 or nothing of its NTFS
  // was overwritten; otherwise it stays, for the undo.
  void FinishUndoFile(bool converted);
  void Work(char16_t letter);
  void HandleProgress(IProgress* progress);
  void HandleFinished(IProgress* progress);

  std::mutex progress_mutex_;
  IProgress* progress_ = nullptr;  // under progress_mutex_
  bool worker_active_ = false;     // under progress_mutex_: from the start to the end of Work
  bool cancel_wanted_ = false;
  int seconds_ = 0;
  UndoOptions undo_;  // written by the worker's conversion, read after its end
  bool use_undo_ = false;
  std::thread worker_;
};

// The report of a conversion that ended with a non-zero code (dialog 145).
class CConversionReportDlg : public CDialog {
 public:
  explicit CConversionReportDlg(IProgress* progress) : progress_(progress) {}
  int TemplateId() const override;
  void OnInitDialog() override;
  void OnCommand(int control) override;

 private:
  IProgress* progress_;
};

}  // namespace wiz
