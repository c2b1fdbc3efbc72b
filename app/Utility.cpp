// Small helpers shared by the front ends: the size text of the partition lists.
#include "app/Utility.h"

#include <cstdio>

#include "engine/core/text.h"

const char16_t* FormatSizeText(std::int64_t bytes) {
  // The largest count, 2^63 - 1, gives "8589934592.00GB": 15 characters. One buffer
  // per thread: the two list pages enumerate on worker threads of their own.
  static thread_local char16_t text[64];
  char narrow[64];
  const SizeUnit unit = SizeUnitFor(bytes);
  std::snprintf(narrow, sizeof narrow, "%.2f%s", static_cast<double>(bytes) / unit.Bytes, unit.Name);
  // The format produces ASCII only, so widening unit by unit is exact.
  std::size_t i = 0;
  for (; narrow[i] != '\0' && i + 1 < sizeof text / sizeof text[0]; ++i)
    text[i] = static_cast<char16_t>(narrow[i]);
  text[i] = u'\0';
  return text;
}
