// Messages of the information codes.
#include "engine/core/infocodes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(InfoCodes, KnownCodesHaveTheirMessages) {
  struct Case {
    int code;
    const char16_t* message;
  };
  const Case cases[] = {
      {4, u"锁卷失败,请重启电脑再试."},
      {23, u"用户己取消这个操作."},
      {35, u"打开卷失败,可能是其它程序锁住了这个卷."},
      {110, u"DBR中参数无效."},
      {208, u"文件系统错误,初始$MFT失败.请使用chkdsk修复."},
      {302, u"处理根目录失败."},
  };
  for (const Case& c : cases) EXPECT_EQ(std::u16string(InfoCodeMessage(c.code)), c.message) << c.code;
}

TEST(InfoCodes, UnlistedCodesAreUnknownErrors) {
  for (int code : {0, -1, 1, 24, 31, 111, 219, 303, 100000})
    EXPECT_EQ(std::u16string(InfoCodeMessage(code)), u"未知错误.") << code;
}

}  // namespace
