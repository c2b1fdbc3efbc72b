// UTF-8 / UTF-16 conversion and bounded copies for the engine's texts.
#include "engine/core/text.h"

#include <algorithm>
#include <cinttypes>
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

SizeUnit SizeUnitFor(std::int64_t bytes) {
  if (bytes >= std::int64_t{1} << 30) return {"GB", 1073741824.0};
  if (bytes >= std::int64_t{1} << 20) return {"MB", 1048576.0};
  return {"KB", 1024.0};
}

void FormatSize(char16_t* buffer, std::int64_t bytes) {
  const SizeUnit unit = SizeUnitFor(bytes);
  // Hundredths of the unit: its last two digits become the decimals. At most 18
  // digits and the unit, well inside the 64 units of the buffer. Truncating x + 0.5
  // is the rounding of the texts users have seen; it differs from llround only for
  // negative counts.
  // NOLINTNEXTLINE(bugprone-incorrect-roundings)
  const auto hundredths = static_cast<std::int64_t>(static_cast<double>(bytes) / unit.Bytes * 100 + 0.5);
  const std::u16string text = Format16("%" PRId64 "%s", hundredths, unit.Name);
  if (text.size() < 4) {
    std::copy(text.begin(), text.end(), buffer);
    return;
  }
  const std::size_t head = text.size() - 4;
  std::copy_n(text.begin(), head, buffer);
  buffer[head] = u'.';
  std::copy_n(text.end() - 4, 4, buffer + head + 1);
}
