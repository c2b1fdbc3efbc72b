// The commands of quillon: the drive table listing, the analysis of a volume for
// files FAT32 cannot hold, and the conversion of a volume.
#pragma once

#include "cli/args.h"

namespace cli {

// Binds the --drive options in the drive table. False (with a message on stderr)
// when a path does not exist or its letter is taken by another path.
bool BindDriveOptions(const Options& options);

int RunList();
int RunAnalyze(const Options& options);
int RunConvert(const Options& options);
int RunUndo(const Options& options);

}  // namespace cli
