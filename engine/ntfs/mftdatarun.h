// The process-wide run list of $MFT's own data attribute, and the arithmetic that
// turns a record number into the sector where the record starts.
//
// The list is rebuilt per top-level operation: the cluster-size change and the shrink
// move $MFT, so every operation clears it when it starts and when it ends, and the
// next MftAccess::Init builds it again from the boot sector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/ntfsdbr.h"

class IO;

// The runs of $MFT in VCN order; VCNs are absolute within $MFT.
std::vector<RunEntry>& MftRunList();
// The volume's sectors per cluster, set whenever record 0 is read raw.
std::uint16_t MftSectorsPerCluster();
void SetMftSectorsPerCluster(std::uint16_t sectors_per_cluster);

// Record 0, protection not removed, into a buffer of at least the record size.
bool ReadRecordZero(IO* io, void* buffer, std::uint32_t buffer_size);
bool BuildMftRunList(IO* io);
void ClearMftRunList();
// First sector of record r, or -1. With the list empty: the first sector of $MFT.
SectorNo RecordToSector(RecordNo record, IO* io);
// The run of the list holding `vcn`, or null (binary search: the list is in VCN order).
const RunEntry* FindMftRunByVcn(Vcn vcn);
// Reads `count` sectors of $MFT from its sector `first` (sectors counted within $MFT)
// into `out`, run by run through the list; false (logged) when a sector lies outside
// the list's runs or a read fails.
bool ReadMftSectors(IO* io, std::int64_t first, std::int64_t count, std::byte* out);
