// The HTML-subset text control of the hint texts: plain text with <b>bold</b>,
// <a href="...">links</a>, <br> and line breaks, wrapped to the control's width and
// drawn transparently on its parent's background. Used in dialog templates by its
// class name; a click on a link sends the parent WM_COMMAND with kLinkClicked, after
// which kGetLink copies the link's address.
#pragma once

#include <string>
#include <vector>

#include "app/win32/window.h"

namespace gui {

inline constexpr wchar_t kHtmlTextClass[] = L"QuillonHtmlText";
inline constexpr WORD kLinkClicked = 1;
// wParam: buffer size in units, lParam: the buffer; answers the address's length.
inline constexpr UINT kGetLink = WM_USER + 40;

// Registers the window class; true when it is (or already was) registered.
bool RegisterHtmlText();

// One piece of the text with one look.
struct HtmlRun {
  std::u16string text;
  bool bold = false;
  std::u16string link;      // the address of a link, empty for plain text
  bool line_break = false;  // a forced break before the run's text
};
// The runs of a text in the subset; unknown tags are dropped, the entities &lt; &gt;
// &amp; &quot; &nbsp; decoded.
std::vector<HtmlRun> ParseHtmlSubset(const std::u16string& text);

// A whole HTML page (the help page) as plain text for a multi-line edit box: block
// tags become line breaks (CR LF), with one empty line before a block, list items
// bullets; the head, style sheet and title are dropped, &amp; &lt; &gt; decoded.
std::u16string HtmlToText(const std::u16string& html);

}  // namespace gui
