// UTF-8 / UTF-16 conversion and bounded copies for the engine's texts.
#include "engine/operation/text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "Utf"

std::u16string Utf8ToUtf16(std::string_view text) { return utf::ToUtf16(text); }

std::string Utf16ToUtf8(std::u16string_view text) { return utf::ToUtf8(text); }

std::u16string Format16(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::u16string result;
  if (needed > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    result = Utf8ToUtf16(std::string_view(buffer.data(), static_cast<std::size_t>(needed)));
  }
  va_end(args);
  return result;
}

std::size_t Length16(const char16_t* text) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void CopyBounded16(char16_t* out, std::size_t capacity, const char16_t* text) {
  if (capacity == 0) return;
  std::size_t n = 0;
  if (text != nullptr) {
    for (; n + 1 < capacity && text[n] != 0; ++n) out[n] = text[n];
  }
  out[n] = 0;
}
