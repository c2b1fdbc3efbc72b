// The scan for files that FAT32 cannot hold, read from the unmounted NTFS volume:
// files and directories that NTFS compresses or encrypts, and files of 4 GiB or more.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IO;
class IProgress;

struct ScanResult {
  // Full paths ("X:\dir\file"), in the order the scan met them. A file can be in the
  // large list and in one of the other two.
  std::vector<std::u16string> Compressed;
  std::vector<std::u16string> Encrypted;  // and not compressed
  std::vector<std::u16string> Large;
  std::int64_t Files = 0;
  std::int64_t Directories = 0;
  bool Empty() const { return Compressed.empty() && Encrypted.empty() && Large.empty(); }
};

// Walks the directory tree of the NTFS volume read through `io`. Temporary files are
// skipped; reparse-point directories are neither counted nor entered, nor is a hidden
// system "System Volume Information". False, with the information code set on
// `progress` (which may be null), when the volume cannot be read.
bool ScanNtfsVolume(IO* io, char16_t drive_letter, ScanResult* out, IProgress* progress);
