// The process-wide run list of $MFT's own data attribute, and the arithmetic that
// turns a record number into the sector where the record starts.
//
// The list is rebuilt per top-level operation: the cluster-size change and the shrink
// move $MFT, so every operation clears it when it starts and when it ends, and the
// next MftAccess::Init builds it again from the boot sector.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"

class IO;

// The runs of $MFT in VCN order; VCNs are absolute within $MFT.
std::vector<RunEntry>& MftRunList();
// The volume's sectors per cluster, set whenever record 0 is read raw.
std::uint16_t MftSectorsPerCluster();
void SetMftSectorsPerCluster(std::uint16_t sectors_per_cluster);

struct NtfsDbrInfo;
// Reads sector 0 through the IO object and decodes it when it is an NTFS boot sector.
// `read_failed`, when given, tells a failed read from a sector that is not one.
bool ReadNtfsBootSector(IO* io, NtfsDbrInfo* info, bool* read_failed = nullptr);
// The first sector of the cluster `cluster` of the boot sector's volume, or -1 when
// the cluster does not lie inside the volume (a damaged boot sector).
SectorNo ClusterStartSector(const NtfsDbrInfo& info, std::int64_t cluster);

// The clusters of the volume whose boot sector the IO object reads, or -1. Readers of
// non-resident data check every run against it before reading: a read past the end
// of a device or image succeeds with nothing read, and zeros would pass for data.
std::int64_t VolumeClusters(IO* io);

// First sector of $MFT ($MFT start cluster x sectors per cluster), and of $MFTMirr
// when `mirror` is given; -1 when sector 0 is not an NTFS boot sector.
SectorNo GetMftStartSector(IO* io, SectorNo* mirror = nullptr);
// Record 0, protection not removed, into a buffer of at least the record size.
bool ReadRecordZero(IO* io, void* buffer, std::uint32_t buffer_size);
bool BuildMftRunList(IO* io);
void ClearMftRunList();
// First sector of record r, or -1. With the list empty: the first sector of $MFT.
SectorNo RecordToSector(RecordNo record, IO* io);
// The run of the list holding `vcn`, or null (binary search: the list is in VCN order).
const RunEntry* FindMftRunByVcn(Vcn vcn);
