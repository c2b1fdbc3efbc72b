// Volumes that Windows did not shut down: a hibernation image in hiberfil.sys, the
// dirty flag of $Volume, a $LogFile with transactions to replay. Each is refused
// before anything is written, with its own code and a report that says what to do in
// Windows (never the chkdsk text of a damaged volume); a clean volume converts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Bytes"
#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfscheck.h"
#include "engine/ntfs/ntfsclean.h"
#include "engine/ntfs/ntfsdbr.h"
#include "enginetest.h"
#include "memio.h"
#include "testutil.h"

namespace {

using testutil::Quote;

constexpr std::uint32_t kPage = 4096;

// A restart page as Windows writes it: the header, one client ("NTFS") in the client
// array, and the update sequence applied. `in_use` is the client in-use list head.
std::vector<std::byte> RestartPageBytes(std::uint64_t lsn, std::uint16_t in_use, std::uint16_t flags,
                                        std::uint32_t size = kPage, const char* magic = "RSTR",
                                        std::uint64_t log_size = 2 * 1024 * 1024) {
  std::vector<std::byte> b(size);
  bytes::MutableSpan p(b);
  for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::byte>(magic[i]);
  const std::uint16_t units = static_cast<std::uint16_t>(size / 512);
  bytes::Write<std::uint16_t>(p, 0x04, 0x1E);
  bytes::Write<std::uint16_t>(p, 0x06, static_cast<std::uint16_t>(units + 1));
  bytes::Write<std::uint32_t>(p, 0x10, size);
  bytes::Write<std::uint32_t>(p, 0x14, kPage);
  // The restart area follows the update sequence array, on an 8-byte boundary.
  const std::size_t area = (0x1E + 2 * (std::size_t{units} + 1) + 7) / 8 * 8;
  bytes::Write<std::uint16_t>(p, 0x18, static_cast<std::uint16_t>(area));
  bytes::Write<std::uint16_t>(p, 0x1A, 1);
  bytes::Write<std::uint16_t>(p, 0x1C, 1);
  bytes::Write<std::uint64_t>(p, area + 0x00, lsn);
  bytes::Write<std::uint16_t>(p, area + 0x08, 1);       // clients
  bytes::Write<std::uint16_t>(p, area + 0x0A, 0xFFFF);  // free list
  bytes::Write<std::uint16_t>(p, area + 0x0C, in_use);
  bytes::Write<std::uint16_t>(p, area + 0x0E, flags);
  // Sequence number bits: 67 less the bits of the log's size.
  int bits = 0;
  for (std::uint64_t s = log_size; s != 0; s >>= 1) ++bits;
  bytes::Write<std::uint32_t>(p, area + 0x10, static_cast<std::uint32_t>(67 - bits));
  bytes::Write<std::uint16_t>(p, area + 0x14, 0xD0);  // area length
  bytes::Write<std::uint16_t>(p, area + 0x16, 0x30);  // client array offset
  bytes::Write<std::uint64_t>(p, area + 0x18, log_size);
  bytes::Write<std::uint16_t>(p, area + 0x24, 0x30);  // log record header length
  bytes::Write<std::uint16_t>(p, area + 0x26, 0x40);  // log page data offset
  bytes::Write<std::uint32_t>(p, area + 0x28, 1);
  const std::size_t client = area + 0x30;
  bytes::Write<std::uint64_t>(p, client + 0x00, lsn);
  bytes::Write<std::uint64_t>(p, client + 0x08, lsn);
  bytes::Write<std::uint16_t>(p, client + 0x10, 0xFFFF);
  bytes::Write<std::uint16_t>(p, client + 0x12, 0xFFFF);
  bytes::Write<std::uint32_t>(p, client + 0x1C, 8);
  const char16_t name[] = u"NTFS";
  for (std::size_t i = 0; i < 4; ++i) bytes::Write<std::uint16_t>(p, client + 0x20 + 2 * i, name[i]);
  const std::uint16_t usn = 7;
  bytes::Write<std::uint16_t>(p, 0x1E, usn);
  for (std::size_t i = 0; i < units; ++i) {
    const std::size_t last = (i + 1) * 512 - 2;
    bytes::Write<std::uint16_t>(p, 0x1E + 2 * (i + 1), bytes::ReadOr<std::uint16_t>(p, last, 0));
    bytes::Write<std::uint16_t>(p, last, usn);
  }
  return b;
}

std::vector<std::byte> Pages(const std::vector<std::byte>& first, const std::vector<std::byte>& second) {
  std::vector<std::byte> both(first);
  both.insert(both.end(), second.begin(), second.end());
  return both;
}

std::vector<std::byte> Filled(std::size_t size, std::uint8_t value) {
  return std::vector<std::byte>(size, static_cast<std::byte>(value));
}

// A page whose fourth unit was not written with the rest: a torn write.
std::vector<std::byte> Torn(std::vector<std::byte> page) {
  bytes::Write<std::uint16_t>(page, 4 * 512 - 2, 0x1234);
  return page;
}

constexpr std::uint16_t kNone = ntfs::logfile::kNoClient;
constexpr std::uint16_t kCleanFlag = ntfs::logfile::kAreaFlagVolumeClean;

TEST(LogFileRestartPages, TheNewerPageThatDecodesTells) {
  struct Case {
    const char* name;
    std::vector<std::byte> start;
    LogState expected;
  };
  const std::vector<Case> cases = {
      {"reset log, every byte 0xFF", Filled(2 * kPage, 0xFF), LogState::kEmpty},
      {"client open, not marked clean", Pages(RestartPageBytes(9, 0, 0), RestartPageBytes(9, 0, 0)),
       LogState::kPending},
      {"client open, marked clean",
       Pages(RestartPageBytes(9, 0, kCleanFlag), RestartPageBytes(9, 0, kCleanFlag)), LogState::kClean},
      {"no client open", Pages(RestartPageBytes(9, kNone, 0), RestartPageBytes(9, kNone, 0)),
       LogState::kClean},
      {"second page newer and pending",
       Pages(RestartPageBytes(10, 0, kCleanFlag), RestartPageBytes(20, 0, 0)), LogState::kPending},
      {"first page newer and clean", Pages(RestartPageBytes(20, 0, kCleanFlag), RestartPageBytes(10, 0, 0)),
       LogState::kClean},
      {"newer page torn, the older one counts",
       Pages(Torn(RestartPageBytes(20, 0, kCleanFlag)), RestartPageBytes(10, 0, 0)), LogState::kPending},
      {"both pages torn", Pages(Torn(RestartPageBytes(9, kNone, 0)), Torn(RestartPageBytes(9, kNone, 0))),
       LogState::kInvalid},
      {"zeros", Filled(2 * kPage, 0), LogState::kInvalid},
      {"first page reset, second pending", Pages(Filled(kPage, 0xFF), RestartPageBytes(9, 0, 0)),
       LogState::kPending},
      {"in-use list names a client past the array",
       Pages(RestartPageBytes(9, 1, kCleanFlag), RestartPageBytes(9, 1, kCleanFlag)), LogState::kInvalid},
      {"seen by chkdsk, pending",
       Pages(RestartPageBytes(9, 0, 0, kPage, "CHKD"), RestartPageBytes(9, 0, 0, kPage, "CHKD")),
       LogState::kPending},
      {"8 KiB system pages, second newer and pending",
       Pages(RestartPageBytes(10, 0, kCleanFlag, 8192), RestartPageBytes(20, 0, 0, 8192)),
       LogState::kPending},
      {"shorter than two pages", RestartPageBytes(9, 0, 0), LogState::kInvalid},
  };
  for (Case c : cases) EXPECT_STREQ(LogStateName(ReadLogState(c.start)), LogStateName(c.expected)) << c.name;
}

TEST(HibernationSignature, OnlyAnImageWindowsResumesCounts) {
  const auto sig = [](const char* text) {
    std::vector<std::byte> b(512);
    for (std::size_t i = 0; text[i] != 0; ++i) b[i] = static_cast<std::byte>(text[i]);
    return b;
  };
  EXPECT_TRUE(IsHibernationSignature(sig("hibr")));
  EXPECT_TRUE(IsHibernationSignature(sig("HIBR")));
  // A resume that did not finish: the boot loader offers to try it again.
  EXPECT_TRUE(IsHibernationSignature(sig("wake")));
  EXPECT_TRUE(IsHibernationSignature(sig("WAKE")));
  // Zeroed once Windows has resumed, or never written.
  EXPECT_FALSE(IsHibernationSignature(sig("")));
  EXPECT_FALSE(IsHibernationSignature(sig("RSTR")));
  EXPECT_FALSE(IsHibernationSignature(bytes::Span(sig("hibr")).first(3)));
}

// --- Images ------------------------------------------------------------------

// Edits a copy through the engine's model of it: records with their update sequence
// put back, $LogFile's first clusters through its runs.
class VolumeEditor {
 public:
  explicit VolumeEditor(const std::string& image) : io_(image) {
    NtfsDbrInfo info;
    ok_ = io_.ok() && ReadNtfsBootSector(&io_, &info) && mft_.Init(&io_);
    spc_ = info.SectorsPerCluster;
  }
  VolumeEditor(const VolumeEditor&) = delete;
  VolumeEditor& operator=(const VolumeEditor&) = delete;

  bool ok() const { return ok_; }

  bool SetVolumeFlags(std::uint16_t flags) {
    return EditVolumeInformation([flags](std::vector<std::byte>& record, std::size_t at) {
      const std::size_t value =
          at + bytes::ReadOr<std::uint16_t>(record, at + ntfs::resident::kValueOffset, 0);
      return bytes::Write<std::uint16_t>(record, value + ntfs::volinfo::kFlags, flags);
    });
  }

  // `edit` gets record 3 and the offset of its $VOLUME_INFORMATION attribute.
  bool EditVolumeInformation(const std::function<bool(std::vector<std::byte>&, std::size_t)>& edit) {
    MftFile file(&io_, spc_);
    if (!mft_.ReadRecord(ntfs::kRecordVolume, &file, false)) return false;
    std::vector<std::byte> record(file.Bytes().begin(), file.Bytes().end());
    for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
      if (a.Type() != ntfs::kAttrVolumeInformation) continue;
      const auto at = static_cast<std::size_t>(a.Bytes().data() - file.Bytes().data());
      if (!edit(record, at)) return false;
      if (!FixupRecord(record.data(), static_cast<std::uint32_t>(record.size()))) return false;
      // Records 0 to 3 have their copy in $MFTMirr, which Windows keeps alike.
      const SectorNo mirror = mft_.MftMirrStartSector() + ntfs::kRecordVolume * (ntfs::kRecordSize / 512);
      return mft_.WriteRecord(ntfs::kRecordVolume, record.data(),
                              static_cast<std::uint32_t>(record.size())) &&
             io_.WriteSectors(record.data(), mirror, ntfs::kRecordSize / 512) != 0;
    }
    return false;
  }

  // The bytes at the start of $LogFile's data, cluster by cluster through its runs.
  bool WriteLogStart(const std::vector<std::byte>& data) {
    MftFile file(&io_, spc_);
    if (!mft_.ReadRecord(ntfs::kRecordLogFile, &file, false)) return false;
    std::vector<RunEntry> runs;
    for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
      if (a.Type() != ntfs::kAttrData || !a.IsNonResident()) continue;
      DataRun decoded;
      if (!decoded.InitFromAttribute(a.Bytes())) return false;
      runs = decoded.Runs();
    }
    const std::size_t cluster = std::size_t{spc_} * 512;
    for (std::size_t done = 0; done < data.size(); done += cluster) {
      const auto vcn = static_cast<Vcn>(done / cluster);
      bool written = false;
      for (const RunEntry& run : runs) {
        if (run.Lcn < 0 || vcn < run.Vcn || vcn >= run.Vcn + run.Length) continue;
        std::vector<std::byte> buffer(cluster);
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(done),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(done + cluster, data.size())),
                  buffer.begin());
        written = io_.WriteSectors(buffer.data(), (run.Lcn + vcn - run.Vcn) * spc_, spc_) != 0;
      }
      if (!written) return false;
    }
    return true;
  }

 private:
  testutil::ImageIO io_;
  MftAccess mft_;
  bool ok_ = false;
  std::uint16_t spc_ = 0;
};

// Rewrites the start of hiberfil.sys through an ntfs-3g mount, the way Windows leaves
// its header.
bool WriteHiberfile(const std::string& image, const std::string& start, bool replace) {
  testutil::NtfsMount mount(image);
  if (!mount.ok()) return false;
  {
    const std::string path = mount.point() + "/hiberfil.sys";
    std::fstream f(path, replace ? std::ios::out | std::ios::binary | std::ios::trunc
                                 : std::ios::in | std::ios::out | std::ios::binary);
    if (!f) return false;
    f.write(start.data(), static_cast<std::streamsize>(start.size()));
    if (!f) return false;
  }
  mount.Unmount();
  return testutil::WaitUntilClosed(image);
}

// A log as Windows leaves it: both restart pages alike.
bool PlantLog(const std::string& image, std::uint16_t in_use, std::uint16_t flags) {
  VolumeEditor editor(image);
  return editor.ok() && editor.WriteLogStart(Pages(RestartPageBytes(0x100000, in_use, flags),
                                                   RestartPageBytes(0x100000, in_use, flags)));
}

// The case table: how to plant the state, the code (0: converts), and a second
// judge of the same state: what ntfs-3g says when it mounts a copy, or (where it says
// nothing) what ntfsinfo reads of it; null where neither tells.
struct ShutdownCase {
  const char* name;
  bool (*plant)(const std::string& image);
  int code;
  const char* ntfs3g_says;
  const char* ntfsinfo_says = nullptr;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) {
  *os << c.name;
}

const ShutdownCase kCases[] = {
    {"clean_with_a_zeroed_hiberfile", [](const std::string&) { return true; }, 0, nullptr},
    {"dirty",
     [](const std::string& image) {
       VolumeEditor editor(image);
       return editor.ok() && editor.SetVolumeFlags(ntfs::volinfo::kFlagDirty);
     },
     info::kVolumeDirty, nullptr, "Volume is scheduled for check"},
    {"hibernated", [](const std::string& image) { return WriteHiberfile(image, "hibr", false); },
     info::kVolumeHibernated, "Windows is hibernated"},
    // ntfs-3g mounts this one: it takes only "hibr" for an image.
    {"hibernation_resume_failed",
     [](const std::string& image) { return WriteHiberfile(image, "wake", false); }, info::kVolumeHibernated,
     nullptr},
    {"hibernated_resident_header",
     [](const std::string& image) { return WriteHiberfile(image, "HIBR", true); }, info::kVolumeHibernated,
     nullptr},
    {"log_pending", [](const std::string& image) { return PlantLog(image, 0, 0); }, info::kLogFilePending,
     "unclean file system"},
    {"log_unreadable",
     [](const std::string& image) {
       VolumeEditor editor(image);
       return editor.ok() && editor.WriteLogStart(Filled(2 * kPage, 0));
     },
     info::kLogFilePending, "Did not find any restart pages"},
    {"log_closed_by_windows", [](const std::string& image) { return PlantLog(image, 0, kCleanFlag); }, 0,
     nullptr},
};

// 40 MiB at 512-byte clusters, as small as FAT32 takes it. Its hiberfil.sys is one
// Windows has resumed from: its header zeroed.
std::string FixtureJson() {
  return R"({"size": "40M", "cluster": 512, "seed": "shutdown", "files": [)"
         R"({"path": "one.bin", "size": "64K"}, {"path": "d/e/f.txt", "size": "8K"},)"
         R"( {"path": "hiberfil.sys", "content": "\u0000\u0000\u0000\u0000)" +
         std::string(8188, '.') + R"("}]})";
}

class ShutdownImageBase : public testutil::EngineTest {
 protected:
  static void SetUpTestSuite() {
    pristine_dir_ = new testutil::TempDir();
    build_status_ = testutil::MakeFixture(FixtureJson(), *pristine_dir_ / "pristine.img");
  }
  static void TearDownTestSuite() {
    delete pristine_dir_;
    pristine_dir_ = nullptr;
  }
  void SetUp() override {
    EngineTest::SetUp();
    if (build_status_ == testutil::kSkipCode) GTEST_SKIP() << "mkfixture cannot run here";
    ASSERT_EQ(build_status_, 0);
  }

  std::string Copy(const std::string& name) const {
    std::string image = dir_ / (name + ".img");
    const auto r =
        testutil::Run("cp --sparse=always " + Quote(*pristine_dir_ / "pristine.img") + " " + Quote(image));
    EXPECT_EQ(r.status, 0) << r.output;
    return image;
  }
  testutil::CommandResult Quillon(const std::string& command, const std::string& image) const {
    return testutil::Run("timeout 120 " + Quote(QUILLON_BINARY) + " " + command + " --log-dir " +
                         Quote(dir_ / "cli-log") + " " + Quote(image) + " 2>&1");
  }

  static testutil::TempDir* pristine_dir_;
  static int build_status_;
};

testutil::TempDir* ShutdownImageBase::pristine_dir_ = nullptr;
int ShutdownImageBase::build_status_ = -1;

class ShutdownImageTest : public ShutdownImageBase, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownImageTest, is_refused_with_its_code_and_nothing_written_or_converts) {
  const ShutdownCase& c = GetParam();
  const std::string image = Copy(c.name);
  ASSERT_TRUE(c.plant(image)) << "the state could not be planted";
  const std::string planted = testutil::Sha256(image);

  // The engine's check, on the image opened read-only.
  {
    testutil::ImageIO io(image, false);
    IProgress* progress = CreateProgress();
    EXPECT_EQ(CheckNtfsVolume(&io, progress), c.code == 0 ? 1 : 0) << LogText();
    EXPECT_EQ(progress->GetInfoCode(), c.code);
    progress->Release();
  }

  if (c.ntfs3g_says != nullptr) {
    // ntfs-3g resets what it finds when it mounts: its judgement is taken on a copy.
    const std::string judged = dir_ / "judged.img";
    ASSERT_EQ(testutil::Run("cp --sparse=always " + Quote(image) + " " + Quote(judged)).status, 0);
    const std::string point = dir_ / "mnt";
    std::filesystem::create_directories(point);
    const auto mounted = testutil::Run("ntfs-3g " + Quote(judged) + " " + Quote(point) + " 2>&1");
    testutil::Run("umount " + Quote(point));
    EXPECT_NE(mounted.output.find(c.ntfs3g_says), std::string::npos) << mounted.output;
  }

  if (c.ntfsinfo_says != nullptr) {
    const auto info = testutil::Run("ntfsinfo -m " + Quote(image) + " 2>&1");
    EXPECT_NE(info.output.find(c.ntfsinfo_says), std::string::npos) << info.output;
  }

  const auto analyzed = Quillon("analyze", image);
  const auto converted = Quillon("convert --yes", image);
  if (c.code == 0) {
    EXPECT_EQ(analyzed.status, 0) << analyzed.output;
    EXPECT_EQ(converted.status, 0) << converted.output;
    EXPECT_EQ(testutil::Run("fsck.fat -n " + Quote(image)).status, 0);
    return;
  }
  const std::string says = "信息码: " + std::to_string(c.code);
  const std::string message = Utf16ToUtf8(InfoCodeMessage(c.code));
  for (const auto* r : {&analyzed, &converted}) {
    EXPECT_EQ(r->status, 1) << r->output;
    EXPECT_NE(r->output.find(says), std::string::npos) << r->output;
    EXPECT_NE(r->output.find(message), std::string::npos) << r->output;
    EXPECT_NE(r->output.find("shut it down fully"), std::string::npos) << r->output;
    EXPECT_EQ(r->output.find("chkdsk /f at first"), std::string::npos) << r->output;
  }
  EXPECT_EQ(testutil::Sha256(image), planted) << "the refused conversion wrote to the volume";
}

INSTANTIATE_TEST_SUITE_P(States, ShutdownImageTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ShutdownCase>& info) { return info.param.name; });

// What the Linux tools offer for each state clears it as far as the check can tell:
// ntfsfix -d the dirty flag, ntfs-3g's remove_hiberfile the image, a read-write
// ntfs-3g mount the log it resets.
TEST_F(ShutdownImageBase, the_remedies_of_the_ntfs_tools_make_the_volume_pass) {
  struct Remedy {
    const char* state;
    const char* command;  // {image} and {mnt} stand for the image and a mount point
  };
  const Remedy remedies[] = {
      {"dirty", "ntfsfix -d {image}"},
      {"hibernated", "ntfs-3g -o remove_hiberfile {image} {mnt} && umount {mnt}"},
      {"log_pending", "ntfs-3g {image} {mnt} && umount {mnt}"},
  };
  const std::string point = dir_ / "mnt";
  std::filesystem::create_directories(point);
  for (const Remedy& remedy : remedies) {
    const ShutdownCase* planted = nullptr;
    for (const ShutdownCase& c : kCases)
      if (std::string(c.name) == remedy.state) planted = &c;
    ASSERT_NE(planted, nullptr) << remedy.state;
    const std::string image = Copy(std::string("fixed-") + remedy.state);
    ASSERT_TRUE(planted->plant(image)) << remedy.state;
    std::string command = remedy.command;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{image}", Quote(image)},
                                     std::pair<std::string, std::string>{"{mnt}", Quote(point)}})
      for (auto at = command.find(key); at != std::string::npos; at = command.find(key))
        command.replace(at, key.size(), value);
    const auto fixed = testutil::Run(command + " 2>&1");
    ASSERT_EQ(fixed.status, 0) << remedy.state << ": " << fixed.output;
    ASSERT_TRUE(testutil::WaitUntilClosed(image));
    testutil::ImageIO io(image, false);
    IProgress* progress = CreateProgress();
    EXPECT_EQ(CheckCleanShutdown(&io, progress), 1) << remedy.state << "\n" << LogText();
    EXPECT_EQ(progress->GetInfoCode(), 0) << remedy.state;
    progress->Release();
  }
}

// A $Volume without its volume information is damage, not a volume Windows left
// open: it gets the damage code and the chkdsk text of a damaged volume.
TEST_F(ShutdownImageBase, a_volume_without_volume_information_is_damage) {
  const std::string image = Copy("no-volinfo");
  {
    VolumeEditor editor(image);
    ASSERT_TRUE(editor.ok());
    ASSERT_TRUE(editor.EditVolumeInformation([](std::vector<std::byte>& record, std::size_t at) {
      return bytes::Write<std::uint32_t>(record, at + ntfs::attr::kType, 0x68);
    }));
  }
  const std::string planted = testutil::Sha256(image);
  testutil::ImageIO io(image, false);
  IProgress* progress = CreateProgress();
  EXPECT_EQ(CheckNtfsVolume(&io, progress), 0);
  EXPECT_EQ(progress->GetInfoCode(), info::kInvalidFileSystem);
  progress->Release();
  EXPECT_NE(LogText().find("$Volume has no volume information."), std::string::npos) << LogText();

  const auto converted = Quillon("convert --yes", image);
  EXPECT_EQ(converted.status, 1) << converted.output;
  EXPECT_NE(converted.output.find("信息码: 218"), std::string::npos) << converted.output;
  EXPECT_NE(converted.output.find("chkdsk /f at first"), std::string::npos) << converted.output;
  EXPECT_EQ(testutil::Sha256(image), planted);
}

}  // namespace
