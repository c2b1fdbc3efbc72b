// Decrypt and decompress (dialog 137): removes EFS encryption or NTFS compression
// from every path of one list of the scan's findings, on a worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Dialog.h"

namespace wiz {

class AnalysisResult;
class IServices;

enum class DecryptMode { kDecrypt, kDecompress };

// The private messages of the worker: progress, and the end of a run with failures.
// (WM_DECRYPT_FINISHED ends a run in which every path succeeded.)
inline constexpr std::uint32_t kMsgDecryptProgress = 0x08D6;
inline constexpr std::uint32_t kMsgDecryptFailures = 0x08D7;
inline constexpr std::uint32_t kMsgDecryptDiskFull = 0x08D8;

class CDecryptAndDecompressDlg : public CDialog {
 public:
  CDecryptAndDecompressDlg(IServices& services, const AnalysisResult& result, DecryptMode mode);
  ~CDecryptAndDecompressDlg() override;

  int TemplateId() const override;
  void OnInitDialog() override;
  // IDCANCEL: stops the worker if it runs, waits for it, closes.
  void OnCommand(int control) override;
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override;

  // The paths that failed, in processing order (after the worker ended).
  std::vector<std::u16string> FailedPaths();
  void JoinWorker();

 private:
  void Work();
  // One path: 1 done, 0 failed, -1 the disk is full (the run stops).
  int Process(const std::u16string& path);

  IServices& services_;
  const AnalysisResult& result_;
  DecryptMode mode_;
  std::atomic<bool> stop_{false};
  std::atomic<int> index_{0};
  std::atomic<int> count_{0};
  std::mutex failed_mutex_;
  std::vector<std::u16string> failed_;
  std::thread worker_;
};

}  // namespace wiz
