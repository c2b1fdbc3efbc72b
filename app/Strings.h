// The wizard's string table (the texts of app/res/strings.inc) and the formatting of
// its "%c", "%s" and "%d" texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

namespace wiz {

// The text of a string id; an empty text for an id the table does not hold.
const char16_t* String(int id);

// One argument of FormatText: a number (%d, %02d, %I64d), a character (%c) or a text (%s).
using FormatArg = std::variant<std::int64_t, char16_t, std::u16string>;
// printf-style formatting of the wizard's UTF-16 texts: %c, %s, %d with an optional
// zero flag and width, %I64d, and %%. A directive without an argument (or with one of
// another kind) is left as it is; arguments left over are ignored.
std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArg> args);

// "用时: hh:mm:ss" of the elapsed seconds (the execution page's and the undo's clock).
std::u16string ElapsedTimeText(int seconds);

}  // namespace wiz
