// The command line's view of a running conversion: the receiver of the progress
// object's notifications, drawing a progress bar (or plain lines), passing a cancel
// request on when the engine allows it, and printing the outcome.
#include "cli/progressview.h"

#include <cstdio>
#include <cstring>

#include "cli/console.h"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"

namespace cli {

namespace {

constexpr std::size_t kBarCells = 20;
// A terminal of unknown size is taken to be 80 columns; one column is left free so
// that the cursor never wraps, which would break the carriage-return redraw.
constexpr std::size_t kLineColumns = 79;
// The log takes the report as narrow text of at most this many bytes.
constexpr std::size_t kReportLogBytes = 4096;
constexpr const char* kSlashLine = "///////////////////////////////////////////////";

std::string Utf8(const char16_t* text) {
  return text == nullptr ? std::string() : Utf16ToUtf8(std::u16string_view(text));
}

// The first bytes of a UTF-8 text that fit in the limit, never splitting a character.
std::string CutUtf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// A stage text shown on one line: control characters would break the redraw.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

std::string PercentText(int percent) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%3d%%", percent);
  return buffer;
}

}  // namespace

std::u16string BuildReportText(int info_code, const char16_t* report) {
  std::u16string text = Format16("当前操作己取消!\r\n信息码: %d\r\n", info_code);
  text += u"描述: ";
  text += InfoCodeMessage(info_code);
  if (report != nullptr) {
    text += u"\r\n更多信息: ";
    text += report;
  }
  return text;
}

std::intptr_t ProgressView::OnMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
  if (message != WM_CONVERT_PROGRESS || wparam == 0) return 0;
  auto* target = reinterpret_cast<NotifyTarget*>(wparam);
  if (target->progress != nullptr) HandleProgress(target->progress);
  return 0;
}

// The execution page's handler, step by step.
void ProgressView::HandleProgress(IProgress* progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  // 1. Whether a cancel request may be passed on now.
  cancel_allowed_ = progress->IsCancelAllowed() != 0;
  if (cancel_allowed_) {
    handed_over_ = false;
  } else if (!handed_over_) {
    writing_begun_ = true;
  }

  // 2. A new stage text, or else a changed percentage; never both in one
  //    notification, so the percentage is not touched by a stage-text notification.
  if (progress->IsStageTextChanged() == 0) {
    const int percent = progress->GetOverallPercent();
    if (percent != shown_percent_) {
      shown_percent_ = percent;
      Draw();
    }
  } else if (const char16_t* text = progress->GetStageText(); text != nullptr) {
    stage_text_ = OneLine(Utf8(text));
    Draw();
    progress->SetStageText(nullptr);
  }

  // 3. The end of the conversion.
  if (progress->IsFinished() != 0) ShowResult(progress);

  // 4. A waiting cancel request goes to the engine while it allows cancelling; then
  //    cancelling is off until an engine step allows it again.
  if (cancel_wanted_ && progress->IsCancelAllowed() != 0) {
    progress->RequestCancel();
    progress->SetCancelAllowed(0);
    cancel_wanted_ = false;
    cancel_allowed_ = false;
    handed_over_ = true;
    if (!finished_) {
      WriteLine(writing_begun_
                    ? "The cancel request was passed on to the engine: writing has begun, so the conversion "
                      "stops at its next safe point if one comes and otherwise finishes; what it has written "
                      "stays written."
                    : "The cancel request was passed on to the engine.");
    }
  }
}

void ProgressView::ShowResult(IProgress* progress) {
  const int code = progress->GetInfoCode();
  // The bar keeps its last state on the screen above the result; an open question is
  // left behind on its own line.
  if (question_open_ || bar_drawn_) out_ << '\n';
  bar_drawn_ = false;
  if (code == 0) {
    out_ << "这个转换操作已经成功地完成!\n";
    // What the conversion renamed or left out is not a failure, but the user must
    // learn of it here too, not only in the log.
    if (const char16_t* report = progress->GetReport(); report != nullptr) {
      std::string text = ToLf(Utf8(report));
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (!text.empty()) out_ << text << '\n';
    }
  } else {
    const std::string text = Utf8(BuildReportText(code, progress->GetReport()).c_str());
    out_ << ToLf(text) << '\n';
    ILogFile* log = GetLogFile();
    log->Log("%s", kSlashLine);
    log->Log("%s", CutUtf8(text, kReportLogBytes - 1).c_str());
    log->Log("%s", kSlashLine);
  }
  if (cancel_asked_) {
    // What became of the user's cancel request.
    if (code == 0) {
      out_ << (writing_begun_
                   ? "The conversion was not cancelled: writing had begun, and it has finished.\n"
                   : "The conversion was not cancelled: it finished before it came to your request.\n");
    } else if (code == info::kCancelled) {
      out_ << (writing_begun_
                   ? "The conversion stopped at your request after writing had begun: the volume is "
                     "still NTFS, but its layout was changed.\n"
                   : "The conversion was cancelled before anything was written; the volume is "
                     "unchanged.\n");
    }
  }
  out_.flush();
  info_code_ = code;
  finished_ = true;
}

void ProgressView::WantCancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  cancel_wanted_ = true;
  cancel_asked_ = true;
  if (!cancel_allowed_ && writing_begun_) {
    WriteLine(
        "The engine cannot be cancelled at this moment: writing to the volume has begun, and what is written "
        "is "
        "not undone. The conversion goes on: it stops at the next safe point, where it allows cancelling, if "
        "one "
        "comes, and otherwise finishes.");
  } else if (!cancel_allowed_) {
    WriteLine(
        "The engine cannot be cancelled at this moment; the request will be passed on "
        "as soon as it allows cancelling.");
  }
}

void ProgressView::BeginQuestion(std::string_view question) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearBar();
  question_open_ = true;
  out_ << question;
  out_.flush();
}

void ProgressView::EndQuestion() {
  std::lock_guard<std::mutex> lock(mutex_);
  question_open_ = false;
  if (!finished_) Draw();
}

void ProgressView::Message(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLine(line);
}

void ProgressView::WriteLine(std::string_view line) {
  ClearBar();
  out_ << line << '\n';
  // The bar goes back below the line; plain output has nothing to put back.
  if (terminal_ && !question_open_ && !finished_) Draw();
  out_.flush();
}

// Terminal: "[#####     ]  42%  stage text" redrawn in place. Otherwise one plain
// line per change.
void ProgressView::Draw() {
  if (question_open_) return;
  const std::string percent = PercentText(shown_percent_);
  if (!terminal_) {
    out_ << percent << "  " << stage_text_ << '\n';
    out_.flush();
    return;
  }
  const int clamped = shown_percent_ < 0 ? 0 : (shown_percent_ > 100 ? 100 : shown_percent_);
  const std::size_t filled = kBarCells * static_cast<std::size_t>(clamped) / 100;
  std::string line = "[";
  line.append(filled, '#');
  line.append(kBarCells - filled, ' ');
  line += "] " + percent + "  ";
  const std::size_t used = line.size();
  line += FitWidth(stage_text_, used < kLineColumns ? kLineColumns - used : 0);
  out_ << '\r' << line << "\x1b[K";
  out_.flush();
  bar_drawn_ = true;
}

void ProgressView::ClearBar() {
  if (!bar_drawn_) return;
  out_ << "\r\x1b[K";
  bar_drawn_ = false;
}

}  // namespace cli
