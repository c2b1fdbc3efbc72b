// UTF-16 text helpers of the engine: the interfaces carry UTF-16, the log and the
// formats are narrow (UTF-8 for anything beyond ASCII).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// printf-style formatting of a narrow (UTF-8) format into UTF-16.
std::u16string Format16(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Length of a zero-terminated UTF-16 text (0 for null).
std::size_t Length16(const char16_t* text);

// Copies at most capacity - 1 units of text and a terminator into out (capacity > 0).
void CopyBounded16(char16_t* out, std::size_t capacity, const char16_t* text);

// The unit of a size text: GB from 2^30 bytes on, MB from 2^20 on, else KB (negative
// counts too). Both size texts, the report's and the partition lists', count in it.
struct SizeUnit {
  const char* Name;
  double Bytes;
};
SizeUnit SizeUnitFor(std::int64_t bytes);

// A byte count as a short text with two decimals ("1.50GB", ".50KB", "5KB") written
// into `buffer` of 64 units, which the caller zeroes: no terminator is written.
void FormatSize(char16_t* buffer, std::int64_t bytes);
