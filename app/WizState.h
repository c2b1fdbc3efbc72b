// The state the wizard's pages share: the direction, the chosen NTFS volume, the
// reload flags of the two lists and the scan's findings. One object, owned by the main
// dialog; each item is written by the page named beside it.
#pragma once

#include <cstdint>
#include <string>

#include "app/AnalysisResult.h"

namespace wiz {

enum class Direction { kNtfsToFat32, kFatToNtfs };

struct SelectedNtfsVolume {
  char16_t letter = 0;
  std::u16string label;
  std::u16string size_text;
  std::int64_t total_sectors = 0;
};

struct WizardState {
  Direction direction = Direction::kNtfsToFat32;  // the welcome page
  SelectedNtfsVolume ntfs;                        // the NTFS list page, on selection
  bool reload_ntfs_list = false;                  // the execution pages, at Finish
  bool reload_fat_list = false;                   // the execution pages, at Finish
  AnalysisResult analysis;                        // the file scan
};

}  // namespace wiz
