// quillon: the command line. Lists the volumes of the drive table, analyses one for
// files FAT32 cannot hold, and converts one from NTFS to FAT32 as the wizard's
// execution page does.
#include <iostream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "engine/core/log.h"
#include "engine/core/text.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  plat::PrepareConsole();
  const std::vector<std::string> args = plat::CommandLineArguments(argc, argv);
  cli::Options options;
  std::string error;
  if (!cli::ParseArguments(args, options, error)) {
    std::cerr << "quillon: " << error << "\n\n" << cli::UsageText();
    return cli::kExitUsage;
  }
  if (options.help) {
    std::cout << cli::UsageText();
    return cli::kExitSuccess;
  }
  if (options.version) {
    std::cout << "quillon " QUILLON_VERSION "\n";
    return cli::kExitSuccess;
  }
  // Before anything can write to the log, which opens its file on first use.
  if (!options.log_dir.empty()) SetLogFolderOverride(Utf8ToUtf16(options.log_dir));
  if (!cli::BindDriveOptions(options)) return cli::kExitUsage;

  switch (options.command) {
    case cli::Command::kList: return cli::RunList();
    case cli::Command::kAnalyze: return cli::RunAnalyze(options);
    case cli::Command::kConvert: return cli::RunConvert(options);
    case cli::Command::kUndo: return cli::RunUndo(options);
    case cli::Command::kNone: break;
  }
  std::cerr << cli::UsageText();
  return cli::kExitUsage;
}
