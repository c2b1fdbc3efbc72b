// The commands of quillon: the drive table listing and the conversion of a volume.
#pragma once

#include "cli/args.h"

namespace cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;  // a non-zero information code, or not confirmed
inline constexpr int kExitUsage = 2;

// Binds the --drive options in the drive table. False (with a message on stderr)
// when a path does not exist or its letter is taken by another path.
bool BindDriveOptions(const Options& options);

int RunList();
int RunConvert(const Options& options);

}  // namespace cli
