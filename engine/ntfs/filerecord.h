// The bytes of one file record, whatever reads them: the header checks and the update
// sequence protection as a record applies it. The record access, the run list of
// $MFT, the attribute lists and the files build on these.
#pragma once

#include <cstdint>

// True when the bytes are a valid file record of exactly `length` bytes: "FILE",
// an update sequence of one word per 512-byte unit, bytes in use within the record,
// and the first two units either protected or already unprotected.
bool CheckFileRecord(const void* bytes, std::uint32_t length);
// The header alone: signature, sizes, update sequence array, first attribute offset.
bool CheckRecordLayout(const void* bytes, std::uint32_t length);
// Applies the update sequence protection before a write to an unprotected record
// (one read and unprotected, or built in memory); false when its header is invalid.
bool FixupRecord(void* bytes, std::uint32_t length);
// Removes it after a read; false for an invalid record. A record already unprotected
// is left as it is (success).
bool UnfixupRecord(void* bytes, std::uint32_t length);
