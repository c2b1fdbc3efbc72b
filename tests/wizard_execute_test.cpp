// The execution page (progress, cancel, time, the end), the report, decrypt and
// decompress, and the program's start-up checks.
#include <gtest/gtest.h>

#include "app/DecryptAndDecompressDlg.h"
#include "app/ExecuteConversionDlg.h"
#include "app/MainApp.h"
#include "app/res/resource.h"
#include "engine/core/infocodes.h"
#include "wizardharness.h"

namespace wiz::test {
namespace {

// The wizard on the execution page, its conversion run by the script.
void RunConversion(Wizard& w, std::function<void(IProgress*)> script) {
  AddPlainVolume(w.services);
  w.services.conversion = std::move(script);
  w.ToList();
  w.Next();
  ASSERT_EQ(w.Active(), IDD_CONFIRM_CONVERSION);
  w.script.answers = {kIdYes};
  w.Next();
  ASSERT_EQ(w.Active(), IDD_EXECUTE_CONVERSION);
  w.PageOf<CExecuteConversionDlg>(IDD_EXECUTE_CONVERSION).JoinWorker();
}

TEST(WizardExecutePage, ShowsPercentagesAndStageTextsAsTheyCome) {
  Wizard w;
  std::vector<std::tuple<std::u16string, std::u16string, bool>> seen;  // percent, stage, cancel enabled
  RunConversion(w, [&](IProgress* p) {
    auto look = [&] {
      FakeView& page = w.View(IDD_EXECUTE_CONVERSION);
      seen.emplace_back(page.GetText(IDC_EXEC_PERCENT_TEXT), page.GetText(IDC_EXEC_STAGE_TEXT),
                        w.frame->IsEnabled(IDCANCEL));
    };
    p->SetPassCount(1);
    p->BeginStage(50);
    p->SetStagePercent(40);  // 20%
    look();
    p->SetCancelAllowed(0);
    p->SetStageText(u"移动文件中...");
    look();
    p->SetStagePercent(100);  // 50%
    look();
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_tuple(std::u16string(u"20%"), std::u16string(u"初始化中..."), true));
  // The stage text's notification leaves the percentage alone; Cancel follows the engine.
  EXPECT_EQ(seen[1], std::make_tuple(std::u16string(u"20%"), std::u16string(u"移动文件中..."), false));
  EXPECT_EQ(seen[2], std::make_tuple(std::u16string(u"50%"), std::u16string(u"移动文件中..."), false));
  FakeView& page = w.View(IDD_EXECUTE_CONVERSION);
  EXPECT_EQ(page.progress[IDC_EXEC_PROGRESS], 50);
  EXPECT_EQ(page.GetText(IDC_EXEC_SUMMARY),
            u"转换NTFS到FAT32\n\n\t盘符: E\n\t卷标: 数据\n\t大小: 1.00GB\n\n");
  // The end: the success message, the hint, Finish, Cancel back on, the clock stopped.
  EXPECT_EQ(w.script.shown.back().text, String(IDS_CONVERSION_SUCCEEDED));
  EXPECT_EQ(w.script.shown.back().caption, u"Quillon");
  EXPECT_EQ(w.script.shown.back().style, kMbOk | kMbIconInformation);
  EXPECT_EQ(page.GetText(IDC_EXEC_STAGE_TEXT), String(IDS_FINISH_HINT));
  EXPECT_TRUE(w.frame->IsEnabled(IDCANCEL));
  EXPECT_TRUE(page.timers.empty());
}

// A notification whose stage text is new touches neither bar nor percentage, even
// when the percentage differs from what the page shows.
TEST(WizardExecutePage, AStageTextNotificationLeavesThePercentageAlone) {
  Wizard w;
  RunConversion(w, nullptr);
  auto& page = w.PageOf<CExecuteConversionDlg>(IDD_EXECUTE_CONVERSION);
  FakeView& view = w.View(IDD_EXECUTE_CONVERSION);
  view.SetText(IDC_EXEC_PERCENT_TEXT, u"0%");
  IProgress* p = CreateProgress();
  p->SetPassCount(1);
  p->BeginStage(100);
  p->SetStagePercent(77);
  p->SetStageText(u"写FAT表");
  NotifyTarget target{nullptr, p};
  const int sets = view.progress_sets;
  page.OnMessage(WM_CONVERT_PROGRESS, reinterpret_cast<std::uintptr_t>(&target), 0);
  EXPECT_EQ(view.GetText(IDC_EXEC_PERCENT_TEXT), u"0%");
  EXPECT_EQ(view.GetText(IDC_EXEC_STAGE_TEXT), u"写FAT表");
  EXPECT_EQ(p->GetStageText(), nullptr);
  // The changed flag stays until the next Update: still no percentage, no text.
  page.OnMessage(WM_CONVERT_PROGRESS, reinterpret_cast<std::uintptr_t>(&target), 0);
  EXPECT_EQ(view.GetText(IDC_EXEC_PERCENT_TEXT), u"0%");
  EXPECT_EQ(view.progress_sets, sets);
  p->Update();
  page.OnMessage(WM_CONVERT_PROGRESS, reinterpret_cast<std::uintptr_t>(&target), 0);
  EXPECT_EQ(view.GetText(IDC_EXEC_PERCENT_TEXT), u"77%");
  EXPECT_EQ(view.progress[IDC_EXEC_PROGRESS], 77);
  p->Release();
}

TEST(WizardExecutePage, ACancelWaitsUntilTheEngineAllowsIt) {
  Wizard w;
  std::vector<std::pair<int, int>> states;  // requested, allowed, after each step
  RunConversion(w, [&](IProgress* p) {
    auto& page = w.PageOf<CExecuteConversionDlg>(IDD_EXECUTE_CONVERSION);
    p->SetPassCount(1);
    p->BeginStage(100);
    p->SetCancelAllowed(0);
    p->SetStagePercent(10);
    // The user presses Cancel in a protected stretch and says Yes.
    w.script.answers = {kIdYes};
    w.Cancel();
    EXPECT_TRUE(page.CancelWanted());
    p->SetStagePercent(20);
    states.emplace_back(p->IsCancelRequested(), p->IsCancelAllowed());
    p->SetCancelAllowed(1);
    p->SetStagePercent(30);
    states.emplace_back(p->IsCancelRequested(), p->IsCancelAllowed());
    EXPECT_FALSE(page.CancelWanted());
    // A second Cancel waits for the engine to allow it again.
    w.script.answers = {kIdYes};
    w.Cancel();
    p->SetStagePercent(40);
    states.emplace_back(p->IsCancelRequested(), p->IsCancelAllowed());
    EXPECT_TRUE(page.CancelWanted());
    p->SetInfoCode(info::kCancelled);
  });
  EXPECT_EQ(states, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 0}}));
  ASSERT_EQ(w.script.closed_dialog_texts.size(), 1u);
  EXPECT_EQ(w.script.closed_dialog_texts[0].at(IDC_REPORT_TEXT),
            u"当前操作己取消!\r\n信息码: 23\r\n描述: 用户己取消这个操作.");
}

TEST(WizardExecutePage, AFailedConversionShowsTheReportWithTheEnginesExplanation) {
  Wizard w;
  const char16_t* explanation =
      u"There is not sufficient space for the FAT32 directories and small files, please release (634.00KB) "
      u"free "
      u"space or more for the E: drive, and retry!";
  RunConversion(w, [&](IProgress* p) {
    p->SetPassCount(1);
    p->AppendReport(explanation);
    p->SetInfoCode(info::kNoSpaceForFat);
  });
  ASSERT_EQ(w.script.closed_dialog_texts.size(), 1u);
  EXPECT_EQ(w.script.closed_dialog_texts[0].at(IDC_REPORT_TEXT),
            std::u16string(u"当前操作己取消!\r\n信息码: 301\r\n描述: 没有足够的保留空间!\r\n更多信息: ") +
                explanation + u"\r\n\r\n");
  EXPECT_EQ(w.dialog->FindPage(IDD_EXECUTE_CONVERSION)->View()->GetText(IDC_EXEC_STAGE_TEXT),
            String(IDS_FINISH_HINT));
  // The success message never comes with a report.
  for (const ShownMessage& shown : w.script.shown) EXPECT_NE(shown.text, String(IDS_CONVERSION_SUCCEEDED));
}

TEST(WizardExecutePage, ReportTextNamesTheCodeItsMessageAndTheFurtherInformation) {
  EXPECT_EQ(ConversionReportText(4, nullptr),
            u"当前操作己取消!\r\n信息码: 4\r\n描述: 锁卷失败,请重启电脑再试.");
  EXPECT_EQ(ConversionReportText(999, nullptr), u"当前操作己取消!\r\n信息码: 999\r\n描述: 未知错误.");
  EXPECT_EQ(ConversionReportText(33, u"D: sector 7"),
            u"当前操作己取消!\r\n信息码: 33\r\n描述: 读扇区失败,可能是坏扇区.\r\n更多信息: D: sector 7");
}

TEST(WizardExecutePage, ElapsedTimeCountsHoursMinutesAndSeconds) {
  const std::pair<int, const char16_t*> cases[] = {
      {0, u"用时: 00:00:00"},    {59, u"用时: 00:00:59"},   {60, u"用时: 00:01:00"},
      {3599, u"用时: 00:59:59"}, {3600, u"用时: 01:00:00"}, {360000, u"用时: 100:00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(ElapsedTimeText(seconds), text);
  // The page's own clock: one second a tick.
  Wizard w;
  RunConversion(w, nullptr);
  auto& page = w.PageOf<CExecuteConversionDlg>(IDD_EXECUTE_CONVERSION);
  for (int i = 0; i < 3600; ++i) page.OnTimer(IDT_EXEC_ELAPSED);
  EXPECT_EQ(w.View(IDD_EXECUTE_CONVERSION).GetText(IDC_EXEC_TIME_TEXT), u"用时: 01:00:00");
}

TEST(WizardExecutePage, TheShutDownBoxSwitchesOffAndShowsNothing) {
  Wizard w;
  AddPlainVolume(w.services);
  w.ToList();
  w.Next();
  w.script.answers = {kIdYes};
  w.Next();
  w.PageOf<CExecuteConversionDlg>(IDD_EXECUTE_CONVERSION).JoinWorker();
  // The box is ticked for the second conversion: Finish, and again.
  w.View(IDD_EXECUTE_CONVERSION).SetCheck(IDC_EXEC_SHUTDOWN, true);
  w.Next();
  w.Next();
  w.WaitForList();
  w.Select(u'E');
  w.Next();
  w.script.answers = {kIdYes};
  w.events.clear();
  w.script.shown.clear();
  w.Next();
  w.PageOf<CExecuteConversionDlg>(IDD_EXECUTE_CONVERSION).JoinWorker();
  EXPECT_EQ(w.events.back(), "shutdown");
  for (const ShownMessage& shown : w.script.shown) EXPECT_NE(shown.text, String(IDS_CONVERSION_SUCCEEDED));
}

TEST(WizardExecutePage, WithoutTheLockFinishRestartsTheComputer) {
  for (const bool restarts : {true, false}) {
    Wizard w;
    w.services.major_version = 5;
    w.services.markers.insert(u"nolock.txt");
    w.services.restart_succeeds = restarts;
    RunConversion(w, nullptr);
    EXPECT_FALSE(w.frame->IsEnabled(IDCANCEL));
    w.events.clear();
    w.Next();
    EventLog expected = {"box 149", "restart"};
    if (!restarts) expected.push_back("box 150");
    EXPECT_EQ(w.events, expected);
    EXPECT_FALSE(w.dialog->State().reload_ntfs_list);
  }
}

// ---------------------------------------------------------------------------
// Decrypt and decompress
// ---------------------------------------------------------------------------

struct DecryptRun {
  EventLog events;
  MessageScript script;
  FakeServices services{events};
  AnalysisResult result;
  std::unique_ptr<CDecryptAndDecompressDlg> dialog;
  std::unique_ptr<FakeView> view;

  void Start(DecryptMode mode) {
    dialog = std::make_unique<CDecryptAndDecompressDlg>(services, result, mode);
    view = std::make_unique<FakeView>(dialog.get(), events, script);
    dialog->Attach(view.get());
    dialog->OnInitDialog();
    dialog->JoinWorker();
    view->PumpUntil([] { return true; });
  }
  ~DecryptRun() { dialog.reset(); }
};

TEST(WizardDecryptDialog, ClosesByItselfWhenEveryPathIsDoneAndKeepsReadOnlyFilesReadOnly) {
  DecryptRun run;
  run.result.AddCompressed(u"E:\\ro.bin");
  run.result.AddCompressed(u"E:\\dir");
  run.services.attributes[u"E:\\ro.bin"] = kAttrReadOnly | kAttrCompressed;
  run.services.attributes[u"E:\\dir"] = kAttrDirectory | kAttrCompressed;
  run.Start(DecryptMode::kDecompress);
  EXPECT_EQ(run.view->caption, u"解压文件");
  EXPECT_EQ(run.view->texts[IDC_DD_TEXT], String(IDS_DECOMPRESSING));
  EXPECT_TRUE(run.view->ended);
  EXPECT_EQ(run.view->end_result, kIdOk);
  EXPECT_EQ(run.services.processed, (std::vector<std::u16string>{u"E:\\ro.bin", u"E:\\dir"}));
  EXPECT_EQ(run.services.attribute_changes,
            (std::vector<std::pair<std::u16string, std::uint32_t>>{
                {u"E:\\ro.bin", kAttrCompressed}, {u"E:\\ro.bin", kAttrReadOnly | kAttrCompressed}}));
}

TEST(WizardDecryptDialog, ShowsThePathsThatFailedAndStays) {
  struct Case {
    DecryptMode mode;
    int by_hand;
  };
  for (const Case c : {Case{DecryptMode::kDecrypt, IDS_DECRYPT_BY_HAND},
                       Case{DecryptMode::kDecompress, IDS_DECOMPRESS_BY_HAND}}) {
    DecryptRun run;
    for (const char16_t* path : {u"E:\\a", u"E:\\b", u"E:\\c"}) {
      if (c.mode == DecryptMode::kDecrypt) run.result.AddEncrypted(path);
      if (c.mode == DecryptMode::kDecompress) run.result.AddCompressed(path);
      run.services.attributes[path] = kAttrReadOnly;
    }
    // a fails in the system call, c already at the open (decompression) or in it.
    run.services.fail_with[u"E:\\a"] = 5;
    run.services.fail_with[u"E:\\c"] = 5;
    run.services.open_fails.insert(u"E:\\c");
    run.Start(c.mode);
    EXPECT_FALSE(run.view->ended);
    EXPECT_EQ(run.view->texts[IDC_DD_FAILED_LIST], u"E:\\a\r\nE:\\c\r\n");
    EXPECT_FALSE(run.view->hidden[IDC_DD_FAILED_LIST]);
    EXPECT_TRUE(run.view->hidden[IDC_DD_PROGRESS]);
    EXPECT_EQ(run.view->texts[IDC_DD_TEXT], String(c.by_hand));
    // Read-only again, the failures too.
    EXPECT_EQ(run.services.attributes[u"E:\\a"], kAttrReadOnly);
    EXPECT_EQ(run.services.attributes[u"E:\\c"], kAttrReadOnly);
    EXPECT_EQ(run.services.attribute_changes.size(), 6u);
    run.dialog->OnCommand(IDCANCEL);
    EXPECT_EQ(run.view->end_result, kIdCancel);
  }
}

TEST(WizardDecryptDialog, AFullDiskStopsTheDecompression) {
  DecryptRun run;
  for (const char16_t* path : {u"E:\\a", u"E:\\b"}) run.result.AddCompressed(path);
  run.services.attributes[u"E:\\a"] = kAttrReadOnly | kAttrCompressed;
  run.services.fail_with[u"E:\\a"] = kErrorDiskFull;
  run.Start(DecryptMode::kDecompress);
  EXPECT_EQ(run.services.processed, std::vector<std::u16string>{u"E:\\a"});
  EXPECT_EQ(run.events, EventLog{"box 128"});
  EXPECT_EQ(run.script.shown.back().caption, u"Quillon");
  EXPECT_EQ(run.services.attributes[u"E:\\a"], kAttrReadOnly | kAttrCompressed);
  EXPECT_FALSE(run.view->ended);
  EXPECT_TRUE(run.view->texts[IDC_DD_FAILED_LIST].empty());
}

TEST(WizardDecryptDialog, AnEmptyListClosesAtOnce) {
  DecryptRun run;
  run.Start(DecryptMode::kDecrypt);
  EXPECT_EQ(run.view->caption, u"解密文件");
  EXPECT_TRUE(run.view->ended);
  EXPECT_TRUE(run.services.processed.empty());
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

class FakeHost : public IAppHost {
 public:
  explicit FakeHost(EventLog& events) : events_(events) {}
  void ShowMessage(const std::u16string& text) override {
    events_.push_back("box " + std::to_string(StringIdOf(text)));
  }
  int LogicalDpiX() override { return dpi; }
  void RunWizard(CMainDlg& /*dialog*/) override { events_.push_back("wizard"); }
  int dpi = 96;

 private:
  EventLog& events_;
};

TEST(WizardStartUp, ChecksTheCodePageTheInstanceAndTheRightsFirst) {
  struct Case {
    const char* name;
    std::uint32_t code_page;
    bool cn_txt, other_instance, administrator;
    int dpi;
    EventLog expected;
  };
  const Case cases[] = {
      {"936", 936, false, false, true, 96, {"mutex", "wizard"}},
      {"950", 950, false, false, true, 96, {"mutex", "wizard"}},
      {"1252 exits silently", 1252, false, false, true, 96, {}},
      {"1252 with cn.txt", 1252, true, false, true, 96, {"mutex", "wizard"}},
      {"second instance", 936, false, true, true, 96, {"mutex", "box 141"}},
      {"no administrator", 936, false, false, false, 96, {"mutex", "box 142"}},
      {"120 DPI warns once", 936, false, false, true, 120, {"mutex", "box 145", "wizard"}},
      {"100 DPI is fine", 936, false, false, true, 100, {"mutex", "wizard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog events;
    FakeServices services(events);
    services.code_page = c.code_page;
    if (c.cn_txt) services.markers.insert(u"cn.txt");
    services.other_instance = c.other_instance;
    services.administrator = c.administrator;
    FakeHost host(events);
    host.dpi = c.dpi;
    CMainApp app(services, host);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(events, c.expected);
    app.ExitInstance();
    EXPECT_FALSE(services.mutex_held);
  }
}

}  // namespace
}  // namespace wiz::test
