// The command line's notification handler, driven by a real progress object: stage
// texts and percentages, the cancel hand-over, and the outcome with its log lines.
#include "cli/progressview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "testutil.h"

namespace {

// A progress object whose notifications go to a view, as in the conversion thread.
class ViewedProgress {
 public:
  explicit ViewedProgress(bool terminal) : view_(out_, terminal), progress_(CreateProgress()) {
    target_.window = &view_;
    progress_->SetNotifyTarget(&target_);
    progress_->SetPassCount(1);
  }
  ~ViewedProgress() { progress_->Release(); }
  ViewedProgress(const ViewedProgress&) = delete;
  ViewedProgress& operator=(const ViewedProgress&) = delete;

  IProgress* operator->() { return progress_; }
  cli::ProgressView& view() { return view_; }
  // What the view wrote since the last call.
  std::string TakeOutput() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

 private:
  std::ostringstream out_;
  cli::ProgressView view_;
  IProgress* progress_;
  NotifyTarget target_;
};

std::string ReadLogFolder(const std::string& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) all += testutil::ReadFileBytes(entry.path());
  return all;
}

TEST(ProgressView, PlainOutputPrintsALinePerChangeAndTakesEachStageTextOnce) {
  ViewedProgress p(/*terminal=*/false);
  p->BeginStage(50);
  p->SetStagePercent(50);  // 50 x 50 / 100 + 0.99 -> 25
  p->SetStageText(u"分析中");
  // The handler took the text and cleared it; a notification that carries a stage
  // text leaves the percentage alone.
  EXPECT_EQ(p->GetStageText(), nullptr);
  p->SetStagePercent(100);
  p->SetStagePercent(100);  // no change, no line
  EXPECT_EQ(p.TakeOutput(), " 25%  \n 25%  分析中\n 50%  分析中\n");
}

TEST(ProgressView, TerminalOutputRedrawsOneBarLine) {
  ViewedProgress p(/*terminal=*/true);
  p->BeginStage(100);
  p->SetStageText(u"初始化中...");
  p->SetStagePercent(50);
  EXPECT_EQ(p.TakeOutput(),
            "\r[                    ]   0%  初始化中...\x1b[K"
            "\r[##########          ]  50%  初始化中...\x1b[K");
  p.view().Message("hello");
  EXPECT_EQ(p.TakeOutput(), "\r\x1b[Khello\n\r[##########          ]  50%  初始化中...\x1b[K");
}

TEST(ProgressView, CancelWaitsUntilTheEngineAllowsIt) {
  ViewedProgress p(/*terminal=*/false);
  p->BeginStage(100);
  p->SetCancelAllowed(0);
  p->SetStagePercent(10);
  p.view().WantCancel();
  EXPECT_NE(p.TakeOutput().find("cannot be cancelled at this moment"), std::string::npos);

  p->SetStagePercent(20);
  EXPECT_EQ(p->IsCancelRequested(), 0);
  EXPECT_TRUE(p.view().CancelWanted());

  p->SetCancelAllowed(1);
  p->SetStagePercent(30);
  EXPECT_EQ(p->IsCancelRequested(), 1);
  EXPECT_EQ(p->IsCancelAllowed(), 0);  // a second request waits for the next permission
  EXPECT_FALSE(p.view().CancelWanted());
  EXPECT_NE(p.TakeOutput().find("passed on to the engine"), std::string::npos);
}

// Ctrl-C once writing has begun: the user learns that the conversion goes on (or stops
// at a point where it safely can), and at the end which of the two happened.
TEST(ProgressView, CancelAfterWritingHasBegunSaysWhatHappens) {
  struct Case {
    const char* name;
    int code;             // the outcome
    const char* outcome;  // the line after the result
  };
  for (const Case& c : {Case{"finished", 0,
                             "The conversion was not cancelled: writing had begun, and it has "
                             "finished."},
                        Case{"safe point", 23,
                             "The conversion stopped at your request after writing had begun: "
                             "the volume is still NTFS, but its layout was changed."}}) {
    testutil::TempDir logs;
    SetLogFolderOverride(Utf8ToUtf16(logs.path()));
    ViewedProgress p(/*terminal=*/false);
    p->BeginStage(100);
    p->SetCancelAllowed(0);  // the engine's writing pass
    p->SetStagePercent(40);
    p.TakeOutput();
    p.view().WantCancel();
    const std::string asked = p.TakeOutput();
    EXPECT_NE(asked.find("writing to the volume has begun"), std::string::npos) << c.name << "\n" << asked;
    EXPECT_NE(asked.find("finishes"), std::string::npos) << c.name << "\n" << asked;
    EXPECT_NE(asked.find("safe point"), std::string::npos) << c.name << "\n" << asked;

    p->SetCancelAllowed(1);  // a later step allows cancelling again
    p->SetStagePercent(60);
    EXPECT_EQ(p->IsCancelRequested(), 1) << c.name;
    if (c.code != 0) p->SetInfoCode(c.code);
    p->SetFinished();
    const std::string end = p.TakeOutput();
    EXPECT_NE(end.find(std::string(c.outcome) + "\n"), std::string::npos) << c.name << "\n" << end;
    GetLogFile()->Close();
  }
}

// Before writing has begun a cancel needs no such words: the volume is as it was.
TEST(ProgressView, CancelBeforeWritingSaysTheVolumeIsUnchanged) {
  testutil::TempDir logs;
  SetLogFolderOverride(Utf8ToUtf16(logs.path()));
  ViewedProgress p(/*terminal=*/false);
  p->BeginStage(100);
  p->SetCancelAllowed(1);
  p.view().WantCancel();
  p->SetStagePercent(10);
  EXPECT_EQ(p->IsCancelRequested(), 1);
  EXPECT_NE(p.TakeOutput().find("The cancel request was passed on to the engine."), std::string::npos);
  p->SetInfoCode(23);
  p->SetFinished();
  const std::string end = p.TakeOutput();
  EXPECT_NE(end.find("The conversion was cancelled before anything was written; the volume is unchanged.\n"),
            std::string::npos)
      << end;
  GetLogFile()->Close();
}

TEST(ProgressView, FailedConversionPrintsAndLogsTheReport) {
  testutil::TempDir logs;
  SetLogFolderOverride(Utf8ToUtf16(logs.path()));
  ViewedProgress p(/*terminal=*/false);
  p->SetInfoCode(301);
  p->AppendReport(u"Reserve more free space.");
  p->SetFinished();

  EXPECT_TRUE(p.view().IsFinished());
  EXPECT_EQ(p.view().GetInfoCode(), 301);
  EXPECT_EQ(p.TakeOutput(),
            "当前操作己取消!\n信息码: 301\n描述: 没有足够的保留空间!\n"
            "更多信息: Reserve more free space.\n");
  GetLogFile()->Close();
  const std::string log = ReadLogFolder(logs.path());
  const std::string slashes(47, '/');
  const auto first = log.find(slashes);
  ASSERT_NE(first, std::string::npos);
  const auto text = log.find("当前操作己取消!\r\n信息码: 301\r\n描述: 没有足够的保留空间!", first);
  ASSERT_NE(text, std::string::npos);
  EXPECT_NE(log.find(slashes, text), std::string::npos);
}

TEST(ProgressView, SuccessfulConversionPrintsTheSuccessMessageOnly) {
  ViewedProgress p(/*terminal=*/false);
  p->SetFinished();
  EXPECT_EQ(p.TakeOutput(), "这个转换操作已经成功地完成!\n");
  EXPECT_EQ(p.view().GetInfoCode(), 0);
}

// Renames and files left out are reported on success too, under the success message.
TEST(ProgressView, SuccessfulConversionPrintsWhatItRenamedOrLeftOut) {
  ViewedProgress p(/*terminal=*/false);
  p->AppendReport(u"Renamed: X:\\case\\a.txt -> a (2).txt\r\n");
  p->SetFinished();
  EXPECT_EQ(p.TakeOutput(), "这个转换操作已经成功地完成!\nRenamed: X:\\case\\a.txt -> a (2).txt\n");
  EXPECT_EQ(p.view().GetInfoCode(), 0);
}

TEST(ProgressView, ReportTextWithoutFurtherInformation) {
  EXPECT_EQ(cli::BuildReportText(999, nullptr), u"当前操作己取消!\r\n信息码: 999\r\n描述: 未知错误.");
}

}  // namespace
