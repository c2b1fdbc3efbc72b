// Small helpers shared by the front ends: the size text of the partition lists.
#pragma once

#include <cstdint>

// The size text of a byte count: two decimals of GB when the count is at least 2^30,
// of MB when it is at least 2^20, else of KB (negative counts too). The text lives in
// a static buffer of the calling thread, which that thread's next call overwrites.
const char16_t* FormatSizeText(std::int64_t bytes);
