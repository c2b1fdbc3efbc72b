// The wizard's HTML subset: the runs of the hint texts (strings 105 and 112 carry
// bold parts) and the help page as plain text. Run under Wine by tests/win32/run.
#include "app/win32/htmltext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Piece {
  std::u16string text;
  bool bold;
  std::u16string link;
  bool line_break;
};

std::vector<Piece> Runs(const std::u16string& html) {
  std::vector<Piece> out;
  for (const gui::HtmlRun& run : gui::ParseHtmlSubset(html)) {
    out.push_back({run.text, run.bold, run.link, run.line_break});
  }
  return out;
}

bool operator==(const Piece& a, const Piece& b) {
  return a.text == b.text && a.bold == b.bold && a.link == b.link && a.line_break == b.line_break;
}

TEST(HtmlSubset, RunsOfTheHintTexts) {
  struct Case {
    std::u16string html;
    std::vector<Piece> runs;
  };
  const Case cases[] = {
      // String 105 with its letter: bold in the middle, plain around it.
      {u"请点击<b>下一步</b>按钮来分析<b>X:盘</b>.",
       {{u"请点击", false, u"", false},
        {u"下一步", true, u"", false},
        {u"按钮来分析", false, u"", false},
        {u"X:盘", true, u"", false},
        {u".", false, u"", false}}},
      // Tags in any case, an unknown tag dropped, entities decoded.
      {u"<B>a&amp;b</B><font>c &lt;d&gt;</font>",
       {{u"a&b", true, u"", false}, {u"c <d>", false, u"", false}}},
      // A link with its address; a break, by tag or by line end, starts a new line.
      {u"x<a href=\"app:help\">帮助</a><br>y\nz",
       {{u"x", false, u"", false},
        {u"帮助", false, u"app:help", false},
        {u"y", false, u"", true},
        {u"z", false, u"", true}}},
      // A tag that is never closed ends the text; the empty text has no runs.
      {u"ok<b", {{u"ok", false, u"", false}}},
      {u"", {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    EXPECT_TRUE(Runs(c.html) == c.runs) << "case " << index;
    ++index;
  }
}

TEST(HtmlSubset, HelpPageAsText) {
  const std::u16string html =
      u"<html><head><title>T</title><style>h2 { x: y; }</style></head><body>"
      u"<div id=\"top\">Quillon 2.0</div><div><ul><li>软件介绍</li><li>常见问题</li></ul></div>"
      u"<div><h2>常见问题</h2><dl><dt>问</dt><dd>答 &amp; 1 &lt; 2</dd></dl></div></body></html>";
  EXPECT_EQ(
      gui::HtmlToText(html),
      u"Quillon 2.0\r\n\r\n  \u2022 软件介绍\r\n  \u2022 常见问题\r\n\r\n常见问题\r\n问\r\n    答 & 1 < 2");
}

}  // namespace
