// The run of the system's converter (convert.exe) that turns a FAT volume into NTFS:
// a hidden child with pipes for its standard streams, its output handed on as it
// arrives, its two kinds of question answered, its exit code read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// One piece of the converter's output for the execution page, or, with finished set,
// the end of the run with the converter's exit code.
struct ConvertOutput {
  std::u16string text;  // at most kConvertOutputChars characters
  std::uint32_t exit_code = 0;
  int finished = 0;
};
inline constexpr std::size_t kConvertOutputChars = 8000;
using ConvertOutputCallback = void (*)(const ConvertOutput& output, void* context);

// The exit code a run reports when the converter could not be started at all: no
// converter exits with it, so it reads as an unknown error.
inline constexpr std::uint32_t kConvertNotStarted = 0xFFFFFFFFu;

// The most bytes of the label that go to the converter.
inline constexpr std::size_t kConvertLabelBytes = 64;

// One run of the converter.
struct CnvFatContext {
  char16_t drive_letter = 0;  // 'A' to 'Z'
  // The volume's label in the system's ANSI code page, at most kConvertLabelBytes.
  std::string label;
  // "E:": the converter names the drive when it asks for its label.
  std::string drive_pattern;
  plat::Handle stdin_read = plat::kNullHandle;  // the child's standard input
  plat::Handle stdin_write = plat::kNullHandle;
  plat::Handle stdout_read = plat::kNullHandle;
  plat::Handle stdout_write = plat::kNullHandle;  // the child's standard output and error
  ConvertOutputCallback callback = nullptr;
  void* callback_context = nullptr;
};

// Fills a context for the drive. The label is outside input (a volume's own bytes):
// it goes to the converter converted to the ANSI code page, cut at its first control
// character (a line break in it would answer a question the converter has not asked
// yet) and at kConvertLabelBytes. False when the letter is not a drive letter.
bool MakeCnvFatContext(char16_t drive_letter, const std::u16string& label, ConvertOutputCallback callback,
                       void* callback_context, CnvFatContext& context);

// "convert.exe E: /FS:NTFS": nothing but the drive letter goes into it.
std::u16string ConvertCommandLine(char16_t drive_letter);

// The converter's output cut at the characters of the ANSI code page. A read of the
// pipe may end between the two bytes of a double-byte character (code page 936), or
// inside a character of UTF-8 (code page 65001, which a system set to UTF-8 uses):
// the character's first bytes are held back for the next read, so that neither the
// page's text nor the transcript ever holds half a character.
class CAnsiPieces {
 public:
  // The whole characters of what was held and `bytes`, in order; the beginning of a
  // character at the end waits for the rest of it.
  std::string Take(std::string_view bytes);
  // What is held when the output ends (a character cut short), and nothing held any
  // more.
  std::string Rest();

 private:
  std::string held_;
};

// The converter's output as far as the answers need it, and the answers it asks for.
//
// The converter asks two kinds of question and then waits for one line: the volume's
// label, in a question that ends by naming the drive ("E:"), and yes or no, in one
// that holds "(Y/N)". Every line written is read by the converter as the answer to
// its next question, so each question gets exactly one answer. The transcript is the
// output since the last answer (its last 8000 bytes), so that a question split over
// two reads is still found: each "(Y/N)" in it is answered "Y" (a drive it names is
// part of that question); otherwise, when it ends with the drive but for spaces (the
// question waits on its line), the label answers it. After an answer the transcript
// starts again. The pieces are whole characters of the ANSI code page (CAnsiPieces):
// the drive is looked for where a character begins, never in the second byte of one.
class CConvertDialogue {
 public:
  enum class AnswerKind { kLabel, kYes };
  struct Answer {
    AnswerKind kind;
    std::string bytes;  // what goes to the converter's standard input
  };

  CConvertDialogue(std::string drive_pattern, std::string label);

  // Takes the next piece of output and returns the answers it calls for, in order.
  std::vector<Answer> Take(std::string_view piece);

  const std::string& Transcript() const { return transcript_; }

  static constexpr std::size_t kKeptBytes = 8000;

 private:
  std::string drive_pattern_;
  std::string label_;
  std::string transcript_;
};

// Runs the converter on the context's drive: creates the pipes, starts the converter,
// hands every piece of its output to the callback, answers its questions, and once it
// has ended calls the callback with finished set and its exit code (unless the user
// stopped it). True once the converter was started and has ended or was stopped;
// false, with a log line, when a pipe or the process could not be made (the callback
// is then not called). One run at a time.
bool RunSystemConvert(CnvFatContext& context);

// Ends a running converter at once (the user's Cancel); its run then reports no end.
void StopSystemConvert();

// Whether a converter started by RunSystemConvert runs now.
bool IsSystemConvertRunning();

// The execution page's worker: the volume's label is cleared (so the converter has no
// label to ask for), the converter runs, and the label is put back whatever happened.
// A run that could not start the converter ends through the callback like a converter
// that failed with kConvertNotStarted, so the page always learns that it is over.
void ConvertFatVolume(char16_t drive_letter, const std::u16string& label, ConvertOutputCallback callback,
                      void* callback_context);

// What the execution page says when the converter has ended with a code other than 1.
const char16_t* ConvertExitMessage(std::uint32_t exit_code);

// Exit code 1: the converter found the volume in use and has scheduled the
// conversion for the next restart, or the file system is not one it converts. When a
// dismount of the drive succeeds and it is not the Windows drive, the volume was not
// in use: the file system is the reason. Otherwise the restart question follows.
enum class ExitOneOutcome { kInvalidFileSystem, kAskRestart };
ExitOneOutcome JudgeExitOne(bool dismounted, bool is_windows_drive);
inline constexpr char16_t kInvalidFileSystemMessage[] = u"无效的文件系统.";
