// Facts about an NTFS image as ntfs-3g's own tools read them, never through the
// engine: attribute runs (ntfsinfo), the cluster bitmap (ntfscat), the files that
// hold a cluster range (ntfscluster), the directories a mount shows, the boot
// sector's fields, and whether ntfsresize and ntfsfix find the volume clean.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace shrinkcheck {

using testutil::Quote;

// Standard output only: the tools warn on standard error.
inline std::string StdoutOf(const std::string& command) {
  return testutil::Run("(" + command + " 2>/dev/null)").output;
}

// One run of an attribute as ntfsinfo prints it; a hole has Lcn -1.
struct ToolRun {
  std::int64_t Vcn = 0;
  std::int64_t Lcn = 0;
  std::int64_t Length = 0;
};

// The runs of every attribute of `type` of record `inode` (extension records
// included), in VCN order.
inline std::vector<ToolRun> AttributeRuns(const std::string& image, std::int64_t inode, std::uint32_t type) {
  std::istringstream in(StdoutOf("ntfsinfo -v -i " + std::to_string(inode) + " " + Quote(image)));
  char tag[16];
  std::snprintf(tag, sizeof tag, "(0x%x)", type);
  std::vector<ToolRun> runs;
  bool in_type = false;
  bool in_runs = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Dumping attribute", 0) == 0) {
      in_type = line.find(tag) != std::string::npos;
      in_runs = false;
      continue;
    }
    if (!in_type) continue;
    if (line.find("Runlist:") != std::string::npos) {
      in_runs = true;
      continue;
    }
    if (!in_runs) continue;
    std::istringstream fields(line);
    std::string vcn, lcn, length;
    if (!(fields >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) {
      in_runs = false;
      continue;
    }
    // A piece of an attribute continued in another record lists the VCNs of the
    // pieces before it as not mapped: they are listed where they are mapped.
    if (lcn == "<RL_NOT_MAPPED>") continue;
    ToolRun run;
    run.Vcn = std::stoll(vcn, nullptr, 16);
    run.Lcn = lcn == "<HOLE>" ? -1 : std::stoll(lcn, nullptr, 16);
    run.Length = std::stoll(length, nullptr, 16);
    runs.push_back(run);
  }
  std::sort(runs.begin(), runs.end(), [](const ToolRun& a, const ToolRun& b) { return a.Vcn < b.Vcn; });
  return runs;
}

inline std::int64_t AllocatedClusters(const std::vector<ToolRun>& runs) {
  std::int64_t n = 0;
  for (const ToolRun& r : runs)
    if (r.Lcn >= 0) n += r.Length;
  return n;
}

inline std::string RunsText(const std::vector<ToolRun>& runs) {
  std::ostringstream out;
  for (const ToolRun& r : runs) out << " (vcn " << r.Vcn << ", lcn " << r.Lcn << ", " << r.Length << ")";
  return out.str();
}

// The cluster bitmap ($Bitmap's data) as ntfs-3g's library reads it.
class ClusterBits {
 public:
  explicit ClusterBits(const std::string& image) : bits_(StdoutOf("ntfscat -i 6 " + Quote(image))) {}

  bool Used(std::int64_t lcn) const {
    const auto byte = static_cast<std::size_t>(lcn / 8);
    return byte < bits_.size() && ((static_cast<unsigned char>(bits_[byte]) >> (lcn % 8)) & 1) != 0;
  }
  // Clusters in [first, end) whose bit is clear.
  std::int64_t FreeIn(std::int64_t first, std::int64_t end) const {
    std::int64_t n = 0;
    for (std::int64_t lcn = first; lcn < end; ++lcn) n += Used(lcn) ? 0 : 1;
    return n;
  }
  // The used clusters of [first, end), as text ("17 18 40"), at most `limit` of them.
  std::string UsedIn(std::int64_t first, std::int64_t end, int limit = 20) const {
    std::string text;
    for (std::int64_t lcn = first; lcn < end && limit > 0; ++lcn)
      if (Used(lcn)) {
        text += ' ';
        text += std::to_string(lcn);
        --limit;
      }
    return text;
  }

 private:
  std::string bits_;
};

// A file that ntfscluster finds in a cluster range: "Inode 74 /filler/x.bin/$DATA".
struct ClusterUser {
  std::int64_t Inode = 0;
  std::string Path;
  // System files and their attributes of $MFT: every name that starts with '$'.
  bool IsUserFile() const { return Path.rfind("/$", 0) != 0; }
};

// Every file with clusters in [first, last] (both inclusive, as ntfscluster takes them).
inline std::vector<ClusterUser> ClusterUsers(const std::string& image, std::int64_t first,
                                             std::int64_t last) {
  std::istringstream in(
      StdoutOf("ntfscluster -c " + std::to_string(first) + "-" + std::to_string(last) + " " + Quote(image)));
  std::vector<ClusterUser> users;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Inode ", 0) != 0) continue;
    ClusterUser user;
    std::size_t end = 0;
    user.Inode = std::stoll(line.substr(6), &end);
    const std::size_t path = line.find('/', 6 + end);
    if (path != std::string::npos) user.Path = line.substr(path);
    users.push_back(user);
  }
  return users;
}

inline std::string UsersText(const std::vector<ClusterUser>& users) {
  std::string text;
  for (const ClusterUser& u : users) text += "\n  inode " + std::to_string(u.Inode) + " " + u.Path;
  return text;
}

// The fields of the boot sector the shrink may touch, and the whole sector.
struct BootSector {
  std::string Bytes;  // 512 bytes, or fewer when the image is short
  std::uint16_t SectorsPerCluster = 0;
  std::int64_t TotalSectors = 0;
  std::int64_t MftLcn = 0;
  std::int64_t MftMirrLcn = 0;
};

inline std::int64_t LittleEndian(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return static_cast<std::int64_t>(v);
}

inline BootSector ReadBootSector(const std::string& image) {
  BootSector b;
  std::ifstream f(image, std::ios::binary);
  b.Bytes.resize(512);
  f.read(b.Bytes.data(), 512);
  b.Bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(f.gcount(), 0)));
  if (b.Bytes.size() < 512) return b;
  b.SectorsPerCluster = static_cast<std::uint8_t>(b.Bytes[0x0D]);
  b.TotalSectors = LittleEndian(b.Bytes, 0x28, 8);
  b.MftLcn = LittleEndian(b.Bytes, 0x30, 8);
  b.MftMirrLcn = LittleEndian(b.Bytes, 0x38, 8);
  return b;
}

// The record numbers of every directory that ntfs-3g shows, the root and the system
// directories included: inode numbers on a read-only mount with show_sys_files.
// `ok` is false when the image could not be mounted.
inline std::set<std::int64_t> DirectoryInodes(const std::string& image, bool* ok) {
  std::set<std::int64_t> dirs;
  testutil::NtfsMount mount(image, "ro,show_sys_files");
  *ok = mount.ok();
  if (!mount.ok()) return dirs;
  struct stat st;
  if (::lstat(mount.point().c_str(), &st) == 0) dirs.insert(static_cast<std::int64_t>(st.st_ino));
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(mount.point(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      dirs.insert(static_cast<std::int64_t>(st.st_ino));
  }
  if (ec) *ok = false;
  return dirs;
}

// A checking tool's verdict: its exit status is 0 and no line of its output names
// an error, a failure, a corruption or an inconsistency.
struct ToolVerdict {
  bool clean = false;
  std::string output;
};

inline ToolVerdict CheckWith(const std::string& command) {
  const testutil::CommandResult r = testutil::Run(command);
  ToolVerdict v;
  v.output = command + " (exit " + std::to_string(r.status) + "):\n" + r.output;
  std::string lower = r.output;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const char* const alarms[] = {"error",    "fail",           "corrupt", "inconsisten",
                                "mismatch", "does not match", "bad ",    "not ok"};
  bool alarmed = false;
  for (const char* a : alarms) alarmed = alarmed || lower.find(a) != std::string::npos;
  v.clean = r.status == 0 && !alarmed;
  return v;
}

}  // namespace shrinkcheck
