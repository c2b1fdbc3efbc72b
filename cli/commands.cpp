// The commands of quillon: the drive table listing and the conversion of a volume.
#include "cli/commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/Utility.h"
#include "cli/console.h"
#include "cli/progressview.h"
#include "engine/operation/operation.h"
#include "engine/operation/progress.h"
#include "engine/operation/text.h"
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

// The drive letter that VOLUME names: a letter of the table, or the letter a device
// or image path is (or becomes) bound to. 0 after a message on stderr.
char16_t ResolveVolume(const std::string& volume) {
  if (const char16_t letter = ParseDriveLetter(volume); letter != 0) {
    if (IsBound(letter)) return letter;
    std::cerr << "quillon: no volume is bound to drive " << DriveText(letter) << '\n';
    return 0;
  }
  if (!PathExists(volume)) {
    std::cerr << "quillon: " << volume << ": no such device or image file\n";
    return 0;
  }
  const char16_t letter = plat::BindDrive(0, volume);
  if (letter == 0) std::cerr << "quillon: no free drive letter for " << volume << '\n';
  return letter;
}

// ---------------------------------------------------------------------------
// Interruption
// ---------------------------------------------------------------------------

// Set by the SIGINT handler, read by the main thread. A lock-free atomic is safe in a
// signal handler, whichever thread the signal lands on.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
  g_interrupted = true;
  // Some C libraries reset the handler when it runs; Ctrl-C must never end the
  // conversion, so it is put back at once.
  std::signal(SIGINT, OnInterrupt);
}

// ---------------------------------------------------------------------------
// The conversion
// ---------------------------------------------------------------------------

// The execution page's conversion thread: the progress object notifies the view
// synchronously, so the view's handler runs on this thread.
void ConversionThread(char16_t letter, ProgressView& view) {
  IProgress* progress = CreateProgress();
  IOperation* operation = CreateOperation();
  NotifyTarget target;
  target.window = &view;
  progress->SetNotifyTarget(&target);
  operation->Run(letter, progress);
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

// Waits for the worker; a Ctrl-C asks whether to cancel (on a terminal) or counts as
// yes (without one). A question still open when the conversion ends is dropped.
void WaitForConversion(ProgressView& view, const std::atomic<bool>& done) {
  const bool can_ask = plat::IsTerminal(plat::StdStream::kInput);
  bool question_open = false;
  while (!done) {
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
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    if (!PathExists(drive.path)) {
      std::cerr << "quillon: " << drive.path << ": no such device or image file\n";
      return false;
    }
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
  for (const plat::DriveBinding& drive : drives) {
    const VolumeFacts facts = QueryVolume(drive.letter);
    has_system = has_system || drive.is_system;
    rows.push_back({drive.is_system ? "*" : "", DriveText(drive.letter), drive.path,
                    facts.file_system.empty() ? "-" : facts.file_system, facts.label.empty() ? "-" : facts.label,
                    SizeText(facts.total_bytes), SizeText(facts.free_bytes)});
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
  if (has_system) std::cout << "\n* the system drive (it holds \"/\" and cannot be converted)\n";
  return kExitSuccess;
}

int RunConvert(const Options& options) {
  const char16_t letter = ResolveVolume(options.volume);
  if (letter == 0) return kExitUsage;
  for (const plat::DriveBinding& drive : plat::ListDrives()) {
    if (drive.letter == letter && drive.is_system) {
      std::cerr << "quillon: " << DriveText(letter) << " is the system drive; it cannot be converted\n";
      return kExitUsage;
    }
  }
  const bool interactive = plat::IsTerminal(plat::StdStream::kInput);
  if (!options.yes && !interactive) {
    std::cerr << "quillon: the input is not a terminal, so the conversion cannot be confirmed; "
                 "pass --yes to convert without asking\n";
    return kExitUsage;
  }

  const VolumeFacts facts = QueryVolume(letter);
  std::cout << Utf16ToUtf8(Format16("转换NTFS到FAT32\n\n\t盘符: %c\n\t卷标: %s\n\t大小: %s\n\n", static_cast<char>(letter),
                                    facts.label.c_str(), SizeText(facts.total_bytes).c_str()))
            << std::flush;
  if (!options.yes && !Confirm("你确定执行这个转换操作吗?")) {
    std::cout << "Nothing was changed.\n";
    return kExitFailed;
  }

  ProgressView view(std::cout, plat::IsTerminal(plat::StdStream::kOutput));
  g_interrupted = false;
  std::signal(SIGINT, OnInterrupt);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    ConversionThread(letter, view);
    done = true;
  });
  WaitForConversion(view, done);
  worker.join();
  std::signal(SIGINT, SIG_DFL);
  if (!view.IsFinished()) return kExitFailed;
  return view.GetInfoCode() == 0 ? kExitSuccess : kExitFailed;
}

}  // namespace cli
