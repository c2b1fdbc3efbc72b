// The command line of quillon: its commands and options, parsed into one record.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The exit statuses of every command.
inline constexpr int kExitSuccess = 0;
// A non-zero information code, a refusal, or not confirmed; analyze: files found, or
// the volume could not be read.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

enum class Command { kNone, kList, kAnalyze, kConvert, kUndo };

struct DriveOption {
  char16_t letter = 0;
  std::string path;
};

struct Options {
  Command command = Command::kNone;
  // analyze and convert: a drive letter ("E:", "E"), a block device or an image
  std::string volume;
  std::vector<DriveOption> drives;
  std::string log_dir;
  bool yes = false;
  bool force = false;    // convert: leave out the files FAT32 cannot hold
  bool dry_run = false;  // convert: run every step, write nothing
  // convert: where the undo file goes (empty: the state folder), none at all, and
  // whether it stays after a successful conversion. undo: the file to apply.
  std::string undo_file;
  bool no_undo = false;
  bool keep_undo = false;
  bool undo_file_given = false;  // --undo-file was given
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name. Options may stand before or after
// the command; "--" ends them. Returns false with a one-line reason on wrong usage.
bool ParseArguments(const std::vector<std::string>& args, Options& options, std::string& error);

// The usage text (ends with a line break).
const char* UsageText();

// "E:" or "E" (any case) names drive letter E; returns the upper-case letter or 0.
char16_t ParseDriveLetter(const std::string& text);

}  // namespace cli
