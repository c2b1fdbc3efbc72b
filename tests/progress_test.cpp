// Progress object: percentage arithmetic, text capacities and notifications.
#include "engine/core/progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/text.h"

namespace {

struct ProgressDeleter {
  void operator()(IProgress* p) const { p->Release(); }
};
using ProgressPtr = std::unique_ptr<IProgress, ProgressDeleter>;

ProgressPtr NewProgress() {
  return ProgressPtr(CreateProgress());
}

// Records every message with what the handler could see of the progress object.
class RecordingWindow : public plat::MessageReceiver {
 public:
  struct Call {
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    IProgress* progress;  // the target's pointer while the handler runs
    int overall;
  };

  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override {
    auto* target = reinterpret_cast<NotifyTarget*>(wparam);
    calls.push_back({message, wparam, lparam, target->progress,
                     target->progress != nullptr ? target->progress->GetOverallPercent() : -1});
    return 0;
  }

  std::vector<Call> calls;
};

std::u16string Text(const char16_t* text) {
  return text == nullptr ? std::u16string() : std::u16string(text);
}

TEST(Progress, StartsWithDocumentedDefaults) {
  ProgressPtr p = NewProgress();
  EXPECT_EQ(p->GetSpareValue(), 16);
  EXPECT_EQ(p->IsCancelAllowed(), 1);
  EXPECT_EQ(p->IsCancelRequested(), 0);
  EXPECT_EQ(p->IsFinished(), 0);
  EXPECT_EQ(p->GetInfoCode(), 0);
  EXPECT_EQ(p->GetOverallPercent(), 0);
  EXPECT_EQ(p->GetPassCount(), 0);
  EXPECT_EQ(p->GetReport(), nullptr);
  EXPECT_EQ(p->GetStageText(), nullptr);
  ASSERT_NE(p->GetTitle(), nullptr);
  EXPECT_EQ(p->GetTitle()[0], 0);
}

TEST(Progress, StagePercentIsScaledIntoTheStageWeight) {
  ProgressPtr p = NewProgress();
  p->SetPassCount(1);
  p->SetPassIndex(0);
  EXPECT_EQ(p->BeginStage(2), 2);
  p->SetStagePercent(100);
  EXPECT_EQ(p->GetOperationPercent(), 2);
  EXPECT_EQ(p->BeginStage(14), 16);
  p->SetStagePercent(50);
  // 14 x 50 / 100 + base 2 + 0.99, truncated; the value given (50) is not kept.
  EXPECT_EQ(p->GetOperationPercent(), 9);
  EXPECT_EQ(p->GetOverallPercent(), 9);
  EXPECT_EQ(p->GetStageWeight(), 14);
}

TEST(Progress, PercentOverTheStageIsClampedAt100) {
  ProgressPtr p = NewProgress();
  p->SetPassCount(1);
  p->BeginStage(95);
  p->BeginStage(10);
  p->SetStagePercent(150);
  EXPECT_EQ(p->GetOperationPercent(), 100);
  EXPECT_EQ(p->GetOverallPercent(), 100);
}

TEST(Progress, BeginStageResetsPercentWithoutNotifying) {
  RecordingWindow window;
  NotifyTarget target{&window, nullptr};
  ProgressPtr p = NewProgress();
  p->SetPassCount(1);
  p->SetNotifyTarget(&target);
  p->BeginStage(40);
  p->SetStagePercent(100);
  const std::size_t calls = window.calls.size();
  p->BeginStage(20);
  EXPECT_EQ(p->GetOperationPercent(), 0);
  EXPECT_EQ(window.calls.size(), calls);
}

TEST(Progress, SetPassIndexRestartsTheWeightSum) {
  ProgressPtr p = NewProgress();
  p->BeginStage(30);
  p->BeginStage(30);
  p->SetPassIndex(1);
  EXPECT_EQ(p->BeginStage(10), 10);
  EXPECT_EQ(p->GetPassIndex(), 1);
}

TEST(Progress, OverallPercentWithoutPassCountIsTheOperationPercent) {
  ProgressPtr p = NewProgress();
  p->BeginStage(50);
  p->SetStagePercent(50);
  EXPECT_EQ(p->GetOperationPercent(), 25);
  EXPECT_EQ(p->GetOverallPercent(), 25);
}

TEST(Progress, OverallPercentSpreadsPassesEvenly) {
  ProgressPtr p = NewProgress();
  p->SetPassCount(3);
  p->SetPassIndex(2);
  p->BeginStage(100);
  p->SetStagePercent(50);
  // 100 x 2/3 + 50/3 + 0.99 = 84.33: the pass's share is not rounded down to 16.
  EXPECT_EQ(p->GetOverallPercent(), 84);
}

TEST(Progress, NotificationCarriesTheTargetRecord) {
  RecordingWindow window;
  NotifyTarget target{&window, nullptr};
  ProgressPtr p = NewProgress();
  p->SetPassCount(1);
  p->SetNotifyTarget(&target);
  p->BeginStage(100);
  p->SetStagePercent(30);
  ASSERT_EQ(window.calls.size(), 1u);
  const RecordingWindow::Call& call = window.calls[0];
  EXPECT_EQ(call.message, WM_CONVERT_PROGRESS);
  EXPECT_EQ(call.wparam, reinterpret_cast<std::uintptr_t>(&target));
  EXPECT_EQ(call.lparam, 0);
  // The pointer is stored before the message goes out, and the percent is final.
  EXPECT_EQ(call.progress, p.get());
  EXPECT_EQ(call.overall, 30);
}

TEST(Progress, WhichOperationsNotify) {
  RecordingWindow window;
  NotifyTarget target{&window, nullptr};
  ProgressPtr p = NewProgress();
  p->SetNotifyTarget(&target);

  struct Step {
    const char* name;
    void (*run)(IProgress*);
    std::size_t messages;
  };
  const Step steps[] = {
      {"SetStageText", [](IProgress* q) { q->SetStageText(u"working"); }, 1},
      {"SetStageText(null)", [](IProgress* q) { q->SetStageText(nullptr); }, 0},
      {"Update", [](IProgress* q) { q->Update(); }, 1},
      {"BeginStage", [](IProgress* q) { q->BeginStage(5); }, 0},
      {"RequestCancel", [](IProgress* q) { q->RequestCancel(); }, 0},
      {"SetCancelAllowed", [](IProgress* q) { q->SetCancelAllowed(0); }, 0},
      {"AppendReport", [](IProgress* q) { q->AppendReport(u"x"); }, 0},
      {"SetInfoCode", [](IProgress* q) { q->SetInfoCode(33); }, 0},
      {"SetFinished", [](IProgress* q) { q->SetFinished(); }, 1},
  };
  for (const Step& step : steps) {
    const std::size_t before = window.calls.size();
    step.run(p.get());
    EXPECT_EQ(window.calls.size() - before, step.messages) << step.name;
  }
  EXPECT_EQ(p->IsFinished(), 1);

  p->SetNotifyTarget(nullptr);
  const std::size_t before = window.calls.size();
  p->SetStagePercent(10);
  p->SetFinished();
  EXPECT_EQ(window.calls.size(), before);
}

TEST(Progress, ClearedStageTextKeepsTheChangedFlagUntilUpdate) {
  ProgressPtr p = NewProgress();
  p->SetStageText(u"分析文件");
  EXPECT_EQ(p->IsStageTextChanged(), 1);
  EXPECT_EQ(Text(p->GetStageText()), u"分析文件");
  p->SetStageText(nullptr);
  EXPECT_EQ(p->GetStageText(), nullptr);
  EXPECT_EQ(p->IsStageTextChanged(), 1);
  p->SetStageText(u"");
  EXPECT_EQ(p->IsStageTextChanged(), 1);
  p->Update();
  EXPECT_EQ(p->IsStageTextChanged(), 0);
}

TEST(Progress, ReportPiecesEndWithTwoLineBreaks) {
  ProgressPtr p = NewProgress();
  p->AppendReport(u"first");
  p->AppendReport(u"second");
  EXPECT_EQ(Text(p->GetReport()), u"first\r\n\r\nsecond\r\n\r\n");
  p->AppendReport(u"");
  EXPECT_EQ(p->GetReport(), nullptr);
  p->AppendReport(u"again");
  p->AppendReport(nullptr);
  EXPECT_EQ(p->GetReport(), nullptr);
}

TEST(Progress, TextsAreCutToTheirCapacities) {
  ProgressPtr p = NewProgress();
  const std::u16string long_text(5000, u'a');
  p->SetStageText(long_text.c_str());
  EXPECT_EQ(Length16(p->GetStageText()), 1023u);
  p->SetTitle(long_text.c_str());
  EXPECT_EQ(Length16(p->GetTitle()), 1023u);
  // One piece holds 4095 units after formatting: the text's own units come first.
  p->AppendReport(long_text.c_str());
  EXPECT_EQ(Text(p->GetReport()), std::u16string(4095, u'a'));
}

TEST(Progress, ReportKeepsWhatFitsAndStaysTerminated) {
  ProgressPtr p = NewProgress();
  const std::u16string piece(3000, u'r');
  p->AppendReport(piece.c_str());
  p->AppendReport(piece.c_str());
  EXPECT_EQ(Length16(p->GetReport()), 6008u);
  p->AppendReport(piece.c_str());
  std::u16string report = Text(p->GetReport());
  ASSERT_EQ(report.size(), 8191u);
  EXPECT_EQ(report.substr(6008), std::u16string(8191 - 6008, u'r'));
  p->AppendReport(u"more");
  EXPECT_EQ(Text(p->GetReport()), report);
}

TEST(Progress, ReportCutNeverSplitsASurrogatePair) {
  ProgressPtr p = NewProgress();
  p->AppendReport(std::u16string(5000, u'x').c_str());  // 4095 units
  p->AppendReport(std::u16string(4091, u'y').c_str());  // 4095 units: 8190 in all
  p->AppendReport(u"\U0001F600");                       // one unit of room
  const std::u16string report = Text(p->GetReport());
  ASSERT_EQ(report.size(), 8190u);
  EXPECT_EQ(report.back(), u'\n');
}

}  // namespace
