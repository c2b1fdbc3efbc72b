// The run of the system's converter: the answers a stream of output pieces calls for,
// the label and command line it is given, the exit-code messages, and whole runs of
// the stand-in converter (tests/convert_standin.cpp) through real pipes.
#include "app/cnvfat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

struct Piece {
  std::string text;
  std::vector<std::string> answers;  // what goes to the converter after this piece
};

std::vector<std::string> Feed(CConvertDialogue& dialogue, const std::string& text) {
  std::vector<std::string> written;
  for (const CConvertDialogue::Answer& answer : dialogue.Take(text)) written.push_back(answer.bytes);
  return written;
}

TEST(ConvertDialogue, AnswersEachQuestionOnceFromTheOutputAfterTheLastAnswer) {
  struct Case {
    const char* name;
    const char* label;
    std::vector<Piece> pieces;
  };
  const std::string filler(8100, '.');
  std::string repeated_zhong;
  for (int i = 0; i < 4000; ++i) repeated_zhong += "\xD6\xD0";
  const Case cases[] = {
      {"label request",
       "DATA",
       {{"The file system is FAT32.\r\n", {}}, {"Enter the label of drive E: ", {"DATA\r\n"}}}},
      {"unlabelled volume: an empty line", "", {{"Enter the label of drive E: ", {"\r\n"}}}},
      {"label request split over two reads",
       "DATA",
       {{"Enter the label of drive E", {}}, {": ", {"DATA\r\n"}}}},
      {"yes/no split over two reads", "DATA", {{"Go on (Y/", {}}, {"N)? ", {"Y\r\n"}}}},
      {"an answered question is not answered again by later output",
       "DATA",
       {{"Enter the label of drive E: ", {"DATA\r\n"}},
        {"\r\n", {}},
        {"Serial number 1C2B-3A4D\r\n", {}},
        {"Go on (Y/N)? ", {"Y\r\n"}},
        {"\r\nConverting...\r\n", {}}}},
      {"a yes/no question that names the drive gets only its Y",
       "DATA",
       {{"Drive E: is in use. Take it (Y/N)? ", {"Y\r\n"}}}},
      {"the drive named in passing asks nothing", "DATA", {{"Checking drive E: now.\r\n", {}}}},
      {"a line that ends with the drive asks nothing",
       "DATA",
       {{"Checking drive E:\r\n", {}}, {"Converting drive E:\r\n", {}}}},
      {"a question asked again is answered again",
       "DATA",
       {{"Enter the label of drive E: ", {"DATA\r\n"}},
        {"\r\nThat is not the label.\r\nEnter the label of drive E: ", {"DATA\r\n"}}}},
      {"another drive's pattern asks nothing", "DATA", {{"Enter the label of drive F: ", {}}}},
      {"a question after more than 8192 bytes of output",
       "DATA",
       {{filler, {}}, {filler, {}}, {"Enter the label of drive E: ", {"DATA\r\n"}}}},
      {"a question split where the transcript starts again",
       "DATA",
       {{filler + "Enter the label of drive E", {}}, {": ", {"DATA\r\n"}}}},
      // Code page 936: "丒" is 0x81 0x45, whose second byte reads as 'E'.
      {"a character whose second byte reads as the drive letter asks nothing",
       "DATA",
       {{"\x81\x45: ", {}}, {"\xC7\xFD\xB6\xAF\xC6\xF7\x81\x45:", {}}}},
      // "驱动器E: ", 'E' written as \x45 after the last character's two bytes.
      {"the drive right after Chinese text is asked for",
       "DATA",
       {{"\xC7\xFD\xB6\xAF\xC6\xF7\x45: ", {"DATA\r\n"}}}},
      // 8003 bytes: the first 3 go, and the kept part must not begin with the second
      // byte of "中", or every pair after it is read one byte off.
      {"the transcript is cut where a character begins", "DATA", {{repeated_zhong + "E: ", {"DATA\r\n"}}}},
  };
  plat::SetAnsiCodePage(936);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CConvertDialogue dialogue("E:", c.label);
    for (const Piece& piece : c.pieces) {
      EXPECT_EQ(Feed(dialogue, piece.text), piece.answers) << piece.text.substr(0, 60);
      EXPECT_LE(dialogue.Transcript().size(), CConvertDialogue::kKeptBytes);
    }
  }
}

// The same questions from a system whose ANSI code page is UTF-8: the drive is found
// where a character begins: after a character of three bytes, after a broken
// sequence, and past the part of the output the transcript keeps.
TEST(ConvertDialogue, FindsTheDriveBetweenTheCharactersOfUtf8) {
  std::string repeated_zhong;
  for (int i = 0; i < 2700; ++i) repeated_zhong += "\xE4\xB8\xAD";
  const std::pair<const char*, std::string> asked[] = {
      // "驱动器E: "
      {"the drive right after Chinese text",
       "\xE9\xA9\xB1\xE5\x8A\xA8\xE5\x99\xA8"
       "E: "},
      // A first byte of three whose sequence the 'E' breaks.
      {"the drive right after a broken sequence",
       "\xE4"
       "E: "},
      // 8103 bytes, more than the transcript keeps.
      {"the drive after 8,100 bytes of Chinese text", repeated_zhong + "E: "},
  };
  plat::SetAnsiCodePage(65001);
  for (const auto& [name, text] : asked) {
    SCOPED_TRACE(name);
    CConvertDialogue dialogue("E:", "DATA");
    EXPECT_EQ(Feed(dialogue, text), std::vector<std::string>{"DATA\r\n"});
  }
  plat::SetAnsiCodePage(936);
}

// ---------------------------------------------------------------------------
// Pieces of output cut at characters
// ---------------------------------------------------------------------------

TEST(AnsiPieces, AReadThatEndsInsideACharacterKeepsItsLeadByteForTheNext) {
  struct Case {
    const char* name;
    std::uint32_t code_page;
    std::vector<std::string> reads;
    std::vector<std::string> whole;  // what each read gives
    std::string rest;                // held when the output ends
    std::u16string shown;            // all of it as the page shows it
  };
  const Case cases[] = {
      {"a character split after its lead byte",
       936,
       {"\xD6", "\xD0\xCE\xC4"},
       {"", "\xD6\xD0\xCE\xC4"},
       "",
       u"中文"},
      {"text, then a split character", 936, {"A\xD6", "\xD0!"}, {"A", "\xD6\xD0!"}, "", u"A中!"},
      // The second byte of "丒" is 'E': alone it would show as a letter.
      {"a second byte that reads as a letter", 936, {"\x81", "\x45:"}, {"", "\x81\x45:"}, "", u"丒:"},
      {"an empty read while a lead byte waits", 936, {"\xD6", "", "\xD0"}, {"", "", "\xD6\xD0"}, "", u"中"},
      {"whole characters, then a lead byte the output ends with",
       936,
       {"\xD6\xD0\xCE"},
       {"\xD6\xD0"},
       "\xCE",
       u"中"},
      {"code page 950", 950, {"x\xA4", "\xA4"}, {"x", "\xA4\xA4"}, "", u"x中"},
      // In code page 932 0xA4 is a character of its own (half-width), 0x82 leads.
      {"code page 932", 932, {"\xA4\x82", "\xA0"}, {"\xA4", "\x82\xA0"}, "", u"､あ"},
      {"a single-byte code page holds nothing back", 1252, {"Caf\xE9"}, {"Caf\xE9"}, "", u"Caf\u00e9"},
      // A system set to UTF-8: a character is one to four bytes.
      {"UTF-8, a character split after its first byte",
       65001,
       {"A\xE4", "\xB8\xAD!"},
       {"A", "\xE4\xB8\xAD!"},
       "",
       u"A中!"},
      {"UTF-8, a four-byte character over three reads",
       65001,
       {"\xF0\x9F", "\x98", "\x80x"},
       {"", "", "\xF0\x9F\x98\x80x"},
       "",
       u"\U0001F600x"},
      {"UTF-8, a character the output ends with, cut short",
       65001,
       {"ok\xE4\xB8"},
       {"ok"},
       "\xE4\xB8",
       u"ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::SetAnsiCodePage(c.code_page);
    CAnsiPieces pieces;
    std::vector<std::string> whole;
    std::u16string shown;
    for (const std::string& read : c.reads) {
      whole.push_back(pieces.Take(read));
      shown += plat::AnsiToUtf16(whole.back());
    }
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(pieces.Rest(), c.rest);
    EXPECT_EQ(pieces.Rest(), "");
  }
  plat::SetAnsiCodePage(936);
}

// ---------------------------------------------------------------------------
// The context: label and command line
// ---------------------------------------------------------------------------

TEST(CnvFatContext, TheLabelIsTheVolumesOwnInTheAnsiCodePageAndNothingMore) {
  struct Case {
    const char* name;
    std::u16string label;
    std::string sent;
  };
  const Case cases[] = {
      {"plain", u"DATA", "DATA"},
      {"Chinese in code page 936", u"数据", "\xCA\xFD\xBE\xDD"},
      {"none", u"", ""},
      // A line break would be read as the answer to the converter's next question.
      {"cut at a line break", u"A\r\nY", "A"},
      {"cut at any control character", u"AB\tC", "AB"},
      {"at most 64 bytes", std::u16string(70, u'L'), std::string(64, 'L')},
  };
  plat::SetAnsiCodePage(936);
  for (const Case& c : cases) {
    CnvFatContext context;
    ASSERT_TRUE(MakeCnvFatContext(u'e', c.label, nullptr, nullptr, context)) << c.name;
    EXPECT_EQ(context.label, c.sent) << c.name;
    EXPECT_EQ(context.drive_letter, u'E') << c.name;
    EXPECT_EQ(context.drive_pattern, "E:") << c.name;
  }
}

TEST(CnvFatContext, OnlyADriveLetterMakesACommandLine) {
  EXPECT_EQ(ConvertCommandLine(u'E'), u"convert.exe E: /FS:NTFS");
  EXPECT_EQ(ConvertCommandLine(u'z'), u"convert.exe Z: /FS:NTFS");
  CnvFatContext context;
  for (const char16_t bad : {u'&', u'1', u' ', u'"', u'\0', u'\x00C4'}) {
    EXPECT_FALSE(MakeCnvFatContext(bad, u"DATA", nullptr, nullptr, context)) << static_cast<int>(bad);
  }
  EXPECT_FALSE(RunSystemConvert(context));  // a context without a drive starts nothing
}

// ---------------------------------------------------------------------------
// Exit codes
// ---------------------------------------------------------------------------

TEST(ConvertExit, EachCodeHasItsMessage) {
  struct Case {
    std::uint32_t code;
    const char16_t* message;
  };
  const Case cases[] = {
      {0, u"成功转换它到NTFS."},
      {1, u"无效的文件系统."},
      {2, u"转换到NTFS失败."},
      {3, u"在转换到NTFS时,此分区不能被锁,可能有其它程序正在上面运行."},
      {4, u"此FAT分区有错误,请先修复在转换."},
      {5, u"在转换到NTFS时没有足够的交换空间,请预留足够的空间."},
      {6, u"转换到NTFS出现未知错误."},
      {7, u"转换到NTFS出现未知错误."},
      {kConvertNotStarted, u"转换到NTFS出现未知错误."},
  };
  for (const Case& c : cases) EXPECT_EQ(std::u16string(ConvertExitMessage(c.code)), c.message) << c.code;
}

TEST(ConvertExit, CodeOneIsAnInvalidFileSystemOnlyWhenAnotherDriveDismounts) {
  EXPECT_EQ(JudgeExitOne(true, false), ExitOneOutcome::kInvalidFileSystem);
  EXPECT_EQ(JudgeExitOne(false, false), ExitOneOutcome::kAskRestart);
  // The Windows drive is always in use: the conversion waits for the restart.
  EXPECT_EQ(JudgeExitOne(true, true), ExitOneOutcome::kAskRestart);
  EXPECT_EQ(JudgeExitOne(false, true), ExitOneOutcome::kAskRestart);
}

// ---------------------------------------------------------------------------
// Whole runs of the stand-in converter
// ---------------------------------------------------------------------------

void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}

// What the page is told during a run.
struct Received {
  std::mutex mutex;
  std::u16string text;
  int finished = 0;
  std::uint32_t exit_code = 0;

  static void Callback(const ConvertOutput& output, void* context) {
    auto* self = static_cast<Received*>(context);
    const std::lock_guard<std::mutex> guard(self->mutex);
    EXPECT_LE(output.text.size(), kConvertOutputChars);
    EXPECT_EQ(self->finished, 0) << "output after the end";
    self->text += output.text;
    if (output.finished != 0) {
      self->finished += 1;
      self->exit_code = output.exit_code;
    }
  }
  bool Saw(std::u16string_view what) {
    const std::lock_guard<std::mutex> guard(mutex);
    return text.find(what) != std::u16string::npos;
  }
};

class StandInRun : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetAnsiCodePage(936);
    log_ = ::testing::TempDir() + "standin-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(log_.c_str());
    SetEnv("QUILLON_STANDIN_LOG", log_);
    SetEnv("QUILLON_STANDIN_WAIT", "");
  }
  void TearDown() override {
    for (const char* name :
         {"QUILLON_STANDIN_LOG", "QUILLON_STANDIN_EXIT", "QUILLON_STANDIN_LABEL", "QUILLON_STANDIN_WAIT"}) {
      SetEnv(name, "");
    }
    std::remove(log_.c_str());
  }
  // What the stand-in was given, one line each.
  std::string StandInLog() const {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string log_;
};

TEST_F(StandInRun, AnswersTheLabelAndTheQuestionOnceAndReportsTheExitCode) {
  struct Case {
    std::u16string label;
    std::string expected_label;
    std::uint32_t exit_code;
  };
  const Case cases[] = {
      {u"DATA", "DATA", 5},
      {u"", "", 0},  // an unlabelled volume: the answer is an empty line
      {u"数据", "\xCA\xFD\xBE\xDD", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    std::remove(log_.c_str());
    SetEnv("QUILLON_STANDIN_EXIT", std::to_string(c.exit_code));
    SetEnv("QUILLON_STANDIN_LABEL", c.expected_label);
    Received received;
    CnvFatContext context;
    ASSERT_TRUE(MakeCnvFatContext(u'X', c.label, &Received::Callback, &received, context));
    ASSERT_TRUE(RunSystemConvert(context));
    EXPECT_FALSE(IsSystemConvertRunning());
    EXPECT_EQ(received.finished, 1);
    EXPECT_EQ(received.exit_code, c.exit_code);
    // The first line comes in code page 936 and reaches the page as UTF-16.
    EXPECT_TRUE(received.Saw(u"文件系统的类型是 FAT32.\r\n"));
    EXPECT_TRUE(received.Saw(u"Converting the file system"));
    EXPECT_EQ(StandInLog(), "args: X: /FS:NTFS\nlabel: " + c.expected_label +
                                "\nyesno: Y\nexit: " + std::to_string(c.exit_code) + "\n");
  }
}

TEST_F(StandInRun, AStopEndsTheConverterAndTheRunReportsNoEnd) {
  SetEnv("QUILLON_STANDIN_WAIT", "1");
  SetEnv("QUILLON_STANDIN_EXIT", "0");
  Received received;
  CnvFatContext context;
  ASSERT_TRUE(MakeCnvFatContext(u'X', u"", &Received::Callback, &received, context));
  bool ran = false;
  std::thread worker([&] { ran = RunSystemConvert(context); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!received.Saw(u"Converting the file system") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(IsSystemConvertRunning());
  StopSystemConvert();
  worker.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(IsSystemConvertRunning());
  EXPECT_EQ(received.finished, 0);
  // The stand-in was ended while it waited: it never came to its end.
  EXPECT_EQ(StandInLog().find("exit:"), std::string::npos) << StandInLog();
  StopSystemConvert();  // nothing runs: nothing happens
}

TEST_F(StandInRun, ARunThatCannotStartStillEndsForThePage) {
  Received received;
  ConvertFatVolume(u'#', u"DATA", &Received::Callback, &received);
  EXPECT_EQ(received.finished, 1);
  EXPECT_EQ(received.exit_code, kConvertNotStarted);
  EXPECT_EQ(StandInLog(), "");
}

}  // namespace
