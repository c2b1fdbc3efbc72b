// The execution page of the FAT-to-NTFS direction: the system's converter runs on a
// worker thread, its output is shown as it arrives, and its exit code becomes the
// page's last word.
#include <utility>

#include "app/FatToNtfsPages.h"
#include "app/Services.h"
#include "app/Strings.h"
#include "app/WizState.h"
#include "app/res/resource.h"

namespace wiz {

namespace {

constexpr const char16_t* kSeparator = u"\r\n---------------------------\r\n";

class CSystemConvertRunner final : public IConvertRunner {
 public:
  void Run(char16_t letter, const std::u16string& label, ConvertOutputCallback callback,
           void* context) override {
    ConvertFatVolume(letter, label, callback, context);
  }
  void Stop() override { StopSystemConvert(); }
};

}  // namespace

IConvertRunner& SystemConvertRunner() {
  static CSystemConvertRunner runner;
  return runner;
}

CExecuteCnvToNtfs::CExecuteCnvToNtfs(WizardState& state, IServices& services,
                                     std::shared_ptr<const SelectedFatVolume> selected,
                                     IConvertRunner& runner)
    : CWizPage(IDD_EXECUTE_CNV_TO_NTFS, state, services), selected_(std::move(selected)), runner_(runner) {}

CExecuteCnvToNtfs::~CExecuteCnvToNtfs() {
  JoinWorker();
}

void CExecuteCnvToNtfs::OnSetActive() {
  JoinWorker();
  finished_ = false;
  FrameView()->SetText(IDC_WIZ_NEXT, u"(&N)下一步");
  FrameView()->Enable(IDC_WIZ_NEXT, false);
  FrameView()->Enable(IDC_WIZ_BACK, false);
  ShowStatus(u" ");
  FrameView()->SetFocus(IDC_WIZ_HELP);
  output_ = String(IDS_CNV_RUNNING);
  output_ += kSeparator;
  View()->SetText(IDC_CNV_OUTPUT, output_);
  {
    const std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_.clear();
  }
  const char16_t letter = selected_->letter;
  const std::u16string label = selected_->label;
  worker_ = std::thread([this, letter, label] { runner_.Run(letter, label, &OnConvertOutput, this); });
}

void CExecuteCnvToNtfs::OnDestroyPage() {
  if (!finished_) runner_.Stop();
  JoinWorker();
}

void CExecuteCnvToNtfs::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

// On the worker thread: the page's window takes the output on its own thread.
void CExecuteCnvToNtfs::OnConvertOutput(const ConvertOutput& output, void* page) {
  auto* self = static_cast<CExecuteCnvToNtfs*>(page);
  {
    const std::lock_guard<std::mutex> lock(self->pending_mutex_);
    self->pending_.push_back(output);
  }
  self->View()->Post(WM_CNV_OUTPUT, 0, 0);
}

std::intptr_t CExecuteCnvToNtfs::OnMessage(std::uint32_t message, std::uintptr_t /*wparam*/,
                                           std::intptr_t /*lparam*/) {
  if (message != WM_CNV_OUTPUT) return 0;
  std::deque<ConvertOutput> arrived;
  {
    const std::lock_guard<std::mutex> lock(pending_mutex_);
    arrived.swap(pending_);
  }
  for (const ConvertOutput& output : arrived) ShowOutput(output);
  return 0;
}

void CExecuteCnvToNtfs::ShowOutput(const ConvertOutput& output) {
  // After a stop by the user the page has said its last word.
  if (finished_) return;
  if (!output.text.empty()) {
    // The text starts again rather than growing without end.
    if (output_.size() >= kRestartChars) {
      output_ = String(IDS_CNV_RUNNING);
      output_ += kSeparator;
      View()->SetText(IDC_CNV_OUTPUT, output_);
    }
    output_ += output.text;
    View()->AppendText(IDC_CNV_OUTPUT, output.text);
  }
  if (output.finished != 0) Finish(output.exit_code);
}

void CExecuteCnvToNtfs::Finish(std::uint32_t exit_code) {
  finished_ = true;
  FrameView()->Enable(IDC_WIZ_NEXT, true);
  FrameView()->SetText(IDC_WIZ_NEXT, u"(&F)完成");
  if (exit_code != 1) {
    View()->ShowMessage(ConvertExitMessage(exit_code), u"", kMbOk);
    ShowStatus(String(IDS_FINISH_HINT));
    return;
  }
  const char16_t letter = selected_->letter;
  const bool dismounted = Services().DismountVolume(letter);
  if (JudgeExitOne(dismounted, letter == Services().GetSystemDriveLetter()) ==
      ExitOneOutcome::kInvalidFileSystem) {
    View()->ShowMessage(kInvalidFileSystemMessage, u"", kMbOk);
    ShowStatus(String(IDS_FINISH_HINT));
    return;
  }
  if (View()->ShowMessage(String(IDS_CNV_RESTART_QUESTION), u"", kMbYesNo) == kIdYes) {
    if (!Services().RestartComputer()) View()->ShowMessage(String(IDS_CNV_RESTART_BY_HAND), u"", kMbOk);
    return;
  }
  ShowStatus(String(IDS_FINISH_HINT));
}

void CExecuteCnvToNtfs::ShowStatus(const std::u16string& text) {
  View()->SetText(IDC_CNV_STATUS, text);
}

int CExecuteCnvToNtfs::OnWizardNext() {
  JoinWorker();
  State().reload_ntfs_list = true;
  State().reload_fat_list = true;
  return IDD_WELCOME_USE;
}

int CExecuteCnvToNtfs::OnCancelPage() {
  // Finished: the frame closes the wizard, as on any last page.
  if (finished_) return 0;
  if (View()->ShowMessage(String(IDS_CANCEL_QUESTION), u"", kMbYesNo | kMbIconQuestion) != kIdYes) return 1;
  runner_.Stop();
  FrameView()->Enable(IDC_WIZ_NEXT, true);
  FrameView()->SetText(IDC_WIZ_NEXT, u"(&F)完成");
  View()->ShowMessage(String(IDS_CNV_CANCELLED), u"", kMbOk);
  finished_ = true;
  return 1;
}

int CExecuteCnvToNtfs::GetNextPageId() {
  return IDD_WELCOME_USE;
}

int CExecuteCnvToNtfs::GetBackPageId() {
  return IDD_WELCOME_USE;
}

}  // namespace wiz
