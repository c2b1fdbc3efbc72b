// The run of the system's converter: pipes, the hidden child, its output handed on as
// it arrives, the answers to its questions, its exit code and the user's stop.
#include "app/cnvfat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/core/log.h"

namespace {

// The converter that runs now (null when none does) and whether the user stopped it.
// The handle is used only under the mutex, and whoever takes it out closes it: the
// worker once the converter has ended, or the user interface thread on a stop.
std::mutex g_converter_mutex;
plat::Handle g_converter = plat::kNullHandle;
std::atomic<bool> g_stopped{false};

void RememberConverter(plat::Handle process) {
  const std::lock_guard<std::mutex> guard(g_converter_mutex);
  g_converter = process;
}

plat::Handle TakeConverter() {
  const std::lock_guard<std::mutex> guard(g_converter_mutex);
  return std::exchange(g_converter, plat::kNullHandle);
}

enum class ConverterState { kRunning, kEnded, kStopped };
ConverterState PollConverter() {
  const std::lock_guard<std::mutex> guard(g_converter_mutex);
  if (g_converter == plat::kNullHandle) return ConverterState::kStopped;
  return plat::WaitForProcess(g_converter, 0) == plat::kWaitTimeout ? ConverterState::kRunning
                                                                    : ConverterState::kEnded;
}

constexpr std::size_t kReadBytes = 8192;
constexpr std::string_view kYesNo = "(Y/N)";
constexpr std::string_view kYesAnswer = "Y\r\n";

char16_t DriveLetter(char16_t letter) {
  if (letter >= u'a' && letter <= u'z') return static_cast<char16_t>(letter - u'a' + u'A');
  if (letter >= u'A' && letter <= u'Z') return letter;
  return 0;
}

// The code page a system that uses UTF-8 for its ANSI text has (CP_UTF8).
constexpr std::uint32_t kUtf8CodePage = 65001;

// The bytes of the character that begins at `at` (< text.size()), and in `cut`
// whether the text ends before the character does. In a double-byte code page a lead
// byte takes the byte after it. In UTF-8 the first byte tells how many continuation
// bytes follow; a sequence broken by any other byte ends there, so that a malformed
// byte never swallows the ASCII after it (the drive the converter names).
std::size_t CharacterBytes(std::string_view text, std::size_t at, bool* cut) {
  const auto first = static_cast<unsigned char>(text[at]);
  const std::size_t left = text.size() - at;
  if (plat::GetAnsiCodePage() != kUtf8CodePage) {
    const std::size_t bytes = plat::IsAnsiLeadByte(first) ? 2 : 1;
    *cut = bytes > left;
    return std::min(bytes, left);
  }
  const std::size_t expected = first >= 0xC2 && first <= 0xDF   ? 2
                               : first >= 0xE0 && first <= 0xEF ? 3
                               : first >= 0xF0 && first <= 0xF4 ? 4
                                                                : 1;
  std::size_t bytes = 1;
  while (bytes < expected && bytes < left && (static_cast<unsigned char>(text[at + bytes]) & 0xC0) == 0x80)
    ++bytes;
  *cut = bytes < expected && bytes == left;
  return bytes;
}

// The first place at or after `at` where a character of `text` begins (text begins
// with a character); text.size() when none does.
std::size_t CharacterAtOrAfter(std::string_view text, std::size_t at) {
  std::size_t begin = 0;
  bool cut = false;
  while (begin < at && begin < text.size()) begin += CharacterBytes(text, begin, &cut);
  return std::min(begin, text.size());
}

// The converter waits for the label right after naming the drive, on the same line:
// the drive ends the output, but for spaces. A line that ends with the drive and a
// line break is the converter telling, not asking; a double-byte character whose
// second byte reads as the drive letter, followed by ':', names no drive.
bool EndsWithDrive(std::string_view text, std::string_view drive_pattern) {
  const std::size_t last = text.find_last_not_of(" \t");
  if (drive_pattern.empty() || last == std::string_view::npos) return false;
  const std::string_view question = text.substr(0, last + 1);
  if (question.size() < drive_pattern.size()) return false;
  const std::size_t at = question.size() - drive_pattern.size();
  return question.substr(at) == drive_pattern && CharacterAtOrAfter(question, at) == at;
}

void CloseIfOpen(plat::Handle& h) {
  if (plat::IsOpen(h)) plat::CloseHandle(h);
  h = plat::kNullHandle;
}

void ClosePipes(CnvFatContext& context) {
  CloseIfOpen(context.stdout_read);
  CloseIfOpen(context.stdout_write);
  CloseIfOpen(context.stdin_read);
  CloseIfOpen(context.stdin_write);
}

// A pipe whose end `kept` stays with this process: that end is not inherited.
bool CreateChildPipe(plat::Handle& read, plat::Handle& write, bool keep_read) {
  if (!plat::CreatePipe(&read, &write)) return false;
  return plat::SetHandleInheritable(keep_read ? read : write, false);
}

bool StartConvertProcess(CnvFatContext& context) {
  plat::Handle process = plat::kNullHandle;
  if (!plat::CreateProcess(ConvertCommandLine(context.drive_letter), context.stdin_read, context.stdout_write,
                           context.stdout_write, &process)) {
    GetLogFile()->Log("%s: CreateProcess failed", SRCPOS);
    return false;
  }
  RememberConverter(process);
  return true;
}

void Deliver(const CnvFatContext& context, std::u16string text, std::uint32_t exit_code, int finished) {
  if (context.callback == nullptr) return;
  ConvertOutput output;
  output.text = std::move(text);
  output.exit_code = exit_code;
  output.finished = finished;
  context.callback(output, context.callback_context);
}

// The piece as text for the page, in blocks the page takes.
void DeliverPiece(const CnvFatContext& context, const std::string& piece) {
  const std::u16string text = plat::AnsiToUtf16(piece);
  for (std::size_t at = 0; at < text.size(); at += kConvertOutputChars) {
    Deliver(context, text.substr(at, kConvertOutputChars), 0, 0);
  }
}

void WriteAnswers(const CnvFatContext& context, const std::vector<CConvertDialogue::Answer>& answers) {
  for (const CConvertDialogue::Answer& answer : answers) {
    std::uint32_t written = 0;
    const bool ok = plat::WriteFile(context.stdin_write, answer.bytes.data(),
                                    static_cast<std::uint32_t>(answer.bytes.size()), &written) &&
                    written == answer.bytes.size();
    if (ok) continue;
    if (answer.kind == CConvertDialogue::AnswerKind::kLabel) {
      GetLogFile()->Log("%s: Failed to write label to pipe.", SRCPOS);
    } else {
      GetLogFile()->Log("%s: Failed to write data to pipe.", SRCPOS);
    }
  }
}

}  // namespace

bool MakeCnvFatContext(char16_t drive_letter, const std::u16string& label, ConvertOutputCallback callback,
                       void* callback_context, CnvFatContext& context) {
  context = CnvFatContext{};
  context.callback = callback;
  context.callback_context = callback_context;
  context.drive_letter = DriveLetter(drive_letter);
  if (context.drive_letter == 0) return false;
  std::string ansi = plat::Utf16ToAnsi(label);
  const auto control = std::find_if(ansi.begin(), ansi.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  ansi.erase(control, ansi.end());
  if (ansi.size() > kConvertLabelBytes) ansi.resize(kConvertLabelBytes);
  context.label = std::move(ansi);
  context.drive_pattern = std::string(1, static_cast<char>(context.drive_letter)) + ":";
  return true;
}

std::u16string ConvertCommandLine(char16_t drive_letter) {
  std::u16string line = u"convert.exe ";
  line += DriveLetter(drive_letter);
  line += u": /FS:NTFS";
  return line;
}

std::string CAnsiPieces::Take(std::string_view bytes) {
  held_ += bytes;
  std::size_t whole = 0;
  while (whole < held_.size()) {
    bool cut = false;
    const std::size_t n = CharacterBytes(held_, whole, &cut);
    if (cut) break;
    whole += n;
  }
  std::string out = held_.substr(0, whole);
  held_.erase(0, whole);
  return out;
}

std::string CAnsiPieces::Rest() {
  return std::exchange(held_, std::string());
}

CConvertDialogue::CConvertDialogue(std::string drive_pattern, std::string label)
    : drive_pattern_(std::move(drive_pattern)), label_(std::move(label)) {}

std::vector<CConvertDialogue::Answer> CConvertDialogue::Take(std::string_view piece) {
  transcript_ += piece;
  // The kept part begins with a whole character, as the output did.
  if (transcript_.size() > kKeptBytes) {
    transcript_.erase(0, CharacterAtOrAfter(transcript_, transcript_.size() - kKeptBytes));
  }

  std::vector<Answer> answers;
  for (std::size_t at = transcript_.find(kYesNo); at != std::string::npos;
       at = transcript_.find(kYesNo, at + 1)) {
    answers.push_back({AnswerKind::kYes, std::string(kYesAnswer)});
  }
  if (answers.empty() && EndsWithDrive(transcript_, drive_pattern_)) {
    answers.push_back({AnswerKind::kLabel, label_ + "\r\n"});
  }
  if (!answers.empty()) transcript_.clear();
  return answers;
}

bool RunSystemConvert(CnvFatContext& context) {
  if (context.drive_letter == 0) {
    GetLogFile()->Log("%s: No drive letter for convert.exe", SRCPOS);
    return false;
  }
  if (!CreateChildPipe(context.stdout_read, context.stdout_write, true)) {
    GetLogFile()->Log("%s: Stdout pipe creation failed", SRCPOS);
    ClosePipes(context);
    return false;
  }
  if (!CreateChildPipe(context.stdin_read, context.stdin_write, false)) {
    GetLogFile()->Log("%s: Stdin pipe creation failed", SRCPOS);
    ClosePipes(context);
    return false;
  }
  g_stopped.store(false);
  if (!StartConvertProcess(context)) {
    GetLogFile()->Log("%s: Create process failed with convert.exe", SRCPOS);
    ClosePipes(context);
    return false;
  }
  // The child has its copy: once it ends, nothing writes the pipe and reading ends.
  if (!plat::CloseHandle(context.stdout_write)) GetLogFile()->Log("%s: Closing handle failed", SRCPOS);
  context.stdout_write = plat::kNullHandle;
  // The converter reads its answers through its own copy of this end.
  CloseIfOpen(context.stdin_read);

  CConvertDialogue dialogue(context.drive_pattern, context.label);
  CAnsiPieces characters;
  std::string piece(kReadBytes, '\0');
  while (IsSystemConvertRunning()) {
    std::uint32_t got = 0;
    if (!plat::ReadFile(context.stdout_read, piece.data(), kReadBytes, &got) || got == 0) break;
    const std::string whole = characters.Take(std::string_view(piece.data(), got));
    if (!whole.empty()) {
      DeliverPiece(context, whole);
      WriteAnswers(context, dialogue.Take(whole));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Output that ends with a lead byte: shown as the code page shows a broken character.
  const std::string rest = characters.Rest();
  if (!rest.empty() && IsSystemConvertRunning()) DeliverPiece(context, rest);
  ClosePipes(context);

  // The output ends when the converter closes it, which may come just before it
  // exits; a stop by the user meanwhile takes the converter away.
  ConverterState state = PollConverter();
  while (state == ConverterState::kRunning) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = PollConverter();
  }
  const plat::Handle process = TakeConverter();
  if (process == plat::kNullHandle) return true;  // stopped by the user
  std::uint32_t exit_code = 0;
  if (!plat::GetExitCodeProcess(process, &exit_code)) {
    GetLogFile()->Log("%s: Getting the exit code of convert.exe failed", SRCPOS);
    exit_code = kConvertNotStarted;
  }
  plat::CloseHandle(process);
  if (!g_stopped.load()) Deliver(context, std::u16string(), exit_code, 1);
  return true;
}

void StopSystemConvert() {
  const plat::Handle process = TakeConverter();
  if (process == plat::kNullHandle) return;
  g_stopped.store(true);
  plat::TerminateProcess(process, 0);
  plat::WaitForProcess(process, plat::kInfinite);
  plat::CloseHandle(process);
}

bool IsSystemConvertRunning() {
  const std::lock_guard<std::mutex> guard(g_converter_mutex);
  return g_converter != plat::kNullHandle;
}

void ConvertFatVolume(char16_t drive_letter, const std::u16string& label, ConvertOutputCallback callback,
                      void* callback_context) {
  CnvFatContext context;
  if (!MakeCnvFatContext(drive_letter, label, callback, callback_context, context)) {
    GetLogFile()->Log("%s: No drive letter for convert.exe", SRCPOS);
    Deliver(context, std::u16string(), kConvertNotStarted, 1);
    return;
  }
  std::u16string root(1, context.drive_letter);
  root += u":\\";
  if (!plat::SetVolumeLabel(root, u"")) {
    GetLogFile()->Log("%s: Clearing the label of %c: failed", SRCPOS,
                      static_cast<char>(context.drive_letter));
  }
  const bool ran = RunSystemConvert(context);
  if (!plat::SetVolumeLabel(root, label)) {
    GetLogFile()->Log("%s: Setting the label of %c: back failed", SRCPOS,
                      static_cast<char>(context.drive_letter));
  }
  if (!ran) Deliver(context, std::u16string(), kConvertNotStarted, 1);
}

const char16_t* ConvertExitMessage(std::uint32_t exit_code) {
  switch (exit_code) {
    case 0:
      return u"成功转换它到NTFS.";
    case 1:
      return kInvalidFileSystemMessage;
    case 2:
      return u"转换到NTFS失败.";
    case 3:
      return u"在转换到NTFS时,此分区不能被锁,可能有其它程序正在上面运行.";
    case 4:
      return u"此FAT分区有错误,请先修复在转换.";
    case 5:
      return u"在转换到NTFS时没有足够的交换空间,请预留足够的空间.";
    default:
      return u"转换到NTFS出现未知错误.";
  }
}

ExitOneOutcome JudgeExitOne(bool dismounted, bool is_windows_drive) {
  return dismounted && !is_windows_drive ? ExitOneOutcome::kInvalidFileSystem : ExitOneOutcome::kAskRestart;
}
