// The HTML-subset text control: parsing the subset, wrapping it and drawing it.
#include "app/win32/htmltext.h"

#include <windowsx.h>

#include <algorithm>
#include <memory>

namespace gui {

namespace {

bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t';
}

// Where a line may break before c: around ideographs and full-width punctuation (which
// carry no spaces between words) and at spaces.
bool IsWide(char16_t c) {
  return c >= 0x2E80;
}

std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

// The value of attribute `name` in the inside of a tag ("a href=\"x\"").
std::u16string Attribute(const std::u16string& tag, const std::u16string& name) {
  const std::u16string lower = Lower(tag);
  const std::size_t at = lower.find(name + u"=");
  if (at == std::u16string::npos) return u"";
  std::size_t from = at + name.size() + 1;
  if (from >= tag.size()) return u"";
  const char16_t quote = tag[from];
  if (quote == u'"' || quote == u'\'') {
    const std::size_t end = tag.find(quote, from + 1);
    return tag.substr(from + 1, end == std::u16string::npos ? std::u16string::npos : end - from - 1);
  }
  std::size_t end = from;
  while (end < tag.size() && !IsSpace(tag[end])) ++end;
  return tag.substr(from, end - from);
}

struct Entity {
  const char16_t* name;
  char16_t value;
};
constexpr Entity kEntities[] = {
    {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&amp;", u'&'}, {u"&quot;", u'"'}, {u"&nbsp;", u' '}};

// The state of the control: its text's runs and where the links were drawn.
struct LinkArea {
  RECT rect;
  std::u16string link;
};
struct HtmlState {
  std::vector<HtmlRun> runs;
  std::vector<LinkArea> links;
  std::u16string clicked;
  HFONT font = nullptr;
  HFONT bold = nullptr;
  HFONT underline = nullptr;
};

HtmlState* StateOf(HWND window) {
  return reinterpret_cast<HtmlState*>(::GetWindowLongPtrW(window, 0));
}

void MakeFonts(HtmlState* state, HFONT font) {
  if (state->bold) ::DeleteObject(state->bold);
  if (state->underline) ::DeleteObject(state->underline);
  state->font = font ? font : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  LOGFONTW face{};
  ::GetObjectW(state->font, sizeof face, &face);
  LOGFONTW bold = face;
  bold.lfWeight = FW_BOLD;
  state->bold = ::CreateFontIndirectW(&bold);
  LOGFONTW underline = face;
  underline.lfUnderline = TRUE;
  state->underline = ::CreateFontIndirectW(&underline);
}

HFONT FontOf(const HtmlState* state, const HtmlRun& run) {
  if (!run.link.empty()) return state->underline;
  return run.bold ? state->bold : state->font;
}

// Lays out and (when `draw`) draws the runs into `area`, one token at a time: a word
// of narrow characters with its spaces, or one wide character.
void Render(HWND window, HDC dc, HtmlState* state, const RECT& area, bool draw) {
  state->links.clear();
  TEXTMETRICW metrics{};
  ::SelectObject(dc, state->font);
  ::GetTextMetricsW(dc, &metrics);
  const int line_height = metrics.tmHeight + metrics.tmExternalLeading;
  int x = area.left;
  int y = area.top;
  ::SetBkMode(dc, TRANSPARENT);
  const bool enabled = ::IsWindowEnabled(window);
  for (const HtmlRun& run : state->runs) {
    if (run.line_break) {
      x = area.left;
      y += line_height;
    }
    ::SelectObject(dc, FontOf(state, run));
    ::SetTextColor(dc, !enabled           ? ::GetSysColor(COLOR_GRAYTEXT)
                       : run.link.empty() ? ::GetSysColor(COLOR_WINDOWTEXT)
                                          : RGB(0, 0, 204));
    std::size_t i = 0;
    while (i < run.text.size()) {
      std::size_t end = i + 1;
      if (!IsWide(run.text[i])) {
        while (end < run.text.size() && !IsWide(run.text[end]) && !IsSpace(run.text[end - 1])) ++end;
        while (end < run.text.size() && IsSpace(run.text[end])) ++end;
      }
      const auto* token = reinterpret_cast<const wchar_t*>(run.text.data() + i);
      const int length = static_cast<int>(end - i);
      SIZE size{};
      ::GetTextExtentPoint32W(dc, token, length, &size);
      if (x + size.cx > area.right && x > area.left) {
        x = area.left;
        y += line_height;
        // A line does not begin with the spaces that broke it.
        if (IsSpace(run.text[i])) {
          i = end;
          continue;
        }
      }
      if (draw) ::TextOutW(dc, x, y, token, length);
      if (!run.link.empty()) state->links.push_back({{x, y, x + size.cx, y + line_height}, run.link});
      x += size.cx;
      i = end;
    }
  }
}

LRESULT CALLBACK HtmlTextProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  HtmlState* state = StateOf(window);
  switch (message) {
    case WM_NCCREATE: {
      auto owned = std::make_unique<HtmlState>();
      MakeFonts(owned.get(), nullptr);
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      if (create->lpszName) owned->runs = ParseHtmlSubset(U(create->lpszName));
      // The window owns its state from here until WM_NCDESTROY, which the analyzer
      // cannot follow through the window's extra bytes.
      ::SetWindowLongPtrW(window, 0, reinterpret_cast<LONG_PTR>(owned.release()));
      // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
      return ::DefWindowProcW(window, message, wparam, lparam);
    }
    case WM_NCDESTROY:
      if (state) {
        ::DeleteObject(state->bold);
        ::DeleteObject(state->underline);
        delete state;
        ::SetWindowLongPtrW(window, 0, 0);
      }
      break;
    case WM_SETTEXT: {
      const LRESULT result = ::DefWindowProcW(window, message, wparam, lparam);
      if (state) state->runs = ParseHtmlSubset(U(reinterpret_cast<const wchar_t*>(lparam)));
      ::InvalidateRect(window, nullptr, TRUE);
      return result;
    }
    case WM_SETFONT:
      if (state) MakeFonts(state, reinterpret_cast<HFONT>(wparam));
      if (LOWORD(lparam)) ::InvalidateRect(window, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return state ? reinterpret_cast<LRESULT>(state->font) : 0;
    case WM_ERASEBKGND: {
      // The parent's brush for static texts, so the text sits on the page colour.
      const HWND parent = ::GetParent(window);
      auto brush = reinterpret_cast<HBRUSH>(
          ::SendMessageW(parent, WM_CTLCOLORSTATIC, wparam, reinterpret_cast<LPARAM>(window)));
      if (brush == nullptr) brush = ::GetSysColorBrush(COLOR_BTNFACE);
      RECT client{};
      ::GetClientRect(window, &client);
      ::FillRect(reinterpret_cast<HDC>(wparam), &client, brush);
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      const HDC dc = ::BeginPaint(window, &paint);
      RECT client{};
      ::GetClientRect(window, &client);
      if (state) Render(window, dc, state, client, true);
      ::EndPaint(window, &paint);
      return 0;
    }
    case WM_SETCURSOR: {
      POINT point{};
      ::GetCursorPos(&point);
      ::ScreenToClient(window, &point);
      if (state) {
        for (const LinkArea& area : state->links) {
          if (::PtInRect(&area.rect, point)) {
            ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
            return TRUE;
          }
        }
      }
      break;
    }
    case WM_LBUTTONUP: {
      const POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      if (!state) break;
      for (const LinkArea& area : state->links) {
        if (!::PtInRect(&area.rect, point)) continue;
        state->clicked = area.link;
        ::SendMessageW(::GetParent(window), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(window), kLinkClicked),
                       reinterpret_cast<LPARAM>(window));
        return 0;
      }
      break;
    }
    case WM_NCHITTEST:
      // Clicks reach the control (a plain static text would let them through).
      return HTCLIENT;
    case kGetLink: {
      if (!state) return 0;
      auto* buffer = reinterpret_cast<wchar_t*>(lparam);
      const std::size_t size = wparam;
      if (buffer && size > 0) {
        const std::size_t n = std::min(size - 1, state->clicked.size());
        std::copy_n(state->clicked.data(), n, reinterpret_cast<char16_t*>(buffer));
        buffer[n] = L'\0';
      }
      return static_cast<LRESULT>(state->clicked.size());
    }
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

std::vector<HtmlRun> ParseHtmlSubset(const std::u16string& text) {
  std::vector<HtmlRun> runs;
  HtmlRun current;
  bool pending_break = false;
  auto flush = [&]() {
    if (current.text.empty() && !pending_break) return;
    current.line_break = pending_break;
    pending_break = false;
    runs.push_back(current);
    current.text.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'<') {
      const std::size_t end = text.find(u'>', i);
      if (end == std::u16string::npos) break;
      const std::u16string inside = text.substr(i + 1, end - i - 1);
      const std::u16string name = Lower(inside.substr(0, inside.find(u' ')));
      flush();
      if (name == u"b" || name == u"strong") current.bold = true;
      if (name == u"/b" || name == u"/strong") current.bold = false;
      if (name == u"a") current.link = Attribute(inside, u"href");
      if (name == u"/a") current.link.clear();
      if (name == u"br" || name == u"br/") pending_break = true;
      i = end;
      continue;
    }
    if (c == u'\r') continue;
    if (c == u'\n') {
      flush();
      pending_break = true;
      continue;
    }
    if (c == u'&') {
      bool decoded = false;
      for (const Entity& entity : kEntities) {
        const std::u16string name(entity.name);
        if (text.compare(i, name.size(), name) == 0) {
          current.text += entity.value;
          i += name.size() - 1;
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    current.text += c;
  }
  flush();
  return runs;
}

std::u16string HtmlToText(const std::u16string& html) {
  std::u16string out;
  std::size_t i = 0;
  auto starts = [&](std::size_t at, const char16_t* word) {
    const std::u16string w(word);
    if (html.size() - at < w.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k) {
      char16_t c = html[at + k];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (c != w[k]) return false;
    }
    return true;
  };
  auto line = [&]() {
    if (!out.empty() && out.back() != u'\n') out += u"\r\n";
  };
  while (i < html.size()) {
    if (html[i] == u'<') {
      for (const char16_t* skipped : {u"<style", u"<title", u"<head"}) {
        if (starts(i, skipped)) {
          const std::u16string close = u"</" + std::u16string(skipped + 1) + u">";
          const std::size_t end = html.find(close, i);
          i = end == std::u16string::npos ? html.size() : end + close.size();
          break;
        }
      }
      if (i >= html.size() || html[i] != u'<') continue;
      const std::size_t end = html.find(u'>', i);
      if (end == std::u16string::npos) break;
      if (starts(i, u"<li")) {
        line();
        out += u"  \u2022 ";
      } else if (starts(i, u"<dd")) {
        line();
        out += u"    ";
      } else if (starts(i, u"<h2") || starts(i, u"<p") || starts(i, u"<div")) {
        // A block starts after one empty line, however many blocks start together.
        line();
        if (out.size() < 4 || out.compare(out.size() - 4, 4, u"\r\n\r\n") != 0) out += u"\r\n";
      } else if (starts(i, u"<br") || starts(i, u"<dt") || starts(i, u"</li") || starts(i, u"</ul") ||
                 starts(i, u"</ol") || starts(i, u"</h2")) {
        line();
      }
      i = end + 1;
      continue;
    }
    if (html[i] == u'\n' || html[i] == u'\r') {
      if (!out.empty() && out.back() != u' ' && out.back() != u'\n') out += u' ';
      ++i;
      continue;
    }
    if (starts(i, u"&amp;")) {
      out += u'&';
      i += 5;
    } else if (starts(i, u"&lt;")) {
      out += u'<';
      i += 4;
    } else if (starts(i, u"&gt;")) {
      out += u'>';
      i += 4;
    } else {
      out += html[i++];
    }
  }
  // Leading blank lines of the page's top.
  const std::size_t first = out.find_first_not_of(u"\r\n ");
  return first == std::u16string::npos ? out : out.substr(first);
}

bool RegisterHtmlText() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = &HtmlTextProcedure;
  window_class.cbWndExtra = sizeof(LONG_PTR);
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kHtmlTextClass;
  return ::RegisterClassW(&window_class) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace gui
