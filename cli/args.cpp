// The command line of quillon: its commands and options, parsed into one record.
#include "cli/args.h"

#include "platform/platform.h"

namespace cli {

namespace {

// "--name=value" or "--name value": the value, taken from the same or the next
// argument. False when there is none.
bool TakeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
               std::string& value) {
  const std::string& arg = args[i];
  if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
    return true;
  }
  if (i + 1 >= args.size()) return false;
  value = args[++i];
  return true;
}

bool IsOption(const std::string& arg, const std::string& name) {
  return arg == name || (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
                         arg[name.size()] == '=');
}

bool ParseDriveOption(const std::string& text, DriveOption& drive) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq + 1 == text.size()) return false;
  drive.letter = ParseDriveLetter(text.substr(0, eq));
  drive.path = text.substr(eq + 1);
  return drive.letter != 0;
}

bool TakesVolume(Command command) {
  return command == Command::kAnalyze || command == Command::kConvert || command == Command::kUndo;
}

bool AddOperand(const std::string& arg, Options& options, std::string& error) {
  if (options.command == Command::kNone) {
    if (arg == "list") {
      options.command = Command::kList;
      return true;
    }
    if (arg == "analyze") {
      options.command = Command::kAnalyze;
      return true;
    }
    if (arg == "convert") {
      options.command = Command::kConvert;
      return true;
    }
    if (arg == "undo") {
      options.command = Command::kUndo;
      return true;
    }
    error = "unknown command '" + arg + "'";
    return false;
  }
  // undo UNDOFILE VOLUME
  if (options.command == Command::kUndo && options.undo_file.empty()) {
    options.undo_file = arg;
    return true;
  }
  if (TakesVolume(options.command) && options.volume.empty()) {
    options.volume = arg;
    return true;
  }
  error = "unexpected argument '" + arg + "'";
  return false;
}

}  // namespace

char16_t ParseDriveLetter(const std::string& text) {
  if (text.empty() || text.size() > 2) return 0;
  if (text.size() == 2 && text[1] != ':') return 0;
  char c = text[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < 'A' || c > 'Z') return 0;
  return static_cast<char16_t>(c);
}

bool ParseArguments(const std::vector<std::string>& args, Options& options, std::string& error) {
  bool operands_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (operands_only || arg.empty() || arg[0] != '-' || arg == "-") {
      if (!AddOperand(arg, options, error)) return false;
      continue;
    }
    if (arg == "--") {
      operands_only = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--yes" || arg == "-y") {
      options.yes = true;
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "--dry-run") {
      options.dry_run = true;
    } else if (arg == "--no-undo") {
      options.no_undo = true;
    } else if (arg == "--keep-undo") {
      options.keep_undo = true;
    } else if (IsOption(arg, "--undo-file")) {
      if (!TakeValue(args, i, "--undo-file", options.undo_file) || options.undo_file.empty()) {
        error = "--undo-file needs a file";
        return false;
      }
      options.undo_file_given = true;
    } else if (IsOption(arg, "--log-dir")) {
      if (!TakeValue(args, i, "--log-dir", options.log_dir) || options.log_dir.empty()) {
        error = "--log-dir needs a folder";
        return false;
      }
    } else if (IsOption(arg, "--drive") && plat::CanBindDrives()) {
      std::string value;
      DriveOption drive;
      if (!TakeValue(args, i, "--drive", value) || !ParseDriveOption(value, drive)) {
        error = "--drive needs X=PATH with a drive letter X";
        return false;
      }
      options.drives.push_back(drive);
    } else {
      error = "unknown option '" + arg + "'";
      return false;
    }
  }
  if (options.help || options.version) return true;
  if (options.command == Command::kNone) {
    error = "no command given";
    return false;
  }
  if (options.command == Command::kUndo && options.undo_file_given) {
    error = "undo takes its UNDOFILE as an operand";
    return false;
  }
  if (TakesVolume(options.command) && options.volume.empty()) {
    error = std::string(options.command == Command::kAnalyze ? "analyze"
                        : options.command == Command::kUndo  ? "undo UNDOFILE"
                                                             : "convert") +
            " needs a VOLUME";
    return false;
  }
  if ((options.no_undo || options.keep_undo || options.undo_file_given) &&
      options.command != Command::kConvert) {
    error = std::string(options.no_undo     ? "--no-undo"
                        : options.keep_undo ? "--keep-undo"
                                            : "--undo-file") +
            " goes with convert only";
    return false;
  }
  if (options.no_undo && (options.keep_undo || options.undo_file_given)) {
    error = "--no-undo goes with neither --undo-file nor --keep-undo";
    return false;
  }
  if ((options.force || options.dry_run) && options.command != Command::kConvert) {
    error = std::string(options.force ? "--force" : "--dry-run") + " goes with convert only";
    return false;
  }
  return true;
}

const char* UsageText() {
  // The drive table takes bindings only where the platform has no drive letters of
  // its own (on Windows the letters are the system's).
  static const std::string text =
      std::string(
          "Usage: quillon [OPTIONS] list\n"
          "       quillon [OPTIONS] analyze VOLUME\n"
          "       quillon [OPTIONS] convert [--force] [--dry-run] [--undo-file FILE | --no-undo]\n"
          "                                 [--keep-undo] VOLUME\n"
          "       quillon [OPTIONS] undo UNDOFILE VOLUME\n"
          "\n"
          "Converts an NTFS volume to FAT32 in place, keeping its files.\n"
          "\n"
          "Commands:\n"
          "  list            show the volumes of the drive table\n"
          "  analyze VOLUME  list the files of an NTFS volume that FAT32 cannot hold:\n"
          "                  compressed, encrypted, 4 GiB or larger, named data streams\n"
          "  convert VOLUME  convert VOLUME from NTFS to FAT32; it is analysed first and\n"
          "                  refused while it holds such files\n"
          "  undo UNDOFILE VOLUME\n"
          "                  bring back the NTFS volume that a conversion cut short (a\n"
          "                  crash, a power cut, a killed process) left half converted,\n"
          "                  from the undo file that conversion wrote\n") +
      (plat::CanBindDrives()
           ? "  VOLUME is a drive letter (E: or E), a block device or an image file (write\n"
             "  ./E for a file named E).\n"
             "\n"
             "Options:\n"
             "  --drive X=PATH  bind drive letter X to a block device or an image file\n"
             "                  (repeatable; also QUILLON_DRIVES). Only here: on Windows the\n"
             "                  drive letters are the system's own\n"
           : "  VOLUME is a drive letter (E: or E) of this system.\n"
             "\n"
             "Options:\n") +
      "  -y, --yes       convert without asking; needed when the input is not a terminal\n"
      "  --force         convert even though the volume holds files FAT32 cannot hold\n"
      "                  (they are left out of the FAT32 volume) or its image file has\n"
      "                  no write permission bit\n"
      "  --dry-run       run the whole conversion, every step and check, but write\n"
      "                  nothing: show what it would do and whether it would succeed\n"
      "  --undo-file FILE\n"
      "                  convert: before each write, save what it overwrites of the\n"
      "                  NTFS volume in FILE, which must lie on another volume.\n"
      "                  Without it the undo file goes to the state folder\n"
      "                  (" +
      std::string(plat::CanBindDrives() ? "$XDG_STATE_HOME/quillon/undo" : "\"undo\" beside the program") +
      ") when that is on another volume\n"
      "                  with room for it\n"
      "  --no-undo       convert: keep no undo file (an interrupted conversion then\n"
      "                  costs the volume)\n"
      "  --keep-undo     convert: keep the undo file after a successful conversion\n"
      "  --log-dir DIR   write the log file into DIR instead of \"log\" beside the program\n"
      "  -h, --help      show this text\n"
      "  --version       show the version\n"
      "\n"
      "Exit status: 0 success (analyze: nothing found); 1 the volume could not be used\n"
      "or was refused (not NTFS, unreadable, read-only, the system drive, mounted for a\n"
      "dry run, holding files FAT32 cannot hold), the conversion stopped with an\n"
      "information code or was not confirmed (analyze: files found); 2 wrong usage: an\n"
      "unknown command or option, a VOLUME that names no device or image file (a\n"
      "directory included), convert without --yes when the input is not a terminal.\n";
  return text.c_str();
}

}  // namespace cli
