// The commands of quillon: the drive table listing, the analysis of a volume for
// files FAT32 cannot hold, and the conversion of a volume (also as a dry run).
#include "cli/commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DiskIO"
#include "app/Utility.h"
#include "cli/console.h"
#include "cli/progressview.h"
#include "cli/undo.h"
#include "engine/core/infocodes.h"
#include "engine/core/log.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/ntfs/filescan.h"
#include "engine/ntfs/ntfscheck.h"
#include "engine/ntfs/ntfsclean.h"
#include "engine/operation/operation.h"
#include "engine/volume/sys.h"
#include "platform/platform.h"

namespace cli {

namespace {

// What the listing and the conversion summary show of a volume; empty texts and
// negative sizes where the volume does not say.
struct VolumeFacts {
  std::string file_system;
  std::string label;
  std::int64_t total_bytes = -1;
  std::int64_t free_bytes = -1;
};

std::string DriveText(char16_t letter) {
  return std::string(1, static_cast<char>(letter)) + ":";
}

VolumeFacts QueryVolume(char16_t letter) {
  VolumeFacts facts;
  const std::u16string root = std::u16string(1, letter) + u":\\";
  char16_t label[128] = {};
  char16_t fs_name[128] = {};
  if (plat::GetVolumeInformation(root, label, 128, fs_name, 128)) {
    facts.file_system = Utf16ToUtf8(fs_name);
    facts.label = Utf16ToUtf8(label);
  }
  const std::u16string device = u"\\\\.\\" + std::u16string(1, letter) + u":";
  const plat::Handle handle =
      plat::CreateFile(device, plat::kGenericRead, plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
  if (!plat::IsOpen(handle)) return facts;
  std::int64_t total = 0;
  std::int64_t free_bytes = 0;
  if (GetSys()->GetDiskFreeSpace2(handle, nullptr, &total, &free_bytes)) {
    facts.total_bytes = total;
    facts.free_bytes = free_bytes;
  }
  plat::CloseHandle(handle);
  return facts;
}

std::string SizeText(std::int64_t bytes) {
  return bytes < 0 ? std::string("-") : Utf16ToUtf8(FormatSizeText(bytes));
}

bool IsBound(char16_t letter) {
  return (plat::GetLogicalDrives() >> (letter - u'A')) & 1u;
}

bool PathExists(const std::string& path) { return plat::FileExists(Utf8ToUtf16(path)); }

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// A path that can be bound to a drive letter: one that exists and is no directory.
// False after a message on stderr.
bool CheckVolumePath(const std::string& path) {
  if (!PathExists(path)) {
    std::cerr << "quillon: " << path << ": no such device or image file\n";
    return false;
  }
  if (IsDirectory(path)) {
    std::cerr << "quillon: " << path << " is a directory, not a device or image\n";
    return false;
  }
  return true;
}

// The drive letter that VOLUME names: a letter of the table, or the letter a device
// or image path is (or becomes) bound to. 0 after a message on stderr, with the exit
// status in `status`.
char16_t ResolveVolume(const std::string& volume, int& status) {
  status = kExitUsage;
  if (const char16_t letter = ParseDriveLetter(volume); letter != 0) {
    if (!IsBound(letter)) {
      std::cerr << "quillon: no volume is bound to drive " << DriveText(letter) << '\n';
      return 0;
    }
    for (const plat::DriveBinding& drive : plat::ListDrives()) {
      if (drive.letter == letter && IsDirectory(drive.path)) {
        std::cerr << "quillon: " << DriveText(letter) << " is bound to " << drive.path
                  << ", a directory, not a device or image\n";
        return 0;
      }
    }
    return letter;
  }
  if (!CheckVolumePath(volume)) return 0;
  const char16_t letter = plat::BindDrive(0, volume);
  if (letter == 0) {
    std::cerr << "quillon: no free drive letter for " << volume << '\n';
    status = kExitFailed;
  }
  return letter;
}

// ---------------------------------------------------------------------------
// The file scan
// ---------------------------------------------------------------------------

// String 124: what the wizard says when the volume cannot be scanned.
constexpr const char* kScanFailedText = "在这个NTFS文件系统中有一些错误,请使用chkdsk.exe /f命令来修复它.";
// A volume a conversion left half done: a disk check would make it worse.
constexpr const char* kHalfConvertedText =
    "这个卷看起来是一次被中断的FAT32转换留下的,它既不是完整的NTFS也不是FAT32.如果那次转换的撤销文件"
    "还在,运行 quillon undo 撤销文件 盘符: 可以恢复原来的NTFS卷;否则请从备份恢复这个卷."
    "不要对它运行chkdsk,那会让情况更糟.";

std::string FileSystemName(char16_t letter) {
  char16_t label[128] = {};
  char16_t fs_name[128] = {};
  if (!plat::GetVolumeInformation(std::u16string(1, letter) + u":\\", label, 128, fs_name, 128)) return {};
  return Utf16ToUtf8(fs_name);
}

// The analysis that the wizard runs before it goes on with a volume, through the
// engine's own reading of the volume on a read-only handle. False (logged) when the
// volume cannot be read; then `failure_text`, when given, is pointed at the
// half-converted text if the volume looks like a conversion cut short.
bool ScanVolume(char16_t letter, ScanResult& result, const char** failure_text = nullptr) {
  std::cout << Utf16ToUtf8(Format16("%c:盘正在被分析,请等待...", static_cast<char>(letter))) << '\n' << std::flush;
  const plat::Handle handle = plat::CreateFile(VolumeDevicePath(letter), plat::kGenericRead,
                                               plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
  if (!plat::IsOpen(handle)) {
    GetLogFile()->Log("%s: Failed to open volume %c: for the file scan.", SRCPOS, static_cast<int>(letter));
    return false;
  }
  bool scanned = false;
  {
    CVolObj io;
    io.Attach(handle);
    IProgress* progress = CreateProgress();
    scanned = ScanNtfsVolume(&io, letter, &result, progress);
    if (!scanned) {
      GetLogFile()->Log("%s: Failed to scan the files of %c:. Information Code:%d.", SRCPOS,
                        static_cast<int>(letter), progress->GetInfoCode());
      if (failure_text != nullptr && LooksHalfConverted(&io)) *failure_text = kHalfConvertedText;
    }
    progress->Release();
  }
  plat::CloseHandle(handle);
  return scanned;
}

// Whether Windows shut the volume down cleanly, on a read-only handle; when it did
// not, says so with the code and what to do. A volume whose state cannot be read is
// left to the scan, which reports its damage.
bool CheckShutdown(char16_t letter) {
  const plat::Handle handle = plat::CreateFile(VolumeDevicePath(letter), plat::kGenericRead,
                                               plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
  if (!plat::IsOpen(handle)) return true;  // the scan reports the volume it cannot open
  IProgress* progress = CreateProgress();
  int clean = 0;
  {
    CVolObj io;
    io.Attach(handle);
    clean = CheckCleanShutdown(&io, progress);
  }
  const int code = progress->GetInfoCode();
  const bool refused = !clean && info::IsUncleanShutdown(code);
  if (refused) {
    std::cerr << "信息码: " << code << "\n描述: " << Utf16ToUtf8(InfoCodeMessage(code)) << '\n';
    if (const char16_t* report = progress->GetReport(); report != nullptr && *report != 0)
      std::cerr << "更多信息: " << Utf16ToUtf8(report) << '\n';
  }
  progress->Release();
  plat::CloseHandle(handle);
  return !refused;
}

void PrintPaths(const char* title, const std::vector<std::u16string>& paths) {
  std::cout << title << " (" << paths.size() << ")" << (paths.empty() ? "\n" : ":\n");
  for (const std::u16string& path : paths) std::cout << "  " << Utf16ToUtf8(path) << '\n';
}

// Up to this many streams are listed one by one; beyond it the list shows the first
// ones and sums up the rest (thousands of Zone.Identifier streams are common), and the
// log, which the scan wrote, names every one.
constexpr std::size_t kStreamLinesInFull = 20;
constexpr std::size_t kStreamLinesShown = 10;
constexpr std::size_t kStreamNamesSummed = 5;

void PrintStreams(const std::vector<StreamHolder>& holders) {
  std::size_t total = 0;
  for (const StreamHolder& holder : holders) total += holder.Streams.size();
  const std::size_t shown = total <= kStreamLinesInFull ? total : kStreamLinesShown;
  std::size_t printed = 0;
  for (const StreamHolder& holder : holders) {
    for (const NamedStream& stream : holder.Streams) {
      if (printed == shown) break;
      std::cout << "  " << StreamText(holder.Path, stream) << '\n';
      ++printed;
    }
  }
  if (printed == total) return;
  // The names the streams carry, the most frequent first.
  std::unordered_map<std::u16string, std::size_t> counts;
  for (const StreamHolder& holder : holders)
    for (const NamedStream& stream : holder.Streams) ++counts[stream.Name];
  std::vector<std::pair<std::u16string, std::size_t>> names(counts.begin(), counts.end());
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // Names that many streams share are worth a count; names of one stream each are not.
  std::string by_name;
  std::size_t summed = 0;
  for (; summed < names.size() && summed < kStreamNamesSummed && names[summed].second > 1; ++summed)
    by_name += (summed > 0 ? ", " : "") + Utf16ToUtf8(names[summed].first) + " " +
               std::to_string(names[summed].second);
  if (summed > 0 && summed < names.size()) by_name += ", ...";
  std::cout << "  ... and " << total - printed << " more"
            << (summed > 0 ? "; by name: " + by_name : std::string("; each with a name of its own"))
            << ". The log file names every one.\n";
}

void PrintFindings(const ScanResult& result) {
  std::cout << "Files: " << result.Files << ", directories: " << result.Directories << '\n';
  PrintPaths("Compressed", result.Compressed);
  PrintPaths("Encrypted", result.Encrypted);
  PrintPaths("4 GiB or more", result.Large);
  if (!result.DataOnlyInStreams.empty()) {
    std::cout << "Files whose data lies only in named streams (" << result.DataOnlyInStreams.size() << "):\n";
    PrintStreams(result.DataOnlyInStreams);
  }
  if (!result.Streams.empty()) {
    std::size_t streams = 0;
    for (const StreamHolder& holder : result.Streams) streams += holder.Streams.size();
    std::cout << "Named data streams, which FAT32 cannot hold (" << streams << " on " << result.Streams.size()
              << (result.Streams.size() == 1 ? " file" : " files") << "):\n";
    PrintStreams(result.Streams);
  }
}

// What the conversion does with the findings, and what the user can do first.
void PrintVerdict(const ScanResult& result, bool force, bool converting) {
  if (!result.Convertible()) {
    std::vector<std::string> steps;
    if (!result.Compressed.empty() || !result.Encrypted.empty())
      steps.push_back("decompress or decrypt the compressed and encrypted files");
    if (!result.Large.empty()) steps.push_back("move the files of 4 GiB or more elsewhere");
    if (!result.DataOnlyInStreams.empty())
      steps.push_back("copy what the named streams hold into files of their own");
    std::string before;
    for (std::size_t i = 0; i < steps.size(); ++i)
      before += (i == 0 ? "" : i + 1 == steps.size() ? " and " : ", ") + steps[i];
    const bool left_out = !result.Compressed.empty() || !result.Encrypted.empty() || !result.Large.empty();
    std::string effect =
        left_out ? "the compressed, encrypted and large files above are left out of the FAT32 volume" : "";
    if (!result.DataOnlyInStreams.empty()) {
      effect += left_out ? ", and " : "";
      effect += "the files whose data lies only in named streams are kept empty";
    }
    if (converting && force) {
      std::cout << "--force: " << effect << ".\n";
    } else {
      std::cout << "FAT32 cannot hold the files above. Before converting, " << before << "; or "
                << (converting ? "pass --force to convert anyway" : "convert with --force") << ": then "
                << effect << ".\n";
    }
  }
  if (!result.Streams.empty()) {
    std::cout
        << "FAT32 has no named data streams: the conversion keeps the files and directories above without "
           "them. Copy what the streams hold elsewhere first if it is needed.\n";
  }
}

// ---------------------------------------------------------------------------
// Interruption
// ---------------------------------------------------------------------------

// Set by the Ctrl-C handler, read by the main thread. A lock-free atomic is safe in a
// signal handler, whichever thread the signal lands on.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnInterrupt() { g_interrupted = true; }

// ---------------------------------------------------------------------------
// The conversion
// ---------------------------------------------------------------------------

// The execution page's conversion thread: the progress object notifies the view
// synchronously, so the view's handler runs on this thread.
void ConversionThread(char16_t letter, ProgressView& view, UndoOptions* undo) {
  IProgress* progress = CreateProgress();
  OperationServices services = DefaultOperationServices();
  services.undo = undo;
  IOperation* operation = CreateOperation(services);
  NotifyTarget target;
  target.window = &view;
  progress->SetNotifyTarget(&target);
  // Code 0 is what the view shows as success: a run that did not convert never
  // ends with it.
  if (operation->Run(letter, progress) == 0 && progress->GetInfoCode() == info::kSuccess)
    progress->SetInfoCode(info::kUnknownError);
  progress->SetFinished();
  progress->SetCancelAllowed(1);
  operation->Release();
  progress->Release();
}

bool Confirm(const char* question) {
  std::cout << question << " [y/N] " << std::flush;
  std::string answer;
  const int got = plat::ReadInputLine(answer, -1);
  // At the end of the input the cursor still stands after the question.
  if (got != 1) std::cout << '\n';
  return got == 1 && IsYes(answer);
}

// The end of the worker, which the waiting thread learns at once rather than at its
// next look at the Ctrl-C flag.
class WorkerDone {
 public:
  void Set() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  bool IsSet() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  void WaitFor(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, most, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// Waits for the worker; a Ctrl-C asks whether to cancel (on a terminal) or counts as
// yes (without one). A question still open when the conversion ends is dropped.
void WaitForConversion(ProgressView& view, WorkerDone& done) {
  const bool can_ask = plat::IsTerminal(plat::StdStream::kInput);
  bool question_open = false;
  while (!done.IsSet()) {
    if (g_interrupted.exchange(false) && !view.IsFinished() && !question_open) {
      if (can_ask) {
        view.BeginQuestion("你确定要取消这个操作吗? [y/N] ");
        question_open = true;
      } else {
        view.Message("Interrupted: cancelling the conversion.");
        view.WantCancel();
      }
    }
    if (!question_open) {
      done.WaitFor(std::chrono::milliseconds(50));
      continue;
    }
    if (view.IsFinished()) {
      view.EndQuestion();
      question_open = false;
      continue;
    }
    std::string answer;
    const int got = plat::ReadInputLine(answer, 100);
    if (got == 0) continue;
    view.EndQuestion();
    question_open = false;
    if (got == 1 && IsYes(answer)) view.WantCancel();
  }
}

}  // namespace

bool BindDriveOptions(const Options& options) {
  for (const DriveOption& drive : options.drives) {
    if (!CheckVolumePath(drive.path)) return false;
    if (plat::BindDrive(drive.letter, drive.path) != drive.letter) {
      std::cerr << "quillon: drive " << DriveText(drive.letter) << " is already bound to another path\n";
      return false;
    }
  }
  return true;
}

int RunList() {
  std::vector<plat::DriveBinding> drives = plat::ListDrives();
  std::sort(drives.begin(), drives.end(),
            [](const plat::DriveBinding& a, const plat::DriveBinding& b) { return a.letter < b.letter; });
  if (drives.empty()) {
    std::cout << "No volume is bound to a drive letter.\n";
    return kExitSuccess;
  }

  using Row = std::vector<std::string>;
  std::vector<Row> rows = {{"", "Drive", "Path", "File system", "Label", "Size", "Free"}};
  bool has_system = false;
  std::vector<std::string> interrupted;
  for (const plat::DriveBinding& drive : drives) {
    const VolumeFacts facts = QueryVolume(drive.letter);
    has_system = has_system || drive.is_system;
    const std::vector<InterruptedConversion> cut = FindInterrupted(drive.letter);
    if (!cut.empty()) interrupted.push_back(UndoCommand(cut.front().file, DriveText(drive.letter)));
    rows.push_back({drive.is_system ? "*"
                    : !cut.empty()  ? "!"
                                    : "",
                    DriveText(drive.letter), drive.path, facts.file_system.empty() ? "-" : facts.file_system,
                    facts.label.empty() ? "-" : facts.label, SizeText(facts.total_bytes),
                    SizeText(facts.free_bytes)});
  }

  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  // The sizes are numbers: right-aligned so that their units line up.
  auto is_size = [](std::size_t c) { return c >= 5; };
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      const std::size_t pad = widths[c] - DisplayWidth(row[c]);
      if (is_size(c)) line.append(pad, ' ');
      line += row[c];
      if (!is_size(c) && c + 1 < row.size()) line.append(pad, ' ');
    }
    std::cout << line << '\n';
  }
  if (!interrupted.empty()) {
    std::cout << "\n! a conversion to FAT32 was cut short here: the volume is neither NTFS nor FAT32; bring "
                 "it back with\n";
    for (const std::string& command : interrupted) std::cout << "  " << command << '\n';
  }
  if (has_system)
    std::cout << (interrupted.empty() ? "\n" : "") << "* the system drive (it holds "
              << (plat::CanBindDrives() ? "\"/\"" : "the Windows folder") << " and cannot be converted)\n";
  return kExitSuccess;
}

int RunAnalyze(const Options& options) {
  int status = kExitUsage;
  const char16_t letter = ResolveVolume(options.volume, status);
  if (letter == 0) return status;
  if (RefuseInterrupted(letter, options.volume) != kExitSuccess) return kExitFailed;
  const std::string file_system = FileSystemName(letter);
  if (file_system != "NTFS") {
    // A volume that cannot be used, as for convert: not wrong usage.
    std::cerr << "quillon: " << Utf16ToUtf8(NotNtfsText(letter, Utf8ToUtf16(file_system))) << '\n';
    return kExitFailed;
  }
  if (const std::u16string why = ShortVolumeText(letter); !why.empty()) {
    std::cerr << "quillon: " << Utf16ToUtf8(why) << '\n';
    return kExitFailed;
  }
  ScanResult result;
  if (const char* failed = kScanFailedText; !ScanVolume(letter, result, &failed)) {
    std::cerr << failed << '\n';
    return kExitFailed;
  }
  // After the scan, as the conversion checks consistency first: what is left of an
  // interrupted conversion is damage, not a volume Windows has to close.
  if (!CheckShutdown(letter)) return kExitFailed;
  PrintFindings(result);
  if (result.Empty()) {
    std::cout << "FAT32 can hold every file of " << DriveText(letter) << "\n";
    return kExitSuccess;
  }
  PrintVerdict(result, false, false);
  return kExitFailed;
}

namespace {

// A volume that cannot be written is refused before any work; one whose image file
// has no write permission bit only without --force. kExitSuccess when it may go on.
int CheckWritable(const Options& options, char16_t letter) {
  const plat::WriteProtectionInfo wp = plat::DriveWriteProtection(letter);
  std::string volume = DriveText(letter);
  for (const plat::DriveBinding& drive : plat::ListDrives())
    if (drive.letter == letter) volume += " (" + drive.path + ")";
  switch (wp.kind) {
    case plat::WriteProtection::kNone:
      return kExitSuccess;
    case plat::WriteProtection::kReadOnlyDevice:
      std::cerr << "quillon: " << volume << " is a read-only device: the system refuses every write to it, "
                << "so it cannot be converted. Nothing was changed.\n";
      return kExitFailed;
    case plat::WriteProtection::kReadOnlyFileSystem:
      std::cerr << "quillon: " << volume << " lies on a read-only file system, so it cannot be converted. "
                << "Nothing was changed.\n";
      return kExitFailed;
    case plat::WriteProtection::kAccessDenied:
      std::cerr << "quillon: " << volume << ": no permission to write " << wp.path
                << ", so it cannot be converted. Nothing was changed.\n";
      return kExitFailed;
    case plat::WriteProtection::kNoWritePermission:
      break;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(wp.mode));
  if (options.force) {
    std::cout << "--force: " << wp.path << " has no write permission bit (mode " << mode
              << "); it is converted all the same.\n";
    return kExitSuccess;
  }
  std::cerr << "quillon: " << volume << " is write-protected: " << wp.path
            << " has no write permission bit (mode " << mode
            << "). Nothing was changed. Make it writable (chmod u+w) or pass --force to convert it "
            << "all the same.\n";
  return kExitFailed;
}

// The refusals that come before anything is read: the system drive, a volume that
// cannot be written, a mounted volume for a dry run (refused, 1), and a run that
// cannot be confirmed (wrong usage: --yes is missing, 2). kExitSuccess when the
// conversion may go on.
int CheckConvertible(const Options& options, char16_t letter) {
  for (const plat::DriveBinding& drive : plat::ListDrives()) {
    if (drive.letter == letter && drive.is_system) {
      std::cerr << "quillon: " << DriveText(letter) << " is the system drive; it cannot be converted\n";
      return kExitFailed;
    }
  }
  if (const int refused = CheckWritable(options, letter); refused != kExitSuccess) return refused;
  if (options.dry_run) {
    // The real conversion would unmount the volume; a dry run changes nothing on the
    // machine, so it needs the volume unmounted to read what the conversion would.
    const std::vector<std::string> points = plat::DriveMountPoints(letter);
    if (!points.empty()) {
      std::cerr << "quillon: " << DriveText(letter) << " is mounted on " << points.front()
                << "; a dry run unmounts nothing, so unmount it first\n";
      return kExitFailed;
    }
    return kExitSuccess;
  }
  if (!options.yes && !plat::IsTerminal(plat::StdStream::kInput)) {
    std::cerr << "quillon: the input is not a terminal, so the conversion cannot be confirmed; "
                 "pass --yes to convert without asking\n";
    return kExitUsage;
  }
  return kExitSuccess;
}

// The analysis before the conversion: a volume with files FAT32 cannot hold is
// refused unless --force leaves them out. A volume that is not NTFS is left to the
// conversion, which refuses it with its own code.
bool AnalyseBeforeConverting(const Options& options, char16_t letter, const std::string& file_system) {
  if (file_system != "NTFS") return true;
  ScanResult result;
  if (const char* failed = kScanFailedText; !ScanVolume(letter, result, &failed)) {
    std::cerr << failed << '\n';
    return false;
  }
  if (result.Empty()) return true;
  PrintFindings(result);
  PrintVerdict(result, options.force, true);
  return result.Convertible() || options.force;
}

// Runs the conversion on its worker thread while this thread handles Ctrl-C. The
// information code of the end, or -1 when the conversion did not finish.
int RunConversion(char16_t letter, UndoOptions* undo) {
  ProgressView view(std::cout, plat::IsTerminal(plat::StdStream::kOutput));
  g_interrupted = false;
  plat::SetInterruptHandler(OnInterrupt);
  WorkerDone done;
  std::thread worker([&] {
    ConversionThread(letter, view, undo);
    done.Set();
  });
  WaitForConversion(view, done);
  worker.join();
  plat::SetInterruptHandler(nullptr);
  return view.IsFinished() ? view.GetInfoCode() : -1;
}

// The dry run's switch, on for the life of the command.
class DryRunScope {
 public:
  explicit DryRunScope(bool on) : on_(on) {
    if (on_) plat::SetDryRun(true);
  }
  ~DryRunScope() {
    if (on_) plat::SetDryRun(false);
  }
  DryRunScope(const DryRunScope&) = delete;
  DryRunScope& operator=(const DryRunScope&) = delete;

 private:
  const bool on_;
};

// What the dry run found: what the conversion would have written where, and whether
// it would succeed. Returns the exit status the real conversion would get.
int ReportDryRun(int info_code) {
  const plat::DryRunTally tally = plat::GetDryRunTally();
  std::cout << "\nDry run: nothing was written.\n";
  for (const plat::DryRunWrites& writes : tally.writes) {
    std::cout << "The conversion would write " << writes.bytes << " bytes ("
              << SizeText(static_cast<std::int64_t>(writes.bytes)) << ") in " << writes.ranges
              << (writes.ranges == 1 ? " range" : " ranges") << " to " << writes.path << ".\n";
  }
  if (tally.scratch_failed) {
    std::cout << "The dry run ran out of scratch space for what the conversion writes (TMPDIR, else "
                 "/var/tmp): a write failed that the volume would have taken, so this run cannot tell "
                 "whether the conversion would succeed.\n";
    return kExitFailed;
  }
  if (info_code == 0) {
    std::cout << "The conversion would succeed.\n";
    return kExitSuccess;
  }
  if (info_code < 0) {
    std::cout << "The conversion did not come to its end.\n";
    return kExitFailed;
  }
  std::cout << "The conversion would stop with information code " << info_code << ": "
            << Utf16ToUtf8(InfoCodeMessage(info_code)) << "\n";
  return kExitFailed;
}

}  // namespace

int RunUndo(const Options& options) {
  int status = kExitUsage;
  const char16_t letter = ResolveVolume(options.volume, status);
  if (letter == 0) return status;
  return RunUndo(options, letter);
}

int RunConvert(const Options& options) {
  int status = kExitUsage;
  const char16_t letter = ResolveVolume(options.volume, status);
  if (letter == 0) return status;
  if (const int refused = CheckConvertible(options, letter); refused != kExitSuccess) return refused;
  // A volume an undo file marks as cut short is refused whatever else it looks like;
  // so is an undo file that would be written over one that still matters.
  if (RefuseInterrupted(letter, options.volume,
                        options.undo_file_given ? options.undo_file : std::string()) != kExitSuccess)
    return kExitFailed;
  const DryRunScope dry_run(options.dry_run);

  const VolumeFacts facts = QueryVolume(letter);

  std::cout << Utf16ToUtf8(Format16("转换NTFS到FAT32\n\n\t盘符: %c\n\t卷标: %s\n\t大小: %s\n\n", static_cast<char>(letter),
                                    facts.label.c_str(), SizeText(facts.total_bytes).c_str()))
            << std::flush;
  if (!AnalyseBeforeConverting(options, letter, facts.file_system)) {
    std::cout << (options.dry_run ? "Dry run: nothing was written; the conversion would be refused.\n"
                                  : "Nothing was changed.\n");
    return kExitFailed;
  }
  if (options.dry_run) {
    std::cout << "Dry run: the conversion runs in full, but what it writes is kept in a private overlay; "
                 "the volume and its disk stay as they are.\n";
  } else if (!options.yes && !Confirm("你确定执行这个转换操作吗?")) {
    std::cout << "Nothing was changed.\n";
    return kExitFailed;
  }

  // The undo file is made last, so that no refusal above leaves one behind.
  UndoOptions undo;
  bool keep_undo_file = false;
  const std::int64_t used =
      facts.total_bytes >= 0 && facts.free_bytes >= 0 ? facts.total_bytes - facts.free_bytes : 0;
  if (const int refused = ChooseUndoFile(options, letter, used, facts.total_bytes, undo, keep_undo_file);
      refused != kExitSuccess)
    return refused;
  const int info_code = RunConversion(letter, keep_undo_file ? &undo : nullptr);
  if (keep_undo_file) FinishUndoFile(options, undo, info_code == 0, options.volume);
  if (options.dry_run) return ReportDryRun(info_code);
  return info_code == 0 ? kExitSuccess : kExitFailed;
}

}  // namespace cli
