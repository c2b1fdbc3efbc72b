// The update sequence protection of NTFS's multi-sector blocks (file records and
// INDX blocks). The block is cut into 512-byte units; the array at the offset given
// at 0x04 holds the update sequence number and then the real last word of each unit,
// and on disk the last word of every unit holds the number. A write cut short leaves
// units of two generations, whose last words then disagree with the number.
//
//   unit 0          unit 1          ...
//   [......... USN] [......... USN]      array: USN, word0, word1, ...
//
// One rule for every reader: a block read from the disk is whole only when its array
// has exactly one entry per unit, lies inside the block, and every unit ends with
// the number. Anything else (a torn write, a stale unit, a mismatched array) is
// damage.
#pragma once

#include "Bytes"

namespace ntfs {

// The array's place and size agree with the block: an even offset past the 8 bytes
// of signature, array offset and count; one entry per 512-byte unit plus the number;
// all of it in the first unit before its last word; the block's size a whole number
// of units.
bool UpdateSequenceFits(bytes::Span block);
// Every unit ends with the update sequence number (the array fits).
bool IsProtected(bytes::Span block);
// Every unit ends with its own saved word: a block in memory whose protection was
// removed (the array fits).
bool IsUnprotected(bytes::Span block);
// After a read: puts back the last word of every unit from the array. False, with
// the block unchanged, unless the block is protected as above.
bool RemoveUpdateSequence(bytes::MutableSpan block);
// Before a write: saves the last word of every unit in the array and writes the
// number there. False, with the block unchanged, when the array does not fit.
bool ApplyUpdateSequence(bytes::MutableSpan block);

}  // namespace ntfs
