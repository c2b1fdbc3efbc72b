// The file scan: which entries it lists, counts, skips and enters, and its dialog.
#include <gtest/gtest.h>

#include <atomic>

#include "app/AnalysePartitionDlg.h"
#include "app/AnalysisResult.h"
#include "app/res/resource.h"
#include "wizardfake.h"

namespace wiz::test {
namespace {

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
constexpr std::uint32_t kHiddenSystemDir = kAttrHidden | kAttrSystem | kAttrDirectory;

// One volume with a case of every rule.
void FillVolume(FakeServices& services) {
  services.drives[u'E'] = FakeDrive{};
  services.tree[u"E:"] = {
      Entry(u"exactly4g.iso", kAttrArchive, k4GiB),
      Entry(u"almost4g.iso", kAttrArchive, k4GiB - 1),
      Entry(u"packed5g.bin", kAttrArchive | kAttrCompressed, std::uint64_t{5} << 30),
      Entry(u"secret.doc", kAttrArchive | kAttrEncrypted, 10),
      Entry(u"both.doc", kAttrArchive | kAttrCompressed | kAttrEncrypted, 10),
      // A temporary file is skipped, and what follows it is still seen.
      Entry(u"~spool.tmp", kAttrTemporary | kAttrCompressed, k4GiB),
      Entry(u"after-temp.doc", kAttrArchive | kAttrEncrypted, 10),
      Entry(u"CompDir", kAttrDirectory | kAttrCompressed),
      Entry(u"System Volume Information", kHiddenSystemDir),
      Entry(u"Junction", kAttrDirectory | kAttrReparsePoint),
      Entry(u"sub", kAttrDirectory),
  };
  services.tree[u"E:\\CompDir"] = {
      Entry(u".", kAttrDirectory | kAttrCompressed),
      Entry(u"..", kAttrDirectory),
      Entry(u"inner.txt", kAttrArchive | kAttrCompressed, 10),
  };
  services.tree[u"E:\\System Volume Information"] = {
      Entry(u"restore.dat", kAttrArchive | kAttrCompressed, 10)};
  services.tree[u"E:\\Junction"] = {Entry(u"elsewhere.txt", kAttrArchive | kAttrCompressed, 10)};
  services.tree[u"E:\\sub"] = {
      Entry(u".", kAttrDirectory),
      Entry(u"..", kAttrDirectory),
      // The name alone does not make the system's folder.
      Entry(u"system volume information", kAttrDirectory),
      Entry(u"SYSTEM VOLUME INFORMATION", kHiddenSystemDir | kAttrArchive),
  };
  services.tree[u"E:\\sub\\system volume information"] = {Entry(u"mine.bin", kAttrArchive, k4GiB)};
  services.tree[u"E:\\sub\\SYSTEM VOLUME INFORMATION"] = {};
}

TEST(WizardScan, ListsCompressedEncryptedAndLargeFilesByTheirRules) {
  EventLog events;
  FakeServices services(events);
  FillVolume(services);
  AnalysisResult result;
  result.AddLarge(u"left over from the last scan");
  std::atomic<bool> stop{false};
  CFileScan scan(services, result, stop);
  result.Clear();
  scan.Walk(u"E:");

  EXPECT_EQ(result.Compressed(), (std::vector<std::u16string>{u"E:\\packed5g.bin", u"E:\\both.doc",
                                                              u"E:\\CompDir", u"E:\\CompDir\\inner.txt"}));
  EXPECT_EQ(result.Encrypted(), (std::vector<std::u16string>{u"E:\\secret.doc", u"E:\\after-temp.doc"}));
  EXPECT_EQ(result.Large(), (std::vector<std::u16string>{u"E:\\exactly4g.iso", u"E:\\packed5g.bin",
                                                         u"E:\\sub\\system volume information\\mine.bin"}));
  // Entered: not the junction, not the system's own folder; the look-alikes are.
  EXPECT_EQ(services.enumerated, (std::vector<std::u16string>{u"E:", u"E:\\CompDir", u"E:\\sub",
                                                              u"E:\\sub\\system volume information",
                                                              u"E:\\sub\\SYSTEM VOLUME INFORMATION"}));
  // Counted: 9 in the root (not the temporary file, not the junction), 1 in CompDir,
  // 2 in sub, 1 below it.
  EXPECT_EQ(scan.Visited(), 13);
}

TEST(WizardScan, StopsBeforeTheNextEntryWhenAsked) {
  EventLog events;
  FakeServices services(events);
  FillVolume(services);
  AnalysisResult result;
  std::atomic<bool> stop{true};
  CFileScan scan(services, result, stop);
  scan.Walk(u"E:");
  EXPECT_EQ(scan.Visited(), 0);
  EXPECT_TRUE(result.IsEmpty());
}

TEST(WizardScan, ReportsProgressAtMostOnceASecond) {
  EventLog events;
  FakeServices services(events);
  FillVolume(services);
  services.tick_step = 400;  // each entry's check is one look at the clock
  AnalysisResult result;
  std::atomic<bool> stop{false};
  CFileScan scan(services, result, stop);
  std::vector<std::int64_t> reports;
  scan.SetProgressCallback(
      [](void* context, std::int64_t visited) {
        static_cast<std::vector<std::int64_t>*>(context)->push_back(visited);
      },
      &reports);
  scan.Walk(u"E:");
  // Ticks 400, 800, 1200 (a report), 1600, 2000, 2400 (a report), ...: every third
  // entry of the 18 the walk looks at.
  EXPECT_EQ(reports.size(), 6u);
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i], reports[i - 1]);
}

TEST(WizardScanDialog, EndsWithOkAfterTheWalkAndWithCancelWhenTheRecordsCannotBeCounted) {
  struct Case {
    std::int64_t file_count;
    int result;
    EventLog events;
  };
  const Case cases[] = {{100, kIdOk, {"dialog 134"}}, {-1, kIdCancel, {"dialog 134", "box 124"}}};
  for (const Case& c : cases) {
    EventLog events;
    MessageScript script;
    FakeServices services(events);
    FillVolume(services);
    services.drives[u'E'].file_count = c.file_count;
    services.tick_step = 2000;
    AnalysisResult result;
    CAnalysePartitionDlg dialog(services, result, u'E');
    FakeView owner(nullptr, events, script);
    EXPECT_EQ(owner.RunDialog(dialog), c.result);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(dialog.Failed(), c.file_count < 0);
    const FakeView& view = *owner.dialogs.at(0);
    EXPECT_EQ(view.texts.at(IDC_SCAN_TEXT), u"E:盘正在被分析,请等待...");
    if (c.file_count > 0) {
      // Every entry was more than a second after the one before.
      EXPECT_EQ(view.texts.at(IDC_SCAN_COUNT_TEXT), u"进度: 12/100");
      EXPECT_EQ(view.progress.at(IDC_SCAN_PROGRESS), 12);
      EXPECT_EQ(result.Compressed().size(), 4u);
    } else {
      EXPECT_TRUE(services.enumerated.empty());
    }
  }
}

}  // namespace
}  // namespace wiz::test
