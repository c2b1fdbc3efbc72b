// The wizard's string table and text formatting.
#include <gtest/gtest.h>

#include "app/AnalysePartitionDlg.h"
#include "app/AnalyseResultDlg.h"
#include "app/ConfirmConversionDlg.h"
#include "app/DecryptAndDecompressDlg.h"
#include "app/ExecuteConversionDlg.h"
#include "app/HelpDlg.h"
#include "app/ListNtfsPartitionDlg.h"
#include "app/MainApp.h"
#include "app/MainDlg.h"
#include "app/Strings.h"
#include "app/WelcomeUseDlg.h"
#include "app/res/resource.h"

namespace wiz {
namespace {

TEST(WizardStrings, TableHoldsTheTextsOfTheirIds) {
  EXPECT_EQ(std::u16string(String(IDS_APP_NAME)), u"Quillon");
  EXPECT_EQ(std::u16string(String(IDS_VOLUME_TOO_LARGE)), u"抱歉,这个程序不能转换大于512GB的NTFS分区.");
  // The quotes of the menu path come through the octal escape.
  const std::u16string page_file = String(IDS_PAGE_FILE_ON_VOLUME);
  EXPECT_NE(page_file.find(u"右击\"我的电脑\" -> \"属性\""), std::u16string::npos);
  EXPECT_NE(page_file.find(u": \n右击"), std::u16string::npos);
  EXPECT_EQ(std::u16string(String(127)), u"");
  EXPECT_EQ(std::u16string(String(0)), u"");
}

TEST(WizardStrings, FormatTextFillsDirectives) {
  struct Case {
    std::u16string format;
    std::initializer_list<FormatArg> args;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"%c:盘正在被分析", {char16_t{u'E'}}, u"E:盘正在被分析"},
      {u"卷标: %s, 大小: %s",
       {std::u16string(u"数据"), std::u16string(u"1.00GB")},
       u"卷标: 数据, 大小: 1.00GB"},
      {u"用时: %02d:%02d:%02d", {std::int64_t{1}, std::int64_t{0}, std::int64_t{9}}, u"用时: 01:00:09"},
      {u"进度: %I64d/%I64d", {std::int64_t{5000000000}, std::int64_t{7}}, u"进度: 5000000000/7"},
      {u"%d%%", {std::int64_t{42}}, u"42%"},
      // Twice the letter for one %c: the extra argument is ignored.
      {u"在%c:上", {char16_t{u'D'}, char16_t{u'D'}}, u"在D:上"},
      // No argument, or one of another kind: the directive stays.
      {u"96(100%).", {}, u"96(100%)."},
      {u"%s", {std::int64_t{3}}, u"%s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatText(c.format, c.args), c.expected);
}

}  // namespace
}  // namespace wiz
