// Decrypt and decompress: one list of the findings, path by path, on a worker thread.
#include "app/DecryptAndDecompressDlg.h"

#include "app/AnalysisResult.h"
#include "app/Services.h"
#include "app/Strings.h"
#include "app/res/resource.h"
#include "engine/core/log.h"
#include "platform/platform.h"

namespace wiz {

namespace {

// The path as the log's narrow text, at most 260 bytes as a Windows path.
std::string LogPath(const std::u16string& path) {
  std::string narrow = plat::Utf16ToAnsi(path);
  if (narrow.size() > 260) narrow.resize(260);
  return narrow;
}

}  // namespace

CDecryptAndDecompressDlg::CDecryptAndDecompressDlg(IServices& services, const AnalysisResult& result,
                                                   DecryptMode mode)
    : services_(services), result_(result), mode_(mode) {}

CDecryptAndDecompressDlg::~CDecryptAndDecompressDlg() {
  stop_ = true;
  JoinWorker();
}

int CDecryptAndDecompressDlg::TemplateId() const {
  return IDD_DECRYPT_AND_DECOMPRESS;
}

void CDecryptAndDecompressDlg::OnInitDialog() {
  const bool decrypt = mode_ == DecryptMode::kDecrypt;
  View()->SetCaption(decrypt ? u"解密文件" : u"解压文件");
  View()->SetText(IDC_DD_TEXT, String(decrypt ? IDS_DECRYPTING : IDS_DECOMPRESSING));
  View()->Show(IDC_DD_FAILED_LIST, false);
  worker_ = std::thread([this] { Work(); });
}

void CDecryptAndDecompressDlg::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

std::vector<std::u16string> CDecryptAndDecompressDlg::FailedPaths() {
  std::lock_guard<std::mutex> lock(failed_mutex_);
  return failed_;
}

int CDecryptAndDecompressDlg::Process(const std::u16string& path) {
  // A read-only file cannot be changed: the bit is cleared for the work and set again
  // afterwards, whatever the outcome.
  const std::uint32_t attributes = services_.GetFileAttributes(path);
  const bool read_only = attributes != kInvalidFileAttributes && (attributes & kAttrReadOnly) != 0;
  if (read_only) services_.SetFileAttributes(path, attributes & ~kAttrReadOnly);
  int outcome = 1;
  if (mode_ == DecryptMode::kDecrypt) {
    if (!services_.DecryptFile(path)) {
      GetLogFile()->Log("%s: Failed to decrypt files. [%d]%s", SRCPOS,
                        static_cast<int>(services_.GetLastError()), LogPath(path).c_str());
      outcome = 0;
    }
  } else {
    const plat::Handle file = services_.OpenForCompressionChange(path);
    if (file == plat::kInvalidHandle) {
      GetLogFile()->Log("%s: Failed to open compressed files. [%d]%s", SRCPOS,
                        static_cast<int>(services_.GetLastError()), LogPath(path).c_str());
      outcome = 0;
    } else {
      if (!services_.SetCompressionNone(file)) {
        const std::uint32_t error = services_.GetLastError();
        GetLogFile()->Log("%s: Failed to decompres files. [%d]%s", SRCPOS, static_cast<int>(error),
                          LogPath(path).c_str());
        outcome = error == kErrorDiskFull ? -1 : 0;
      }
      services_.CloseHandle(file);
    }
  }
  if (read_only) services_.SetFileAttributes(path, attributes);
  return outcome;
}

void CDecryptAndDecompressDlg::Work() {
  const std::vector<std::u16string>& paths =
      mode_ == DecryptMode::kDecrypt ? result_.Encrypted() : result_.Compressed();
  const int n = static_cast<int>(paths.size());
  count_ = n;
  std::uint32_t last_update = services_.GetTickCount();
  for (int i = 0; i < n && !stop_.load(); ++i) {
    const std::uint32_t now = services_.GetTickCount();
    if (now - last_update > 200) {
      index_ = i;
      View()->Post(kMsgDecryptProgress, 0, 0);
      last_update = now;
    }
    const int outcome = Process(paths[static_cast<std::size_t>(i)]);
    if (outcome < 0) {
      // The volume is full: decompressing the rest would only fail the same way.
      View()->Post(kMsgDecryptDiskFull, 0, 0);
      return;
    }
    if (outcome == 0) {
      std::lock_guard<std::mutex> lock(failed_mutex_);
      failed_.push_back(paths[static_cast<std::size_t>(i)]);
    }
  }
  if (stop_.load()) return;
  bool any_failed = false;
  {
    std::lock_guard<std::mutex> lock(failed_mutex_);
    any_failed = !failed_.empty();
  }
  View()->Post(any_failed ? kMsgDecryptFailures : WM_DECRYPT_FINISHED, 0, 0);
}

std::intptr_t CDecryptAndDecompressDlg::OnMessage(std::uint32_t message, std::uintptr_t /*wparam*/,
                                                  std::intptr_t /*lparam*/) {
  switch (message) {
    case kMsgDecryptProgress: {
      const int i = index_;
      const int n = count_;
      View()->SetProgress(IDC_DD_PROGRESS,
                          n > 0 ? static_cast<int>(static_cast<std::int64_t>(i) * 100 / n) : 0);
      View()->SetText(IDC_DD_STATUS_TEXT, FormatText(u"状态: %d/%d", {std::int64_t{i}, std::int64_t{n}}));
      break;
    }
    case kMsgDecryptDiskFull:
      JoinWorker();
      View()->ShowMessage(String(IDS_DISK_FULL), String(IDS_APP_NAME), kMbOk | kMbIconWarning);
      break;
    case kMsgDecryptFailures: {
      JoinWorker();
      std::u16string text;
      for (const auto& path : FailedPaths()) text += path + u"\r\n";
      View()->Show(IDC_DD_PROGRESS, false);
      View()->SetText(IDC_DD_FAILED_LIST, text);
      View()->Show(IDC_DD_FAILED_LIST, true);
      View()->SetText(IDC_DD_TEXT,
                      String(mode_ == DecryptMode::kDecrypt ? IDS_DECRYPT_BY_HAND : IDS_DECOMPRESS_BY_HAND));
      break;
    }
    case WM_DECRYPT_FINISHED:
      JoinWorker();
      View()->EndDialog(kIdOk);
      break;
    default:
      break;
  }
  return 0;
}

void CDecryptAndDecompressDlg::OnCommand(int control) {
  if (control != IDCANCEL) return;
  // The worker finishes the path it is on (never stopped inside a file operation).
  stop_ = true;
  JoinWorker();
  View()->EndDialog(kIdCancel);
}

}  // namespace wiz
