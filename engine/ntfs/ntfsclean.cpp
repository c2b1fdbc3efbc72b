// Whether Windows closed the volume: hiberfil.sys, the dirty flag of $Volume and the
// restart pages of $LogFile. See ntfsclean.h.
#include "engine/ntfs/ntfsclean.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "DiskIO"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/dirlist.h"
#include "engine/ntfs/indextree.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "engine/ntfs/ntfsdbr.h"

namespace {

constexpr std::size_t kUnit = ntfs::kUsaUnit;
// Restart pages are a system page each; 4096 bytes wherever the first page cannot
// tell. Pages above 32 KiB are not a size any Windows has used.
constexpr std::uint32_t kDefaultPageSize = 4096;
constexpr std::uint32_t kLargestPageSize = 32768;
// What is read of $LogFile: both restart pages of the largest size.
constexpr std::size_t kLogBytes = 2 * std::size_t{kLargestPageSize};
// What is read of hiberfil.sys: its signature lies in the first sector.
constexpr std::size_t kHiberfileBytes = 512;
constexpr char kHibernated[] = "hibr";
constexpr char kResumeFailed[] = "wake";
constexpr const char16_t* kHiberfileName = u"hiberfil.sys";

bool PowerOfTwoIn(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return value >= low && value <= high && (value & (value - 1)) == 0;
}

bool AllBytes(bytes::Span span, std::byte value) {
  return std::all_of(span.begin(), span.end(), [value](std::byte b) { return b == value; });
}

char16_t AsciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool SameNameIgnoringCase(const std::u16string& a, const char16_t* b) {
  const std::u16string other(b);
  return a.size() == other.size() &&
         std::equal(a.begin(), a.end(), other.begin(),
                    [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); });
}

// Puts back the last word of every 512-byte unit of a multi-sector structure whose
// update sequence array lies at `usa_offset` with `usa_count` words. False when the
// array does not fit or a unit does not end with the update sequence number (a torn
// write).
bool RemoveUpdateSequence(bytes::MutableSpan block, std::size_t usa_offset, std::size_t usa_count) {
  const std::size_t units = block.size() / kUnit;
  if (units == 0 || usa_count != units + 1 || usa_offset % 2 != 0 ||
      !bytes::Fits(block.size(), usa_offset, 2 * usa_count))
    return false;
  const std::uint16_t usn = bytes::ReadOr<std::uint16_t>(block, usa_offset, 0);
  for (std::size_t i = 0; i < units; ++i) {
    const std::size_t last = (i + 1) * kUnit - 2;
    if (bytes::ReadOr<std::uint16_t>(block, last, 0) != usn) return false;
  }
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint16_t saved = bytes::ReadOr<std::uint16_t>(block, usa_offset + 2 * (i + 1), 0);
    bytes::Write<std::uint16_t>(block, (i + 1) * kUnit - 2, saved);
  }
  return true;
}

}  // namespace

RestartPage ParseRestartPage(bytes::MutableSpan page) {
  RestartPage out;
  if (!page.empty() && AllBytes(page, std::byte{0xFF})) {
    out.State = LogState::kEmpty;
    return out;
  }
  if (!bytes::Equals(page, ntfs::logfile::kSignature, ntfs::logfile::kMagicRestart, 4) &&
      !bytes::Equals(page, ntfs::logfile::kSignature, ntfs::logfile::kMagicChecked, 4))
    return out;
  const auto usa_offset = bytes::U16(page, ntfs::logfile::kUsaOffset);
  const auto usa_count = bytes::U16(page, ntfs::logfile::kUsaCount);
  const auto system_page = bytes::U32(page, ntfs::logfile::kSystemPageSize);
  const auto log_page = bytes::U32(page, ntfs::logfile::kLogPageSize);
  const auto restart = bytes::U16(page, ntfs::logfile::kRestartOffset);
  if (!usa_offset || !usa_count || !system_page || !log_page || !restart) return out;
  if (*system_page != page.size() || !PowerOfTwoIn(*system_page, kUnit, kLargestPageSize) ||
      !PowerOfTwoIn(*log_page, kUnit, kLargestPageSize))
    return out;
  if (*usa_offset < ntfs::logfile::kHeaderSize || *restart % 8 != 0 ||
      *restart < std::size_t{*usa_offset} + 2 * std::size_t{*usa_count} ||
      !bytes::Fits(page.size(), *restart, ntfs::logfile::kAreaFixedSize))
    return out;
  if (!RemoveUpdateSequence(page, *usa_offset, *usa_count)) return out;

  const std::size_t area = *restart;
  const std::uint16_t clients = bytes::ReadOr<std::uint16_t>(page, area + ntfs::logfile::kLogClients, 0);
  const std::uint16_t in_use = bytes::ReadOr<std::uint16_t>(page, area + ntfs::logfile::kClientInUseList, 0);
  const std::uint16_t flags = bytes::ReadOr<std::uint16_t>(page, area + ntfs::logfile::kAreaFlags, 0);
  // The in-use list names a client record by its index.
  if (in_use != ntfs::logfile::kNoClient && in_use >= clients) return out;
  out.CurrentLsn = bytes::ReadOr<std::uint64_t>(page, area + ntfs::logfile::kCurrentLsn, 0);
  const bool open = in_use != ntfs::logfile::kNoClient;
  out.State =
      open && (flags & ntfs::logfile::kAreaFlagVolumeClean) == 0 ? LogState::kPending : LogState::kClean;
  return out;
}

// Windows writes the two restart pages in turn; the one with the later LSN is the
// one it would restart from.
LogState ReadLogState(bytes::MutableSpan start) {
  std::uint32_t size = kDefaultPageSize;
  if (bytes::Equals(start, ntfs::logfile::kSignature, ntfs::logfile::kMagicRestart, 4) ||
      bytes::Equals(start, ntfs::logfile::kSignature, ntfs::logfile::kMagicChecked, 4)) {
    const std::uint32_t told = bytes::ReadOr<std::uint32_t>(start, ntfs::logfile::kSystemPageSize, 0);
    if (PowerOfTwoIn(told, kUnit, kLargestPageSize)) size = told;
  }
  if (start.size() < 2 * std::size_t{size}) return LogState::kInvalid;
  const RestartPage first = ParseRestartPage(start.subspan(0, size));
  const RestartPage second = ParseRestartPage(start.subspan(size, size));
  if (first.State == LogState::kEmpty && second.State == LogState::kEmpty) return LogState::kEmpty;
  const auto decoded = [](const RestartPage& p) {
    return p.State == LogState::kClean || p.State == LogState::kPending;
  };
  if (decoded(first) && decoded(second))
    return first.CurrentLsn >= second.CurrentLsn ? first.State : second.State;
  if (decoded(first)) return first.State;
  if (decoded(second)) return second.State;
  return LogState::kInvalid;
}

bool IsHibernationSignature(bytes::Span start) {
  const auto signature = [start](const char* expected) {
    for (std::size_t i = 0; expected[i] != 0; ++i) {
      if (i >= start.size()) return false;
      const auto c = static_cast<char16_t>(std::to_integer<unsigned>(start[i]));
      if (AsciiLower(c) != static_cast<char16_t>(expected[i])) return false;
    }
    return true;
  };
  return signature(kHibernated) || signature(kResumeFailed);
}

namespace {

class CleanShutdownCheck {
 public:
  CleanShutdownCheck(IO* io, IProgress* progress) : m_Io(io), m_Progress(progress) {}

  bool Run() {
    NtfsDbrInfo info;
    if (m_Io == nullptr || !ReadNtfsBootSector(m_Io, &info) || info.SectorsPerCluster == 0 ||
        info.TotalSectors <= 0) {
      GetLogFile()->Log("%s: Invalid NTFS DBR.", SRCPOS);
      return Fail(info::kInvalidFileSystem);
    }
    m_S = info.SectorsPerCluster;
    m_TotalClusters = info.TotalSectors / info.SectorsPerCluster;
    if (!m_Mft.Init(m_Io)) {
      GetLogFile()->Log("%s: Initialize $MFT to fail.", SRCPOS);
      return Fail(info::kInitMftFailed);
    }
    // The hibernation image first: fast startup also leaves the log open, and turning
    // it off is what the user has to learn.
    return CheckHiberfile() && CheckVolumeFlags() && CheckLogFile();
  }

 private:
  bool CheckHiberfile() {
    std::vector<RunEntry> runs;
    if (!RootIndexRuns(&runs)) return false;
    IndexNode root;
    root.RecordNumber = ntfs::kRecordRoot;
    root.IndexRuns = std::move(runs);
    DirectoryReader reader(&m_Mft, m_Io, m_S, m_Progress, m_TotalClusters);
    std::vector<ListedRecord> listed;
    if (!reader.List(root, &listed)) {
      GetLogFile()->Log("%s: Failed to list the root directory.", SRCPOS);
      return false;
    }
    for (const ListedRecord& entry : listed) {
      bool named = SameNameIgnoringCase(entry.LongName, kHiberfileName) ||
                   SameNameIgnoringCase(entry.DosName, kHiberfileName);
      for (const std::u16string& link : entry.ExtraLinks)
        named = named || SameNameIgnoringCase(link, kHiberfileName);
      if (!named) continue;
      std::vector<std::byte> start;
      if (!ReadDataStart(entry.Record, kHiberfileBytes, &start)) return false;
      if (IsHibernationSignature(start)) {
        const std::string signature(reinterpret_cast<const char*>(start.data()), 4);
        GetLogFile()->Log("%s: hiberfil.sys (record %" PRId64
                          ") begins with \"%s\": a hibernation image that Windows resumes (hibernate, fast "
                          "startup, or a resume that did not finish).",
                          SRCPOS, entry.Record, signature.c_str());
        return Refuse(
            info::kVolumeHibernated,
            u"Windows was hibernated on this volume, or shut down with fast startup: hiberfil.sys holds "
            u"the image it resumes from. Start Windows, turn fast startup off (Control Panel, Power "
            u"Options, \"Choose what the power buttons do\") and shut it down fully, then retry. Nothing "
            u"was changed.");
      }
    }
    return true;
  }

  // The runs of the root's index allocation, with VCNs counted from the start of it.
  bool RootIndexRuns(std::vector<RunEntry>* out) {
    MftFile file(m_Io, m_S);
    if (!m_Mft.ReadRecord(ntfs::kRecordRoot, &file, false) || !file.IsValidRecord()) {
      GetLogFile()->Log("%s: Failed to read the file record, FrNumber:%" PRId64 ".", SRCPOS,
                        ntfs::kRecordRoot);
      return Fail(info::kReadRecordFailed);
    }
    for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
      if (a.Type() != ntfs::kAttrIndexAllocation || !a.IsNonResident() || a.Name() != u"$I30") continue;
      DataRun runs;
      if (!runs.InitFromAttribute(a.Bytes()) || !runs.Valid() || a.FirstVcn() < 0) {
        GetLogFile()->Log("%s: Failed to initialize DataRun List, FrNumber:%" PRId64 ", AttrCode:0x%X.",
                          SRCPOS, ntfs::kRecordRoot, static_cast<unsigned>(ntfs::kAttrIndexAllocation));
        return Fail(info::kDataRunFailed);
      }
      for (RunEntry run : runs.Runs()) {
        run.Vcn += a.FirstVcn();
        out->push_back(run);
      }
    }
    if (file.WalkFailed()) {
      GetLogFile()->Log("%s: The file record %" PRId64 " is damaged or invalid.", SRCPOS, ntfs::kRecordRoot);
      return Fail(info::kInvalidFileSystem);
    }
    std::sort(out->begin(), out->end(), [](const RunEntry& a, const RunEntry& b) { return a.Vcn < b.Vcn; });
    return true;
  }

  bool CheckVolumeFlags() {
    MftFile file(m_Io, m_S);
    if (!m_Mft.ReadRecord(ntfs::kRecordVolume, &file, false) || !file.IsValidRecord()) {
      GetLogFile()->Log("%s: Failed to read the file record, FrNumber:%" PRId64 ".", SRCPOS,
                        ntfs::kRecordVolume);
      return Fail(info::kReadRecordFailed);
    }
    Attribute a = file.FirstAttribute();
    while (a && a.Type() != ntfs::kAttrVolumeInformation) a = file.NextAttribute();
    if (!a || a.IsNonResident() || a.Value().size() < ntfs::volinfo::kSize) {
      GetLogFile()->Log("%s: $Volume has no volume information.", SRCPOS);
      return Fail(info::kInvalidFileSystem);
    }
    const std::uint16_t flags = bytes::ReadOr<std::uint16_t>(a.Value(), ntfs::volinfo::kFlags, 0);
    if ((flags & ntfs::volinfo::kFlagDirty) != 0) {
      GetLogFile()->Log("%s: The volume is marked dirty (volume flags 0x%04X).", SRCPOS,
                        static_cast<unsigned>(flags));
      return Refuse(
          info::kVolumeDirty,
          u"Windows did not shut this volume down cleanly: it is marked dirty, for its disk check to run. "
          u"Start Windows and shut it down fully (not hibernate or fast startup), or run chkdsk /f on "
          u"the volume, then retry. Nothing was changed.");
    }
    return true;
  }

  bool CheckLogFile() {
    std::vector<std::byte> start;
    if (!ReadDataStart(ntfs::kRecordLogFile, kLogBytes, &start)) return false;
    const LogState state = ReadLogState(start);
    if (state == LogState::kEmpty || state == LogState::kClean) return true;
    if (state == LogState::kPending) {
      GetLogFile()->Log("%s: $LogFile holds transactions that were not replayed.", SRCPOS);
    } else {
      GetLogFile()->Log(
          "%s: The restart pages of $LogFile cannot be read: the log cannot tell whether transactions "
          "are pending.",
          SRCPOS);
    }
    return Refuse(
        info::kLogFilePending,
        u"The NTFS journal ($LogFile) of this volume is not closed: it may hold changes that are not yet "
        u"in the file system. Start Windows and shut it down fully (not hibernate or fast startup), or "
        u"run chkdsk /f on the volume, then retry. Nothing was changed.");
  }

  // The first `want` bytes of the record's unnamed data (fewer when it is shorter);
  // what lies past its initialized size or in a sparse run reads as zeros. An empty
  // result for a record not in use or without data.
  bool ReadDataStart(RecordNo record, std::size_t want, std::vector<std::byte>* out) {
    out->clear();
    DirectoryReader reader(&m_Mft, m_Io, m_S, m_Progress, m_TotalClusters);
    FileFacts facts;
    if (!reader.ReadFacts(record, &facts)) return false;
    if (!facts.InUse || facts.Directory || !facts.HasData) return true;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(facts.DataSize, want));
    if (facts.Resident) return ResidentDataStart(record, size, out);

    if (!RunsInsideVolume(facts.Runs, m_TotalClusters)) {
      GetLogFile()->Log("%s: The data of record %" PRId64 " has a run outside the volume.", SRCPOS, record);
      return Fail(info::kInvalidFileSystem);
    }
    const std::size_t cluster_bytes = std::size_t{m_S} * kSectorSize;
    const std::size_t clusters = (size + cluster_bytes - 1) / cluster_bytes;
    std::vector<std::byte> data(clusters * cluster_bytes);
    for (const RunEntry& run : facts.Runs) {
      if (run.Lcn < 0 || run.Vcn < 0 || run.Vcn >= static_cast<std::int64_t>(clusters)) continue;
      const std::int64_t count =
          std::min<std::int64_t>(run.Length, static_cast<std::int64_t>(clusters) - run.Vcn);
      const SectorNo sector = run.Lcn * m_S;
      if (!m_Io->ReadSectors(data.data() + static_cast<std::size_t>(run.Vcn) * cluster_bytes, sector,
                             count * m_S)) {
        GetLogFile()->Log("%s: Failed to read sector: %" PRId64, SRCPOS, sector);
        return Fail(info::kReadSectorFailed);
      }
    }
    data.resize(size);
    const std::size_t initialized =
        static_cast<std::size_t>(std::min<std::uint64_t>(facts.InitializedSize, size));
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(initialized), data.end(), std::byte{0});
    *out = std::move(data);
    return true;
  }

  bool ResidentDataStart(RecordNo record, std::size_t size, std::vector<std::byte>* out) {
    MftFile file(m_Io, m_S);
    if (!m_Mft.ReadRecord(record, &file, false) || !file.IsValidRecord()) {
      GetLogFile()->Log("%s: Failed to read the file record, FrNumber:%" PRId64 ".", SRCPOS, record);
      return Fail(info::kReadRecordFailed);
    }
    for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
      if (a.Type() != ntfs::kAttrData || a.NameLength() != 0 || a.IsNonResident()) continue;
      const bytes::Span value = a.Value();
      out->assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(std::min(size, value.size())));
      return true;
    }
    return true;
  }

  bool Fail(int code) {
    if (m_Progress != nullptr) m_Progress->SetInfoCode(code);
    return false;
  }

  bool Refuse(int code, const char16_t* report) {
    if (m_Progress != nullptr) m_Progress->AppendReport(report);
    return Fail(code);
  }

  IO* m_Io;
  IProgress* m_Progress;
  std::uint16_t m_S = 0;
  std::int64_t m_TotalClusters = 0;
  MftAccess m_Mft;
};

}  // namespace

int CheckCleanShutdown(IO* io, IProgress* progress) {
  CleanShutdownCheck check(io, progress);
  const bool clean = check.Run();
  if (!clean) {
    GetLogFile()->Log(
        "%s: The volume was not shut down cleanly, or its state cannot be read; nothing was written.",
        SRCPOS);
    return 0;
  }
  GetLogFile()->Log("%s: Windows shut the volume down cleanly.", SRCPOS);
  return 1;
}

const char* LogStateName(LogState state) {
  switch (state) {
    case LogState::kEmpty:
      return "empty";
    case LogState::kInvalid:
      return "invalid";
    case LogState::kClean:
      return "clean";
    case LogState::kPending:
      return "pending";
  }
  return "?";
}
