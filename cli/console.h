// Text helpers of the command line's terminal output: display widths for aligned
// columns and a one-line progress bar, line ends, and yes/no answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// Columns a UTF-8 text takes on a terminal: East Asian wide characters take two.
std::size_t DisplayWidth(std::string_view text);
// The longest prefix of text (whole characters) that fits in the columns.
std::string FitWidth(std::string_view text, std::size_t columns);
// "\r\n" and lone "\r" become "\n"; line breaks at the end are dropped.
std::string ToLf(std::string_view text);
// "y" or "yes" in any case, spaces around allowed.
bool IsYes(std::string_view answer);

}  // namespace cli
