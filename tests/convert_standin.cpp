// A stand-in for the system's converter in the tests (built as convert.exe beside the
// test programs, never installed): it prints a converter-like dialogue, asks for the
// volume's label and a yes-or-no question, reads one line for each as a converter
// does, and exits with the code it is told to.
//
// Run as "convert.exe X: /FS:NTFS". Settings come from the environment:
//   QUILLON_STANDIN_EXIT   the exit code after a dialogue that went right (default 0)
//   QUILLON_STANDIN_LABEL  the label it expects (default: none, an empty line)
//   QUILLON_STANDIN_LOG    a file it appends what it was given to, one line each:
//                          "args: X: /FS:NTFS", "label: ...", "yesno: ...", "exit: N"
//   QUILLON_STANDIN_WAIT   when set, it waits for one more line nobody is asked for
//                          (the tests stop it there)
//   QUILLON_STANDIN_LINES  how many progress lines it prints while it converts
//                          (default 10)
// A wrong label ends it with 2 and an answer other than Y with 3, as a converter that
// takes the label as a check and anything but Y as no.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

std::FILE* g_log = nullptr;

void Say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Note(const char* what, const std::string& value) {
  if (g_log == nullptr) return;
  std::fprintf(g_log, "%s: %s\n", what, value.c_str());
  std::fflush(g_log);
}

// One line of standard input without its line break, echoed as a console would;
// false at the end of the input.
bool ReadAnswer(std::string& line) {
  line.clear();
  int c = 0;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Say(line);
  Say("\r\n");
  return c != EOF || !line.empty();
}

int End(int code) {
  Note("exit", std::to_string(code));
  return code;
}

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  const std::string log_path = Setting("QUILLON_STANDIN_LOG");
  if (!log_path.empty()) g_log = std::fopen(log_path.c_str(), "a");
  std::string args;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += ' ';
    args += argv[i];
  }
  Note("args", args);
  if (argc != 3 || std::strlen(argv[1]) != 2 || argv[1][1] != ':') {
    Say("Usage: convert.exe X: /FS:NTFS\r\n");
    return End(9);
  }
  const std::string drive = argv[1];
  const std::string exit_setting = Setting("QUILLON_STANDIN_EXIT");
  const int exit_code = exit_setting.empty() ? 0 : std::atoi(exit_setting.c_str());

  // The first line in the system's code page (936): "the file system is FAT32". It
  // comes in two writes that split "的" (0xB5 0xC4) between them, as a converter's
  // output may reach a pipe's reader in any pieces.
  Say("\xCE\xC4\xBC\xFE\xCF\xB5\xCD\xB3\xB5");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Say("\xC4\xC0\xE0\xD0\xCD\xCA\xC7 FAT32.\r\n");
  Say("Enter the current label of the volume in drive ");
  Say(drive);
  Say(" ");
  std::string label;
  const bool got_label = ReadAnswer(label);
  Note("label", label);
  if (!got_label || label != Setting("QUILLON_STANDIN_LABEL")) {
    Say("The label is not the volume's label.\r\n");
    return End(2);
  }
  Say("Volume serial number: 1C2B-3A4D\r\n");
  Say("Checking the files and folders...\r\nThe files and folders are in order.\r\n");
  Say("Another process has drive ");
  Say(drive);
  Say(" open. Take the volume from it first (Y/N)? ");
  std::string yes_no;
  ReadAnswer(yes_no);
  Note("yesno", yes_no);
  if (yes_no != "Y" && yes_no != "y") {
    Say("The volume stays in use; it was not converted.\r\n");
    return End(3);
  }
  Say("Determining the space the conversion needs...\r\nConverting the file system...\r\n");
  // More lines than the wizard's output box shows at once.
  const std::string lines_setting = Setting("QUILLON_STANDIN_LINES");
  const int lines = lines_setting.empty() ? 10 : std::atoi(lines_setting.c_str());
  for (int line = 1; line <= lines; ++line)
    Say(std::to_string(line * 100 / lines) + " percent completed.\r\n");
  if (!Setting("QUILLON_STANDIN_WAIT").empty()) {
    std::string more;
    ReadAnswer(more);
    Note("more", more);
  }
  Say(exit_code == 0 ? "The conversion is complete.\r\n" : "The conversion ended.\r\n");
  return End(exit_code);
}
