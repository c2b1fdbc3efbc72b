// FAT directory entries: the 32-byte short entry with its 8.3 name and case flags,
// the long-name entries with their checksum, the volume label, "." and ".." entries,
// and the choice of the names that the entries of one directory get.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fat/layout.h"
#include "platform/platform.h"

namespace fat {

using DirEntry = std::array<std::byte, kDirEntrySize>;
// The 11 bytes of a short name as they stand in the entry: 8 of base name and 3 of
// extension, space padded.
using NameField = std::array<char, 11>;

// Case flags of a short entry: the base name or the extension is shown in lower case.
inline constexpr std::uint8_t kLowerCaseBase = 0x08;
inline constexpr std::uint8_t kLowerCaseExtension = 0x10;

// ((year - 1980) << 9) | (month << 5) | day; years outside 1980..2107 are clamped.
std::uint16_t DosDate(int year, int month, int day);

// A local date and time as FAT stores it: the date as DosDate makes it, the time as
// (hour << 11) | (minute << 5) | (second / 2), and the 10 ms units past that even
// second (0..199), which only the creation time keeps.
struct DosStamp {
  std::uint16_t Date = 0x21;  // 1980-01-01
  std::uint16_t Time = 0;
  std::uint8_t Hundredths = 0;
  bool operator==(const DosStamp&) const = default;
};

// The times of a short entry: creation to 10 ms, last write to 2 s (its Hundredths
// stay 0), last access to the day.
struct EntryTimes {
  DosStamp Creation;
  DosStamp Write;
  std::uint16_t AccessDate = 0x21;
  bool operator==(const EntryTimes&) const = default;
};

// The stamp of a local time. FAT holds 1980-01-01 00:00:00.00 to 2107-12-31
// 23:59:59.99; a time outside gets the nearest of the two, never a wrapped value.
DosStamp StampOfLocalTime(const plat::LocalTime& local);
// The stamp of an NTFS time (100 ns units since 1601-01-01 00:00 UTC): FAT readers
// take its stamps as local time, so the instant is converted with the zone rules of
// this machine that were in force at that instant.
DosStamp StampOfNtfsTime(std::uint64_t ntfs_time);
// An entry's times from the NTFS creation, modification and access times.
EntryTimes TimesOfNtfs(std::uint64_t creation, std::uint64_t modification, std::uint64_t access);
// Every time of an entry at one local instant.
EntryTimes TimesAt(const plat::LocalTime& local);

// The name field of a short name text ("readme.txt" -> "README  TXT"): split at the
// last '.', letters a to z upper-cased, base cut to 8 bytes and extension to 3. A
// first byte 0xE5 (the deleted-entry mark) is stored as 0x05.
NameField MakeNameField(std::string_view short_name);

// The short entry for a short name text: name field, case flags, attributes from the
// NTFS attribute flags (read-only, hidden, system, archive, directory 0x10000000),
// the low 32 bits of the size and the times. The first cluster is left 0.
DirEntry BuildShortEntry(std::string_view short_name, std::uint32_t ntfs_flags, std::uint64_t size,
                         const EntryTimes& times);
// The same from a finished name field and its case flags.
DirEntry BuildShortEntry(const NameField& name, std::uint8_t case_flags, std::uint32_t ntfs_flags,
                         std::uint64_t size, const EntryTimes& times);

// True when the name has no 8.3 form that case flags can show: a base longer than 8
// bytes, an extension longer than 3, or a base or extension of mixed case.
bool NeedsLongName(std::string_view name);

// The checksum that ties long-name entries to their short entry.
std::uint8_t NameFieldChecksum(const NameField& field);
std::uint8_t ShortNameChecksum(std::string_view name);

// The long-name entries of `name`, in the order they are stored: the entry holding
// the last part (ordinal with 0x40) first, the one holding the first 13 characters
// last, directly before the short entry. Empty for an empty name and for one longer
// than the 255 characters FAT allows.
std::vector<DirEntry> BuildLongNameEntries(std::u16string_view name, std::uint8_t checksum);

// The volume label entry of the root directory (attribute 0x08); a first byte 0xE5 is
// stored as 0x05.
DirEntry BuildLabelEntry(const NameField& label, const EntryTimes& times);
// "." of a directory starting at `first_cluster`, and ".." naming the parent's first
// cluster (0 when the parent is the root).
DirEntry BuildDotEntry(std::uint32_t first_cluster, const EntryTimes& times);
DirEntry BuildDotDotEntry(std::uint32_t parent_cluster, const EntryTimes& times);

// The first cluster of a short entry (high half at 20, low half at 26).
void SetFirstCluster(DirEntry& entry, std::uint32_t cluster);
std::uint32_t GetFirstCluster(const DirEntry& entry);

// The 11 label bytes for an NTFS volume label: converted to the ANSI code page, cut
// at a character boundary to 11 bytes, letters upper-cased, characters that FAT does
// not allow in a label replaced by '_', space padded; "FAT32" and spaces when the
// label is empty.
NameField MakeLabelField(const std::u16string& label);

// What one entry of a directory is called on NTFS.
struct NameRequest {
  std::u16string LongName;  // the Win32 or POSIX name
  std::u16string DosName;   // the DOS name the volume keeps for it, or empty
};

// The names the FAT entry gets.
struct NamePlan {
  // The long name to write as long-name entries; empty when the short entry alone
  // shows the name (a valid 8.3 name whose base and extension are each of one case).
  std::u16string LongName;
  NameField ShortName{};
  std::uint8_t CaseFlags = 0;  // 0 whenever LongName is written
  // The name as FAT shows it differs from the NTFS name: a character FAT forbids was
  // replaced, or a case-insensitive duplicate got a number.
  bool Renamed = false;
  std::u16string ShownName;  // the name as FAT shows it (LongName, or the short name with its case)
};

// Chooses the names of the entries of one directory, in order. Long names: each
// character FAT forbids in them ('\' '/' ':' '*' '?' '"' '<' '>' '|' and control
// characters) becomes '_'; a name equal, regardless of case, to an earlier one gets
// " (2)", " (3)", ... before its extension. Short names: the name itself when it is a
// valid 8.3 name of one case per part; otherwise the DOS name when it is a valid
// short name; otherwise the long name in upper case when that is a valid short name
// ("Makefile" -> MAKEFILE); otherwise one generated from the long name (upper case,
// characters FAT forbids in short names replaced by '_', a numeric tail "~1" to "~4",
// then a hash-based tail). Every short name is unique in the directory and equals no
// long name of it, regardless of case.
std::vector<NamePlan> PlanDirectoryNames(const std::vector<NameRequest>& requests);
// The same plans without their short names (ShortName and CaseFlags left empty):
// the long names, Renamed and ShownName as PlanDirectoryNames chooses them, so each
// takes the same number of directory entries. For an estimate of a directory's size,
// which need not pick a short name for every entry.
std::vector<NamePlan> PlanLongNames(const std::vector<NameRequest>& requests);

}  // namespace fat
