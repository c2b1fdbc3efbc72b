// The command line's view of a running conversion: the receiver of the progress
// object's notifications, drawing a progress bar (or plain lines), passing a cancel
// request on when the engine allows it, and printing the outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/platform.h"

class IProgress;

namespace cli {

// The report text of a failed conversion, as the report dialog builds it.
std::u16string BuildReportText(int info_code, const char16_t* report);

class ProgressView final : public plat::MessageReceiver {
 public:
  // terminal: one updating bar line; otherwise a plain line per change.
  ProgressView(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
  ProgressView(const ProgressView&) = delete;
  ProgressView& operator=(const ProgressView&) = delete;
  ~ProgressView() = default;

  // Runs on the conversion's worker thread: the notification is a synchronous call.
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override;

  // The rest is for the main thread.
  // The user confirmed cancelling; it reaches the engine with the next notification
  // that finds cancelling allowed.
  void WantCancel();
  bool CancelWanted() const { return cancel_wanted_; }
  // While a question is open the bar is not redrawn, so it cannot overwrite it.
  void BeginQuestion(std::string_view question);
  void EndQuestion();
  // A line of its own, below the bar.
  void Message(std::string_view line);

  bool IsFinished() const { return finished_; }
  int GetInfoCode() const { return info_code_; }

 private:
  void HandleProgress(IProgress* progress);
  void ShowResult(IProgress* progress);
  void Draw();
  void ClearBar();
  void WriteLine(std::string_view line);

  std::ostream& out_;
  const bool terminal_;
  std::atomic<bool> cancel_wanted_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> info_code_{0};

  // Guarded by mutex_: what is on the screen and what the engine last said.
  std::mutex mutex_;
  int shown_percent_ = 0;
  std::string stage_text_;
  bool cancel_allowed_ = true;
  // Cancelling was turned off by the engine, not by the hand-over: from then on the
  // engine writes to the volume, and a cancel request can stop it only at a point
  // where it allows cancelling again.
  bool writing_begun_ = false;
  bool handed_over_ = false;   // the view turned cancelling off after passing a request
  bool cancel_asked_ = false;  // the user asked to cancel (passed on or not)
  bool bar_drawn_ = false;
  bool question_open_ = false;
};

}  // namespace cli
