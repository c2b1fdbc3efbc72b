// The file scan (dialog 134): walks the mounted volume through the file API on a
// worker thread and lists what FAT32 cannot hold: compressed and encrypted files and
// directories, files of 4 GiB or more.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "app/Dialog.h"
#include "app/Services.h"

namespace wiz {

class AnalysisResult;

// The walk, apart from its dialog so that its rules can be tested on their own.
class CFileScan {
 public:
  // `stop` is tested before each entry; `on_progress` (may be empty) is called with
  // the count of entries visited when more than 999 ms passed since the last call.
  CFileScan(IServices& services, AnalysisResult& result, const std::atomic<bool>& stop);

  // Walks the directory ("X:" for the whole volume) and everything below it.
  void Walk(const std::u16string& directory);
  std::int64_t Visited() const { return visited_; }

  // Called on the walking thread at most once a second.
  void SetProgressCallback(void (*callback)(void* context, std::int64_t visited), void* context) {
    callback_ = callback;
    context_ = context;
  }

 private:
  void Visit(const std::u16string& directory, const FindData& entry);
  void MaybeReportProgress();

  IServices& services_;
  AnalysisResult& result_;
  const std::atomic<bool>& stop_;
  std::int64_t visited_ = 0;
  std::uint32_t last_update_ = 0;
  void (*callback_)(void*, std::int64_t) = nullptr;
  void* context_ = nullptr;
};

// The private message that carries the scan's progress to its dialog.
inline constexpr std::uint32_t kMsgScanProgress = 0x08D1;

class CAnalysePartitionDlg : public CDialog {
 public:
  CAnalysePartitionDlg(IServices& services, AnalysisResult& result, char16_t letter);
  ~CAnalysePartitionDlg() override;

  int TemplateId() const override;
  void OnInitDialog() override;
  // IDCANCEL: stops the worker, waits for it, ends with kIdCancel.
  void OnCommand(int control) override;
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override;
  // F1: the help, while the walk goes on.
  void OnHelp() override;

  bool Failed() const { return failed_; }
  // Waits for the worker (tests; the dialog itself waits only on Cancel).
  void JoinWorker();

 private:
  void Work();
  static void OnProgress(void* context, std::int64_t visited);

  IServices& services_;
  AnalysisResult& result_;
  char16_t letter_;
  std::atomic<std::int64_t> total_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace wiz
