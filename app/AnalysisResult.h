// What the file scan found that FAT32 cannot hold: three lists of full paths, in the
// order the scan met them.
#pragma once

#include <string>
#include <vector>

namespace wiz {

class AnalysisResult {
 public:
  void Clear();
  void AddCompressed(const std::u16string& path) { compressed_.push_back(path); }
  void AddEncrypted(const std::u16string& path) { encrypted_.push_back(path); }
  void AddLarge(const std::u16string& path) { large_.push_back(path); }

  // Files and directories NTFS compresses.
  const std::vector<std::u16string>& Compressed() const { return compressed_; }
  // Files and directories EFS encrypts (and NTFS does not compress).
  const std::vector<std::u16string>& Encrypted() const { return encrypted_; }
  // Files of 4 GiB or more.
  const std::vector<std::u16string>& Large() const { return large_; }
  bool IsEmpty() const { return compressed_.empty() && encrypted_.empty() && large_.empty(); }

 private:
  std::vector<std::u16string> compressed_;
  std::vector<std::u16string> encrypted_;
  std::vector<std::u16string> large_;
};

}  // namespace wiz
