// The whole wizard on the fake toolkit and machine: the main dialog with its pages,
// started as the program starts it, and driven by the buttons a user presses.
#pragma once

#include <memory>

#include "app/ListNtfsPartitionDlg.h"
#include "app/MainDlg.h"
#include "app/res/resource.h"
#include "wizardfake.h"

namespace wiz::test {

// A volume E: with one plain file, which the scan passes.
inline void AddPlainVolume(FakeServices& services, char16_t letter = u'E') {
  FakeDrive drive;
  drive.label = u"数据";
  services.drives[letter] = drive;
  const std::u16string root = std::u16string(1, letter) + u":";
  services.tree[root] = {Entry(u"a.txt", kAttrArchive, 10)};
}

struct Wizard {
  EventLog events;
  MessageScript script;
  FakeServices services{events};
  // The frame's view outlives the dialog, whose pages' workers post to their views.
  std::unique_ptr<FakeView> frame;
  std::unique_ptr<CMainDlg> dialog;

  Wizard() { script.auto_close[IDD_CONVERSION_REPORT] = kIdOk; }
  ~Wizard() { dialog.reset(); }

  void Start() {
    dialog = std::make_unique<CMainDlg>(services);
    frame = std::make_unique<FakeView>(dialog.get(), events, script);
    dialog->AttachFrame(frame.get());
    dialog->OnInitDialog();
  }

  int Active() const { return dialog->ActivePage() == nullptr ? 0 : dialog->ActivePage()->PageId(); }
  FakeView& View(int page_id) { return *frame->Page(page_id); }
  template <typename Page>
  Page& PageOf(int page_id) {
    return *static_cast<Page*>(dialog->FindPage(page_id));
  }

  // The user's clicks, on the user-interface thread.
  void Next() {
    std::lock_guard<std::recursive_mutex> lock(UiLock());
    dialog->OnCommand(IDC_WIZ_NEXT);
  }
  void Back() {
    std::lock_guard<std::recursive_mutex> lock(UiLock());
    dialog->OnCommand(IDC_WIZ_BACK);
  }
  void Cancel() {
    std::lock_guard<std::recursive_mutex> lock(UiLock());
    dialog->OnCommand(IDCANCEL);
  }

  // The list page's enumeration, handled as its window would.
  void WaitForList() {
    auto& page = PageOf<CListNtfsPartitionDlg>(IDD_LIST_NTFS_PARTITION);
    ASSERT_TRUE(View(IDD_LIST_NTFS_PARTITION).PumpUntil([&page] { return !page.IsListing(); }));
  }
  // The user clicks the list's row of the letter.
  void Select(char16_t letter) {
    auto& page = PageOf<CListNtfsPartitionDlg>(IDD_LIST_NTFS_PARTITION);
    for (const auto& record : page.Records()) {
      if (record.letter == letter) page.OnListSelect(IDC_NTFS_PARTITION_LIST, record.index);
    }
  }
  // Welcome -> list, with the volume chosen.
  void ToList(char16_t letter = u'E') {
    Start();
    Next();
    WaitForList();
    Select(letter);
  }
  bool NextEnabled() { return frame->IsEnabled(IDC_WIZ_NEXT); }
  bool BackEnabled() { return frame->IsEnabled(IDC_WIZ_BACK); }
};

}  // namespace wiz::test
