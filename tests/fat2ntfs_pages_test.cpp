// The FAT-to-NTFS pages in the wizard frame with a fake toolkit, a fake machine and a
// scripted converter: which drives are listed, the walk welcome -> 148 -> 149 -> 150,
// the message of each exit code, the stop by the user and the restart of the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/FatToNtfsPages.h"
#include "app/Strings.h"
#include "app/WelcomeUseDlg.h"
#include "app/WizState.h"
#include "app/res/resource.h"
#include "wizardfake.h"

namespace wiz::test {
namespace {

// A converter run that delivers what the test gives it; with `hold` it then waits
// until it is stopped, as a converter that is still working.
class FakeRunner final : public IConvertRunner {
 public:
  void Run(char16_t letter, const std::u16string& label, ConvertOutputCallback callback,
           void* context) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      runs.push_back(std::u16string(1, letter) + u":" + label);
    }
    for (const ConvertOutput& output : script) callback(output, context);
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_.wait(lock, [this] { return !hold || stops > 0; });
  }
  void Stop() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++stops;
    stopped_.notify_all();
  }

  std::vector<ConvertOutput> script;
  bool hold = false;
  int stops = 0;
  std::vector<std::u16string> runs;

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
};

ConvertOutput Piece(std::u16string text) {
  ConvertOutput output;
  output.text = std::move(text);
  return output;
}
ConvertOutput End(std::uint32_t exit_code) {
  ConvertOutput output;
  output.exit_code = exit_code;
  output.finished = 1;
  return output;
}

// The frame with the welcome page and the three pages of the direction, on a machine
// with the Windows drive C: (NTFS) and a FAT32 stick E:.
struct Rig {
  Rig() : services(events), frame_view(&frame, events, script) {
    services.drives[u'C'] = FakeDrive{kDriveFixed, u"SYSTEM", u"NTFS"};
    services.drives[u'E'] =
        FakeDrive{kDriveRemovable, u"STICK", u"FAT32", std::int64_t{4} << 30, std::int64_t{1} << 30};
  }
  ~Rig() {
    runner.Stop();
    for (auto& page : pages) {
      if (auto* execute = dynamic_cast<CExecuteCnvToNtfs*>(page.get())) execute->JoinWorker();
    }
  }

  void Start() {
    auto selected = std::make_shared<SelectedFatVolume>();
    pages.push_back(std::make_unique<CWelcomeUseDlg>(state, services));
    pages.push_back(std::make_unique<CListFatPartition>(state, services, selected));
    pages.push_back(std::make_unique<CConfirmCnvFatToNtfs>(state, services, selected));
    pages.push_back(std::make_unique<CExecuteCnvToNtfs>(state, services, selected, runner));
    for (auto& page : pages) frame.AddPage(page.get());
    frame.AttachFrame(&frame_view);
    frame.OnInitDialog();
  }
  FakeView& PageView(int id) { return *frame_view.Page(id); }
  CListFatPartition& List() { return *static_cast<CListFatPartition*>(pages[1].get()); }
  CExecuteCnvToNtfs& Execute() { return *static_cast<CExecuteCnvToNtfs*>(pages[3].get()); }
  int Active() { return frame.ActivePage() != nullptr ? frame.ActivePage()->PageId() : 0; }

  // Welcome -> the list, loaded.
  void OpenList() {
    Start();
    frame.ActivePage()->OnCommand(IDC_RADIO_FAT_TO_NTFS);
    frame.Next();
    ASSERT_EQ(Active(), IDD_LIST_FAT_PARTITION);
    ASSERT_TRUE(PageView(IDD_LIST_FAT_PARTITION).PumpUntil([this] { return !List().IsListing(); }));
  }
  // ... -> the confirmation, answered Yes -> the execution page, run to its end.
  void RunConversion(const std::vector<int>& later_answers = {}) {
    OpenList();
    frame.Next();
    ASSERT_EQ(Active(), IDD_CONFIRM_CNV_FAT_TO_NTFS);
    script.answers.push_back(kIdYes);
    script.answers.insert(script.answers.end(), later_answers.begin(), later_answers.end());
    frame.Next();
    ASSERT_EQ(Active(), IDD_EXECUTE_CNV_TO_NTFS);
    ASSERT_TRUE(PageView(IDD_EXECUTE_CNV_TO_NTFS).PumpUntil([this] { return Execute().IsFinished(); }));
  }
  std::u16string Status() { return PageView(IDD_EXECUTE_CNV_TO_NTFS).texts[IDC_CNV_STATUS]; }
  std::u16string LastMessage() { return script.shown.empty() ? u"" : script.shown.back().text; }

  // What happened after the confirmation's question.
  std::vector<std::string> EventsAfterTheQuestion() {
    const auto asked = std::find(events.begin(), events.end(), "ask 135");
    return asked == events.end() ? std::vector<std::string>{}
                                 : std::vector<std::string>(asked + 1, events.end());
  }

  EventLog events;
  MessageScript script;
  FakeServices services;
  WizardState state;
  FakeRunner runner;
  CWizDialog frame;
  FakeView frame_view;
  std::vector<std::unique_ptr<CWizPage>> pages;
};

class FatToNtfsWizard : public ::testing::Test, public Rig {};

TEST_F(FatToNtfsWizard, ListsFixedAndRemovableFatVolumesOnly) {
  struct Drive {
    char16_t letter;
    std::uint32_t type;
    const char16_t* file_system;
    bool listed;
  };
  const Drive drives[] = {
      {u'A', kDriveRemovable, u"FAT", false},  // a floppy, even with FAT12 on it
      {u'B', kDriveRemovable, u"FAT", false},
      {u'C', kDriveFixed, u"NTFS", false},
      {u'D', 5, u"FAT32", false},  // a CD
      {u'E', kDriveRemovable, u"FAT32", true},
      {u'F', kDriveFixed, u"FAT", true},
      {u'G', 4, u"FAT32", false},  // a network drive
      {u'H', kDriveFixed, u"exFAT", false},
      {u'I', kDriveFixed, u"FAT16", true},
      {u'J', kDriveFixed, u"FAT12", true},
      {u'K', kDriveFixed, u"fat32", false},  // the system's own spelling only
      {u'L', 6, u"FAT32", false},            // a RAM disk
  };
  services.drives.clear();
  for (const Drive& d : drives) services.drives[d.letter] = FakeDrive{d.type, u"V", d.file_system};
  std::vector<FatPartitionRecord> found = EnumerateFatPartitions(services);
  std::u16string letters;
  for (const FatPartitionRecord& record : found) {
    EXPECT_EQ(record.index, static_cast<int>(letters.size()));
    letters += record.letter;
  }
  EXPECT_EQ(letters, u"EFIJ");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].file_system, u"FAT32");
  EXPECT_EQ(found[0].size_text, u"1.00GB");
}

TEST_F(FatToNtfsWizard, TheListOpensWithAGroupRowAndTheFirstVolumeChosen) {
  services.drives[u'F'] =
      FakeDrive{kDriveFixed, u"", u"FAT", std::int64_t{300} << 20, std::int64_t{100} << 20};
  OpenList();
  const std::vector<FakeView::Row>& rows = PageView(IDD_LIST_FAT_PARTITION).rows[IDC_FAT_PARTITION_LIST];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].data, kGroupRowData);
  EXPECT_EQ(rows[1].cells, (std::vector<std::u16string>{u"E: STICK", u"FAT32", u"4.00GB", u"1.00GB"}));
  EXPECT_EQ(rows[2].cells, (std::vector<std::u16string>{u"F: ", u"FAT", u"300.00MB", u"100.00MB"}));
  EXPECT_EQ(PageView(IDD_LIST_FAT_PARTITION).texts[IDC_FAT_LIST_HINT],
            u"点击下一步按钮来确认你对<b>E:分区</b>的选择.");
  EXPECT_TRUE(frame_view.IsEnabled(IDC_WIZ_NEXT));
  // The list shows the choice: the first volume's row, not the group row, is selected.
  EXPECT_EQ(PageView(IDD_LIST_FAT_PARTITION).selected_rows[IDC_FAT_PARTITION_LIST], 0);
  // The group row chooses nothing; a row does.
  List().OnListSelect(IDC_FAT_PARTITION_LIST, kGroupRowData);
  List().OnListSelect(IDC_FAT_PARTITION_LIST, 1);
  frame.Next();
  EXPECT_NE(PageView(IDD_CONFIRM_CNV_FAT_TO_NTFS).texts[IDC_CNV_CONFIRM_SUMMARY].find(u"盘符: F"),
            std::u16string::npos);
}

TEST_F(FatToNtfsWizard, NoFatVolumeLeavesOnlyTheGroupRowAndNextDisabled) {
  services.drives.erase(u'E');
  OpenList();
  EXPECT_EQ(PageView(IDD_LIST_FAT_PARTITION).rows[IDC_FAT_PARTITION_LIST].size(), 1u);
  EXPECT_EQ(PageView(IDD_LIST_FAT_PARTITION).texts[IDC_FAT_LIST_HINT], String(IDS_NO_FAT_PARTITION));
  EXPECT_FALSE(frame_view.IsEnabled(IDC_WIZ_NEXT));
}

TEST_F(FatToNtfsWizard, AConversionFromWelcomeToFinishAndBackToAReloadedList) {
  runner.script = {Piece(u"文件系统的类型是 FAT32.\r\n"), Piece(u"Converting...\r\n"), End(0)};
  RunConversion();
  // The confirmation: the summary, Proceed, the dismount of a drive that is not the
  // Windows one.
  EXPECT_EQ(
      PageView(IDD_CONFIRM_CNV_FAT_TO_NTFS).texts[IDC_CNV_CONFIRM_SUMMARY],
      u"转换FAT/FAT32到NTFS\n\n\t盘符: E\n\t卷标: STICK\n\t大小: 4.00GB\n\n程序己准备好转换E:分区到NTFS.");
  EXPECT_NE(std::find(events.begin(), events.end(), "ask 135"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "dismount E"), events.end());
  EXPECT_EQ(runner.runs, std::vector<std::u16string>{u"E:STICK"});
  // The execution page: the output after text 157, the message, Finish.
  EXPECT_EQ(Execute().Output(),
            std::u16string(String(IDS_CNV_RUNNING)) +
                u"\r\n---------------------------\r\n文件系统的类型是 FAT32.\r\nConverting...\r\n");
  EXPECT_EQ(PageView(IDD_EXECUTE_CNV_TO_NTFS).texts[IDC_CNV_OUTPUT], Execute().Output());
  EXPECT_EQ(LastMessage(), u"成功转换它到NTFS.");
  EXPECT_EQ(Status(), String(IDS_FINISH_HINT));
  EXPECT_TRUE(frame_view.IsEnabled(IDC_WIZ_NEXT));
  EXPECT_EQ(frame_view.texts[IDC_WIZ_NEXT], u"(&F)完成");
  // Finish: the welcome page, and the list loads again when it is next shown.
  services.drives[u'E'].file_system = u"NTFS";
  frame.Next();
  EXPECT_EQ(Active(), IDD_WELCOME_USE);
  EXPECT_TRUE(state.reload_fat_list);
  frame.Next();
  ASSERT_EQ(Active(), IDD_LIST_FAT_PARTITION);
  ASSERT_TRUE(PageView(IDD_LIST_FAT_PARTITION).PumpUntil([this] { return !List().IsListing(); }));
  EXPECT_FALSE(state.reload_fat_list);
  EXPECT_TRUE(List().Records().empty());
}

TEST_F(FatToNtfsWizard, TheListIsKeptWhenNoConversionRan) {
  OpenList();
  services.drives[u'E'].file_system = u"NTFS";
  frame.Back();
  frame.Next();
  EXPECT_FALSE(List().IsListing());
  EXPECT_EQ(List().Records().size(), 1u);
}

TEST(FatToNtfsExit, EachExitCodeEndsWithItsMessage) {
  struct Case {
    std::uint32_t code;
    char16_t system_letter;
    bool dismount_succeeds;
    std::vector<int> answers;  // to the restart question
    bool restart_succeeds;
    std::vector<std::string> events;  // after the question of the confirmation
    std::u16string status;
  };
  const std::u16string finish = String(IDS_FINISH_HINT);
  auto box = [](std::uint32_t code) { return "box " + Utf16ToUtf8(ConvertExitMessage(code)); };
  // Text 159 says what text 150 says; the fake names it by the first id.
  const std::string by_hand = "box " + std::to_string(StringIdOf(String(IDS_CNV_RESTART_BY_HAND)));
  const Case cases[] = {
      {0, u'C', true, {}, true, {"dismount E", box(0)}, finish},
      {1, u'C', true, {}, true, {"dismount E", "dismount E", "box 无效的文件系统."}, finish},
      // The volume stayed in use: the converter waits for the next restart.
      {1, u'C', false, {kIdNo}, true, {"dismount E", "dismount E", "ask 158"}, finish},
      // On the Windows drive the restart question comes even after a dismount.
      {1, u'E', true, {kIdYes}, true, {"dismount E", "ask 158", "restart"}, u" "},
      {1, u'E', true, {kIdYes}, false, {"dismount E", "ask 158", "restart", by_hand}, u" "},
      {2, u'C', true, {}, true, {"dismount E", box(2)}, finish},
      {3, u'C', true, {}, true, {"dismount E", box(3)}, finish},
      {4, u'C', true, {}, true, {"dismount E", box(4)}, finish},
      {5, u'C', true, {}, true, {"dismount E", box(5)}, finish},
      {7, u'C', true, {}, true, {"dismount E", box(7)}, finish},
      // The converter could not be started: said, not left hanging.
      {kConvertNotStarted, u'C', true, {}, true, {"dismount E", box(7)}, finish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Rig rig;
    rig.services.system_letter = c.system_letter;
    rig.services.dismount_succeeds = c.dismount_succeeds;
    rig.services.restart_succeeds = c.restart_succeeds;
    rig.runner.script = {Piece(u"..."), End(c.code)};
    rig.RunConversion(c.answers);
    EXPECT_EQ(rig.EventsAfterTheQuestion(), c.events);
    EXPECT_EQ(rig.Status(), c.status);
    EXPECT_TRUE(rig.frame_view.IsEnabled(IDC_WIZ_NEXT));
  }
}

TEST_F(FatToNtfsWizard, CancelWhileConvertingAsksAndStopsOnlyOnYes) {
  runner.script = {Piece(u"Converting...\r\n")};
  runner.hold = true;
  OpenList();
  frame.Next();
  script.answers.push_back(kIdYes);
  frame.Next();
  ASSERT_EQ(Active(), IDD_EXECUTE_CNV_TO_NTFS);
  FakeView& view = PageView(IDD_EXECUTE_CNV_TO_NTFS);
  ASSERT_TRUE(
      view.PumpUntil([this] { return Execute().Output().find(u"Converting") != std::u16string::npos; }));
  // No: the converter goes on, the page is as it was.
  script.answers.push_back(kIdNo);
  frame.Cancel();
  EXPECT_EQ(runner.stops, 0);
  EXPECT_FALSE(frame_view.IsEnabled(IDC_WIZ_NEXT));
  EXPECT_FALSE(frame_view.ended);
  // Yes: stopped, said, and Finish.
  script.answers.push_back(kIdYes);
  frame.Cancel();
  EXPECT_EQ(runner.stops, 1);
  EXPECT_EQ(LastMessage(), String(IDS_CNV_CANCELLED));
  EXPECT_TRUE(frame_view.IsEnabled(IDC_WIZ_NEXT));
  EXPECT_EQ(frame_view.texts[IDC_WIZ_NEXT], u"(&F)完成");
  EXPECT_FALSE(frame_view.ended);
  // Finished: Cancel closes the wizard without asking.
  const std::size_t asked = script.shown.size();
  frame.Cancel();
  EXPECT_TRUE(frame_view.ended);
  EXPECT_EQ(script.shown.size(), asked);
}

TEST_F(FatToNtfsWizard, TheOutputStartsAgainPast65536Characters) {
  const std::u16string block(8000, u'x');
  for (int i = 0; i < 9; ++i) runner.script.push_back(Piece(block));
  runner.script.push_back(Piece(u"last"));
  runner.script.push_back(End(0));
  RunConversion();
  const std::u16string header =
      std::u16string(String(IDS_CNV_RUNNING)) + u"\r\n---------------------------\r\n";
  // 9 blocks reach 65536 with the header; the tenth piece starts the text again.
  EXPECT_EQ(Execute().Output(), header + u"last");
  // The control holds the same: pieces are added at its end, the restart replaces it.
  EXPECT_EQ(PageView(IDD_EXECUTE_CNV_TO_NTFS).texts[IDC_CNV_OUTPUT], header + u"last");
}

TEST_F(FatToNtfsWizard, TheWindowsDriveIsNotDismountedBeforeTheRun) {
  services.system_letter = u'E';
  runner.script = {End(0)};
  RunConversion();
  EXPECT_EQ(std::find(events.begin(), events.end(), "dismount E"), events.end());
}

}  // namespace
}  // namespace wiz::test
