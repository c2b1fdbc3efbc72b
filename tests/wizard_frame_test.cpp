// The wizard frame: the page table in both directions, Cancel on every page, and the
// rules of activation.
#include <gtest/gtest.h>

#include <future>

#include "app/ExecuteConversionDlg.h"
#include "app/WizDialog.h"
#include "app/res/resource.h"
#include "engine/core/infocodes.h"
#include "wizardharness.h"

namespace wiz::test {
namespace {

void CompressedFileOn(FakeServices& services, char16_t letter = u'E') {
  const std::u16string root = std::u16string(1, letter) + u":";
  services.tree[root] = {Entry(u"packed.dat", kAttrArchive | kAttrCompressed, 10)};
}

TEST(WizardFrame, NtfsPathRunsForwardAndBackAndFinishesOnTheWelcomePage) {
  Wizard w;
  AddPlainVolume(w.services);
  w.Start();
  EXPECT_EQ(w.Active(), IDD_WELCOME_USE);
  EXPECT_FALSE(w.BackEnabled());
  EXPECT_TRUE(w.NextEnabled());
  EXPECT_EQ(w.frame->caption, u"Quillon");

  w.Next();
  EXPECT_EQ(w.Active(), IDD_LIST_NTFS_PARTITION);
  EXPECT_TRUE(w.BackEnabled());
  w.WaitForList();
  w.Select(u'E');
  // Nothing FAT32 cannot hold: past the analysis page.
  w.Next();
  EXPECT_EQ(w.Active(), IDD_CONFIRM_CONVERSION);
  EXPECT_EQ(w.frame->GetText(IDC_WIZ_NEXT), u"(&P)执行");
  w.Back();
  EXPECT_EQ(w.Active(), IDD_LIST_NTFS_PARTITION);
  EXPECT_EQ(w.frame->GetText(IDC_WIZ_NEXT), u"(&N)下一步");
  EXPECT_TRUE(w.NextEnabled());

  w.Next();
  ASSERT_EQ(w.Active(), IDD_CONFIRM_CONVERSION);
  w.script.answers = {kIdYes};
  w.Next();
  ASSERT_EQ(w.Active(), IDD_EXECUTE_CONVERSION);
  EXPECT_TRUE(w.frame->placed_last[IDD_EXECUTE_CONVERSION]);
  EXPECT_FALSE(w.frame->placed_last[IDD_CONFIRM_CONVERSION]);
  w.PageOf<CExecuteConversionDlg>(IDD_EXECUTE_CONVERSION).JoinWorker();
  EXPECT_EQ(w.script.shown.back().text, String(IDS_CONVERSION_SUCCEEDED));
  EXPECT_EQ(w.frame->GetText(IDC_WIZ_NEXT), u"(&F)完成");
  EXPECT_TRUE(w.NextEnabled());

  // Finish: back to the start, and the list is read again when it is shown next.
  w.Next();
  EXPECT_EQ(w.Active(), IDD_WELCOME_USE);
  EXPECT_EQ(w.frame->GetText(IDC_WIZ_NEXT), u"(&N)下一步");
  EXPECT_FALSE(w.BackEnabled());
  EXPECT_TRUE(w.dialog->State().reload_ntfs_list);
  w.services.drives.erase(u'E');
  w.Next();
  w.WaitForList();
  EXPECT_FALSE(w.dialog->State().reload_ntfs_list);
  EXPECT_TRUE(w.PageOf<CListNtfsPartitionDlg>(IDD_LIST_NTFS_PARTITION).Records().empty());
  EXPECT_FALSE(w.NextEnabled());
}

TEST(WizardFrame, BackFromTheConfirmationLeadsToTheListEvenThroughTheAnalysisPage) {
  Wizard w;
  AddPlainVolume(w.services);
  CompressedFileOn(w.services);
  w.ToList();
  w.Next();
  ASSERT_EQ(w.Active(), IDD_ANALYSE_RESULT);
  w.View(IDD_ANALYSE_RESULT).SetCheck(IDC_RESULT_IGNORE, true);
  w.script.answers = {kIdYes};
  w.Next();
  ASSERT_EQ(w.Active(), IDD_CONFIRM_CONVERSION);
  w.Back();
  EXPECT_EQ(w.Active(), IDD_LIST_NTFS_PARTITION);
  // And Back from the analysis page too.
  w.Next();
  ASSERT_EQ(w.Active(), IDD_ANALYSE_RESULT);
  w.Back();
  EXPECT_EQ(w.Active(), IDD_LIST_NTFS_PARTITION);
  w.Back();
  EXPECT_EQ(w.Active(), IDD_WELCOME_USE);
  EXPECT_FALSE(w.BackEnabled());
}

// Walks to a page of the NTFS path.
void WalkTo(Wizard& w, int page) {
  AddPlainVolume(w.services);
  if (page == IDD_ANALYSE_RESULT) CompressedFileOn(w.services);
  w.Start();
  if (page == IDD_WELCOME_USE) return;
  w.Next();
  w.WaitForList();
  w.Select(u'E');
  if (page == IDD_LIST_NTFS_PARTITION) return;
  w.script.answers.clear();
  w.Next();
}

TEST(WizardFrame, CancelAsksBeforeQuittingOnEveryPageButTheLast) {
  for (const int page :
       {IDD_WELCOME_USE, IDD_LIST_NTFS_PARTITION, IDD_ANALYSE_RESULT, IDD_CONFIRM_CONVERSION}) {
    SCOPED_TRACE(page);
    Wizard w;
    WalkTo(w, page);
    ASSERT_EQ(w.Active(), page);
    w.events.clear();
    w.script.answers = {kIdNo};
    w.Cancel();
    EXPECT_EQ(w.events, EventLog{"ask 102"});
    EXPECT_FALSE(w.frame->ended);
    EXPECT_EQ(w.Active(), page);
    w.script.answers = {kIdYes};
    w.Cancel();
    EXPECT_TRUE(w.frame->ended);
    // Every page that had a window is gone with the frame.
    EXPECT_TRUE(w.View(IDD_WELCOME_USE).destroyed);
    EXPECT_FALSE(w.dialog->FindPage(IDD_WELCOME_USE)->IsCreated());
  }
}

TEST(WizardFrame, CancelDuringTheConversionIsTheExecutionPagesAndClosesWithoutAskingAtTheEnd) {
  Wizard w;
  std::promise<void> cancel_pressed;
  std::shared_future<void> pressed = cancel_pressed.get_future().share();
  bool request_seen = false;
  w.services.conversion = [&](IProgress* p) {
    p->SetPassCount(1);
    p->BeginStage(100);
    p->SetStagePercent(10);
    pressed.wait();
    p->SetStagePercent(20);
    request_seen = p->IsCancelRequested() != 0;
    p->SetInfoCode(info::kCancelled);
  };
  WalkTo(w, IDD_CONFIRM_CONVERSION);
  w.script.answers = {kIdYes};
  w.Next();
  ASSERT_EQ(w.Active(), IDD_EXECUTE_CONVERSION);
  w.events.clear();
  w.script.answers = {kIdYes};
  w.Cancel();
  EXPECT_EQ(w.events, EventLog{"ask 125"});
  EXPECT_FALSE(w.frame->ended);
  cancel_pressed.set_value();
  w.PageOf<CExecuteConversionDlg>(IDD_EXECUTE_CONVERSION).JoinWorker();
  EXPECT_TRUE(request_seen);
  ASSERT_EQ(w.script.closed_dialog_texts.size(), 1u);
  // Finished: Cancel closes at once.
  w.events.clear();
  w.Cancel();
  EXPECT_TRUE(w.events.empty());
  EXPECT_TRUE(w.frame->ended);
}

// Two plain pages, the first of which may refuse to be left.
class HoldingPage : public CWizPage {
 public:
  HoldingPage(int id, WizardState& state, IServices& services, bool first)
      : CWizPage(id, state, services), first_(first) {}
  int IsFirstPage() override { return first_ ? 1 : 0; }
  int OnKillActive() override { return hold ? 0 : 1; }
  int OnCreatePage() override { return refuse_creation ? 0 : 1; }
  bool hold = false;
  bool refuse_creation = false;

 private:
  bool first_;
};

class TwoPageFrame : public CWizDialog {};

TEST(WizardFrame, APageThatHoldsOnCannotBeLeftAndOneThatFailsToCreateIsNotEntered) {
  EventLog events;
  MessageScript script;
  FakeServices services(events);
  WizardState state;
  HoldingPage first(200, state, services, true);
  HoldingPage second(201, state, services, false);
  TwoPageFrame frame;
  frame.AddPage(&first);
  frame.AddPage(&second);
  FakeView view(&frame, events, script);
  frame.AttachFrame(&view);
  frame.OnInitDialog();
  ASSERT_EQ(frame.ActivePage(), &first);

  // The window cannot be made, or the page refuses its creation: not entered, and
  // made anew the next time.
  view.fail_page_creation.insert(201);
  frame.Next();
  EXPECT_EQ(frame.ActivePage(), &first);
  EXPECT_TRUE(first.IsActive());
  view.fail_page_creation.clear();
  second.refuse_creation = true;
  frame.Next();
  EXPECT_EQ(frame.ActivePage(), &first);
  EXPECT_FALSE(second.IsCreated());
  second.refuse_creation = false;

  // The active page holds on.
  first.hold = true;
  frame.Next();
  EXPECT_EQ(frame.ActivePage(), &first);
  EXPECT_TRUE(view.Page(200)->visible);
  first.hold = false;

  frame.Next();
  EXPECT_EQ(frame.ActivePage(), &second);
  EXPECT_FALSE(view.Page(200)->visible);
  EXPECT_TRUE(view.Page(201)->visible);
  // Past the end of the list there is nothing to go to.
  frame.Next();
  EXPECT_EQ(frame.ActivePage(), &second);
  frame.Back();
  EXPECT_EQ(frame.ActivePage(), &first);
  EXPECT_FALSE(view.IsEnabled(IDC_WIZ_BACK));
}

}  // namespace
}  // namespace wiz::test
