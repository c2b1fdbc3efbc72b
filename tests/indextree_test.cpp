// The directory index tree on volumes made by mkntfs and filled through ntfs-3g: the
// tree against the directories a mount shows, index buffers cut across runs, a deep
// nesting on a worker thread, cancellation, cycles and damaged indexes.
#include "engine/ntfs/indextree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/dirlist.h"
#include "engine/ntfs/filescan.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftbitmap.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfscheck.h"
#include "enginetest.h"
#include "memio.h"
#include "ntfsbuild.h"
#include "platform/platform.h"
#include "testutil.h"

extern char** environ;

namespace {

using ntfsbuild::Bytes;
using ntfsbuild::Get16;
using ntfsbuild::Put16;
using ntfsbuild::Put32;
using ntfsbuild::Put64;
using testutil::Quote;
using testutil::Run;

using testutil::kSkipCode;

std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t o) {
  return static_cast<std::uint32_t>(Get16(b, o)) | (static_cast<std::uint32_t>(Get16(b, o + 2)) << 16);
}
std::uint64_t Get64(const std::vector<std::uint8_t>& b, std::size_t o) {
  return static_cast<std::uint64_t>(Get32(b, o)) | (static_cast<std::uint64_t>(Get32(b, o + 4)) << 32);
}

// ---------------------------------------------------------------------------
// A progress object that records what the build tells it
// ---------------------------------------------------------------------------

class FakeProgress final : public IProgress {
 public:
  struct Report {
    int percent;
    std::uint32_t tick;
  };

  void Release() override {}
  void Update() override {}
  void SetStagePercent(int percent) override { reports.push_back({percent, plat::GetTickCount()}); }
  void SetNotifyTarget(NotifyTarget*) override {}
  void SetPassIndex(int) override {}
  void SetPassCount(int) override {}
  void SetSpareValue(int) override {}
  void SetTitle(const char16_t*) override {}
  void SetInfoCode(int code) override { info_code = code; }
  void SetCancelAllowed(int allowed) override { cancel_allowed = allowed; }
  int BeginStage(int) override { return 1; }
  void SetFinished() override {}
  void RequestCancel() override {}
  void AppendReport(const char16_t*) override {}
  void SetStageText(const char16_t* text) override { texts.emplace_back(text); }
  int GetOperationPercent() override { return 0; }
  int GetOverallPercent() override { return 0; }
  int GetPassIndex() override { return 0; }
  int GetPassCount() override { return 0; }
  int GetSpareValue() override { return 0; }
  int GetInfoCode() override { return info_code; }
  const char16_t* GetTitle() override { return u""; }
  int IsCancelAllowed() override { return cancel_allowed; }
  int GetStageWeight() override { return 0; }
  int IsFinished() override { return 0; }
  // The build polls once per record visited.
  int IsCancelRequested() override {
    ++polls;
    if (poll_delay.count() > 0) std::this_thread::sleep_for(poll_delay);
    return cancel_at_poll != 0 && polls >= cancel_at_poll ? 1 : 0;
  }
  const char16_t* GetReport() override { return u""; }
  const char16_t* GetStageText() override { return texts.empty() ? u"" : texts.back().c_str(); }
  int IsStageTextChanged() override { return 0; }

  int info_code = 0;
  int cancel_allowed = 0;
  int polls = 0;
  int cancel_at_poll = 0;  // 0: never
  std::chrono::milliseconds poll_delay{0};
  std::vector<std::u16string> texts;
  std::vector<Report> reports;
};

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

// Every directory a read-only mount shows, by path relative to the root ("" for the
// root), with its record number: ntfs-3g gives a file's record number as its inode.
// System files ("$Extend" and what lies below) are left out.
std::map<std::string, RecordNo> MountedDirectories(const std::string& image) {
  std::map<std::string, RecordNo> dirs;
  testutil::NtfsMount mount(image, "ro");
  if (!mount.ok()) return dirs;
  std::istringstream lines(Run("find " + Quote(mount.point()) + " -type d -printf '%i\\t%P\\n'").output);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = line.substr(tab + 1);
    if (!path.empty() && path[0] == '$') continue;
    dirs[path] = std::stoll(line.substr(0, tab));
  }
  return dirs;
}

std::string ParentPath(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// (directory, parent directory) for every directory below the root.
std::set<std::pair<RecordNo, RecordNo>> MountedEdges(const std::map<std::string, RecordNo>& dirs) {
  std::set<std::pair<RecordNo, RecordNo>> edges;
  for (const auto& [path, record] : dirs) {
    if (path.empty()) continue;
    edges.insert({record, dirs.at(ParentPath(path))});
  }
  return edges;
}

// An ntfs-3g mount through its inode-based driver: it does not resolve a whole path
// per request, so a deep nesting costs linear time. Kept in the foreground, so that
// waiting for the process after the unmount waits for the image to be written.
class LowLevelMount {
 public:
  explicit LowLevelMount(const std::string& image) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-mnt-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (::mkdtemp(buf.data()) == nullptr) return;
    point_ = buf.data();
    std::vector<std::string> args = {"lowntfs-3g", "-o", "no_detach", image, point_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "lowntfs-3g", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 200 && !mounted_; ++i) {
      if (Run("mountpoint -q " + Quote(point_)).status == 0)
        mounted_ = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~LowLevelMount() { Unmount(); }
  LowLevelMount(const LowLevelMount&) = delete;
  LowLevelMount& operator=(const LowLevelMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& point() const { return point_; }
  void Unmount() {
    if (mounted_) Run("umount " + Quote(point_));
    mounted_ = false;
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) < 0) ADD_FAILURE() << "lowntfs-3g was lost";
      pid_ = -1;
    }
    std::error_code ec;
    if (!point_.empty()) std::filesystem::remove(point_, ec);
    point_.clear();
  }

 private:
  std::string point_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

// ---------------------------------------------------------------------------
// Building and reading a tree
// ---------------------------------------------------------------------------

std::uint16_t SectorsPerCluster(IO& io) {
  std::uint8_t boot[512] = {};
  if (!io.ReadSectors(boot, 0, 1)) return 0;
  return boot[ntfs::boot::kSectorsPerCluster];
}

MftBitmap* LoadBitmap(IO& io) {
  auto bitmap = std::make_unique<MftBitmap>();
  if (!bitmap->Init(&io, SectorsPerCluster(io))) return nullptr;
  return bitmap.release();
}

bool Build(IndexTree& tree, IO& io, FakeProgress& progress, std::int64_t expected_total = 100000,
           MftBitmap* bitmap = nullptr) {
  if (bitmap == nullptr) bitmap = LoadBitmap(io);
  if (bitmap == nullptr) {
    ADD_FAILURE() << "the $MFT bitmap cannot be read";
    return false;
  }
  return tree.BuildTree(&io, SectorsPerCluster(io), expected_total, bitmap, &progress);
}

// Every node in depth-first order, without recursion (the trees here can be deep).
std::vector<const IndexNode*> Nodes(const IndexNode* root) {
  std::vector<const IndexNode*> nodes;
  std::vector<const IndexNode*> stack;
  if (root != nullptr) stack.push_back(root);
  while (!stack.empty()) {
    const IndexNode* node = stack.back();
    stack.pop_back();
    nodes.push_back(node);
    std::vector<const IndexNode*> children;
    for (const IndexNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
      children.push_back(c);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return nodes;
}

std::set<std::pair<RecordNo, RecordNo>> TreeEdges(const IndexNode* root) {
  std::set<std::pair<RecordNo, RecordNo>> edges;
  for (const IndexNode* node : Nodes(root)) {
    for (const IndexNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      EXPECT_EQ(c->GetParent(), node) << "record " << c->GetRecordNumber();
      edges.insert({c->GetRecordNumber(), node->GetRecordNumber()});
    }
  }
  return edges;
}

const IndexNode* FindNode(const IndexNode* root, RecordNo record) {
  for (const IndexNode* node : Nodes(root))
    if (node->GetRecordNumber() == record) return node;
  return nullptr;
}

std::set<RecordNo> ChildRecords(const IndexNode* node) {
  std::set<RecordNo> records;
  for (const IndexNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
    records.insert(c->GetRecordNumber());
  return records;
}

std::int64_t Clusters(const std::vector<RunEntry>& runs) {
  std::int64_t clusters = 0;
  for (const RunEntry& run : runs) clusters += run.Length;
  return clusters;
}

// ---------------------------------------------------------------------------
// Editing records of an image in memory
// ---------------------------------------------------------------------------

// Reads record r, lets `edit` change its unprotected bytes, and writes it back with
// the update sequence applied.
bool EditRecord(IO& io, RecordNo record, const std::function<bool(Bytes&)>& edit) {
  const std::uint16_t spc = SectorsPerCluster(io);
  MftAccess mft;
  MftFile file(&io, spc);
  if (!mft.Init(&io) || !mft.ReadRecord(record, &file, false)) return false;
  Bytes bytes(file.Length());
  std::memcpy(bytes.data(), file.Bytes().data(), bytes.size());
  if (!edit(bytes)) return false;
  // Unprotected, the array keeps the real last words of the units.
  const std::uint16_t usa = Get16(bytes, ntfs::record::kUsaOffset);
  Put16(bytes, usa + 2, Get16(bytes, 0x1FE));
  Put16(bytes, usa + 4, Get16(bytes, 0x3FE));
  MftFile edited(&io, spc);
  Bytes out(bytes.size());
  const bool written = edited.Attach(bytes.data(), static_cast<std::uint32_t>(bytes.size()), record, false) &&
                       edited.GetFixedUpCopy(out.data(), static_cast<std::uint32_t>(out.size())) &&
                       mft.WriteRecord(record, out.data(), static_cast<std::uint32_t>(out.size()));
  return written;
}

// The offset of the first attribute of `type` in a record's bytes, or 0.
std::size_t AttributeOffset(const Bytes& record, std::uint32_t type) {
  for (std::size_t at = Get16(record, ntfs::record::kFirstAttribute); at + 8 <= record.size();) {
    const std::uint32_t t = Get32(record, at);
    if (t == ntfs::kAttrEnd || Get32(record, at + 4) == 0) return 0;
    if (t == type) return at;
    at += Get32(record, at + 4);
  }
  return 0;
}

// The offsets (in the record) of the index root's entries, the last entry included.
std::vector<std::size_t> RootEntryOffsets(const Bytes& record) {
  std::vector<std::size_t> entries;
  const std::size_t attr = AttributeOffset(record, ntfs::kAttrIndexRoot);
  if (attr == 0) return entries;
  const std::size_t header =
      attr + Get16(record, attr + ntfs::resident::kValueOffset) + ntfs::indexroot::kHeader;
  for (std::size_t at = header + Get32(record, header); at + 0x10 <= record.size();) {
    entries.push_back(at);
    if (Get16(record, at + 0x0C) & 2) break;  // the last entry
    at += Get16(record, at + 8);
  }
  return entries;
}

// Points the index root entry that names `from` at `to` (keeping the sequence number).
bool RedirectRootEntry(IO& io, RecordNo dir, RecordNo from, RecordNo to) {
  return EditRecord(io, dir, [&](Bytes& r) {
    for (std::size_t at : RootEntryOffsets(r)) {
      if (ntfs::RecordOfReference(Get64(r, at)) != from) continue;
      ntfsbuild::Put64(r, at, (Get64(r, at) & 0xFFFF000000000000ull) | static_cast<std::uint64_t>(to));
      return true;
    }
    return false;
  });
}

// Replaces the directory's index allocation attribute by one over `runs`
// (LCN, clusters), shifting the attributes after it.
bool ReplaceIndexAllocation(IO& io, RecordNo dir,
                            const std::vector<std::pair<std::int64_t, std::int64_t>>& runs,
                            std::int64_t cluster_bytes) {
  return EditRecord(io, dir, [&](Bytes& r) {
    const std::size_t first = Get16(r, ntfs::record::kFirstAttribute);
    std::vector<Bytes> attributes;
    bool replaced = false;
    for (std::size_t at = first; Get32(r, at) != ntfs::kAttrEnd; at += Get32(r, at + 4)) {
      Bytes a(r.begin() + static_cast<std::ptrdiff_t>(at),
              r.begin() + static_cast<std::ptrdiff_t>(at + Get32(r, at + 4)));
      if (Get32(a, 0) == ntfs::kAttrIndexAllocation) {
        a = ntfsbuild::NonResidentAttribute(ntfs::kAttrIndexAllocation, runs, cluster_bytes, -1, 0, u"$I30",
                                            Get16(a, ntfs::attr::kId));
        replaced = true;
      }
      attributes.push_back(std::move(a));
    }
    std::fill(r.begin() + static_cast<std::ptrdiff_t>(first), r.end(), 0);
    std::size_t at = first;
    for (const Bytes& a : attributes) {
      if (at + a.size() + 8 > r.size()) return false;
      std::memcpy(r.data() + at, a.data(), a.size());
      at += a.size();
    }
    Put32(r, at, ntfs::kAttrEnd);
    Put32(r, ntfs::record::kBytesInUse, static_cast<std::uint32_t>(at + 8));
    return replaced;
  });
}

// ---------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------

class IndexTreeTest : public testutil::EngineTest {
 protected:
};

// ---------------------------------------------------------------------------
// The tree of a real volume
// ---------------------------------------------------------------------------

// Thousands of entries in one directory (many INDX blocks), a directory with only an
// index root, an empty one, a directory under a Win32 and a DOS name (two entries,
// one record), hard links, names beyond ASCII.
constexpr const char* kMixedTree = R"({"size": "64M", "cluster": %CLUSTER%, "files": [
  {"path": "big/f{i:05}.txt", "content": "x", "count": 3000},
  {"dir": "big/sub{i:03}", "count": 300},
  {"path": "a/b/c/d/e.txt", "content": "deep"},
  {"link": "a/second link.txt", "target": "a/b/c/d/e.txt"},
  {"dir": "empty dir"},
  {"dir": "Long directory name", "dos_name": "LONGDI~1"},
  {"path": "Long directory name/x.txt", "content": "x"},
  {"path": "照片/北京 夏天/x.jpg", "size": "70K"}]})";

std::string MixedTree(int cluster) {
  std::string json = kMixedTree;
  json.replace(json.find("%CLUSTER%"), 9, std::to_string(cluster));
  return json;
}

TEST_F(IndexTreeTest, TreeMatchesTheDirectoriesOfTheMountedVolume) {
  for (int cluster : {512, 4096, 65536}) {
    SCOPED_TRACE("cluster " + std::to_string(cluster));
    const std::string image = dir_ / ("mixed-" + std::to_string(cluster) + ".img");
    MAKE_FIXTURE_OR_SKIP(MixedTree(cluster), image);
    const auto dirs = MountedDirectories(image);
    ASSERT_TRUE(dirs.count("big") && dirs.count("empty dir") && dirs.count("a/b/c/d")) << "mount failed";

    testutil::ImageIO io(image, false);
    IndexTree tree;
    FakeProgress progress;
    ASSERT_TRUE(Build(tree, io, progress));
    EXPECT_EQ(progress.info_code, 0);
    EXPECT_EQ(progress.cancel_allowed, 1);
    ASSERT_FALSE(progress.texts.empty());
    EXPECT_EQ(progress.texts.front(), u"正在建立索引...");
    EXPECT_EQ(progress.texts.back(), u" ");

    const IndexNode* root = tree.GetRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetRecordNumber(), ntfs::kRecordRoot);
    EXPECT_EQ(root->GetParent(), nullptr);
    EXPECT_EQ(TreeEdges(root), MountedEdges(dirs));
    const auto nodes = Nodes(root);
    EXPECT_EQ(nodes.size(), dirs.size()) << "one node per directory, none twice";

    // Several INDX blocks for the big directory, none for a small or empty one.
    const IndexNode* big = FindNode(root, dirs.at("big"));
    ASSERT_NE(big, nullptr);
    EXPECT_GE(Clusters(big->GetIndexRuns()) * cluster, 8 * 4096);
    for (const char* small : {"empty dir", "a/b/c/d"}) {
      const IndexNode* node = FindNode(root, dirs.at(small));
      ASSERT_NE(node, nullptr) << small;
      EXPECT_TRUE(node->GetIndexRuns().empty()) << small;
      EXPECT_EQ(node->GetFirstChild(), nullptr) << small;
    }
    tree.FreeTree();
    EXPECT_EQ(tree.GetRoot(), nullptr);
  }
}

TEST_F(IndexTreeTest, RecordTheBitmapMarksUnusedIsDroppedWithItsSubtree) {
  const std::string image = dir_ / "unused.img";
  MAKE_FIXTURE_OR_SKIP(R"({"size": "16M", "files": [{"path": "kept/x.txt", "content": "x"},
                                                    {"dir": "gone/below"}]})",
                       image);
  const auto dirs = MountedDirectories(image);
  ASSERT_TRUE(dirs.count("kept") && dirs.count("gone/below"));
  const RecordNo gone = dirs.at("gone");

  testutil::ImageIO io(image, false);
  auto bitmap = std::make_unique<MftBitmap>();
  bitmap->AddRange(0, gone);
  bitmap->AddRange(gone + 1, 1 << 20);
  IndexTree tree;
  FakeProgress progress;
  ASSERT_TRUE(Build(tree, io, progress, 100, bitmap.release()));
  EXPECT_EQ(ChildRecords(tree.GetRoot()), std::set<RecordNo>{dirs.at("kept")});
}

// The facts one walk in record order keeps are the ones the directory reader reads
// record by record, and its bitmap of records to read gives the same tree; a damaged
// record is neither kept nor reported by the walk, so the reader reports it as before.
TEST_F(IndexTreeTest, FactsOfOneWalkInRecordOrderAreWhatTheReaderReads) {
  const std::string image = dir_ / "facts.img";
  MAKE_FIXTURE_OR_SKIP(MixedTree(4096), image);
  const auto dirs = MountedDirectories(image);
  ASSERT_TRUE(dirs.count("a/b/c/d"));
  testutil::MemoryIO io = testutil::MemoryIO::FromFile(image);
  const std::uint16_t s = SectorsPerCluster(io);
  std::unique_ptr<MftBitmap> records(LoadBitmap(io));
  ASSERT_NE(records, nullptr);

  RecordFacts facts;
  auto tree_records = std::make_unique<MftBitmap>();
  ASSERT_EQ(CollectRecordFacts(&io, s, *records, &facts, tree_records.get(), nullptr), FactsWalk::kWhole);
  MftAccess mft;
  ASSERT_TRUE(mft.Init(&io));
  DirectoryReader reader(&mft, &io, s, nullptr);
  std::int64_t kept = 0;
  for (const RecordExtent& extent : records->Extents()) {
    for (RecordNo r = extent.First; r < extent.First + extent.Count && r < records->GetTotalRecords(); ++r) {
      FileFacts known;
      if (!facts.Find(r, &known)) continue;
      ++kept;
      FileFacts read;
      ASSERT_TRUE(reader.ReadFacts(r, &read)) << r;
      EXPECT_EQ(std::tie(known.InUse, known.Directory, known.Attributes, known.CreationTime,
                         known.ModificationTime, known.AccessTime, known.HasData, known.Resident,
                         known.DataFlags, known.DataSize, known.InitializedSize),
                std::tie(read.InUse, read.Directory, read.Attributes, read.CreationTime,
                         read.ModificationTime, read.AccessTime, read.HasData, read.Resident, read.DataFlags,
                         read.DataSize, read.InitializedSize))
          << r;
      ASSERT_EQ(known.Runs.size(), read.Runs.size()) << r;
      for (std::size_t i = 0; i < read.Runs.size(); ++i)
        EXPECT_EQ(std::tie(known.Runs[i].Lcn, known.Runs[i].Vcn, known.Runs[i].Length),
                  std::tie(read.Runs[i].Lcn, read.Runs[i].Vcn, read.Runs[i].Length))
            << r;
    }
  }
  EXPECT_GT(kept, 3300);  // the files and directories of the fixture

  // The same tree from the records the walk says the build must read.
  IndexTree whole;
  IndexTree partial;
  FakeProgress progress;
  ASSERT_TRUE(Build(whole, io, progress));
  ASSERT_TRUE(Build(partial, io, progress, 100000, tree_records.release()));
  EXPECT_EQ(TreeEdges(partial.GetRoot()), TreeEdges(whole.GetRoot()));

  // A file's record damaged (its first attribute of length 0) is neither kept nor
  // reported by the walk, and the build must read it.
  std::vector<ListedRecord> listed;
  IndexNode node;
  node.RecordNumber = dirs.at("a/b/c/d");
  ASSERT_TRUE(mft.Init(&io));  // the builds leave no $MFT run list
  ASSERT_TRUE(reader.List(node, &listed));
  ASSERT_EQ(listed.size(), 1u);
  const RecordNo damaged = listed.front().Record;
  {
    MftFile file(&io, s);
    ASSERT_TRUE(mft.ReadRecord(damaged, &file, false));
    Bytes bytes(file.Length());
    ASSERT_TRUE(file.GetFixedUpCopy(bytes.data(), file.Length()));
    Put32(bytes, Get16(bytes, ntfs::record::kFirstAttribute) + 4, 0);
    ASSERT_TRUE(io.WriteSectors(bytes.data(), mft.RecordToSector(damaged), 2));
  }
  tree_records = std::make_unique<MftBitmap>();
  const std::size_t mark = Mark();
  ASSERT_EQ(CollectRecordFacts(&io, s, *records, &facts, tree_records.get(), nullptr), FactsWalk::kWhole);
  EXPECT_EQ(LogSince(mark), "");
  EXPECT_TRUE(tree_records->IsUsed(damaged, 1));
  FileFacts unused;
  EXPECT_FALSE(facts.Find(damaged, &unused));
  MftAccess fresh;
  ASSERT_TRUE(fresh.Init(&io));
  DirectoryReader after(&fresh, &io, s, &progress);
  after.UseKnownFacts(&facts);
  EXPECT_FALSE(after.ReadFacts(damaged, &unused));
  EXPECT_EQ(progress.info_code, info::kInvalidFileSystem);
  EXPECT_NE(LogSince(mark), "");
}

// ---------------------------------------------------------------------------
// INDX blocks as one stream over the runs
// ---------------------------------------------------------------------------

struct StreamCase {
  const char* name;
  // Which 1 KiB pieces of the directory's two INDX blocks (0-7) go where: one entry
  // per run, the run's first LCN beyond the volume end, its pieces in order.
  std::vector<std::pair<std::int64_t, std::vector<int>>> runs;
  enum { kBothBlocks, kFails } outcome;
  int info_code;
};

TEST_F(IndexTreeTest, IndexBlocksAreCutFromTheDataOfAllRunsInOrder) {
  // With 1 KiB clusters fifty subdirectories take two INDX blocks: eight clusters.
  const std::string image = dir_ / "two-blocks.img";
  MAKE_FIXTURE_OR_SKIP(R"({"size": "16M", "cluster": 1024, "files": [{"dir": "two/d{i:03}", "count": 50}]})",
                       image);
  const auto dirs = MountedDirectories(image);
  ASSERT_TRUE(dirs.count("two"));
  const RecordNo two = dirs.at("two");
  std::set<RecordNo> all;
  for (const auto& [path, record] : dirs)
    if (ParentPath(path) == "two" && path != "two") all.insert(record);
  ASSERT_EQ(all.size(), 50u);

  const testutil::MemoryIO original = testutil::MemoryIO::FromFile(image);
  const std::int64_t volume_clusters = static_cast<std::int64_t>(original.image.size()) / 1024;
  // The two blocks as they lie on disk (protected), from a build of the untouched image.
  std::vector<std::uint8_t> blocks;
  {
    testutil::MemoryIO io = original;
    IndexTree tree;
    FakeProgress progress;
    ASSERT_TRUE(Build(tree, io, progress));
    const IndexNode* node = FindNode(tree.GetRoot(), two);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(ChildRecords(node), all);
    ASSERT_EQ(Clusters(node->GetIndexRuns()), 8) << "the fixture no longer makes two blocks";
    for (const RunEntry& run : node->GetIndexRuns())
      blocks.insert(blocks.end(), io.image.begin() + run.Lcn * 1024,
                    io.image.begin() + (run.Lcn + run.Length) * 1024);
  }

  const StreamCase cases[] = {
      {"runs of 3, 3 and 2 clusters, the middle run shared by both blocks",
       {{40, {0, 1, 2}}, {10, {3, 4, 5}}, {30, {6, 7}}},
       StreamCase::kBothBlocks,
       0},
      {"one cluster per run, in descending LCNs",
       {{47, {0}}, {45, {1}}, {43, {2}}, {41, {3}}, {39, {4}}, {37, {5}}, {35, {6}}, {33, {7}}},
       StreamCase::kBothBlocks,
       0},
      {"the second block stored first", {{20, {4, 5, 6, 7}}, {10, {0, 1, 2, 3}}}, StreamCase::kBothBlocks, 0},
      // The $I30 bitmap still marks the second block in use: its names would be lost.
      {"runs of 3 and 3: the second block stays partial",
       {{40, {0, 1, 2}}, {10, {3, 4, 5}}},
       StreamCase::kFails,
       info::kInvalidFileSystem},
      {"the first block alone", {{10, {0, 1, 2, 3}}}, StreamCase::kFails, info::kInvalidFileSystem},
      {"a run past the end of the device",
       {{10, {0, 1, 2, 3}}, {100000, {}}},
       StreamCase::kFails,
       info::kReadSectorFailed},
      {"a run past the end of the volume",
       {{10, {0, 1, 2, 3}}, {300000, {}}},
       StreamCase::kFails,
       info::kDataRunFailed},
      {"a sparse run", {{10, {0, 1, 2, 3}}, {-1, {}}}, StreamCase::kFails, info::kDataRunFailed},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemoryIO io = original;
    // Room behind the volume's data for the moved pieces, and a boot sector that
    // claims far more: a run inside the volume may still lie past the device.
    io.image.resize(io.image.size() + 64 * 1024);
    Put64(io.image, ntfs::boot::kTotalSectors, static_cast<std::uint64_t>((volume_clusters + 200000) * 2));
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    for (const auto& [offset, pieces] : c.runs) {
      const std::int64_t lcn = offset < 0 ? -1 : volume_clusters + offset;
      for (std::size_t i = 0; i < pieces.size(); ++i)
        std::memcpy(io.image.data() + (lcn + static_cast<std::int64_t>(i)) * 1024,
                    blocks.data() + pieces[i] * 1024, 1024);
      runs.push_back({lcn, pieces.empty() ? 4 : static_cast<std::int64_t>(pieces.size())});
    }
    ASSERT_TRUE(ReplaceIndexAllocation(io, two, runs, 1024));

    IndexTree tree;
    FakeProgress progress;
    const std::size_t mark = Mark();
    const bool built = Build(tree, io, progress);
    if (c.outcome == StreamCase::kFails) {
      EXPECT_FALSE(built);
      EXPECT_EQ(progress.info_code, c.info_code);
      EXPECT_EQ(tree.GetRoot(), nullptr);
      const char* line = c.info_code == info::kReadSectorFailed ? "Failed to read sector: "
                         : c.info_code == info::kDataRunFailed
                             ? "Failed to initialize DataRun List, FrNumber:"
                             : "a $I30 bitmap that marks a block past the index allocation in use";
      EXPECT_NE(LogSince(mark).find(line), std::string::npos) << LogSince(mark);
      continue;
    }
    ASSERT_TRUE(built);
    const IndexNode* node = FindNode(tree.GetRoot(), two);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetIndexRuns().size(), c.runs.size());
    const std::set<RecordNo> children = ChildRecords(node);
    if (c.outcome == StreamCase::kBothBlocks) {
      EXPECT_EQ(children, all);
      continue;
    }
    ADD_FAILURE() << "no case keeps only some blocks";
  }
}

// ---------------------------------------------------------------------------
// Depth, cancellation, progress
// ---------------------------------------------------------------------------

TEST_F(IndexTreeTest, TenThousandNestedDirectoriesBuildOnAWorkerThread) {
  constexpr int kDepth = 10000;
  const std::string image = dir_ / "deep.img";
  if (!testutil::MakeNtfsImage(image, 64ull << 20)) GTEST_SKIP() << "mkntfs failed";
  std::vector<RecordNo> chain;  // the record of each level, from the top
  {
    LowLevelMount mount(image);
    if (!mount.ok()) GTEST_SKIP() << "lowntfs-3g cannot mount here";
    int dir = ::open(mount.point().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int level = 0; level < kDepth && dir >= 0; ++level) {
      const int made = ::mkdirat(dir, "d", 0755);
      const int next = made == 0 ? ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      struct stat st = {};
      if (next >= 0 && ::fstat(next, &st) == 0) chain.push_back(static_cast<RecordNo>(st.st_ino));
      ::close(dir);
      dir = next;
    }
    if (dir >= 0) ::close(dir);
    mount.Unmount();
  }
  ASSERT_EQ(chain.size(), static_cast<std::size_t>(kDepth));

  testutil::ImageIO io(image, false);
  IndexTree tree;
  FakeProgress progress;
  bool built = false;
  std::thread worker([&] { built = Build(tree, io, progress); });
  worker.join();
  ASSERT_TRUE(built);

  const IndexNode* node = tree.GetRoot();
  for (int level = 0; level < kDepth; ++level) {
    const IndexNode* child = node->GetFirstChild();
    ASSERT_NE(child, nullptr) << "level " << level;
    ASSERT_EQ(child->GetNextSibling(), nullptr) << "level " << level;
    ASSERT_EQ(child->GetParent(), node);
    ASSERT_EQ(child->GetRecordNumber(), chain[level]) << "level " << level;
    node = child;
  }
  EXPECT_EQ(node->GetFirstChild(), nullptr);
  // Destroying a deep tree is no recursion either.
  std::thread([&] { tree.FreeTree(); }).join();
  EXPECT_EQ(tree.GetRoot(), nullptr);
}

TEST_F(IndexTreeTest, CancelRequestStopsTheBuildWithCode23) {
  const std::string image = dir_ / "cancel.img";
  MAKE_FIXTURE_OR_SKIP(R"({"size": "16M", "files": [{"path": "d{i}/f.txt", "content": "x", "count": 20}]})",
                       image);
  testutil::ImageIO io(image, false);
  for (int poll : {1, 2, 15}) {
    SCOPED_TRACE("cancel seen at poll " + std::to_string(poll));
    IndexTree tree;
    FakeProgress progress;
    progress.cancel_at_poll = poll;
    const std::size_t mark = Mark();
    EXPECT_FALSE(Build(tree, io, progress));
    EXPECT_EQ(progress.info_code, info::kCancelled);
    EXPECT_EQ(progress.polls, poll) << "the build stops at the first request it sees";
    EXPECT_EQ(tree.GetRoot(), nullptr);
    const std::string log = LogSince(mark);
    EXPECT_NE(log.find("User cancel operations."), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to build index note."), std::string::npos) << log;
  }
}

TEST_F(IndexTreeTest, StageTextAndPercentAtMostEveryThreeSeconds) {
  // A slow poll stretches the walk over two report intervals; an expected total of
  // 0 counts as 1, and a visited count past the total reports 100.
  const std::string image = dir_ / "slow.img";
  MAKE_FIXTURE_OR_SKIP(R"({"size": "16M", "files": [{"path": "f{i:05}", "content": "x", "count": 3600}]})",
                       image);
  testutil::ImageIO io(image, false);
  IndexTree tree;
  FakeProgress progress;
  progress.poll_delay = std::chrono::milliseconds(2);
  const std::uint32_t start = plat::GetTickCount();
  ASSERT_TRUE(Build(tree, io, progress, 0));
  const std::uint32_t elapsed = plat::GetTickCount() - start;
  ASSERT_GE(elapsed, 6000u);

  ASSERT_GE(progress.reports.size(), 1u);
  EXPECT_LE(progress.reports.size(), 1 + elapsed / 3000);
  // The build reads the tick a moment before it reports; the fake reads its own when
  // the report arrives, so two of its ticks may lie a few milliseconds closer.
  constexpr std::uint32_t kTickSlack = 10;
  for (std::size_t i = 1; i < progress.reports.size(); ++i)
    EXPECT_GE(progress.reports[i].tick - progress.reports[i - 1].tick, 3000u - kTickSlack);
  for (const FakeProgress::Report& r : progress.reports) EXPECT_EQ(r.percent, 100);
  int percent_texts = 0;
  for (const std::u16string& text : progress.texts) percent_texts += text == u"正在建立索引 (100%)...";
  EXPECT_EQ(percent_texts, static_cast<int>(progress.reports.size()));
}

// ---------------------------------------------------------------------------
// Damage
// ---------------------------------------------------------------------------

TEST_F(IndexTreeTest, UnreadableMftFailsWith208AndLeavesTheBitmapToTheCaller) {
  const std::string image = dir_ / "plain.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(image, 8ull << 20));
  testutil::MemoryIO io = testutil::MemoryIO::FromFile(image);
  std::unique_ptr<MftBitmap> bitmap(LoadBitmap(io));
  ASSERT_NE(bitmap, nullptr);
  std::memset(io.Sector(0), 0, 512);
  IndexTree tree;
  FakeProgress progress;
  const std::size_t mark = Mark();
  EXPECT_FALSE(tree.BuildTree(&io, 8, 10, bitmap.get(), &progress));
  EXPECT_EQ(progress.info_code, info::kInitMftFailed);
  EXPECT_NE(LogSince(mark).find("Initialize $MFT to fail."), std::string::npos);
  EXPECT_EQ(tree.GetRoot(), nullptr);
  // `bitmap` is still ours: deleting it here would be a double free otherwise.
}

struct RedirectCase {
  const char* name;
  const char* dir;   // the directory whose entry is changed
  const char* from;  // the entry's target
  const char* to;    // its new target (a path, or "" for a record past $MFT)
  int info_code;
};

TEST_F(IndexTreeTest, EntryNamingADirectoryAlreadyInTheTreeFailsWith218) {
  const std::string image = dir_ / "cycle.img";
  MAKE_FIXTURE_OR_SKIP(
      R"({"size": "16M", "files": [{"path": "a/b/x.txt", "content": "x"}, {"path": "c/y.txt", "content": "y"}]})",
      image);
  const auto dirs = MountedDirectories(image);
  ASSERT_TRUE(dirs.count("a/b") && dirs.count("c"));
  std::map<std::string, RecordNo> records = dirs;
  {
    testutil::NtfsMount mount(image, "ro");
    ASSERT_TRUE(mount.ok());
    for (const char* file : {"a/b/x.txt", "c/y.txt"}) {
      struct stat st = {};
      ASSERT_EQ(::stat((mount.point() + "/" + file).c_str(), &st), 0);
      records[file] = static_cast<RecordNo>(st.st_ino);
    }
  }
  const testutil::MemoryIO original = testutil::MemoryIO::FromFile(image);

  const RedirectCase cases[] = {
      {"a subdirectory's entry points back to its parent", "a/b", "a/b/x.txt", "a", info::kInvalidFileSystem},
      {"a directory's entry points to itself", "a/b", "a/b/x.txt", "a/b", info::kInvalidFileSystem},
      {"a directory filed in two places", "c", "c/y.txt", "a/b", info::kInvalidFileSystem},
      {"an entry names a record past $MFT", "c", "c/y.txt", "", info::kReadRecordFailed},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemoryIO io = original;
    const RecordNo target = *c.to != 0 ? records.at(c.to) : RecordNo{1} << 30;
    ASSERT_TRUE(RedirectRootEntry(io, records.at(c.dir), records.at(c.from), target));

    // Every record counts as in use, so the one past $MFT is read.
    auto bitmap = std::make_unique<MftBitmap>();
    bitmap->AddRange(0, RecordNo{1} << 40);
    IndexTree tree;
    FakeProgress progress;
    const std::size_t mark = Mark();
    EXPECT_FALSE(Build(tree, io, progress, 100, bitmap.release()));
    EXPECT_EQ(progress.info_code, c.info_code);
    EXPECT_EQ(tree.GetRoot(), nullptr) << "nothing is built";
    const std::string log = LogSince(mark);
    if (c.info_code == info::kInvalidFileSystem) {
      // The line names the directory met again and the directory that names it.
      const std::string named = "record " + std::to_string(target) + " ";
      const std::string by = "record " + std::to_string(records.at(c.dir)) + ":";
      EXPECT_NE(log.find(named), std::string::npos) << log;
      EXPECT_NE(log.find(by), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("Failed to read the file record, FrNumber:" + std::to_string(target) + "."),
                std::string::npos)
          << log;
    }
  }
}

// A record in use that a directory names but that cannot be walked to its end might
// be a directory: building on would drop its subtree, so the build stops.
TEST_F(IndexTreeTest, DamagedRecordNamedByADirectoryFailsWith218) {
  const std::string image = dir_ / "record.img";
  MAKE_FIXTURE_OR_SKIP(R"({"size": "16M", "files": [{"path": "a/b/x.txt", "content": "x"}]})", image);
  const auto dirs = MountedDirectories(image);
  ASSERT_TRUE(dirs.count("a/b"));
  const testutil::MemoryIO original = testutil::MemoryIO::FromFile(image);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;  // of the unprotected record bytes
  };
  const Case cases[] = {
      {"not a file record", [](Bytes& r) { std::memcpy(r.data(), "BAAD", 4); }},
      {"first attribute of length 0",
       [](Bytes& r) { Put32(r, Get16(r, ntfs::record::kFirstAttribute) + 4, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemoryIO io = original;
    // Edited raw: the record's sectors are overwritten with the damaged bytes, the
    // update sequence left as it was.
    {
      MftAccess mft;
      ASSERT_TRUE(mft.Init(&io));
      MftFile file(&io, SectorsPerCluster(io));
      ASSERT_TRUE(mft.ReadRecord(dirs.at("a/b"), &file, false));
      Bytes bytes(file.Length());
      ASSERT_TRUE(file.GetFixedUpCopy(bytes.data(), file.Length()));
      c.damage(bytes);
      const SectorNo sector = mft.RecordToSector(dirs.at("a/b"));
      ASSERT_GT(sector, 0);
      ASSERT_TRUE(io.WriteSectors(bytes.data(), sector, 2));
    }
    IndexTree tree;
    FakeProgress progress;
    const std::size_t mark = Mark();
    EXPECT_FALSE(Build(tree, io, progress));
    EXPECT_EQ(progress.info_code, info::kInvalidFileSystem);
    EXPECT_EQ(tree.GetRoot(), nullptr);
    EXPECT_NE(
        LogSince(mark).find("The file record " + std::to_string(dirs.at("a/b")) + " is damaged or invalid."),
        std::string::npos)
        << LogSince(mark);
  }
}

struct DamageCase {
  const char* name;
  bool in_buffer;  // the damage lies in the first INDX block, not in the index root
  std::function<void(std::uint8_t* bytes)> damage;  // the root's value or the block
};

TEST_F(IndexTreeTest, DamagedIndexLengthsFailWith218) {
  const std::string image = dir_ / "damage.img";
  MAKE_FIXTURE_OR_SKIP(R"({"size": "16M", "files": [{"path": "small/f{i}", "content": "x", "count": 3},
                                                   {"path": "big/f{i:04}", "content": "x", "count": 400}]})",
                       image);
  const auto dirs = MountedDirectories(image);
  ASSERT_TRUE(dirs.count("small") && dirs.count("big"));
  const testutil::MemoryIO original = testutil::MemoryIO::FromFile(image);
  SectorNo block_sector = 0;
  {
    testutil::MemoryIO io = original;
    IndexTree tree;
    FakeProgress progress;
    ASSERT_TRUE(Build(tree, io, progress));
    const IndexNode* big = FindNode(tree.GetRoot(), dirs.at("big"));
    ASSERT_TRUE(big != nullptr && !big->GetIndexRuns().empty());
    block_sector = big->GetIndexRuns().front().Lcn * SectorsPerCluster(io);
  }

  // Offsets in a block: the index header at 0x18, the first entry at 0x18 + its offset.
  auto first_entry = [](std::uint8_t* b) { return b + 0x18 + (b[0x18] | (b[0x19] << 8)); };
  auto put16 = [](std::uint8_t* p, std::uint16_t v) { p[0] = v & 0xFF, p[1] = v >> 8; };
  auto put32 = [](std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
  };
  const DamageCase cases[] = {
      {"root: first entry past the value", false, [&](std::uint8_t* v) { put32(v + 0x10, 0x1000); }},
      {"root: bytes in use past the value", false, [&](std::uint8_t* v) { put32(v + 0x14, 0x10000); }},
      {"root: entry of length 0 with a key", false,
       [&](std::uint8_t* v) { put16(v + 0x10 + v[0x10] + 8, 0); }},
      {"root: entry running past the value", false,
       [&](std::uint8_t* v) { put16(v + 0x10 + v[0x10] + 8, 0x7FF8); }},
      {"root: key longer than its entry", false,
       [&](std::uint8_t* v) { put16(v + 0x10 + v[0x10] + 10, 0x400); }},
      {"block: first entry past the block", true, [&](std::uint8_t* b) { put32(b + 0x18, 0x2000); }},
      {"block: bytes in use past the block", true, [&](std::uint8_t* b) { put32(b + 0x1C, 0x2000); }},
      {"block: entry of length 0 with a key", true, [&](std::uint8_t* b) { put16(first_entry(b) + 8, 0); }},
      {"block: entry running past its bytes in use", true,
       [&](std::uint8_t* b) { put16(first_entry(b) + 8, 0xFF8); }},
      {"block: update sequence longer than the block", true, [&](std::uint8_t* b) { put16(b + 6, 10); }},
      {"block: update sequence array past the block", true, [&](std::uint8_t* b) { put16(b + 4, 0xFFF0); }},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemoryIO io = original;
    if (c.in_buffer) {
      c.damage(io.Sector(block_sector));
    } else {
      ASSERT_TRUE(EditRecord(io, dirs.at("small"), [&](Bytes& r) {
        const std::size_t attr = AttributeOffset(r, ntfs::kAttrIndexRoot);
        if (attr == 0) return false;
        c.damage(r.data() + attr + Get16(r, attr + ntfs::resident::kValueOffset));
        return true;
      }));
    }
    IndexTree tree;
    FakeProgress progress;
    const std::size_t mark = Mark();
    EXPECT_FALSE(Build(tree, io, progress));
    EXPECT_EQ(progress.info_code, info::kInvalidFileSystem);
    EXPECT_EQ(tree.GetRoot(), nullptr);
    const std::string log = LogSince(mark);
    const RecordNo damaged = c.in_buffer ? dirs.at("big") : dirs.at("small");
    EXPECT_NE(log.find("The directory index of record " + std::to_string(damaged) + " is damaged"),
              std::string::npos)
        << log;
  }
}

// The directory's $I30 bitmap says which INDX blocks hold entries. A block it marks
// in use that is not a whole INDX block (the FAT32 build wrote over it, or a write
// was cut short) is damage for every reader before anything is written: the tree
// build, the file scan and the consistency check. A block it marks free is skipped,
// whatever it holds.
struct BlockCase {
  const char* name;
  std::function<void(std::uint8_t* block)> damage;  // the directory's first block
  bool clear_first_bit;                             // mark the first block free
  bool drop_bitmap;                                 // rename the $I30 bitmap away
  bool refused;
  const char* log;  // what the tree build logs
};

TEST_F(IndexTreeTest, BlockTheBitmapMarksInUseMustBeAWholeIndxBlock) {
  const std::string image = dir_ / "signature.img";
  MAKE_FIXTURE_OR_SKIP(R"({"size": "16M", "files": [{"dir": "many/d{i:03}", "count": 200}]})", image);
  const auto dirs = MountedDirectories(image);
  ASSERT_TRUE(dirs.count("many"));
  const RecordNo many = dirs.at("many");
  const testutil::MemoryIO original = testutil::MemoryIO::FromFile(image);
  SectorNo first_block = 0;
  {
    testutil::MemoryIO io = original;
    IndexTree tree;
    FakeProgress progress;
    ASSERT_TRUE(Build(tree, io, progress));
    const IndexNode* node = FindNode(tree.GetRoot(), many);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(ChildRecords(node).size(), 200u);
    ASSERT_FALSE(node->GetIndexRuns().empty());
    first_block = node->GetIndexRuns().front().Lcn * SectorsPerCluster(io);
  }
  auto junk = [](std::uint8_t* b) { std::memset(b, 0, 4096); };
  auto fat_directory = [](std::uint8_t* b) {
    std::memset(b, 0, 4096);
    std::memcpy(b, ".          ", 11);
    b[11] = 0x10;
  };
  // The second unit's last word no longer holds the update sequence number.
  auto torn = [](std::uint8_t* b) { b[0x3FE] ^= 0xFF; };
  auto usn_mismatch = [](std::uint8_t* b) { b[b[4] | (b[5] << 8)] ^= 0x01; };
  const BlockCase cases[] = {
      {"a block overwritten with FAT32 directory entries", fat_directory, false, false, true,
       "no INDX signature"},
      {"a block of zeros", junk, false, false, true, "no INDX signature"},
      {"a torn block", torn, false, false, true, "INDX update sequence"},
      {"an update sequence number that no unit carries", usn_mismatch, false, false, true,
       "INDX update sequence"},
      {"no $I30 bitmap", nullptr, false, true, true, "no $I30 bitmap"},
      {"a free block of zeros", junk, true, false, false, nullptr},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemoryIO io = original;
    if (c.damage) c.damage(io.Sector(first_block));
    if (c.clear_first_bit || c.drop_bitmap) {
      ASSERT_TRUE(EditRecord(io, many, [&](Bytes& r) {
        const std::size_t attr = AttributeOffset(r, ntfs::kAttrBitmap);
        if (attr == 0 || r[attr + ntfs::attr::kNonResident] != 0) return false;
        if (c.drop_bitmap) {
          // "$I30" becomes "$I31": a bitmap of another index.
          const std::size_t name = attr + Get16(r, attr + ntfs::attr::kNameOffset);
          Put16(r, name + 6, '1');
        } else {
          r[attr + Get16(r, attr + ntfs::resident::kValueOffset)] &= 0xFE;
        }
        return true;
      }));
    }

    // The tree build.
    {
      IndexTree tree;
      FakeProgress progress;
      const std::size_t mark = Mark();
      const bool built = Build(tree, io, progress);
      EXPECT_EQ(built, !c.refused);
      if (c.refused) {
        EXPECT_EQ(progress.info_code, info::kInvalidFileSystem);
        const std::string log = LogSince(mark);
        EXPECT_NE(log.find("The directory index of record " + std::to_string(many) + " is damaged (" + c.log),
                  std::string::npos)
            << log;
      } else {
        const IndexNode* node = FindNode(tree.GetRoot(), many);
        ASSERT_NE(node, nullptr);
        // The free block's names are gone with it: the bitmap said it held none.
        EXPECT_LT(ChildRecords(node).size(), 200u);
      }
    }
    // The file scan, through the directory listing.
    {
      FakeProgress progress;
      ScanResult result;
      EXPECT_EQ(ScanNtfsVolume(&io, u'X', &result, &progress), !c.refused);
      if (c.refused) {
        EXPECT_EQ(progress.info_code, info::kInvalidFileSystem);
      }
    }
    // The consistency check before the first write.
    {
      FakeProgress progress;
      EXPECT_EQ(CheckNtfsVolume(&io, &progress), c.refused ? 0 : 1);
      if (c.refused) {
        EXPECT_EQ(progress.info_code, info::kInvalidFileSystem);
      }
    }
  }
}

// The parsers the tree build and the fuzzers share: entries in storage order with
// their repeats, system records left out; a node too short for its own header is
// damage, not a read past its end.
TEST(IndexNodeParsers, EntriesInOrderAndShortNodesAreDamage) {
  auto entry = [](Bytes& node, std::size_t at, std::uint64_t record, std::uint16_t length) {
    Put64(node, at, ntfsbuild::Reference(static_cast<std::int64_t>(record)));
    Put16(node, at + 8, length);
    Put16(node, at + 10, static_cast<std::uint16_t>(length - 0x10));
  };
  // Index root value: header at 0x10, first entry at 0x10 of it; records 40, 3, 40.
  Bytes root(0x20 + 3 * 0x18 + 0x10, 0);
  Put32(root, 0x10, 0x10);
  Put32(root, 0x14, static_cast<std::uint32_t>(root.size() - 0x10));
  root[0x1C] = ntfs::indexroot::kHasIndexBuffers;
  for (std::size_t i = 0; i < 3; ++i) entry(root, 0x20 + 0x18 * i, i == 1 ? 3 : 40, 0x18);
  Put16(root, 0x20 + 3 * 0x18 + 8, 0x10);  // the last entry
  const IndexNodeEntries parsed = ParseIndexRootValue(bytes::View(root.data(), root.size()));
  EXPECT_EQ(parsed.Damage, nullptr);
  EXPECT_TRUE(parsed.HasIndexBuffers);
  EXPECT_EQ(parsed.Records, (std::vector<RecordNo>{40, 40}));
  EXPECT_NE(ParseIndexRootValue(bytes::View(root.data(), 0x1F)).Damage, nullptr);

  // An INDX block cut inside its index header.
  for (const std::size_t size : {4u, 0x17u, 0x1Fu}) {
    SCOPED_TRACE(size);
    Bytes block(size, 0);
    std::memcpy(block.data(), "INDX", 4);
    const IndexNodeEntries short_block =
        ParseIndexBlockEntries(bytes::MutableView(block.data(), block.size()));
    EXPECT_STREQ(short_block.Damage, "INDX header");
    EXPECT_TRUE(short_block.Records.empty());
  }
}

}  // namespace
