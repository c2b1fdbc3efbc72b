// The scan for files that FAT32 cannot hold, read from the unmounted NTFS volume:
// files that NTFS compresses or encrypts, files of 4 GiB or more, and named data
// streams; and the rule that decides it, which the FAT32 build follows too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/ntfs/dirlist.h"

class IO;
class IProgress;

// What FAT32 cannot hold of one file, from the facts of its record. The scan lists by
// it and the FAT32 build acts on it, so what the scan names is what the build does.
// A directory is always kept: its files are judged one by one.
struct Fat32Fit {
  bool Compressed = false;
  bool Encrypted = false;  // and not compressed
  bool Large = false;      // 4 GiB or more
  // No unnamed data, while named streams hold some: on FAT32 the file would be empty.
  bool DataOnlyInStreams = false;
  // Named streams the FAT32 volume cannot keep (FAT32 has none).
  bool HasStreams = false;

  // Why the build leaves the file out of the FAT32 volume, or null when it keeps it
  // (without its named streams).
  const char* LeftOutReason() const;
  // Whether a conversion is refused for it unless the user says to go on without it.
  bool Refused() const { return Compressed || Encrypted || Large || DataOnlyInStreams; }
};
Fat32Fit JudgeForFat32(const FileFacts& facts);

// A file or directory with named data streams, and the streams.
struct StreamHolder {
  std::u16string Path;
  std::vector<NamedStream> Streams;
};

struct ScanResult {
  // Full paths ("X:\dir\file") of files, in the order the scan met them. A file can
  // be in the large list and in one of the other two.
  std::vector<std::u16string> Compressed;
  std::vector<std::u16string> Encrypted;  // and not compressed
  std::vector<std::u16string> Large;
  // Files kept empty by FAT32: their data lies only in named streams.
  std::vector<StreamHolder> DataOnlyInStreams;
  // Files and directories that FAT32 keeps without their named streams.
  std::vector<StreamHolder> Streams;
  std::int64_t Files = 0;
  std::int64_t Directories = 0;
  // Nothing that makes the conversion refuse the volume.
  bool Convertible() const {
    return Compressed.empty() && Encrypted.empty() && Large.empty() && DataOnlyInStreams.empty();
  }
  // Nothing that FAT32 cannot hold at all.
  bool Empty() const { return Convertible() && Streams.empty(); }
};

// Walks the directory tree of the NTFS volume read through `io`. Temporary files are
// skipped; reparse-point directories are neither counted nor entered, nor is a hidden
// system "System Volume Information". Every named stream found is logged with its
// path. False, with the information code set on `progress` (which may be null), when
// the volume cannot be read.
bool ScanNtfsVolume(IO* io, char16_t drive_letter, ScanResult* out, IProgress* progress);

// "X:\dir\file:name (N bytes)", as the scan and the build name a stream.
std::string StreamText(const std::u16string& path, const NamedStream& stream);
