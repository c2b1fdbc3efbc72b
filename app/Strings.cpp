// The wizard's string table and the formatting of its texts.
#include "app/Strings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

namespace wiz {

namespace {

struct StringEntry {
  int id;
  const char16_t* text;
};

#define STR(id, text) StringEntry{id, u"" text},
constexpr StringEntry kStrings[] = {
#include "app/res/strings.inc"
};
#undef STR

constexpr bool IsSortedById() {
  for (std::size_t i = 1; i < std::size(kStrings); ++i) {
    if (kStrings[i - 1].id >= kStrings[i].id) return false;
  }
  return true;
}
// The lookup is a binary search, and an id twice would be a resource compiler error.
static_assert(IsSortedById(), "strings.inc must list each id once, in ascending order");

}  // namespace

const char16_t* String(int id) {
  const auto* it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                                    [](const StringEntry& entry, int key) { return entry.id < key; });
  if (it == std::end(kStrings) || it->id != id) return u"";
  return it->text;
}

namespace {

void AppendNumber(std::u16string& out, std::int64_t value, bool zero_pad, int width) {
  char digits[32];
  std::snprintf(digits, sizeof digits, zero_pad ? "%0*lld" : "%*lld", width, static_cast<long long>(value));
  for (const char* p = digits; *p != '\0'; ++p) out.push_back(static_cast<char16_t>(*p));
}

}  // namespace

std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArg> args) {
  std::u16string out;
  const FormatArg* arg = args.begin();
  std::size_t i = 0;
  while (i < format.size()) {
    const char16_t c = format[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == u'%') {
      out.push_back(u'%');
      i += 2;
      continue;
    }
    // %[0][width](c|s|d|I64d)
    std::size_t j = i + 1;
    bool zero_pad = false;
    if (j < format.size() && format[j] == u'0') {
      zero_pad = true;
      ++j;
    }
    int width = 0;
    while (j < format.size() && format[j] >= u'0' && format[j] <= u'9' && width < 100) {
      width = width * 10 + (format[j] - u'0');
      ++j;
    }
    if (format.substr(j, 4) == u"I64d") j += 3;
    const char16_t kind = j < format.size() ? format[j] : u'\0';
    const bool have = arg != args.end();
    if (kind == u'c' && have && std::holds_alternative<char16_t>(*arg)) {
      out.push_back(std::get<char16_t>(*arg++));
    } else if (kind == u's' && have && std::holds_alternative<std::u16string>(*arg)) {
      out += std::get<std::u16string>(*arg++);
    } else if (kind == u'd' && have && std::holds_alternative<std::int64_t>(*arg)) {
      AppendNumber(out, std::get<std::int64_t>(*arg++), zero_pad, width);
    } else {
      // Not a directive this formatter knows, or no argument for it: kept as written.
      out.push_back(c);
      ++i;
      continue;
    }
    i = j + 1;
  }
  return out;
}

std::u16string ElapsedTimeText(int seconds) {
  const int hours = seconds / 3600;
  const int minutes = (seconds % 3600) / 60;
  const int secs = seconds % 60;
  return FormatText(u"用时: %02d:%02d:%02d",
                    {std::int64_t{hours}, std::int64_t{minutes}, std::int64_t{secs}});
}

}  // namespace wiz
