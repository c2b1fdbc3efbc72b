// The wizard's string table and text formatting.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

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
#include "testutil.h"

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

// The string table as windres compiles it from the same list: a .res file holds one
// resource of type 6 per block of 16 ids (block n + 1 holds ids 16n to 16n + 15),
// each string a 16-bit length and its UTF-16 units.
std::map<int, std::u16string> WindresStrings(const std::string& res) {
  std::map<int, std::u16string> strings;
  auto u16 = [&res](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(res[at]) |
                                      (static_cast<unsigned char>(res[at + 1]) << 8));
  };
  auto u32 = [&u16](std::size_t at) { return std::uint32_t{u16(at)} | (std::uint32_t{u16(at + 2)} << 16); };
  std::size_t at = 0;
  while (at + 32 <= res.size()) {
    const std::uint32_t data_size = u32(at);
    const std::uint32_t header_size = u32(at + 4);
    // Type and name as ordinals (0xFFFF, n): the only form a string table has.
    const bool table = u16(at + 8) == 0xFFFF && u16(at + 10) == 6 && u16(at + 12) == 0xFFFF;
    const int block = u16(at + 14);
    std::size_t p = at + header_size;
    const std::size_t end = p + data_size;
    if (end > res.size()) break;
    for (int i = 0; table && i < 16 && p + 2 <= end; ++i) {
      const std::uint16_t length = u16(p);
      p += 2;
      std::u16string text;
      for (std::uint16_t k = 0; k < length && p + 2 <= end; ++k, p += 2)
        text.push_back(static_cast<char16_t>(u16(p)));
      if (length != 0) strings[(block - 1) * 16 + i] = text;
    }
    at = (end + 3) & ~std::size_t{3};
  }
  return strings;
}

TEST(WizardStrings, WindresReadsTheListAsTheProgramDoes) {
  testutil::TempDir dir;
  const std::string res = dir / "strings.res";
  const auto compiled =
      testutil::Run("i686-w64-mingw32-windres -c 65001 -O res " +
                    testutil::Quote(std::string(QUILLON_SOURCE_DIR) + "/app/res/strings.rc") + " -o " +
                    testutil::Quote(res));
  ASSERT_EQ(compiled.status, 0) << compiled.output;
  const std::map<int, std::u16string> strings = WindresStrings(testutil::ReadFileBytes(res));
  ASSERT_FALSE(strings.empty());
  // Both ways: every string windres made is the program's, and every one of the
  // program's is in the resource.
  for (const auto& [id, text] : strings) EXPECT_EQ(text, String(id)) << "string " << id;
  for (int id = 0; id < 0x10000; ++id) {
    if (*String(id) != u'\0') {
      EXPECT_EQ(strings.count(id), 1u) << "string " << id;
    }
  }
}

}  // namespace
}  // namespace wiz
