// The file scan through the engine's own reading of the volume: the directory tree,
// then every directory's entries with the facts of their records, each judged by the
// rule the FAT32 build follows.
#include "engine/ntfs/filescan.h"

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <unordered_map>

#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/dirlist.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/ntfsdbr.h"

namespace {

constexpr std::uint64_t kLargeFileSize = 1ull << 32;
// Hidden + system, the attributes of the folder the system keeps for itself.
constexpr std::uint32_t kSystemFolderAttributes = ntfs::fileattr::kHidden | ntfs::fileattr::kSystem;

// Lists a file's or directory's streams and logs each with its path.
void NoteStreams(const std::u16string& path, const std::vector<NamedStream>& streams,
                 std::vector<StreamHolder>* list) {
  for (const NamedStream& stream : streams)
    GetLogFile()->Log("%s: %s is a named data stream, which FAT32 cannot hold.", SRCPOS,
                      StreamText(path, stream).c_str());
  list->push_back(StreamHolder{path, streams});
}

bool EqualsIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

Fat32Fit JudgeForFat32(const FileFacts& facts) {
  Fat32Fit fit;
  std::uint64_t in_streams = 0;
  for (const NamedStream& stream : facts.Streams) in_streams += stream.Size;
  fit.HasStreams = !facts.Streams.empty();
  if (facts.Directory) return fit;
  fit.Compressed = (facts.Attributes & ntfs::fileattr::kCompressed) != 0 ||
                   (facts.DataFlags & ntfs::attrflags::kCompressionMask) != 0;
  fit.Encrypted = !fit.Compressed && ((facts.Attributes & ntfs::fileattr::kEncrypted) != 0 ||
                                      (facts.DataFlags & ntfs::attrflags::kEncrypted) != 0);
  fit.Large = facts.DataSize >= kLargeFileSize;
  fit.DataOnlyInStreams = facts.DataSize == 0 && in_streams > 0;
  return fit;
}

const char* Fat32Fit::LeftOutReason() const {
  if (Compressed) return "compressed by NTFS";
  if (Encrypted) return "encrypted by NTFS";
  if (Large) return "4 GiB or larger";
  return nullptr;
}

std::string StreamText(const std::u16string& path, const NamedStream& stream) {
  return Utf16ToUtf8(path) + ":" + Utf16ToUtf8(stream.Name) + " (" + std::to_string(stream.Size) +
         (stream.Size == 1 ? " byte)" : " bytes)");
}

namespace {

// The directory tree of the scan, and the facts of the records, from one walk over
// $MFT in record order: the tree build then reads only the records that may be
// directories, and the listing below takes each file's facts from that walk. Nothing
// is written to the volume in between: the scan reads through a read-only handle.
bool BuildScanTree(IO* io, std::uint16_t s, IndexTree* tree, RecordFacts* facts, IProgress* progress) {
  auto records = std::make_unique<MftBitmap>();
  if (!records->Init(io, s)) {
    GetLogFile()->Log("%s: Failed to init MftBitmap.", SRCPOS);
    if (progress != nullptr) progress->SetInfoCode(info::kInitMftBitmapFailed);
    return false;
  }
  const std::int64_t total = records->GetTotalRecords();
  // BuildTree takes the bitmap over, except when it cannot start on $MFT.
  MftBitmap* bitmap = nullptr;
  auto tree_records = std::make_unique<MftBitmap>();
  const FactsWalk walk = CollectRecordFacts(io, s, *records, facts, tree_records.get(), progress);
  if (walk == FactsWalk::kReadFailed) return false;
  if (walk == FactsWalk::kWhole) {
    bitmap = tree_records.release();
  } else {
    facts->Clear();
    bitmap = records.release();
  }
  if (!tree->BuildTree(io, s, total, bitmap, progress)) {
    if (tree->GetRoot() == nullptr && progress != nullptr && progress->GetInfoCode() == info::kInitMftFailed)
      delete bitmap;
    GetLogFile()->Log("%s: Build index tree fail.", SRCPOS);
    return false;
  }
  return true;
}

struct PendingDirectory {
  const IndexNode* Node;
  std::u16string Path;
};

// One directory's entries judged; its subdirectories to scan go to `subdirectories`
// in listing order.
bool ScanDirectory(DirectoryReader& reader, const RecordFacts& known, const PendingDirectory& dir,
                   ScanResult* out, std::vector<PendingDirectory>* subdirectories) {
  std::vector<ListedRecord> listed;
  if (!reader.List(*dir.Node, &listed)) return false;
  known.Prefetch(listed);
  std::unordered_map<RecordNo, const IndexNode*> children;
  for (const IndexNode* child = dir.Node->GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    children.emplace(child->GetRecordNumber(), child);
  FileFacts facts;
  for (const ListedRecord& entry : listed) {
    if (!reader.ReadFacts(entry.Record, &facts)) return false;
    if (!facts.InUse || (facts.Attributes & ntfs::fileattr::kTemporary) != 0) continue;
    const Fat32Fit fit = JudgeForFat32(facts);
    const bool noted = fit.Compressed || fit.Encrypted || fit.Large || fit.HasStreams;
    // Most files are only counted: the path is built for those it is kept for.
    const std::u16string path =
        facts.Directory || noted ? dir.Path + u"\\" + entry.LongName : std::u16string();
    if (facts.Directory) {
      if ((facts.Attributes & ntfs::fileattr::kReparsePoint) != 0) continue;
      ++out->Directories;
      if (EqualsIgnoringCase(entry.LongName, u"System Volume Information") &&
          facts.Attributes == kSystemFolderAttributes)
        continue;
      // A compressed or encrypted directory is kept; the files in it are judged.
      if (fit.HasStreams) NoteStreams(path, facts.Streams, &out->Streams);
      if (const auto child = children.find(entry.Record); child != children.end())
        subdirectories->push_back(PendingDirectory{child->second, path});
      continue;
    }
    ++out->Files;
    if (fit.Compressed) out->Compressed.push_back(path);
    if (fit.Encrypted) out->Encrypted.push_back(path);
    if (fit.Large) out->Large.push_back(path);
    // A file left out takes its streams with it; the others lose only the streams.
    if (fit.LeftOutReason() == nullptr && fit.HasStreams)
      NoteStreams(path, facts.Streams, fit.DataOnlyInStreams ? &out->DataOnlyInStreams : &out->Streams);
  }
  return true;
}

}  // namespace

bool ScanNtfsVolume(IO* io, char16_t drive_letter, ScanResult* out, IProgress* progress) {
  *out = ScanResult();
  NtfsDbrInfo info;
  if (!ReadNtfsBootSector(io, &info)) {
    GetLogFile()->Log("%s: Invalid NTFS DBR.", SRCPOS);
    if (progress != nullptr) progress->SetInfoCode(info::kInvalidFileSystem);
    return false;
  }
  const std::uint16_t s = info.SectorsPerCluster;
  IndexTree tree;
  RecordFacts facts;
  if (!BuildScanTree(io, s, &tree, &facts, progress)) return false;

  MftAccess mft;
  if (!mft.Init(io)) {
    GetLogFile()->Log("%s: Initialize $MFT to fail.", SRCPOS);
    if (progress != nullptr) progress->SetInfoCode(info::kInitMftFailed);
    return false;
  }
  DirectoryReader reader(&mft, io, s, progress);
  reader.UseKnownFacts(&facts);

  // Pre-order with an explicit stack: a directory's path comes from its parent.
  std::vector<PendingDirectory> stack;
  stack.push_back(PendingDirectory{tree.GetRoot(), std::u16string(1, drive_letter) + u":"});
  bool ok = true;
  while (ok && !stack.empty()) {
    PendingDirectory dir = std::move(stack.back());
    stack.pop_back();
    std::vector<PendingDirectory> subdirectories;
    ok = ScanDirectory(reader, facts, dir, out, &subdirectories);
    // Pushed in reverse so that the walk meets them in listing order.
    std::reverse(subdirectories.begin(), subdirectories.end());
    for (PendingDirectory& sub : subdirectories) stack.push_back(std::move(sub));
  }
  mft.ClearCache();
  return ok;
}
