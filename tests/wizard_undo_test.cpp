// The wizard's undo file: where the execution page keeps it, what happens to it at the
// end of a conversion, and the undo it offers at start-up for a conversion cut short.
#include <gtest/gtest.h>

#include <thread>

#include "app/ExecuteConversionDlg.h"
#include "app/UndoConversionDlg.h"
#include "app/res/resource.h"
#include "engine/core/infocodes.h"
#include "wizardharness.h"

namespace wiz::test {
namespace {

bool Happened(const EventLog& events, const std::string& event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

// Welcome -> list -> confirmation -> Execute, Yes; the answers after that are `more`.
void Execute(Wizard& w, std::deque<int> more = {}) {
  w.ToList();
  w.Next();
  ASSERT_EQ(w.Active(), IDD_CONFIRM_CONVERSION);
  w.script.answers = {kIdYes};
  w.script.answers.insert(w.script.answers.end(), more.begin(), more.end());
  w.Next();
  ASSERT_EQ(w.Active(), IDD_EXECUTE_CONVERSION);
  w.PageOf<CExecuteConversionDlg>(IDD_EXECUTE_CONVERSION).JoinWorker();
}

// The conversion gets the undo file made beside the log; it is deleted when the volume
// is FAT32 or nothing of its NTFS was overwritten, and kept when the volume is half
// converted.
TEST(WizardUndoFile, TheConversionKeepsItAndItGoesOnlyWhenItIsNotNeeded) {
  struct Case {
    int info_code;
    std::int64_t saved_sectors;
    bool deleted;
  };
  const Case cases[] = {
      {0, 4096, true},                      // converted
      {info::kNoSpaceForFat, 0, true},      // refused before it overwrote anything
      {info::kNoSpaceForFat, 4096, false},  // stopped halfway
      {info::kCancelled, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info_code);
    SCOPED_TRACE(c.saved_sectors);
    Wizard w;
    AddPlainVolume(w.services);
    std::u16string path_seen;
    w.services.conversion = [&](IProgress* p) {
      ASSERT_NE(w.services.operation_undo, nullptr);
      path_seen = w.services.operation_undo->path;
      w.services.operation_undo->started = true;
      w.services.operation_undo->saved_sectors = c.saved_sectors;
      p->SetPassCount(1);
      if (c.info_code != 0) p->SetInfoCode(c.info_code);
    };
    Execute(w);
    EXPECT_EQ(path_seen, u"U:\\undo\\1.undo");
    // Its size is judged by what the volume uses.
    EXPECT_TRUE(Happened(w.events, "undo file E 536870912/1073741824"));
    EXPECT_EQ(Happened(w.events, "delete U:\\undo\\1.undo"), c.deleted);
    EXPECT_EQ(w.PageOf<CExecuteConversionDlg>(IDD_EXECUTE_CONVERSION).Undo().path, u"U:\\undo\\1.undo");
    // Nothing asked about it: the question of Execute, then the success message alone.
    EXPECT_EQ(w.script.shown.size(), c.info_code == 0 ? 2u : 1u);
  }
}

// No place for the file: the user is told why and chooses to convert without one or
// not to convert.
TEST(WizardUndoFile, WithoutAPlaceTheUserChoosesToConvertWithoutOneOrNotAtAll) {
  struct Case {
    undo::DefaultPlace place;
    std::u16string why;
  };
  const Case cases[] = {
      {undo::DefaultPlace::kNoFolder, String(IDS_UNDO_NO_FOLDER)},
      {undo::DefaultPlace::kOnVolume, u"撤销文件夹U:\\undo在被转换的分区上"},
      {undo::DefaultPlace::kNoRoom, u"撤销文件夹U:\\undo只有1.00MB可用空间,撤销文件可能需要2.00MB"},
      {undo::DefaultPlace::kNoName, u"不能在撤销文件夹U:\\undo中创建撤销文件"},
  };
  for (const Case& c : cases) {
    for (const bool convert : {true, false}) {
      SCOPED_TRACE(static_cast<int>(c.place));
      SCOPED_TRACE(convert);
      Wizard w;
      AddPlainVolume(w.services);
      w.services.undo_place = c.place;
      bool ran = false;
      bool without = false;
      w.services.conversion = [&](IProgress* p) {
        ran = true;
        without = w.services.operation_undo == nullptr;
        p->SetPassCount(1);
      };
      Execute(w, {convert ? kIdYes : kIdNo});
      ASSERT_GE(w.script.shown.size(), 2u);
      const ShownMessage& asked = w.script.shown[1];
      EXPECT_EQ(asked.text, FormatText(String(IDS_UNDO_NO_PLACE), {c.why}));
      EXPECT_EQ(asked.style, kMbYesNo | kMbIconWarning);
      EXPECT_EQ(ran, convert);
      EXPECT_TRUE(without || !ran);
      FakeView& page = w.View(IDD_EXECUTE_CONVERSION);
      if (convert) {
        EXPECT_EQ(w.script.shown.back().text, String(IDS_CONVERSION_SUCCEEDED));
        continue;
      }
      // Not converted: the page says so and leads back, the clock never started.
      EXPECT_EQ(page.GetText(IDC_EXEC_STAGE_TEXT), String(IDS_CNV_CANCELLED));
      EXPECT_TRUE(page.timers.empty());
      EXPECT_TRUE(w.NextEnabled());
      EXPECT_EQ(w.frame->GetText(IDC_WIZ_NEXT), u"(&F)完成");
      EXPECT_TRUE(w.frame->IsEnabled(IDCANCEL));
      w.Next();
      EXPECT_EQ(w.Active(), IDD_WELCOME_USE);
    }
  }
}

undo::InterruptedConversion Cut(char16_t letter, const std::u16string& file) {
  undo::InterruptedConversion c;
  c.letter = letter;
  c.file = file;
  c.state.LastStepBegun = undo::kStepShrink;
  return c;
}

// The wizard as it starts, with the offer handled.
void StartAndOffer(Wizard& w) {
  w.Start();
  ASSERT_EQ(w.Active(), IDD_WELCOME_USE);
  ASSERT_TRUE(w.frame->PumpUntil([] { return true; }));
}

// A conversion cut short: offered at start-up, undone on a worker thread in its
// dialog, the result said, the spent file deleted, and the wizard on the NTFS list.
TEST(WizardUndoOffer, AcceptedItUndoesOnAWorkerAndGoesOnToTheList) {
  Wizard w;
  AddPlainVolume(w.services);
  w.services.interrupted = {Cut(u'E', u"C:\\q\\undo\\ABC.undo")};
  w.services.undo_result.outcome = undo::VolumeUndoOutcome::kRestored;
  std::thread::id undo_thread;
  w.services.undo_hook = [&] { undo_thread = std::this_thread::get_id(); };
  w.script.answers = {kIdYes, kIdOk};
  StartAndOffer(w);
  EXPECT_EQ(w.services.undo_calls, std::vector<std::string>{"C:\\q\\undo\\ABC.undo E"});
  EXPECT_NE(undo_thread, std::thread::id());
  EXPECT_NE(undo_thread, std::this_thread::get_id());
  ASSERT_EQ(w.script.shown.size(), 2u);
  EXPECT_EQ(w.script.shown[0].text,
            FormatText(String(IDS_UNDO_OFFER), {u'E', std::u16string(u"C:\\q\\undo\\ABC.undo")}));
  EXPECT_EQ(w.script.shown[0].style, kMbYesNo | kMbIconWarning);
  EXPECT_EQ(w.script.shown[1].text, u"E:盘已经恢复成转换前的NTFS分区.");
  EXPECT_EQ(w.script.shown[1].style, kMbOk | kMbIconInformation);
  // The dialog said what it does, and ended by itself.
  ASSERT_EQ(w.frame->dialogs.size(), 1u);
  EXPECT_EQ(w.frame->dialogs[0]->GetText(IDC_UNDO_TEXT), u"正在把E:盘恢复成转换前的NTFS分区,请等待...");
  EXPECT_TRUE(w.frame->dialogs[0]->ended);
  EXPECT_TRUE(w.frame->dialogs[0]->timers.empty());
  EXPECT_TRUE(Happened(w.events, "delete C:\\q\\undo\\ABC.undo"));
  // On to the list, which shows the volume as it is now; Back leads to the welcome page.
  EXPECT_EQ(w.Active(), IDD_LIST_NTFS_PARTITION);
  EXPECT_TRUE(w.BackEnabled());
  w.WaitForList();
  w.Back();
  EXPECT_EQ(w.Active(), IDD_WELCOME_USE);
}

// Declined, nothing found, or failed: what the wizard does then.
TEST(WizardUndoOffer, DeclinedOrNotNeededItLeavesTheVolumeAndAFailureKeepsTheFile) {
  {
    SCOPED_TRACE("nothing cut short");
    Wizard w;
    StartAndOffer(w);
    EXPECT_TRUE(Happened(w.events, "find interrupted"));
    EXPECT_TRUE(w.script.shown.empty());
    EXPECT_EQ(w.Active(), IDD_WELCOME_USE);
  }
  {
    SCOPED_TRACE("declined");
    Wizard w;
    w.services.interrupted = {Cut(u'E', u"U:\\undo\\1.undo")};
    w.script.answers = {kIdNo};
    StartAndOffer(w);
    EXPECT_TRUE(w.services.undo_calls.empty());
    EXPECT_EQ(w.script.shown.size(), 1u);
    EXPECT_FALSE(Happened(w.events, "delete U:\\undo\\1.undo"));
    EXPECT_EQ(w.Active(), IDD_WELCOME_USE);
  }
  {
    SCOPED_TRACE("two volumes, the first declined, the second refused by the undo");
    Wizard w;
    AddPlainVolume(w.services);
    w.services.interrupted = {Cut(u'E', u"U:\\undo\\1.undo"), Cut(u'F', u"U:\\undo\\2.undo")};
    w.services.undo_result.outcome = undo::VolumeUndoOutcome::kRefused;
    w.services.undo_result.why = "the undo file is not whole: record 3 is damaged";
    w.script.answers = {kIdNo, kIdYes, kIdOk};
    StartAndOffer(w);
    EXPECT_EQ(w.services.undo_calls, std::vector<std::string>{"U:\\undo\\2.undo F"});
    ASSERT_EQ(w.script.shown.size(), 3u);
    EXPECT_EQ(w.script.shown[2].text,
              u"F:盘没有被恢复: the undo file is not whole: record 3 is damaged.\n撤销文件被保留了,下次启动这个程序时可以再"
              u"试一次:\nU:\\undo\\2.undo\n请不要对这个分区运行chkdsk.");
    EXPECT_EQ(w.script.shown[2].style, kMbOk | kMbIconError);
    EXPECT_FALSE(Happened(w.events, "delete U:\\undo\\2.undo"));
    EXPECT_EQ(w.Active(), IDD_LIST_NTFS_PARTITION);
    w.WaitForList();
  }
}

// A conversion that stopped halfway offers the undo of its volume (and of no other)
// after its report.
TEST(WizardUndoOffer, AConversionStoppedHalfwayOffersItsUndoAtOnce) {
  Wizard w;
  AddPlainVolume(w.services);
  w.services.interrupted = {Cut(u'F', u"U:\\undo\\other.undo"), Cut(u'E', u"U:\\undo\\1.undo")};
  w.services.undo_result.outcome = undo::VolumeUndoOutcome::kRestored;
  w.services.conversion = [&](IProgress* p) {
    w.services.operation_undo->saved_sectors = 80;
    p->SetPassCount(1);
    p->SetInfoCode(info::kReadSectorFailed);
  };
  Execute(w, {kIdYes, kIdOk});
  EXPECT_EQ(w.services.undo_calls, std::vector<std::string>{"U:\\undo\\1.undo E"});
  ASSERT_EQ(w.script.shown.size(), 3u);
  EXPECT_EQ(w.script.shown[1].text,
            FormatText(String(IDS_UNDO_OFFER), {u'E', std::u16string(u"U:\\undo\\1.undo")}));
  EXPECT_EQ(w.script.shown[2].text, u"E:盘已经恢复成转换前的NTFS分区.");
  // The report came first; the spent file went with the undo.
  const auto report =
      std::find(w.events.begin(), w.events.end(), "dialog " + std::to_string(IDD_CONVERSION_REPORT));
  const auto undone =
      std::find(w.events.begin(), w.events.end(), "dialog " + std::to_string(IDD_UNDO_CONVERSION));
  EXPECT_LT(report, undone);
  EXPECT_NE(undone, w.events.end());
  EXPECT_TRUE(Happened(w.events, "delete U:\\undo\\1.undo"));
  EXPECT_EQ(w.frame->GetText(IDC_WIZ_NEXT), u"(&F)完成");
}

// The reasons an undo does not run, as the user reads them.
TEST(WizardUndoOffer, TheResultNamesWhyAnUndoDidNotRun) {
  EventLog events;
  FakeServices services(events);
  struct Case {
    undo::VolumeUndoOutcome outcome;
    std::u16string lock_refusal;
    std::u16string why;
  };
  const Case cases[] = {
      {undo::VolumeUndoOutcome::kOpenFailed, u"", u"不能打开这个分区"},
      {undo::VolumeUndoOutcome::kLockFailed, u"", u"不能锁定这个分区,请关闭正在使用它的程序"},
      {undo::VolumeUndoOutcome::kLockFailed, u"mounted at /mnt/x",
       u"不能锁定这个分区,请关闭正在使用它的程序 (mounted at /mnt/x)"},
      {undo::VolumeUndoOutcome::kTooSmall, u"", u"这个分区比撤销文件记录的NTFS分区小"},
      {undo::VolumeUndoOutcome::kStopped, u"", u"writing sector 9 failed"},
  };
  for (const Case& c : cases) {
    services.undo_result = {};
    services.undo_result.outcome = c.outcome;
    services.undo_result.lock_refusal = c.lock_refusal;
    services.undo_result.why = "writing sector 9 failed";
    CUndoConversionDlg dialog(services, u"U:\\undo\\1.undo", u'G');
    MessageScript script;
    FakeView view(&dialog, events, script);
    dialog.Attach(&view);
    dialog.OnInitDialog();
    ASSERT_TRUE(view.PumpUntil([&view] { return view.ended; }));
    EXPECT_EQ(dialog.ResultText(),
              FormatText(String(IDS_UNDO_FAILED), {u'G', c.why, std::u16string(u"U:\\undo\\1.undo")}));
  }
}

}  // namespace
}  // namespace wiz::test
