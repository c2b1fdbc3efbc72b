// Text helpers of the command line's terminal output: display widths for aligned
// columns and a one-line progress bar, line ends, and yes/no answers.
#include "cli/console.h"

namespace cli {

namespace {

// Length of the UTF-8 sequence that starts with byte b (1 for stray bytes, so any
// byte string is walked safely).
std::size_t SequenceLength(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

char32_t CodePoint(std::string_view text, std::size_t i, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (len == 1) return b0;
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

// The wide ranges of East Asian scripts: what labels and the system's texts use.
bool IsWide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
         (cp >= 0x3041 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) ||
         (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Walks text character by character: fn(offset, length, columns) returns false to stop.
template <typename Fn>
void ForEachChar(std::string_view text, Fn fn) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = SequenceLength(static_cast<unsigned char>(text[i]));
    if (i + len > text.size()) len = 1;
    const char32_t cp = CodePoint(text, i, len);
    const std::size_t columns = cp < 0x20 ? 0 : (IsWide(cp) ? 2 : 1);
    if (!fn(i, len, columns)) return;
    i += len;
  }
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  ForEachChar(text, [&](std::size_t, std::size_t, std::size_t columns) {
    width += columns;
    return true;
  });
  return width;
}

std::string FitWidth(std::string_view text, std::size_t columns) {
  std::size_t width = 0;
  std::size_t end = 0;
  ForEachChar(text, [&](std::size_t offset, std::size_t len, std::size_t w) {
    if (width + w > columns) return false;
    width += w;
    end = offset + len;
    return true;
  });
  return std::string(text.substr(0, end));
}

std::string ToLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool IsYes(std::string_view answer) {
  const auto first = answer.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  answer = answer.substr(first, answer.find_last_not_of(" \t") - first + 1);
  if (answer.size() == 1) return answer[0] == 'y' || answer[0] == 'Y';
  if (answer.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = static_cast<char>(answer[i] | 0x20);
    if (c != "yes"[i]) return false;
  }
  return true;
}

}  // namespace cli
