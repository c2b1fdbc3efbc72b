// The pages of the NTFS-to-FAT32 path: the list's enumeration and refusals, the
// confirmation's checks in their order, and the analysis page's buttons and ignore box.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/AnalyseResultDlg.h"
#include "app/ConfirmConversionDlg.h"
#include "app/ExecuteConversionDlg.h"
#include "app/ListNtfsPartitionDlg.h"
#include "app/res/resource.h"
#include "wizardharness.h"

namespace wiz::test {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

FakeDrive Drive(std::uint32_t type, const std::u16string& file_system, const std::u16string& label = u"") {
  FakeDrive drive;
  drive.type = type;
  drive.file_system = file_system;
  drive.label = label;
  return drive;
}

std::vector<char16_t> ListedLetters(Wizard& w) {
  std::vector<char16_t> letters;
  for (const auto& record : w.PageOf<CListNtfsPartitionDlg>(IDD_LIST_NTFS_PARTITION).Records()) {
    letters.push_back(record.letter);
  }
  return letters;
}

TEST(WizardListPage, ListsFixedAndRemovableNtfsVolumesButNotTheSystemFloppiesOrOtherNames) {
  Wizard w;
  w.services.system_letter = u'C';
  w.services.drives[u'A'] = Drive(kDriveRemovable, u"NTFS");
  w.services.drives[u'B'] = Drive(kDriveRemovable, u"NTFS");
  w.services.drives[u'C'] = Drive(kDriveFixed, u"NTFS", u"系统");
  w.services.drives[u'D'] = Drive(kDriveRemovable, u"NTFS", u"U盘");  // a USB stick
  w.services.drives[u'F'] = Drive(kDriveFixed, u"ntfs");
  w.services.drives[u'G'] = Drive(kDriveFixed, u"FAT32");
  w.services.drives[u'H'] = Drive(5, u"NTFS");  // a CD drive
  w.services.drives[u'K'] = Drive(kDriveFixed, u"NTFS", u"数据");
  w.services.drives[u'K'].total_bytes = 3 * kGiB / 2;
  w.services.drives[u'K'].free_bytes = 5 << 20;
  w.Start();
  w.Next();
  EXPECT_EQ(w.View(IDD_LIST_NTFS_PARTITION).GetText(IDC_NTFS_LIST_HINT), u"加载分区中,请等待...");
  EXPECT_FALSE(w.NextEnabled());
  w.WaitForList();
  EXPECT_EQ(ListedLetters(w), (std::vector<char16_t>{u'D', u'K'}));
  const auto& rows = w.View(IDD_LIST_NTFS_PARTITION).rows[IDC_NTFS_PARTITION_LIST];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].cells, (std::vector<std::u16string>{u"K: 数据", u"NTFS", u"1.50GB", u"5.00MB"}));
  EXPECT_EQ(rows[1].data, 1);
  EXPECT_EQ(w.View(IDD_LIST_NTFS_PARTITION).GetText(IDC_NTFS_LIST_HINT), u" ");
  EXPECT_TRUE(w.NextEnabled());

  // A click on a row chooses its volume.
  w.Select(u'K');
  EXPECT_EQ(w.View(IDD_LIST_NTFS_PARTITION).GetText(IDC_NTFS_LIST_HINT),
            u"请点击<b>下一步</b>按钮来分析<b>K:盘</b>.");
  const SelectedNtfsVolume& selected = w.dialog->State().ntfs;
  EXPECT_EQ(selected.letter, u'K');
  EXPECT_EQ(selected.label, u"数据");
  EXPECT_EQ(selected.size_text, u"1.50GB");
  EXPECT_EQ(selected.total_sectors, 3 * kGiB / 2 / 512);
}

TEST(WizardListPage, SaysWhyNothingIsListed) {
  struct Case {
    bool system_is_ntfs;
    std::u16string hint;
  };
  const Case cases[] = {
      {true, FormatText(String(IDS_SYSTEM_PARTITION_ONLY), {char16_t{u'C'}})},
      {false, String(IDS_NO_NTFS_PARTITION)},
  };
  for (const Case& c : cases) {
    Wizard w;
    w.services.drives[u'C'] = Drive(kDriveFixed, c.system_is_ntfs ? u"NTFS" : u"FAT32");
    w.services.drives[u'D'] = Drive(kDriveFixed, u"FAT32");
    w.Start();
    w.Next();
    w.WaitForList();
    EXPECT_EQ(w.View(IDD_LIST_NTFS_PARTITION).GetText(IDC_NTFS_LIST_HINT), c.hint);
    EXPECT_NE(c.hint.find(c.system_is_ntfs ? u"系统分区C:" : u"没有发现NTFS分区"), std::u16string::npos);
    EXPECT_FALSE(w.NextEnabled());
    // Coming back does not turn Next on for an empty list.
    w.Back();
    w.Next();
    EXPECT_FALSE(w.NextEnabled());
  }
}

TEST(WizardListPage, RefusesVolumesAboveTwoTebibytesBeforeTheScan) {
  struct Case {
    std::int64_t sectors;
    bool refused;
  };
  const Case cases[] = {{std::int64_t{1} << 32, false}, {(std::int64_t{1} << 32) + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    Wizard w;
    AddPlainVolume(w.services);
    w.services.drives[u'E'].total_bytes = c.sectors * 512;
    w.ToList();
    w.events.clear();
    w.Next();
    if (c.refused) {
      EXPECT_EQ(w.events, EventLog{"box 120"});
      EXPECT_EQ(w.Active(), IDD_LIST_NTFS_PARTITION);
    } else {
      EXPECT_EQ(w.events, (EventLog{"dbr E", "dialog 134"}));
      EXPECT_EQ(w.Active(), IDD_CONFIRM_CONVERSION);
    }
  }
}

TEST(WizardListPage, NextLeadsWhereTheScanSaysAndReadsTheBootSectorOnce) {
  struct Case {
    std::vector<FindData> root;
    std::int64_t file_count;
    int page;
  };
  const Case cases[] = {
      {{Entry(u"a.txt", kAttrArchive, 10)}, 100, IDD_CONFIRM_CONVERSION},
      {{Entry(u"movie.mkv", kAttrArchive, std::uint64_t{5} << 30)}, 100, IDD_ANALYSE_RESULT},
      {{Entry(u"a.txt", kAttrArchive | kAttrEncrypted, 10)}, 100, IDD_ANALYSE_RESULT},
      // The records cannot be counted: string 124, and the wizard stays.
      {{}, -1, IDD_LIST_NTFS_PARTITION},
  };
  for (const Case& c : cases) {
    Wizard w;
    AddPlainVolume(w.services);
    w.services.tree[u"E:"] = c.root;
    w.services.drives[u'E'].file_count = c.file_count;
    w.ToList();
    w.Next();
    EXPECT_EQ(w.Active(), c.page);
    if (c.file_count < 0) {
      EXPECT_EQ(w.events.back(), "box 124");
      w.Next();
      EXPECT_EQ(std::count(w.events.begin(), w.events.end(), "dbr E"), 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Confirmation
// ---------------------------------------------------------------------------

struct PreflightCase {
  const char* name;
  int major_version = 6;
  bool nolock = false;
  std::map<std::string, std::string> paging;
  bool lock = true;
  bool dismount = true;
  std::deque<int> answers;
  EventLog expected;  // from the press of Execute until the page is left or kept
  int page = IDD_EXECUTE_CONVERSION;
};

TEST(WizardConfirmPage, ChecksBeforeTheConversionInTheirOrder) {
  const std::string none = "?:\\pagefile.sys";
  const std::map<std::string, std::string> clean = {{"PagingFiles", none}, {"ExistingPageFiles", none}};
  const PreflightCase cases[] = {
      {"no to the question", 6, false, clean, true, true, {kIdNo}, {"ask 135"}, IDD_CONFIRM_CONVERSION},
      {"no-lock mode before 6.0", 5, true, clean, false, false, {kIdYes}, {"ask 135"}},
      {"nolock.txt means nothing on 6.0",
       6,
       true,
       clean,
       true,
       true,
       {kIdYes},
       {"ask 135", "paging PagingFiles", "paging ExistingPageFiles", "lock E"}},
      {"5.x reads PagingFiles only",
       5,
       false,
       clean,
       true,
       true,
       {kIdYes},
       {"ask 135", "paging PagingFiles", "lock E"}},
      {"paging file on the volume",
       6,
       false,
       {{"PagingFiles", std::string("C:\\pagefile.sys 0 0\0e:\\pagefile.sys 0 0", 40)}},
       true,
       true,
       {kIdYes},
       {"ask 135", "paging PagingFiles", "box 146"},
       IDD_CONFIRM_CONVERSION},
      {"a paging file the system uses now",
       6,
       false,
       {{"PagingFiles", none}, {"ExistingPageFiles", "\\??\\E:\\pagefile.sys"}},
       true,
       true,
       {kIdYes},
       {"ask 135", "paging PagingFiles", "paging ExistingPageFiles", "box 146"},
       IDD_CONFIRM_CONVERSION},
      {"registry unreadable: no paging file",
       6,
       false,
       {},
       true,
       true,
       {kIdYes},
       {"ask 135", "paging PagingFiles", "lock E"}},
      {"in use, not closed",
       6,
       false,
       clean,
       false,
       true,
       {kIdYes, kIdNo},
       {"ask 135", "paging PagingFiles", "paging ExistingPageFiles", "lock E", "ask 147"},
       IDD_CONFIRM_CONVERSION},
      {"in use, closed",
       6,
       false,
       clean,
       false,
       true,
       {kIdYes, kIdYes},
       {"ask 135", "paging PagingFiles", "paging ExistingPageFiles", "lock E", "ask 147", "dismount E"}},
      {"in use, closing failed",
       6,
       false,
       clean,
       false,
       false,
       {kIdYes, kIdYes},
       {"ask 135", "paging PagingFiles", "paging ExistingPageFiles", "lock E", "ask 147", "dismount E",
        "box 148"}},
  };
  for (const PreflightCase& c : cases) {
    SCOPED_TRACE(c.name);
    Wizard w;
    AddPlainVolume(w.services);
    w.services.major_version = c.major_version;
    if (c.nolock) w.services.markers.insert(u"nolock.txt");
    w.services.paging = c.paging;
    w.services.lock_succeeds = c.lock;
    w.services.dismount_succeeds = c.dismount;
    w.ToList();
    w.Next();
    ASSERT_EQ(w.Active(), IDD_CONFIRM_CONVERSION);
    EXPECT_EQ(
        w.View(IDD_CONFIRM_CONVERSION).GetText(IDC_CONFIRM_SUMMARY),
        u"转换NTFS到FAT32\n\n\t盘符: E\n\t卷标: 数据\n\t大小: 1.00GB\n\n程序已准备就绪转换E:分区到FAT32.");
    w.events.clear();
    w.script.answers = c.answers;
    w.Next();
    EXPECT_EQ(w.Active(), c.page);
    if (c.page == IDD_EXECUTE_CONVERSION) {
      w.PageOf<CExecuteConversionDlg>(IDD_EXECUTE_CONVERSION).JoinWorker();
      ASSERT_GE(w.events.size(), c.expected.size());
      w.events.resize(c.expected.size());
    }
    EXPECT_EQ(w.events, c.expected);
  }
}

TEST(WizardConfirmPage, PagingFileListNamesTheDriveAnywhereInItsText) {
  struct Case {
    std::string value;
    char16_t letter;
    bool named;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"C:\\pagefile.sys 1024 2048", u'C', true},
      {"c:\\pagefile.sys 1024 2048", u'C', true},
      {"C:\\pagefile.sys 1024 2048", u'E', false},
      // System managed: no letter at all.
      {"?:\\pagefile.sys", u'E', false},
      {"C:\\pagefile.sys 0 0\0E:\\pagefile.sys 0 0"s, u'E', true},
      // Inside another entry's text counts too.
      {"C:\\swap\\E:x\\pagefile.sys 0 0", u'E', true},
      {"", u'C', false},
  };
  for (const Case& c : cases) EXPECT_EQ(PagingFilesNameDrive(c.value, c.letter), c.named) << c.value;
}

// ---------------------------------------------------------------------------
// Analysis result
// ---------------------------------------------------------------------------

TEST(WizardAnalysisPage, ShowsOnlyTheButtonsForWhatWasFoundAndListsEveryFinding) {
  struct Case {
    std::vector<FindData> root;
    bool decompress, decrypt, large;
    std::vector<std::pair<std::u16string, int>> rows;
  };
  const std::uint64_t big = std::uint64_t{5} << 30;
  const Case cases[] = {
      {{Entry(u"a.iso", kAttrArchive, big)}, false, false, true, {{u"E:\\a.iso", kImageLarge}}},
      {{Entry(u"p.bin", kAttrArchive | kAttrCompressed, big),
        Entry(u"s.doc", kAttrArchive | kAttrEncrypted, 1)},
       true,
       true,
       true,
       {{u"E:\\p.bin", kImageCompressed}, {u"E:\\s.doc", kImageEncrypted}, {u"E:\\p.bin", kImageLarge}}},
  };
  for (const Case& c : cases) {
    Wizard w;
    AddPlainVolume(w.services);
    w.services.tree[u"E:"] = c.root;
    w.ToList();
    w.Next();
    ASSERT_EQ(w.Active(), IDD_ANALYSE_RESULT);
    FakeView& page = w.View(IDD_ANALYSE_RESULT);
    EXPECT_EQ(page.hidden[IDC_RESULT_DECOMPRESS], !c.decompress);
    EXPECT_EQ(page.hidden[IDC_RESULT_DECRYPT], !c.decrypt);
    EXPECT_EQ(page.hidden[IDC_RESULT_LARGE_HELP], !c.large);
    std::vector<std::pair<std::u16string, int>> rows;
    for (const auto& row : page.rows[IDC_RESULT_LIST]) rows.emplace_back(row.cells.at(0), row.image);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(w.events.back(), "box 113");
  }
}

TEST(WizardAnalysisPage, NextNeedsTheFilesHandledOrTheIgnoreBoxAndAYes) {
  Wizard w;
  AddPlainVolume(w.services);
  w.services.tree[u"E:"] = {Entry(u"a.iso", kAttrArchive, std::uint64_t{4} << 30)};
  w.ToList();
  w.Next();
  ASSERT_EQ(w.Active(), IDD_ANALYSE_RESULT);
  w.events.clear();
  w.Next();
  EXPECT_EQ(w.events, EventLog{"box 118"});
  EXPECT_EQ(w.Active(), IDD_ANALYSE_RESULT);
  w.View(IDD_ANALYSE_RESULT).SetCheck(IDC_RESULT_IGNORE, true);
  w.script.answers = {kIdNo};
  w.Next();
  EXPECT_EQ(w.Active(), IDD_ANALYSE_RESULT);
  w.script.answers = {kIdYes};
  w.Next();
  EXPECT_EQ(w.Active(), IDD_CONFIRM_CONVERSION);
  EXPECT_EQ(w.events, (EventLog{"box 118", "ask 126", "ask 126"}));
  // The advice for large files.
  w.Back();
  w.Next();
  w.PageOf<CAnalyseResultDlg>(IDD_ANALYSE_RESULT).OnCommand(IDC_RESULT_LARGE_HELP);
  EXPECT_EQ(w.events.back(), "box 114");
}

TEST(WizardAnalysisPage, AfterEveryFileIsDecompressedTheWizardMovesOnByItself) {
  Wizard w;
  AddPlainVolume(w.services);
  w.services.tree[u"E:"] = {Entry(u"p.bin", kAttrArchive | kAttrCompressed, 10),
                            Entry(u"q.bin", kAttrArchive, 10)};
  w.ToList();
  w.Next();
  ASSERT_EQ(w.Active(), IDD_ANALYSE_RESULT);
  w.events.clear();
  w.PageOf<CAnalyseResultDlg>(IDD_ANALYSE_RESULT).OnCommand(IDC_RESULT_DECOMPRESS);
  EXPECT_EQ(w.services.processed, std::vector<std::u16string>{u"E:\\p.bin"});
  // The dialog, the rescan, and the scan of Next that makes sure.
  EXPECT_EQ(w.events, (EventLog{"dialog 137", "dialog 134", "dialog 134"}));
  EXPECT_EQ(w.Active(), IDD_CONFIRM_CONVERSION);
}

TEST(WizardAnalysisPage, FilesLeftAfterDecryptingKeepThePage) {
  Wizard w;
  AddPlainVolume(w.services);
  w.services.tree[u"E:"] = {Entry(u"s.doc", kAttrArchive | kAttrEncrypted, 10)};
  w.services.fail_with[u"E:\\s.doc"] = 5;
  // The user reads the failures and closes the dialog.
  w.script.auto_close[IDD_DECRYPT_AND_DECOMPRESS] = kIdCancel;
  w.ToList();
  w.Next();
  ASSERT_EQ(w.Active(), IDD_ANALYSE_RESULT);
  w.PageOf<CAnalyseResultDlg>(IDD_ANALYSE_RESULT).OnCommand(IDC_RESULT_DECRYPT);
  EXPECT_EQ(w.Active(), IDD_ANALYSE_RESULT);
  EXPECT_EQ(w.View(IDD_ANALYSE_RESULT).rows[IDC_RESULT_LIST].size(), 1u);
}

}  // namespace
}  // namespace wiz::test
